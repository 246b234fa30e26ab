#include "server/RuntimeFactory.h"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/DeviceApiNX.h"
#include "api/NetworkApiNX.h"
#include "catalogue/DeviceProfileRegistry.h"
#include "catalogue/UINetworkUpdater.h"
#include "commands/ArtNetCommandRunner.h"
#include "commands/ArtNetPacketSender.h"
#include "commands/ArtNetSender.h"
#include "commands/CommandAuditLog.h"
#include "commands/CommandCoordinator.h"
#include "commands/PropertyUpdateTracker.h"
#include "commands/KaldorCommandRunner.h"
#include "commands/RdmCommandRunner.h"
#include "commands/RdmSender.h"
#include "controller/NXController.h"
#include "controller/NxGateways.h"
#include "controller/ProtocolStatisticsCollector.h"
#include "controller/TickPacing.h"
#include "controllers/ConfirmedChangePublisher.h"
#include "controllers/DeviceController.h"
#include "controllers/NetworkController.h"
#include "db/Rideduvez.h"
#include "db/ServerState.h"
#include "db/ServerStateRepository.h"
#include "db/SettingsRepository.h"
#include "db/UniverseHistoryRepository.h"
#include "devicemodel/SettingsDocument.h"
#include "foundation/NXConfig.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/SessionContext.h"
#include "foundation/StringFunctions.h"
#include "foundation/ThreadSignalStack.h"
#include "foundation/TickWake.h"
#include "http/HttpServer.h"
#include "llrp/LlrpManager.h"
#include "net/NXX86NetworkLinkManager.h"
#include "server/BootstrapHooks.h"
#include "signet/SettingsSupport.h"
#include "ws/DeviceUpdateEventPublisher.h"
#include "ws/DeviceWsNX.h"
#include "ws/DmxUniverseMonitor.h"
#include "ws/IWsSubscriptionStore.h"
#include "ws/ServerWsNX.h"
#include "ws/WsSession.h"

