#include "signet/SignetRdmGateway.h"

#include <algorithm>
#include <array>
#include <limits>

#include "foundation/NXSystemTimeInterface.h"
#include "rdm/RdmControllerManager.h"
#include "rdm/RdmPacket.h"

namespace signet {
namespace {

constexpr std::size_t OFFSET_LENGTH = 2, OFFSET_DESTINATION = 3, OFFSET_SOURCE = 9, OFFSET_RESPONSE_TYPE = 16,
                      OFFSET_SUB_DEVICE = 18, OFFSET_COMMAND_CLASS = 20, OFFSET_PID = 21, OFFSET_PDL = 23,
                      OFFSET_DATA = 24;
constexpr std::uint8_t GET_COMMAND = 0x20, SET_COMMAND = 0x30;
constexpr std::uint16_t NR_WRITE_PROTECT = 0x0004;
constexpr std::int64_t ACK_TIMER_UNIT_MS = 100;

std::uint16_t sum(Bytes bytes) {
    std::uint16_t total = 0;
    for (std::uint8_t b : bytes) total = static_cast<std::uint16_t>(total + b);
    return total;
}

RdmUid uid_at(Bytes frame, std::size_t offset) {
    return RdmUid::fromWire(std::span<const std::uint8_t, 6>(frame.data() + offset, 6));
}

std::int64_t non_negative(std::int64_t value) { return value < 1 ? 0 : value; }

}  // namespace

SignetRdmGateway::SignetRdmGateway(RdmControllerManager& manager, const NXSystemTimeInterface& time, Forward forward)
    : SignetRdmGateway(manager, time, std::move(forward), Config{}) {}

SignetRdmGateway::SignetRdmGateway(RdmControllerManager& manager, const NXSystemTimeInterface& time, Forward forward,
                                   Config config)
    : manager_(manager), time_(time), forward_(std::move(forward)), config_(config) {
    config_.transactionTimeoutMs = non_negative(config_.transactionTimeoutMs);
    config_.retryIntervalMs = non_negative(config_.retryIntervalMs);
}

std::uint64_t SignetRdmGateway::nowUs() const {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, time_.getMonotonicTimeInMicroseconds()));
}

std::uint64_t SignetRdmGateway::later(std::uint64_t base, std::int64_t delayMs) const {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t ms = static_cast<std::uint64_t>(non_negative(delayMs));
    if (ms > max / 1000) return max;
    const std::uint64_t delay = ms * 1000;
    return base > max - delay ? max : base + delay;
}

bool SignetRdmGateway::validPacket(Bytes frame) {
    if (frame.size() < rdm::kMinMessageSize) return false;
    if (static_cast<std::size_t>(frame[OFFSET_LENGTH]) + 2 != frame.size()) return false;
    const std::size_t length = frame[OFFSET_LENGTH];
    return sum(frame.first(length)) == read_u16(frame.data() + length);
}

bool SignetRdmGateway::isProtectedNetworkSet(Bytes frame) {
    if (frame.size() <= OFFSET_PID + 1 || frame[OFFSET_COMMAND_CLASS] != SET_COMMAND) return false;
    const std::uint16_t pid = read_u16(frame.data() + OFFSET_PID);
    return (pid >= 0x0700 && pid <= 0x070D) || (pid >= 0x0800 && pid <= 0x0803);
}

std::optional<std::int64_t> SignetRdmGateway::ackTimerDelay(Bytes response) {
    if (response.size() < OFFSET_DATA + 2 || response[OFFSET_RESPONSE_TYPE] != RESPONSE_ACK_TIMER ||
        response[OFFSET_PDL] != 2) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(read_u16(response.data() + OFFSET_DATA)) * ACK_TIMER_UNIT_MS;
}

std::vector<std::uint8_t> SignetRdmGateway::writeProtectResponse(Bytes command) {
    std::vector<std::uint8_t> reply(command.begin(), command.begin() + OFFSET_DATA);
    reply.resize(28);
    reply[OFFSET_LENGTH] = 26;
    std::copy_n(command.begin() + OFFSET_SOURCE, 6, reply.begin() + OFFSET_DESTINATION);
    std::copy_n(command.begin() + OFFSET_DESTINATION, 6, reply.begin() + OFFSET_SOURCE);
    reply[OFFSET_RESPONSE_TYPE] = RESPONSE_NACK_REASON;
    reply[OFFSET_COMMAND_CLASS] = static_cast<std::uint8_t>(command[OFFSET_COMMAND_CLASS] + 1);
    reply[OFFSET_PDL] = 2;
    reply[24] = static_cast<std::uint8_t>(NR_WRITE_PROTECT >> 8);
    reply[25] = static_cast<std::uint8_t>(NR_WRITE_PROTECT);
    const std::uint16_t checksum = sum(Bytes{reply.data(), 26});
    reply[26] = static_cast<std::uint8_t>(checksum >> 8);
    reply[27] = static_cast<std::uint8_t>(checksum);
    return reply;
}

