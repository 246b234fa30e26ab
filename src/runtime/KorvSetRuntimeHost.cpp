/*
 * Starts and stops one bundle of runtime services and keeps it usable while threads work with it.
 * ensureStarted runs the factory and stores the bundle; acquire wraps it in a handle that holds
 * the bundle's accessMutex shared. stop takes the bundle from the host and has it tear itself
 * down, which first refuses new handles and then waits for those in flight. A thread-local mark
 * lets a thread nest handles under one lock, and bars it from starting or stopping the runtime
 * meanwhile.
 */
#include "runtime/KorvSetRuntimeHost.h"

#include <cassert>

#include "controller/NXController.h"
#include "controllers/IDeviceController.h"
#include "controllers/INetworkController.h"
#include "devicemodel/INetworkManagers.h"
#include "foundation/NXLogging.h"
#include "foundation/SessionContext.h"
#include "net/NXNetworkLinkManagerInterface.h"

namespace {

// The bundle this thread already holds through a handle (or scope), and how many marked handles of this
// thread are alive for it.
thread_local KorvSetRuntimeServices* activeRuntime = nullptr;
thread_local std::int32_t activeRuntimeDepth = 0;

// Contains the exception of a step so that the steps after it still run, and so that stop() can be
// called from the destructor.
template <typename Action>
void runCleanupStep(const char* label, Action&& action) noexcept {
    try {
        action();
    } catch (const std::exception& error) {
        NXLOG_ERROR().kv("step", label).errorMessage(error.what()).message("KorvSet runtime cleanup step failed");
    } catch (...) {
        NXLOG_ERROR().kv("step", label).message("KorvSet runtime cleanup step failed");
    }
}

}  // namespace

// ---- KorvSetRuntimeServices ------------------------------------------------------------------------

KorvSetRuntimeServices::KorvSetRuntimeServices() = default;

KorvSetRuntimeServices::~KorvSetRuntimeServices() { stop(); }

void KorvSetRuntimeServices::stop() {
    // Set before anything is torn down, so that a thread without a handle is refused one from here
    // on. A second caller returns at once, even while the first is still at work.
    if (stopped.exchange(true)) return;

    if (stopDmxUniverseMonitor) runCleanupStep("dmxUniverseMonitor.stop", [&] { stopDmxUniverseMonitor(); });

    {
        // Under tickMutex, so a tick thread between its check of `running` and its wait cannot miss the wake.
        const std::lock_guard tickLock(tickMutex);
        running.exchange(false);
    }
    tickWake.notify_all();
    // Joined before the exclusive lock is taken: a tick waiting for shared access could not finish
    // while this thread held the mutex, and the join would never return.
    if (tickThread.joinable()) runCleanupStep("tickThread.join", [&] { tickThread.join(); });

    // Waits for every handle in flight; no new one is granted since `stopped` was set.
    const std::unique_lock exclusive(accessMutex);

    if (networkManagers) {
        runCleanupStep("networkManagers.clearDiscoveryWindowFinishedCallback",
                       [&] { networkManagers->setDiscoveryWindowFinishedCallback({}); });
        runCleanupStep("networkManagers.stopDiscoveryWindow", [&] { networkManagers->stopDiscoveryWindow(); });
        runCleanupStep("networkManagers.clearPollers", [&] { networkManagers->clearPollers(); });
    }
    if (deviceController) {
        runCleanupStep("deviceController.clearFirmwareUpdateSessionChangedCallback",
                       [&] { deviceController->clearFirmwareUpdateSessionChangedCallback(); });
    }
    if (commandShutdown) runCleanupStep("commands.shutdown", [&] { commandShutdown(); });
    dmxUniverseMonitor.reset();
    stopDmxUniverseMonitor = nullptr;
    // Saved while the network controller still exists, after the polling and command shutdown
    // steps, and only when the session has a rig id.
    if (networkController && saveServerState && !SessionContext::currentSession().rigId().empty()) {
        runCleanupStep("networkController.saveServerState", [&] { saveServerState(); });
    }

    protocolErrorRegistry = nullptr;
    portConflictRegistry = nullptr;
    saveServerState = nullptr;
    networkController.reset();
    networkManagers.reset();
    controller.reset();
    deviceController.reset();
    commandShutdown = nullptr;
    while (!keepAlive.empty()) keepAlive.pop_back();
    networkLinkPersistence = nullptr;
    networkLinkManager.reset();
}

// ---- RuntimeHandle ---------------------------------------------------------------------------------

