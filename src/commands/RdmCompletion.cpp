#include "commands/RdmCompletion.h"

#include <cstdio>

#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "rdm/RdmResponse.h"

namespace {

constexpr uint8_t kAckTimer = 1, kNack = 2;
constexpr uint8_t kGetResponse = 0x21, kSetResponse = 0x31;

// The fields of a reply the policies read, from the E1.20 layout; nothing for a reply without packet or
// shorter than its header.
struct ReplyView {
    RdmUid source;
    uint8_t responseType = 0;
    uint8_t messageCount = 0;
    uint8_t commandClass = 0;
    uint16_t pid = 0;
    uint8_t pdl = 0;
    const uint8_t* data = nullptr;
    bool hasError = false;
    bool isNack() const { return responseType == kNack; }
};

std::optional<ReplyView> view(const RdmResponseDetails& reply) {
    if (!reply.packet) return std::nullopt;
    const uint8_t* b = reply.packet->bytes();
    if (b[2] < 24) return std::nullopt;  // message length: header only readable as far as it goes
    ReplyView v;
    v.source = RdmUid(uint16_t((b[9] << 8) | b[10]),
                      (uint32_t(b[11]) << 24) | (uint32_t(b[12]) << 16) | (uint32_t(b[13]) << 8) | b[14]);
    v.responseType = b[16];
    v.messageCount = b[17];
    v.commandClass = b[20];
    v.pid = uint16_t((b[21] << 8) | b[22]);
    v.pdl = b[23];
    if (size_t(24) + v.pdl > b[2]) v.pdl = uint8_t(b[2] - 24);  // never read past the message
    v.data = b + 24;
    v.hasError = reply.response && reply.response->error != 0;
    return v;
}

int64_t processNow() { return NXSystemTimeInterface::current().getMonotonicTimeInMicroseconds(); }

std::string uidHex(const RdmUid& uid) {
    char text[24];
    std::snprintf(text, sizeof text, "%x:%x", unsigned(uid.manufacturerId), unsigned(uid.deviceId));
    return text;
}

const char* bit(bool value) { return value ? "1" : "0"; }

CommandCheckResult fail(std::string message) { return CommandCheckResult::failure(std::move(message)); }

uint16_t ackTimerDelay(const ReplyView& v) { return uint16_t((v.data[0] << 8) | v.data[1]); }

// Why the device refused a SET, in the words of its reply: "NACK from device (Data Out of Range)", or
// "error response" for a reply that failed its checks (its reason could not be trusted).
std::string refusalText(const ReplyView& v, const RdmResponseDetails& reply) {
    if (v.hasError || !v.isNack()) return "error response";
    if (v.pdl < 2) return "NACK from device";  // no reason given
    return "NACK from device (" + reply.getNackReasonString() + ")";
}

}  // namespace

// --- RdmGetCompletion

RdmGetCompletion::RdmGetCompletion(const RdmUid& target, rdm::RDMParameterID setPid, rdm::RDMParameterID getPid,
                                   nlohmann::json expected, CommandMatcher matcher, VerificationGetSender sendGet,
                                   Extractor extractor, uint8_t maxGets, uint32_t intervalMs, std::string failureText,
                                   TransportHook queuedMessagePoller, TransportHook postSetHook,
                                   RdmMonotonicClock clock)
    : target_(target),
      setPid_(setPid),
      getPid_(getPid),
      expected_(std::move(expected)),
      matcher_(std::move(matcher)),
      sendGet_(std::move(sendGet)),
      extractor_(std::move(extractor)),
      maxGets_(maxGets),
      intervalUs_(int64_t(intervalMs) * 1000),
      failureText_(std::move(failureText)),
      poller_(std::move(queuedMessagePoller)),
      postSetHook_(std::move(postSetHook)),
      clock_(clock ? std::move(clock) : RdmMonotonicClock(processNow)) {}

std::string RdmGetCompletion::uidText() const { return " uid=" + uidHex(target_); }

