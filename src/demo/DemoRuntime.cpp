#include "demo/DemoRuntime.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include <pthread.h>

#include <nlohmann/json.hpp>

#include "controller/NXController.h"
#include "demo/DemoDeviceValues.h"
#include "demo/DemoNetworkLink.h"
#include "demo/DemoRuntimeInternal.h"
#include "demo/DemoUdpSocket.h"
#include "demo/VenueNodeSensor.h"
#include "foundation/NXConfig.h"
#include "foundation/NXLogging.h"
#include "foundation/RdmUid.h"
#include "foundation/StringFunctions.h"
#include "foundation/ThreadSignalStack.h"
#include "foundation/TickWake.h"
#include "controllers/NetworkController.h"
#include "db/Rideduvez.h"
#include "foundation/SessionContext.h"
#include "demo/DemoKaldorHttpClient.h"
#include "kaldor/IHttpClient.h"
#include "kaldor/IKaldorManager.h"
#include "kaldor/KaldorEndpoint.h"
#include "rest/UIDevice.h"
#include "simulator/ResponderApp.h"
#include "simulator/ResponderConfig.h"

namespace ks::demo {

using namespace std::chrono_literals;

namespace {

// How long a venue device is away when it reboots: a few seconds past the longest silence after which
// the server beside it counts a device as gone, so the server sees it leave and come back.
int32_t venueRebootGapMs() {
    const NXConfig& config = *NXConfig::instance();
    const int longest = std::max({config.protocolArtNetTimeoutMs(), config.protocolLlrpTimeoutMs(),
                                  config.protocolRdmTimeoutMs(), config.protocolKaldorTimeoutMs()});
    return int32_t(std::max(0, longest)) + 4000;
}

// After a reset the server gets this long to find the restarted devices at the discovery rate.
constexpr std::chrono::seconds kResetDiscoveryWindow{40};
// How often the tick thread asks whether discovery has found the whole venue (venue time).
constexpr int64_t kDiscoveryCheckIntervalUs = 250000;
// Devices ticked by one fleet thread: a venue's devices share a few threads rather than waking one
// thread each every tick interval.
constexpr size_t kDevicesPerTicker = 16;
// How often a thread whose devices are all paused looks again (resume also wakes it at once).
constexpr std::chrono::milliseconds kPausedTickerPoll{50};

// The RDM UIDs a scene device stands for on the network: its own, then those of the fixtures behind its
// Art-Net ports. A UID the scene does not spell out is left out (the validation refuses such scenes).
std::vector<uint64_t> venueDeviceUids(const nlohmann::json& device) {
    std::vector<uint64_t> uids;
    RdmUid own;
    const auto rdmUid = device.find("rdmUid");
    if (rdmUid != device.end() && rdmUid->is_string() && StringFunctions::strToRdmUid(rdmUid->get<std::string>(), own))
        uids.push_back(own.toNumber());
    const nlohmann::json* ports = nullptr;
    if (const auto config = device.find("responderConfig"); config != device.end() && config->is_object())
        if (const auto dev = config->find("device"); dev != config->end() && dev->is_object())
            if (const auto artnet = dev->find("artnet"); artnet != dev->end() && artnet->is_object())
                if (const auto found = artnet->find("ports"); found != artnet->end() && found->is_array()) ports = &*found;
    if (ports == nullptr) return uids;
    for (const auto& port : *ports) {
        const auto fixtures = port.is_object() ? port.find("rdm_devices") : port.end();
        if (!port.is_object() || fixtures == port.end() || !fixtures->is_array()) continue;
        for (const auto& fixture : *fixtures) {
            const auto uid = fixture.is_object() ? fixture.find("uid") : fixture.end();
            if (!fixture.is_object() || uid == fixture.end() || !uid->is_object()) continue;
            const auto manufacturer = uid->find("manufacturer");
            const auto deviceId = uid->find("device_id");
            if (manufacturer == uid->end() || deviceId == uid->end() || !manufacturer->is_number_unsigned() ||
                !deviceId->is_number_unsigned() || manufacturer->get<uint64_t>() > 0xFFFF ||
                deviceId->get<uint64_t>() > 0xFFFFFFFF)
                continue;
            uids.push_back((manufacturer->get<uint64_t>() << 32) | deviceId->get<uint64_t>());
        }
    }
    return uids;
}

// The address of a scene device the server reaches as a Kaldor gateway, or empty.
std::string venueGatewayHost(const nlohmann::json& device) {
    if (!device.contains("kaldorId")) return {};
    const auto ip = device.find("ip");
    return ip != device.end() && ip->is_string() ? ip->get<std::string>() : std::string();
}

MacAddress parseMac(const std::string& text) {
    auto mac = MacAddress::tryParse(text);
    if (!mac) throw std::runtime_error("Invalid demo MAC address: " + text);
    return *mac;
}

// Sets `path` (dot-separated) in `document`, creating objects on the way.
void setKey(nlohmann::json& document, const std::string& path, nlohmann::json value) {
    nlohmann::json* at = &document;
    size_t start = 0;
    while (true) {
        size_t dot = path.find('.', start);
        std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!at->is_object()) *at = nlohmann::json::object();
        at = &(*at)[part];
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    *at = std::move(value);
}

}  // namespace

const char* DemoRuntime::stateName(State state) {
    switch (state) {
        case State::starting: return "starting";
        case State::running: return "running";
        case State::paused: return "paused";
        case State::resetting: return "resetting";
        default: return "failed";
    }
}

uint32_t DemoRuntime::parseIp(const std::string& text) {
    uint32_t result = 0;
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') throw std::runtime_error("Invalid demo IPv4 address: " + text);
            ++at;
        }
        size_t begin = at;
        uint32_t value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && value <= 255) {
            value = value * 10 + uint32_t(text[at] - '0');
            ++at;
        }
        if (at == begin || value > 255) throw std::runtime_error("Invalid demo IPv4 address: " + text);
        result = (result << 8) | value;
    }
    return result;
}

