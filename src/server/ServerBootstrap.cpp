#include "server/ServerBootstrap.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <exception>
#include <iostream>
#include <utility>

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "alerts/AlertHttpService.h"
#include "api/DashboardImageStore.h"
#include "api/DeviceApiNX.h"
#include "api/NetworkApiNX.h"
#include "api/ServerApiNX.h"
#include "api/auth/SessionLock.h"
#include "catalogue/UIDeviceFactory.h"
#include "controllers/FirmwareCatalog.h"
#include "db/ActivityLogRepository.h"
#include "db/DashboardWorkspaceRepository.h"
#include "db/DatabaseResetRepository.h"
#include "db/DeviceRepository.h"
#include "db/GroupRepository.h"
#include "db/HistoryPurgeJob.h"
#include "db/MetadataRepository.h"
#include "db/Rideduvez.h"
#include "db/NetworkSetRepository.h"
#include "db/RigRepository.h"
#include "db/SensorHistoryRepository.h"
#include "db/SensorHistorySampler.h"
#include "db/SettingsRepository.h"
#include "db/UniverseHistoryRepository.h"
#include "db/UserAccountRepository.h"
#include "foundation/AppPaths.h"
#include "foundation/ConsoleLineWriter.h"
#include "server/DemoLifecycleService.h"
#include <filesystem>
#include "foundation/DeviceMacAddress.h"
#include "foundation/IPv4.h"
#include "foundation/LogInit.h"
#include "foundation/MainLoop.h"
#include "foundation/NXConfig.h"
#include "foundation/NXLogging.h"
#include "foundation/ParentProcessWatch.h"
#include "net/PcapCaptureRetention.h"
#include "net/SimplePcapWriter.h"
#include "foundation/PeriodicTask.h"
#include "foundation/SessionContext.h"
#include "foundation/SessionFileRetention.h"
#include "foundation/ShutdownSignalRelay.h"
#include "foundation/SystemInfo.h"
#include "foundation/ThreadSignalStack.h"
#include "http/HttpServer.h"
#include "http/RestRoutes.h"
#include "http/RigRoutes.h"
#include "http/RigRuntimeRoutes.h"
#include "mvr/SetExchangeService.h"
#include "sets/NetworkSetService.h"
#include "sets/SetRoutes.h"
#include "runtime/KorvSetRuntimeHost.h"
#include "runtime/LazyDeviceController.h"
#include "runtime/LazyNetworkController.h"
#include "runtime/LazyNetworkLinkManager.h"
#include "runtime/LazyNetworkManagers.h"
#include "signet/SignetCredentialStore.h"
#include "runtime/LazyPortConflictRegistry.h"
#include "runtime/LazyProtocolErrorRegistry.h"
#include "runtime/RigRuntimeService.h"
#include "runtime/RigService.h"
#include "runtime/RigUniverseScope.h"
#include "server/BootstrapHooks.h"
#include "server/InstallId.h"
#include "server/LlrpCid.h"
#include "server/RuntimeFactory.h"
#include "web/EventLoop.h"
#include "server/MetadataStore.h"
#include "server/ShutdownActions.h"
#include "telemetry/SentryUtils.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kSignalPollInterval = 20ms;        // relay's reaction time to SIGINT/SIGTERM
constexpr auto kShutdownGracePeriod = 10000ms;    // from the signal to the forced exit
constexpr auto kParentPollInterval = 2000ms;      // the desktop application's liveness check
constexpr std::uint64_t kLogFileMaxBytes = 5242880;  // 5 MiB per log file
constexpr std::int32_t kLogFileMaxFiles = 1000;
constexpr auto kHistoryPurgeInterval = 300000ms;  // history and activity rows past the retention
constexpr auto kProbeInterval = 3000ms;           // "http-port-conflict" and "network-access"
constexpr auto kRigDiscoveryWindow = 40s;         // every discovery window the rig runtime opens

} // namespace

