#include "commands/ArtNetCompletion.h"

#include <exception>
#include <span>
#include <tuple>

#include "artnet/ArtNetPackets.h"
#include "foundation/NXLogging.h"
#include "foundation/StringFunctions.h"

namespace {

constexpr const char* kTruncated = "Value was truncated by device";

bool isTruncationOf(const std::string& expected, const std::string& actual) {
    return !actual.empty() && expected.size() >= actual.size() && expected.compare(0, actual.size(), actual) == 0;
}

std::string textField(const uint8_t* field, size_t size) {
    return StringFunctions::spanToStr(std::span<const char>(reinterpret_cast<const char*>(field), size));
}

}  // namespace

CommandMatcher commandTruncationMatcher() {
    return [](const nlohmann::json& e, const nlohmann::json& a) {
        if (e == a) return CommandMatchResult{true, false, a, {}};
        if (e.is_string() && a.is_string() && isTruncationOf(e.get<std::string>(), a.get<std::string>())) {
            return CommandMatchResult{false, true, a, kTruncated};
        }
        return CommandMatchResult{false, false, a, {}};
    };
}

CommandMatcher artNetPortMatcher() {
    return [](const nlohmann::json& e, const nlohmann::json& a) {
        const CommandMatchResult none{false, false, a, {}};
        if (!e.is_object() || !a.is_object() || !e.contains("artNetPort") || !a.contains("artNetPort")) return none;
        const auto& E = e["artNetPort"];
        const auto& A = a["artNetPort"];
        if (!E.is_object() || !A.is_object()) return none;
        bool truncated = false;
        if (E.contains("portName")) {
            const std::string want = E["portName"].is_string() ? E["portName"].get<std::string>() : std::string();
            const std::string got =
                A.contains("portName") && A["portName"].is_string() ? A["portName"].get<std::string>() : std::string();
            if (want != got) {
                if (!isTruncationOf(want, got)) return none;
                truncated = true;
            }
        }
        if (E.contains("universe")) {
            const nlohmann::json got = A.contains("universe") && A["universe"].is_number() ? A["universe"] : nlohmann::json(-1);
            if (E["universe"] != got) return none;
        }
        if (E.contains("protocol")) {
            const nlohmann::json got = A.contains("protocol") ? A["protocol"] : nlohmann::json("");
            if (E["protocol"] != got) return none;
        }
        if (truncated) return CommandMatchResult{false, true, a, kTruncated};
        return CommandMatchResult{true, false, a, {}};
    };
}

ArtPollExtractor artNetPortExtractor(uint16_t portIndex, uint8_t slot, bool withName, bool withUniverse,
                                     bool withProtocol, bool input) {
    return [=](const ArtPollReplyMembers& reply) {
        nlohmann::json port = {{"index", portIndex}};
        if (withName) port["portName"] = textField(reply.shortNameField(), ArtPollReplyMembers::kShortNameSize);
        if (withUniverse) port["universe"] = input ? reply.inputAddress(slot & 3) : reply.outputAddress(slot & 3);
        if (withProtocol) port["protocol"] = (reply.goodOutputA(slot & 3) & 0x01) ? "sACN" : "ArtNet";
        return nlohmann::json{{"artNetPort", std::move(port)}};
    };
}

ArtNetPageGuard ArtNetPageGuard::keep(const ArtPollReplyMembers& page, uint16_t firstPortIndex,
                                      std::optional<uint8_t> asked, std::optional<uint16_t> newBase) {
    ArtNetPageGuard guard;
    guard.bindIndex = page.bindIndex();
    guard.firstPortIndex = firstPortIndex;
    const uint16_t base = newBase ? uint16_t(*newBase & 0x7FF0) : uint16_t(page.baseAddress());
    for (size_t i = 0; i < page.portCount() && i < 4; ++i) {
        if (asked && *asked == i) continue;
        const uint8_t type = page.portType(i);
        if (type & 0x80) guard.output[i] = base | (page.swOut(i) & 0x0F), guard.outputBefore[i] = page.outputAddress(i);
        if (type & 0x40) guard.input[i] = base | (page.swIn(i) & 0x0F), guard.inputBefore[i] = page.inputAddress(i);
    }
    return guard;
}

