#include "simulator/ResponderApp.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ostream>
#include <stdexcept>

#include "artnet/ArtNetNodeManager.h"
#include "devicemodel/ExternalControllerMonitor.h"
#include "dmx/ObservedDmxUniverseMonitor.h"
#include "foundation/EarliestDue.h"
#include "foundation/NXLogging.h"
#include "llrp/LlrpResponderManager.h"
#include "net/BoostUdpSocket.h"
#include "net/NXSocketManager.h"
#include "net/NXX86NetworkLink.h"
#include "net/NXX86NetworkLinkManager.h"
#include "net/PcapCapturingUdpSocket.h"
#include "rdm/RdmResponse.h"
#include "simulator/KaldorCompatibility.h"
#include "simulator/GatedUdpSocket.h"
#include "simulator/KorvResponderNetwork.h"
#include "simulator/ResponderArtNetDeviceInfoManager.h"
#include "simulator/ScriptExecutor.h"
#include "simulator/SensorSimulation.h"
#include "simulator/SimulationUdpSocket.h"
#include "simulator/WebServer.h"

namespace {

// How far ahead a pass looks for the next change of a simulated sensor value.
constexpr int64_t kSensorLookAheadMs = 1000;

NXSystemTimeInterface* requirePlatform(const ResponderPlatform& platform) {
    if (!platform.networkLinkManager)
        throw std::invalid_argument("ResponderPlatform.networkLinkManager must not be null");
    if (!platform.udpFactory) throw std::invalid_argument("ResponderPlatform.udpFactory must not be null");
    return platform.clock;
}

// The runtime API's protocol switch: the stored switch goes to the device.
RuntimeApiHandler::ProtocolSwitch runtimeProtocolSwitch(ResponderApp* app) {
    return [app](ResponderRuntimeState::Protocol protocol) {
        return app->applyProtocolRuntimeState(ResponderRuntimeState::protocolName(protocol),
                                              app->runtimeState().protocolState(protocol).enabled);
    };
}

// The system clocks for this device alone. It never registers as the process's time source: a process
// may hold the device beside other components (a test's manager, a host's services), whose threads read
// the process's source and must not lose it when the device goes.
class DeviceOwnClock final : public NXLinuxSystemTime {
public:
    DeviceOwnClock() : NXLinuxSystemTime(Unregistered{}) {}
};

std::unique_ptr<NXSystemTimeInterface> makeOwnClock() { return std::make_unique<DeviceOwnClock>(); }

}  // namespace

ResponderApp::ResponderApp(ResponderConfig config, const ResponderPlatform& platform)
    : config_(std::move(config)),
      scriptExecutor_(ScriptExecutor::create()),
      ownClock_(makeOwnClock()),
      clock_(requirePlatform(platform) ? platform.clock : ownClock_.get()),
      standalone_(false),
      linkManager_(platform.networkLinkManager),
      selectedLink_(platform.networkLink),
      factory_(platform.udpFactory),
      socketMode_(platform.socketMode),
      tickHook_(platform.tickHook),
      tickHookDueUs_(platform.tickHookDueUs),
      tickWake_(platform.tickWake),
      artNetPortsHook_(platform.artNetPortsHook),
      deviceValuesHook_(platform.deviceValuesHook),
      simulationEpochUs_(platform.simulationEpochUs),
      simulationFactory_(std::make_unique<SimulationUdpFactory>(*factory_, deviceLock_)),
      gatedFactory_(std::make_unique<GatedUdpFactory>(*factory_, [this] { return isRebooting(); })),
      sockets_(std::make_unique<NXSocketManager>(*gatedFactory_, socketMode_)),
      rootController_(rootDevice_, *clock_),
      queuedResponses_(config_.queued_messages),
      wireTiming_(config_.wire),
      controllerMonitor_(std::make_unique<ExternalControllerMonitor>(clock_)),
      universeMonitor_(std::make_unique<ObservedDmxUniverseMonitor>(clock_)),
      runtimeState_(config_),
      runtimeApi_(runtimeState_, wireTiming_, runtimeProtocolSwitch(this), [this] { return computePortConflicts(); }) {}