// The objects of one run, in order of creation (but the main event loop, see there). Members are destroyed
// in reverse order of declaration; add the services of later start-up steps at their place.
struct ServerBootstrap::Run {
    // Step 2: shared by the runtime factory and the network and server services, so it goes last.
    std::unique_ptr<ks::signet_credentials::EncryptedFileSignetCredentialStore> signetCredentials;
    // Data (steps 10-17). The catalogue is unregistered from the device factory before it is destroyed
    // (step 47, or here on any other way out).
    struct UnregisterCatalog {
        void operator()(FirmwareCatalog* catalog) const {
            UIDeviceFactory::setFirmwareCatalog(nullptr);
            firmware_catalog::setLoadedCatalogPath({});
            delete catalog;
        }
    };
    std::shared_ptr<FirmwareCatalog> firmwareCatalog;
    // The store itself is process-wide (Rideduvez::instance) and outlives the run.
    Rideduvez* store = nullptr;
    std::unique_ptr<SensorHistoryRepository> sensorHistory;
    // Installed as the device factory's sampler; uninstalled at shutdown (step 47), and by its deleter
    // on any other way out of run(), before it is destroyed.
    struct UninstallSampler {
        void operator()(SensorHistorySampler* sampler) const {
            UIDeviceFactory::setSensorHistorySampler(nullptr);
            delete sampler;
        }
    };
    std::unique_ptr<SensorHistorySampler, UninstallSampler> sensorSampler;
    std::unique_ptr<ActivityLogRepository> activityLog;
    std::unique_ptr<UniverseHistoryRepository> universeHistory;
    std::unique_ptr<HistoryPurgeJob> historyPurgeJob;
    std::unique_ptr<PeriodicTask> historyPurgeTask;  // stopped before the job is destroyed
    std::shared_ptr<IMetadataStore> metadata;
    // Step 18's crash reporting is closed by step 49, or here when the start fails after it.
    struct CrashReportingClose {
        ~CrashReportingClose() {
            if (SentryUtils::sentryInitialized) {
                SentryUtils::closeSentry();
            }
        }
    } crashReportingClose;

    // Repositories (19).
    std::unique_ptr<SettingsRepository> settings;
    std::unique_ptr<GroupRepository> groups;
    std::unique_ptr<RigRepository> rigs;
    std::unique_ptr<DatabaseResetRepository> databaseReset;
    std::unique_ptr<DeviceRepository> devices;
    std::unique_ptr<DashboardWorkspaceRepository> dashboards;
    std::unique_ptr<UserAccountRepository> userAccounts;
    std::unique_ptr<MetadataRepository> metadataRepository;
    std::shared_ptr<ks::auth::SingleUserSessionLock> sessionLock;
    std::unique_ptr<RigUniverseScope> rigScope;
    // Runtime host and facades (20-21).
    std::shared_ptr<ks::server::RuntimeFactoryContext> runtimeContext;
    std::unique_ptr<KorvSetRuntimeHost> runtimeHost;
    std::unique_ptr<LazyNetworkController> networkController;
    std::unique_ptr<LazyNetworkManagers> networkManagers;
    std::unique_ptr<LazyNetworkLinkManager> networkLinks;
    std::unique_ptr<LazyDeviceController> deviceController;
    std::unique_ptr<LazyProtocolErrorRegistry> protocolErrors;
    std::unique_ptr<LazyPortConflictRegistry> portConflicts;
    // REST services (22-24).
    std::shared_ptr<DeviceApiNX> deviceApi;
    std::shared_ptr<NetworkApiNX> networkApi;
    std::shared_ptr<ServerApiNX> serverApi;
    // Rig services (25-26).
    std::shared_ptr<RigRuntimeService> rigRuntime;
    std::shared_ptr<RigService> rigService;
    // Network sets and set exchange (27-28): over the facades above, held by the HTTP server's routes.
    std::unique_ptr<NetworkSetRepository> networkSetRepository;
    std::shared_ptr<NetworkSetService> networkSets;
    std::shared_ptr<SetExchangeService> setExchange;
    // The main event loop. Made first of all (crash-report and start-up timers run on it before the HTTP
    // server exists) but declared here, so that it goes right after the HTTP server: the server's
    // connections and routes may live in it until then, and what they hold (the rig services) must go
    // while the facades below still stand. The guard hands the crash reporter back its own timers and
    // clears the process's main loop before the loop goes.
    std::unique_ptr<web::EventLoop> mainLoop;
    struct MainLoopRelease {
        ~MainLoopRelease() {
            SentryUtils::setScheduler(nullptr);
            web::EventLoop::setMain(nullptr);
        }
    } mainLoopRelease;
    // HTTP server (29-30).
    std::unique_ptr<ks::http::HttpServer> httpServer;
    // Demo lifecycle (31): shared with the HTTP server's demo routes and the shutdown handler.
    std::shared_ptr<ks::DemoLifecycleService> demoLifecycle;
    // A runtime still running when the run ends another way than step 45 is stopped before the HTTP
    // server it publishes through is destroyed.
    struct StopRuntime {
        KorvSetRuntimeHost* host = nullptr;
        ~StopRuntime() {
            if (host == nullptr) return;
            try {
                host->stop("server run ended");
            } catch (const std::exception& e) {
                NXLOG_ERROR().errorMessage(e.what()).message("Stopping the runtime failed");
            }
        }
    } stopRuntime;
    // Serving (35-39).
    std::unique_ptr<PeriodicTask> portConflictTask;
    std::unique_ptr<PeriodicTask> networkAccessTask;
    // Opened once the server serves (or its run has ended): the shutdown handler waits for it, so a
    // signal during start-up is handled after the start-up lines.
    struct StartupGate {
        // Guards `open`; `changed` waits on it.
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        void release() {
            {
                const std::lock_guard lock(mutex);
                open = true;
            }
            changed.notify_all();
        }
        void wait() {
            std::unique_lock lock(mutex);
            changed.wait(lock, [this] { return open; });
        }
    } startupGate;
    std::unique_ptr<ks::process::ShutdownSignalRelay> relay;
    // Destroyed before the relay, which joins a handler that may be waiting at the gate.
    struct ReleaseGate {
        StartupGate& gate;
        ~ReleaseGate() { gate.release(); }
    } releaseGate{startupGate};
    // Step 39; stopped at step 50 at the latest, so its thread never outlives the run.
    std::unique_ptr<ks::process::ParentProcessWatch> parentWatch;
};

