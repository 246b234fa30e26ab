/*
 * Fills the node's opcode table and gates ticking and receiving by the protocol mode. The storage
 * base is constructed first, so the packet layer receives a filled table; the TOD gateway is bound
 * afterwards, once the scheduler exists. The socket opens and closes with the mode.
 */
#include "artnet/ArtNetNodeManager.h"

#include "net/NXSocketManager.h"

ArtNetNodeManagerStorage::ArtNetNodeManagerStorage()
    : todRequestHandler(&todGateway), todControlHandler(&todGateway),
      handlerTable_{{
          {artnet::OpPoll, &pollHandler},
          {artnet::OpDmx, &dmxHandler},
          {artnet::OpSync, &syncHandler},
          {artnet::OpAddress, &addressHandler},
          {artnet::OpInput, &inputHandler},
          {artnet::OpIpProg, &ipProgHandler},
          {artnet::OpRdm, &rdmHandler},
          {artnet::OpTodRequest, &todRequestHandler},
          {artnet::OpTodControl, &todControlHandler},
      }} {}

ArtNetNodeManager::ArtNetNodeManager(ArtNetDeviceInfoManager& deviceInfo, const NXSystemTimeInterface& time,
                                     NXSocketManager& sockets)
    : ArtNetNodeManagerStorage(), ArtNetManager<false, 9>(deviceInfo, time, sockets, handlerTable_) {
    dispatcher_.registerInstance();
    // Bound before the flush, so the gateway already holds the scheduler and the device
    // information when flushTod runs.
    todGateway.bind(&scheduler_, &deviceInfo_);
    todGateway.flushTod();
}

ArtNetNodeManager::~ArtNetNodeManager() {
    // Before the handlers and the gateway go: no datagram may reach them afterwards.
    closeSocket();
    dispatcher_.unregisterInstance();
}

void ArtNetNodeManager::tick() {
    if (mode_.load() == ProtocolMode::Disabled) return;
    ArtNetManager::tick();
}

void ArtNetNodeManager::instanceReceivedPacket(ArtNetConnectionInfo& info, std::span<const uint8_t> datagram) {
    if (mode_.load() == ProtocolMode::Disabled) return;
    ArtNetManager::instanceReceivedPacket(info, datagram);
}

void ArtNetNodeManager::setMode(ProtocolMode mode) {
    if (mode_.load() == mode) return;
    // Stored before the socket is closed, so a datagram that arrives meanwhile is already dropped
    // by instanceReceivedPacket.
    mode_.store(mode);
    if (mode == ProtocolMode::Disabled) {
        closeSocket();
        return;
    }
    if (sockets_.socketForPort(artnet::kPort)) return;
    openSocket();
}