ResponderApp::ResponderApp(ResponderConfig config)
    : config_(std::move(config)),
      scriptExecutor_(ScriptExecutor::create()),
      ownClock_(makeOwnClock()),
      clock_(ownClock_.get()),
      standalone_(true),
      ownLinkManager_(std::make_unique<NXX86NetworkLinkManager>()),
      linkManager_(ownLinkManager_.get()),
      ownFactory_(std::make_unique<PcapCapturingUdpSocketFactory>(std::make_unique<BoostUdpFactory>(),
                                                                    "korvresponder_udp")),
      factory_(ownFactory_.get()),
      simulationFactory_(std::make_unique<SimulationUdpFactory>(*factory_, deviceLock_)),
      gatedFactory_(std::make_unique<GatedUdpFactory>(*simulationFactory_, [this] { return isRebooting(); })),
      sockets_(std::make_unique<NXSocketManager>(*gatedFactory_, 0)),
      rootController_(rootDevice_, *clock_),
      queuedResponses_(config_.queued_messages),
      wireTiming_(config_.wire),
      controllerMonitor_(std::make_unique<ExternalControllerMonitor>(clock_)),
      universeMonitor_(std::make_unique<ObservedDmxUniverseMonitor>(clock_)),
      runtimeState_(config_),
      runtimeApi_(runtimeState_, wireTiming_, runtimeProtocolSwitch(this), [this] { return computePortConflicts(); }) {}

ResponderApp::~ResponderApp() {
    requestStop();
    shutdown();
    // The fixtures' stacks go before the clock they read.
    std::lock_guard lock(devicesMutex_);
    fixtureIndex_.clear();
    fixtures_.clear();
}

uint64_t ResponderApp::nowUs() const {
    const int64_t now = clock_->getMonotonicTimeInMicroseconds();
    return now < 0 ? 0 : uint64_t(now);
}

IPv4 ResponderApp::initialAdvertisedSubnetMask() const {
    if (config_.network.advertised_mask != 0) return IPv4{config_.network.advertised_mask};
    return selectedLink_ ? selectedLink_->getSubnetMask() : IPv4{};
}

void ResponderApp::printInterfaces(std::ostream& out) {
    linkManager_->updateNetworkLinks();
    for (NXNetworkLinkInterface* link : linkManager_->snapshotNetworkLinks()) {
        if (!link) continue;
        out << "ip=" << link->getIpAddress().toString() << " mask=" << link->getSubnetMask().toString()
            << " mac=" << link->getMacAddress().toString();
        if (const auto* host = dynamic_cast<const NXX86NetworkLink*>(link))
            out << " name=" << host->interfaceName() << " desc=\"" << host->getDescription() << "\"";
        out << "\n";
    }
}

const ResponderConfig::RdmFtcFileConfig* ResponderApp::ftcFile(uint8_t fileId) const {
    for (const auto& file : config_.ftc.files)
        if (file.file_id == fileId) return &file;
    return nullptr;
}