ServerBootstrap::ServerBootstrap(NXConfig& config, ServerBootstrapOptions options, ServerPlatformProviders providers)
    : config_(config) {
    providers.validate();
    if (options.listenPort == 0) {
        options.listenPort = ServerBootstrapOptions::kDefaultListenPort;
    }
    options_ = std::move(options);
    providers_ = std::move(providers);
}

ServerBootstrap::~ServerBootstrap() = default;

int ServerBootstrap::run() {
    // The main thread's own alternate signal stack: it runs start-up, the event loop and shutdown.
    ThreadSignalStack signalStack;
    // ---- Preparation ----
    // 1. The writable root and its directories; nothing else exists yet, so the reason goes to stderr.
    try {
        AppPaths::validateWritableRoot();
    } catch (const std::exception& e) {
        std::cerr << "Failed to initialize writable application paths: " << e.what() << std::endl;
        return 1;
    }
    // 2. The Sig-Net credential store over data/signet-credentials: nothing is touched until the first
    // key is stored or loaded.
    auto signetCredentials =
        std::make_unique<ks::signet_credentials::EncryptedFileSignetCredentialStore>(AppPaths::data() / "signet-credentials");
    // 3.-9.
    initializeSession();
    printBanner();
    initializeLogging();
    // Each start records its traffic into logs/ (the capturing sockets) and writes its own set of log
    // files there: those of earlier starts are kept only within a bound.
    ks::net::prunePcapCaptures(AppPaths::logs(), SessionContext::currentSession().sessionId());
    ks::files::pruneSessionLogs(AppPaths::logs(), SessionContext::currentSession().sessionId());

    Run run;
    run.signetCredentials = std::move(signetCredentials);
    run.mainLoop = std::make_unique<web::EventLoop>();
    web::EventLoop::setMain(run.mainLoop.get());
    // An upload of the session's files takes the captures whole: what the sockets' writers hold goes first.
    SentryUtils::setBeforeCollectingFiles(&SimplePcapWriter::flushAll);
    SentryUtils::setScheduler([loop = run.mainLoop.get()](std::chrono::seconds delay, std::function<void()> task) {
        loop->runAfter(std::chrono::duration_cast<std::chrono::milliseconds>(delay), std::move(task));
    });

    // ---- Data ----
    // 10.
    initializeFirmwareCatalog(run);
    // 11. Opens and migrates the database; a file that cannot be used throws and ends the start.
    run.store = &Rideduvez::instance();
    // 12.
    run.sensorHistory = std::make_unique<SensorHistoryRepository>(*run.store);
    // Called without the store lock: the hook takes the platform's own locks before it (the demo seed
    // takes the set-state lock, then the store lock).
    if (providers_.onDatabaseOpened) {
        providers_.onDatabaseOpened(*run.store);
    }
    // 13. The sensor history sampler, fed by every applied device snapshot.
    run.sensorSampler.reset(
        new SensorHistorySampler(*run.sensorHistory, std::chrono::milliseconds(options_.historyDebounceMs)));
    UIDeviceFactory::setSensorHistorySampler(run.sensorSampler.get());
    // 14.
    run.activityLog = std::make_unique<ActivityLogRepository>(*run.store);
    run.universeHistory = std::make_unique<UniverseHistoryRepository>(*run.store);
    // 15.
    run.historyPurgeJob = std::make_unique<HistoryPurgeJob>(*run.store, options_.historyRetentionDays);
    run.historyPurgeTask = std::make_unique<PeriodicTask>([job = run.historyPurgeJob.get()] { job->run(); },
                                                          PeriodicTask::Config{kHistoryPurgeInterval}, "history-purge");
    run.historyPurgeTask->start();
    // 16.-17.
    NXLOG_INFO().message("Retrieving system information");
    run.metadata = createMetadataStore(*run.store);
    if (!run.metadata->storeMetadata(SystemInfo::collect_all_system_infos())) {
        NXLOG_WARNING().message("Failed to persist system metadata");
    }
    // Metadata that cannot be read ends the start here: it never makes new identities.
    ensureInstallIdentity(*run.metadata);
    // 18. Crash reporting, when enabled for this run and the stored consent holds.
    SentryUtils::sentryEnabled = options_.sentryEnabled;
    if (options_.sentryEnabled) {
        IMetadataStore::Values stored;
        if (!run.metadata->getAllMetadata(stored)) {
            NXLOG_WARNING().message("Failed to load metadata for Sentry initialization");
        }
        SentryUtils::pendingMetadata = stored;
        if (SentryUtils::consentSatisfied(stored)) {
            NXLOG_INFO().message("Telemetry consent present; initializing Sentry");
            SentryUtils::applyConsent(true);
        } else {
            NXLOG_INFO().message("Telemetry consent not granted; Sentry suppressed until opt-in");
        }
    }

    // ---- Repositories and runtime host (19-21) ----
    createServices(run);

    // ---- HTTP server (29-30) ----
    createHttpServer(run);

    // ---- Serving (31-40) ----
    // 31. No child starts here: the demo routes start and stop the demo program on request.
    if (providers_.demoLifecycleEnabled) {
        ks::DemoLifecycleService::Config demo;
        demo.binaryPath = AppPaths::demoServerBinary().string();
        demo.workingDirectory = ks::paths::executableDirectory().string();
        // The child runs in the program's directory: a relative path would name another file there.
        demo.configPath = options_.configPath.empty() ? std::string()
                                                      : std::filesystem::absolute(options_.configPath).string();
        demo.writableRoot = (AppPaths::detail::ensureDir(AppPaths::detail::writableRoot()) / "demo").string();
        run.demoLifecycle = std::make_shared<ks::DemoLifecycleService>(std::move(demo));
        run.httpServer->setDemoLifecycleService(run.demoLifecycle);
    }
    // 32. The HTTP server makes the notification publisher and hands it to the network service itself.
    // 33.
    run.deviceApi->setFtcProgressPublisher(ks::server::makeFtcProgressPublisher(run.httpServer->getWsSubscriptionStore(),
                                                                                run.httpServer->getWsBroadcaster()));
    // 34.
    if (providers_.runtimeMode == RuntimeMode::PlatformOwned) {
        // The platform's session rig (the demo's): without its scope no universe could be written.
        run.rigRuntime->assignSessionRigScope();
        run.runtimeHost->ensureStarted();
        run.networkManagers->applyCallbacksIfReady();
        run.deviceController->applyCallbackIfReady();
    }
    // 35.-36.
    run.portConflictTask = std::make_unique<PeriodicTask>(
        ks::server::HttpPortConflictProbe(IPv4::tryParse(options_.listenIp), options_.listenPort, run.networkApi),
        PeriodicTask::Config{kProbeInterval}, "http-port-conflict");
    run.portConflictTask->start();
    run.networkAccessTask = std::make_unique<PeriodicTask>(
        ks::server::NetworkAccessProbe(run.networkApi, network_access::HostPlatform::Linux),
        PeriodicTask::Config{kProbeInterval}, "network-access");
    run.networkAccessTask->start();
    // 37. The event loop installs no signal handling of its own.
    // 38. The signal relay turns SIGINT/SIGTERM into the shutdown handler on its own thread.
    run.relay = std::make_unique<ks::process::ShutdownSignalRelay>(
        ks::server::makeShutdownHandler(shutdownSteps(run)),
        ks::process::ShutdownSignalRelay::Config{kSignalPollInterval, kShutdownGracePeriod,
                                                 [] { ks::server::exitAfterShutdownTimeout(); }});
    run.relay->installSignalHandlers();
    // 39. The desktop application's process; below 1 nothing is watched.
    run.parentWatch = std::make_unique<ks::process::ParentProcessWatch>(
        options_.parentPid, [](std::stop_token stop) { ks::server::onParentGone(stop); }, kParentPollInterval);
    // 40. Blocks until the shutdown handler quits the loop.
    NXLOG_INFO()
        .event("server.serving")
        .kv("listenIp", options_.listenIp)
        .kv("listenPort", options_.listenPort)
        .kv("parentPid", options_.parentPid)
        .message("Serving until shutdown");
    run.httpServer->setOnServing([&gate = run.startupGate](std::uint16_t) { gate.release(); });
    const auto served = run.httpServer->run(options_.listenPort, options_.listenIp, 1);
    run.startupGate.release();
    int status = 0;
    if (!served) {
        // The reason goes to both: a user starting the program reads the terminal, the app reads the log.
        std::cerr << "Failed to start the HTTP server: " << served.error() << std::endl;
        NXLOG_ERROR()
            .event("server.listen.failed")
            .errorMessage(served.error())
            .message("The HTTP server could not start; shutting down");
        status = 1;
    }

    // ---- Shutdown (41-51), on the main thread ----
    ks::server::noteShutdownStep("probes");
    // 41.
    run.networkAccessTask->stop();
    run.portConflictTask->stop();
    // 42.
    run.deviceController->clearFirmwareUpdateSessionChangedCallback();
    ks::server::noteShutdownStep("demo program");
    // 43. Terminates a demo program still running.
    if (run.demoLifecycle) {
        run.demoLifecycle->shutdown();
    }
    ks::server::noteShutdownStep("platform after the HTTP server");
    // 44.
    if (providers_.onHttpServerStopped) {
        providers_.onHttpServerStopped();
    }
    ks::server::noteShutdownStep("runtime");
    // 45.
    run.runtimeHost->stop("server shutdown");
    // 46.
    if (providers_.onRuntimeStopped) {
        providers_.onRuntimeStopped();
    }
    // 47. The device factory lets go of the sampler and the catalogue before they are destroyed.
    UIDeviceFactory::setSensorHistorySampler(nullptr);
    UIDeviceFactory::setFirmwareCatalog(nullptr);
    // 48.
    DeviceMacAddress::shutdown();
    ks::server::noteShutdownStep("diagnostics");
    // 49.
    if (SentryUtils::sentryInitialized) {
        SentryUtils::closeSentry();
    }
    ks::server::noteShutdownStep("parent watch and relay");
    // 50. The parent watch (a forced exit it was waiting to make is called off: the run has ended), the
    // relay (restores the previous signal actions and ends its watchdog), then the rest in reverse order
    // of creation as `run` goes out of scope.
    run.parentWatch.reset();
    run.relay.reset();
    return status;
}

