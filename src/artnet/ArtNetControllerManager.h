#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "artnet/ArtDmxHandler.h"
#include "artnet/ArtNetManager.h"
#include "artnet/ArtNetRemoteDeviceManager.h"
#include "artnet/ArtNetReplyHandlers.h"
#include "artnet/ArtNetRequestHandlers.h"
#include "artnet/ArtNetUnifiedDeviceBridge.h"
#include "devicemodel/IProtocolManager.h"

class IStatisticsReporter;
class RdmDeviceInfoManager;
class TickMutex;
class UnifiedDeviceManager;

// The remote device manager, the controller's ten opcode handlers and the opcode table, built before the
// packet layer that dispatches to them.
class ArtNetControllerManagerStorage {
public:
    static constexpr size_t kHandlerCount = 10;

    ArtNetControllerManagerStorage();
    ArtNetControllerManagerStorage(const ArtNetControllerManagerStorage&) = delete;
    ArtNetControllerManagerStorage& operator=(const ArtNetControllerManagerStorage&) = delete;

    // Also the TOD controller of the three TOD handlers.
    ArtNetRemoteDeviceManager remoteDeviceManager;
    ArtPollHandler pollHandler{false};  // the controller does not answer its own polls
    ArtDmxHandler dmxHandler;
    ArtSyncHandler syncHandler;
    ArtPollReplyHandler pollReplyHandler{remoteDeviceManager};
    ArtDiagDataHandler diagDataHandler;
    ArtIpProgReplyHandler ipProgReplyHandler{remoteDeviceManager};
    ArtRdmHandler rdmHandler;
    ArtTodRequestHandler todRequestHandler{&remoteDeviceManager};
    ArtTodControlHandler todControlHandler{&remoteDeviceManager};
    ArtTodDataHandler todDataHandler{&remoteDeviceManager};

protected:
    std::array<ArtNetHandlerMap::Entry, kHandlerCount> handlerTable_;
};

// Which RDM device sits behind which node: one parent-child link per TOD entry with a preferred route.
class ArtNetControllerDeviceTree {
public:
    explicit ArtNetControllerDeviceTree(const ArtNetRemoteDeviceManager& remote) : remote_(remote) {}

    // In UID order: parent "ArtNet" with id "<node IP as unsigned decimal>:<bind index>", child "RDM"
    // with id "<manufacturer id>:<device id>" (both decimal), relation type 0.
    std::vector<DeviceRelationship> getDeviceRelationships() const;

private:
    const ArtNetRemoteDeviceManager& remote_;
};