RuntimeHandle::RuntimeHandle(std::shared_ptr<KorvSetRuntimeServices> services, bool required) {
    // Null means that the host has no bundle to give. `required` chooses between an exception and
    // an empty handle, here and at the two checks of `stopped`.
    if (!services) {
        if (required) throw KorvSetRuntimeUnavailableError();
        return;
    }
    KorvSetRuntimeServices* bundle = services.get();
    // A thread must not lock a shared mutex twice, and could block for ever behind a stop()
    // waiting for the exclusive lock. The nested handle therefore holds no lock and relies on the
    // outer one outliving it. It is granted even once `stopped` is set, because the outer handle
    // still holds the teardown back.
    if (activeRuntime == bundle) {
        // An outer handle of this thread holds the lock already.
        services_ = std::move(services);
        ++activeRuntimeDepth;
        marksThread_ = true;
        markedOn_ = std::this_thread::get_id();
        return;
    }
    // Read before asking for the lock: a request thread never waits out a teardown that holds it.
    if (bundle->stopped.load()) {
        if (required) throw KorvSetRuntimeUnavailableError();
        return;
    }
    std::shared_lock lock(bundle->accessMutex);
    // Checked again because a stop() may have run its whole teardown while this thread waited for
    // the lock.
    if (bundle->stopped.load()) {
        lock.unlock();
        if (required) throw KorvSetRuntimeUnavailableError();
        return;
    }
    lock_ = std::move(lock);
    services_ = std::move(services);
    if (activeRuntime == nullptr) {
        activeRuntime = bundle;
        activeRuntimeDepth = 1;
        marksThread_ = true;
        markedOn_ = std::this_thread::get_id();
    }
}

RuntimeHandle::RuntimeHandle(RuntimeHandle&& other) noexcept
    : services_(std::move(other.services_)),
      lock_(std::move(other.lock_)),
      marksThread_(other.marksThread_),
      markedOn_(other.markedOn_) {
    // A moved-from shared_lock owns nothing, but a copied bool stays true. Left set, it would make
    // both handles count the depth down, and an outer handle's mark could vanish early.
    other.marksThread_ = false;
}

RuntimeHandle& RuntimeHandle::operator=(RuntimeHandle&& other) noexcept {
    if (this != &other) {
        release();
        services_ = std::move(other.services_);
        lock_ = std::move(other.lock_);
        marksThread_ = other.marksThread_;
        markedOn_ = other.markedOn_;
        other.marksThread_ = false;
    }
    return *this;
}

RuntimeHandle::~RuntimeHandle() { release(); }

void RuntimeHandle::release() noexcept {
    // With an outer and a nested handle the depth is 2: the first release leaves 1 and the mark in
    // place, the second reaches 0 and clears it.
    if (marksThread_) {
        marksThread_ = false;
        if (markedOn_ != std::this_thread::get_id()) {
            // The records of this thread are not the ones the handle counts in; the taking thread's stay
            // set (its later starts and stops are refused) rather than be corrupted here.
            NXLOG_ERROR().message("Runtime handle released on another thread than the one that took it");
            assert(!"a runtime handle is released on the thread that took it");
        } else if (--activeRuntimeDepth <= 0) {
            activeRuntimeDepth = 0;
            activeRuntime = nullptr;
        }
    }
    // Unlocked before the reference is dropped: the mutex lives in the bundle, and if this is the
    // last reference, the destructor's stop() may ask for the exclusive lock.
    if (lock_.owns_lock()) lock_.unlock();
    lock_ = {};
    services_.reset();
}

bool RuntimeHandle::currentThreadHoldsRuntime() noexcept { return activeRuntime != nullptr; }

// ---- KorvSetRuntimeHost ----------------------------------------------------------------------------

KorvSetRuntimeHost::KorvSetRuntimeHost(Factory factory) : factory_(std::move(factory)) {}

bool KorvSetRuntimeHost::isRuntimeAvailable() const {
    const std::lock_guard lock(mutex_);
    return state_ == State::Running && services_ != nullptr;
}

KorvSetRuntimeHost::State KorvSetRuntimeHost::state() const {
    const std::lock_guard lock(mutex_);
    return state_;
}

std::uint64_t KorvSetRuntimeHost::generation() const {
    const std::lock_guard lock(mutex_);
    return generation_;
}

std::string KorvSetRuntimeHost::lastErrorMessage() const {
    std::exception_ptr error;
    {
        const std::lock_guard lock(mutex_);
        error = lastError_;
    }
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Runtime startup failed";
    }
}

// The pointer keeps the bundle alive but does not hold off its teardown; that takes a handle.
std::shared_ptr<KorvSetRuntimeServices> KorvSetRuntimeHost::runtime() const {
    const std::lock_guard lock(mutex_);
    return services_;
}

std::shared_ptr<KorvSetRuntimeServices> KorvSetRuntimeHost::requireRuntime() const {
    auto services = runtime();
    if (!services) throw KorvSetRuntimeUnavailableError();
    return services;
}