DemoRuntime::DemoRuntime(nlohmann::json scene, std::filesystem::path stateDirectory)
    : scene_(std::make_unique<nlohmann::json>(std::move(scene))), stateDirectory_(std::move(stateDirectory)) {
    clock_ = std::make_unique<::demo::DemoClock>();
    fabric_ = std::make_unique<::demo::NetworkFabric>();
    build();
}

DemoRuntime::DemoRuntime(nlohmann::json scene, std::filesystem::path stateDirectory,
                         const ::demo::SteadyTimeSource& steady, int64_t wallBaseMicroseconds)
    : scene_(std::make_unique<nlohmann::json>(std::move(scene))), stateDirectory_(std::move(stateDirectory)) {
    clock_ = std::make_unique<::demo::DemoClock>(steady, wallBaseMicroseconds);
    fabric_ = std::make_unique<::demo::NetworkFabric>(steady);
    build();
}

void DemoRuntime::build() {
    const nlohmann::json& scene = *scene_;
    linkManager_ = std::make_unique<::demo::DemoNetworkLinkManager>();
    linkManagerView_ = linkManager_.get();

    const nlohmann::json& network = scene.at("network");
    const nlohmann::json& conditionsJson = network.at("conditions");
    if (!conditionsJson.is_object()) throw std::runtime_error("Demo scene network.conditions must be an object");
    ::demo::NetworkConditions conditions;
    conditions.latency = conditionsJson.value("latencyMs", int64_t{0}) * 1000;
    conditions.jitter = conditionsJson.value("jitterMs", int64_t{0}) * 1000;
    conditions.lossRatio = conditionsJson.value("lossRatio", 0.0);
    fabric_->setConditions(conditions);

    IPv4 mask{parseIp(network.value("mask", std::string("255.255.255.0")))};
    serverLink_ = linkManager_->addLink("demo-server", IPv4{parseIp(network.at("serverIp").get<std::string>())}, mask,
                                        parseMac(network.value("serverMac", std::string("02:42:00:00:00:01"))));
    serverUdpFactory_ =
        std::make_unique<::demo::DemoUdpSocketFactory>(*fabric_, serverLink_, runtime_detail::kMaxSocketsPerLink);
    // The tick thread pumps the server's sockets: what a device sends them wakes it.
    fabric_->setDeliveryWatch(serverLink_, [] { ks::tickwake::request(); });

    for (const auto& device : scene.at("devices")) {
        uint32_t index = uint32_t(ownedLinks_.size()) + 2;
        auto link = std::make_unique<::demo::DemoNetworkLink>(device.at("id").get<std::string>(),
                                                              IPv4{parseIp(device.at("ip").get<std::string>())}, mask,
                                                              parseMac(device.at("mac").get<std::string>()), index);
        // The first device with an id or an address is the one found by it.
        deviceIndexById_.emplace(device.at("id").get<std::string>(), deviceLinks_.size());
        deviceIndexByHost_.emplace(device.at("ip").get<std::string>(), deviceLinks_.size());
        deviceLinks_.push_back(link.get());
        ownedLinks_.push_back(std::move(link));
        venueUids_.push_back(venueDeviceUids(device));
        gatewayHosts_.push_back(venueGatewayHost(device));
    }
    buildDmxGenerators(mask);
    deviceValues_ = std::make_unique<DemoDeviceValueStore>(stateDirectory_, scene.at("devices"));
}

