/*
 * Opens and closes the network runtime for a saved rig or for discovery, and builds the state
 * document that clients poll. A start does its checks first, then stops a running runtime, sets
 * the universe scope, starts the host and opens a discovery window. The end of that window arrives
 * through a callback carrying the generation it was opened with, so a late report from an older
 * window is dropped. lifecycleMutex_ is held across a whole start, stop or retry, stateMutex_ just
 * for short reads and writes of the state fields. Starting or stopping the runtime also marks a
 * live-data reset, which runs as the operation ends.
 */
#include "runtime/RigRuntimeService.h"

#include <map>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "db/RigRepository.h"
#include "db/TimeUtils.h"
#include "dmx/ObservedDmxUniverseMonitor.h"
#include "foundation/NXLogging.h"
#include "foundation/SessionContext.h"
#include "runtime/KorvSetRuntimeHost.h"
#include "runtime/LazyDeviceController.h"
#include "runtime/LazyNetworkManagers.h"
#include "runtime/RigUniverseScope.h"

namespace {

constexpr const char* kPlatformLockMessage =
    "This KorvSet runs its venue itself. It cannot be started or stopped from here.";
// Serves both as the exception text and as the "error" that later polls show; the real cause goes
// to the log.
constexpr const char* kStartupFailed = "Runtime startup failed";
// Universes seen within this age are listed by discoveryUniverses().
constexpr std::int64_t kDiscoveryUniverseMaxAgeSeconds = 20;
// Art-Net universe 0x7FFF: seen on the wire as a placeholder, never a real universe of a rig.
constexpr std::uint16_t kArtNetPlaceholderUniverse = 0x7FFF;

// The rig repository of a service built without one: no rigs.
class EmptyRigRepository final : public IRigRepository {
public:
    nlohmann::json list() const override { return nlohmann::json::array(); }
    // Nothing is ever found, so an active start is refused before it touches a running runtime.
    std::optional<nlohmann::json> load(const std::string&) const override { return std::nullopt; }
    std::optional<nlohmann::json> create(const std::string&, const std::string&,
                                         const std::vector<std::int32_t>&) const override {
        return std::nullopt;
    }
    bool update(const std::string&, const std::string&, const std::string&,
                const std::vector<std::int32_t>&) const override {
        return false;
    }
    bool remove(const std::string&) const override { return false; }
    bool markOpened(const std::string&, const std::string&) const override { return false; }
};

EmptyRigRepository& emptyRigRepository() {
    // Built during the service's own constructor at the latest and destroyed at program exit, so
    // the reference kept in rigs_ outlives the service.
    static EmptyRigRepository repository;
    return repository;
}

const char* runtimeStateWord(KorvSetRuntimeHost::State state) {
    switch (state) {
    case KorvSetRuntimeHost::State::Idle: return "idle";
    case KorvSetRuntimeHost::State::Starting: return "starting";
    case KorvSetRuntimeHost::State::Running: return "running";
    case KorvSetRuntimeHost::State::Stopping: return "stopping";
    // Any state not named above also reads as "failed".
    default: return "failed";
    }
}

// Rethrows to get the type back. The pointer must not be null, so call it with
// std::current_exception() from inside a catch block.
std::string exceptionText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void clearObservations() { ObservedDmxUniverseMonitor::instance().clearObservations(); }

}  // namespace

// Runs a pending live-data reset when the public operation ends, after its locks are released (it is
// declared before them).
class RigRuntimeService::LiveDataResetGuard {
public:
    explicit LiveDataResetGuard(RigRuntimeService& service) : service_(service) {}
    // Runs on a throw too, so a start that fails after stopping the old runtime still resets the
    // live data. The call must not throw: during unwinding that would end the process.
    ~LiveDataResetGuard() { service_.runPendingLiveDataReset(); }
    LiveDataResetGuard(const LiveDataResetGuard&) = delete;
    LiveDataResetGuard& operator=(const LiveDataResetGuard&) = delete;

private:
    RigRuntimeService& service_;
};