bool ResponderApp::init(std::ostream& out) {
    // 1. Interface.
    if (!selectedLink_) {
        linkManager_->updateNetworkLinks();
        selectedLink_ = KorvResponderNetwork::selectLink(config_.network, linkManager_->snapshotNetworkLinks());
        if (!selectedLink_) {
            out << "No suitable network interface found\n";
            return false;
        }
    }
    if (socketMode_ == 0) KorvResponderNetwork::restrictEnabledLinksToSelected(config_, *linkManager_, selectedLink_);
    // 2.
    KorvResponderNetwork::resolveWildcardBindAddressesToSelectedInterface(config_, selectedLink_);
    // 3.
    if (config_.webAndKaldorListenersOverlap()) {
        out << "web and Kaldor HTTP listeners cannot use the same bind_address/port combination\n";
        return false;
    }
    // 4.
    writtenFixtureUids_.clear();
    for (const auto& port : config_.artnet.ports)
        for (const auto& entry : port.rdm_devices) writtenFixtureUids_.push_back(entry.uid);
    const IPv4 linkIp = selectedLink_->getIpAddress();
    if (!config_.applyResolvedUidMode(linkIp, out)) return false;
    if (config_.uidMode == RdmUidMode::dynamic) {
        const unsigned sum = unsigned(linkIp.octet(0)) + linkIp.octet(1) + linkIp.octet(2) + linkIp.octet(3);
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", sum);
        NXLOG_INFO().message(std::string("Resolved dynamic RDM device_id high word 0x") + hex + " from selected IP " +
                             linkIp.toString());
    }
    // 5. Art-Net identity.
    ArtNetDeviceInfo info = ArtNetDeviceInfo::makeLocal();
    info.estaManufacturer = config_.artnet.esta_man_id;
    info.oemCode = config_.artnet.oem_id;
    info.firmwareVersion = config_.artnet.firmware_version;
    info.networkIp = linkIp;
    info.networkMask = initialAdvertisedSubnetMask();
    info.gatewayIpAddress = IPv4{};
    info.networkBroadcastIp = calculateBroadcastIP(info.networkIp, info.networkMask);
    info.dhcpEnabled = false;
    info.macAddress = selectedLink_->getMacAddress();
    info.universeBase = ArtNetPortAddress(((config_.artnet.net & 0x7F) << 8) | ((config_.artnet.subnet & 0x0F) << 4));
    info.setShortNameText(config_.artnet.short_name.substr(0, 17));
    info.setLongNameText(config_.artnet.long_name.substr(0, 63));
    info.acnPriority = config_.artnet.acn_output_priority;
    const bool rdmEnabled = config_.protocols.rdm.enabled;
    info.status1 = uint8_t(rdmEnabled ? (info.status1 | 0x02) : (info.status1 & ~0x02));
    info.status2 = uint8_t((rdmEnabled ? (info.status2 | 0x80) : (info.status2 & ~0x80)) | 0x08);
    info.status3 = uint8_t(config_.protocols.llrp.enabled ? (info.status3 | 0x10) : (info.status3 & ~0x10));
    info.defaultResponderUid = config_.rdm.uid;
    KorvResponderNetwork::addConfiguredArtNetPorts(info, config_.artnet);

    // 6. Root RDM device.
    {
        std::lock_guard lock(devicesMutex_);
        responder::applyRdmDeviceConfig(rootDevice_, config_.rdm);
        rootDevice_.setDisabledPids(responder::toParameterIds(config_.rdm.disabled_pids));
        RdmDevice& root = rootDevice_.getLocalDevice();
        root.timing.uploadBlockSize = config_.ftc.upload_block_size;
        root.timing.downloadBlockSize = config_.ftc.download_block_size;
        root.timing.initialDelayMs = config_.ftc.initial_delay_ms;
        root.timing.interPacketDelayMs = config_.ftc.inter_packet_delay_ms;
        root.timing.accumulatedByteCount = config_.ftc.accumulated_byte_count;
        root.timing.accumulatedByteDelayMs = config_.ftc.accumulated_byte_delay_ms;
        root.timing.validationDelayMs = config_.ftc.validation_delay_ms;
        root.timing.maxInterPacketDelayMs = config_.ftc.max_inter_packet_delay_ms;
        root.files = responder::buildFtcFileDescriptors(config_);
        if (!root.files.empty()) root.defaultFile = root.files.front();
    }
    // 7.
    simulationStartUs_ = simulationEpochUs_ ? *simulationEpochUs_ : clock_->getMonotonicTimeInMicroseconds();
    // 8. E1.37-2 interface 1.
    {
        std::lock_guard lock(devicesMutex_);
        RdmDevice& root = rootDevice_.getLocalDevice();
        root.interfaces.clear();
        E137_2::Interface interface;
        interface.id = 1;
        interface.hardwareType = 6;
        std::string name = selectedLink_->getInterfaceName();
        if (name.empty()) name = "primary";
        std::memcpy(interface.label.data(), name.data(), std::min<size_t>(name.size(), 31));
        const auto mac = selectedLink_->getMacAddress().getBytes();
        std::copy(mac.begin(), mac.end(), interface.macAddress.begin());
        interface.address = linkIp.value;
        interface.prefixLength = responder::subnetPrefixBitsFromMask(info.networkMask).value_or(0);
        if (const auto* host = dynamic_cast<const NXX86NetworkLink*>(selectedLink_))
            interface.defaultRoute = host->getIpv4Gateway().value;
        interface.dhcp = 0;
        root.interfaces.insert(1, interface);
    }
    // 9.
    installRootDeviceHooks();
    // 10.
    buildFixtures();
    // 11. Gateway pages.
    buildKaldorPages(linkIp, info.networkMask);
    // 12. Art-Net node.
    if (config_.protocols.artnet.enabled) {
        artnetManager_ = std::make_unique<ResponderArtNetDeviceInfoManager>(
            info, rootController_, fixtureIndex_, devicesMutex_, queuedResponses_, wireTiming_, *clock_, rdmEnabled,
            config_.protocols.artnet.rdm_filter_enabled,
            [this](IPv4 ip, IPv4 mask) {
                if (!writeIpRequestFile(ip, mask, "Art-Net IP_PROG")) return false;
                // As on the RDM and gateway roads: where the host lets the device move its link, it does,
                // or the node would announce an address nobody can reach it on.
                if (config_.integration.apply_ip_to_link) setAdvertisedNetworkConfig(ip, mask);
                return true;
            },
            failureInjector_);
        artnetManager_->setPortAddressHook([this](uint8_t bindIndex, ArtNetPortAddress address) {
            if (!KorvResponderNetwork::applyArtNetPortAddress(config_.artnet, bindIndex, address)) return false;
            // The gateway pages show the node's ports: the same universe on both faces.
            if (kaldorPages_) kaldorPages_->setPortUniverse(bindIndex - 1u, config_.artnet.ports[bindIndex - 1].universe);
            reportArtNetPorts();
            return true;
        });
        // Levels and controllers a simulated node sees are its own, never the process's.
        artnetManager_->setFeedsUniverseGraph(false);
        node_ = std::make_unique<ArtNetNodeManager>(*artnetManager_, *clock_, *sockets_);
        node_->pollHandler.controllerMonitor = controllerMonitor_.get();
        node_->dmxHandler.controllerMonitor = controllerMonitor_.get();
        node_->dmxHandler.universeMonitor = universeMonitor_.get();
        reportArtNetPorts();
        if (rdmEnabled) {
            std::lock_guard lock(devicesMutex_);
            KorvResponderNetwork::advertiseRdmTodDevices(node_->getTodController(), config_.rdm.uid, fixtureIndex_);
        }
        node_->init();
    }
    // 13.
    if (standalone_ && config_.web.enabled) startWebUiServer();
    if (standalone_ && config_.kaldor.enabled) startKaldorHttpServer();
    // 14. LLRP.
    if (config_.protocols.llrp.enabled) {
        llrp_ = std::make_unique<NX::LLRP::LlrpResponderManager>(*sockets_);
        llrp_->setEnabled(config_.protocols.llrp.enabled);
        llrp_->setResponderEnabled(config_.protocols.llrp.responder_enabled);
        llrp_->setFixedLink(selectedLink_);
        if (rdmEnabled) {
            llrp_->setRdmManager(&rootController_);
            llrp_->setRdmPreprocessor(
                [this](std::span<const uint8_t> request, RdmResponse& response) {
                    return llrpRdmPreprocess(request, response);
                });
        }
        llrp_->setResponseWireHandler([this](const std::string& key, std::span<const uint8_t> frame,
                                             const std::function<void(std::span<const uint8_t>)>& send) {
            return wireTiming_.submit(key, frame, nowUs(), send);
        });
        auto& local = llrp_->getLocalDevice();
        local.uid = config_.rdm.uid;
        local.hardwareAddress = selectedLink_->getMacAddress();
        local.componentType = config_.component_type;
        local.ipv4 = linkIp;
        local.cid = config_.llrpCid;
        llrp_->init();
    }
    // 15. Sig-Net.
    if (config_.signet.enabled && !initSignet(out)) return false;
    // 16. Port conflicts.
    reportPortConflictsAtStart();
    // 17.
    const std::string mask = selectedLink_->getSubnetMask().toString();
    if (config_.network.name.empty() && config_.network.ip.empty())
        NXLOG_INFO().message("KorvResponder listening on all interfaces; advertising " + linkIp.toString() + " (mask " +
                             mask + ")");
    else
        NXLOG_INFO().message("KorvResponder listening on " + linkIp.toString() + " (mask " + mask + ")");
    auto state = [](bool on) { return std::string(on ? "enabled" : "disabled"); };
    NXLOG_INFO().message("Art-Net " + state(config_.protocols.artnet.enabled) + ", LLRP " +
                         state(config_.protocols.llrp.enabled) + ", RDM " + state(rdmEnabled) + ", SigNet " +
                         state(config_.signet.enabled));
    noteDeviceValuesBuilt();
    return true;
}

