/*
 * Runs the production controller on one network link and attaches a live DMX monitor with slot
 * history to an HTTP server. The constructor opens the store and starts a thread that ticks the
 * controller; networkWs() then supplies the handler, and attach() creates the monitor over the
 * server's WebSocket parts. With a scope file, a second thread watches it and swaps the set of
 * universes that the monitor's predicate reads under a mutex. The destructor stops the monitor
 * first, then both threads, and releases the controller last.
 */
#include "HarnessDmxMonitor.h"

#include "../support/IdleNetworkController.h"

#include "ToolSupport.h"
#include "api/INetworkLiveProvider.h"
#include "controller/NXController.h"
#include "controller/TickWatchdog.h"
#include "db/Rideduvez.h"
#include "db/UniverseHistoryRepository.h"
#include "foundation/AppPaths.h"
#include "foundation/NXConfig.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/SessionContext.h"
#include "http/HttpServer.h"
#include "kaldor/AsyncKaldorHttpClient.h"
#include "net/BoostUdpSocket.h"
#include "net/NXX86NetworkLinkManager.h"
#include "rest/model/EditDeviceOrder.h"
#include "rest/model/FasterDiscoveryRequest.h"
#include "rest/model/LiveDataResponse.h"
#include "rest/model/MessageStatusResponse.h"
#include "ws/DmxUniverseMonitor.h"
#include "ws/NetworkWsNX.h"

#include <openssl/rand.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace po = boost::program_options;
namespace model = org::openapitools::server::model;

namespace harness {

void addDmxMonitorOptions(po::options_description& options) {
    options.add_options()("controller-interface", po::value<std::string>(),
                          "run the production controller and a live DMX monitor on this link")(
        "history-db", po::value<std::string>(), "database of the DMX slot history (default http-harness.db)")(
        "rig-id", po::value<std::string>(), "the open rig's id for the slot history (default harness-rig)")(
        "history-stable-ms", po::value<int64_t>(), "hold time before a slot level is recorded (default 10000)")(
        "scope-file", po::value<std::string>(), "the universes clients may monitor, re-read on change");
}

// An empty result means that no monitor was asked for. The other options have no meaning without
// the interface, so giving one alone is an error and not silently ignored. Options left out keep
// the defaults of DmxMonitorOptions.
std::optional<DmxMonitorOptions> readDmxMonitorOptions(const po::variables_map& values) {
    if (!values.count("controller-interface")) {
        for (const char* name : {"history-db", "rig-id", "history-stable-ms", "scope-file"})
            if (values.count(name))
                throw std::invalid_argument(std::string("--") + name + " needs --controller-interface");
        return std::nullopt;
    }
    DmxMonitorOptions options;
    options.interfaceName = values["controller-interface"].as<std::string>();
    if (values.count("history-db")) options.historyDb = values["history-db"].as<std::string>();
    if (values.count("rig-id")) options.rigId = values["rig-id"].as<std::string>();
    if (values.count("history-stable-ms")) options.historyStableMs = values["history-stable-ms"].as<int64_t>();
    if (values.count("scope-file")) options.scopeFile = values["scope-file"].as<std::string>();
    if (options.interfaceName.empty()) throw std::invalid_argument("--controller-interface needs a name");
    // The upper bound is 24 hours in milliseconds; 0 is allowed.
    if (options.historyStableMs < 0 || options.historyStableMs > 86'400'000)
        throw std::invalid_argument("--history-stable-ms must lie in 0..86400000");
    return options;
}

namespace {

using korvtest::EmptyLiveProvider;

// The network service of the harness: every request answers an empty record.
class IdleNetworkWsService final : public ks::ws::INetworkWsService {
public:
    model::LiveDataResponse getNetworkLiveData() override { return {}; }
    model::MessageStatusResponse networkRediscoverPost(const model::FasterDiscoveryRequest&) override { return {}; }
    model::MessageStatusResponse networkStopDiscoveryPost() override { return {}; }
    model::MessageStatusResponse networkResetPost() override { return {}; }
    model::MessageStatusResponse networkReorderDevices(const model::EditDeviceOrder&, const std::string&) override {
        return {};
    }
};

// The universes of the scope file; empty optional when the file is missing (every universe allowed).
std::optional<std::set<int>> readScope(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    std::string content = text.str();
    for (char& c : content)
        if (c == ',' || c == '[' || c == ']') c = ' ';
    std::set<int> universes;
    std::istringstream words(content);
    std::string word;
    while (words >> word) {
        try {
            // std::stoi throws for a word that is no number and for one out of int range. Such a
            // word is logged and skipped, and the remaining entries still count.
            universes.insert(std::stoi(word));
        } catch (const std::exception&) {
            NXLOG_WARNING().kv("word", word).message("http-harness: scope file entry ignored");
        }
    }
    return universes;
}

} // namespace

// Declaration order matters, as members are destroyed in reverse: the platform points to the time
// and UDP factory above it, and the history works on the store. The threads hold references to
// this struct, so they must be joined before it goes.
struct HarnessDmxMonitor::State {
    DmxMonitorOptions options;
    NXLinuxSystemTime time;
    NXX86NetworkLinkManager links;
    BoostUdpFactory factory;
    NXControllerPlatform platform;
    std::unique_ptr<NXController> controller;
    std::unique_ptr<Rideduvez> store;
    std::unique_ptr<UniverseHistoryRepository> history;
    EmptyLiveProvider live;
    IdleNetworkWsService networkService;
    std::shared_ptr<ks::ws::NetworkWsNX> networkWs;
    std::shared_ptr<DmxUniverseMonitor> monitor;