namespace ks::server {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Quiet-update watchdog of the device controller.
constexpr auto kQuietUpdateWatchdog = std::chrono::seconds(480);
// Host links are refreshed at most this often, however short the tick interval.
constexpr auto kLinkRefreshInterval = std::chrono::seconds(1);
// The longest wait between passes with nothing due: the safety net for work that comes without a wake.
constexpr auto kLongestTickWait = std::chrono::seconds(1);

void logClamp(const char* key, int configured, int effective) {
    NXLOG_WARNING()
        .kv("key", key)
        .kv("configuredMs", configured)
        .kv("effectiveMs", effective)
        .message("Runtime timing config clamped");
}

const json* objectAt(const json& document, std::initializer_list<const char*> path) {
    const json* node = &document;
    for (const char* key : path) {
        if (!node->is_object()) return nullptr;
        const auto it = node->find(key);
        if (it == node->end()) return nullptr;
        node = &*it;
    }
    return node->is_object() ? node : nullptr;
}

// What the tick thread owns for its life.
struct TickThreadState {
    std::shared_ptr<KorvSetRuntimeServices> bundle;
    std::shared_ptr<DeviceApiNX> deviceApi;
    std::chrono::milliseconds interval{10};
    std::function<void()> beforeTickPass;
    std::function<void()> beforeControllerTick;
    std::function<std::optional<std::int64_t>()> tickHooksDueUs;
    // RUNNING is set by the first pass at or after this monotonic reading of the process time source;
    // none when empty.
    std::optional<std::chrono::microseconds> runningAt;
    int runningDelayMs = 0;
};

void setRunningStatus(KorvSetRuntimeServices& bundle, int delayMs) {
    if (bundle.stopped.load() || !bundle.networkController) return;
    auto* network = dynamic_cast<NetworkController*>(bundle.networkController.get());
    if (network == nullptr) return;
    network->setServerStatus(ServerStatusType::RUNNING);
    NXLOG_INFO().kv("delayMs", delayMs).message("Server status changed to RUNNING");
}

// The monotonic reading of the process time source: a paused venue clock pauses the link refresh
// schedule, the running delay and the error-log interval alike.
std::chrono::microseconds monotonicNow() { return NXSystemTimeInterface::current().getMonotonicTime(); }

// The earliest due time of what the next pass runs; empty when nothing is planned.
std::optional<ControllerClock::time_point> nextTickDue(const TickThreadState& state, std::chrono::microseconds nextLinkRefresh) {
    KorvSetRuntimeServices& bundle = *state.bundle;
    std::optional<ControllerClock::time_point> due = ControllerClock::at(nextLinkRefresh);
    if (state.runningAt) due = std::min(*due, ControllerClock::at(*state.runningAt));
    if (state.beforeTickPass || state.beforeControllerTick) {
        if (!state.tickHooksDueUs) return ControllerClock::at({});
        if (const auto hooksDue = state.tickHooksDueUs())
            due = std::min(*due, ControllerClock::at(std::chrono::microseconds(*hooksDue)));
    }
    if (state.deviceApi && state.deviceApi->hasTickWork()) return ControllerClock::at({});
    if (bundle.controller) {
        if (const auto controllerDue = bundle.controller->nextDueTime()) due = std::min(*due, *controllerDue);
    }
    return due;
}

// The pause after a pass: at least the tick interval (in real time: a paused venue's clock stands still,
// the loop must not), then, with nothing due sooner, until the planned pass; a wake (new work from
// another thread) ends the second part early, a stop either part.
void waitForNextPass(const TickThreadState& state, std::chrono::microseconds nextLinkRefresh) {
    KorvSetRuntimeServices& bundle = *state.bundle;
    const auto passEnd = ControllerClock::at(monotonicNow());
    std::optional<ControllerClock::time_point> due;
    try {
        due = nextTickDue(state, nextLinkRefresh);
    } catch (...) {
        due = passEnd;  // a phase that cannot say is ticked at the interval
    }
    const auto planned = nextTickPassAt(passEnd, state.interval, due, kLongestTickWait);
    if (bundle.controller) bundle.controller->expectTickAt(planned);
    const auto start = std::chrono::steady_clock::now();
    const auto minimumEnd = start + state.interval;
    const auto plannedEnd = start + (planned - passEnd);
    std::unique_lock lock(bundle.tickMutex);
    if (plannedEnd <= minimumEnd) {
        // The next pass comes after the interval whatever is handed over meanwhile: a wake cannot bring it
        // sooner, so it is not told to the thread (one sleep between the passes, not two).
        bundle.tickWake.wait_until(lock, minimumEnd, [&] { return !bundle.running.load(); });
        return;
    }
    // What the pass at `planned` covers: a received Art-Net datagram that leaves nothing of the controller
    // due sooner leaves the thread asleep. The rest of the pass (the device API, the platform hooks) had
    // nothing due sooner either; work they get from another thread wakes the thread on its own.
    if (bundle.controller) bundle.controller->publishPlannedTickDue(due ? std::min(*due, planned) : planned);
    // One sleep for the whole wait (an idle thread wakes once per pass); a wake within the first
    // interval still waits out the interval.
    bundle.tickAwaitsWork = true;
    bundle.tickWake.wait_until(lock, plannedEnd, [&] { return !bundle.running.load() || ks::tickwake::pending(); });
    bundle.tickAwaitsWork = false;
    bundle.tickWake.wait_until(lock, minimumEnd, [&] { return !bundle.running.load(); });
}

void runTickThread(TickThreadState state) {
    ThreadSignalStack signalStack;
    // Named so that its share of the process's time and wakes can be told apart.
    pthread_setname_np(pthread_self(), "tick");
    ks::tickwake::markTickThread(true);
    KorvSetRuntimeServices& bundle = *state.bundle;
    // Work handed over by another thread ends the wait between passes (until this thread ends, however).
    struct WakeHandler {
        explicit WakeHandler(KorvSetRuntimeServices& bundle)
            : token(ks::tickwake::install([&bundle] {
                  {
                      // The pending mark is set before this runs: a thread that starts its wait for work
                      // after this check finds it.
                      const std::lock_guard lock(bundle.tickMutex);
                      if (!bundle.tickAwaitsWork) return;
                  }
                  bundle.tickWake.notify_all();
              })) {}
        ~WakeHandler() { ks::tickwake::uninstall(token); }
        WakeHandler(const WakeHandler&) = delete;
        WakeHandler& operator=(const WakeHandler&) = delete;
        const int token;
    } wakeHandler(bundle);
    NXLOG_INFO().kv("intervalMs", state.interval.count()).message("Tick thread started");
    auto nextLinkRefresh = monotonicNow();
    uint64_t refreshedLinksVersion = 0;
    TickErrorLog errors;
    while (bundle.running.load()) {
        // Until the pass has planned its wait again, every datagram wakes the thread (its due time is not
        // known yet).
        if (bundle.controller) bundle.controller->publishPlannedTickDue(std::nullopt);
        const bool woken = ks::tickwake::consume();
        try {
            if (state.beforeTickPass) state.beforeTickPass();
            if (bundle.running.load()) {
                const auto now = monotonicNow();
                bool linksChanged = false;
                if (now >= nextLinkRefresh) {
                    if (auto* links = bundle.networkLinkManager.get()) {
                        links->updateNetworkLinks();
                        // Against the version of the last refresh: a change between two (a link disabled
                        // over REST) counts as well. A manager that keeps no version (0) may have changed
                        // at every refresh.
                        const uint64_t version = links->linksVersion();
                        linksChanged = version == 0 || version != refreshedLinksVersion;
                        refreshedLinksVersion = version;
                    } else {
                        linksChanged = true;
                    }
                    nextLinkRefresh = now + kLinkRefreshInterval;
                }
                if (state.beforeControllerTick) state.beforeControllerTick();
                // A pass for the platform's own work alone (the demo venue's generator), for the device
                // API or for a link refresh that found the links as they were leaves the controller alone
                // unless something of it is due (the sockets' own binding work is one of its due times);
                // work handed over (a wake) and changed links (the sockets follow them in the pass) always
                // run it.
                if (bundle.controller) bundle.controller->tickIfDue(woken || linksChanged || ks::tickwake::pending());
                // The device API's own work (commands, property updates, uploads) runs while it has some.
                if (state.deviceApi && state.deviceApi->hasTickWork()) state.deviceApi->tick();
            }
        } catch (const std::exception& error) {
            errors.report(error.what(), monotonicNow());
        } catch (...) {
            errors.report("Unknown tick loop exception", monotonicNow());
        }
        // Outside the pass: a pass that keeps failing leaves the runtime running, and RUNNING follows the
        // delay all the same.
        if (state.runningAt && bundle.running.load() && monotonicNow() >= *state.runningAt) {
            state.runningAt.reset();
            try {
                setRunningStatus(bundle, state.runningDelayMs);
            } catch (const std::exception& error) {
                errors.report(error.what(), monotonicNow());
            } catch (...) {
                errors.report("Unknown tick loop exception", monotonicNow());
            }
        }
        waitForNextPass(state, nextLinkRefresh);
    }
    // No pass follows: what the stop does from here on (saving the state, closing the sockets) is no stall.
    if (bundle.controller) {
        bundle.controller->publishPlannedTickDue(std::nullopt);
        bundle.controller->stopTickWatchdog();
    }
    NXLOG_INFO().message("Tick thread stopped");
}

// The RUNNING switch after the running delay: the tick thread sets it on its first pass at or after the
// deadline (monotonic), so a runtime stopped before then never gets it.
std::pair<std::chrono::microseconds, int> scheduleRunningStatus(const NXConfig& config) {
    const int configured = config.serverRunningDelayMs();
    const int effective = effectiveRunningDelayMs(configured);
    if (effective != configured) logClamp("server.running_delay_ms", configured, effective);
    return {monotonicNow() + std::chrono::milliseconds(effective), effective};
}

// Steps 3-5 and what they yield: the settings document, loaded, with the pending interface list moved and
// the Sig-Net start-up pass applied; saved while the settings document mutex is held from load to save.
// The protocol modes follow the document as the pass left it: Sig-Net keeps its stored mode only with a
// complete key set (in secure mode every start is a pass that changes the document).
json loadRuntimeDocument(ISettingsRepository& settings, ks::signet_credentials::ISignetCredentialStore* store,
                         RuntimeSettings& applied) {
    const std::lock_guard documentLock(ks::settings::settingsDocumentMutex());
    json document = json::object();
    std::optional<json> stored;
    // A failed read must not pass for an empty document: the passes below would store their defaults (and
    // a new Sig-Net manager identity) in place of the user's settings.
    if (!settings.load(SettingsField::KorvsetSettings, stored)) {
        NXLOG_ERROR()
            .event("server.runtime.settings_unreadable")
            .message("The settings could not be read; the runtime does not start");
        throw std::runtime_error("The settings could not be read; see the log");
    }
    if (stored && stored->is_object()) {
        document = std::move(*stored);
    }
    applied = readRuntimeSettings(document, false);
    if (applied.pendingInterfacesMoved && !settings.save(SettingsField::KorvsetSettings, document)) {
        NXLOG_WARNING().message("Failed to save the settings after applying the pending interface changes");
    }
    const json original = document;
    std::string reason;
    if (ks::settings::normalizeSignetSettingsAtStartup(document, &reason)) {
        if (!reason.empty()) {
            NXLOG_WARNING().errorMessage(reason).message(ks::settings::kSignetSettingsResetWarning);
        }
        ks::settings::SignetCredentialUpdate update(store);
        std::string error;
        json& signet = document["server"]["protocols"]["signet"];
        if (ks::settings::prepareSignetCredentialUpdate(original, document, store, update, error)) {
            if (settings.save(SettingsField::KorvsetSettings, document)) {
                for (const std::string& reference : update.commit()) {
                    NXLOG_WARNING()
                        .kv("credentialReference", reference)
                        .message("Obsolete Sig-Net credential requires cleanup");
                }
            } else {
                NXLOG_ERROR().message("Sig-Net discovery disabled because the manager session ID could not be persisted");
                signet["mode"] = "disabled";
                signet["keySets"] = json::array();
            }
        } else {
            NXLOG_ERROR()
                .errorMessage(error)
                .message("Sig-Net discovery disabled because credentials could not be protected");
            ks::settings::wipeSignetSecrets(document);
            signet["mode"] = "passive";
            signet["keySets"] = json::array();
        }
    }
    applied.protocolModes = readRuntimeSettings(document, ks::settings::signetDiscoveryCanRun(document, store)).protocolModes;
    for (const auto& [id, reason] : ks::settings::unusableSignetKeySets(document, store)) {
        NXLOG_WARNING().kv("keySetId", id).errorMessage(reason).message("Sig-Net key set unavailable");
    }
    return document;
}

std::shared_ptr<KorvSetRuntimeServices> buildRuntime(const RuntimeFactoryContext& context) {
    const ServerPlatformProviders& providers = *context.providers;
    NXConfig& config = *context.config;

    // 1.
    NXLOG_INFO().message("Starting KorvSet runtime");
    auto bundle = std::make_shared<KorvSetRuntimeServices>();

    // 2.
    NXLOG_INFO().message("Creating NetworkLinkManager");
    if (!providers.createNetworkLinkManager) throw std::bad_function_call();
    std::shared_ptr<NXX86NetworkLinkManager> links = providers.createNetworkLinkManager();
    if (!links) throw std::runtime_error("Network-link-manager provider returned null");
    bundle->networkLinkPersistence = links.get();
    bundle->networkLinkManager = links;

    // 3.-5.
    RuntimeSettings applied;
    json document = loadRuntimeDocument(*context.settings, context.signetCredentials, applied);
    if (applied.disabledInterfaceNames) links->loadDisabledInterfaceNames(*applied.disabledInterfaceNames);

    // 6.
    if (!providers.createController) throw std::bad_function_call();
    std::shared_ptr<NXController> controller = providers.createController(*context.options, config, context.llrpCid);
    if (!controller) throw std::runtime_error("Controller provider returned null");
    bundle->controller = controller;

    // 7.
    const RdmUid ownUid = StringFunctions::deriveOwnRdmUid(context.installId);
    controller->setOwnRdmUid(ownUid);
    NXLOG_INFO().kv("rdmUid", StringFunctions::rdmUidToStr(ownUid)).message("Local RDM UID initialized");
    // 8.
    controller->startTickWatchdog();
    // 9.
    if (auto signet = ks::settings::extractSignetDiscoveryConfig(document, context.signetCredentials)) {
        controller->configureSignetDiscovery(*signet);
    }
    // 10.
    NXLogging::LogBuilder modesLine(__FILE__, __func__, __LINE__);
    modesLine.level(NXLogging::LogLevel::info);
    for (const auto& [protocol, mode] : applied.protocolModes) {
        controller->setProtocolMode(protocol, mode);
        modesLine.kv(std::string(ks::settings::protocolSettingsKey(protocol)), ks::settings::protocolModeText(mode));
    }
    if (NXLogging::isEnabled(NXLogging::LogLevel::info)) modesLine.message("Protocol modes applied");
    // 11.
    if (applied.sensorPollingInterval) controller->setSensorValuePollingInterval(*applied.sensorPollingInterval);
    if (applied.sensorPollingAllowedInPassiveTransport) {
        controller->setSensorPollingAllowedInPassiveTransport(*applied.sensorPollingAllowedInPassiveTransport);
    }

    // 12.
    NXLOG_INFO().message("Initializing NetworkController");
    std::optional<ServerState> savedState;
    {
        ServerStateRepository states(Rideduvez::instance());
        if (!states.loadServerState(SessionContext::currentSession().rigId(), savedState)) {
            NXLOG_WARNING().message("Unable to load previous server state from persistence repository");
            savedState.reset();
        }
    }
    // 13.-14.
    auto managers = std::make_shared<NxNetworkManagers>(*controller);
    bundle->networkManagers = managers;
    std::shared_ptr<NetworkController> network =
        NetworkController::createProduction(*managers, savedState, providers.resolveDeviceId);
    bundle->networkController = network;
    bundle->saveServerState = [weak = std::weak_ptr<NetworkController>(network)] {
        if (auto alive = weak.lock()) alive->saveServerState(SaveReason::USER);
    };
    // 15.
    if (ProtocolStatisticsCollector* statistics = controller->getStatisticsCollector()) {
        statistics->setPeriodicStatusCallback([weak = std::weak_ptr<NetworkController>(network)] {
            if (auto alive = weak.lock()) alive->printStatus();
        });
    }
    // 16.
    network->initializeNetworkInterfaces();
    if (providers.onNetworkControllerCreated) providers.onNetworkControllerCreated(network);
    NXLOG_INFO().message("NetworkController initialized");

    // 17. The command layer.
    auto profiles = std::make_shared<DeviceProfileRegistry>();
    auto auditLog = std::make_shared<CommandAuditLog>(CommandAuditLog::defaultPath());
    auto coordinator = std::make_shared<CommandCoordinator>(&controller->tickMutex());
    bundle->commandShutdown = [coordinator] { coordinator->shutdown(); };
    auto tracker = std::make_shared<PropertyUpdateTracker>(network->registry(), *network->getActivityLogger());
    tracker->auditLog = auditLog.get();
    auto artNetGateway = std::make_shared<NxArtNetGateway>(*controller);
    auto rdmGateway = std::make_shared<NxRdmGateway>(*controller);
    auto artNetPacketSender = std::make_shared<ArtNetPacketSender>(*artNetGateway);
    auto artNetSender = std::make_shared<ArtNetSender>(*artNetPacketSender);
    network->uiUpdater().setArtNetIpQuerySender(artNetPacketSender.get());
    // LLRP transaction numbers come from the LLRP manager's one process-wide counter, shared with its
    // probes, so no two requests in flight carry the same number.
    auto rdmPacketSender = std::make_shared<RdmPacketSender>(
        *rdmGateway, [] { return NX::LLRP::LlrpManager::takeProbeTransactionNumber(); });
    auto rdmSender = std::make_shared<RdmSender>(*rdmGateway, *rdmGateway, *rdmPacketSender, *coordinator);
    auto artNetRunner = std::make_shared<ArtNetCommandRunner>(*artNetSender, *coordinator, network->registry());
    auto rdmRunner = std::make_shared<RdmCommandRunner>(*rdmGateway, *rdmSender, *coordinator);

    // 18. The gateway runner over the controller's gateway manager; the device controller installs its
    // callbacks when it is built.
    auto kaldorGateway = std::make_shared<NxKaldorGateway>(*controller);
    auto kaldorRunner = std::make_shared<KaldorCommandRunner>(*kaldorGateway, *coordinator);
    auto deviceController = std::make_shared<DeviceController>(*managers, *network, *profiles, *coordinator, *tracker,
                                                                *tracker, *artNetRunner, *rdmRunner, kaldorRunner.get(),
                                                                kQuietUpdateWatchdog);
    bundle->deviceController = deviceController;
    // 19.
    bundle->protocolErrorRegistry = &network->protocolErrors();
    bundle->portConflictRegistry = &network->portConflicts();

    // 20.-22.
    const std::shared_ptr<NetworkApiNX> networkApi = context.networkApi.lock();
    std::shared_ptr<DeviceUpdateEventPublisher> updatePublisher;
    if (context.httpServer) {
        std::shared_ptr<ks::ws::IWsSubscriptionStore> store = context.httpServer->getWsSubscriptionStore();
        std::shared_ptr<ks::ws::IWsBroadcaster> broadcaster = context.httpServer->getWsBroadcaster();
        updatePublisher = std::make_shared<DeviceUpdateEventPublisher>(*store, *broadcaster);
        // A confirmed change is in the client device before it is announced.
        tracker->setEventPublisher(std::make_shared<ConfirmedChangePublisher>(
            updatePublisher, [weak = std::weak_ptr<NetworkController>(network)](const std::string& deviceId) {
                if (auto alive = weak.lock()) alive->refreshConfirmedDevice(deviceId);
            }));

        if (networkApi) {
            DmxUniverseMonitor::Config monitorConfig;
            monitorConfig.historySink = context.universeHistory;
            monitorConfig.historyStableMs = context.options->historyDebounceMs;
            // Subscriptions and passes are limited to the open rig's universes.
            std::weak_ptr<NetworkApiNX> weakNetwork = networkApi;
            monitorConfig.isUniverseInScope = [weakNetwork](int universe) {
                auto service = weakNetwork.lock();
                return service && universe >= 0 && universe <= 0xFFFF &&
                       service->isUniverseWritable(static_cast<std::uint16_t>(universe));
            };
            monitorConfig.scopeFilterFactory = [weakNetwork]() -> DmxUniverseMonitor::ScopePredicate {
                auto service = weakNetwork.lock();
                if (!service) return [](int) { return false; };
                auto authorizer = service->buildUniverseAuthorizer();
                return [authorizer](int universe) {
                    return universe >= 0 && universe <= 0xFFFF && authorizer(static_cast<std::uint16_t>(universe));
                };
            };
            auto monitor = std::make_shared<DmxUniverseMonitor>(*networkApi, *controller, *store, *broadcaster,
                                                                std::move(monitorConfig));
            bundle->dmxUniverseMonitor = monitor;
            // The network WebSocket handler lets go of it too: a stopped monitor never reaches the controller
            // it was built over once that is gone.
            bundle->stopDmxUniverseMonitor = [monitor, server = context.httpServer] {
                monitor->stop();
                server->setDmxUniverseMonitor(nullptr);
            };
            context.httpServer->setDmxUniverseMonitor(monitor);
            monitor->start();
        }

        deviceController->setFirmwareUpdateSessionChangedCallback(
            [controllerRef = std::weak_ptr<DeviceController>(deviceController), store,
             broadcaster](const std::string& deviceId) {
                if (auto alive = controllerRef.lock()) publishFirmwareUpdateEvents(deviceId, *alive, *store, *broadcaster);
            });
    }

    // 28. (filled before the tick thread, so that a failure after it finds everything in the bundle)
    bundle->keepAlive = {profiles,      auditLog,           coordinator,  tracker,   artNetGateway,
                         rdmGateway,    artNetPacketSender, artNetSender, rdmPacketSender, rdmSender,
                         artNetRunner,  rdmRunner,          kaldorGateway, kaldorRunner};
    if (updatePublisher) bundle->keepAlive.push_back(updatePublisher);

    // 23.-24.
    bundle->running.store(true);
    const int configuredTick = config.serverTickIntervalMs();
    const int tickMs = effectiveTickIntervalMs(configuredTick);
    if (tickMs != configuredTick) logClamp("server.tick_interval_ms", configuredTick, tickMs);

    // 25.-26.
    TickThreadState tickState;
    tickState.bundle = bundle;
    tickState.deviceApi = context.deviceApi.lock();
    tickState.interval = context.tickPause.value_or(std::chrono::milliseconds(tickMs));
    tickState.beforeTickPass = providers.beforeTickPass;
    tickState.beforeControllerTick = providers.beforeControllerTick;
    tickState.tickHooksDueUs = providers.tickHooksDueUs;
    const auto [runningAt, runningDelay] = scheduleRunningStatus(config);
    tickState.runningAt = runningAt;
    tickState.runningDelayMs = runningDelay;
    try {
        bundle->tickThread = std::thread(runTickThread, std::move(tickState));
    } catch (const std::system_error&) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread constructor failed");
    }

