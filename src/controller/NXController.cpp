#include "controller/NXController.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "artnet/ArtNetRemoteDeviceInfo.h"
#include "controller/ProtocolStatisticsCollector.h"
#include "controller/SignetControllerSupport.h"
#include "controller/TickWatchdog.h"
#include "devicemodel/ExternalControllerMonitor.h"
#include "devicemodel/NameTables.h"
#include "foundation/EarliestDue.h"
#include "foundation/NXConfig.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "kaldor/AsyncKaldorHttpClient.h"
#include "kaldor/IKaldorManager.h"
#include "kaldor/KaldorManager.h"
#include "net/BoostUdpSocket.h"
#include "net/NXNetworkLinkInterface.h"
#include "net/NXNetworkLinkManagerInterface.h"
#include "net/PcapCapturingUdpSocket.h"
#include "net/PcapReplaySocket.h"

// Construction and wiring, teardown, the tick pass and the pass-through facade. The gateway family
// (enable, refresh, brand and the probe) is in NXControllerKaldor.cpp; the sends and GET building in
// NXControllerSends.cpp; what feeds the poll manager (the tables of devices
// with each node's share, LLRP targets), the poll pass and the RDM response bookkeeping in
// NXControllerPolling.cpp; the universe monitor slots in NXControllerUniverseMonitor.cpp.

using rdm::RDMParameterID;

namespace {

constexpr uint16_t kArtNetPort = 6454;
constexpr uint16_t kSacnPort = 5568;
constexpr uint16_t kSignetPort = 5683;

NXConfig::KaldorRefreshTarget refreshTargetOf(kaldor::KaldorEndpoint endpoint) {
    // The key list has no identify: the endpoints after it sit one place later than their key.
    const int value = int(endpoint);
    return NXConfig::KaldorRefreshTarget(value < int(kaldor::KaldorEndpoint::identify) ? value : value - 1);
}

}  // namespace


// ---------------------------------------------------------------- NXCommonDevice

void NXCommonDevice::throwNullProvider(const char* name) { throw std::invalid_argument(std::string(name) + " must not be null"); }

// The process time source: it outlives the rig, and threads outside the rig keep what current() answered.
// The protocol managers take it by a non-const pointer but only read it.
NXSystemTimeInterface* NXCommonDevice::processTimeSource() {
    return const_cast<NXSystemTimeInterface*>(&NXSystemTimeInterface::current());
}

std::unique_ptr<UdpSocketFactory> NXCommonDevice::create_default_udp_factory() {
    return std::make_unique<PcapCapturingUdpSocketFactory>(std::make_unique<BoostUdpFactory>(), "korvset_udp");
}

NXCommonDevice::NXCommonDevice() : NXCommonDevice(create_default_udp_factory()) {}

NXCommonDevice::NXCommonDevice(std::unique_ptr<UdpSocketFactory> factory)
    : timeInterface(processTimeSource()),
      ownedUdpFactory(std::move(factory)),
      udpFactory(&requireProvider(ownedUdpFactory.get(), "NXCommonDevice udpFactory")),
      socketManager(*udpFactory, 0) {}

NXCommonDevice::NXCommonDevice(const std::string& pcapPath, double speed)
    : NXCommonDevice(std::make_unique<PcapReplayFactory>(pcapPath, speed)) {
    NXLogging::logPlain(NXLogging::LogLevel::info, "NXCommonDevice initialized in PCAP replay mode with file: " + pcapPath);
}

NXCommonDevice::NXCommonDevice(const NXControllerPlatform& platform)
    : timeInterface(&requireProvider(platform.timeInterface, "NXCommonDevice timeInterface")),
      udpFactory(&requireProvider(platform.udpFactory, "NXCommonDevice udpFactory")),
      socketManager(*udpFactory, uint32_t(platform.socketMode)) {}

// ---------------------------------------------------------------- construction and teardown

