#include "server/ServerBootstrap.h"

#include <chrono>
#include <exception>
#include <iostream>
#include <utility>

#include <arpa/inet.h>

#include "catalogue/UIDeviceFactory.h"
#include "db/HistoryPurgeJob.h"
#include "db/Rideduvez.h"
#include "db/SensorHistoryRepository.h"
#include "db/SensorHistorySampler.h"
#include "foundation/AppPaths.h"
#include "foundation/DeviceMacAddress.h"
#include "foundation/IPv4.h"
#include "foundation/LogInit.h"
#include "foundation/MainLoop.h"
#include "foundation/NXConfig.h"
#include "foundation/NXLogging.h"
#include "foundation/ParentProcessWatch.h"
#include "foundation/PeriodicTask.h"
#include "foundation/SessionContext.h"
#include "foundation/ShutdownSignalRelay.h"
#include "foundation/StringFunctions.h"
#include "foundation/SystemInfo.h"
#include "server/LlrpCid.h"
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
constexpr const char* kInstallIdKey = "install_id";
constexpr auto kHistoryPurgeInterval = 300000ms;  // history and activity rows past the retention

} // namespace

// The objects of one run, in order of creation. Members are destroyed in reverse order of declaration,
// which is the reverse order of creation; add the services of later start-up steps at their place.
struct ServerBootstrap::Run {
    // Data (steps 10-17). The store itself is process-wide (Rideduvez::instance) and outlives the run.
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
    // Serving (steps 29-40). The main loop stands where the HTTP server's event loop will: the
    // shutdown handler quits it and run() blocks in it.
    std::unique_ptr<MainLoop> mainLoop;
    std::unique_ptr<ks::process::ShutdownSignalRelay> relay;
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
    // ---- Preparation ----
    // 1. The writable root and its directories; nothing else exists yet, so the reason goes to stderr.
    try {
        AppPaths::validateWritableRoot();
    } catch (const std::exception& e) {
        std::cerr << "Failed to initialize writable application paths: " << e.what() << std::endl;
        return 1;
    }
    // 2. (Sig-Net credential store: added with the Sig-Net manager side.)
    // 3.-9.
    initializeSession();
    printBanner();
    initializeLogging();

    Run run;

    // ---- Data ----
    // 10. (firmware catalogue: added with the device and network controllers.)
    // 11. Opens and migrates the database; a file that cannot be used throws and ends the start.
    run.store = &Rideduvez::instance();
    // 12.
    run.sensorHistory = std::make_unique<SensorHistoryRepository>(*run.store);
    if (providers_.onDatabaseOpened) {
        StoreLock lock = run.store->lock();
        providers_.onDatabaseOpened(run.store->database());
    }
    // 13. The sensor history sampler, fed by every applied device snapshot.
    run.sensorSampler.reset(
        new SensorHistorySampler(*run.sensorHistory, std::chrono::milliseconds(options_.historyDebounceMs)));
    UIDeviceFactory::setSensorHistorySampler(run.sensorSampler.get());
    // 14. (activity-log and universe history repositories: added with them.)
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
    ensureInstallId(*run.metadata);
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

    // ---- Repositories, runtime host, REST, rig and set services, HTTP server (19-30) ----
    run.mainLoop = std::make_unique<BlockingMainLoop>();

    // ---- Serving (31-40) ----
    // 31.-36. (demo lifecycle, publishers, platform-owned runtime start, probes: added with their areas.)
    // 38. The signal relay turns SIGINT/SIGTERM into the shutdown handler on its own thread.
    ks::server::ShutdownHandlerSteps shutdownSteps;
    shutdownSteps.quitMainLoop = [loop = run.mainLoop.get()] { loop->quit(); };
    run.relay = std::make_unique<ks::process::ShutdownSignalRelay>(
        ks::server::makeShutdownHandler(std::move(shutdownSteps)),
        ks::process::ShutdownSignalRelay::Config{kSignalPollInterval, kShutdownGracePeriod,
                                                 [] { ks::server::exitAfterShutdownTimeout(); }});
    run.relay->installSignalHandlers();
    // 39. The desktop application's process; below 1 nothing is watched.
    ks::process::watchParentProcess(options_.parentPid, [] { ks::server::onParentGone(); }, kParentPollInterval);
    // 40. Blocks until the shutdown handler quits the loop.
    NXLOG_INFO()
        .event("server.serving")
        .kv("listenIp", options_.listenIp)
        .kv("listenPort", options_.listenPort)
        .kv("parentPid", options_.parentPid)
        .message("Serving until shutdown");
    run.mainLoop->run();

    // ---- Shutdown (41-51), on the main thread ----
    // 41.-43. (probes, firmware-update callback, demo lifecycle: added with their areas.)
    // 44.
    if (providers_.onHttpServerStopped) {
        providers_.onHttpServerStopped();
    }
    // 45. (runtime host stop: added with the runtime host.)
    // 46.
    if (providers_.onRuntimeStopped) {
        providers_.onRuntimeStopped();
    }
    // 47. The device factory lets go of the sampler before it is destroyed (the firmware catalogue hook
    // is cleared here too once the catalogue is loaded at step 10).
    UIDeviceFactory::setSensorHistorySampler(nullptr);
    // 48.
    DeviceMacAddress::shutdown();
    // 49.
    if (SentryUtils::sentryInitialized) {
        SentryUtils::closeSentry();
    }
    // 50. The relay first (restores the previous signal actions and ends its watchdog), then the rest in
    // reverse order of creation as `run` goes out of scope.
    run.relay.reset();
    return 0;
}

void ServerBootstrap::initializeSession() {
    SessionContext::initialize(options_.sessionId);
}

void ServerBootstrap::printBanner() const {
    const SessionContext& session = SessionContext::currentSession();
    std::cout << "KorvSet" << " Server v" << kVersion << " (" << kBuildFlavour << ") Logging to "
              << (options_.consoleLog ? "stdout and " : "") << session.logFilePath()
              << " (try --console-log to change)" << std::endl;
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

void ServerBootstrap::ensureInstallId(IMetadataStore& metadata) {
    llrpCid_ = ensureLlrpCid(metadata);
    SessionContext& session = SessionContext::currentSession();
    IMetadataStore::Values values;
    metadata.getAllMetadata(values);
    if (auto it = values.find(kInstallIdKey); it != values.end() && !it->second.empty()) {
        session.setInstallId(it->second);
        return;
    }
    const std::string installId = StringFunctions::generateRandomId();
    if (!metadata.storeMetadata({{kInstallIdKey, installId}})) {
        NXLOG_WARNING().message("Failed to persist install_id");
    }
    session.setInstallId(installId);
    NXLOG_INFO().kv("install_id", installId).message("Generated new install_id");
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