RigRuntimeService::RigRuntimeService(KorvSetRuntimeHost& host, LazyNetworkManagers& networkManagers,
                                     LazyDeviceController& deviceController, RigUniverseScope& scope,
                                     IRigRepository& rigs, std::function<void()> liveDataReset,
                                     std::chrono::nanoseconds discoveryWindow)
    : host_(host), networkManagers_(networkManagers), deviceController_(deviceController), scope_(scope), rigs_(rigs),
      liveDataReset_(std::move(liveDataReset)), discoveryWindow_(discoveryWindow) {}

RigRuntimeService::RigRuntimeService(KorvSetRuntimeHost& host, LazyNetworkManagers& networkManagers,
                                     LazyDeviceController& deviceController, RigUniverseScope& scope,
                                     std::function<void()> liveDataReset, std::chrono::nanoseconds discoveryWindow)
    : RigRuntimeService(host, networkManagers, deviceController, scope, emptyRigRepository(), std::move(liveDataReset),
                        discoveryWindow) {}

RigRuntimeService::~RigRuntimeService() {
    try {
        // The registered lambda holds `this`; left in place, a window ending later would call into
        // a destroyed service.
        networkManagers_.setRuntimeDiscoveryWindowFinishedCallback({});
    } catch (...) {
        // The facade never throws for lack of a runtime; a runtime's own failure is of no use here.
    }
}

void RigRuntimeService::runPendingLiveDataReset() noexcept {
    // Taking the flag and clearing it is one atomic step, so two operations ending together do not
    // both run the reset for one mark. A reset that fails is logged and not repeated until another
    // start or stop sets the flag.
    if (!liveDataResetPending_.exchange(false) || !liveDataReset_) return;
    try {
        liveDataReset_();
    } catch (const std::exception& error) {
        NXLOG_ERROR().errorMessage(error.what()).message("Live data reset failed");
    } catch (...) {
        NXLOG_ERROR().message("Live data reset failed");
    }
}

// ---- checks ------------------------------------------------------------------------------------------

void RigRuntimeService::lockRuntimeToPlatform() { lockedToPlatform_.store(true); }

// Unusable entries are skipped, not refused: [3, -1, "5", 8] gives 3 and 8. A rig without a usable
// list gets an assigned scope with nothing selected.
void RigRuntimeService::assignScopeOf(const nlohmann::json& rig) {
    std::vector<std::int32_t> selected;
    if (rig.contains("selectedUniverses") && rig["selectedUniverses"].is_array()) {
        for (const auto& universe : rig["selectedUniverses"]) {
            if (universe.is_number_integer()) {
                // Read as 64 bits so that the range check sees the full number before it is
                // narrowed.
                const std::int64_t value = universe.get<std::int64_t>();
                if (value >= 0 && value <= RigUniverseScope::kMaxUniverseId) {
                    selected.push_back(static_cast<std::int32_t>(value));
                }
            }
        }
    }
    // Anything other than the string "all", a missing scopeMode included, counts as a selection.
    const bool all = rig.contains("scopeMode") && rig["scopeMode"].is_string() && rig["scopeMode"].get<std::string>() == "all";
    scope_.assign(all, selected);
}

bool RigRuntimeService::assignSessionRigScope() {
    const std::string rigId = SessionContext::currentSession().rigId();
    if (rigId.empty()) return false;
    // Keeps a start or stop from changing the scope between the load and the assignment.
    const std::lock_guard lifecycle(lifecycleMutex_);
    const auto rig = rigs_.load(rigId);
    if (!rig) return false;
    assignScopeOf(*rig);
    return true;
}

void RigRuntimeService::requireClientOwnedRuntime() const {
    // start() and stop() make this check; retryDiscovery() and the two shutdown operations do not,
    // so they also work on a locked runtime.
    if (lockedToPlatform_.load()) throw RigRuntimeConflictError(kPlatformLockMessage);
}