// Every public constructor comes here: only the socket layer's arguments and the gateway family differ.
template <class... CommonArgs>
NXController::NXController(const AcnCid& llrpCid, KaldorWiring kaldorWiring, CommonArgs&&... commonArgs)
    : NXCommonDevice(std::forward<CommonArgs>(commonArgs)...),
      // Named here, first: the RDM store's cap below reads its capacity.
      unifiedDeviceManager_(),
      ownedKaldorManager_(kaldorWiring.manager ? nullptr : std::make_unique<kaldor::KaldorManager>(timeInterface)),
      localArtNetDevice_(ArtNetDeviceInfo::makeLocal()),
      artNetDeviceInfoManager_(localArtNetDevice_, timeInterface),
      artNetControllerManager_(artNetDeviceInfoManager_, *timeInterface, socketManager),
      sacnSubscriberManager_(&socketManager, *timeInterface),
      universeManager_(*timeInterface),
      rdmDeviceInfoManager_(rdmRecordRoom(unifiedDeviceManager_.maxDevices(),
                                          artNetControllerManager_.getRemoteDeviceManager().maxRemoteDevices())),
      rdmManager_(rdmDeviceInfoManager_, *timeInterface),
      llrpManager_(socketManager, *timeInterface, llrpCid),
      discoveryCoordinator_(timeInterface),
      kaldorManager_(kaldorWiring.manager ? kaldorWiring.manager : ownedKaldorManager_.get()),
      kaldorHttpClientFactory_(kaldorWiring.httpClientFactory),
      manufacturerName_(kaldorWiring.manufacturerName) {
    if (kaldorWiring.factoryRequired && !kaldorHttpClientFactory_)
        throw std::invalid_argument("NXControllerPlatform.kaldorHttpClientFactory must not be null");
    initializeController(llrpCid);
}

size_t NXController::rdmRecordRoom(size_t unifiedDevices, size_t artNetNodes) {
    const size_t kept = std::min(artNetNodes, unifiedDevices / kNodeDeviceRoomDivisor);
    return std::max<size_t>(1, std::min(RdmDeviceInfoManager::configuredMaxRemoteDevices(), unifiedDevices - kept));
}

NXController::NXController(const AcnCid& llrpCid)
    : NXController(llrpCid, KaldorWiring{nullptr, &kaldor::createKaldorHttpClient, false}) {}

NXController::NXController(const AcnCid& llrpCid, std::unique_ptr<UdpSocketFactory> factory)
    : NXController(llrpCid, KaldorWiring{nullptr, nullptr, false}, std::move(factory)) {}

NXController::NXController(const AcnCid& llrpCid, const std::string& pcapPath, double speed)
    : NXController(llrpCid, KaldorWiring{nullptr, &kaldor::createKaldorHttpClient, false}, pcapPath, speed) {}

NXController::NXController(const NXControllerPlatform& platform)
    : NXController(platform.llrpCid,
                   KaldorWiring{platform.kaldorManager, platform.kaldorHttpClientFactory, true, platform.manufacturerName},
                   platform) {}