void ServerBootstrap::initializeFirmwareCatalog(Run& run) {
    const std::string path = !options_.firmwareCatalogPath.empty()
                                 ? options_.firmwareCatalogPath
                                 : (AppPaths::kaldorFirmwareDir() / "config.json").string();
    run.firmwareCatalog = std::shared_ptr<FirmwareCatalog>(new FirmwareCatalog(path), Run::UnregisterCatalog{});
    // The catalogue view the clients read shows this file, not the configured directory's.
    firmware_catalog::setLoadedCatalogPath(path);
    const FirmwareCatalog::State state = run.firmwareCatalog->load();
    if (state.loaded) {
        NXLOG_INFO().kv("source", path).kv("entries", state.entryCount).message("Firmware catalog loaded");
    } else {
        // The server runs on either way; what the user loses is the gateway updates the catalogue offers.
        // A missing file is the normal state of a fresh install (info); a file that is there but cannot be
        // read is a fault worth a warning.
        NXLOG(state.fileMissing ? NXLogging::LogLevel::info : NXLogging::LogLevel::warning)
            .kv("source", path)
            .kv("effect", "gateway firmware updates from the catalogue are off until the file exists and loads")
            .errorMessage(state.error.empty() ? std::string("Unknown error") : state.error)
            .message("Firmware catalog unavailable");
    }
    UIDeviceFactory::setFirmwareCatalog(&run.firmwareCatalog->versionLookup());
}