    // The scope: read by the monitor's predicate, replaced by the watcher.
    std::mutex scopeMutex;
    // No value allows every universe; an empty set allows none.
    std::optional<std::set<int>> scope;

    std::mutex stopMutex;
    std::condition_variable stopWake;
    bool stopping = false;
    std::thread ticker;
    std::thread scopeWatcher;

    bool inScope(int universe) {
        std::lock_guard lock(scopeMutex);
        return !scope || scope->count(universe) != 0;
    }
    // Returns true once stopping is set and false when the interval has passed. The predicate is
    // checked before the wait begins, so a stop signalled between two waits is not missed.
    bool waitOrStop(std::chrono::milliseconds interval) {
        std::unique_lock lock(stopMutex);
        return stopWake.wait_for(lock, interval, [this] { return stopping; });
    }
};

HarnessDmxMonitor::HarnessDmxMonitor(const DmxMonitorOptions& options) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.options = options;
    // Fails before the store is opened and before a thread exists, so nothing has to be undone.
    if (!tool::useOnlyInterface(s.links, options.interfaceName))
        throw std::runtime_error("interface " + options.interfaceName + " not usable");

    // Made absolute so that a bare file name has a parent directory: "http-harness.db" alone has
    // an empty one, and the root set below would not sit beside the database.
    const std::filesystem::path db = std::filesystem::absolute(options.historyDb);
    // The final 0 keeps a value already in the environment; the directory beside the database is
    // only the default.
    setenv("KORVSET_WRITABLE_ROOT", (db.parent_path() / "korvset-root").c_str(), 0);
    s.store = std::make_unique<Rideduvez>(Rideduvez::Locations{db, AppPaths::dbInitSql(), AppPaths::dbMigrations()});
    s.history = std::make_unique<UniverseHistoryRepository>(*s.store);
    SessionContext::currentSession().setRigId(options.rigId);

    s.platform.timeInterface = &s.time;
    s.platform.udpFactory = &s.factory;
    s.platform.kaldorHttpClientFactory = &kaldor::createKaldorHttpClient;
    // Draws random bytes again until the identifier counts as valid, so each run gets its own.
    while (!s.platform.llrpCid.isValid())
        RAND_bytes(s.platform.llrpCid.bytes.data(), int(s.platform.llrpCid.bytes.size()));
    uint32_t ownDevice = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&ownDevice), sizeof ownDevice);
    s.controller = std::make_unique<NXController>(s.platform);
    // Setting the lowest bit keeps the device part from being zero: a draw of 0 becomes 1, and
    // 0x12345678 becomes 0x12345679.
    s.controller->setOwnRdmUid(RdmUid(0x7FF7, ownDevice | 1));
    // As the server does: a pass that stalls is logged ("controller.watchdog.tick_delayed").
    s.controller->startTickWatchdog();

    // No lock is needed yet: the predicate and the watcher that share the scope are set up later,
    // in attach().
    if (!options.scopeFile.empty()) s.scope = readScope(options.scopeFile);
    s.networkWs = std::make_shared<ks::ws::NetworkWsNX>(s.networkService);

    const auto tickInterval =
        std::chrono::milliseconds(TickWatchdog::effectiveTickIntervalMs(NXConfig::instance()->serverTickIntervalMs()));
    // Started last, because a constructor that throws does not run the destructor, and a thread
    // left joinable would end the process. The first pass runs at once; the wait follows each
    // pass, so the period is the interval plus the time of the pass.
    s.ticker = std::thread([&s, tickInterval] {
        do {
            try {
                s.controller->tick();
            } catch (const std::exception& error) {
                // An exception leaving the thread function would end the process, so a failed pass
                // is logged and the next one follows.
                NXLOG_WARNING().errorMessage(error.what()).message("http-harness: controller pass failed");
            }
        } while (!s.waitOrStop(tickInterval));
    });
}