void KorvSetRuntimeHost::refuseOnHandleThread(const char* operation) const {
    // Such a call could wait for itself: stop() waits for this thread's shared lock to go, and
    // ensureStarted may wait for a stop that does.
    if (!RuntimeHandle::currentThreadHoldsRuntime()) return;
    NXLOG_ERROR().kv("operation", operation).message("KorvSet runtime start or stop refused on a thread that holds it");
    throw std::logic_error(std::string("KorvSetRuntimeHost::") + operation +
                           " called on a thread that holds a runtime handle");
}

std::shared_ptr<KorvSetRuntimeServices> KorvSetRuntimeHost::ensureStarted() {
    refuseOnHandleThread("ensureStarted");
    std::unique_lock lock(mutex_);
    stateChanged_.wait(lock, [&] { return state_ != State::Stopping; });
    if (state_ == State::Running) return services_;
    if (state_ == State::Failed) lastError_ = nullptr;
    if (state_ == State::Starting) {
        stateChanged_.wait(lock, [&] { return state_ != State::Starting; });
        return sharedStartOutcome(state_, services_, lastError_);
    }
    // Set before the mutex is released, so that callers arriving while the factory runs wait for
    // its outcome, and state() and runtime() can still answer.
    state_ = State::Starting;
    lock.unlock();

    std::shared_ptr<KorvSetRuntimeServices> services;
    try {
        if (!factory_) throw std::bad_function_call();
        services = factory_();
    } catch (...) {
        lock.lock();
        lastError_ = std::current_exception();
        services_.reset();
        state_ = State::Failed;
        lock.unlock();
        stateChanged_.notify_all();
        throw;
    }
    lock.lock();
    services_ = services;
    state_ = State::Running;
    ++generation_;
    lock.unlock();
    stateChanged_.notify_all();
    return services;
}

// The state may have moved on before the waiter got the mutex back: a start that succeeded and was
// stopped at once shows Stopping or Idle, which ends in the unavailable error.
std::shared_ptr<KorvSetRuntimeServices> KorvSetRuntimeHost::sharedStartOutcome(
    State woken, std::shared_ptr<KorvSetRuntimeServices> services, const std::exception_ptr& error) {
    if (woken == State::Running) return services;
    if (woken == State::Failed && error) std::rethrow_exception(error);
    throw KorvSetRuntimeUnavailableError();
}

void KorvSetRuntimeHost::stop(std::string_view reason) {
    refuseOnHandleThread("stop");
    std::unique_lock lock(mutex_);
    stateChanged_.wait(lock, [&] { return state_ != State::Starting; });
    stateChanged_.wait(lock, [&] { return state_ != State::Stopping; });
    if (state_ == State::Idle) return;
    std::shared_ptr<KorvSetRuntimeServices> taken = std::move(services_);
    services_.reset();
    const std::uint64_t generation = generation_;
    state_ = State::Stopping;
    lock.unlock();

    if (taken) {
        NXLOG_INFO().kv("reason", reason).kv("generation", generation).message("Stopping KorvSet runtime");
        // Runs without the host's mutex, since it lasts until the last handle in flight is
        // released.
        taken->stop();
        NXLOG_INFO().kv("reason", reason).kv("generation", generation).message("KorvSet runtime stopped");
    }

    // Also reached after a failed start, with nothing to tear down: the call then just clears the
    // error and goes back to Idle.
    lock.lock();
    lastError_ = nullptr;
    state_ = State::Idle;
    lock.unlock();
    stateChanged_.notify_all();
    // Normally the last reference: the bundle's destructor runs here, its stop() returns at once.
    taken.reset();
}

// The bundle can be stopped between runtime() and the handle's constructor, which is why the
// constructor checks `stopped` itself.
RuntimeHandle KorvSetRuntimeHost::acquire() const { return RuntimeHandle(runtime(), false); }

RuntimeHandle KorvSetRuntimeHost::requireAcquire() const { return RuntimeHandle(runtime(), true); }

std::shared_ptr<void> KorvSetRuntimeHost::acquireScope() const {
    RuntimeHandle handle = acquire();
    if (!handle) return {};
    // The shared_ptr<void> still destroys a RuntimeHandle, so its last copy has to be dropped on
    // the thread that called this.
    return std::make_shared<RuntimeHandle>(std::move(handle));
}

const char* toString(KorvSetRuntimeHost::State state) {
    switch (state) {
    case KorvSetRuntimeHost::State::Idle: return "idle";
    case KorvSetRuntimeHost::State::Starting: return "starting";
    case KorvSetRuntimeHost::State::Running: return "running";
    case KorvSetRuntimeHost::State::Stopping: return "stopping";
    default: return "failed";
    }
}
