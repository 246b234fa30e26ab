#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "artnet/ArtNetControllerManager.h"
#include "artnet/ArtNetDeviceInfo.h"
#include "artnet/ArtNetInput.h"
#include "controller/ControllerClock.h"
#include "controller/NXControllerArtNetDeviceInfoManager.h"
#include "controller/NXDiscoveryCoordinator.h"
#include "controller/NXPollManager.h"
#include "controller/NodePollBackoff.h"
#include "devicemodel/SensorTimelineSample.h"
#include "devicemodel/SignetSetRequest.h"
#include "devicemodel/TickMutex.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "dmx/SacnInputPort.h"
#include "dmx/SacnSubscriberManager.h"
#include "dmx/UniverseAddress.h"
#include "dmx/UniverseManager.h"
#include "foundation/AcnCid.h"
#include "foundation/IPv4.h"
#include "foundation/RdmUid.h"
#include "kaldor/IHttpClient.h"
#include "llrp/LlrpManager.h"
#include "net/NXSocketManager.h"
#include "rdm/RdmControllerManager.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rdm/RdmPacket.h"

class NXNetworkLinkInterface;
class NXSystemTimeInterface;
class ProtocolStatisticsCollector;
class TickWatchdog;
class UdpSocketFactory;
class UniverseGraphNode;
struct ArtAddressMembers;
struct ArtIpProgMembers;
struct NXSignetDiscoveryConfig;
namespace kaldor {
class IKaldorManager;
class KaldorManager;
}
namespace nxcontroller::signet_support {
class ControllerSupport;
}

// The providers a controller is built over; nothing in it is owned by the controller.
struct NXControllerPlatform {
    NXSystemTimeInterface* timeInterface = nullptr;  // required
    UdpSocketFactory* udpFactory = nullptr;          // required
    int32_t socketMode = 0;                          // 1: raw sockets (the demo server's simulated network)
    kaldor::HttpClientFactory kaldorHttpClientFactory = nullptr;  // required
    AcnCid llrpCid;  // the installation's LLRP CID (metadata "llrp_cid")
    // A gateway-family manager to use instead of the controller's own (tests' fakes); not owned, must
    // outlive the controller. Null: the controller makes and owns one.
    kaldor::IKaldorManager* kaldorManager = nullptr;
    // The company name of an ESTA manufacturer id, as the gateway probe reads it. Null: the shipped
    // registry table (`EstaManId::to_string`), which carries no row for the gateway family.
    std::string (*manufacturerName)(uint16_t id) = nullptr;
};

// The time source, the UDP socket factory and the socket manager of a controller. The time source is
// never the controller's own: the injected one, or else the process time source.
class NXCommonDevice {
public:
    // The process time source, real sockets recorded by the capture factory.
    NXCommonDevice();
    explicit NXCommonDevice(std::unique_ptr<UdpSocketFactory> factory);
    // Replays a capture instead of using the network.
    NXCommonDevice(const std::string& pcapPath, double speed);
    // Throws std::invalid_argument for a null time source or socket factory.
    explicit NXCommonDevice(const NXControllerPlatform& platform);
    NXCommonDevice(const NXCommonDevice&) = delete;
    NXCommonDevice& operator=(const NXCommonDevice&) = delete;

    // Real sockets wrapped in the pcap-capturing factory ("korvset_udp").
    static std::unique_ptr<UdpSocketFactory> create_default_udp_factory();

    template <class T>
    static T& requireProvider(T* provider, const char* name) {
        if (!provider) throwNullProvider(name);
        return *provider;
    }

    NXSystemTimeInterface* timeInterface = nullptr;  // not owned
    std::unique_ptr<UdpSocketFactory> ownedUdpFactory;
    UdpSocketFactory* udpFactory = nullptr;
    NXSocketManager socketManager;

private:
    static NXSystemTimeInterface* processTimeSource();
    [[noreturn]] static void throwNullProvider(const char* name);
};