void ServerBootstrap::createServices(Run& run) {
    Rideduvez& store = *run.store;
    const bool onDemand = providers_.runtimeMode == RuntimeMode::OnDemand;
    // 19.
    run.settings = std::make_unique<SettingsRepository>(store);
    run.groups = std::make_unique<GroupRepository>(store);
    run.rigs = std::make_unique<RigRepository>(store);
    run.databaseReset = std::make_unique<DatabaseResetRepository>(store);
    run.devices = std::make_unique<DeviceRepository>(store);
    run.dashboards = std::make_unique<DashboardWorkspaceRepository>(store);
    run.userAccounts = std::make_unique<UserAccountRepository>(store);
    run.metadataRepository = std::make_unique<MetadataRepository>(store);
    run.sessionLock = std::make_shared<ks::auth::SingleUserSessionLock>();
    run.rigScope = std::make_unique<RigUniverseScope>();

    // 20. The factory's context is completed by steps 22, 23 and 29, before any runtime can start.
    run.runtimeContext = std::make_shared<ks::server::RuntimeFactoryContext>();
    run.runtimeContext->providers = &providers_;
    run.runtimeContext->settings = run.settings.get();
    run.runtimeContext->options = &options_;
    run.runtimeContext->config = &config_;
    run.runtimeContext->installId = SessionContext::currentSession().installId();
    run.runtimeContext->llrpCid = llrpCid_;
    run.runtimeContext->universeHistory = run.universeHistory.get();
    run.runtimeContext->signetCredentials = run.signetCredentials.get();
    run.runtimeHost = std::make_unique<KorvSetRuntimeHost>(ks::server::makeRuntimeFactory(run.runtimeContext));
    KorvSetRuntimeHost& host = *run.runtimeHost;
    // 21.
    run.networkController = std::make_unique<LazyNetworkController>(host);
    run.networkManagers = std::make_unique<LazyNetworkManagers>(host);
    run.networkLinks = std::make_unique<LazyNetworkLinkManager>(host);
    run.deviceController = std::make_unique<LazyDeviceController>(host);
    run.protocolErrors = std::make_unique<LazyProtocolErrorRegistry>(host);
    run.portConflicts = std::make_unique<LazyPortConflictRegistry>(host);

    // 22.
    NXLOG_INFO().message("Initializing Device API");
    run.deviceApi = std::make_shared<DeviceApiNX>(*run.deviceController, run.firmwareCatalog.get(),
                                                  run.networkManagers.get(), run.networkController.get());
    run.deviceApi->setActivityLogRepository(run.activityLog.get());
    if (providers_.recordedSensorHistory) {
        run.deviceApi->setRecordedSensorHistory(providers_.recordedSensorHistory);
    }
    run.deviceApi->setRuntimeScope([&host] { return host.acquireScope(); });
    run.runtimeContext->deviceApi = run.deviceApi;

    // 23.
    NXLOG_INFO().message("Initializing Network API");
    run.networkApi = std::make_shared<NetworkApiNX>(*run.networkController, *run.networkManagers, *run.settings, *run.groups);
    run.networkApi->databaseResetRepository = run.databaseReset.get();
    run.networkApi->deviceRepository = run.devices.get();
    run.networkApi->protocolErrorRegistry = run.protocolErrors.get();
    run.networkApi->portConflictRegistry = run.portConflicts.get();
    run.networkApi->universeScope = run.rigScope.get();
    run.networkApi->signetCredentialStore = run.signetCredentials.get();
    run.runtimeContext->networkApi = run.networkApi;

    // 24. The session change hook reaches the rig runtime service of step 25 through the run.
    NXLOG_INFO().message("Initializing Server API");
    Run* runPtr = &run;
    std::function<void()> sessionStarted;
    if (onDemand) {
        sessionStarted = [runPtr] {
            if (runPtr->rigRuntime) runPtr->rigRuntime->shutdownIfInactiveForSession();
        };
    } else {
        sessionStarted = [runPtr] {
            runPtr->runtimeHost->ensureStarted();
            runPtr->networkManagers->applyCallbacksIfReady();
            runPtr->deviceController->applyCallbackIfReady();
        };
    }
    run.serverApi = std::make_shared<ServerApiNX>(
        *run.settings, *run.networkLinks, *run.networkManagers, *run.networkController, *run.deviceController,
        run.firmwareCatalog.get(), run.metadataRepository.get(), std::move(sessionStarted), run.dashboards.get(),
        std::function<void()>{}, [runPtr] { return runPtr->rigRuntime && runPtr->rigRuntime->isActive(); });
    run.serverApi->sessionLock = run.sessionLock;
    run.serverApi->dashboardImages =
        std::make_shared<const ks::core::DashboardImageStore>(ks::core::DashboardImageStore::defaultDirectory());
    run.serverApi->userAccounts = run.userAccounts.get();
    run.serverApi->venueCentralConfigured = config_.serverVenueCentralMode();
    run.serverApi->acquireRuntimeScope = [&host] { return host.acquireScope(); };
    run.serverApi->signetCredentialStore = run.signetCredentials.get();

    // 25. The live-data reset holds the network service weakly.
    std::weak_ptr<NetworkApiNX> weakNetwork = run.networkApi;
    // The Sets kept for the Rig that closed are let go too (the set service is made below, at 27).
    auto keptSets = std::make_shared<std::weak_ptr<NetworkSetService>>();
    run.rigRuntime = std::make_shared<RigRuntimeService>(
        host, *run.networkManagers, *run.deviceController, *run.rigScope, *run.rigs,
        [weakNetwork, keptSets] {
            if (auto network = weakNetwork.lock()) network->invalidateLiveDataCache();
            if (auto sets = keptSets->lock()) sets->releaseKeptSets();
        },
        kRigDiscoveryWindow);
    if (!onDemand) {
        run.rigRuntime->lockRuntimeToPlatform();
    }
    // 26.
    run.rigService = std::make_shared<RigService>(
        *run.rigs, [rig = run.rigRuntime.get()] { return rig->isIdle(); }, [rig = run.rigRuntime.get()] { return rig->activeRigId(); });
    // Sensor rows of a closed rig may still wait for the sampler's writer: they are written before its delete.
    run.rigService->setBeforeRemove([] { UIDeviceFactory::flushSensorHistory(); });
    // 27. Both modes ask the same questions of different owners: the rig runtime service on demand, the
    // runtime host and the session's rig when the platform owns the runtime.
    std::function<bool()> setsRuntimeActive;
    std::function<std::string()> setsRigId;
    if (onDemand) {
        setsRuntimeActive = [rig = run.rigRuntime] { return rig->isActive(); };
        setsRigId = [rig = run.rigRuntime] { return rig->activeRigId(); };
    } else {
        setsRuntimeActive = [&host] { return host.isRuntimeAvailable(); };
        setsRigId = [] { return SessionContext::currentSession().rigId(); };
    }
    run.networkSetRepository = std::make_unique<NetworkSetRepository>(store);
    run.networkSets = std::make_shared<NetworkSetService>(*run.networkSetRepository, *run.networkController,
                                                          run.deviceController.get(), setsRuntimeActive, setsRigId,
                                                          [] { return ks::server::sessionActorText(); });
    *keptSets = run.networkSets;
    if (providers_.onNetworkSetServiceCreated) {
        providers_.onNetworkSetServiceCreated(run.networkSets);
    }
    // 28.
    run.setExchange = std::make_shared<SetExchangeService>(store, *run.networkSetRepository, setsRigId,
                                                           [] { return ks::server::sessionActorText(); });
}

