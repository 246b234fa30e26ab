#pragma once
#include <cstdint>
#include <span>

#include "artnet/ArtNetTypes.h"
#include "foundation/IPv4.h"
#include "foundation/RdmUid.h"

class ArtTodDataView;
class NXNetworkLinkInterface;

// What the Art-Net TOD handlers call: the owner of a table of RDM devices. The controller's remote
// device manager takes received ArtTodData; a simulated node's gateway answers TOD requests and
// controls. Every operation does nothing by default.
//
// Threads: called by the handlers on the receive path, under the owning manager's receive lock.
class ArtTodController {
public:
    virtual ~ArtTodController() = default;

    // `addresses` are the requested sub-net/universe bytes (valid during the call).
    virtual void receivedTodRequest(IPv4 source, uint8_t net, std::span<const uint8_t> addresses) {
        (void)source, (void)net, (void)addresses;
    }
    virtual void receivedTodControl(IPv4 source, ArtTodControlCommand command, uint8_t net, uint8_t address) {
        (void)source, (void)command, (void)net, (void)address;
    }
    // One checked ArtTodData (UidCount UIDs readable), valid during the call.
    virtual void receivedTodData(IPv4 source, NXNetworkLinkInterface* link, const ArtTodDataView& packet) {
        (void)source, (void)link, (void)packet;
    }
    virtual void addStaticDevice(uint8_t bindIndex, RdmUid uid) { (void)bindIndex, (void)uid; }
    virtual void init() {}
};
