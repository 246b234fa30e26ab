#include "demo/DemoServer.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/program_options.hpp>
#include <nlohmann/json.hpp>

#include "controller/NXController.h"
#include "controllers/NetworkController.h"
#include "db/Rideduvez.h"
#include "demo/DemoClock.h"
#include "demo/DemoKaldorHttpClient.h"
#include "demo/DemoRuntime.h"
#include "demo/DemoSceneValues.h"
#include "demo/DemoSeeder.h"
#include "demo/DemoSets.h"
#include "demo/VenueScene.h"
#include "foundation/AppPaths.h"
#include "foundation/DeviceMacAddress.h"
#include "foundation/NXConfig.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/ParentProcessWatch.h"
#include "foundation/SessionContext.h"
#include "http/HttpServer.h"
#include "net/NXX86NetworkLinkManager.h"
#include "server/CmdArgs.h"
#include "server/ServerBootstrap.h"
#include "server/ServerPlatformProviders.h"

namespace po = boost::program_options;

namespace ks::demo {

namespace {

constexpr std::uint16_t kDemoListenPort = 3090;
constexpr std::chrono::milliseconds kParentWatchPeriod{2000};
constexpr const char* kEpochKey = "demo_simulation_epoch_ms";
// The C library gives each thread that meets a busy arena one of its own, up to eight per core, and
// what a thread frees stays in its arena. The venue runs a thread per handful of devices beside the
// server's workers, so after a few large requests (a Set over a big venue, its export) the process kept
// hundreds of MiB that nothing used. A few shared arenas keep it near what it holds.
constexpr int kMallocArenas = 4;

// A data file beside the program; when the program's directory cannot be found, the bare name (relative
// to the working directory) with a word on why.
std::string defaultDemoDataPath(std::filesystem::path (*resolver)(), const std::string& fallbackName) {
    try {
        return resolver().string();
    } catch (const std::exception& error) {
        std::cerr << "Cannot resolve the demo data directory, falling back to '" << fallbackName
                  << "': " << error.what() << "\n";
        return fallbackName;
    }
}

po::options_description buildDemoOptions() {
    po::options_description desc("KorvSet demo server options");
    desc.add_options()
        ("help,h", "Show help message")
        ("listen-ip", po::value<std::string>()->default_value("127.0.0.1"), "HTTP listener address")
        ("listen-port", po::value<ListenPortArg>(), "HTTP listener port (default: 3090)")
        ("config", po::value<std::string>()->required(), "KorvSet configuration file")
        ("writable-root", po::value<std::string>()->required(), "Exact isolated demo writable root")
        ("parent-pid", po::value<std::int64_t>()->default_value(0), "Exit when this process disappears")
        ("scene", po::value<std::string>()->default_value(defaultDemoDataPath(&AppPaths::demoVenueScene, "venue.json")),
         "Demo scene file")
        ("venue-copies", po::value<unsigned>()->default_value(1),
         "Measuring only: accept a scene of this many copies of the venue")
        ("firmware-catalog",
         po::value<std::string>()->default_value(
             defaultDemoDataPath(&AppPaths::demoFirmwareCatalog, "demo-firmware-catalog.json")),
         "Demo firmware catalogue file");
    return desc;
}

// The seed's simulation epoch as a reading of the venue's monotonic clock, which the generators and the
// devices count their waveforms from. The seed stores a wall-clock time (its history runs from it up to
// the seed), so the live values continue the recorded ones: the same instant is the monotonic reading of
// now less the wall-clock time since the epoch. `missing` is the failure when the seed left none.
std::int64_t storedSimulationEpochUs(Rideduvez& store, const ::demo::DemoClock& clock, const char* missing) {
    std::optional<std::string> text;
    {
        StoreLock lock = store.lock();
        SQLite::Statement query(store.database(), "SELECT value FROM metadata WHERE key=?");
        query.bind(1, kEpochKey);
        if (query.executeStep()) text = query.getColumn(0).getString();
    }
    if (!text) throw std::runtime_error(missing);
    const auto invalid = [&] { return std::runtime_error("Invalid demo metadata " + std::string(kEpochKey) + ": " + *text); };
    std::int64_t ms = 0;
    const char* end = text->data() + text->size();
    const auto parsed = std::from_chars(text->data(), end, ms);
    // Microseconds must fit too: an epoch that would wrap is as bad as one that does not parse.
    if (text->empty() || parsed.ec != std::errc() || parsed.ptr != end || ms > INT64_MAX / 1000 ||
        ms < INT64_MIN / 1000)
        throw invalid();
    std::int64_t sinceEpochUs = 0;
    std::int64_t monotonicEpochUs = 0;
    if (__builtin_sub_overflow(clock.getCurrentTimeInMicroseconds(), ms * 1000, &sinceEpochUs) ||
        __builtin_sub_overflow(clock.getMonotonicTimeInMicroseconds(), sinceEpochUs, &monotonicEpochUs))
        throw invalid();
    return monotonicEpochUs;
}

// The cells the hooks share. The store and the seeder are filled once by the database hook, before any
// reader can run; the alert service comes later, as the HTTP server starts, and a reset may read it from
// its own thread.
struct DemoCells {
    Rideduvez* store = nullptr;
    std::shared_ptr<DemoSetSeeder> seeder;

