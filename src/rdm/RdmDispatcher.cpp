/*
 * Passes each received message through a framing check, a sweep of stale lists, the checksum test
 * and the PID lookup, then to a handler or to the gathering of list parts, and last to the
 * callbacks. Malformed messages leave at the first step. Lists in progress live in assemblies_:
 * assemble() extends and closes them, sweepAbandoned() ages them, and both report losses through
 * reportIncomplete(). Time comes in through `now`, so ageing advances with incoming messages, not
 * with a timer.
 */
#include "rdm/RdmDispatcher.h"

#include <fmt/format.h>

#include "rdm/RdmDeviceInfoManager.h"
#include "rdm/RdmHandler.h"
#include "rdm/RdmLog.h"
#include "foundation/WarningThrottle.h"

namespace {
// 1 + 1 + 1 + 6 + 6 bytes; in a message of 14 bytes the source UID is cut short and must not be
// read.
constexpr size_t kSourceUidEnd = 15;  // start code, sub-start code, length, destination and source UIDs
}  // namespace

template <size_t N>
const RdmHandler* RdmDispatcher<N>::findHandler(uint32_t pid) const {
    const RdmHandlerEntry* found = table_.find(pid);
    return found ? found->second : nullptr;
}

template <size_t N>
void RdmDispatcher<N>::reportIncomplete(const AssemblyKey& key, Assembly* assembly) {
    if (assembly) {
        // The mark travels with the entry: a list reported by the sweep and later closed by its
        // ACK or NACK is warned about once.
        if (assembly->reported)
            return;
        assembly->reported = true;
    }
    TRAFFIC_LOG_WARNING("rdm.overflow_parts", key.source,
                        fmt::format("RDM list answer in parts from {} (PID 0x{:04x}) incomplete: not stored, the "
                                    "earlier value is kept",
                                    RdmUid::fromNumber(key.source).toString(), key.pid));
}

template <size_t N>
void RdmDispatcher<N>::sweepAbandoned(std::chrono::microseconds now) {
    if (assemblies_.empty() || now < nextSweepAt_)
        return;
    nextSweepAt_ = now + kOverflowPartGap;
    for (auto it = assemblies_.begin(); it != assemblies_.end();) {
        const auto idle = now - it->second.lastPartAt;
        if (idle <= kOverflowPartGap) {
            ++it;
            continue;
        }
        // Kept a while, broken, so that a late rest is not taken for a whole list.
        reportIncomplete(it->first, &it->second);
        // lastPartAt is left alone, so the idle time keeps growing towards kAbandonedListKept; the
        // data is freed now because a broken list is not filed.
        it->second.broken = true;
        it->second.data.clear();
        // With the 5 s gap, an entry idle for 6 s stays as a broken marker and one idle for 21 s
        // goes. erase() returns the next entry, as the erased iterator may not be advanced.
        it = idle > kAbandonedListKept ? assemblies_.erase(it) : std::next(it);
    }
}

template <size_t N>
void RdmDispatcher<N>::assemble(const RdmPacketMembers& packet, const RdmHandler& handler, RdmResponse& response,
                                std::chrono::microseconds now) {
    const AssemblyKey key{packet.getSource().toNumber(), rdm::readU16(packet.parameterId),
                          rdm::readU16(packet.subDevice)};
    const auto type = static_cast<rdm::ResponseType>(packet.portIdOrResponseType);
    auto it = assemblies_.find(key);
    // Tested here as well as in the sweep, which runs at most once per gap and so may not have
    // reached this entry yet.
    if (it != assemblies_.end() && now - it->second.lastPartAt > kOverflowPartGap) {
        // The list was abandoned halfway: a new first part starts over, its end is not filed.
        if (type == rdm::ResponseType::ACK_OVERFLOW) {
            reportIncomplete(key, &it->second);
            assemblies_.erase(it);
            it = assemblies_.end();
        } else {
            // The entry stays for the switch below, where the ACK or NACK finds it broken, reports
            // it and erases it.
            it->second.broken = true;
        }
    }
    const std::span<const uint8_t> data(packet.parameterData, packet.parameterDataLength);
    switch (type) {
    case rdm::ResponseType::ACK_OVERFLOW: {
        if (it == assemblies_.end()) {
            // At the limit, entries past their gap go at once, without the longer stay the sweep
            // grants them. Lists still within the gap are not evicted; the new one is refused
            // instead.
            if (assemblies_.size() >= kMaxAssemblies) {
                for (auto stale = assemblies_.begin(); stale != assemblies_.end();) {
                    if (now - stale->second.lastPartAt <= kOverflowPartGap) {
                        ++stale;
                        continue;
                    }
                    reportIncomplete(stale->first, &stale->second);
                    stale = assemblies_.erase(stale);
                }
                if (assemblies_.size() >= kMaxAssemblies) {
                    TRAFFIC_LOG_WARNING("rdm.overflow_parts", key.source,
                                        "RDM list answer in parts dropped: too many lists being gathered");
                    return;
                }
            }
            it = assemblies_.emplace(key, Assembly{}).first;
        }
        Assembly& assembly = it->second;
        // Dated even when the list is broken, so further parts keep the marker alive until the
        // list's end arrives.
        assembly.lastPartAt = now;
        // Tested before appending, so the buffer stays within 4096 bytes: 17 parts of 231 bytes
        // make 3927, and an 18th would make 4158 and break the list.
        if (assembly.broken || assembly.data.size() + data.size() > kMaxAssembledBytes) {
            assembly.broken = true;
            assembly.data.clear();
            return;
        }
        assembly.data.insert(assembly.data.end(), data.begin(), data.end());
        return;
    }
    case rdm::ResponseType::ACK: {
        if (it == assemblies_.end()) {
            handler.handle(&packet, store_, response);  // a list in one answer
            return;
        }
        // Taken out of the map before filing, so the next list under this key starts empty however
        // this one ends.
        Assembly assembly = std::move(it->second);
        assemblies_.erase(it);
        if (assembly.broken || assembly.data.size() + data.size() > kMaxAssembledBytes) {
            reportIncomplete(key, &assembly);
            return;
        }
        assembly.data.insert(assembly.data.end(), data.begin(), data.end());
        // The packet is the last part and its own data is just the tail; the handler has to take
        // the list from the second argument.
        handler.handleAssembledGetResponse(&packet, assembly.data, store_);
        return;
    }
    default:  // NACK, ACK_TIMER: the list ends without being filed
        if (it != assemblies_.end()) {
            reportIncomplete(key, &it->second);
            assemblies_.erase(it);
        }
        return;
    }
}

