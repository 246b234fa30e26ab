#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/Command.h"

// How an Art-Net write is recognised in the node's later replies: the read-back of a field in
// ArtPollReply (with a bounded number of counted polls) and the settings reported in ArtIpProgReply,
// with the matchers and extractors the Art-Net runner gives them.
//
// Threads: only under the coordinator's lock; no lock of their own.

// Matched when equal; truncated when both are strings, the actual value is not empty and the expected
// value begins with it ("Value was truncated by device").
CommandMatcher commandTruncationMatcher();

// Compares the "artNetPort" objects field by field: "portName" (equal, or truncated as above),
// "universe" and "protocol" when the expected object has them; "index" is not compared.
CommandMatcher artNetPortMatcher();

using ArtPollExtractor = std::function<nlohmann::json(const ArtPollReplyMembers&)>;

// {"artNetPort": {"index": portIndex, plus "portName" (the ShortName), "universe" (the Port-Address of
// SwOut[slot], of SwIn[slot] for an `input`) and "protocol" ("sACN" or "ArtNet" from GoodOutputA[slot]
// bit 0), each only when asked}}.
ArtPollExtractor artNetPortExtractor(uint16_t portIndex, uint8_t slot, bool withName, bool withUniverse,
                                     bool withProtocol, bool input = false);

// The ports of one page (bind index) as an ArtAddress to it must leave them: a write programs one field
// and sends "no change" in every other, so every other port keeps its Port-Address (with the page's new
// net and sub-net when the write moves them). A read-back of the page that differs names the port that
// moved. Art-Net gives a page one Net and Sub-Net: a universe outside the page's moves its other ports
// too, and the write that did so says which (followed).
struct ArtNetPageGuard {
    uint8_t bindIndex = 0;
    uint16_t firstPortIndex = 0;  // the device's index of slot 0 of the page
    // Per slot, the Port-Address expected of the output / input; -1 where there is no such port or
    // the write itself sets it.
    std::array<int32_t, 4> output{-1, -1, -1, -1};
    std::array<int32_t, 4> input{-1, -1, -1, -1};
    // The same before the write.
    std::array<int32_t, 4> outputBefore{-1, -1, -1, -1};
    std::array<int32_t, 4> inputBefore{-1, -1, -1, -1};

    // Every port of `page` keeps its address; `asked` (a slot) is left to the command's own check, and
    // `newBase` (net and sub-net bits) moves every port's base when the write programs it.
    static ArtNetPageGuard keep(const ArtPollReplyMembers& page, uint16_t firstPortIndex,
                                std::optional<uint8_t> asked = std::nullopt,
                                std::optional<uint16_t> newBase = std::nullopt);
    // "Port <n> moved from <a> to <b>" for the first port of `reply` (same bind index) that moved.
    std::optional<std::string> moved(const ArtPollReplyMembers& reply) const;
    // The ports the write moved along with the page's Net and Sub-Net, in slot order: "port <n>
    // (<kind>) from <a> to <b>" each, and {"index", "kind", "previous", "universe"} each in `record`.
    std::vector<std::string> followed(nlohmann::json& record) const;
};

class ArtPollCompletion : public CommandCompletionPolicy {
public:
    ArtPollCompletion(nlohmann::json expected, CommandMatcher matcher, ArtPollExtractor extractor, uint8_t maxPolls,
                      std::string failureMessage, std::optional<uint8_t> bindIndexFilter = std::nullopt);

    // The read-back that shows the write applied ends the command as a failure when another port of
    // the guarded page moved in it, and as a partial success naming every port that moved with the
    // page's Net and Sub-Net when the write moved them (its actual value lists them as "movedPorts").
    void setPageGuard(ArtNetPageGuard guard) { guard_ = guard; }

    std::optional<CommandCheckResult> onArtPollReply(const ArtPollReplyMembers& reply) override;

private:
    nlohmann::json expected_;
    CommandMatcher matcher_;
    ArtPollExtractor extractor_;
    std::optional<uint8_t> bindIndexFilter_;
    std::optional<ArtNetPageGuard> guard_;
    uint8_t maxPolls_;
    uint8_t polls_ = 0;
    std::string failureMessage_;
};

class ArtIpProgCompletion : public CommandCompletionPolicy {
public:
    // `propertyType` IpConfig: expects {"ip", "subnetMask"[, "gateway"]}; IpMode: expects {"dhcp"}.
    ArtIpProgCompletion(DevicePropertyType propertyType, nlohmann::json expected)
        : propertyType_(propertyType), expected_(std::move(expected)) {}

    std::optional<CommandCheckResult> onArtIpProgReply(const ArtIpProgReplyMembers& reply) override;
    // A node that answered with other settings fails with what it reported, marked answered (no other
    // transport writes the change); one that never answered times out.
    std::optional<CommandCheckResult> onTimeout() override;

private:
    DevicePropertyType propertyType_;
    nlohmann::json expected_;
    std::optional<nlohmann::json> lastAnswer_;  // the settings of the last reply that did not match
};

// A write through one face of a device with two (a Kaldor gateway's Art-Net node and its own pages)
// completes once the other face shows it too: the final verdict of `inner` is held back while `refresh`
// reads the other face again, until the refresh calls its `done` (from any thread, at once for a device
// with no other face) or `limit` has passed, counted on the coordinator's ticks from the first after the
// verdict. A time-out of the command while it is held gives the held verdict; a plain time-out still
// starts the refresh (the write may have reached the node) without waiting for it.
class OtherFaceRefreshCompletion : public CommandCompletionPolicy {
public:
    using Refresh = std::function<void(std::function<void()> done)>;

    OtherFaceRefreshCompletion(std::unique_ptr<CommandCompletionPolicy> inner, Refresh refresh,
                               std::chrono::microseconds limit);

    std::optional<CommandCheckResult> onStart() override;
    std::optional<CommandCheckResult> onArtPollReply(const ArtPollReplyMembers& reply) override;
    std::optional<CommandCheckResult> onArtIpProgReply(const ArtIpProgReplyMembers& reply) override;
    std::optional<CommandCheckResult> onRdmResponse(const RdmResponseDetails& reply) override;
    std::optional<CommandCheckResult> onTick(std::chrono::microseconds now) override;
    std::optional<CommandCheckResult> onTimeout() override;

private:
    // A final verdict of `inner` is held and the refresh started; the held verdict when it may go at once.
    std::optional<CommandCheckResult> hold(std::optional<CommandCheckResult> verdict);
    std::optional<CommandCheckResult> releasedIfRefreshed() const;
    void startRefresh();

    std::unique_ptr<CommandCompletionPolicy> inner_;
    Refresh refresh_;
    std::chrono::microseconds limit_;
    std::optional<CommandCheckResult> held_;
    std::optional<std::chrono::microseconds> heldAt_;  // the first tick after the verdict
    bool refreshStarted_ = false;
    std::shared_ptr<std::atomic<bool>> refreshed_ = std::make_shared<std::atomic<bool>>(false);
};
