#include "demo/DemoRuntime.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <pthread.h>

#include <nlohmann/json.hpp>

#include "demo/DemoDeviceValues.h"
#include "demo/DemoNetworkLink.h"
#include "demo/DemoRuntimeInternal.h"
#include "demo/DemoUdpSocket.h"
#include "demo/VenueNodeSensor.h"
#include "foundation/NXConfig.h"
#include "foundation/NXLogging.h"
#include "foundation/ThreadSignalStack.h"
#include "simulator/ResponderApp.h"
#include "simulator/ResponderConfig.h"

// The venue's devices: the fleet start (each scene device's configuration, platform and socket factory),
// its stop, and the few ticker threads that run the devices' passes.

namespace ks::demo {

namespace {

// How long a venue device is away when it reboots: a few seconds past the longest silence after which
// the server beside it counts a device as gone, so the server sees it leave and come back.
int32_t venueRebootGapMs() {
    const NXConfig& config = *NXConfig::instance();
    const int longest = std::max({config.protocolArtNetTimeoutMs(), config.protocolLlrpTimeoutMs(),
                                  config.protocolRdmTimeoutMs(), config.protocolKaldorTimeoutMs()});
    return int32_t(std::max(0, longest)) + 4000;
}

// Devices ticked by one fleet thread: a venue's devices share a few threads rather than waking one
// thread each every tick interval.
constexpr size_t kDevicesPerTicker = 16;
// How often a thread whose devices are all paused looks again (resume also wakes it at once).
constexpr std::chrono::milliseconds kPausedTickerPoll{50};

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

}  // namespace ks::demo
