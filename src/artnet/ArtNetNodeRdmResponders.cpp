/*
 * Routes an RDM request that came in ArtRdm to the simulated responders behind the addressed
 * output and queues their replies. handleRdmCommand rebuilds the full RDM message, then picks
 * among the responders added by addResponder by universe and destination UID. Pages are looked up
 * for each request, so a changed port address counts from the next one on.
 */
#include "artnet/ArtNetNodeRdmResponders.h"

#include <array>
#include <cstring>

#include "artnet/ArtNetDeviceInfo.h"
#include "artnet/ArtNetLog.h"
#include "artnet/ArtNetRequestHandlers.h"
#include "artnet/ArtNetScheduler.h"
#include "artnet/ArtTodController.h"
#include "rdm/RdmControllerManager.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rdm/RdmPacket.h"
#include "rdm/RdmResponse.h"

namespace {

// Whether page `page` has an output at `portAddress`.
bool hasOutputAt(const ArtPollReplyMembers& page, ArtNetPortAddress portAddress) {
    // Bit 7 of the port type marks a port that can output; a port that is only an input at the
    // same address does not count.
    for (size_t i = 0; i < page.portCount(); ++i)
        if ((page.portType(i) & 0x80) && page.outputAddress(i) == portAddress) return true;
    return false;
}

}  // namespace

void ArtNetNodeRdmResponders::addResponder(uint8_t bindIndex, RdmControllerManager& manager, ArtTodController* tod) {
    // The UID is copied at registration, so a later change of the store's local UID does not reach
    // the routing below.
    const RdmUid uid = manager.getDeviceInfoManager().getLocalDevice().uid;
    responders_.push_back({bindIndex, uid, &manager});
    if (tod) tod->addStaticDevice(bindIndex, uid);
}

size_t ArtNetNodeRdmResponders::handleRdmCommand(std::span<const uint8_t> rdm, IPv4 source,
                                                 ArtNetUniverseAddress universe, NXNetworkLinkInterface* link,
                                                 const ArtNetDeviceInfo& node, ArtNetScheduler& scheduler) {
    // The request with its start code put back, as the responder reads it.
    if (rdm.size() < rdm::kHeaderSize || rdm.size() + 1 > rdm::kMaxMessageSize) return 0;
    std::array<uint8_t, rdm::kMaxMessageSize> request{};
    request[0] = rdm::kStartCode;
    std::memcpy(request.data() + 1, rdm.data(), rdm.size());
    const std::span<const uint8_t> message(request.data(), rdm.size() + 1);
    // With the start code back at byte 0, the sub-start code and the message length take bytes 1
    // and 2, and the destination UID begins at 3.
    const RdmUid destination = RdmUid::fromWire(std::span<const uint8_t, 6>(request.data() + 3, 6));
    const ArtNetPortAddress portAddress = artnet::portAddressOf(universe);

    size_t replies = 0;
    for (const Responder& responder : responders_) {
        const ArtPollReplyMembers* page = node.findPage(responder.bindIndex);
        if (!page || !hasOutputAt(*page, portAddress)) continue;
        // A broadcast to manufacturer 0x1234 sets this only for responders of 0x1234; for the
        // others the UID comparison below fails and they are passed over.
        const bool broadcast = destination.isBroadcast() && (destination.manufacturerId == 0xFFFF ||
                                                             destination.manufacturerId == responder.uid.manufacturerId);
        if (!broadcast && destination != responder.uid) continue;

        std::array<uint8_t, rdm::kMaxMessageSize> reply{};
        RdmResponse response;
        response.buffer = reply.data();
        response.bufferSize = reply.size();
        const bool answered = responder.manager->responder().handleRequest(message, response, RdmTransport::ArtNet);
        // The responder has processed a broadcast by now; just its reply is not sent.
        if (!answered || broadcast) continue;
        // A message length of 24 counts the start code but not the checksum, so 25 bytes go out,
        // from reply byte 1 on.
        const RdmPacketMembers& members = response.reply();
        // Without the start code: message length - 1 bytes and the two checksum bytes.
        const std::span<const uint8_t> bytes(reply.data() + 1, size_t(members.messageLength) + 1);
        if (auto queued = ArtRdmHandler::scheduleArtRdm(scheduler, source, link, universe, bytes))
            ++replies;
        else
            ARTNET_LOG_WARNING("ArtRdm reply of " + responder.uid.toString() + " to " + source.toString() +
                               " not sent: " + toString(queued.error()));
    }
    return replies;
}