// The protocol heart of a running rig: owns the socket manager and every protocol manager (Art-Net,
// sACN, RDM, LLRP; the Sig-Net support and the gateway manager when the build has them), the universe
// graph, the unified device model, the discovery coordinator, the background RDM poll manager, the
// statistics collector and the universe monitor slots, and runs them from the tick thread.
//
// Construction wires everything (there is no separate start); the bootstrap then sets the own RDM UID
// (setOwnRdmUid), starts the watchdog, applies the stored modes and starts the tick thread.
//
// Time: every "now" is the monotonic reading of the controller's time source (ControllerClock). A send
// returns the monotonic time at which its packet leaves (the send queue's granted due time); the epoch
// (time_since_epoch() == 0) means it was not sent.
//
// Threads and locks: one TickMutex is the tick mutex and the receive lock of the Art-Net, sACN and LLRP
// stacks. tick() holds it for the whole pass; service threads take it with lockTickExecution() between
// passes. The operations marked "takes the tick mutex" must not be called while the caller holds it.
// The discovery window's finished callback runs after the mutex is released, on the thread that ended
// the window. Everything else documents its own rule below.
class NXController : public NXCommonDevice {
public:
    using TimePoint = ControllerClock::time_point;
    using DevicePollRequest = NXPollManager::DevicePollRequest;

    static constexpr size_t kArtNetMonitorSlots = 7;
    static constexpr size_t kSacnMonitorSlots = 16;
    static constexpr size_t kSignetMonitorSlots = 16;
    static constexpr uint8_t kFirstMonitorBindIndex = 2;  // Art-Net pages 2..8 announce monitored universes
    static constexpr int kArtRdmSpacingUs = 250000;       // between one pass's polls of one node
    // A pass hands one node at most this many polls, so it books the node's line no further ahead than
    // a request's time-out (8 × 250 ms = 2 s); the passes after it, a tick interval (10 ms) apart, fill
    // the gaps at the node's pacing. The rest stay due for the next pass.
    static constexpr int kArtRdmPassDepth = 8;
    // One Art-Net node (one address) holds at most this fraction of the tables its table of devices
    // feeds (Art-RDM entries, RDM records, unified devices, pollers): 1,050 UIDs of the shipped 4,200,
    // more than one node's ports carry, and room left for the others while one floods.
    static constexpr size_t kNodeShareDivisor = 4;
    // Of the unified device table, this fraction (and at most the Art-Net node table's cap) is kept for
    // the devices of the nodes themselves and of the other protocols' devices: the RDM store, whose
    // records each bring a device, takes at most the rest, so that UIDs listed in a flood never take
    // the place of a node's own device.
    static constexpr size_t kNodeDeviceRoomDivisor = 4;
    // The RDM store's cap: the configured one, within the unified devices the UIDs may take.
    static size_t rdmRecordRoom(size_t unifiedDevices, size_t artNetNodes);
    static constexpr size_t kPollQueueLimit = 80;  // background polls leave the last 20 places of a node's queue to commands
    static constexpr std::chrono::microseconds kDefaultMaxProtocolTickDuration{4000};
    static constexpr size_t kRdmBufferSize = rdm::kMaxMessageSize;  // the largest RDM packet, start code included

    template <class Input>
    struct MonitorSlot {
        Input input;
        uint64_t outputCount = 0;
        bool isFree() const { return !input.getUniverseAddress().isValid() && outputCount == 0; }
    };
    using ArtNetUniverseMonitorSlot = MonitorSlot<ArtNetInput>;
    using SacnUniverseMonitorSlot = MonitorSlot<SacnInputPort>;
    using SignetUniverseMonitorSlot = MonitorSlot<UniverseInput>;

    explicit NXController(const AcnCid& llrpCid);
    NXController(const AcnCid& llrpCid, std::unique_ptr<UdpSocketFactory> factory);
    NXController(const AcnCid& llrpCid, const std::string& pcapPath, double speed);
    // Throws std::invalid_argument for a null provider (see NXControllerPlatform).
    explicit NXController(const NXControllerPlatform& platform);
    ~NXController();
    NXController(const NXController&) = delete;
    NXController& operator=(const NXController&) = delete;