void NXController::initializeController(const AcnCid& llrpCid) {
    // 1.
    watchdog_ = &TickWatchdog::instance();
    // 2. Statistics.
    statisticsCollector_ = std::make_unique<ProtocolStatisticsCollector>(*timeInterface, &unifiedDeviceManager_);
    artNetControllerManager_.setStatisticsReporter(statisticsCollector_.get());
    llrpManager_.setStatisticsReporter(statisticsCollector_.get());
    rdmManager_.statisticsReporter = statisticsCollector_.get();
    if (kaldorManager_) kaldorManager_->setStatisticsReporter(statisticsCollector_.get());
    // 3.
    NXLOG_DEBUG().event("controller.device_registered").message("");

    // One mutex for the tick and every receive path.
    artNetControllerManager_.setTickMutex(&tickMutex_);
    artNetControllerManager_.setReceiveHandOver([this](uint16_t opCode) { return receivedDatagramHandsOver(opCode); });
    sacnSubscriberManager_.setTickMutex(&tickMutex_);
    llrpManager_.setTickMutex(&tickMutex_);
    // Every socket is refreshed once per pass, by the Art-Net phase (see tick()).
    sacnSubscriberManager_.setRefreshesBindings(false);
    llrpManager_.setRefreshesBindings(false);

    // 4. The node manager's view of RDM, the node table and the reset flag.
    ArtNetRemoteDeviceManager& remote = artNetControllerManager_.getRemoteDeviceManager();
    artNetDeviceInfoManager_.setRdmManager(&rdmManager_);
    artNetDeviceInfoManager_.setArtNetRemoteDeviceManager(&remote);
    artNetDeviceInfoManager_.setResetInProgressFlag(&resetPauseActive_);
    remote.setResetInProgressFlag(&resetPauseActive_);

    // 5. The server's own port, bind index 1.
    ArtNetPort ownPort;
    ownPort.portState = PortState(2);
    for (ArtNetDeviceInfo* node : {&localArtNetDevice_, &artNetDeviceInfoManager_.getLocalDevice()}) {
        node->addPort(ownPort, ArtNetControllerManager::kLocalBindIndex);
        // Other controllers show the server by these names.
        node->setShortNameText(ArtNetControllerManager::kShortName);
        node->setLongNameText(ArtNetControllerManager::kLongName);
    }

    // 6. Art-Net and RDM into the unified device model; C0.
    artNetControllerManager_.setRdmStore(&rdmDeviceInfoManager_);
    artNetControllerManager_.setUnifiedDeviceManager(&unifiedDeviceManager_);
    rdmManager_.bridge.setUnifiedDeviceManager(&unifiedDeviceManager_);
    rdmManager_.bridge.setRdmFieldResponseCallback(
        [this](const RdmUid& uid, RDMParameterID pid, const void* data, size_t length) {
            artNetControllerManager_.getBridge().onRdmFieldResponse(uid, pid, data, length);
        });

    // 7. The LLRP bridge (the reply and RDM-command handlers' observer from the start).
    llrpManager_.bridge().setUnifiedDeviceManager(&unifiedDeviceManager_);
    llrpManager_.bridge().setRdmDeviceStore(&rdmDeviceInfoManager_);
    llrpManager_.replyHandler().setDiscoveryObserver(&llrpManager_.bridge());
    llrpManager_.commandHandler().setDiscoveryObserver(&llrpManager_.bridge());
    // 8.
    llrpManager_.loadSettings(*NXConfig::instance());
    // 9. C1, C2.
    llrpManager_.onProbeRequestReceived = [](const ConnectionInfo& source, uint32_t transaction) {
        ExternalControllerMonitor::instance().observeLlrpProbeRequest(
            source.sourceIp, transaction, source.link ? source.link->getIpAddress() : IPv4());
    };
    llrpManager_.onProbeRequestSent = [](uint32_t transaction) {
        ExternalControllerMonitor::instance().markLocalLlrpProbeRequest(transaction);
    };
    // 10.
    llrpManager_.commandHandler().setRdmManager(&rdmManager_);
    // The RDM device time-out raised to cover the polls; 11.-13. what feeds the poll manager (C3-C5).
    wireRdmPolling();

    // 14.-16. The sockets: Art-Net 6454, sACN 5568, LLRP 5569. A port that cannot be opened leaves its
    // protocol without a receive path; the socket manager reports it.
    artNetControllerManager_.init();
    sacnStarted_ = sacnSubscriberManager_.start();
    llrpManager_.init();

    // 17.
    discoveryCoordinator_.registerProtocolManager(UnifiedDevice::ARTNET, &artNetControllerManager_);
    discoveryCoordinator_.registerProtocolManager(UnifiedDevice::RDM, &rdmManager_);
    discoveryCoordinator_.registerProtocolManager(UnifiedDevice::LLRP, &llrpManager_);
    unifiedDeviceManager_.registerProtocolManager(&artNetControllerManager_);
    unifiedDeviceManager_.registerProtocolManager(&rdmManager_);
    unifiedDeviceManager_.registerProtocolManager(&llrpManager_);

    // 18.-21. The gateway family: configured and registered only when there is a manager; the HTTP
    // client factory is installed in any case.
    configureKaldorManager();
    // Records are tick-mutex state: the manager checks that whoever destroys them holds it.
    if (ownedKaldorManager_) ownedKaldorManager_->setTickMutex(&tickMutex_);
    previousKaldorHttpClientFactory_ = kaldor::getHttpClientFactory();
    kaldor::setHttpClientFactory(kaldorHttpClientFactory_);
    if (kaldorManager_) {
        kaldorManager_->setUnifiedDeviceManager(&unifiedDeviceManager_);
        discoveryCoordinator_.registerProtocolManager(UnifiedDevice::KALDOR, kaldorManager_);
    }

    // 22.-25. The local unified device's records, and the Sig-Net support.
    {
        auto lock = unifiedDeviceManager_.lock();
        unifiedDeviceManager_.getRootDevice().addDevice(UnifiedDevice::ARTNET, &localArtNetDevice_);
    }
    NXLOG_DEBUG().event("controller.device_registered").kv("protocol", "artnet").message("");
    RdmDevice& localRdm = rdmDeviceInfoManager_.getLocalDevice();
    signetSupport_ = nxcontroller::signet_support::create();
    if (signetSupport_) {
        signetSupport_->initialize(
            *timeInterface, socketManager, unifiedDeviceManager_, discoveryCoordinator_, rdmDeviceInfoManager_,
            [this](const RdmUid& uid) {
                pollManager_.updateCapabilities(uid, artNetControllerManager_.getRemoteDeviceManager().hasTodEntryForUid(uid),
                                                llrpManager_.deviceManager().getRemoteDevice(uid) != nullptr, true,
                                                ControllerClock::now(*timeInterface));
            },
            [this](std::span<const uint8_t> message, IPv4 source) { onSignetRdmResponse(message, source); }, localRdm.uid);
    }
    {
        auto lock = unifiedDeviceManager_.lock();
        unifiedDeviceManager_.getRootDevice().addDevice(UnifiedDevice::RDM, &localRdm);
    }
    NXLOG_DEBUG().event("controller.device_registered").kv("protocol", "rdm").message("");
    NX::LLRP::LlrpLocalDeviceInfo& localLlrp = llrpManager_.localInfo();
    localLlrp.uid = localRdm.uid;
    localLlrp.cid = llrpCid;
    {
        auto lock = unifiedDeviceManager_.lock();
        unifiedDeviceManager_.getRootDevice().addDevice(UnifiedDevice::LLRP, &localLlrp);
    }
    NXLOG_DEBUG().event("controller.device_registered").kv("protocol", "llrp").message("");
}