    // 27. From here the tick thread holds the bundle: a failure stops it before it leaves the factory.
    try {
        if (providers.runtimeMode == RuntimeMode::PlatformOwned) {
            const int seconds = ks::settings::extractStartupDurationSeconds(document, 60);
            managers->startDiscoveryWindow(std::chrono::seconds(seconds), false);
            if (managers->isKaldorEnabled()) managers->refreshKaldorDevices("");
        }
    } catch (...) {
        bundle->stop();
        throw;
    }

    // 29.
    NXLOG_INFO().message("KorvSet runtime started");
    return bundle;
}

} // namespace

int effectiveTickIntervalMs(int configuredMs) {
    if (configuredMs < 1) return 10;
    if (configuredMs >= 1000) return 1000;
    return configuredMs;
}

int effectiveRunningDelayMs(int configuredMs) {
    if (configuredMs < 1) return 200;
    if (configuredMs >= 10000) return 10000;
    return configuredMs;
}

RuntimeSettings readRuntimeSettings(json& document, bool signetHasDiscoveryKeys) {
    RuntimeSettings out;
    if (!document.is_object()) document = json::object();
    // 4. Pending interface changes.
    if (const json* interfaces = objectAt(document, {"server", "networkInterfaces"})) {
        const auto pending = interfaces->find(ks::settings::kPendingDisabledInterfaceNames);
        if (pending != interfaces->end() && pending->is_array()) {
            const auto names = ks::settings::readConfiguredInterfaceNames(document, ks::settings::kPendingDisabledInterfaceNames);
            ks::settings::writeConfiguredInterfaceNames(document, ks::settings::kDisabledInterfaceNames, names);
            document["server"]["networkInterfaces"].erase(ks::settings::kPendingDisabledInterfaceNames);
            out.pendingInterfacesMoved = true;
        }
        if (ks::settings::hasConfiguredInterfaceNames(document, ks::settings::kDisabledInterfaceNames)) {
            out.disabledInterfaceNames =
                ks::settings::readConfiguredInterfaceNames(document, ks::settings::kDisabledInterfaceNames);
        }
    }
    // 10. Protocol modes; Sig-Net needs discovery keys to be active or passive by choice.
    for (const auto protocol : {UnifiedDevice::ARTNET, UnifiedDevice::RDM, UnifiedDevice::LLRP, UnifiedDevice::KALDOR,
                                UnifiedDevice::SIGNET}) {
        ProtocolMode mode = ks::settings::extractProtocolMode(document, protocol, ProtocolMode::Active);
        if (protocol == UnifiedDevice::SIGNET && mode != ProtocolMode::Disabled && !signetHasDiscoveryKeys) {
            mode = ProtocolMode::Passive;
        }
        out.protocolModes.emplace_back(protocol, mode);
    }
    // 11. Sensor polling.
    if (const json* polling = objectAt(document, {"server", "sensorPolling"})) {
        const auto mode = polling->find("mode");
        const std::string modeText = mode != polling->end() && mode->is_string() ? mode->get<std::string>() : "on_demand";
        if (modeText == "interval") {
            const auto interval = polling->find("intervalSeconds");
            std::int64_t seconds = 60;
            if (interval != polling->end() && interval->is_number_integer()) seconds = interval->get<std::int64_t>();
            if (seconds == 10 || seconds == 60 || seconds == 900 || seconds == 1800) {
                out.sensorPollingInterval = std::chrono::seconds(seconds);
            }
        }
        const auto passive = polling->find("allowPassiveTransport");
        out.sensorPollingAllowedInPassiveTransport =
            passive != polling->end() && passive->is_boolean() ? passive->get<bool>() : false;
    }
    return out;
}