std::vector<std::string> ArtNetPageGuard::followed(nlohmann::json& record) const {
    std::vector<std::string> moves;
    record = nlohmann::json::array();
    for (size_t i = 0; i < 4; ++i) {
        for (const auto& [want, before, kind] : {std::tuple{output[i], outputBefore[i], "output"},
                                                 std::tuple{input[i], inputBefore[i], "input"}}) {
            if (want < 0 || want == before) continue;
            const auto index = int32_t(firstPortIndex + i);
            moves.push_back("port " + std::to_string(index) + " (" + kind + ") from " + std::to_string(before) +
                            " to " + std::to_string(want));
            record.push_back({{"index", index}, {"kind", kind}, {"previous", before}, {"universe", want}});
        }
    }
    return moves;
}

std::optional<std::string> ArtNetPageGuard::moved(const ArtPollReplyMembers& reply) const {
    if (reply.bindIndex() != bindIndex) return std::nullopt;
    // Only the ports the reply lists are judged.
    for (size_t i = 0; i < 4 && i < reply.portCount(); ++i) {
        const auto check = [&](int32_t want, int32_t got, const char* kind) -> std::optional<std::string> {
            if (want < 0 || want == got) return std::nullopt;
            return "Port " + std::to_string(firstPortIndex + i) + " (" + kind + ") moved from " + std::to_string(want) +
                   " to " + std::to_string(got);
        };
        const uint8_t type = reply.portType(i);
        if (type & 0x80) {
            if (auto m = check(output[i], int32_t(reply.outputAddress(i)), "output")) return m;
        }
        if (type & 0x40) {
            if (auto m = check(input[i], int32_t(reply.inputAddress(i)), "input")) return m;
        }
    }
    return std::nullopt;
}

ArtPollCompletion::ArtPollCompletion(nlohmann::json expected, CommandMatcher matcher, ArtPollExtractor extractor,
                                     uint8_t maxPolls, std::string failureMessage,
                                     std::optional<uint8_t> bindIndexFilter)
    : expected_(std::move(expected)),
      matcher_(std::move(matcher)),
      extractor_(std::move(extractor)),
      bindIndexFilter_(bindIndexFilter),
      maxPolls_(maxPolls),
      failureMessage_(std::move(failureMessage)) {}

std::optional<CommandCheckResult> ArtPollCompletion::onArtPollReply(const ArtPollReplyMembers& reply) {
    if (bindIndexFilter_ && reply.bindIndex() != *bindIndexFilter_) return std::nullopt;
    if (!extractor_) return std::nullopt;
    const nlohmann::json actual = extractor_(reply);
    const CommandMatchResult match = matcher_ ? matcher_(expected_, actual) : CommandMatchResult{};
    // The page is judged in the reply that shows the write applied (an earlier one may predate it).
    if (guard_ && (match.matched || match.truncated)) {
        if (auto moved = guard_->moved(reply)) return CommandCheckResult::failure(*moved);
        nlohmann::json movedPorts;
        if (const std::vector<std::string> moves = guard_->followed(movedPorts); !moves.empty()) {
            // The asked value is there, and more changed than was asked: say so, naming every port.
            nlohmann::json withMoves = actual;
            withMoves["movedPorts"] = std::move(movedPorts);
            std::string message = "The page's ports share one Net and Sub-Net, so its other ports moved too: ";
            for (size_t i = 0; i < moves.size(); ++i) message += (i ? ", " : "") + moves[i];
            if (match.truncated) message = (match.message.empty() ? "Partial success" : match.message) + "; " + message;
            return CommandCheckResult::partial(expected_, std::move(withMoves), std::move(message));
        }
    }
    if (match.matched) return CommandCheckResult::success(actual, "Update successful");
    if (match.truncated) {
        return CommandCheckResult::partial(expected_, actual, match.message.empty() ? "Partial success" : match.message);
    }
    if (++polls_ >= maxPolls_) return CommandCheckResult::failure(failureMessage_);
    return std::nullopt;
}