void RigRuntimeService::requireSessionUser() const {
    const SessionContext::Snapshot session = SessionContext::currentSession().snapshot();
    // A guest passes without any identity; for others one of user ID, email or name is enough.
    if (session.guest || !session.userId.empty() || !session.userEmail.empty() || !session.userName.empty()) return;
    throw RigRuntimeForbiddenError("A session user is required");
}

// ---- state document ----------------------------------------------------------------------------------

nlohmann::json RigRuntimeService::stateLocked() const {
    // The caller holds stateMutex_. Asking the host here takes its mutex second, which is the
    // agreed order.
    const KorvSetRuntimeHost::State hostState = host_.state();
    nlohmann::json document = nlohmann::json::object();
    document["runtimeState"] = runtimeStateWord(hostState);
    const char* discovery = "idle";
    // An idle host always reports discovery as "idle", whatever discoveryState_ still holds; for
    // example, Complete is hidden once the host is idle.
    if (hostState != KorvSetRuntimeHost::State::Idle) {
        switch (discoveryState_) {
        case DiscoveryState::Idle: discovery = "idle"; break;
        case DiscoveryState::Running: discovery = "running"; break;
        case DiscoveryState::Complete: discovery = "complete"; break;
        default: discovery = "failed"; break;
        }
    }
    document["discoveryState"] = discovery;
    document["generation"] = generation_;
    // Clients get null, not an empty string, when no mode is set; the same goes for the rig.
    document["mode"] = mode_.empty() ? nlohmann::json(nullptr) : nlohmann::json(mode_);
    document["activeRigId"] = activeRigId_.empty() ? nlohmann::json(nullptr) : nlohmann::json(activeRigId_);
    // The service's own error wins over the host's. With neither, the "error" key is left out
    // altogether.
    const std::string error = lastError_.empty() ? host_.lastErrorMessage() : lastError_;
    if (!error.empty()) document["error"] = error;
    return document;
}

nlohmann::json RigRuntimeService::state() const {
    requireSessionUser();
    const std::lock_guard lock(stateMutex_);
    return stateLocked();
}

// ---- start -------------------------------------------------------------------------------------------

nlohmann::json RigRuntimeService::start() { return start(nlohmann::json{{"mode", "discover"}}); }