// The server's Art-Net protocol manager: the packet layer with the controller's handlers, the registry
// of remote nodes and their TODs, the bridge into the unified device model, and the protocol-manager
// interface through which the controller core drives it. It polls with ArtPoll every
// protocols.artnet.artpoll.interval_ms (2900 ms; the first poll at once when polling starts),
// answers other controllers' polls as a node of its own, and keeps UDP 6454 open or closed by mode:
// active (socket open, ArtPoll, nodes expire), passive (socket open, no ArtPoll, nodes do not expire),
// disabled (socket closed, no ArtPoll, nodes expire).
//
// Wiring by the controller core: construct it, install statistics (setStatisticsReporter), the reset
// flag and callbacks of remoteDeviceManager, setTickMutex, setRdmStore, setUnifiedDeviceManager, init()
// (opens UDP 6454), register it with the unified device manager, then tick() on every pass.
//
// Threads and locks: tick, setMode and setUnifiedDeviceManager run on the controller's thread under its
// tick mutex. Received datagrams reach the handlers on the socket's receive thread, which takes the tick
// mutex first (setTickMutex). It waits for it with try-lock steps so that closing the socket while the
// tick mutex is held (setMode(Disabled), destruction) cannot deadlock: a datagram of a socket that is
// being closed is dropped. After the handlers the hand-over hook (setReceiveHandOver, the controller's)
// decides, still under the tick mutex, whether the release wakes the tick thread. The remote device
// manager has its own recursive mutex (see there).
class ArtNetControllerManager : public ArtNetControllerManagerStorage,
                                public ArtNetManager<false, 10>,
                                public IUnifiedDeviceProtocolManager {
public:
    static constexpr const char* kShortName = "KorvSet Controller";  // cut to 17 characters on the wire
    static constexpr const char* kLongName = "KorvSet Controller";
    static constexpr uint8_t kStyleController = 1;
    static constexpr uint8_t kLocalBindIndex = 1;

    // `localNode` (the controller's own node description), `time` and `sockets` must outlive the manager.
    ArtNetControllerManager(ArtNetDeviceInfoManager& localNode, const NXSystemTimeInterface& time,
                            NXSocketManager& sockets);
    ~ArtNetControllerManager() override;

    // --- IProtocolManager
    ProtocolManagerId protocolId() const override { return ProtocolManagerId::ArtNet; }
    std::string getProtocolName() const override { return "ArtNet"; }
    // Unless passive: the remote nodes' timeout pass at `now` (monotonic µs).
    void removeTimeoutedDevices(std::chrono::microseconds now) override;
    void onDeviceUuidReassigned(const UUIDv4& oldUuid, const UUIDv4& newUuid) override;
    void setMode(ProtocolMode mode) override;
    ProtocolMode mode() const override { return mode_.load(); }
    void clearRemoteDevices() override;
    std::vector<DeviceRelationship> getDeviceRelationships() const override;

    // --- packet layer
    // Opens UDP 6454 and registers the receive callback (see the class comment).
    void init() override;
    // Binding refresh and one send pass; unless passive, the nodes' timeout pass.
    void tick() override;
    // The send queue's next packet and, unless passive, the nodes' next time-out.
    std::optional<int64_t> nextDue() const override;

    // --- wiring
    // Hands the pointer to the bridge (null: the mapping object goes; unified devices are no longer made).
    void setUnifiedDeviceManager(UnifiedDeviceManager* manager);
    UnifiedDeviceManager* getUnifiedDeviceManager() const { return unifiedDeviceManager_; }
    // The RDM store whose records the Art-Net RDM devices get.
    void setRdmStore(RdmDeviceInfoManager* store) { bridge_.setRdmStore(store); }
    // The controller's tick mutex: taken by the receive path, and the lock under which devices are deleted.
    void setTickMutex(TickMutex* tickMutex);
    // Installs the reporter on the send queue and on the ArtPoll, ArtPollReply, ArtRdm, ArtTodRequest,
    // ArtTodData and ArtIpProgReply handlers (null removes it).
    void setStatisticsReporter(IStatisticsReporter* reporter);

    ArtNetRemoteDeviceManager& getRemoteDeviceManager() { return remoteDeviceManager; }
    ArtNetUnifiedDeviceBridge& getBridge() { return bridge_; }
    const ArtNetControllerDeviceTree& getDeviceTree() const { return deviceTree_; }
    // The id of the recurring ArtPoll in the send queue; -1 when none.
    int artPollId() const { return artPollId_; }

    void initializeLocalDevice();
    void configureArtPollScheduling();

private:
    void registerGuardedReceiveCallback();
    void closeSocketSafely();

    ArtNetControllerDeviceTree deviceTree_;
    ArtNetUnifiedDeviceBridge bridge_;
    UnifiedDeviceManager* unifiedDeviceManager_ = nullptr;
    std::atomic<ProtocolMode> mode_{ProtocolMode::Active};
    int artPollId_ = -1;
    TickMutex* tickMutex_ = nullptr;
    // Counts socket closings. A receive callback belongs to the socket open when it was registered; once
    // that socket is closing it drops its datagram instead of waiting for the tick mutex.
    std::atomic<uint64_t> socketGeneration_{0};
};