std::optional<CommandCheckResult> ArtIpProgCompletion::onArtIpProgReply(const ArtIpProgReplyMembers& reply) {
    const nlohmann::json actual = {
        {"ip", StringFunctions::ipToStr(reply.progIp())},
        {"subnetMask", StringFunctions::ipToStr(reply.progSm())},
        {"gateway", StringFunctions::ipToStr(reply.progDg())},
        {"dhcp", (reply.status() & ArtIpProgReplyMembers::kStatusDhcp) != 0},
    };
    const CommandCheckResult keepWaiting{};
    if (propertyType_ == DevicePropertyType::IpMode) {
        if (!expected_.is_object() || !expected_.contains("dhcp")) {
            return CommandCheckResult::failure("Invalid expected DHCP configuration");
        }
        if (expected_["dhcp"] == actual["dhcp"]) return CommandCheckResult::success(actual, "DHCP configuration updated");
        lastAnswer_ = actual;
        return keepWaiting;
    }
    if (propertyType_ == DevicePropertyType::IpConfig) {
        if (!expected_.is_object() || !expected_.contains("ip") || !expected_.contains("subnetMask")) {
            return CommandCheckResult::failure("Invalid expected IP configuration");
        }
        const bool same = expected_["ip"] == actual["ip"] && expected_["subnetMask"] == actual["subnetMask"] &&
                          (!expected_.contains("gateway") || expected_["gateway"] == actual["gateway"]);
        if (same) return CommandCheckResult::success(actual, "IP configuration updated");
        lastAnswer_ = actual;
        return keepWaiting;
    }
    return std::nullopt;
}

std::optional<CommandCheckResult> ArtIpProgCompletion::onTimeout() {
    if (!lastAnswer_) return std::nullopt;
    CommandCheckResult result{CommandCheckStatus::Failure, *lastAnswer_, expected_,
                              "Device answered ArtIpProg with other settings"};
    result.answered = true;
    return result;
}

// --- OtherFaceRefreshCompletion

OtherFaceRefreshCompletion::OtherFaceRefreshCompletion(std::unique_ptr<CommandCompletionPolicy> inner,
                                                       Refresh refresh, std::chrono::microseconds limit)
    : inner_(std::move(inner)), refresh_(std::move(refresh)), limit_(limit) {}

void OtherFaceRefreshCompletion::startRefresh() {
    if (refreshStarted_) return;
    refreshStarted_ = true;
    if (!refresh_) {
        refreshed_->store(true);
        return;
    }
    try {
        refresh_([flag = refreshed_] { flag->store(true); });
    } catch (const std::exception& e) {
        // The write's verdict stands; only the other face stays as it was read.
        NXLogging::logPlain(NXLogging::LogLevel::warning,
                            std::string("The other face of the device was not read again: ") + e.what());
        refreshed_->store(true);
    }
}

std::optional<CommandCheckResult> OtherFaceRefreshCompletion::releasedIfRefreshed() const {
    return refreshed_->load() ? held_ : std::nullopt;
}

std::optional<CommandCheckResult> OtherFaceRefreshCompletion::hold(std::optional<CommandCheckResult> verdict) {
    if (!verdict || !verdict->isFinal()) return verdict;
    held_ = std::move(verdict);
    startRefresh();
    return releasedIfRefreshed();
}

std::optional<CommandCheckResult> OtherFaceRefreshCompletion::onStart() {
    return held_ ? releasedIfRefreshed() : hold(inner_->onStart());
}

std::optional<CommandCheckResult> OtherFaceRefreshCompletion::onArtPollReply(const ArtPollReplyMembers& reply) {
    return held_ ? releasedIfRefreshed() : hold(inner_->onArtPollReply(reply));
}

std::optional<CommandCheckResult> OtherFaceRefreshCompletion::onArtIpProgReply(const ArtIpProgReplyMembers& reply) {
    return held_ ? releasedIfRefreshed() : hold(inner_->onArtIpProgReply(reply));
}

std::optional<CommandCheckResult> OtherFaceRefreshCompletion::onRdmResponse(const RdmResponseDetails& reply) {
    return held_ ? releasedIfRefreshed() : hold(inner_->onRdmResponse(reply));
}

std::optional<CommandCheckResult> OtherFaceRefreshCompletion::onTick(std::chrono::microseconds now) {
    if (!held_) {
        auto verdict = hold(inner_->onTick(now));
        if (held_ && !heldAt_) heldAt_ = now;
        return verdict;
    }
    if (!heldAt_) heldAt_ = now;
    if (refreshed_->load() || now - *heldAt_ >= limit_) return held_;
    return std::nullopt;
}

std::optional<CommandCheckResult> OtherFaceRefreshCompletion::onTimeout() {
    if (held_) return held_;
    startRefresh();
    return inner_->onTimeout();
}
