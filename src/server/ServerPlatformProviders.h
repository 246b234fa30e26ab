#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/RuntimeControlHandlers.h"
#include "server/RuntimeMode.h"
#include "server/ServerBootstrapOptions.h"

class AcnCid;
class NXConfig;
// Types of the areas that plug into these hooks; only the programs that set a hook need them complete.
class NXX86NetworkLinkManager;
class NXController;
class NetworkController;
class NetworkSetService;
class Rideduvez;
struct SensorSample;
namespace ks::http {
class IAlertService;
}

// The hooks through which a program plugs its platform into the shared server core, and three switches
// between production and simulated behaviour. Every hook may be empty except the two factories, which
// validate() requires. Hooks run on the threads named beside them and must do their own locking.
struct ServerPlatformProviders {
    // The two factories return owning pointers; shared_ptr because its type may stay incomplete here.
    // Builds the host link manager; called by the runtime factory each time it builds a runtime.
    std::function<std::shared_ptr<NXX86NetworkLinkManager>()> createNetworkLinkManager;
    // Builds the controller with the installation's LLRP CID (metadata "llrp_cid"); called by the runtime
    // factory each time it builds a runtime.
    std::function<std::shared_ptr<NXController>(const ServerBootstrapOptions&, NXConfig&, const AcnCid& llrpCid)>
        createController;
    // Tick thread: every pass while the runtime runs, after the link refresh, before the controller tick.
    std::function<void()> beforeControllerTick;
    // Tick thread: first step of every pass; the pass waits for it.
    std::function<void()> beforeTickPass;
    // Tick thread, after every pass: the earliest monotonic time (the process time source, µs) at which
    // the two hooks above have work; empty when they have none planned. Work they get from another thread
    // must then wake the tick thread (ks::tickwake::request). Without it the hooks are due at every pass.
    std::function<std::optional<std::int64_t>()> tickHooksDueUs;
    // Main thread: once the HTTP server has returned, before the runtime is stopped.
    std::function<void()> onHttpServerStopped;
    // Main thread: right after the runtime has been stopped at the end of a run.
    std::function<void()> onRuntimeStopped;
    // Main thread: right after the database store is opened, before any history component uses it; called
    // without the store lock, so that the hook can take its own locks before it.
    std::function<void(Rideduvez&)> onDatabaseOpened;
    // Signal relay thread: a shutdown signal arrived; runs after the background probes are stopped and
    // before the state is saved and the runtime stopped (a paused tick thread must be released first).
    std::function<void()> onShutdownRequested;
    // Runtime factory: once the network controller has initialised its network interfaces.
    std::function<void(const std::shared_ptr<NetworkController>&)> onNetworkControllerCreated;
    // Main thread: right after the network-set service is built.
    std::function<void(const std::shared_ptr<NetworkSetService>&)> onNetworkSetServiceCreated;
    // Main thread (as the HTTP server starts): the alert service was built; the hook may keep it to make
    // the monitor reload its rig later.
    std::function<void(const std::shared_ptr<ks::http::IAlertService>&)> onAlertServiceCreated;
    // Handed to the network controller when it is created.
    std::function<std::optional<std::string>(const std::string&)> resolveDeviceId;
    // The device service's source of recorded sensor samples: device id, sensor number, time bound (ms).
    std::function<std::vector<SensorSample>(const std::string& deviceId, int sensor, std::int64_t sinceMs)>
        recordedSensorHistory;
    // Served by the HTTP server; all four empty in production.
    ks::RuntimeControlHandlers runtimeControls;
    bool demoLifecycleEnabled = false;
    RuntimeMode runtimeMode = RuntimeMode::OnDemand;
    bool alertsRequireSessionUser = true;

    // Throws std::invalid_argument naming the first required factory that is empty.
    void validate() const;
};
