#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "runtime/RigRuntimeErrors.h"

class KorvSetRuntimeHost;
class LazyNetworkManagers;
class LazyDeviceController;
class RigUniverseScope;
class IRigRepository;

// The one place through which clients open and close the network runtime: "discover" mode (no rig) or
// "active" mode (a saved rig), each with one discovery window, and the state document clients poll:
//   {"runtimeState", "discoveryState", "generation", "mode", "activeRigId", "error"?}
//
// Errors: RigRuntimeForbiddenError (no session user), RigRuntimeConflictError (platform lock,
// "runtime_busy"), RigRuntimeNotFoundError ("rig_not_found"), RigRuntimeStartFailedError ("Runtime
// startup failed"), std::invalid_argument for a malformed start body.
//
// Threads: request threads call the public operations; the discovery-complete report arrives on the tick
// thread (or on the thread that stops a window early). Lock order: lifecycleMutex_ → stateMutex_ → the
// host's mutex. stateMutex_ is never held while the host starts or stops, while discovery starts, or
// while the repository or the monitor runs. The live-data reset runs after every start and stop the
// service makes, once the operation has released all of the service's mutexes.
class RigRuntimeService {
public:
    static constexpr std::chrono::seconds kDefaultDiscoveryWindow{40};

    RigRuntimeService(KorvSetRuntimeHost& host, LazyNetworkManagers& networkManagers,
                      LazyDeviceController& deviceController, RigUniverseScope& scope, IRigRepository& rigs,
                      std::function<void()> liveDataReset, std::chrono::nanoseconds discoveryWindow);
    // Without a rig repository: discover mode only (every active start is "rig_not_found").
    RigRuntimeService(KorvSetRuntimeHost& host, LazyNetworkManagers& networkManagers,
                      LazyDeviceController& deviceController, RigUniverseScope& scope,
                      std::function<void()> liveDataReset, std::chrono::nanoseconds discoveryWindow);
    // Removes the service's discovery-window callback from the network-managers facade.
    ~RigRuntimeService();
    RigRuntimeService(const RigRuntimeService&) = delete;
    RigRuntimeService& operator=(const RigRuntimeService&) = delete;

    nlohmann::json start(const nlohmann::json& body);
    // start({"mode":"discover"})
    nlohmann::json start();
    nlohmann::json stop();
    nlohmann::json state() const;
    nlohmann::json retryDiscovery();
    // [{"universeId": n, "protocols": ["artnet", "sacn"]}, ...] seen in the last 20 s, discover mode only.
    nlohmann::json discoveryUniverses() const;

    bool isIdle() const;
    bool isActive() const;
    std::string activeRigId() const;

    nlohmann::json shutdownForSession();
    bool shutdownIfInactiveForSession();

    void lockRuntimeToPlatform();
    // A runtime the platform starts itself runs the session's rig (set by the platform): its universe
    // scope is assigned as a start of that rig assigns it, so that its universes can be subscribed and
    // written. False (nothing changed) when the session names no rig or the rig is not stored.
    bool assignSessionRigScope();
    void requireClientOwnedRuntime() const;
    void requireSessionUser() const;

private:
    enum class DiscoveryState : std::int32_t { Idle = 0, Running = 1, Complete = 2, Failed = 3 };

    nlohmann::json stateLocked() const;
    void beginDiscoveryLocked();
    void handleDiscoveryComplete(std::uint64_t generation);
    void handleDiscoveryStartFailure(const std::exception& error, const char* message);
    void markDiscoveryFailed(const std::string& text);
    void markRuntimeIdle(const std::string& text);
    // `reason` goes into the runtime's stop lines.
    nlohmann::json stopInternal(std::string_view reason);
    void runPendingLiveDataReset() noexcept;
    class LiveDataResetGuard;

    KorvSetRuntimeHost& host_;
    LazyNetworkManagers& networkManagers_;
    LazyDeviceController& deviceController_;
    RigUniverseScope& scope_;
    void assignScopeOf(const nlohmann::json& rig);
    IRigRepository& rigs_;
    std::function<void()> liveDataReset_;
    std::chrono::nanoseconds discoveryWindow_;

    // Serialises start, stop and mode changes; first in the runtime order (then `stateMutex_`, then
    // the host's mutex).
    std::mutex lifecycleMutex_;
    // Guards the discovery state and the members below; taken after `lifecycleMutex_`, before the
    // host's mutex; the live-data reset runs with it released.
    mutable std::mutex stateMutex_;
    DiscoveryState discoveryState_ = DiscoveryState::Idle;
    std::uint64_t generation_ = 0;
    std::uint64_t discoveryGeneration_ = 0;
    std::string lastError_;
    std::string mode_;
    std::string activeRigId_;
    // Written once at start-up; read on request threads.
    std::atomic<bool> lockedToPlatform_{false};
    // Set after a start or stop of the runtime; the live-data reset runs once the lifecycle mutex is released.
    std::atomic<bool> liveDataResetPending_{false};
};
