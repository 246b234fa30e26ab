#include "rdm/RdmDispatcher.h"

#include <fmt/format.h>

#include "rdm/RdmDeviceInfoManager.h"
#include "rdm/RdmHandler.h"
#include "rdm/RdmLog.h"
#include "foundation/WarningThrottle.h"

namespace {
constexpr size_t kSourceUidEnd = 15;  // start code, sub-start code, length, destination and source UIDs
}  // namespace

template <size_t N>
const RdmHandler* RdmDispatcher<N>::findHandler(uint32_t pid) const {
    const RdmHandlerEntry* found = table_.find(pid);
    return found ? found->second : nullptr;
}

template <size_t N>
void RdmDispatcher<N>::handleMembers(std::span<const uint8_t> message, RdmResponse& response, RdmTransport transport) {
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
    const RdmPacketMembers* packet = RdmPacketMembers::over(message.data());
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
        // NACKs, ACK_TIMERs, ACK_OVERFLOWs and requests of other controllers only reach the callbacks.
        if (packet->portIdOrResponseType == 0)
            handler->handle(packet, store_, response);
    }

    RdmResponseDetails details;
    details.packet = packet;
    details.response = &response;
    details.transport = transport;
    if (packet->isResponse() &&
        packet->portIdOrResponseType == static_cast<uint8_t>(rdm::ResponseType::NACK_REASON) &&
        packet->parameterDataLength >= 2)
        details.nackReason = rdm::readU16(packet->parameterData);
    for (const auto& callback : callbacks_)
        callback(details);
}

template class RdmDispatcher<kRdmHandlerCount>;
