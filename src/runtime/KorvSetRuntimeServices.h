#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

class NXNetworkLinkManagerInterface;
class NXNetworkLinkPersistenceInterface;
class NXController;
class INetworkManagers;
class INetworkController;
class IDeviceController;
class IProtocolErrorRegistry;
class IPortConflictRegistry;

// The bundle of one running network runtime: the host link manager, the controller with its protocol
// managers, the network and device controllers, the live DMX universe monitor, the command layer and the
// tick thread. The runtime factory of the bootstrap builds it (one shared allocation) and fills every
// member; KorvSetRuntimeHost owns it while it runs and hands it out through RuntimeHandle.
//
// Members are public because the factory fills them and the facades read them; after the factory has
// returned nobody but stop() changes them, and nobody reads them without a RuntimeHandle (accessMutex
// shared), except the tick thread, which stop() joins before it takes accessMutex exclusively.
struct KorvSetRuntimeServices {
    KorvSetRuntimeServices();
    // Runs stop() (a no-op when it already ran), then destroys the synchronisation members.
    ~KorvSetRuntimeServices();
    KorvSetRuntimeServices(const KorvSetRuntimeServices&) = delete;
    KorvSetRuntimeServices& operator=(const KorvSetRuntimeServices&) = delete;

    // The fixed teardown (every labelled step guarded and logged as "KorvSet runtime cleanup step
    // failed"). Idempotent: only the first call does anything. Waits for every RuntimeHandle on the bundle
    // to be released; never call it from the tick thread or from a thread that holds a handle on it.
    void stop();

    // Owned host link list (shared: the platform's factory hands it over as a shared pointer; nobody else
    // keeps a reference). Its persistence side (the same object, or null) is networkLinkPersistence.
    std::shared_ptr<NXNetworkLinkManagerInterface> networkLinkManager;
    NXNetworkLinkPersistenceInterface* networkLinkPersistence = nullptr;
    // Owned controller (shared for the same reason).
    std::shared_ptr<NXController> controller;
    std::shared_ptr<INetworkManagers> networkManagers;
    std::shared_ptr<INetworkController> networkController;
    std::shared_ptr<IDeviceController> deviceController;
    // Saves the open rig's server state with reason USER (the factory binds
    // NetworkController::saveServerState); the teardown calls it only while the session names a rig.
    std::function<void()> saveServerState;
    // The live DMX universe monitor (an area above this one), type-erased, with the callable that stops it
    // (clears its running flag, joins its worker, disconnects its outputs). Both filled by the factory.
    std::shared_ptr<void> dmxUniverseMonitor;
    std::function<void()> stopDmxUniverseMonitor;
    // The network controller's registries, copied out for the facades; not owned, may be null.
    IProtocolErrorRegistry* protocolErrorRegistry = nullptr;
    IPortConflictRegistry* portConflictRegistry = nullptr;
    // Shuts the command coordinator down; may be empty.
    std::function<void()> commandShutdown;
    // Further runtime objects (the command layer), released last to first.
    std::vector<std::shared_ptr<void>> keepAlive;

    // The tick thread loops while `running`; it waits on tickWake under tickMutex between passes.
    std::atomic<bool> running{false};
    // Only the tick thread's wait between passes (with `tickWake`) and `tickAwaitsWork`; not the controller's tick
    // lock: no pass runs under it.
    std::mutex tickMutex;
    std::condition_variable tickWake;
    // Under tickMutex: set while the tick thread waits for work or a planned pass beyond the next interval,
    // clear while it runs a pass or waits for one that a wake cannot bring sooner (none is then sent).
    bool tickAwaitsWork = false;
    std::thread tickThread;

    // Held shared by every RuntimeHandle, exclusively by stop() from the wait for the last handle to the
    // end of the teardown.
    std::shared_mutex accessMutex;
    // Set once by stop(); from then on no new handle is granted.
    std::atomic<bool> stopped{false};
};