nlohmann::json RigRuntimeService::start(const nlohmann::json& body) {
    requireSessionUser();
    requireClientOwnedRuntime();
    // contains() has to come before each lookup: operator[] on a const json with a missing key is
    // undefined behaviour. A body with three or more members is refused here too.
    if (!body.is_object() || !body.contains("mode") || !body["mode"].is_string() || body.size() >= 3) {
        throw std::invalid_argument("mode is required");
    }
    const std::string mode = body["mode"].get<std::string>();
    if (mode != "discover" && mode != "active") throw std::invalid_argument("mode must be discover or active");
    // With two members the second must be rigId: {"mode":"active","x":1} stops here, while
    // {"mode":"active"} goes on to the rigId check below.
    if (body.size() == 2 && !body.contains("rigId")) throw std::invalid_argument("request contains unsupported fields");
    const bool active = mode == "active";
    // The key itself is refused in discover mode, even with an empty or null value.
    if (!active && body.contains("rigId")) throw std::invalid_argument("rigId is not allowed in discover mode");
    if (active && (!body.contains("rigId") || !body["rigId"].is_string() || body["rigId"].get<std::string>().empty())) {
        throw std::invalid_argument("rigId is required for active mode");
    }
    // Empty stands for "no rig" from here on, in the comparison below, in the session and in
    // activeRigId_.
    const std::string rigId = active ? body["rigId"].get<std::string>() : std::string();

    LiveDataResetGuard reset(*this);
    const std::lock_guard lifecycle(lifecycleMutex_);

    // Repeating the start of what already runs changes nothing: no restart, no new discovery
    // window, same generation. Two clients opening the same rig at once queue on lifecycleMutex_,
    // and the second gets the state the first one produced.
    if (host_.isRuntimeAvailable()) {
        const std::lock_guard lock(stateMutex_);
        if (mode_ == mode && activeRigId_ == rigId) return stateLocked();
    }

    // Everything that can refuse the request comes before the running runtime is stopped: a refused start
    // leaves the show as it was.
    std::optional<nlohmann::json> rig;
    if (active) {
        rig = rigs_.load(rigId);
        if (!rig) throw RigRuntimeNotFoundError("rig_not_found");
    }

    // This also clears the mode, the rig and the session's rig ID, so the steps below begin from a
    // closed runtime.
    if (host_.isRuntimeAvailable()) stopInternal(active ? "opening rig " + rigId : std::string("opening discover mode"));

    if (active) {
        assignScopeOf(*rig);
    } else {
        scope_.clear();
    }
    clearObservations();
    // Must follow the stop above: the old runtime's teardown saves under the rig the session
    // names, and would otherwise save under the new one.
    SessionContext::currentSession().setRigId(rigId);

    try {
        host_.ensureStarted();
        // Just marks the reset; the guard runs it when start() returns or throws.
        liveDataResetPending_.store(true);
        networkManagers_.applyCallbacksIfReady();
        deviceController_.applyCallbackIfReady();
        {
            // Published after the host and its callbacks are up, so a client polling meanwhile
            // does not see the new mode and rig too early.
            const std::lock_guard lock(stateMutex_);
            mode_ = mode;
            activeRigId_ = rigId;
        }
    } catch (...) {
        const std::string text = exceptionText(std::current_exception());
        NXLOG_ERROR().errorMessage(text).message("Failed to start KorvSet runtime");
        // Cleared before the stop, so the teardown of a half-started runtime has no rig to save
        // server state for. The discovery failure further down uses the opposite order.
        SessionContext::currentSession().setRigId("");
        host_.stop("runtime start failed");
        liveDataResetPending_.store(true);
        scope_.clear();
        clearObservations();
        // Leaves the error in the state document, so clients that poll later see why nothing runs.
        markRuntimeIdle(kStartupFailed);
        {
            const std::lock_guard lock(stateMutex_);
            mode_.clear();
            activeRigId_.clear();
        }
        throw RigRuntimeStartFailedError(kStartupFailed);
    }
    // Only a list's sort order depends on the stamp: a busy or full store must not stop a show that started.
    if (active) {
        try {
            rigs_.markOpened(rigId, TimeUtils::currentTimeStr());
        } catch (...) {
            NXLOG_WARNING()
                .errorMessage(exceptionText(std::current_exception()))
                .kv("rigId", rigId)
                .message("Could not stamp the rig as last opened");
        }
    }

    try {
        beginDiscoveryLocked();
    } catch (...) {
        const std::string text = exceptionText(std::current_exception());
        NXLOG_ERROR().errorMessage(text).message("Failed to start KorvSet discovery");
        // In discover mode the runtime stays up: the caller gets a normal answer with
        // discoveryState "failed" and can use retryDiscovery(). An active rig is closed again and
        // the start fails as a whole.
        if (!active) {
            markDiscoveryFailed(text);
        } else {
            // The session still names the rig, so the teardown saves its server state.
            host_.stop("discovery start failed");
            liveDataResetPending_.store(true);
            scope_.clear();
            clearObservations();
            markRuntimeIdle(kStartupFailed);
            {
                const std::lock_guard lock(stateMutex_);
                mode_.clear();
                activeRigId_.clear();
            }
            SessionContext::currentSession().setRigId("");
            throw RigRuntimeStartFailedError(kStartupFailed);
        }
    }

    // The session may have changed while the runtime was starting. A refusal here withholds the
    // state document but leaves the runtime running.
    requireSessionUser();
    const std::lock_guard lock(stateMutex_);
    return stateLocked();
}

// ---- discovery ---------------------------------------------------------------------------------------

