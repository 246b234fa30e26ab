#pragma once
#include <atomic>
#include <mutex>
#include <thread>

// The controller's tick mutex: the one plain (non-recursive) lock under which the controller tick runs
// and under which the device model and the protocol stores are changed. The controller core owns the
// instance; lockTickExecution() hands it out as a TickLock, and so do the locked device references of
// the command front end.
//
// It knows which thread holds it, so shared code can ask isHeldByCurrentThread() instead of locking
// twice. Taking it twice on one thread would deadlock: debug builds (NDEBUG undefined) log a fatal line
// and abort instead.
//
// Lock order: the tick mutex before any service's own mutex (the unified device manager's recursive
// mutex included), the database store lock always last.
class TickMutex {
public:
    TickMutex() = default;
    TickMutex(const TickMutex&) = delete;
    TickMutex& operator=(const TickMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    bool isHeldByCurrentThread() const noexcept {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

private:
    std::mutex mutex_;
    // The holder, written only by the holder itself while it owns the mutex; any thread may compare its
    // own id with it.
    std::atomic<std::thread::id> owner_{};
};

using TickLock = std::unique_lock<TickMutex>;