template <size_t N>
void RdmDispatcher<N>::handleMembers(std::span<const uint8_t> message, RdmResponse& response, RdmTransport transport,
                                     std::chrono::microseconds now) {
    response.answered = false;
    const rdm::MessageError check = rdm::checkMessage(message);
    if (check == rdm::kMalformed) {
        response.error = rdm::kMalformed;
        // Keyed by the sender's UID when the message reaches that far, else one key for all.
        const uint64_t sender =
            message.size() >= kSourceUidEnd ? RdmPacketMembers::over(message.data())->getSource().toNumber() : 0;
        TRAFFIC_LOG_WARNING("rdm.malformed", sender,
                            "Malformed RDM message dropped (" + std::to_string(message.size()) + " bytes)");
        return;
    }
    // The framing holds from here on, so header and data can be read in place. The pointer refers
    // to the caller's bytes and is valid only as long as they are.
    const RdmPacketMembers* packet = RdmPacketMembers::over(message.data());
    sweepAbandoned(now);
    if (check == rdm::kChecksumMismatch) {
        TRAFFIC_LOG_WARNING("rdm.checksum", packet->getSource().toNumber(),
                            fmt::format("CRC of incoming packet INVALID: {:x}", packet->getChecksum()));
        response.error = rdm::kChecksumMismatch;
    } else if (const RdmHandler* handler = findHandler(rdm::readU16(packet->parameterId)); handler == nullptr) {
        TRAFFIC_LOG_WARNING("rdm.unknown_pid", packet->getSource().toNumber(),
                            fmt::format("PID not found for src={} dst={} Pid={} (0x{:02x} {:02x})",
                                        packet->getSource().toString(), packet->getDestination().toString(),
                                        rdm::readU16(packet->parameterId), packet->parameterId[1],
                                        packet->parameterId[0]));
        if (response.hasRoomForReply()) {
            rdm::writeNackReply(*packet, response.buffer, rdm::ResponseNACKReasonCode::UNKNOWN_PID);
            response.reply().appendChecksum();
        }
        response.error = rdm::kUnknownPid;
    } else {
        response.error = rdm::kValid;
        // NACKs, ACK_TIMERs, ACK_OVERFLOWs and requests of other controllers only reach the callbacks,
        // except the parts of a list answer in parts.
        if (packet->commandClass == static_cast<uint8_t>(rdm::RDMCommandClass::GET_COMMAND_RESPONSE) &&
            handler->assemblesOverflowParts())
            assemble(*packet, *handler, response, now);
        else if (packet->portIdOrResponseType == 0)
            handler->handle(packet, store_, response);
    }

    RdmResponseDetails details;
    details.packet = packet;
    details.response = &response;
    details.transport = transport;
    // isResponse() matters because in a request the same byte is a port id. A NACK with fewer than
    // two data bytes leaves nackReason at its initial value.
    if (packet->isResponse() &&
        packet->portIdOrResponseType == static_cast<uint8_t>(rdm::ResponseType::NACK_REASON) &&
        packet->parameterDataLength >= 2)
        details.nackReason = rdm::readU16(packet->parameterData);
    // Runs after checksum and PID errors too, so callbacks have to look at the response's error. A
    // callback must not call addCallback(): growing the vector would invalidate this loop.
    for (const auto& callback : callbacks_)
        callback(details);
}

template class RdmDispatcher<kRdmHandlerCount>;