void RigRuntimeService::beginDiscoveryLocked() {
    // The caller holds lifecycleMutex_ but must not hold stateMutex_, which is taken below and is
    // not recursive. Clearing first keeps sightings from before this window out of the universe
    // list.
    clearObservations();
    std::uint64_t generation;
    {
        const std::lock_guard lock(stateMutex_);
        discoveryState_ = DiscoveryState::Running;
        // With generation_ at 4, this window becomes 5 and its callback carries 5. Its completion
        // raises generation_ to 6, so pollers notice both changes.
        ++generation_;
        discoveryGeneration_ = generation_;
        lastError_.clear();
        generation = generation_;
    }
    // State and callback are in place before the window starts, so a window that ends at once
    // still finds itself Running. The generation is captured by value, because the member moves
    // on.
    networkManagers_.setRuntimeDiscoveryWindowFinishedCallback(
        [this, generation] { handleDiscoveryComplete(generation); });
    networkManagers_.startDiscoveryWindow(discoveryWindow_, false);
}

void RigRuntimeService::handleDiscoveryComplete(std::uint64_t generation) {
    const std::lock_guard lock(stateMutex_);
    // Drops reports of windows that were replaced, failed or stopped. If window 5 was stopped and
    // window 8 is open, a late report with 5 does not match 8 and changes nothing.
    if (discoveryState_ != DiscoveryState::Running || discoveryGeneration_ != generation) return;
    discoveryState_ = DiscoveryState::Complete;
    // 0 means no open window; it matches no callback, since the counter is raised before a window
    // takes its number.
    discoveryGeneration_ = 0;
    ++generation_;
}

// Touches the discovery fields alone: host, mode and active rig stay as they are. The text reaches
// clients as "error".
void RigRuntimeService::markDiscoveryFailed(const std::string& text) {
    const std::lock_guard lock(stateMutex_);
    discoveryState_ = DiscoveryState::Failed;
    discoveryGeneration_ = 0;
    lastError_ = text;
    ++generation_;
}

// Unlike stopInternal(), this keeps an error message beside the idle state. It stays until the
// next discovery window or stop clears it.
void RigRuntimeService::markRuntimeIdle(const std::string& text) {
    const std::lock_guard lock(stateMutex_);
    discoveryState_ = DiscoveryState::Idle;
    discoveryGeneration_ = 0;
    lastError_ = text;
    ++generation_;
}

void RigRuntimeService::handleDiscoveryStartFailure(const std::exception& error, const char* message) {
    NXLOG_ERROR().errorMessage(error.what()).message(message);
    markDiscoveryFailed(error.what());
}

nlohmann::json RigRuntimeService::retryDiscovery() {
    requireSessionUser();
    const std::lock_guard lifecycle(lifecycleMutex_);
    if (!host_.isRuntimeAvailable()) throw RigRuntimeConflictError("runtime_busy");
    bool started = false;
    {
        std::unique_lock lock(stateMutex_);
        // A window already running is left alone, and the caller just gets the current state.
        if (discoveryState_ != DiscoveryState::Running) {
            // beginDiscoveryLocked() locks stateMutex_ itself and would deadlock here. No other
            // start can slip into the gap, since lifecycleMutex_ is still held.
            lock.unlock();
            started = true;
            try {
                beginDiscoveryLocked();
            } catch (const std::exception& error) {
                // The failure is reported as state "failed" in a normal answer, not as an
                // exception.
                handleDiscoveryStartFailure(error, "Failed to retry KorvSet discovery");
            }
        }
    }
    if (started) requireSessionUser();
    const std::lock_guard lock(stateMutex_);
    return stateLocked();
}