void NXController::configureKaldorManager() {
    if (!kaldorManager_) return;
    const NXConfig& config = *NXConfig::instance();
    kaldor::IKaldorManager::EndpointIntervals intervals;
    for (int value = 0; value < kaldor::kKaldorEndpointCount; ++value) {
        const auto endpoint = kaldor::KaldorEndpoint(value);
        if (endpoint == kaldor::KaldorEndpoint::identify) continue;
        intervals[endpoint] = std::chrono::seconds(std::max(1, config.protocolKaldorRefreshIntervalS(refreshTargetOf(endpoint))));
    }
    kaldorManager_->setEndpointRefreshIntervals(std::move(intervals));
    kaldorManager_->setRequestTimeout(std::chrono::milliseconds(config.protocolKaldorTimeoutMs()));
    kaldorManager_->setUseEndpointRefreshIntervals(true);
    kaldorManager_->setActiveRefreshInterval(std::chrono::seconds(std::max(1, config.protocolKaldorActiveRefreshIntervalS())));
}

NXController::~NXController() {
    // 1. Code that still reads the flag sees a reset in progress.
    resetPauseActive_.store(true);
    // 2.
    if (watchdog_) watchdog_->stop();
    // 3.-4. Sig-Net first: its socket, then the support.
    if (socketManager.socketForPort(kSignetPort)) socketManager.closeUdpSocket(kSignetPort);
    signetSupport_.reset();
    // 5. Every socket; receive threads end here (no tick runs, the tick mutex is free). sACN's stop
    // closes its own port outside the tick mutex.
    if (sacnStarted_) sacnSubscriberManager_.stop();
    for (uint16_t port : {kArtNetPort, kSacnPort, uint16_t(5569), kSignetPort}) {
        if (socketManager.socketForPort(port)) socketManager.closeUdpSocket(port);
    }
    // 6. Detach the statistics collector.
    artNetControllerManager_.setStatisticsReporter(nullptr);
    llrpManager_.setStatisticsReporter(nullptr);
    rdmManager_.statisticsReporter = nullptr;
    if (kaldorManager_) {
        kaldorManager_->setStatisticsReporter(nullptr);
        kaldorManager_->setUnifiedDeviceManager(nullptr);
    }
    // 7. Restore the HTTP client factory unless someone else replaced ours.
    if (kaldor::getHttpClientFactory() == kaldorHttpClientFactory_) kaldor::setHttpClientFactory(previousKaldorHttpClientFactory_);
    // Nothing may call into the poll manager or the monitor once members go.
    llrpManager_.deviceManager().onDeviceFound = nullptr;
    llrpManager_.deviceManager().onDeviceTimedOut = nullptr;
    llrpManager_.onProbeRequestReceived = nullptr;
    llrpManager_.onProbeRequestSent = nullptr;
    artNetControllerManager_.setReceiveHandOver({});
    artNetControllerManager_.getRemoteDeviceManager().setTodEntryAddedCallback({});
    artNetControllerManager_.getRemoteDeviceManager().setTodEntryLostCallback({});
    {
        auto lock = unifiedDeviceManager_.lock();
        UnifiedDevice& root = unifiedDeviceManager_.getRootDevice();
        root.removeDeviceInfo(UnifiedDevice::ARTNET);
        root.removeDeviceInfo(UnifiedDevice::RDM);
        root.removeDeviceInfo(UnifiedDevice::LLRP);
    }
    // 8. Members go in reverse order.
}

