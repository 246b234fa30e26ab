#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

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
// SwOut[slot]) and "protocol" ("sACN" or "ArtNet" from GoodOutputA[slot] bit 0), each only when asked}}.
ArtPollExtractor artNetPortExtractor(uint16_t portIndex, uint8_t slot, bool withName, bool withUniverse,
                                     bool withProtocol);

class ArtPollCompletion : public CommandCompletionPolicy {
public:
    ArtPollCompletion(nlohmann::json expected, CommandMatcher matcher, ArtPollExtractor extractor, uint8_t maxPolls,
                      std::string failureMessage, std::optional<uint8_t> bindIndexFilter = std::nullopt);

    std::optional<CommandCheckResult> onArtPollReply(const ArtPollReplyMembers& reply) override;

private:
    nlohmann::json expected_;
    CommandMatcher matcher_;
    ArtPollExtractor extractor_;
    std::optional<uint8_t> bindIndexFilter_;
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

private:
    DevicePropertyType propertyType_;
    nlohmann::json expected_;
};