nlohmann::json RigRuntimeService::discoveryUniverses() const {
    requireSessionUser();
    {
        const std::lock_guard lock(stateMutex_);
        // Mode and host are checked under the lock, which is released before the monitor is read.
        if (mode_ != "discover" || host_.state() != KorvSetRuntimeHost::State::Running) {
            throw RigRuntimeConflictError("runtime_busy");
        }
    }
    const ObservedDmxUniverseMonitor::Snapshot snapshot =
        ObservedDmxUniverseMonitor::instance().snapshot(kDiscoveryUniverseMaxAgeSeconds);
    // The map and set merge and sort: universe 1 seen over both protocols becomes one entry with
    // ["artnet","sacn"], and entries come in ascending order.
    std::map<std::uint16_t, std::set<std::string>> universes;
    for (const auto& entry : snapshot.artNet) {
        // The placeholder is dropped for Art-Net alone; sACN universe 32767 is still listed.
        if (entry.universe != kArtNetPlaceholderUniverse) universes[entry.universe].insert("artnet");
    }
    for (const auto& entry : snapshot.sacn) universes[entry.universe].insert("sacn");
    nlohmann::json result = nlohmann::json::array();
    for (const auto& [universe, protocols] : universes) {
        result.push_back({{"universeId", universe}, {"protocols", protocols}});
    }
    return result;
}

// ---- stop --------------------------------------------------------------------------------------------

nlohmann::json RigRuntimeService::stopInternal(std::string_view reason) {
    // The caller holds lifecycleMutex_ and not stateMutex_. The state is read before the stop
    // because it decides below whether the generation rises.
    const KorvSetRuntimeHost::State before = host_.state();
    clearObservations();
    // The session still names the open rig, so the teardown saves its server state.
    host_.stop(reason);
    liveDataResetPending_.store(true);
    scope_.clear();
    // Cleared a second time, since traffic may still have been observed while the host was
    // stopping.
    clearObservations();
    {
        const std::lock_guard lock(stateMutex_);
        discoveryState_ = DiscoveryState::Idle;
        discoveryGeneration_ = 0;
        lastError_.clear();
        // Stopping an idle runtime leaves the generation alone, so pollers see no false change.
        if (before != KorvSetRuntimeHost::State::Idle) ++generation_;
    }
    // Not before host_.stop(), which still needs the rig's name.
    SessionContext::currentSession().setRigId("");
    const std::lock_guard lock(stateMutex_);
    mode_.clear();
    activeRigId_.clear();
    return stateLocked();
}

nlohmann::json RigRuntimeService::stop() {
    requireSessionUser();
    requireClientOwnedRuntime();
    LiveDataResetGuard reset(*this);
    const std::lock_guard lifecycle(lifecycleMutex_);
    return stopInternal("stop requested by a client");
}

nlohmann::json RigRuntimeService::shutdownForSession() {
    // Neither a session user nor the platform lock is checked here.
    LiveDataResetGuard reset(*this);
    const std::lock_guard lifecycle(lifecycleMutex_);
    return stopInternal("server shutdown");
}

bool RigRuntimeService::shutdownIfInactiveForSession() {
    LiveDataResetGuard reset(*this);
    const std::lock_guard lifecycle(lifecycleMutex_);
    {
        const std::lock_guard lock(stateMutex_);
        // False means an open rig was left running. A leftover "active" mode whose runtime is no
        // longer available does not count and is cleaned up below. In the other cases the result
        // is true, even if nothing was running.
        if (mode_ == "active" && host_.isRuntimeAvailable()) return false;
    }
    stopInternal("session user changed");
    return true;
}

// ---- questions ---------------------------------------------------------------------------------------

bool RigRuntimeService::isIdle() const { return host_.state() == KorvSetRuntimeHost::State::Idle; }

bool RigRuntimeService::isActive() const {
    const std::lock_guard lock(stateMutex_);
    // The mode alone is not enough, because it can outlast a runtime that went away by itself.
    return mode_ == "active" && host_.isRuntimeAvailable();
}

std::string RigRuntimeService::activeRigId() const {
    // The lock covers the copy, so the caller gets a whole string even during a start or stop. It
    // is empty in discover mode.
    const std::lock_guard lock(stateMutex_);
    return activeRigId_;
}