void NXController::setOwnRdmUid(const RdmUid& uid) {
    const TickLock lock = lockTickExecution();
    rdmDeviceInfoManager_.getLocalDevice().uid = uid;
    localArtNetDevice_.defaultResponderUid = uid;
    artNetDeviceInfoManager_.getLocalDevice().defaultResponderUid = uid;
    llrpManager_.localInfo().uid = uid;
}

void NXController::startTickWatchdog() {
    if (!watchdog_) watchdog_ = &TickWatchdog::instance();
    watchdog_->start();
}

void NXController::stopTickWatchdog() {
    if (watchdog_) watchdog_->stop();
}

void NXController::expectTickAt(ControllerClock::time_point wake) {
    if (watchdog_) watchdog_->expectTickAt(wake);
}

void NXController::publishPlannedTickDue(std::optional<ControllerClock::time_point> due) noexcept {
    // Ordered with the receive sections by the tick mutex: one that comes after the tick thread's due
    // computation (which takes it) sees the empty mark of the pass or the published time.
    plannedTickDueNs_.store(due ? due->time_since_epoch().count() : kNoPlannedTickDue, std::memory_order_release);
}

bool NXController::receivedDatagramHandsOver(uint16_t opCode) {
    const int64_t planned = plannedTickDueNs_.load(std::memory_order_acquire);
    if (planned == kNoPlannedTickDue) return true;
    // Without a version of the gateway table the probe runs at every pass and reports no due time: a
    // change of the device list is looked at by the pass a wake brings.
    if (kaldorActive() && !kaldorManager_->trackedSetVersion()) return true;
    // DMX data (a console sends thousands a second) leaves only universe writes and syncs, and at most
    // a source-only device for the gateway probe: unless a universe's time-out may have come sooner or
    // the probe has something to look at, the due times are as the last computation found them.
    if ((opCode == artnet::OpDmx || opCode == artnet::OpSync) && UniverseManager::instance() == &universeManager_ &&
        universeManager_.timeoutsArmed() == dueTimeoutsArmed_ && universeManager_.version() == dueUniverseVersion_ &&
        !gatewayProbePending())
        return false;
    // Everything a datagram leaves for the pass is in a due time: a packet queued (the send queue), a
    // field due at once (a burst, a new TOD UID), a node, UID or device time-out, a changed device list
    // (the gateway probe).
    const std::optional<TimePoint> due = nextDueTimeLocked();
    return due && *due < TimePoint(ControllerClock::duration(planned));
}

