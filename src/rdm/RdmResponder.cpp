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

    // The root (0) and the sub-devices the device has are answered (from the device's record); a GET to
    // every sub-device (0xFFFF) and any other sub-device get NACK SUB_DEVICE_OUT_OF_RANGE. A SET to every
    // sub-device applies to the device. Discovery is for the root only and never NACKed.
    const uint16_t subDevice = packet->getSubDevice();
    const auto commandClass = packet->getCommandClass();
    if (commandClass != rdm::RDMCommandClass::DISCOVERY_COMMAND && subDevice != 0) {
        const bool everySubDevice = subDevice == 0xFFFF;
        const bool known = everySubDevice ? commandClass == rdm::RDMCommandClass::SET_COMMAND
                                          : subDevice <= store_->getLocalDevice().subDeviceCount && subDevice <= 512;
        if (!known) {
            rdm::writeNackReply(*packet, response.buffer, rdm::ResponseNACKReasonCode::SUB_DEVICE_OUT_OF_RANGE);
            response.reply().appendChecksum();
            response.answered = true;
            return true;
        }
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