    // Sets the server's own RDM UID on the local RDM, Art-Net and LLRP devices. Takes the tick mutex.
    void setOwnRdmUid(const RdmUid& uid);
    void startTickWatchdog();
    // Stops watching the passes (logs "controller.watchdog.stopped"): the thread that ticks calls it once it
    // has made its last pass, so that the teardown after it is not reported as a stalled pass.
    void stopTickWatchdog();
    // The tick thread plans its next pass at `wake` (the watchdog measures the gap from there).
    void expectTickAt(ControllerClock::time_point wake);
    // The tick thread, as it starts waiting for work: its next pass covers everything due before `due`
    // (the earliest due time it planned for, or the planned pass when that is sooner); empty at the start
    // of every pass and whenever it does not wait for work. Published, it lets a received Art-Net
    // datagram that leaves nothing of the controller due before it release the tick mutex without
    // waking the tick thread; empty, every such release wakes it.
    void publishPlannedTickDue(std::optional<ControllerClock::time_point> due) noexcept;

    // --- the pass (takes the tick mutex; an exception from a phase leaves it unlocked)
    void tick();
    // The pass, when something of it is due: `handedOver` (another thread gave the controller work
    // since the last pass: a wake, which is not always a due time), or a due time at or before now
    // (nextDueTime). Otherwise nothing runs, so that a thread that also makes passes of its own (the
    // demo venue's generator) leaves the controller alone in them. Returns whether the pass ran. Takes
    // the tick mutex.
    bool tickIfDue(bool handedOver);
    // When the next pass has something to do: the earliest due time any phase reports (the send queue's
    // next packet, the next poll, time-out, probe, statistics line or window end), a past time when a
    // phase has work it cannot time (it then runs at the tick interval); empty when nothing is planned.
    // Work handed over from other threads wakes the tick thread on its own (ks::tickwake). Takes the
    // tick mutex.
    std::optional<ControllerClock::time_point> nextDueTime();
    TickMutex& tickMutex() { return tickMutex_; }
    // Blocks until no pass runs. A thread that holds the tick mutex already gets an empty lock.
    TickLock lockTickExecution();
    // Sets the pause flag and returns once a running pass has ended. Takes the tick mutex briefly.
    void pauseForReset();
    void resumeAfterReset();
    void resumePollersAfterReset();
    bool isPausedForResetActive() const { return resetPauseActive_.load(); }
    void setMaxProtocolTickDuration(std::chrono::microseconds budget) { maxProtocolTickDurationUs_.store(budget.count()); }
    std::chrono::microseconds maxProtocolTickDuration() const {
        return std::chrono::microseconds(maxProtocolTickDurationUs_.load());
    }

    // --- gateway family (nothing without a gateway manager)
    bool isKaldorEnabled() const;
    // Takes the tick mutex.
    void setKaldorEnabled(bool enabled);
    void refreshKaldorDevices(const std::string& requestContext);
    kaldor::IKaldorManager* getKaldorManager() { return kaldorManager_; }
    // Registers, at port 80, every device of the gateway family on a host link's subnet (any, without a
    // link manager) that the gateway manager does not track yet. It walks the devices only when
    // something it goes by has changed since its last walk: the device list (a device new, its address
    // or a record's maker changed: UnifiedDeviceManager::changeVersion), the tracked gateways, or the
    // host links' addresses and masks; with a gateway manager that keeps no version of its table, on
    // every call. The pass runs it while the gateway manager is active; it looks afresh after any pass
    // that did not.
    void probeKaldorForNewIpDevices();
    using ManufacturerNameLookup = std::string (*)(uint16_t id);
    // Whether the maker of the device's first Art-Net, RDM or LLRP record (in that order) is named as
    // the gateway family by `names` (default: the shipped registry table).
    static bool isKaldorBrandUnifiedDevice(const UnifiedDevice& device, ManufacturerNameLookup names = nullptr);
    // A manufacturer name of the gateway family: it contains "kaldor" or "brasken lighting" (any case).
    static bool isKaldorBrandName(const std::string& manufacturerName);
    static std::string toLowerCopy(const std::string& text);