DemoRuntime::~DemoRuntime() {
    shutdown();
    // Generators' sockets belong to their factories, which go before the links they sit on.
    dmxGenerators_.clear();
    serverUdpFactory_.reset();
}

std::unique_ptr<NXX86NetworkLinkManager> DemoRuntime::createLinkManager() {
    if (!linkManager_) throw std::runtime_error("Demo link manager already transferred to server");
    return std::move(linkManager_);
}

std::unique_ptr<NXController> DemoRuntime::createController(const AcnCid& llrpCid) {
    if (runningDeviceCount() == 0) startFleet();
    NXControllerPlatform platform;
    platform.timeInterface = clock_.get();
    platform.udpFactory = serverUdpFactory_.get();
    platform.socketMode = 1;
    platform.kaldorHttpClientFactory = &createDemoKaldorHttpClient;
    platform.llrpCid = llrpCid;
    auto controller = std::make_unique<NXController>(platform);
    controller_.store(controller.get());
    return controller;
}

size_t DemoRuntime::runningDeviceCount() const {
    std::shared_lock lock(fleetMutex_);
    return responders_.size();
}

::demo::DemoNetworkLink* DemoRuntime::deviceLink(const std::string& id) const {
    const auto found = deviceIndexById_.find(id);
    return found != deviceIndexById_.end() && found->second < deviceLinks_.size() ? deviceLinks_[found->second]
                                                                                  : nullptr;
}

