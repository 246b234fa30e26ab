#include "rdm/RdmHandler.h"

#include "rdm/RdmLog.h"

using rdm::ResponseNACKReasonCode;

void RdmHandler::handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager&, RdmResponse& response) const {
    createNackResponse(request, response, ResponseNACKReasonCode::UNSUPPORTED_COMMAND_CLASS);
}

void RdmHandler::handleGetRequest(const RdmPacketMembers* request, RdmDeviceInfoManager&, RdmResponse& response) const {
    createNackResponse(request, response, ResponseNACKReasonCode::DATA_OUT_OF_RANGE);
}

void RdmHandler::handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager&, RdmResponse& response) const {
    createNackResponse(request, response, ResponseNACKReasonCode::UNSUPPORTED_COMMAND_CLASS);
}

void RdmHandler::handleDiscovery(const RdmPacketMembers* request, RdmDeviceInfoManager&, RdmResponse& response) const {
    createNackResponse(request, response, ResponseNACKReasonCode::UNSUPPORTED_COMMAND_CLASS);
}

void RdmHandler::handleGetResponse(const RdmPacketMembers*, RdmDeviceInfoManager&) const {}
void RdmHandler::handleSetResponse(const RdmPacketMembers*, RdmDeviceInfoManager&) const {}
void RdmHandler::handleDiscoveryResponse(const RdmPacketMembers*, RdmDeviceInfoManager&) const {}
void RdmHandler::handleAssembledGetResponse(const RdmPacketMembers*, std::span<const uint8_t>,
                                            RdmDeviceInfoManager&) const {}

void RdmHandler::handle(const RdmPacketMembers* message, RdmDeviceInfoManager& store, RdmResponse& response) const {
    using rdm::RDMCommandClass;
    const auto commandClass = static_cast<RDMCommandClass>(message->commandClass);
    const bool request = commandClass == RDMCommandClass::DISCOVERY_COMMAND ||
                         commandClass == RDMCommandClass::GET_COMMAND || commandClass == RDMCommandClass::SET_COMMAND;
    if (request && !response.hasRoomForReply()) {
        RDM_LOG_WARNING("RDM request not answered: no reply buffer of " + std::to_string(rdm::kMaxMessageSize) +
                        " bytes");
        return;
    }
    switch (commandClass) {
        case RDMCommandClass::DISCOVERY_COMMAND:
            handleDiscovery(message, store, response);
            break;
        case RDMCommandClass::DISCOVERY_COMMAND_RESPONSE:
            handleDiscoveryResponse(message, store);
            break;
        case RDMCommandClass::GET_COMMAND:
            handleGet(message, store, response);
            break;
        case RDMCommandClass::GET_COMMAND_RESPONSE:
            handleGetResponse(message, store);
            break;
        case RDMCommandClass::SET_COMMAND:
            handleSet(message, store, response);
            break;
        case RDMCommandClass::SET_COMMAND_RESPONSE:
            handleSetResponse(message, store);
            break;
        default:
            RDM_TRAFFIC_LOG_WARNING("rdm.command_class", message->getSource().toNumber(),
                                    "Unimplemented RDM command class " + std::to_string(message->commandClass));
            return;
    }
    if (response.answered && response.hasRoomForReply())
        response.reply().appendChecksum();
}

void RdmHandler::createNackResponse(const RdmPacketMembers* request, RdmResponse& response,
                                    ResponseNACKReasonCode reason) {
    rdm::writeNackReply(*request, response.buffer, reason);
    response.answered = true;
}

void RdmHandler::createGetResponse(const RdmPacketMembers* request, RdmResponse& response,
                                   std::span<const uint8_t> data) {
    RdmPacketMembers& reply = rdm::writeAckHeader(*request, response.buffer);
    rdm::setReplyData(reply, data);
    response.answered = true;
}

RdmDevice* RdmHandler::sourceRecord(const RdmPacketMembers* message, RdmDeviceInfoManager& store) {
    return store.getOrCreateRemoteDevice(message->getSource(), true);
}

std::span<uint8_t> RdmHandler::buildRequest(rdm::RDMParameterID pid, rdm::RDMCommandClass commandClass,
                                            const RdmUid& destination, const RdmDeviceInfoManager& store,
                                            std::span<uint8_t> buffer, uint8_t transactionNumber,
                                            std::span<const uint8_t> data) {
    rdm::RequestFields fields;
    fields.destination = destination;
    fields.source = store.getLocalDevice().uid;
    fields.transactionNumber = transactionNumber;
    fields.commandClass = commandClass;
    fields.pid = pid;
    fields.data = data;
    return rdm::writeRequest(buffer, fields);
}

namespace rdm::detail {

void logShortResponse(RDMParameterID pid, const RdmUid& source, size_t length) {
    RDM_TRAFFIC_LOG_WARNING("rdm.short_response", (uint64_t(pid) << 48) | source.toNumber(),
                            getRdmParameterIdName(pid) + " response too short from " + source.toString() + " (PDL " +
                    std::to_string(length) + "); value kept");
}

}  // namespace rdm::detail
