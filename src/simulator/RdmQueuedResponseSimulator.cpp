#include "simulator/RdmQueuedResponseSimulator.h"

#include <algorithm>
#include <cstring>

#include "rdm/RdmControllerManager.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rdm/RdmPacket.h"
#include "rdm/RdmResponder.h"
#include "rdm/RdmResponse.h"

namespace {

constexpr uint16_t kQueuedMessagePid = 0x0020;
constexpr uint16_t kNackUnknownPid = 0x0000;
constexpr uint16_t kNackFormatError = 0x0001;
constexpr uint16_t kNackDataOutOfRange = 0x0006;
constexpr uint8_t kAck = 0x00;
constexpr uint8_t kAckTimer = 0x01;
constexpr uint8_t kNackReason = 0x02;

RdmUid uidAt(std::span<const uint8_t> message, size_t offset) {
    return RdmUid::fromWire(std::span<const uint8_t, 6>(message.data() + offset, 6));
}

// A 26-byte answer with two bytes of data to `request` (at least 24 bytes).
void writeShortAnswer(std::span<const uint8_t> request, RdmResponse& response, uint8_t responseType,
                      uint8_t messageCount, uint16_t data) {
    uint8_t* out = response.buffer;
    std::memset(out, 0, rdm::kMaxMessageSize);
    std::memcpy(out, request.data(), rdm::kHeaderSize);
    std::memcpy(out + 3, request.data() + 9, 6);
    std::memcpy(out + 9, request.data() + 3, 6);
    out[0] = rdm::kStartCode;
    out[1] = rdm::kSubStartCode;
    out[2] = 26;
    out[16] = responseType;
    out[17] = messageCount;
    out[20] = uint8_t(request[20] + 1);
    out[23] = 2;
    rdm::writeU16(out + 24, data);
    rdm::writeU16(out + 26, rdm::checksum(out, 26));
    response.answered = true;
    response.error = rdm::kValid;
}

}  // namespace

std::optional<uint32_t> RdmQueuedResponseSimulator::delayMsFor(uint16_t pid) const {
    for (const auto& rule : rules_)
        if (rule.pid == pid) return rule.delay_ms;
    return std::nullopt;
}

bool RdmQueuedResponseSimulator::matches(const QueuedResponse& queued, std::span<const uint8_t> request) {
    return request.size() >= 15 && queued.controllerUid == uidAt(request, 9) && queued.responderUid == uidAt(request, 3);
}

uint8_t RdmQueuedResponseSimulator::readyCount(std::span<const uint8_t> request, uint64_t nowUs) const {
    size_t count = 0;
    for (const QueuedResponse& queued : queue_)
        if (queued.readyAtUs <= nowUs && matches(queued, request)) ++count;
    return uint8_t(std::min<size_t>(count, 255));
}

std::optional<uint64_t> RdmQueuedResponseSimulator::nextReadyAtUs(std::span<const uint8_t> request) const {
    std::optional<uint64_t> next;
    for (const QueuedResponse& queued : queue_)
        if (matches(queued, request) && (!next || queued.readyAtUs < *next)) next = queued.readyAtUs;
    return next;
}

void RdmQueuedResponseSimulator::createAckTimerResponse(std::span<const uint8_t> request, RdmResponse& response,
                                                        uint32_t delayMs, uint8_t messageCount) {
    const uint64_t tenths = std::min<uint64_t>((uint64_t(delayMs) + 99) / 100, 0xFFFF);
    writeShortAnswer(request, response, kAckTimer, messageCount, uint16_t(tenths));
}

void RdmQueuedResponseSimulator::createNackResponse(std::span<const uint8_t> request, RdmResponse& response,
                                                    uint16_t reason) {
    writeShortAnswer(request, response, kNackReason, request[17], reason);
}

void RdmQueuedResponseSimulator::copyResponseToCaller(std::span<const uint8_t> message, RdmResponse& response) {
    const size_t length = std::min<size_t>(size_t(message[2]) + 2, std::min(message.size(), rdm::kMaxMessageSize));
    std::memcpy(response.buffer, message.data(), length);
    response.answered = true;
    response.error = rdm::kValid;
}