void ResponderApp::buildFixtures() {
    std::lock_guard lock(devicesMutex_);
    fixtureIndex_.clear();
    fixtures_.clear();
    fixtureIndex_.max_load_factor(1.0f);
    if (!config_.protocols.rdm.enabled) return;
    uint8_t port = 1;
    for (const auto& entry : config_.artnet.ports) {
        for (const auto& rdm : entry.rdm_devices) {
            auto fixture = std::make_unique<SimulatedRdmDevice>(*clock_, port);
            responder::applyRdmDeviceConfig(fixture->deviceInfo, rdm);
            fixture->deviceInfo.setDisabledPids(responder::toParameterIds(rdm.disabled_pids));
            fixture->disabledPidsOverridden = rdm.hasOwnDisabledPids;
            fixtureIndex_.emplace(rdm.uid, fixture.get());  // the first of a duplicate UID keeps it
            fixtures_.push_back(std::move(fixture));
        }
        ++port;
    }
}

void ResponderApp::setPaused(bool paused) {
    {
        std::lock_guard lock(runMutex_);
        paused_.store(paused);
    }
    runCondition_.notify_all();
}

void ResponderApp::requestStop() {
    {
        std::lock_guard lock(runMutex_);
        stopRequested_.store(true);
    }
    runCondition_.notify_all();
}