void ServerBootstrap::createHttpServer(Run& run) {
    // 29.
    NXLOG_INFO().message("Starting HTTP Server");
    ks::http::HttpServer::WsPayloadLogOptions payloadLog;
    payloadLog.enabled = config_.serverWsPayloadEnabled();
    payloadLog.networkLiveIntervalMs = config_.serverWsPayloadNetworkLiveIntervalMs();
    payloadLog.maxPayloadBytes = config_.serverWsPayloadMaxPayloadBytes();

    ks::http::HttpServer::ApiServices api;
    api.device = run.deviceApi;
    api.network = run.networkApi;
    api.server = run.serverApi;
    api.deviceController = run.deviceController.get();
    // The REST routes over the services: device, network and server adapters, session aliases, uploads.
    ks::http::installRestRoutes(api.plugins, ks::http::makeRestServices(run.deviceApi, run.networkApi, run.serverApi));
    // (The device WebSocket operations: the server makes ws::DeviceWsNX over the device service itself.)

    ks::http::HttpServer::RuntimeActiveCheck runtimeActive;
    if (providers_.runtimeMode == RuntimeMode::OnDemand) {
        runtimeActive = [rig = run.rigRuntime.get()] { return rig->isActive(); };
    } else {
        runtimeActive = [host = run.runtimeHost.get()] { return host->isRuntimeAvailable(); };
    }
    ks::http::HttpServer::RigServices rigServices;
    rigServices.rigRuntime = run.rigRuntime;
    rigServices.rigs = run.rigService;
    rigServices.networkSets = run.networkSets;
    rigServices.setExchange = run.setExchange;
    rigServices.activeRuntimeRig = [rig = run.rigRuntime.get()] { return rig->activeRigId(); };
    run.httpServer = std::make_unique<ks::http::HttpServer>(std::move(api), *run.networkController, payloadLog,
                                                            std::move(runtimeActive), std::move(rigServices));
    run.stopRuntime.host = run.runtimeHost.get();
    run.runtimeContext->httpServer = run.httpServer.get();
    // The rig side: the rig runtime routes (start and stop on the worker pool) and the saved rigs.
    run.httpServer->setRouteHandlers(ks::http::RouteGroup::RigRuntime,
                                     ks::http::makeRigRuntimeRouteHandlers(*run.httpServer, run.rigRuntime));
    run.httpServer->setRouteHandlers(ks::http::RouteGroup::Rigs,
                                     ks::http::makeRigRouteHandlers(*run.httpServer, run.rigService));
    run.httpServer->setRouteHandlers(ks::http::RouteGroup::NetworkSets,
                                     ks::sets::makeNetworkSetRouteHandlers(*run.httpServer, run.networkSets));
    run.httpServer->setSetExchangeRegistrar(ks::sets::makeSetExchangeRegistrar(*run.httpServer, run.setExchange));
    // (The demo routes: added with their service.)

    // 30.
    run.httpServer->setRuntimeControls(providers_.runtimeControls);
    run.httpServer->setAlertsRequireSessionUser(providers_.alertsRequireSessionUser);
    run.httpServer->setAlertServiceFactory([store = run.store, created = providers_.onAlertServiceCreated](
                                               ks::http::AlertServiceParams params) {
        // The private stores and their key live beside the database they belong to.
        const std::filesystem::path dataFolder = std::filesystem::path(params.databaseFile).parent_path();
        auto service = std::make_shared<ks::alerts::AlertHttpService>(
            *store, dataFolder / "alert-private", dataFolder / "alert-keys", std::move(params.rigProvider),
            std::move(params.readings), params.requireSessionUser);
        if (created) created(service);
        return service;
    });
    if (providers_.runtimeMode == RuntimeMode::PlatformOwned) {
        run.httpServer->setAlertRigProvider(ks::server::makePlatformAlertRigProvider(*run.runtimeHost));
    }
}