std::optional<CommandCheckResult> RdmGetCompletion::onRdmResponse(const RdmResponseDetails& reply) {
    auto v = view(reply);
    if (!v || v->source != target_) return std::nullopt;
    const int64_t now = clock_();
    const uint8_t awaitedClass = phase_ == 0 ? kSetResponse : kGetResponse;
    const uint16_t awaitedPid = uint16_t(phase_ == 0 ? setPid_ : getPid_);
    if (v->commandClass != awaitedClass || v->pid != awaitedPid) {
        if (polling_ && v->messageCount != 0) queuedPollTime_ = now;
        return std::nullopt;
    }
    const std::string transport = std::string(" transport=") + rdmTransportPlainName(reply.transport);
    const std::string attempt = " attempt=" + std::to_string(getsSent_) + "/" + std::to_string(maxGets_);
    const std::string errorFields = std::string(" hasError=") + bit(v->hasError) + " isNack=" + bit(v->isNack()) +
                                    " nackReason=" + reply.getNackReasonString();

    if (v->responseType == kAckTimer) return scheduleQueuedMessagePoll(reply, now);

    if (phase_ == 0) {
        if (v->isNack() || v->hasError) {
            NXLogging::logPlain(NXLogging::LogLevel::warning,
                                "RDM identify verification failed while waiting for SET ACK" + uidText() + transport +
                                    errorFields);
            // The device refused the change: no verification GET is sent, and its reason is the verdict.
            if (refusalVerdict_ && v->isNack() && !v->hasError && v->pdl >= 2) {
                if (auto verdict = refusalVerdict_(reply.nackReason)) return verdict;
            }
            return fail(refusalText(*v, reply));
        }
        polling_ = false;
        queuedPollTime_.reset();
        if (!sendGet_) return fail("Verification GET callback not set");
        replyTransport_ = reply.transport;
        if (postSetHook_ && !postSetHook_(reply.transport)) return fail("Failed to send post-SET apply configuration");
        const RdmSendTiming timing = sendGet_(reply.transport);
        if (!timing.sent) return fail("Failed to send verification GET");
        getsSent_ = 1;
        getReferenceTime_ = timing.sentAt ? *timing.sentAt : now + intervalUs_;
        phase_ = 1;
        NXLogging::logPlain(NXLogging::LogLevel::info, "RDM identify verification GET sent" + uidText() +
                                                           " transport=" + rdmTransportPlainName(*replyTransport_) +
                                                           " attempt=" + std::to_string(getsSent_) + "/" +
                                                           std::to_string(maxGets_));
        return std::nullopt;
    }

    if (v->isNack() || v->hasError) {
        NXLogging::logPlain(NXLogging::LogLevel::warning,
                            "RDM identify verification GET returned error" + uidText() + transport + attempt + errorFields);
        if (getsSent_ >= maxGets_) return fail(failureText_);
        return std::nullopt;
    }
    polling_ = false;
    queuedPollTime_.reset();
    if (!extractor_) return fail("Verification extractor not set");
    const auto actual = extractor_();
    if (!actual) return std::nullopt;
    const CommandMatchResult match = matcher_ ? matcher_(expected_, *actual) : CommandMatchResult{};
    const std::string values = " expected=" + expected_.dump() + " actual=" + actual->dump();
    if (match.matched && !match.truncated) {
        NXLogging::logPlain(NXLogging::LogLevel::info, "RDM identify verification matched" + uidText() + values);
        return CommandCheckResult::success(*actual, "Update successful");
    }
    if (match.truncated) {
        const std::string message = match.message.empty() ? "Partial success" : match.message;
        NXLogging::logPlain(NXLogging::LogLevel::warning,
                            "RDM identify verification partially matched" + uidText() + values + " message=" + message);
        return CommandCheckResult::partial(expected_, *actual, message);
    }
    NXLogging::logPlain(NXLogging::LogLevel::warning,
                        "RDM identify verification mismatch" + uidText() + attempt + values);
    if (getsSent_ < maxGets_) return std::nullopt;
    return fail(failureText_);
}