int ResponderApp::run() {
    while (!stopRequested_.load()) {
        {
            std::unique_lock lock(runMutex_);
            runCondition_.wait(lock, [this] { return !paused_.load() || stopRequested_.load(); });
        }
        if (stopRequested_.load()) break;
        tickOnce();
        std::unique_lock lock(runMutex_);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, config_.tick_interval_ms));
        runCondition_.wait_until(lock, until, [this] { return stopRequested_.load() || paused_.load(); });
    }
    shutdown();
    return 0;
}

void ResponderApp::tickOnce() {
    if (standalone_) {
        std::lock_guard lock(deviceLock_);
        tickPass();
    } else {
        tickPass();
    }
}

void ResponderApp::tickPass() {
    if (stopRequested_.load() || paused_.load() || shutDown_.load()) return;
    const bool requested = tickRequested_.exchange(false);
    lastPassUs_ = clock_->getMonotonicTimeInMicroseconds();
    passForWorkAtOnce_ = plannedAtOnce_;
    plannedAtOnce_ = false;
    if (tickHook_) tickHook_();
    finishRebootWhenDue();
    applyPendingAdvertisedConfig();
    // While rebooting the sockets hear nothing, so Art-Net and LLRP only let replies already scheduled
    // leave; Sig-Net would announce itself on its own, so it waits for the end of the reboot.
    if (node_) node_->tick();
    if (llrp_) {
        llrp_->tick();
        if (selectedLink_)
            llrpFollowedLink_ = {selectedLink_->getIpAddress().value, selectedLink_->getSubnetMask().value};
    }
    if (!isRebooting()) tickSignet();
    const int64_t now = clock_->getMonotonicTimeInMicroseconds();
    if (config_.protocols.rdm.enabled) {
        std::lock_guard lock(devicesMutex_);
        const int64_t elapsedMs = now > simulationStartUs_ ? (now - simulationStartUs_) / 1000 : 0;
        updateRdmSensorSimulationValues(rootDevice_, config_.rdm, elapsedMs);
        rootController_.removeTimeoutedDevices(std::chrono::microseconds(now));
        size_t index = 0;
        for (const auto& port : config_.artnet.ports)
            for (const auto& entry : port.rdm_devices) {
                if (index >= fixtures_.size()) break;
                SimulatedRdmDevice& fixture = *fixtures_[index++];
                updateRdmSensorSimulationValues(fixture.deviceInfo, entry, elapsedMs);
                fixture.controller.removeTimeoutedDevices(std::chrono::microseconds(now));
            }
        for (; index < fixtures_.size(); ++index)
            fixtures_[index]->controller.removeTimeoutedDevices(std::chrono::microseconds(now));
        // The values just written hold until the planned change; a request may have changed the sensors.
        if (requested || !sensorDueUs_ || now >= *sensorDueUs_) sensorDueUs_ = nextSensorChangeUsLocked(now, elapsedMs);
    }
    wireTiming_.tick(now < 0 ? 0 : uint64_t(now));
    reportDeviceValuesWhenChanged();
}