void DemoRuntime::startFleet() {
    stopFleet();
    std::lock_guard change(fleetChangeMutex_);
    // A shutdown raises stopping_ before it stops the fleet under this mutex: what starts after that
    // would outlive it.
    if (stopping_.load()) return;
    const nlohmann::json& scene = *scene_;
    const nlohmann::json& network = scene.at("network");
    const nlohmann::json& devices = scene.at("devices");
    IPv4 mask{parseIp(network.value("mask", std::string("255.255.255.0")))};

    for (size_t i = 0; i < devices.size() && i < deviceLinks_.size(); ++i) {
        deviceLinks_[i]->setIpAddress(IPv4{parseIp(devices[i].at("ip").get<std::string>())});
        deviceLinks_[i]->setSubnetMask(mask);
        std::error_code ignored;
        std::filesystem::remove(stateDirectory_ / "responders" / devices[i].at("id").get<std::string>() / "ip-request",
                                ignored);
    }

    // Devices are built outside the fleet lock and swapped in once all of them exist.
    std::vector<std::unique_ptr<::demo::DemoUdpSocketFactory>> factories;
    std::vector<std::unique_ptr<ResponderApp>> apps;
    // Per ticker: what wakes it, made before the devices, which may wake it from the start.
    std::vector<std::shared_ptr<DeviceTicker::Wakeup>> wakeups;
    const size_t deviceCount = std::min(devices.size(), deviceLinks_.size());
    for (size_t first = 0; first < deviceCount; first += kDevicesPerTicker) {
        wakeups.push_back(std::make_shared<DeviceTicker::Wakeup>());
        wakeups.back()->asked.assign(std::min(kDevicesPerTicker, deviceCount - first), 0);
    }
    std::ostringstream messages;
    auto keepBuilt = [&] {
        std::unique_lock lock(fleetMutex_);
        deviceUdpFactories_ = std::move(factories);
        responders_ = std::move(apps);
    };
    try {
        for (size_t i = 0; i < devices.size() && i < deviceLinks_.size(); ++i) {
            if (stopping_.load()) {
                keepBuilt();  // never started: the shutdown's stopFleet frees them
                return;
            }
            const nlohmann::json& device = devices[i];
            const std::string id = device.at("id").get<std::string>();
            const std::filesystem::path home = stateDirectory_ / "responders" / id;
            nlohmann::json document = device.contains("responderConfig") ? device.at("responderConfig")
                                                                         : nlohmann::json::object();
            if (!document.is_object()) document = nlohmann::json::object();
            // Every path a device writes lies under its own folder.
            setKey(document, "network.interface.ip", device.at("ip"));
            setKey(document, "web.enabled", false);
            setKey(document, "integration.software_extraction_path", (home / "updates").string());
            setKey(document, "integration.ip_request_file_path", (home / "ip-request").string());
            setKey(document, "integration.apply_ip_to_link", true);
            setKey(document, "integration.factory_reset_script_path", "");
            setKey(document, "integration.shutdown_script_path", "");
            setKey(document, "integration.software_update_script_path", "");
            setKey(document, "protocols.rdm.ftc.directory", (home / "updates").string());
            setKey(document, "device.signet.session_state_path", (home / "signet-session.json").string());
            setKey(document, "device.signet.credential_store_path", (home / "signet-credentials.json").string());
            setKey(document, "device.rdm.uid.mode", "absolute");
            std::optional<ResponderConfig> config = ResponderConfig::loadFromJson(document, id, messages);
            if (!config) throw std::runtime_error("Invalid responder config for " + id + ": " + messages.str());
            config->rdm.sensors = {venueNodeSensor(i)};
            config->network.ip = device.at("ip").get<std::string>();
            config->protocols.llrp.responder_enabled = config->protocols.llrp.enabled;
            config->web.enabled = false;
            // The venue has no operating system to script: the emptied script paths count as done.
            config->integration.unconfigured_scripts_succeed = true;
            config->integration.reboot_gap_ms = venueRebootGapMs();
            config->integration.software_extraction_path = (home / "updates").string();
            config->integration.ip_request_file_path = (home / "ip-request").string();
            config->integration.apply_ip_to_link = true;
            config->integration.factory_reset_script_path.clear();
            config->integration.shutdown_script_path.clear();
            config->integration.software_update_script_path.clear();
            // The scene's values, before the kept ones: what the device's factory reset restores.
            auto factoryConfig = std::make_shared<ResponderConfig>(*config);
            factoryConfig->signet = {};
            deviceValues_->applySaved(i, *config);  // what users set on the device before this start

            auto factory = std::make_unique<::demo::DemoUdpSocketFactory>(*fabric_, deviceLinks_[i],
                                                                          runtime_detail::kMaxSocketsPerLink);
            ResponderPlatform platform;
            platform.networkLinkManager = linkManagerView_;
            platform.networkLink = deviceLinks_[i];
            platform.udpFactory = factory.get();
            platform.socketMode = 1;
            ::demo::DemoUdpSocketFactory* pumped = factory.get();
            platform.tickHook = [pumped] { pumped->pumpAll(); };
            // Deliveries run on the fabric's steady clock; what is left of the wait counts on the venue
            // clock from now (as for the server's sockets).
            platform.tickHookDueUs = [pumped, fabric = fabric_.get(),
                                      clock = clock_.get()]() -> std::optional<int64_t> {
                const auto queued = pumped->nextDue();
                if (!queued) return std::nullopt;
                const auto wait = std::chrono::ceil<std::chrono::microseconds>(*queued - fabric->clock().now()).count();
                return clock->getMonotonicTimeInMicroseconds() + std::max<int64_t>(0, wait);
            };
            platform.tickWake = [wakeup = wakeups[i / kDevicesPerTicker], slot = i % kDevicesPerTicker] {
                wakeup->wake(slot);
            };
            // A datagram queued for the device wakes its thread.
            fabric_->setDeliveryWatch(deviceLinks_[i], platform.tickWake);
            // The generators' DMX reaches a device only on the universes of its own ports.
            platform.artNetPortsHook = [fabric = fabric_.get(), link = deviceLinks_[i]](const std::vector<uint16_t>& ports) {
                fabric->setArtDmxUniverses(link, ports);
            };
            platform.clock = clock_.get();
            platform.deviceValuesHook = deviceValues_->hookFor(i);
            platform.factoryConfig = std::move(factoryConfig);
            {
                std::lock_guard lock(stateMutex_);
                platform.simulationEpochUs = simulationEpoch_;
            }
            factories.push_back(std::move(factory));
            auto app = std::make_unique<ResponderApp>(std::move(*config), platform);
            bool started = false;
            {
                // A hosted device logs at the level of its own configuration, as it would alone.
                NXLogging::ScopedThreadLevel deviceLevel(app->config().level);
                started = app->init(messages);
            }
            if (!started) {
                apps.push_back(std::move(app));
                throw std::runtime_error("Responder init failed for " + id + ": " + messages.str());
            }
            if (paused_.load()) app->setPaused(true);
            apps.push_back(std::move(app));
            stopAt(ResetStep::deviceBuilt);
        }
    } catch (...) {
        // A fleet that did not start is none: the devices built before the failure have no threads, so
        // they must be neither counted nor routed to. They go here, the last built first, as stopFleet
        // frees them.
        for (auto& app : apps) app->requestStop();
        while (!apps.empty()) apps.pop_back();
        while (!factories.empty()) factories.pop_back();
        throw;
    }
    keepBuilt();
    if (stopping_.load()) return;

    const std::string offline = runtime_detail::textOr(network, "offlineDeviceId", "");
    std::vector<std::unique_ptr<DeviceTicker>> tickers;
    {
        std::shared_lock lock(fleetMutex_);
        for (size_t i = 0; i < responders_.size(); ++i) {
            fabric_->setLinkOffline(deviceLinks_[i], devices[i].value("id", std::string()) == offline);
            if (i % kDevicesPerTicker == 0) {
                tickers.push_back(std::make_unique<DeviceTicker>());
                tickers.back()->clock = clock_.get();
                if (i / kDevicesPerTicker < wakeups.size()) tickers.back()->wakeup = wakeups[i / kDevicesPerTicker];
            }
            tickers.back()->devices.push_back({responders_[i].get()});
        }
        for (auto& ticker : tickers) ticker->thread = std::thread([raw = ticker.get()] { raw->run(); });
    }
    {
        std::unique_lock lock(fleetMutex_);
        responderTickers_ = std::move(tickers);
    }
    std::lock_guard lock(stateMutex_);
    if (state_ != State::resetting) state_ = paused_.load() ? State::paused : State::running;
}