    // --- accessors (never null; tick-mutex state behind them)
    NXControllerArtNetDeviceInfoManager* getDeviceInfoManager() { return &artNetDeviceInfoManager_; }
    ArtNetControllerManager* getArtNetControllerManager() { return &artNetControllerManager_; }
    RdmDeviceInfoManager* getRdmDeviceInfoManager() { return &rdmDeviceInfoManager_; }
    RdmControllerManager* getRdmManager() { return &rdmManager_; }
    NX::LLRP::LlrpManager* getLlrpManager() { return &llrpManager_; }
    NX::LLRP::LlrpUnifiedDeviceBridge* getLlrpUnifiedDeviceBridge() { return &llrpManager_.bridge(); }
    NXDiscoveryCoordinator* getDiscoveryCoordinator() { return &discoveryCoordinator_; }
    const NXDiscoveryCoordinator* getDiscoveryCoordinator() const { return &discoveryCoordinator_; }
    UnifiedDeviceManager* getUnifiedDeviceManager() { return &unifiedDeviceManager_; }
    ProtocolStatisticsCollector* getStatisticsCollector() { return statisticsCollector_.get(); }
    NXPollManager* getPollManager() { return &pollManager_; }
    const NodePollBackoff& getNodePollBackoff() const { return nodeBackoff_; }
    SacnSubscriberManager* getSacnSubscriberManager() { return &sacnSubscriberManager_; }
    UniverseManager* getUniverseManager() { return &universeManager_; }
    NXSocketManager* getSocketManager() { return &socketManager; }
    const NXSystemTimeInterface& time() const { return *timeInterface; }

    // --- pass-through operations
    // Takes the tick mutex.
    void setProtocolMode(UnifiedDevice::Protocol protocol, ProtocolMode mode);
    ProtocolMode protocolMode(UnifiedDevice::Protocol protocol) const;
    ProtocolMode configuredMode(UnifiedDevice::Protocol protocol) const;
    // Take the tick mutex; the finished callback runs after it is released.
    void startDiscoveryWindow(std::chrono::nanoseconds duration, bool promotePassive);
    void stopDiscoveryWindow();
    void setDiscoveryWindowFinishedCallback(std::function<void()> callback);
    bool isDiscoveryWindowOpen() const;
    void configureSignetDiscovery(const NXSignetDiscoveryConfig& config);
    // False (the completion is dropped uncalled) without a Sig-Net support.
    bool sendSignetSet(const NXSignetSetRequest& request, NXSignetSetCompletion completion);
    bool sendSignetRdmCommand(const RdmUid& uid, std::span<const uint8_t> message, uint16_t messageId,
                              std::chrono::milliseconds timeout);
    // The controller's one counter of Sig-Net message ids (1 first, wrapping).
    uint16_t takeSignetMessageId() { return signetMessageId_.fetch_add(1); }
    void clearPollers();
    void setSensorValuePollingInterval(std::optional<std::chrono::seconds> interval);
    void setSensorPollingAllowedInPassiveTransport(bool allowed);
    void requestSensorValueRefresh(const RdmUid& uid, bool overridePassive);
    std::vector<SensorTimelineSample> getSensorTimeline(const RdmUid& uid, uint8_t sensor) const;
    std::optional<bool> hasRdmFieldSettled(const RdmUid& uid, rdm::RDMParameterID pid,
                                           std::optional<uint32_t> index) const;
    bool deviceSupportsArtRdm(const RdmUid& uid) const;
    bool deviceSupportsLlrp(const RdmUid& uid);
    void setBindingFailureCallback(NXSocketManager::BindingFailureCallback callback);
    void setBindingRestoredCallback(NXSocketManager::BindingRestoredCallback callback);

