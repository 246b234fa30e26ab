#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "devicemodel/IProtocolManager.h"
#include "devicemodel/TickMutex.h"
#include "foundation/AcnCid.h"
#include "foundation/ConnectionInfo.h"
#include "llrp/LlrpDeviceManager.h"
#include "llrp/LlrpDispatcher.h"
#include "llrp/LlrpScheduler.h"
#include "llrp/host/LlrpUnifiedDeviceBridge.h"
#include "llrp/layers/ProbeReplyHandler.h"
#include "llrp/layers/ProbeRequestHandler.h"
#include "llrp/layers/RdmCommandHandler.h"

class IStatisticsReporter;
class NXConfig;
class NXSocketManager;
class NXSystemTimeInterface;
class NXUdpSocket;

namespace NX::LLRP {

// The server's LLRP manager: opens UDP 5569, joins the response group (and the request group when the
// LLRP responder is on) on every usable host link, sends a probe request every probe interval, keeps the
// targets that answer in the target table, lets them time out, and sends RDM commands to a target by its
// CID. With the responder on ("protocols.llrp.responder.enabled") it also answers probe requests and RDM
// commands as an LLRP target itself. One of the protocol managers the controller core owns and ticks.
//
// It owns its target table, handlers (probe request, probe reply, RDM command), dispatcher, scheduler and
// unified-device bridge; the bridge is the discovery observer of the reply and RDM-command handlers from
// the start and does nothing until it is given a unified device manager.
//
// Threads and locks:
// - init(), tick(), setMode() and the timeout pass run on the tick thread; received datagrams on the
//   socket's receive threads (one per host link); sendRdm() on its caller's thread.
// - One lock serialises the target table, the local record, the handlers and the bridge: the tick mutex
//   given with setTickMutex() (in the server), else a mutex of the manager's own. The receive callback
//   and tick() take it unless the calling thread holds it already, so the controller may call tick() and
//   setMode() while it holds the tick mutex. A receive thread waiting for it gives up when the port is
//   being closed (see SerialisingLock), so closing under the lock cannot deadlock.
// - The callbacks (onProbeRequestReceived, onProbeRequestSent, the table's onDeviceFound, the bridge's
//   IP-change callback) run under that lock: they must be quick and must not take the tick mutex.
// - sendRdm() takes no lock: it reads the local CID (set before init) and sends through the scheduler,
//   whose own mutex keeps a send from reaching a closed socket.
class LlrpManager : public IUnifiedDeviceProtocolManager {
public:
    // Asked of the kernel for port 5569: a burst of probe replies (about 1 KiB of buffer each) waits there
    // while the receive thread works.
    static constexpr size_t kReceiveBufferBytes = 2 * 1024 * 1024;
    static constexpr int64_t kDefaultTimeoutMs = 20000;
    static constexpr uint32_t kDefaultProbeIntervalMs = 15000;

    // `sockets` and `time` must outlive the manager. `cid` is the component's CID, generated once per
    // installation and kept by the owner; it becomes the local record's CID (sender CID of everything the
    // manager sends). init() refuses to start with the all-zero CID.
    LlrpManager(NXSocketManager& sockets, const NXSystemTimeInterface& time, const AcnCid& cid);
    // Closes port 5569 when the socket manager still holds this manager's socket for it.
    ~LlrpManager() override;
    LlrpManager(const LlrpManager&) = delete;
    LlrpManager& operator=(const LlrpManager&) = delete;

    // The manager constructed last and not yet destroyed, or null.
    static LlrpManager* instance() { return instance_.load(); }
    // The process-wide transaction counter of probe requests: 0 for the process's first probe.
    static uint32_t takeProbeTransactionNumber() { return transactionCounter_.fetch_add(1); }

    // Starts (or restarts) LLRP on the port:
    // 1. copies the timeout into the target table and reads the responder flag from the configuration;
    // 2. enabled false: info "LLRP is disabled"; an invalid local CID: error, LLRP stays off;
    // 3. info "LLRP is enabled"; the probe-request handler forwards to onProbeRequestReceived;
    // 4. opens 5569 (no socket: stops silently), asks for kReceiveBufferBytes of receive buffer and logs
    //    what the kernel granted, installs the receive callback;
    // 5. without a network-link manager: warning, no groups joined;
    // 6. joins 239.255.250.134 (and .133 with the responder on) on every usable enabled link.
    void init();
    // The probe cycle, once per controller tick: refreshes the socket bindings; unless disabled, and with a
    // link manager, probes when active, enabled, probe requests enabled and more than the probe interval
    // has passed since the last probe (or none was sent yet): filter toggled (the first probe carries
    // 0x0001), the next process-wide transaction number, groups re-joined when the usable links changed,
    // one 84-byte request per usable link to 239.255.250.133. Unless passive, then times targets out.
    // Times are monotonic microseconds of the time source.
    void tick();
    // Whether tick() refreshes the socket bindings first (default); an owner that refreshes every socket
    // once per pass itself switches it off.
    void setRefreshesBindings(bool refreshes) { refreshesBindings_ = refreshes; }
    // Sends one RDM command to the target with `cid` through the request group. `rdm` is the RDM message
    // without its start code (at most 256 bytes; longer is refused with a warning). `address` is not used
    // for sending. Nothing while disabled.
    void sendRdm(IPv4 address, const AcnCid& cid, uint32_t transaction, std::span<const uint8_t> rdm);