std::optional<CommandCheckResult> RdmGetCompletion::scheduleQueuedMessagePoll(const RdmResponseDetails& reply,
                                                                              int64_t now) {
    auto v = view(reply);
    if (!v || v->responseType != kAckTimer || v->pdl != 2) return fail("Malformed ACK_TIMER response");
    if (!poller_) return fail("ACK_TIMER received but queued message polling is unavailable");
    polling_ = true;
    replyTransport_ = reply.transport;
    queuedPollTime_ = now + int64_t(ackTimerDelay(*v)) * 100'000;
    return std::nullopt;
}

std::optional<CommandCheckResult> RdmGetCompletion::pollQueuedMessage(int64_t now) {
    if (!replyTransport_ || !queuedPollTime_ || now < *queuedPollTime_) return std::nullopt;
    if (!poller_ || !poller_(*replyTransport_)) return fail(failureText_);
    queuedPollTime_ = now + intervalUs_;
    return std::nullopt;
}

std::optional<CommandCheckResult> RdmGetCompletion::onTick(std::chrono::microseconds nowUs) {
    const int64_t now = nowUs.count();
    if (polling_) return pollQueuedMessage(now);
    if (phase_ != 1 || !replyTransport_ || !getReferenceTime_ || now - *getReferenceTime_ < intervalUs_ ||
        getsSent_ >= maxGets_) {
        return std::nullopt;
    }
    if (!sendGet_) return fail(failureText_);
    const RdmSendTiming timing = sendGet_(*replyTransport_);
    if (!timing.sent) return fail(failureText_);
    ++getsSent_;
    getReferenceTime_ = timing.sentAt ? *timing.sentAt : now + intervalUs_;
    return std::nullopt;
}

// --- RdmAckCompletion

RdmAckCompletion::RdmAckCompletion(const RdmUid& target, rdm::RDMParameterID pid, std::string label,
                                   nlohmann::json successValue, TransportHook queuedMessagePoller,
                                   RdmMonotonicClock clock)
    : target_(target),
      pid_(pid),
      label_(std::move(label)),
      successValue_(std::move(successValue)),
      poller_(std::move(queuedMessagePoller)),
      clock_(clock ? std::move(clock) : RdmMonotonicClock(processNow)) {}

std::optional<CommandCheckResult> RdmAckCompletion::onRdmResponse(const RdmResponseDetails& reply) {
    auto v = view(reply);
    if (!v || v->source != target_) return std::nullopt;
    if (v->commandClass != kSetResponse || v->pid != uint16_t(pid_)) {
        if (polling_ && v->messageCount != 0) nextPollTime_ = clock_();
        return std::nullopt;
    }
    if (v->responseType == kAckTimer) {
        if (v->pdl != 2) return fail(label_ + ": malformed ACK_TIMER response");
        if (!poller_) return fail(label_ + ": ACK_TIMER received but queued message polling is unavailable");
        polling_ = true;
        replyTransport_ = reply.transport;
        nextPollTime_ = clock_() + int64_t(ackTimerDelay(*v)) * 100'000;
        return std::nullopt;
    }
    if (v->hasError || v->isNack()) return fail(label_ + ": " + refusalText(*v, reply));
    return CommandCheckResult::success(successValue_, "Update successful");
}

std::optional<CommandCheckResult> RdmAckCompletion::onTick(std::chrono::microseconds nowUs) {
    const int64_t now = nowUs.count();
    if (!polling_ || !replyTransport_ || !nextPollTime_ || now < *nextPollTime_) return std::nullopt;
    if (!poller_ || !poller_(*replyTransport_)) return fail(label_ + ": failed to poll queued message");
    nextPollTime_ = now + kPollIntervalUs;
    return std::nullopt;
}