void DemoRuntime::forgetDeviceValues() { deviceValues_->forgetAll(); }

void DemoRuntime::stopFleet() {
    std::lock_guard change(fleetChangeMutex_);
    std::vector<std::unique_ptr<DeviceTicker>> tickers;
    std::vector<std::unique_ptr<ResponderApp>> apps;
    std::vector<std::unique_ptr<::demo::DemoUdpSocketFactory>> factories;
    {
        std::unique_lock lock(fleetMutex_);
        tickers = std::move(responderTickers_);
        apps = std::move(responders_);
        factories = std::move(deviceUdpFactories_);
        responderTickers_.clear();
        responders_.clear();
        deviceUdpFactories_.clear();
    }
    for (::demo::DemoNetworkLink* link : deviceLinks_) fabric_->setDeliveryWatch(link, {});
    for (auto& app : apps) app->requestStop();
    for (auto& ticker : tickers) ticker->stop();
    while (!apps.empty()) apps.pop_back();
    while (!factories.empty()) factories.pop_back();
    deviceValues_->flush();
}

void DemoRuntime::finishDiscoveryWhenComplete() {
    NXController* controller = controller_.load();
    if (controller == nullptr || !endWindowWhenComplete_.load() || paused_.load() || state() != State::running)
        return;
    const int64_t now = clock_->getMonotonicTimeInMicroseconds();
    if (lastDiscoveryCheckUs_ != 0 && now - lastDiscoveryCheckUs_ < kDiscoveryCheckIntervalUs) return;
    lastDiscoveryCheckUs_ = now;
    // A reset opened its own window: what was seen of an earlier one no longer counts.
    if (const uint64_t resets = resetWindows_.load(); resets != resetWindowsSeen_) {
        resetWindowsSeen_ = resets;
        windowSeenSinceUs_.reset();
    }
    if (!controller->isDiscoveryWindowOpen()) {
        // Not open yet, or run out (a venue that never completes keeps the whole window).
        if (windowSeenSinceUs_) endWindowWhenComplete_.store(false);
        windowSeenSinceUs_.reset();
        return;
    }
    if (!windowSeenSinceUs_) windowSeenSinceUs_ = now;
    const auto network = currentNetworkController();
    if (!network) return;

    std::unordered_set<uint64_t> found;
    // The snapshot is held for the loop: the refresh thread may publish the next one meanwhile, and a
    // range over a member of the temporary would outlive its last owner.
    const auto snapshot = network->getDeviceListSnapshot();
    for (const auto& device : snapshot->connected) {
        RdmUid uid;
        if (device && StringFunctions::strToRdmUid(device->getRdmUid(), uid)) found.insert(uid.toNumber());
    }
    std::vector<std::string> gateways;
    size_t devices = 0;
    for (size_t i = 0; i < deviceLinks_.size() && i < venueUids_.size(); ++i) {
        if (fabric_->isLinkOffline(deviceLinks_[i])) continue;
        for (const uint64_t uid : venueUids_[i])
            if (!found.contains(uid)) return;
        devices += venueUids_[i].size();
        if (!gatewayHosts_[i].empty()) gateways.push_back(gatewayHosts_[i]);
    }

    NXLOG_INFO()
        .event("demo.discovery_complete")
        .kv("devices", static_cast<uint64_t>(devices))
        .kv("venueMs", (now - *windowSeenSinceUs_) / 1000)
        .message("The server has found every online device of the venue; ending the discovery window");
    windowSeenSinceUs_.reset();
    endWindowWhenComplete_.store(false);
    controller->stopDiscoveryWindow();
    if (kaldor::IKaldorManager* manager = controller->getKaldorManager())
        for (const std::string& host : gateways)
            manager->requestEndpoints(host, {kaldor::KaldorEndpoint::settings}, kaldor::EndpointDemandPriority::normal);
}