    void setAlerts(const std::shared_ptr<ks::http::IAlertService>& service) {
        const std::lock_guard lock(alertsMutex_);
        alerts_ = service;
    }
    // The re-seed replaced the alert rows under the monitor: without this its trackers would keep the
    // wiped incidents open in memory only, and the rules (back with the same ids and revisions) would
    // never open them again in the store.
    void reloadAlerts() {
        std::shared_ptr<ks::http::IAlertService> service;
        {
            const std::lock_guard lock(alertsMutex_);
            service = alerts_.lock();
        }
        if (service) service->reloadRig();
    }

private:
    // Guards `alerts_`; a leaf lock, let go before the service is called.
    std::mutex alertsMutex_;
    std::weak_ptr<ks::http::IAlertService> alerts_;
};

void stopVenue(const std::shared_ptr<DemoCells>& cells, const std::shared_ptr<DemoRuntime>& runtime) {
    if (cells->seeder) cells->seeder->stop();
    runtime->shutdown();
}

ServerPlatformProviders makeDemoProviders(const std::shared_ptr<DemoRuntime>& runtime,
                                          const std::shared_ptr<const nlohmann::json>& scene,
                                          const std::shared_ptr<DemoCells>& cells) {
    ServerPlatformProviders providers;
    providers.createNetworkLinkManager = [runtime] {
        return std::shared_ptr<NXX86NetworkLinkManager>(runtime->createLinkManager());
    };
    providers.createController = [runtime](const ServerBootstrapOptions&, NXConfig&, const AcnCid& llrpCid) {
        return std::shared_ptr<NXController>(runtime->createController(llrpCid));
    };
    providers.beforeControllerTick = [runtime] {
        runtime->pumpNetwork();
        runtime->finishDiscoveryWhenComplete();
    };
    providers.beforeTickPass = [runtime] { runtime->waitWhilePaused(); };
    providers.tickHooksDueUs = [runtime] { return runtime->nextPumpDueUs(); };
    // A signal stops the venue before the state is saved and the runtime stopped: a paused tick thread is
    // let go and a running reset ends before the controller it rediscovers is torn down.
    providers.onShutdownRequested = [runtime, cells] { stopVenue(cells, runtime); };
    providers.onHttpServerStopped = [runtime, cells] { stopVenue(cells, runtime); };
    providers.onRuntimeStopped = [] {
        clearDemoKaldorRouter();
        DeviceMacAddress::setResolverOverride({});
    };
    providers.onDatabaseOpened = [runtime, scene, cells](Rideduvez& store) {
        cells->store = &store;
        // Fresh demo data: the devices start from the scene too, as the activity of their old values is gone.
        if (seedDemoVenue(store, *scene, false)) runtime->forgetDeviceValues();
        cells->seeder = std::make_shared<DemoSetSeeder>(*scene, store);
        SessionContext& session = SessionContext::currentSession();
        session.setRigId(kDemoRigId);
        session.setUser("demo", "", "Demo");
        runtime->setSimulationEpoch(
            storedSimulationEpochUs(store, runtime->clock(), "Demo seed did not create a simulation epoch"));
        runtime->setSeeded(true);
        std::weak_ptr<DemoRuntime> weakRuntime = runtime;
        runtime->setResetHook([weakRuntime, scene, cells] {
            const auto venue = weakRuntime.lock();
            if (!venue || !cells->store) return;
            // A signal during the seed rolls it back and ends the reset: the shutdown must not wait for it.
            seedDemoVenue(*cells->store, *scene, true, [&venue] { return venue->stopRequested(); });
            if (cells->seeder) cells->seeder->requestSeed();
            SessionContext::currentSession().setRigId(kDemoRigId);
            venue->setSimulationEpoch(
                storedSimulationEpochUs(*cells->store, venue->clock(), "Demo reset did not create a simulation epoch"));
            cells->reloadAlerts();
            venue->setSeeded(true);
        });
    };
    providers.onAlertServiceCreated = [cells](const std::shared_ptr<ks::http::IAlertService>& service) {
        cells->setAlerts(service);
    };
    providers.onNetworkControllerCreated = [runtime](const std::shared_ptr<NetworkController>& network) {
        runtime->setNetworkController(network);
    };
    providers.onNetworkSetServiceCreated = [runtime, cells](const std::shared_ptr<NetworkSetService>& service) {
        if (!cells->seeder || !service) return;
        std::weak_ptr<DemoRuntime> weakRuntime = runtime;
        cells->seeder->attach(demoSetSourceFor(*service), [weakRuntime] {
            const auto venue = weakRuntime.lock();
            return venue && venue->stateJson().value("state", std::string()) == "running";
        });
    };
    providers.resolveDeviceId = [index = std::make_shared<const SceneDeviceIndex>(*scene)](const std::string& stableId) {
        return index->deviceId(stableId);
    };
    providers.recordedSensorHistory = [cells](const std::string& deviceId, int sensor, std::int64_t beforeMs) {
        if (!cells->store) return std::vector<SensorSample>{};
        return DemoSeeder::recordedSensorHistory(*cells->store, deviceId, sensor, beforeMs);
    };
    providers.runtimeControls.state = [runtime, cells] {
        nlohmann::json state = runtime->stateJson();
        if (cells->seeder) state["demoSets"] = cells->seeder->state();
        return state;
    };
    providers.runtimeControls.pause = [runtime] {
        runtime->pause();
        return runtime->stateJson();
    };
    providers.runtimeControls.resume = [runtime] {
        runtime->resume();
        return runtime->stateJson();
    };
    providers.runtimeControls.reset = [runtime] {
        const bool started = runtime->beginReset();
        return std::pair<nlohmann::json, bool>(runtime->stateJson(), started);
    };
    providers.demoLifecycleEnabled = false;
    providers.runtimeMode = RuntimeMode::PlatformOwned;
    providers.alertsRequireSessionUser = false;
    return providers;
}

// The MAC address of the scene device at `ip` (exact text), normalized; nothing for another address or a
// MAC that does not parse.
// Built once (the first device at an address wins, as a walk of the scene would find it): every address
// lookup is one hash.
DeviceMacAddress::Resolver sceneMacResolver(std::shared_ptr<const nlohmann::json> scene) {
    auto byIp = std::make_shared<std::unordered_map<std::string, std::optional<std::string>>>();
    const auto devices = scene->find("devices");
    if (devices != scene->end() && devices->is_array()) {
        for (const auto& device : *devices) {
            const auto at = device.find("ip");
            if (at == device.end() || !at->is_string() || byIp->contains(at->get_ref<const std::string&>())) continue;
            const auto mac = device.find("mac");
            byIp->emplace(at->get_ref<const std::string&>(),
                          DeviceMacAddress::normalize(mac != device.end() && mac->is_string()
                                                          ? mac->get_ref<const std::string&>()
                                                          : std::string()));
        }
    }
    return [byIp = std::shared_ptr<const std::unordered_map<std::string, std::optional<std::string>>>(std::move(byIp))](
               const std::string& ip) -> std::optional<std::string> {
        const auto found = byIp->find(ip);
        if (found == byIp->end()) return std::nullopt;
        return found->second;
    };
}

int runAcceptedDemo(const po::variables_map& vm) {
    // An empty root would put the demo's database into the working directory; a relative one is pinned
    // before the working directory can matter.
    const std::string rootText = vm["writable-root"].as<std::string>();
    if (rootText.empty()) throw std::runtime_error("The demo writable root must not be empty");
    const std::filesystem::path root = std::filesystem::absolute(rootText);
    if (::setenv("KORVSET_WRITABLE_ROOT", root.c_str(), 1) != 0)
        throw std::runtime_error("Unable to set demo writable root");

    // A parent that is gone takes the demo with it at once: nothing of the demo is worth keeping.
    const ks::process::ParentProcessWatch parentWatch(
        vm["parent-pid"].as<std::int64_t>(),
        [](std::stop_token) {
            static constexpr char kGone[] = "Demo server parent process is gone, exiting\n";
            [[maybe_unused]] const auto written = ::write(STDERR_FILENO, kGone, sizeof(kGone) - 1);
            ::_exit(0);
        },
        kParentWatchPeriod);

    const std::string configPath = std::filesystem::absolute(vm["config"].as<std::string>()).string();
    NXConfig& config = *NXConfig::instance();
    if (!config.loadFromFile(configPath, std::cout))
        throw std::runtime_error("Unable to load demo server configuration: " + configPath);

    const auto scene = std::make_shared<const nlohmann::json>(loadVenueScene(vm["scene"].as<std::string>(), std::max(1u, vm["venue-copies"].as<unsigned>())));
    // The runtime first: its venue clock must become the process's time source before anything reads
    // the time, or the venue's pause would stop only half of the server.
    const auto runtime = std::make_shared<DemoRuntime>(*scene, root);
    if (NXSystemTimeInterface::getInstance() != &runtime->clock())
        throw std::runtime_error("The venue clock is not the process time source");

    installDemoKaldorRouter(*runtime, root);
    // Destroyed before the runtime, on every way out: no request may reach a runtime that is gone.
    struct VenueHooksGuard {
        ~VenueHooksGuard() {
            clearDemoKaldorRouter();
            DeviceMacAddress::setResolverOverride({});
        }
    } venueHooksGuard;
    DeviceMacAddress::setResolverOverride(sceneMacResolver(scene));

    const auto cells = std::make_shared<DemoCells>();
    ServerBootstrapOptions options;
    options.sentryEnabled = false;
    options.consoleLog = true;
    options.parentPid = 0;
    options.listenIp = vm["listen-ip"].as<std::string>();
    options.listenPort = vm.count("listen-port") != 0 ? vm["listen-port"].as<ListenPortArg>().value : kDemoListenPort;
    options.historyDebounceMs = 10000;
    options.historyRetentionDays = 30;
    options.firmwareCatalogPath = vm["firmware-catalog"].as<std::string>();
    options.configPath = configPath;

    int status = 0;
    {
        ServerBootstrap bootstrap(config, std::move(options), makeDemoProviders(runtime, scene, cells));
        status = bootstrap.run();
    }
    // Whatever way the run ended, the venue's threads end before the runtime goes.
    stopVenue(cells, runtime);
    return status;
}

}  // namespace

int runDemoServer(int argc, char** argv) {
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, kMallocArenas);  // before any thread of the program exists
#endif
    const po::options_description desc = buildDemoOptions();
    po::variables_map vm;
    try {
        const po::positional_options_description noPositionals;
        po::store(po::command_line_parser(argc, argv).options(desc).positional(noPositionals).run(), vm);
        if (vm.count("help") != 0) {
            std::cout << desc << std::flush;  // its last line ends the text
            return 0;
        }
        po::notify(vm);
    } catch (const po::error& error) {
        std::cerr << error.what() << "\n" << desc << std::flush;
        return 1;
    }

    try {
        return runAcceptedDemo(vm);
    } catch (const std::exception& error) {
        clearDemoKaldorRouter();
        DeviceMacAddress::setResolverOverride({});
        std::cerr << "Demo server failed: " << error.what() << std::endl;
        return 1;
    }
}

}  // namespace ks::demo