    // --- send operations (no controller lock; the send queue and the LLRP manager lock for themselves)
    // Background poll: refused (epoch) while Art-Net or RDM is disabled or 80 packets are queued; due
    // now + spacingIndex × 250 ms.
    TimePoint sendArtRdm(int spacingIndex, IPv4 node, uint8_t net, uint8_t address, std::span<const char> packet);
    // Explicit command (RDM message without start code), due now. Refused (epoch, logged) while Art-Net
    // or RDM is disabled or the queue is full.
    TimePoint scheduleArtRdm(const IPv4& node, NXNetworkLinkInterface* link, uint8_t net, uint8_t address,
                             std::span<const uint8_t> rdm, const std::string& requestId);
    bool sendArtAddressPacket(const IPv4& node, ArtAddressMembers& packet, NXNetworkLinkInterface* link,
                              const std::string& requestId);
    bool sendArtIpProgPacket(const IPv4& node, ArtIpProgMembers& packet, NXNetworkLinkInterface* link,
                             const std::string& requestId);
    // One ArtPoll to `node` alone (as the recurring one, but unicast), due just after now: the node's
    // pages answer at once instead of at the next poll. Refused (false, logged) while Art-Net is disabled
    // or the queue is full.
    bool sendArtPollPacket(const IPv4& node, NXNetworkLinkInterface* link, const std::string& requestId);
    // The whole RDM packet (start code first) to the LLRP target `cid`; refused while LLRP or RDM is
    // disabled. Returns the send time.
    TimePoint sendLlrpRdm(IPv4 target, const AcnCid& cid, uint32_t transactionNumber, std::span<const char> packet,
                          const std::string& requestId);
    // A GET of `pid` to `destination` in `buffer` (257 bytes); empty when it may not be built.
    std::span<char> buildRdmGetRequest(const RdmUid& destination, std::span<char> buffer, rdm::RDMParameterID pid,
                                       std::optional<uint32_t> index = std::nullopt);
    // A request of any class built through the RDM manager when the PID has a handler; empty otherwise.
    std::span<uint8_t> buildHandlerRequest(const RdmUid& destination, std::span<uint8_t> buffer,
                                           rdm::RDMCommandClass commandClass, rdm::RDMParameterID pid,
                                           std::span<const uint8_t> data);

    // --- the poll pass (tick thread, under the tick mutex)
    bool allowsRecurringArtRdm() const;
    bool allowsRecurringLlrpRdm() const;
    bool allowsRecurringSignetRdm() const;
    void pollRdmInfo(const std::vector<DevicePollRequest>& requests);
    void pollLlrpRdmInfo(const std::vector<DevicePollRequest>& requests);
    void pollSignetRdmInfo(const std::vector<DevicePollRequest>& requests);

    // --- universe monitor slots
    // Each takes the tick mutex: the graph and the node pages are tick-mutex state, and delivery into
    // the taps runs under it. The caller must hold no lock that delivery into a tap takes (the live DMX
    // monitor calls connect and disconnect outside its entries mutex).
    // False for a null tap, a zero address, no free slot, an unknown kind, Sig-Net sub-kind above 1, a
    // missing Sig-Net support or a refused subscription (sACN join included).
    bool connectUniverseOutput(UniverseAddress address, UniverseGraphNode* tap);
    void disconnectUniverseOutput(UniverseAddress address, UniverseGraphNode* tap);
    UniverseOwner* ensureUniverseMonitorOwner(UniverseAddress address);
    bool releaseUniverseMonitorOwner(UniverseAddress address);
    void refreshArtNetUniverseMonitorPorts();
    const std::array<ArtNetUniverseMonitorSlot, kArtNetMonitorSlots>& artNetMonitorSlots() const { return artNetMonitorSlots_; }
    const std::array<SacnUniverseMonitorSlot, kSacnMonitorSlots>& sacnMonitorSlots() const { return sacnMonitorSlots_; }

