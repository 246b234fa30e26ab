#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "artnet/ArtNetTypes.h"
#include "foundation/IPv4.h"
#include "foundation/RdmUid.h"

class ArtNetDeviceInfo;
class ArtNetScheduler;
class ArtTodController;
class NXNetworkLinkInterface;
class RdmControllerManager;

// What a simulated node puts between ArtRdm and its RDM responders: each responder sits behind the
// output port of one page (bind index); an RDM request that arrives for that port's universe and is
// addressed to the responder's UID is answered by the responder (RdmResponder::handleRequest), and the
// reply goes back in ArtRdm to the requester. A request to a broadcast UID (all devices, or all of one
// manufacturer) reaches every matching responder behind the port and is not answered.
//
// The node's device-information manager calls handleRdmCommand from its rdmCommandReceived hook.
//
// Threads: on the node's receive path, under its receive lock; the responders' stores are the
// simulated device's and are driven from the same path.
class ArtNetNodeRdmResponders {
public:
    struct Responder {
        uint8_t bindIndex = 0;
        RdmUid uid;
        RdmControllerManager* manager = nullptr;  // not owned
    };

    // Adds the RDM stack `manager` (its store's local UID) behind the output of page `bindIndex`, and
    // registers the UID with the node's TOD when `tod` is given. `manager` must outlive this object.
    void addResponder(uint8_t bindIndex, RdmControllerManager& manager, ArtTodController* tod = nullptr);
    const std::vector<Responder>& responders() const { return responders_; }

    // One RDM request without start code (the bytes ArtRdm carries). Returns the number of replies queued.
    size_t handleRdmCommand(std::span<const uint8_t> rdm, IPv4 source, ArtNetUniverseAddress universe,
                            NXNetworkLinkInterface* link, const ArtNetDeviceInfo& node, ArtNetScheduler& scheduler);

private:
    std::vector<Responder> responders_;
};
