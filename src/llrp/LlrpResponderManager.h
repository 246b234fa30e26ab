#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "devicemodel/IProtocolManager.h"
#include "devicemodel/TickMutex.h"
#include "foundation/ConnectionInfo.h"
#include "llrp/LlrpDeviceManager.h"
#include "llrp/LlrpDispatcher.h"
#include "llrp/LlrpScheduler.h"
#include "llrp/layers/ProbeRequestHandler.h"
#include "llrp/layers/RdmCommandHandler.h"

class NXNetworkLinkInterface;
class NXSocketManager;
class NXUdpSocket;
class RdmControllerManager;

namespace NX::LLRP {

// Everything the dispatcher of one simulated device reaches, built before the responder itself: the
// target table (only its local record is used), the probe-request handler, the RDM-command handler and
// the dispatcher over the two.
class LlrpResponderManagerStorage {
public:
    LlrpResponderManagerStorage();
    LlrpResponderManagerStorage(const LlrpResponderManagerStorage&) = delete;
    LlrpResponderManagerStorage& operator=(const LlrpResponderManagerStorage&) = delete;

    LlrpDeviceManager& targets() { return deviceManager_; }
    ProbeRequestHandler& requestHandler() { return requestHandler_; }
    RdmCommandResponderHandler& commandHandler() { return commandHandler_; }
    const LlrpDispatcherBase& dispatcher() const { return dispatcher_; }

protected:
    LlrpDeviceManager deviceManager_;
    ProbeRequestHandler requestHandler_;
    RdmCommandResponderHandler commandHandler_;
    LlrpDispatcher<2>::Table table_;
    LlrpDispatcher<2> dispatcher_;
};

// Makes one simulated lighting device an LLRP target: opens UDP 5569 on the device's own host link (or
// on every enabled link), joins the request group 239.255.250.133, answers probe requests with the
// device's identity and RDM commands to the device's UID through its RDM responder. Each responder owns
// its handlers, table and dispatcher, so many live in one process; each opens port 5569 through its own
// socket manager (the sockets share the port: SO_REUSEADDR), and each answers only for its own UID.
//
// The owner fills the identity through getLocalDevice() (UID, hardware address, component type, address,
// CID; the client-connection and broker flags stay false), sets the RDM manager, the hooks, the flags and
// the fixed link, then calls init() and ticks the responder on the device's own thread.
//
// Threads and locks: datagrams arrive on the socket's receive threads; init, tick and setMode run on the
// device's thread. A receive lock (setReceiveLock, else the responder's own mutex) serialises the
// dispatch with the hook changes and the owner's work on the device's RDM store; receive threads give up
// waiting for it while the port is being closed (see SerialisingLock). The hooks run on receive threads
// under that lock; the wire hook may keep the send function and call it later from any thread.
class LlrpResponderManager : public LlrpResponderManagerStorage, public IProtocolManager {
public:
    // `sockets` must outlive the responder.
    explicit LlrpResponderManager(NXSocketManager& sockets);
    // Closes port 5569 when the socket manager's socket for it is still this responder's.
    ~LlrpResponderManager() override;

    // 1. disabled mode: nothing; 2. LLRP off: info "LLRP is disabled"; 3. responder off: info "LLRP
    // responder is disabled"; 4. port 5569 not opened: error "LLRP responder could not open its network
    // port"; 5. the scheduler is bound to the fixed link; 6. without a network-link manager the port is
    // closed again (error); 7. joins 239.255.250.133 on the fixed link, or on every usable enabled link;
    // 8. info "LLRP is enabled (responder)".
    void init();
    // Refreshes the socket's bindings and re-joins the request group when the usable links changed;
    // nothing else (no probes, no timeouts).
    void tick();
    // The receive callback's work (also for tests): unless disabled, dispatch under the receive lock.
    void receivedPacket(const ConnectionInfo& source, std::span<const uint8_t> datagram);

    // IProtocolManager
    ProtocolManagerId protocolId() const override { return ProtocolManagerId::Llrp; }
    std::string getProtocolName() const override { return "LLRP"; }
    void removeTimeoutedDevices(std::chrono::microseconds) override {}
    // Disabled closes the port; active or passive (alike) re-runs init() when there is no socket.
    void setMode(ProtocolMode mode) override;
    ProtocolMode mode() const override { return mode_.load(); }
    void clearRemoteDevices() override {}

    // The identity, for filling it before init(). Once datagrams flow, change it with updateLocalDevice.
    LlrpLocalDeviceInfo& getLocalDevice() { return deviceManager_.getLocalDevice(); }
    // Changes the identity under the receive lock (for example the address after the link changed).
    void updateLocalDevice(const std::function<void(LlrpLocalDeviceInfo&)>& change);
    void setRdmManager(RdmControllerManager* manager);
    // An empty hook removes it.
    void setRdmPreprocessor(RdmCommandResponderHandler::RdmPreprocessor hook);
    void setResponseWireHandler(RdmCommandResponderHandler::ResponseWireHandler hook);
    void setEnabled(bool value) { enabled_ = value; }
    void setResponderEnabled(bool value) { responderEnabled_ = value; }
    // The device's own link (not owned); null: every enabled host link. Set before init().
    void setFixedLink(NXNetworkLinkInterface* link) { fixedLink_ = link; }
    // Not owned; null: the responder's own mutex. Set before init().
    void setReceiveLock(TickMutex* mutex) { receiveLock_ = mutex; }

    bool hasSocket() const { return socket_ != nullptr; }
    std::vector<IPv4> joinedLinkAddresses() const { return joinedLinkAddresses_; }
    LlrpScheduler& scheduler() { return scheduler_; }

private:
    TickMutex& serialisingMutex() { return receiveLock_ ? *receiveLock_ : ownMutex_; }
    std::vector<NXNetworkLinkInterface*> usableLinks() const;
    void closePort();

    NXSocketManager& sockets_;
    NXUdpSocket* socket_ = nullptr;
    LlrpScheduler scheduler_;
    std::vector<IPv4> joinedLinkAddresses_;
    std::atomic<ProtocolMode> mode_{ProtocolMode::Active};
    bool enabled_ = true;
    bool responderEnabled_ = false;
    NXNetworkLinkInterface* fixedLink_ = nullptr;
    TickMutex* receiveLock_ = nullptr;
    TickMutex ownMutex_;
    std::atomic<bool> closing_{false};
};

}  // namespace NX::LLRP
