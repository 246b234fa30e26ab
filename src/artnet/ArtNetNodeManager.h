#pragma once
#include <array>
#include <atomic>
#include <span>

#include "artnet/ArtDmxHandler.h"
#include "artnet/ArtNetManager.h"
#include "artnet/ArtNetRequestHandlers.h"
#include "artnet/ArtTodControllerOutputGateway.h"
#include "devicemodel/IProtocolManager.h"

// The handlers and the opcode table of a node, built before the packet layer that dispatches to them.
class ArtNetNodeManagerStorage {
public:
    static constexpr size_t kHandlerCount = 9;

    ArtNetNodeManagerStorage();
    ArtNetNodeManagerStorage(const ArtNetNodeManagerStorage&) = delete;
    ArtNetNodeManagerStorage& operator=(const ArtNetNodeManagerStorage&) = delete;

    ArtTodControllerOutputGateway<100> todGateway;
    ArtPollHandler pollHandler{true};
    ArtDmxHandler dmxHandler;
    ArtSyncHandler syncHandler;
    ArtAddressHandler addressHandler;
    ArtInputHandler inputHandler;
    ArtIpProgHandler ipProgHandler;
    ArtRdmHandler rdmHandler;
    ArtTodRequestHandler todRequestHandler;
    ArtTodControlHandler todControlHandler;

protected:
    std::array<ArtNetHandlerMap::Entry, kHandlerCount> handlerTable_;
};

// The node side of Art-Net, as a simulated device runs it: answers ArtPoll, ArtAddress, ArtInput,
// ArtIpProg, ArtRdm (through the device information's rdmCommandReceived), ArtTodRequest and
// ArtTodControl (through its TOD gateway), takes ArtDmx and ArtSync into the universe graph, and sends
// its answers through its own send queue. ArtPollReply and ArtDiagData of other nodes are ignored
// silently.
//
// Use: build it over the node's description, register the RDM devices with the TOD gateway
// (addStaticDevice), call init() to open UDP 6454, then tick() from the owner's loop.
//
// Threads: see ArtNetManagerBase. The owner's thread calls init, tick, setMode and the destructor; the
// receive threads take the receive lock when one is set. The mode is atomic.
class ArtNetNodeManager : public ArtNetNodeManagerStorage, public ArtNetManager<false, 9> {
public:
    ArtNetNodeManager(ArtNetDeviceInfoManager& deviceInfo, const NXSystemTimeInterface& time, NXSocketManager& sockets);
    ~ArtNetNodeManager() override;

    // Nothing while disabled; otherwise the bindings refresh and one send pass.
    void tick() override;
    // Dropped while disabled.
    void instanceReceivedPacket(ArtNetConnectionInfo& info, std::span<const uint8_t> datagram) override;

    // Disabled closes UDP 6454 (when it is this node's socket); active or passive opens it again unless
    // the socket manager already has a socket for it.
    void setMode(ProtocolMode mode);
    ProtocolMode mode() const { return mode_.load(); }

    ArtTodController& getTodController() { return todGateway; }

private:
    std::atomic<ProtocolMode> mode_{ProtocolMode::Active};
};
