#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/Command.h"
#include "commands/RdmSender.h"
#include "foundation/RdmUid.h"
#include "rdm/RdmTypes.h"

// The two ways an RDM write is judged from the device's replies. Both follow an ACK_TIMER by polling
// the device's queued messages.
//
// Every time here is the monotonic reading of the process time source in microseconds: the value
// onTick receives, the `sentAt` of a verification GET, and `now` inside a reply (read from the clock
// given to the constructor, by default the process time source). A change of the wall clock therefore
// never fires or stalls a GET or a poll.
//
// Threads: only under the coordinator's lock (reply paths and the tick); no lock of their own.

using RdmMonotonicClock = std::function<int64_t()>;  // µs

// Waits for the SET's acknowledgement, fires the optional post-SET hook, then reads the value back with
// up to `maxGets` verification GETs `intervalMs` apart and compares it through the matcher. A SET the
// device refuses ends at once with its reason ("NACK from device (Data Out of Range)"); `failureText` is
// the verdict of a read-back that never matched.
class RdmGetCompletion : public CommandCompletionPolicy {
public:
    using VerificationGetSender = std::function<RdmSendTiming(RdmTransport)>;
    using Extractor = std::function<std::optional<nlohmann::json>()>;
    using TransportHook = std::function<bool(RdmTransport)>;

    RdmGetCompletion(const RdmUid& target, rdm::RDMParameterID setPid, rdm::RDMParameterID getPid,
                     nlohmann::json expected, CommandMatcher matcher, VerificationGetSender sendGet,
                     Extractor extractor, uint8_t maxGets, uint32_t intervalMs, std::string failureText,
                     TransportHook queuedMessagePoller, TransportHook postSetHook, RdmMonotonicClock clock = {});

    std::optional<CommandCheckResult> onRdmResponse(const RdmResponseDetails& reply) override;
    std::optional<CommandCheckResult> onTick(std::chrono::microseconds now) override;

    std::optional<CommandCheckResult> scheduleQueuedMessagePoll(const RdmResponseDetails& reply, int64_t now);
    std::optional<CommandCheckResult> pollQueuedMessage(int64_t now);

    // The verdict of a SET the device refused with a reason (NACK_REASON, 2 bytes of data), given the
    // reason code; nullopt leaves the refusal's own verdict. For a write tried on a device that may not
    // support it, where one refusal reason means "not supported" rather than a failure.
    using RefusalVerdict = std::function<std::optional<CommandCheckResult>(uint16_t nackReason)>;
    void setRefusalVerdict(RefusalVerdict verdict) { refusalVerdict_ = std::move(verdict); }

private:
    std::string uidText() const;

    RdmUid target_;
    rdm::RDMParameterID setPid_, getPid_;
    nlohmann::json expected_;
    CommandMatcher matcher_;
    VerificationGetSender sendGet_;
    Extractor extractor_;
    uint8_t maxGets_;
    int64_t intervalUs_;
    std::string failureText_;
    TransportHook poller_;
    TransportHook postSetHook_;
    RdmMonotonicClock clock_;
    RefusalVerdict refusalVerdict_;

    int phase_ = 0;  // 0 awaiting the SET acknowledgement, 1 awaiting a verification reply
    std::optional<RdmTransport> replyTransport_;
    std::optional<int64_t> getReferenceTime_;
    std::optional<int64_t> queuedPollTime_;
    uint8_t getsSent_ = 0;
    bool polling_ = false;
};

// Ends the command on the SET's acknowledgement alone. Failure messages start with `label`; a refusal
// carries the device's NACK reason ("<label>: NACK from device (Write Protect)").
class RdmAckCompletion : public CommandCompletionPolicy {
public:
    using TransportHook = std::function<bool(RdmTransport)>;

    RdmAckCompletion(const RdmUid& target, rdm::RDMParameterID pid, std::string label, nlohmann::json successValue,
                     TransportHook queuedMessagePoller, RdmMonotonicClock clock = {});

    std::optional<CommandCheckResult> onRdmResponse(const RdmResponseDetails& reply) override;
    std::optional<CommandCheckResult> onTick(std::chrono::microseconds now) override;

    static constexpr int64_t kPollIntervalUs = 300'000;

private:
    RdmUid target_;
    rdm::RDMParameterID pid_;
    std::string label_;
    nlohmann::json successValue_;
    TransportHook poller_;
    RdmMonotonicClock clock_;
    bool polling_ = false;
    std::optional<RdmTransport> replyTransport_;
    std::optional<int64_t> nextPollTime_;
};