ks::server::ShutdownHandlerSteps ServerBootstrap::shutdownSteps(Run& run) const {
    ks::server::ShutdownHandlerSteps steps;
    KorvSetRuntimeHost* host = run.runtimeHost.get();
    // The handle is released when the save returns: the stop below waits for every handle.
    steps.saveServerState = [host] {
        const RuntimeHandle handle = host->acquire();
        if (handle && handle->saveServerState) handle->saveServerState();
    };
    if (providers_.runtimeMode == RuntimeMode::OnDemand && run.rigRuntime) {
        steps.stopRuntime = [rig = run.rigRuntime.get()] { (void)rig->shutdownForSession(); };
    } else {
        steps.stopRuntime = [host] { host->stop("server shutdown"); };
    }
    steps.waitForStartup = [&gate = run.startupGate] { gate.wait(); };
    // Created before the relay (steps 35-36); step 41 stopping them again does nothing.
    steps.stopBackgroundTasks = [&run] {
        if (run.networkAccessTask) run.networkAccessTask->stop();
        if (run.portConflictTask) run.portConflictTask->stop();
    };
    if (run.demoLifecycle) {
        steps.shutdownDemoLifecycle = [demo = run.demoLifecycle] { demo->shutdown(); };
    }
    steps.platformShutdown = providers_.onShutdownRequested;
    steps.quitMainLoop = [loop = run.mainLoop.get()] { loop->quit(); };
    return steps;
}

