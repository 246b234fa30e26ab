#include "demo/DemoRuntime.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "controller/NXController.h"
#include "demo/DemoDeviceValues.h"
#include "demo/DemoNetworkLink.h"
#include "demo/DemoRuntimeInternal.h"
#include "demo/DemoUdpSocket.h"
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

namespace ks::demo {

using namespace std::chrono_literals;

namespace {

// After a reset the server gets this long to find the restarted devices at the discovery rate.
constexpr std::chrono::seconds kResetDiscoveryWindow{40};
// How often the tick thread asks whether discovery has found the whole venue (venue time).
constexpr int64_t kDiscoveryCheckIntervalUs = 250000;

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

void DemoRuntime::forgetDeviceValues() { deviceValues_->forgetAll(); }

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