// ---------------------------------------------------------------- the pass

TickLock NXController::lockTickExecution() {
    if (tickMutex_.isHeldByCurrentThread()) return TickLock();
    return TickLock(tickMutex_);
}

bool NXController::kaldorDisabled() const {
    // The coordinator's mode of the gateway family is this manager's (it is registered for it at
    // construction, and only then): asked directly, without the coordinator's lock and look-up.
    return !kaldorManager_ || kaldorManager_->mode() == ProtocolMode::Disabled;
}

void NXController::runPhase(const char* name, const std::function<void()>& work) {
    const auto start = ControllerClock::now(*timeInterface);
    work();
    const auto elapsed = ControllerClock::now(*timeInterface) - start;
    const int64_t budgetUs = maxProtocolTickDurationUs_.load();
    if (elapsed.count() > budgetUs * 1000) {
        NXLOG_WARNING()
            .event("controller.watchdog.tick_exceeded")
            .kv("protocol", name)
            .kv("durationMs", int64_t(elapsed.count() / 1000000))
            .kv("maxUs", uint32_t(budgetUs))
            .message("");
    }
}

void NXController::tick() {
    bool windowEnded = false;
    try {
        const std::lock_guard lock(tickMutex_);
        windowEnded = discoveryCoordinator_.tick(ControllerClock::now(*timeInterface));
        const auto passStart = ControllerClock::now(*timeInterface);
        if (resetPauseActive_.load()) {
            if (!kaldorDisabled()) kaldorManager_->processHttpCallbacks();
        } else {
            // The Art-Net tick refreshes the bindings of every socket (once per pass), sends the due
            // packets and, unless passive, times out nodes.
            runPhase("artnet", [&] { artNetControllerManager_.tick(); });
            runPhase("sacn", [&] { sacnSubscriberManager_.tick(); });
            runPhase("rdm", [&] {
                if (!modeIs(rdmManager_, ProtocolMode::Passive))
                    rdmDeviceInfoManager_.checkDevicesForTimeouts(timeInterface->getMonotonicTime());
            });
            runPhase("llrp", [&] { llrpManager_.tick(); });
            if (signetSupport_) runPhase("signet", [&] { signetSupport_->tick(); });
            if (!kaldorDisabled()) runPhase("kaldor", [&] { kaldorManager_->tick(); });
            runPhase("universes", [&] { universeManager_.checkTimeout(); });

            // The poll pass.
            const auto now = ControllerClock::now(*timeInterface);
            pollManager_.setTransportPollingEnabled(RdmTransport::ArtNet, allowsRecurringArtRdm());
            pollManager_.setTransportPollingEnabled(RdmTransport::Llrp, allowsRecurringLlrpRdm());
            pollManager_.setTransportPollingEnabled(RdmTransport::SigNet, allowsRecurringSignetRdm());
            applySensorPassiveRule();
            pollManager_.checkPollingMode(now);
            std::vector<DevicePollRequest>& requests = passPollRequests_;
            pollManager_.getPendingRequests(now, requests);
            pollRdmInfo(requests);
            pollLlrpRdmInfo(requests);
            pollSignetRdmInfo(requests);
            // The ArtRdm GETs just queued for now leave in this pass, not a tick interval late in a pass of
            // their own; those that the spacing or the pacing put later stay queued until their time.
            if (!requests.empty()) runPhase("artnet", [&] { artNetControllerManager_.getScheduler().checkAndSend(); });

            if (kaldorActive())
                probeKaldorForNewIpDevices();
            else
                gatewayProbeSeen_.reset();  // what came meanwhile is looked at once it is active
            if (statisticsCollector_) statisticsCollector_->tick();
        }
        if (watchdog_) {
            const auto elapsed = ControllerClock::now(*timeInterface) - passStart;
            watchdog_->recordTick(std::chrono::duration_cast<std::chrono::microseconds>(elapsed));
        }
    } catch (...) {
        // The lock is released; a window that ended in this pass is still reported.
        if (windowEnded) discoveryCoordinator_.runWindowFinishedCallback();
        throw;
    }
    if (windowEnded) discoveryCoordinator_.runWindowFinishedCallback();
}

