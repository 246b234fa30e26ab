/*
 * Turns one datagram into at most one handler call, passing along the shared node description and
 * scheduler. The opcode picks the handler, and then decides whether that handler reads the
 * datagram itself or a stack copy of it. A copy is gone once handleBuffer returns, so a handler
 * must not keep the span it was given.
 */
#include "artnet/ArtNetDispatcher.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "artnet/ArtNetHandler.h"
#include "artnet/ArtNetLog.h"
#include "artnet/ArtNetPackets.h"
#include "foundation/WarningThrottle.h"

namespace {

constexpr size_t kPollReplySize = ArtPollReplyMembers::kSize;  // 239
constexpr size_t kPollSize = ArtPollMembers::kSize;            // 22
constexpr size_t kRdmBufferSize = ArtRdmMembers::kSize;        // 280

}  // namespace

// An opcode missing from the table and one stored with a null handler look the same to the caller.
ArtNetHandler* ArtNetDispatcherBase::findHandler(uint16_t opCode) const {
    const auto* entry = table_.find(opCode);
    return entry ? entry->second : nullptr;
}

void ArtNetDispatcherBase::handleBuffer(std::span<const uint8_t> datagram, const ArtNetConnectionInfo& info) {
    const size_t length = datagram.size();
    // Has to come first: the opcode and the warning below read bytes 8 and 9.
    if (length < artnet::kMinDatagramSize) return;
    // Lives until the function returns, so it spans the handler call as well.
    const TrafficLog::SourceScope logSource(info.sourceIp.value);
    const uint16_t opCode = artnet::opCodeOf(datagram.data());

    ArtNetHandler* handler = findHandler(opCode);
    if (!handler) {
        if (opCode != artnet::OpPollReply && opCode != artnet::OpDiagData)
            // One key a sender: a flood of made-up opcodes is one line a minute, not one an opcode.
            TRAFFIC_LOG_WARNING("artnet.unhandled_opcode", info.sourceIp.value,
                                fmt::format("ArtNetDispatcher::handle: OpCode not found for src={} dst={} opCode={} "
                                            "(0x{:02x} {:02x})",
                                            info.sourceIp.toString(), info.destinationIp.toString(), opCode,
                                            datagram[8], datagram[9]));
        return;
    }
    // Counted before the length checks, so packets dropped below as too short are included.
    // Relaxed order is enough for plain counts that publish no other data.
    handler->packetCount.fetch_add(1, std::memory_order_relaxed);
    handler->packetCountSinceReset.fetch_add(1, std::memory_order_relaxed);

    switch (opCode) {
    case artnet::OpRdm: {
        // Byte 25 holds the message length and is read below, so it must have been received.
        if (length <= 25) {
            TRAFFIC_LOG_WARNING("artnet.truncated_rdm", info.sourceIp.value,
                                fmt::format("Truncated ArtRdm from src={} len={} expected>={}",
                                            info.sourceIp.toString(), length, 26));
            return;
        }
        std::array<uint8_t, kRdmBufferSize> buffer{};
        const size_t copied = std::min(length, kRdmBufferSize);
        std::memcpy(buffer.data(), datagram.data(), copied);
        // A message length of 24 requires 49 bytes. The largest, 255, requires 280, which is
        // exactly the buffer size, so cutting longer datagrams to the buffer never loses part of
        // the message.
        const size_t required = size_t(buffer[25]) + 25;
        if (length < required) {
            TRAFFIC_LOG_WARNING("artnet.truncated_rdm", info.sourceIp.value,
                                fmt::format("Truncated ArtRdm from src={} len={} expected>={}",
                                            info.sourceIp.toString(), length, required));
            return;
        }
        // The span covers only the bytes copied, so the handler sees no zero padding as if it were
        // received data.
        handler->handle(std::span<const uint8_t>(buffer.data(), copied), deviceInfo_, info, scheduler_);
        return;
    }
    case artnet::OpPollReply: {
        if (length < kPollReplySize)
            TRAFFIC_LOG_WARNING("artnet.truncated_poll_reply", info.sourceIp.value,
                                fmt::format("Truncated ArtPollReply from src={} len={} expected>={}",
                                            info.sourceIp.toString(), length, kPollReplySize));
        // The handler is given 239 bytes whatever arrived: missing ones read as zero, extra ones
        // are cut off.
        std::array<uint8_t, kPollReplySize> buffer{};
        std::memcpy(buffer.data(), datagram.data(), std::min(length, kPollReplySize));
        handler->handle(buffer, deviceInfo_, info, scheduler_);
        return;
    }
    case artnet::OpPoll: {
        // Polls of full size leave the switch and go through acceptsPacketLength; short ones skip
        // that check. In a 14-byte poll, bytes 14 to 21 read as zero.
        if (length >= kPollSize) break;
        std::array<uint8_t, kPollSize> buffer{};
        std::memcpy(buffer.data(), datagram.data(), length);
        handler->handle(buffer, deviceInfo_, info, scheduler_);
        return;
    }
    default:
        break;
    }
    if (!handler->acceptsPacketLength(datagram, info)) return;
    handler->handle(datagram, deviceInfo_, info, scheduler_);
}