    // The unit prefix factor of ANSI E1.20 (0x01-0x0A: 10^-1 … 10^-24; 0x11-0x1A: 10 … 10^24; else 1).
    static double sensorPrefixScale(uint8_t prefix);
    // The RDM response bookkeeping for the poll manager (run for every RDM response).
    void onRdmResponse(const RdmResponseDetails& details);
    // A Sig-Net RDM response: dispatched and the source stamped.
    void onSignetRdmResponse(std::span<const uint8_t> message, IPv4 source);

private:
    // The gateway family of one constructor: its manager (may be null), the HTTP client factory it
    // installs, and whether a null factory is refused (the platform constructor).
    struct KaldorWiring {
        kaldor::IKaldorManager* manager = nullptr;
        kaldor::HttpClientFactory httpClientFactory = nullptr;
        bool factoryRequired = false;
        ManufacturerNameLookup manufacturerName = nullptr;
    };
    // The constructor the public ones delegate to; `commonArgs` go to NXCommonDevice.
    template <class... CommonArgs>
    NXController(const AcnCid& llrpCid, KaldorWiring kaldorWiring, CommonArgs&&... commonArgs);

    void initializeController(const AcnCid& llrpCid);
    // The poll manager's sources: RDM responses, every node's table of devices (each node's share of the
    // tables it feeds, the record cap), LLRP targets; and the RDM device time-out raised to cover the polls.
    void wireRdmPolling();
    // Builds the GET of one poll request and hands it to `send`, which answers the leave time (the epoch:
    // nothing left); the poll manager hears of every GET that left.
    template <class Send>
    void sendPollRequest(const DevicePollRequest& request, Send&& send);
    void configureKaldorManager();
    void runPhase(const char* name, const std::function<void()>& work);
    void applySensorPassiveRule();
    bool modeIs(const IProtocolManager& manager, ProtocolMode mode) const { return manager.mode() == mode; }
    bool kaldorDisabled() const;
    bool kaldorActive() const;
    // What the gateway probe goes by (see probeKaldorForNewIpDevices); empty when the gateway manager
    // keeps no version of its table. `hostLinks` receives the links' snapshot.
    struct GatewayProbeMark {
        uint64_t devices = 0;
        uint64_t gateways = 0;
        bool hasLinkManager = false;
        std::vector<std::pair<uint32_t, uint32_t>> links;  // (address, mask) of each host link
        bool operator==(const GatewayProbeMark&) const = default;
    };
    std::optional<GatewayProbeMark> gatewayProbeMark(std::vector<NXNetworkLinkInterface*>& hostLinks) const;
    // Whether gatewayProbeMark() would give gatewayProbeSeen_ again (false when either is empty), found
    // without building a mark: the versions first, then the host links, not looked at while the link
    // manager's links version is the one they were seen at.
    bool gatewayProbeSeenUnchanged() const;
    // The gateway probe has something new to look at (it is then due at once).
    bool gatewayProbePending() const;
    // nextDueTime() for a caller that holds the tick mutex. Notes the universe graph's marks it read
    // (dueTimeoutsArmed_, dueUniverseVersion_).
    std::optional<ControllerClock::time_point> nextDueTimeLocked();
    // The Art-Net receive path, under the tick mutex, after a datagram with OpCode `opCode`: whether the
    // release must wake the tick thread (no planned pass published, or something due before it).
    bool receivedDatagramHandsOver(uint16_t opCode);
    UniverseOwner* ensureUniverseMonitorOwnerLocked(UniverseAddress address);
    bool releaseUniverseMonitorOwnerLocked(UniverseAddress address);
    void refreshArtNetUniverseMonitorPortsLocked();
    TimePoint toTimePoint(uint64_t dueUs) const { return TimePoint(std::chrono::microseconds(dueUs)); }

    // Declared first: everything below (receive threads included) uses them until it is gone.
    // The tick mutex: the tick pass and every receive path (Art-Net, sACN, LLRP, Sig-Net) hold it, so it
    // guards all protocol-manager, node-table, monitor-slot and gateway-record state here. The first
    // lock of the area: the poll manager's mutex and the coordinator's state mutex are taken under it,
    // never the other way. Held through the whole pass, its send pass included (the send queue takes the
    // due packets under its own lock and sends after releasing that).
    TickMutex tickMutex_;
    std::atomic<bool> resetPauseActive_{false};