void ServerBootstrap::initializeSession() {
    SessionContext::initialize(options_.sessionId);
}

void ServerBootstrap::printBanner() const {
    const SessionContext& session = SessionContext::currentSession();
    // Through the console log's writer: a console nobody reads must not hold up the start either.
    std::string banner = std::string("KorvSet") + " Server v" + kVersion + " (" + kBuildFlavour + ") Logging to " +
                         (options_.consoleLog ? "stdout and " : "") + session.logFilePath() +
                         " (try --console-log to change)\n";
    NXLogging::ConsoleLineWriter::standardOutput().write(banner);
}

void ServerBootstrap::initializeLogging() const {
    const SessionContext& session = SessionContext::currentSession();
    NXLogging::Config logConfig;
    logConfig.level = NXLogging::levelFromName(config_.serverLoggingLevel());
    logConfig.console = options_.consoleLog;
    logConfig.file = true;
    logConfig.filePath = session.logFilePath().c_str();
    logConfig.maxFileSize = kLogFileMaxBytes;
    logConfig.maxFiles = kLogFileMaxFiles;
    NXLogging::init(logConfig);

    NXLogging::LogContext global;
    global.sessionId = session.sessionId();
    NXLogging::setGlobalContext(std::move(global));

    if (!options_.sessionId.empty()) {
        NXLOG_INFO().kv("sessionId", options_.sessionId).message("Custom session ID set");
    }
    NXLOG_INFO()
        .kv("version", kVersion)
        .kv("logging", options_.consoleLog ? "console" : "file-only")
        .kv("sessionId", session.sessionId())
        .message("Server starting");
    NXLOG_INFO().kv("path", AppPaths::detail::writableRoot().string()).message("Writable root resolved");
    // The API has no login: anyone who reaches the listener controls the lighting network.
    if (!isLoopbackListenAddress(options_.listenIp)) {
        NXLOG_WARNING()
            .event("server.listen.not_loopback")
            .kv("listenIp", options_.listenIp)
            .message("The HTTP/WebSocket listener is not on a loopback address: other machines can reach the "
                     "API, which has no login");
    }
}

std::shared_ptr<IMetadataStore> ServerBootstrap::createMetadataStore(Rideduvez& store) const {
    return std::make_shared<DatabaseMetadataStore>(store);
}

void ServerBootstrap::ensureInstallIdentity(IMetadataStore& metadata) {
    llrpCid_ = ensureLlrpCid(metadata);
    SessionContext::currentSession().setInstallId(ensureInstallId(metadata));
}

bool isLoopbackListenAddress(const std::string& address) {
    if (address == "localhost") {
        return true;
    }
    if (const auto v4 = IPv4::tryParse(address)) {
        return v4->octet(0) == 127;
    }
    in6_addr v6{};
    return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}