bool NXController::tickIfDue(bool handedOver) {
    if (!handedOver) {
        const std::optional<TimePoint> due = nextDueTime();
        if (!due || *due > ControllerClock::now(*timeInterface)) return false;
    }
    tick();
    return true;
}

std::optional<ControllerClock::time_point> NXController::nextDueTime() {
    const std::lock_guard lock(tickMutex_);
    return nextDueTimeLocked();
}

std::optional<ControllerClock::time_point> NXController::nextDueTimeLocked() {
    // Read before the owners are: an arming after this moves the mark again.
    dueTimeoutsArmed_ = universeManager_.timeoutsArmed();
    dueUniverseVersion_ = universeManager_.version();
    const TimePoint now = ControllerClock::now(*timeInterface);
    EarliestDue<TimePoint> due;
    const auto at = [&](std::optional<TimePoint> time) { due.take(time); };
    const auto atUs = [&](std::optional<int64_t> us) {
        if (us) at(TimePoint(std::chrono::microseconds(*us)));
    };
    const auto busyIf = [&](bool busy) {
        if (busy) at(now);
    };
    const auto atMonotonic = [&](std::optional<std::chrono::microseconds> time) {
        if (time) at(TimePoint(*time));
    };
    at(discoveryCoordinator_.windowDeadline());
    if (resetPauseActive_.load()) {
        if (!kaldorDisabled()) atMonotonic(kaldorManager_->nextTickDue());
        return due.get();
    }
    atUs(artNetControllerManager_.nextDue());
    busyIf(sacnSubscriberManager_.hasPendingChanges());
    if (!modeIs(rdmManager_, ProtocolMode::Passive)) atUs(rdmDeviceInfoManager_.nextTimeoutDue());
    atUs(llrpManager_.nextDue());
    if (signetSupport_) atMonotonic(signetSupport_->nextTickDue());
    if (!kaldorDisabled()) atMonotonic(kaldorManager_->nextTickDue());
    atUs(universeManager_.nextTimeoutDue());
    at(pollManager_.nextDueTime());
    // The gateway probe looks at what changed in the device list, the gateways and the host links: a
    // change from another thread comes with a pass of its own (a change under the tick mutex wakes the
    // tick), one the tick thread made outside a pass (a datagram a platform hook handed over) is due here.
    busyIf(gatewayProbePending());
    if (statisticsCollector_) atUs(statisticsCollector_->nextLogTimeUs());
    return due.get();
}

void NXController::applySensorPassiveRule() {
    const bool allowed = sensorPollingAllowedInPassiveTransport_.load() && !modeIs(rdmManager_, ProtocolMode::Disabled);
    pollManager_.setSensorPassiveTransportPollingEnabled(
        RdmTransport::ArtNet, allowed && modeIs(artNetControllerManager_, ProtocolMode::Passive));
    pollManager_.setSensorPassiveTransportPollingEnabled(RdmTransport::Llrp,
                                                        allowed && modeIs(llrpManager_, ProtocolMode::Passive));
}

void NXController::pauseForReset() {
    resetPauseActive_.exchange(true);
    { const TickLock lock = lockTickExecution(); }
    if (watchdog_) watchdog_->suspendMonitoring();
}

void NXController::resumeAfterReset() {
    resetPauseActive_.exchange(false);
    if (watchdog_) watchdog_->resumeMonitoring();
}

void NXController::resumePollersAfterReset() { pollManager_.enterBurstModeForAll(ControllerClock::now(*timeInterface)); }

// ---------------------------------------------------------------- facade

void NXController::setProtocolMode(UnifiedDevice::Protocol protocol, ProtocolMode mode) {
    const TickLock lock = lockTickExecution();
    discoveryCoordinator_.setProtocolMode(protocol, mode);
}

ProtocolMode NXController::protocolMode(UnifiedDevice::Protocol protocol) const {
    return discoveryCoordinator_.protocolMode(protocol);
}

