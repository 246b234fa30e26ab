#include "rdm/RdmResponder.h"

#include "rdm/RdmDeviceInfoManager.h"
#include "rdm/RdmHandler.h"
#include "rdm/RdmLog.h"

bool RdmResponder::handleRequest(std::span<const uint8_t> request, RdmResponse& response, RdmTransport) {
    response.answered = false;
    const rdm::MessageError check = rdm::checkMessage(request);
    if (check != rdm::kValid) {
        response.error = check;
        return false;
    }
    response.error = rdm::kValid;
    const RdmPacketMembers* packet = RdmPacketMembers::over(request.data());
    if (packet->isResponse())
        return false;
    if (!response.hasRoomForReply()) {
        RDM_LOG_WARNING("RDM request not answered: no reply buffer of " + std::to_string(rdm::kMaxMessageSize) +
                        " bytes");
        return false;
    }

    const rdm::RDMParameterID pid = packet->getPid();
    if (!(packet->getCommandClass() == rdm::RDMCommandClass::GET_COMMAND &&
          pid == rdm::RDMParameterID::FTC_FILELIST))
        store_->getLocalDevice().fileListCursor = 0;

    const RdmHandler* handler = dispatcher_->findHandler(static_cast<uint32_t>(pid));
    if (handler != nullptr && !store_->isPidDisabled(pid)) {
        handler->handle(packet, *store_, response);
        return response.answered;
    }
    rdm::writeNackReply(*packet, response.buffer, rdm::ResponseNACKReasonCode::UNKNOWN_PID);
    response.reply().appendChecksum();
    response.answered = true;
    return true;
}