void publishFirmwareUpdateEvents(const std::string& deviceId, const IDeviceController& deviceController,
                                 ks::ws::IWsSubscriptionStore& store, ks::ws::IWsBroadcaster& broadcaster) {
    if (!deviceId.empty()) {
        const std::string topic = "device/firmware-state/" + deviceId;
        const auto subscribers = store.snapshotSubscribers(topic);
        if (!subscribers.empty()) {
            const json payload =
                ks::ws::DeviceWsNX::firmwareStateJson(deviceController.getFirmwareUpdateSessionSnapshot(deviceId));
            broadcaster.publishToSessions(subscribers, eventEnvelopeText(topic, payload));
        }
    }
    const std::string sessionTopic = "server/firmware-update-session";
    const auto subscribers = store.snapshotSubscribers(sessionTopic);
    if (!subscribers.empty()) {
        broadcaster.publishToSessions(subscribers,
                                      eventEnvelopeText(sessionTopic, ks::ws::ServerWsNX::quietSessionJson(deviceController)));
    }
}

KorvSetRuntimeHost::Factory makeRuntimeFactory(std::shared_ptr<RuntimeFactoryContext> context) {
    if (!context || !context->providers || !context->settings || !context->options || !context->config) {
        throw std::invalid_argument("The runtime factory needs the providers, settings, options and configuration");
    }
    return [context] { return buildRuntime(*context); };
}

} // namespace ks::server
