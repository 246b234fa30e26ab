#include "controller/SignetControllerSupport.h"

#include "controller/SignetEnabledControllerSupport.h"

#include <array>

#include "foundation/NXLogging.h"
#include "rdm/RdmControllerManager.h"
#include "rdm/RdmPacket.h"
#include "rdm/RdmResponse.h"

namespace nxcontroller::signet_support {

std::unique_ptr<ControllerSupport> create() { return std::make_unique<EnabledControllerSupport>(); }

bool deliverRdmResponse(std::span<const uint8_t> frame, RdmControllerManager& rdm) {
    if (const rdm::MessageError framing = rdm::checkMessage(frame); framing != rdm::kValid) {
        NXLOG_DEBUG().event("controller.signet.rdm_response_error").kv("error", int(framing)).message("");
        return false;
    }
    const RdmHeader& header = *RdmPacketMembers::over(frame.data());
    if (!header.isResponse()) {
        NXLOG_WARNING()
            .event("controller.signet.rdm_request_in_response")
            .kv("uid", header.getSource())
            .message("Ignoring an RDM request a Sig-Net node sent as a response");
        return false;
    }
    std::array<uint8_t, rdm::kMaxMessageSize> reply{};
    RdmResponse response;
    response.buffer = reply.data();
    response.bufferSize = reply.size();
    rdm.receivedMessage(frame, response, RdmTransport::SigNet);
    return true;
}

}  // namespace nxcontroller::signet_support
