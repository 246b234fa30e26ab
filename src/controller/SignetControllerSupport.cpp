/*
 * Makes the controller's Sig-Net support object and filters the RDM frames that nodes send back: a
 * frame must pass the framing check and be a response before the RDM manager sees it.
 */
#include "controller/SignetControllerSupport.h"

#include "controller/SignetEnabledControllerSupport.h"

#include <array>

#include "foundation/NXLogging.h"
#include "foundation/WarningThrottle.h"
#include "rdm/RdmControllerManager.h"
#include "rdm/RdmPacket.h"
#include "rdm/RdmResponse.h"

namespace nxcontroller::signet_support {

std::unique_ptr<ControllerSupport> create() { return std::make_unique<EnabledControllerSupport>(); }

bool deliverRdmResponse(std::span<const uint8_t> frame, IPv4 source, RdmControllerManager& rdm) {
    if (const rdm::MessageError framing = rdm::checkMessage(frame); framing != rdm::kValid) {
        NXLOG_DEBUG().event("controller.signet.rdm_response_error").kv("error", int(framing)).message("");
        return false;
    }
    // The header is a view over the frame's own bytes, so the framing check above must come first.
    const RdmHeader& header = *RdmPacketMembers::over(frame.data());
    if (!header.isResponse()) {
        // A node (or, in open mode, any host) may send these at frame rate: one line a minute per node.
        uint64_t held = 0;
        // The level is tested first, so with warnings off the throttle is not asked and its count
        // is left alone.
        if (NXLogging::isEnabled(NXLogging::LogLevel::warning) &&
            TrafficLog::allow("controller.signet.rdm_request_in_response", source.value, &held)) {
            NXLogging::LogBuilder line(__FILE__, __func__, __LINE__);
            line.level(NXLogging::LogLevel::warning)
                .event("controller.signet.rdm_request_in_response")
                .kv("srcIp", source)
                .kv("uid", header.getSource());
            TrafficLog::addSuppressed(line, held)
                .message(TrafficLog::withSuppressed("Ignoring an RDM request a Sig-Net node sent as a response", held));
        }
        return false;
    }
    // The manager gets a full-size buffer for a reply, but this function sends nothing: the bytes
    // end with the call.
    std::array<uint8_t, rdm::kMaxMessageSize> reply{};
    RdmResponse response;
    response.buffer = reply.data();
    response.bufferSize = reply.size();
    rdm.receivedMessage(frame, response, RdmTransport::SigNet);
    return true;
}

}  // namespace nxcontroller::signet_support