void RdmQueuedResponseSimulator::expire(uint64_t nowUs) {
    const auto before = queue_.size();
    std::erase_if(queue_, [nowUs](const QueuedResponse& q) { return nowUs >= q.readyAtUs + kExpiryUs; });
    dropped_ += before - queue_.size();
}

void RdmQueuedResponseSimulator::hold(QueuedResponse queued) {
    size_t pairCount = 0;
    for (const QueuedResponse& held : queue_)
        if (held.controllerUid == queued.controllerUid && held.responderUid == queued.responderUid) ++pairCount;
    if (pairCount >= kMaxPerPair) {
        const auto oldest = std::find_if(queue_.begin(), queue_.end(), [&](const QueuedResponse& held) {
            return held.controllerUid == queued.controllerUid && held.responderUid == queued.responderUid;
        });
        queue_.erase(oldest);
        ++dropped_;
    }
    if (queue_.size() >= kMaxTotal) {
        queue_.erase(queue_.begin());
        ++dropped_;
    }
    queue_.push_back(queued);
}

bool RdmQueuedResponseSimulator::handleRequest(RdmControllerManager& controller, std::span<const uint8_t> request,
                                               RdmResponse& response, uint64_t nowUs, RdmTransport transport) {
    if (request.size() <= 25 || !response.hasRoomForReply())
        return controller.responder().handleRequest(request, response, transport);
    expire(nowUs);
    const uint16_t pid = rdm::readU16(request.data() + 21);
    if (controller.getDeviceInfoManager().isPidDisabled(rdm::RDMParameterID(pid))) {
        createNackResponse(request, response, kNackUnknownPid);
        return true;
    }
    if (pid == kQueuedMessagePid) return handleQueuedMessageRequest(request, response, nowUs);
    const auto delayMs = delayMsFor(pid);
    if (!delayMs) return controller.responder().handleRequest(request, response, transport);

    QueuedResponse queued;
    RdmResponse inner;
    inner.buffer = queued.response.data();
    inner.bufferSize = queued.response.size();
    const bool result = controller.responder().handleRequest(request, inner, transport);
    if (!inner.answered || inner.error != rdm::kValid) {
        response.answered = inner.answered;
        response.error = inner.error;
        return result;
    }
    if (queued.response[16] != kAck) {
        copyResponseToCaller(queued.response, response);
        return result;
    }
    queued.controllerUid = uidAt(request, 9);
    queued.responderUid = uidAt(request, 3);
    queued.readyAtUs = uint64_t(*delayMs) * 1000 + nowUs;
    hold(queued);
    createAckTimerResponse(request, response, *delayMs, readyCount(request, nowUs));
    return true;
}

bool RdmQueuedResponseSimulator::handleQueuedMessageRequest(std::span<const uint8_t> request, RdmResponse& response,
                                                            uint64_t nowUs) {
    if (request.size() < rdm::kHeaderSize || !response.hasRoomForReply()) return false;
    expire(nowUs);
    if (request[23] >= 2) {
        createNackResponse(request, response, kNackFormatError);
        return true;
    }
    const auto found = std::find_if(queue_.begin(), queue_.end(), [&](const QueuedResponse& queued) {
        return queued.readyAtUs <= nowUs && matches(queued, request);
    });
    if (found == queue_.end()) {
        if (const auto next = nextReadyAtUs(request)) {
            const uint64_t waitMs = std::max<uint64_t>((*next - nowUs + 999) / 1000, 1);
            createAckTimerResponse(request, response, uint32_t(std::min<uint64_t>(waitMs, 0xFFFFFFFF)),
                                   readyCount(request, nowUs));
        } else {
            createNackResponse(request, response, kNackDataOutOfRange);
        }
        return true;
    }
    std::array<uint8_t, 257> message = found->response;
    queue_.erase(found);
    // The answer carries this request's transaction number (controllers match on it).
    message[15] = request[15];
    message[17] = readyCount(request, nowUs);
    const uint8_t length = message[2];
    rdm::writeU16(message.data() + length, rdm::checksum(message.data(), length));
    copyResponseToCaller(message, response);
    return true;
}