    // The receive callback's work (also for tests and replays): unless disabled, dispatches the datagram
    // under the serialising lock; a probe request (vector 1) is dropped before that while the responder is
    // off.
    void receivedPacket(const ConnectionInfo& source, std::span<const uint8_t> datagram);

    // Not owned; null: the manager's own mutex. Set before init().
    void setTickMutex(TickMutex* mutex) { tickMutex_ = mutex; }
    // Given to the manager, the probe-reply handler and the RDM-command handler.
    void setStatisticsReporter(IStatisticsReporter* reporter);

    // IProtocolManager
    ProtocolManagerId protocolId() const override { return ProtocolManagerId::Llrp; }
    std::string getProtocolName() const override { return "LLRP"; }
    // Unless passive: the target table's timeout pass at `now` (monotonic microseconds).
    void removeTimeoutedDevices(std::chrono::microseconds now) override;
    // Equal: nothing. Active or passive: init() unless the socket manager already has port 5569 open.
    // Disabled: closes port 5569, forgets the socket and the joined links.
    void setMode(ProtocolMode mode) override;
    ProtocolMode mode() const override { return mode_.load(); }
    // Empties the target table and increments its clear generation.
    void clearRemoteDevices() override;

    // When tick() has something to do next (monotonic µs, possibly past): the next probe request and,
    // unless passive, the next target time-out; empty when nothing is planned. Takes the serialising lock.
    std::optional<int64_t> nextDue();

    LlrpDeviceManager& deviceManager() { return deviceManager_; }
    LlrpLocalDeviceInfo& localInfo() { return deviceManager_.getLocalDevice(); }
    ProbeRequestHandler& requestHandler() { return requestHandler_; }
    ProbeReplyHandler& replyHandler() { return replyHandler_; }
    RdmCommandHandler& commandHandler() { return commandHandler_; }
    LlrpUnifiedDeviceBridge& bridge() { return bridge_; }
    LlrpScheduler& scheduler() { return scheduler_; }
    const LlrpDispatcherBase& dispatcher() const { return dispatcher_; }

    bool isResponderEnabled() const { return responderEnabled_.load(); }
    // The time of the last probe request (monotonic microseconds); none before the first.
    std::optional<int64_t> lastProbeTime() const { return lastProbeTime_; }
    std::vector<IPv4> joinedLinkAddresses() const { return joinedLinkAddresses_; }
    // What the kernel granted for the receive buffer at the last init (0 before, or unknown).
    size_t receiveBufferBytes() const { return receiveBufferBytes_.load(); }
    // Asked at init(); 0 keeps the system default (benchmarks compare the two).
    void setReceiveBufferRequest(size_t bytes) { receiveBufferRequest_ = bytes; }

    // Takes timeout, enabled, probe requests enabled and probe interval from the configuration
    // (protocols.llrp.timeout_ms, .enabled, .proberequest.enabled, .proberequest.interval_ms); values below
    // 1 keep the defaults. Call before init().
    void loadSettings(const NXConfig& config);

    // Settings: the controller core sets them from the configuration before init().
    int64_t timeoutMs = kDefaultTimeoutMs;
    bool enabled = true;
    bool probeRequestEnabled = true;
    uint32_t probeIntervalMs = kDefaultProbeIntervalMs;
    RdmUid lowerBound{0x0000, 0x00000000};
    RdmUid upperBound{0xFFFF, 0xFFFFFFFF};
    // Told of every well-formed probe request that reaches the manager (source, transaction number).
    std::function<void(const ConnectionInfo&, uint32_t)> onProbeRequestReceived;
    // Told of the transaction number of every probe request the manager sends.
    std::function<void(uint32_t)> onProbeRequestSent;

private:
    TickMutex& serialisingMutex() { return tickMutex_ ? *tickMutex_ : ownMutex_; }
    void openPort();
    void closePort();
    void joinGroups(const std::vector<NXNetworkLinkInterface*>& links);
    void probe(int64_t now);

    NXSocketManager& sockets_;
    const NXSystemTimeInterface& time_;

    LlrpDeviceManager deviceManager_;
    ProbeRequestHandler requestHandler_;
    ProbeReplyHandler replyHandler_;
    RdmCommandHandler commandHandler_;
    LlrpDispatcher<3>::Table table_;
    LlrpDispatcher<3> dispatcher_;
    LlrpScheduler scheduler_;
    LlrpUnifiedDeviceBridge bridge_;

    NXUdpSocket* socket_ = nullptr;
    std::optional<int64_t> lastProbeTime_;
    std::vector<IPv4> joinedLinkAddresses_;
    bool filterToggle_ = false;
    std::atomic<bool> responderEnabled_{false};
    IStatisticsReporter* reporter_ = nullptr;
    std::atomic<ProtocolMode> mode_{ProtocolMode::Active};
    TickMutex* tickMutex_ = nullptr;
    TickMutex ownMutex_;
    std::atomic<bool> closing_{false};
    bool linkManagerMissingReported_ = false;
    bool refreshesBindings_ = true;
    size_t receiveBufferRequest_ = kReceiveBufferBytes;
    std::atomic<size_t> receiveBufferBytes_{0};

    static std::atomic<LlrpManager*> instance_;
    static std::atomic<uint32_t> transactionCounter_;
};

}  // namespace NX::LLRP