HarnessDmxMonitor::~HarnessDmxMonitor() {
    State& s = *state_;
    // The monitor stops (its taps detached, its slot history written) while the controller still ticks;
    // then the ticker ends and the watchdog with it, as the server's runtime does, so that nothing of the
    // teardown counts as a stalled pass.
    if (s.monitor) s.monitor->stop();
    {
        std::lock_guard lock(s.stopMutex);
        // Set under the mutex that waitOrStop holds while it checks the flag, so the wake-up
        // cannot fall between that check and the wait.
        s.stopping = true;
    }
    s.stopWake.notify_all();
    // The watcher calls into the monitor and the ticker into the controller, so both must have
    // ended before those are released.
    if (s.scopeWatcher.joinable()) s.scopeWatcher.join();
    if (s.ticker.joinable()) s.ticker.join();
    s.controller->stopTickWatchdog();
    // The monitor was built over the controller, so this reference to it is dropped first.
    s.monitor.reset();
    s.controller.reset();
}

// Usable before attach(): the handler exists from construction and gets its monitor later.
std::shared_ptr<ks::ws::IWsHandler> HarnessDmxMonitor::networkWs() const { return state_->networkWs; }

// Call it once at most: with a scope file, a second call would assign over a running thread and
// end the process. The server must already have its subscription store and broadcaster, as both
// are dereferenced here.
void HarnessDmxMonitor::attach(ks::http::HttpServer& server) {
    State& s = *state_;
    DmxUniverseMonitor::Config config;
    config.historySink = s.history.get();
    config.historyStableMs = s.options.historyStableMs;
    // Without a scope file the predicate stays unset. Otherwise it reads the current scope at each
    // call, so a reload needs no new monitor.
    if (!s.options.scopeFile.empty()) config.isUniverseInScope = [&s](int universe) { return s.inScope(universe); };
    s.monitor = std::make_shared<DmxUniverseMonitor>(s.live, *s.controller, *server.getWsSubscriptionStore(),
                                                     *server.getWsBroadcaster(), config);
    s.monitor->start();
    // Handed to the network handler directly, as the server's forwarder does.
    s.networkWs->setDmxUniverseMonitor(s.monitor);

    if (s.options.scopeFile.empty()) return;
    s.scopeWatcher = std::thread([&s] {
        // The error_code overloads make a missing file an ordinary state instead of an exception.
        std::error_code ec;
        auto stamp = std::filesystem::last_write_time(s.options.scopeFile, ec);
        bool existed = !ec;
        while (!s.waitOrStop(std::chrono::milliseconds(100))) {
            std::error_code now;
            const auto current = std::filesystem::last_write_time(s.options.scopeFile, now);
            const bool exists = !now;
            // Nothing changed if the file is still missing, or still there with the same time.
            // Appearing, disappearing and a new time each cause a reload; disappearing opens all
            // universes again.
            if (exists == existed && (!exists || current == stamp)) continue;
            existed = exists;
            stamp = current;
            // The file is read before the lock is taken, so slow file access does not hold up
            // inScope().
            auto scope = readScope(s.options.scopeFile);
            {
                std::lock_guard lock(s.scopeMutex);
                s.scope = std::move(scope);
            }
            // Called after the new scope is in place and the lock released: the predicate takes
            // the same mutex, so a monitor asking it from within this call would otherwise
            // deadlock.
            s.monitor->notifyAuthorizationChanged();
        }
    });
}

} // namespace harness