ProtocolMode NXController::configuredMode(UnifiedDevice::Protocol protocol) const {
    return discoveryCoordinator_.configuredMode(protocol);
}

void NXController::startDiscoveryWindow(std::chrono::nanoseconds duration, bool promotePassive) {
    const TickLock lock = lockTickExecution();
    discoveryCoordinator_.startDiscoveryWindow(duration, promotePassive);
}

void NXController::stopDiscoveryWindow() {
    bool ended = false;
    {
        const TickLock lock = lockTickExecution();
        ended = discoveryCoordinator_.stopDiscoveryWindow();
    }
    // The callback never runs under the tick mutex: a caller that holds it gets it once it lets go.
    if (ended) tickMutex_.runAfterUnlock([this] { discoveryCoordinator_.runWindowFinishedCallback(); });
}

void NXController::setDiscoveryWindowFinishedCallback(std::function<void()> callback) {
    discoveryCoordinator_.setDiscoveryWindowFinishedCallback(std::move(callback));
}

bool NXController::isDiscoveryWindowOpen() const { return discoveryCoordinator_.discoveryWindowOpen(); }

void NXController::configureSignetDiscovery(const NXSignetDiscoveryConfig& config) {
    // The settings patch calls this from a worker thread; it resets protocol-manager state the tick owns.
    const TickLock lock = lockTickExecution();
    if (signetSupport_) signetSupport_->configureDiscovery(config);
}

bool NXController::sendSignetSet(const NXSignetSetRequest& request, NXSignetSetCompletion completion) {
    // Callers hold the tick lock already (as every coordinator sender); a SET may start the service.
    const TickLock lock = lockTickExecution();
    if (!signetSupport_) return false;
    return signetSupport_->sendSet(request, std::move(completion));
}

bool NXController::sendSignetRdmCommand(const RdmUid& uid, std::span<const uint8_t> message, uint16_t messageId,
                                        std::chrono::milliseconds timeout) {
    if (!signetSupport_) return false;
    return signetSupport_->queueRdmCommand(uid, message, messageId, timeout);
}

void NXController::clearPollers() { pollManager_.clear(); }

void NXController::setSensorValuePollingInterval(std::optional<std::chrono::seconds> interval) {
    pollManager_.setSensorValuePollingInterval(interval);
}

void NXController::setSensorPollingAllowedInPassiveTransport(bool allowed) {
    sensorPollingAllowedInPassiveTransport_.store(allowed);
    applySensorPassiveRule();
}

void NXController::requestSensorValueRefresh(const RdmUid& uid, bool overridePassive) {
    pollManager_.requestSensorValueRefresh(uid, overridePassive, ControllerClock::now(*timeInterface));
}

std::vector<SensorTimelineSample> NXController::getSensorTimeline(const RdmUid& uid, uint8_t sensor) const {
    std::vector<SensorTimelineSample> out;
    for (const auto& sample : pollManager_.getSensorTimeline(uid, sensor)) {
        out.push_back(SensorTimelineSample{sample.timestamp, sample.value, sample.rawValue, sample.lowestDetectedValue,
                                           sample.highestDetectedValue, sample.recordedValue});
    }
    return out;
}

std::optional<bool> NXController::hasRdmFieldSettled(const RdmUid& uid, RDMParameterID pid,
                                                     std::optional<uint32_t> index) const {
    return pollManager_.hasFieldSettled(uid, pid, index);
}

bool NXController::deviceSupportsArtRdm(const RdmUid& uid) const {
    return const_cast<ArtNetControllerManager&>(artNetControllerManager_).getRemoteDeviceManager().hasTodEntryForUid(uid);
}

bool NXController::deviceSupportsLlrp(const RdmUid& uid) {
    const TickLock lock = lockTickExecution();
    return llrpManager_.deviceManager().getRemoteDevice(uid) != nullptr;
}

void NXController::setBindingFailureCallback(NXSocketManager::BindingFailureCallback callback) {
    socketManager.setBindingFailureCallback(std::move(callback));
}

void NXController::setBindingRestoredCallback(NXSocketManager::BindingRestoredCallback callback) {
    socketManager.setBindingRestoredCallback(std::move(callback));
}