    UnifiedDeviceManager unifiedDeviceManager_;
    // After the unified device model: it goes first, detaching its records from the devices.
    std::unique_ptr<kaldor::KaldorManager> ownedKaldorManager_;
    ArtNetDeviceInfo localArtNetDevice_;
    NXControllerArtNetDeviceInfoManager artNetDeviceInfoManager_;
    ArtNetControllerManager artNetControllerManager_;
    SacnSubscriberManager sacnSubscriberManager_;
    UniverseManager universeManager_;
    RdmDeviceInfoManager rdmDeviceInfoManager_;  // capped at rdmRecordRoom
    RdmControllerManager rdmManager_;
    NX::LLRP::LlrpManager llrpManager_;
    NXDiscoveryCoordinator discoveryCoordinator_;
    std::unique_ptr<ProtocolStatisticsCollector> statisticsCollector_;
    NXPollManager pollManager_;
    // Tick-mutex state: the Art-RDM back-off of nodes whose UIDs answer nothing.
    NodePollBackoff nodeBackoff_;
    // The poll pass's working tables (tick thread, under the tick mutex), kept so that a pass allocates
    // nothing: the due requests, the request index per node address, the nodes still naming responders.
    std::vector<DevicePollRequest> passPollRequests_;
    std::vector<std::pair<uint32_t, int>> passRequestsPerNode_;
    std::vector<uint32_t> passNamingNodes_;
    std::atomic<bool> sensorPollingAllowedInPassiveTransport_{false};
    std::array<ArtNetUniverseMonitorSlot, kArtNetMonitorSlots> artNetMonitorSlots_{};
    std::array<SacnUniverseMonitorSlot, kSacnMonitorSlots> sacnMonitorSlots_{};
    std::array<SignetUniverseMonitorSlot, kSignetMonitorSlots> signetMonitorSlots_{};
    std::unique_ptr<nxcontroller::signet_support::ControllerSupport> signetSupport_;
    kaldor::IKaldorManager* kaldorManager_ = nullptr;
    TickWatchdog* watchdog_ = nullptr;
    std::atomic<int64_t> maxProtocolTickDurationUs_{kDefaultMaxProtocolTickDuration.count()};
    // publishPlannedTickDue (ns since the clock's origin); kNoPlannedTickDue: none.
    static constexpr int64_t kNoPlannedTickDue = std::numeric_limits<int64_t>::min();
    std::atomic<int64_t> plannedTickDueNs_{kNoPlannedTickDue};
    // The universe graph's marks as the last due computation read them (tick mutex): while both stay,
    // no universe time-out has come sooner than it found.
    uint64_t dueTimeoutsArmed_ = 0;
    uint64_t dueUniverseVersion_ = 0;
    kaldor::HttpClientFactory kaldorHttpClientFactory_ = nullptr;
    ManufacturerNameLookup manufacturerName_ = nullptr;  // fixed at construction; null: the shipped table
    // The gateway probe's answers by the maker codes of a device's Art-Net, RDM and LLRP records (packed):
    // each set of codes is named and looked at once, not on every pass (tick thread; at most 4096 kept).
    std::unordered_map<uint64_t, bool> gatewayMakerByKey_;
    // What the gateway probe's last walk went by (tick thread); empty: it walks at its next call.
    std::optional<GatewayProbeMark> gatewayProbeSeen_;
    // The host links' linksVersion() read before gatewayProbeSeen_'s links were (0: none kept).
    uint64_t gatewayProbeSeenLinksVersion_ = 0;
    kaldor::HttpClientFactory previousKaldorHttpClientFactory_ = nullptr;
    std::atomic<uint16_t> signetMessageId_{1};
    bool sacnStarted_ = false;
};
