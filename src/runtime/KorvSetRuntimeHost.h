#pragma once
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/KorvSetRuntimeServices.h"

// The one error of a missing runtime, whatever the real state (idle, starting, stopping, failed).
class KorvSetRuntimeUnavailableError : public std::runtime_error {
public:
    KorvSetRuntimeUnavailableError() : std::runtime_error("KorvSet runtime is starting") {}
};

// A shared lock on a running bundle for one call or request: while it lives the bundle is not torn down
// (the teardown waits for it), and a bundle that is stopping grants no new handle.
//
// A handle belongs to the thread that made it and is released there. A thread that already holds a
// handle on the same bundle gets a nested handle that takes no lock of its own (a per-thread record
// tells), so nested facade calls never block on their own bundle while a teardown waits. Nested handles
// end before the outer one. A handle (or scope) released on another thread would leave the taking
// thread's record set for good and unlock the shared lock where it was not taken: that release logs
// "Runtime handle released on another thread" and leaves the records alone (a debug build aborts).
class RuntimeHandle {
public:
    RuntimeHandle() = default;
    // Empty when `services` is empty or stopping; with `required`, throws KorvSetRuntimeUnavailableError
    // instead. Never waits while the bundle is stopping (the flag is read before the lock is asked for).
    RuntimeHandle(std::shared_ptr<KorvSetRuntimeServices> services, bool required);
    RuntimeHandle(RuntimeHandle&& other) noexcept;
    RuntimeHandle& operator=(RuntimeHandle&& other) noexcept;
    RuntimeHandle(const RuntimeHandle&) = delete;
    RuntimeHandle& operator=(const RuntimeHandle&) = delete;
    // Releases the mark, the lock and the bundle, in that order.
    ~RuntimeHandle();

    explicit operator bool() const noexcept { return services_ != nullptr; }
    bool holdsRuntime() const noexcept { return services_ != nullptr; }
    KorvSetRuntimeServices* get() const noexcept { return services_.get(); }
    KorvSetRuntimeServices* operator->() const noexcept { return services_.get(); }
    const std::shared_ptr<KorvSetRuntimeServices>& services() const noexcept { return services_; }
    // Whether this handle took the shared lock itself (false for a nested handle).
    bool ownsLock() const noexcept { return lock_.owns_lock(); }

    // Whether the calling thread holds a handle (or a scope) on some bundle.
    static bool currentThreadHoldsRuntime() noexcept;

private:
    void release() noexcept;

    std::shared_ptr<KorvSetRuntimeServices> services_;
    std::shared_lock<std::shared_mutex> lock_;
    bool marksThread_ = false;
    // The thread whose record this handle counts in (set with marksThread_).
    std::thread::id markedOn_;
};

// Owner of the network runtime: starts the bundle on demand through the factory, keeps it, reports its
// state, generation and last start error, and stops it.
//
// Threads: any. mutex_ guards the fields and is never held while the factory or the teardown runs.
// Lock order: a thread holding a handle may take mutex_, never the reverse. stop() and ensureStarted()
// refuse (std::logic_error) on a thread that holds a handle or scope: its own handle would make the
// teardown wait forever.
class KorvSetRuntimeHost {
public:
    enum class State : std::int32_t { Idle = 0, Starting = 1, Running = 2, Stopping = 3, Failed = 4 };
    using Factory = std::function<std::shared_ptr<KorvSetRuntimeServices>()>;

    explicit KorvSetRuntimeHost(Factory factory);
    KorvSetRuntimeHost(const KorvSetRuntimeHost&) = delete;
    KorvSetRuntimeHost& operator=(const KorvSetRuntimeHost&) = delete;
    // Does not stop a running bundle: the owner stops the host first.
    ~KorvSetRuntimeHost() = default;

    bool isRuntimeAvailable() const;
    State state() const;
    std::uint64_t generation() const;
    // Empty without a recorded failed start; the exception's text; "Runtime startup failed" for an
    // exception that is not a std::exception.
    std::string lastErrorMessage() const;
    // A copy of the running bundle, possibly empty; takes no runtime lock.
    std::shared_ptr<KorvSetRuntimeServices> runtime() const;
    std::shared_ptr<KorvSetRuntimeServices> requireRuntime() const;

    // The running bundle, started through the factory when needed. Waits while a stop or another start
    // runs; shares a concurrent start's outcome (its exception too). A waiter that wakes to a state that
    // is neither Running nor Failed gets KorvSetRuntimeUnavailableError.
    std::shared_ptr<KorvSetRuntimeServices> ensureStarted();
    // Stops the bundle if there is one (waits for a start in progress and for every handle in flight).
    // A stop that has a bundle to tear down logs "Stopping KorvSet runtime" and "KorvSet runtime
    // stopped", both with `reason` (why the runtime goes: a client's request, a rig switch, shutdown).
    void stop(std::string_view reason);

    // What a caller that waited out another thread's start gets, by the state it wakes to: the bundle of a
    // Running host; the start's own exception, rethrown, of a Failed one; KorvSetRuntimeUnavailableError
    // for any other state, or a Failed one without its error (a stop came in between: nothing to share).
    static std::shared_ptr<KorvSetRuntimeServices> sharedStartOutcome(State woken,
                                                                      std::shared_ptr<KorvSetRuntimeServices> services,
                                                                      const std::exception_ptr& error);

    RuntimeHandle acquire() const;
    RuntimeHandle requireAcquire() const;
    // A type-erased handle: the bundle stays up until the last copy is dropped (on this thread). Empty
    // when no bundle runs.
    std::shared_ptr<void> acquireScope() const;

private:
    void refuseOnHandleThread(const char* operation) const;

    Factory factory_;
    // Guards the state, services, error and generation below; last in the runtime order (after the
    // rig runtime service's mutexes); never held while the factory or the teardown runs or a handle is made.
    mutable std::mutex mutex_;
    std::condition_variable stateChanged_;
    State state_ = State::Idle;
    std::shared_ptr<KorvSetRuntimeServices> services_;
    std::exception_ptr lastError_;
    std::uint64_t generation_ = 0;
};

const char* toString(KorvSetRuntimeHost::State state);