std::optional<int64_t> DemoRuntime::nextPumpDueUs() const {
    const int64_t now = clock_->getMonotonicTimeInMicroseconds();
    std::optional<int64_t> due;
    const auto take = [&due](int64_t at) {
        if (!due || at < *due) due = at;
    };
    // Deliveries run on the fabric's steady clock; what is left of the wait counts on the venue clock
    // from now (a pause in between only makes the pass come early, never late).
    if (const auto queued = serverUdpFactory_->nextDue()) {
        const auto wait = std::chrono::ceil<std::chrono::microseconds>(*queued - fabric_->clock().now()).count();
        take(now + std::max<int64_t>(0, wait));
    }
    if (!dmxGenerators_.empty())
        take(lastPumpUs_ == 0 ? now : int64_t(lastPumpUs_ + runtime_detail::kGeneratorIntervalUs));
    // A check that has not run yet, or not lately (the venue not running), is due at once.
    if (controller_.load() != nullptr && endWindowWhenComplete_.load())
        take(lastDiscoveryCheckUs_ == 0 ? now : lastDiscoveryCheckUs_ + kDiscoveryCheckIntervalUs);
    return due;
}

void DemoRuntime::waitWhilePaused() {
    while (paused_.load() && !stopping_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void DemoRuntime::setPausedEverywhere(bool paused) {
    if (paused)
        clock_->pause();
    else
        clock_->resume();
    std::shared_lock lock(fleetMutex_);
    for (auto& app : responders_) app->setPaused(paused);
    if (!paused)
        for (auto& ticker : responderTickers_) ticker->wake();
}

void DemoRuntime::DeviceTicker::run() {
    ThreadSignalStack signalStack;
    pthread_setname_np(pthread_self(), "demo-devices");
    using Clock = std::chrono::steady_clock;
    // Each device ticks as its own run loop would, but only when its plan says the pass has work: its
    // due time is taken after each of its passes (venue µs, counted on the steady clock from then).
    std::vector<Clock::time_point> due(devices.size(), Clock::now());
    std::vector<uint8_t> asked(devices.size(), 0);
    std::unique_lock lock(wakeup->mutex);
    while (!wakeup->stopping) {
        wakeup->woken = false;
        for (size_t i = 0; i < devices.size() && i < wakeup->asked.size(); ++i) {
            asked[i] = asked[i] || wakeup->asked[i];
            wakeup->asked[i] = 0;
        }
        lock.unlock();
        auto next = Clock::time_point::max();
        bool anyRunning = false;
        for (size_t i = 0; i < devices.size(); ++i) {
            ResponderApp* app = devices[i].app;
            if (app->isPaused()) continue;
            anyRunning = true;
            if (asked[i] || Clock::now() >= due[i]) {
                asked[i] = 0;
                {
                    NXLogging::ScopedThreadLevel deviceLevel(app->config().level);
                    app->tickOnce();
                }
                const std::optional<int64_t> planned = app->nextTickDueUs();
                const auto passEnd = Clock::now();
                due[i] = planned ? passEnd + std::chrono::microseconds(std::max<int64_t>(
                                                 0, *planned - clock->getMonotonicTimeInMicroseconds()))
                                 : Clock::time_point::max();
            }
            next = std::min(next, due[i]);
        }
        lock.lock();
        if (wakeup->stopping) break;
        const auto woken = [this] { return wakeup->stopping || wakeup->woken; };
        if (!anyRunning)
            wakeup->condition.wait_for(lock, kPausedTickerPoll, woken);
        else if (next == Clock::time_point::max())
            wakeup->condition.wait(lock, woken);
        else
            wakeup->condition.wait_until(lock, next, woken);
    }
    lock.unlock();
    // As a device's own run loop ends: its shutdown on the thread that ticked it.
    for (const Device& device : devices) {
        NXLogging::ScopedThreadLevel deviceLevel(device.app->config().level);
        device.app->shutdown();
    }
}

void DemoRuntime::DeviceTicker::Wakeup::wake(size_t device) {
    {
        std::lock_guard lock(mutex);
        if (device < asked.size()) asked[device] = 1;
        woken = true;
    }
    condition.notify_all();
}

void DemoRuntime::DeviceTicker::Wakeup::wakeAll() {
    {
        std::lock_guard lock(mutex);
        std::fill(asked.begin(), asked.end(), uint8_t{1});
        woken = true;
    }
    condition.notify_all();
}

void DemoRuntime::DeviceTicker::wake() { wakeup->wakeAll(); }

void DemoRuntime::DeviceTicker::stop() {
    {
        std::lock_guard lock(wakeup->mutex);
        wakeup->stopping = true;
    }
    wakeup->condition.notify_all();
    if (thread.joinable()) thread.join();
}

DemoRuntime::DeviceTicker::~DeviceTicker() { stop(); }

void DemoRuntime::setStateUnlessBusy(State next) {
    std::lock_guard lock(stateMutex_);
    if (state_ != State::resetting && state_ != State::failed) state_ = next;
}

void DemoRuntime::pause() {
    {
        // A reset ends in the state last asked for: this pause outlasts it.
        std::lock_guard lock(stateMutex_);
        if (state_ == State::resetting) pausedBeforeReset_ = true;
    }
    if (paused_.exchange(true)) return;
    setPausedEverywhere(true);
    setStateUnlessBusy(State::paused);
}

void DemoRuntime::resume() {
    {
        // The venue stays still while a reset rebuilds it; the reset resumes it as it ends.
        std::lock_guard lock(stateMutex_);
        if (state_ == State::resetting) {
            pausedBeforeReset_ = false;
            return;
        }
    }
    if (!paused_.exchange(false)) return;
    setPausedEverywhere(false);
    setStateUnlessBusy(State::running);
}

bool DemoRuntime::beginReset() {
    std::lock_guard lock(stateMutex_);
    if (state_ == State::resetting || stopping_.load()) return false;
    // The last reset's thread has done its work (it left the state resetting) but may not have ended: the
    // new thread joins it, as this one must not under the state mutex.
    std::thread worker([this] {
        ThreadSignalStack signalStack;
        std::thread ended;
        {
            std::lock_guard handOver(stateMutex_);
            ended = std::move(endedResetThread_);
        }
        if (ended.joinable()) ended.join();
        resetWorker();
    });
    endedResetThread_ = std::move(resetThread_);
    resetThread_ = std::move(worker);
    pausedBeforeReset_ = paused_.load();
    state_ = State::resetting;
    return true;
}

bool DemoRuntime::stopAt(ResetStep step) {
    if (stopping_.load()) return true;
    std::function<void(ResetStep)> hook;
    {
        std::lock_guard lock(stateMutex_);
        hook = resetStepHook_;
    }
    if (hook) hook(step);
    return stopping_.load();
}

void DemoRuntime::resetWorker() {
    // Every step first asks whether a shutdown began: the shutdown waits for this thread and stops the
    // fleet itself, so the rest of the reset would only delay it or restart devices that outlive it.
    try {
        if (stopAt(ResetStep::begun)) return;
        if (!paused_.exchange(true)) {
            setPausedEverywhere(true);
            setStateUnlessBusy(State::paused);
        }
        stopFleet();
        deviceValues_->forgetAll();  // a reset re-seeds the devices too
        if (stopAt(ResetStep::resetHook)) return;
        std::function<void()> hook;
        {
            std::lock_guard lock(stateMutex_);
            hook = resetHook_;
        }
        if (hook) hook();
        if (stopAt(ResetStep::rediscovery)) return;
        if (auto network = currentNetworkController()) {
            network->rediscoverNetwork();
            // The rediscovery forgot the re-seeded devices the venue does not bring back (its offline
            // gateway): they return as disconnected, before the fleet can announce anything.
            network->restorePersistedDevices(Rideduvez::instance(), SessionContext::currentSession().rigId());
        }
        if (stopAt(ResetStep::fleetStart)) return;
        startFleet();
        if (stopping_.load()) return;
        resetWindows_.fetch_add(1);
        endWindowWhenComplete_.store(true);
        if (auto network = currentNetworkController()) network->startDiscoveryWindow(kResetDiscoveryWindow);
        // The pause state last asked for (before the reset or during it), applied until no later request
        // came in while it was being applied; the state leaves "resetting" with it, under the same lock.
        for (;;) {
            bool pausedAsked;
            {
                std::lock_guard lock(stateMutex_);
                pausedAsked = pausedBeforeReset_;
            }
            if (paused_.exchange(pausedAsked) != pausedAsked) setPausedEverywhere(pausedAsked);
            std::lock_guard lock(stateMutex_);
            if (pausedBeforeReset_ != pausedAsked) continue;
            state_ = pausedAsked ? State::paused : State::running;
            break;
        }
    } catch (const std::exception& error) {
        // A step the shutdown cut short (the hook's seed stops by throwing) is no failure of the venue.
        if (stopping_.load()) return;
        std::lock_guard lock(stateMutex_);
        failureMessage_ = error.what();
        state_ = State::failed;
        paused_.store(true);
    }
}

nlohmann::json DemoRuntime::stateJson() const {
    std::lock_guard lock(stateMutex_);
    std::shared_lock fleet(fleetMutex_);
    const nlohmann::json& devices = scene_->at("devices");
    int connected = 0;
    for (size_t i = 0; i < deviceLinks_.size() && i < responders_.size(); ++i)
        if (!fabric_->isLinkOffline(deviceLinks_[i])) ++connected;
    nlohmann::json out = {
        {"state", stateName(state_)},
        {"paused", paused_.load()},
        {"sceneId", scene_->contains("id") ? scene_->at("id") : nlohmann::json()},
        {"responderCount", devices.size()},
        {"connectedCount", connected},
        {"seeded", seeded_},
        {"resetAvailable", state_ != State::resetting},
    };
    if (!failureMessage_.empty()) out["failureMessage"] = failureMessage_;
    return out;
}

void DemoRuntime::shutdown() {
    // A later or concurrent call (the signal's, the server's end, the destructor) returns only once the
    // venue has stopped too: it may go on to tear down what a reset would still use.
    std::lock_guard serial(shutdownMutex_);
    std::thread reset;
    std::thread ended;
    {
        std::lock_guard lock(stateMutex_);
        stopping_.store(true);
        ended = std::move(endedResetThread_);
        if (resetThread_.get_id() != std::this_thread::get_id()) reset = std::move(resetThread_);
    }
    // Lets a paused tick thread go; a pause the reset makes after this one is undone once it has ended.
    if (paused_.exchange(false)) setPausedEverywhere(false);
    if (ended.joinable()) ended.join();
    if (reset.joinable()) reset.join();
    if (paused_.exchange(false)) setPausedEverywhere(false);
    stopFleet();
    std::lock_guard lock(stateMutex_);
    networkController_.reset();
}

void DemoRuntime::withResponderForHost(const std::string& host, const std::function<void(ResponderApp*)>& fn) const {
    std::shared_lock lock(fleetMutex_);
    const auto found = deviceIndexByHost_.find(host);
    fn(found != deviceIndexByHost_.end() && found->second < responders_.size() ? responders_[found->second].get()
                                                                               : nullptr);
}

void DemoRuntime::setResetHook(std::function<void()> hook) {
    std::lock_guard lock(stateMutex_);
    resetHook_ = std::move(hook);
}
void DemoRuntime::setResetStepHook(std::function<void(ResetStep)> hook) {
    std::lock_guard lock(stateMutex_);
    resetStepHook_ = std::move(hook);
}
void DemoRuntime::setSimulationEpoch(std::optional<int64_t> epochUs) {
    std::lock_guard lock(stateMutex_);
    simulationEpoch_ = epochUs;
}
void DemoRuntime::setNetworkController(std::weak_ptr<NetworkController> controller) {
    std::lock_guard lock(stateMutex_);
    networkController_ = std::move(controller);
}
std::shared_ptr<NetworkController> DemoRuntime::currentNetworkController() const {
    std::lock_guard lock(stateMutex_);
    return networkController_.lock();
}
void DemoRuntime::setSeeded(bool seeded) {
    std::lock_guard lock(stateMutex_);
    seeded_ = seeded;
}
DemoRuntime::State DemoRuntime::state() const {
    std::lock_guard lock(stateMutex_);
    return state_;
}

}  // namespace ks::demo