std::optional<std::vector<std::uint8_t>> SignetRdmGateway::handleCommand(Bytes frame) {
    if (busy_ || !forward_ || !validPacket(frame)) return std::nullopt;
    if (isProtectedNetworkSet(frame)) return writeProtectResponse(frame);
    auto response = forward_(frame);
    if (!response || !validPacket(*response)) return std::nullopt;
    const std::uint8_t type = (*response)[OFFSET_RESPONSE_TYPE];
    if (type == RESPONSE_ACK_TIMER || type == RESPONSE_ACK_OVERFLOW) startContinuation(frame, *response);
    return response;
}

void SignetRdmGateway::startContinuation(Bytes command, Bytes response) {
    PendingTransaction next;
    next.storedRequest.assign(command.begin(), command.end());
    next.controllerUid = uid_at(command, OFFSET_SOURCE);
    next.responderUid = uid_at(command, OFFSET_DESTINATION);
    next.subDevice = read_u16(command.data() + OFFSET_SUB_DEVICE);
    const std::uint64_t now = nowUs();
    if (response[OFFSET_RESPONSE_TYPE] == RESPONSE_ACK_TIMER) {
        next.repeatOriginal = false;
        next.nextAttemptUs = later(now, ackTimerDelay(response).value_or(config_.retryIntervalMs));
        next.overflowCount = 0;
    } else {
        next.repeatOriginal = true;
        next.nextAttemptUs = now;
        next.overflowCount = 1;
    }
    next.deadlineUs = later(next.nextAttemptUs, config_.transactionTimeoutMs);
    pending_ = std::move(next);
    busy_ = true;
    if (busyChanged_) busyChanged_(true);
}

std::optional<std::vector<std::uint8_t>> SignetRdmGateway::continuationRequest() {
    std::array<std::uint8_t, rdm::kMaxMessageSize> buffer{};
    std::span<std::uint8_t> built;
    if (!pending_.repeatOriginal) {
        built = manager_.buildGetQueuedMessageRequest(pending_.responderUid, buffer, rdm::StatusType::STATUS_ERROR,
                                                      pending_.controllerUid, pending_.subDevice);
    } else {
        const Bytes stored = pending_.storedRequest;
        if (!validPacket(stored) || stored[OFFSET_COMMAND_CLASS] != GET_COMMAND) return std::nullopt;
        const std::size_t pdl = stored[OFFSET_PDL];
        if (pdl > rdm::kMaxParameterDataLength || OFFSET_DATA + pdl + 2 > stored.size()) return std::nullopt;
        built = manager_.buildGenericRequest(pending_.responderUid, buffer, rdm::RDMCommandClass::GET_COMMAND,
                                             static_cast<rdm::RDMParameterID>(read_u16(stored.data() + OFFSET_PID)),
                                             stored.subspan(OFFSET_DATA, pdl), pending_.controllerUid,
                                             pending_.subDevice);
    }
    if (built.data() == nullptr || built.empty()) return std::nullopt;
    return std::vector<std::uint8_t>(built.begin(), built.end());
}

void SignetRdmGateway::abandon() {
    busy_ = false;
    if (busyChanged_) busyChanged_(false);
    if (flowControlUpdate_) flowControlUpdate_();
}

void SignetRdmGateway::tick() {
    if (!busy_) return;
    const std::uint64_t now = nowUs();
    if (now >= pending_.deadlineUs) {
        abandon();
        return;
    }
    if (now < pending_.nextAttemptUs) return;
    const auto request = continuationRequest();
    if (!request) {
        pending_.nextAttemptUs = later(now, config_.retryIntervalMs);
        return;
    }
    const auto response = forward_ ? forward_(*request) : std::nullopt;
    if (!response || !validPacket(*response)) {
        pending_.nextAttemptUs = later(now, config_.retryIntervalMs);
        return;
    }
    const std::uint8_t type = (*response)[OFFSET_RESPONSE_TYPE];
    const bool final = type != RESPONSE_ACK_TIMER && type != RESPONSE_ACK_OVERFLOW;
    if (final && busyChanged_) busyChanged_(false);
    const bool accepted = proactiveResponse_ && proactiveResponse_(*response);
    if (!accepted) {
        if (final && busyChanged_) busyChanged_(true);
        pending_.nextAttemptUs = later(now, config_.retryIntervalMs);
        return;
    }
    if (final) {
        busy_ = false;
        return;
    }
    if (type == RESPONSE_ACK_TIMER) {
        pending_.repeatOriginal = false;
        pending_.nextAttemptUs = later(now, ackTimerDelay(*response).value_or(config_.retryIntervalMs));
    } else {
        pending_.repeatOriginal = true;
        ++pending_.overflowCount;
        if (pending_.overflowCount >= config_.maxOverflowChunks) {
            abandon();
            return;
        }
        pending_.nextAttemptUs = now;
    }
    pending_.deadlineUs = later(pending_.nextAttemptUs, config_.transactionTimeoutMs);
}

std::optional<std::uint64_t> SignetRdmGateway::nextTickDue() const {
    if (!busy_) return std::nullopt;
    return std::min(pending_.deadlineUs, pending_.nextAttemptUs);
}

void SignetRdmGateway::finish(bool notifyFlowControl) {
    busy_ = false;
    if (busyChanged_) busyChanged_(false);
    if (notifyFlowControl && flowControlUpdate_) flowControlUpdate_();
}

void SignetRdmGateway::setBusy(bool busy) {
    if (busyChanged_) busyChanged_(busy);
}

}  // namespace signet