std::optional<int64_t> ResponderApp::nextSensorChangeUsLocked(int64_t nowUs, int64_t elapsedMs) const {
    using SensorConfig = ResponderConfig::RdmDeviceConfig::SensorConfig;
    using Type = ResponderConfig::RdmDeviceConfig::SensorSimulationType;
    std::vector<std::pair<const SensorConfig*, int16_t>> moving;
    const auto take = [&](const ResponderConfig::RdmDeviceConfig& device) {
        for (const SensorConfig& sensor : device.sensors)
            if (sensor.simulation_type != Type::none && sensor.simulation_type != Type::constant)
                moving.emplace_back(&sensor, evaluateSensorSimulationValue(sensor, elapsedMs));
    };
    take(config_.rdm);
    size_t index = 0;
    for (const auto& port : config_.artnet.ports)
        for (const auto& entry : port.rdm_devices)
            if (index++ < fixtures_.size()) take(entry);
    if (moving.empty()) return std::nullopt;
    const int64_t stepMs = std::max(1, config_.tick_interval_ms);
    int64_t aheadMs = stepMs;
    for (; aheadMs <= kSensorLookAheadMs; aheadMs += stepMs)
        for (const auto& [sensor, value] : moving)
            if (evaluateSensorSimulationValue(*sensor, elapsedMs + aheadMs) != value) return nowUs + aheadMs * 1000;
    return nowUs + (aheadMs - stepMs) * 1000;
}

std::optional<int64_t> ResponderApp::nextTickDueUs() {
    if (stopRequested_.load() || shutDown_.load()) return std::nullopt;
    const int64_t now = clock_->getMonotonicTimeInMicroseconds();
    if (!lastPassUs_ || tickRequested_.load()) return now;
    {
        std::lock_guard lock(pendingAdvertisedMutex_);
        if (pendingAdvertised_ || !pendingPortUniverses_.empty()) return now;
    }
    EarliestDue<int64_t> earliest;
    const int64_t interval = int64_t(std::max(0, config_.tick_interval_ms)) * 1000;
    const int64_t everyInterval = *lastPassUs_ + interval;
    // A tick hook that cannot say when it has work has some at every pass, once per interval.
    if (tickHook_) earliest.take(tickHookDueUs_ ? tickHookDueUs_() : std::optional<int64_t>(everyInterval));
    if (const int64_t ends = rebootEndsUs_.load(); ends != 0) earliest.take(ends);
    // Sockets that follow the host's links refresh their bindings at every pass.
    if (!sockets_->interfaceAwareSockets().empty()) earliest.take(everyInterval);
    if (node_) earliest.take(node_->nextDue());
    if (llrp_ && selectedLink_ &&
        llrpFollowedLink_ != std::pair<uint32_t, uint32_t>{selectedLink_->getIpAddress().value,
                                                           selectedLink_->getSubnetMask().value})
        earliest.take(now);
    if (signet_) earliest.take(signetTickDueUs());
    if (config_.protocols.rdm.enabled) {
        std::lock_guard lock(devicesMutex_);
        earliest.take(sensorDueUs_);
        if (rootController_.mode() != ProtocolMode::Passive) earliest.take(rootDevice_.nextTimeoutDue());
        for (const auto& fixture : fixtures_)
            if (fixture->controller.mode() != ProtocolMode::Passive) earliest.take(fixture->deviceInfo.nextTimeoutDue());
    }
    earliest.take(signedDueUs(wireTiming_.nextReadyAtUs()));
    std::optional<int64_t> due = earliest.get();
    // Work a pass leaves due at once (a reply the wire handed to the node's scheduler) goes in the next
    // pass; what that pass still leaves due could not go (a closed socket, a passive manager) and is
    // looked at once per interval, as every pass did before.
    if (due && *due <= now) {
        if (passForWorkAtOnce_)
            due = everyInterval;
        else
            plannedAtOnce_ = true;
    }
    return due;
}

void ResponderApp::requestTick() {
    tickRequested_.store(true);
    if (tickWake_) tickWake_();
}

void ResponderApp::shutdown() {
    if (shutDown_.exchange(true)) return;
    // The web UI server's thread may wait for the device lock: it goes first.
    stopWebUiServer();
    // The listener's thread may wait for the device lock or in a gateway request: it goes next.
    cancelKaldorWaits(true);
    stopKaldorHttpServer();
    std::unique_lock<std::recursive_timed_mutex> lock(deviceLock_, std::defer_lock);
    if (standalone_) lock.lock();
    // Frames waiting on the modelled wire point into the node: drop them first.
    wireTiming_.clear();
    shutdownSignet();
    llrp_.reset();
    node_.reset();
    artnetManager_.reset();
}
