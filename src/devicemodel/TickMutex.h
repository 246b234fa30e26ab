#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// The controller's tick mutex: the one plain (non-recursive) lock under which the controller tick runs
// and under which the device model and the protocol stores are changed. The controller core owns the
// instance; lockTickExecution() hands it out as a TickLock, and so do the locked device references of
// the command front end.
//
// It knows which thread holds it, so shared code can ask isHeldByCurrentThread() instead of locking
// twice. Taking it twice on one thread would deadlock: debug builds (NDEBUG undefined) log a fatal line
// and abort instead.
//
// A release by any thread but the tick thread wakes the tick thread (ks::tickwake::request()): what
// was changed under the mutex may be work that is due at once. A section that hands nothing over says so
// (markReadOnly()): one that only reads, or one whose changes are due no sooner than the tick thread
// planned (a received datagram the controller found nothing due sooner for); its release leaves the
// tick thread asleep.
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

    // The holder's section hands nothing over (it only reads what the tick keeps, or nothing it changed is
    // due before the tick thread's planned pass): its release does not wake the tick thread.
    // Holds until the release; a change made in the section after all is handed over with
    // ks::tickwake::request(). Only the holder may call it.
    void markReadOnly() noexcept { readOnly_ = true; }

    // Runs `work` on the holding thread just after it releases the mutex (at once when the calling
    // thread does not hold it): for callbacks that must not run under the lock. A throwing `work` is
    // logged and does not stop the others.
    void runAfterUnlock(std::function<void()> work);

private:
    // The tick lock itself: after the network-operation and file-transfer mutexes, before every other
    // lock of the engine (command coordinator, gateway manager, device manager, stores); code under it never
    // takes it again.
    std::mutex mutex_;
    // Work queued by the holder, run once it has released the mutex; touched only by the holder.
    std::vector<std::function<void()>> afterUnlock_;
    // The holder's section hands nothing over (markReadOnly()); touched only by the holder.
    bool readOnly_ = false;
    // The holder, written only by the holder itself while it owns the mutex; any thread may compare its
    // own id with it.
    std::atomic<std::thread::id> owner_{};
};

// A unique lock on the tick mutex with an optional keep-alive: the runtime facade hands out tick locks
// that also hold the runtime handle of the bundle the mutex belongs to, so the lock never outlives a
// runtime stop. The keep-alive is released after the mutex.
class TickLock : public std::unique_lock<TickMutex> {
public:
    using std::unique_lock<TickMutex>::unique_lock;
    TickLock() noexcept = default;
    TickLock(TickLock&& other) noexcept = default;
    TickLock& operator=(TickLock&& other) noexcept {
        if (this != &other) {
            if (owns_lock()) unlock();
            keepAlive_.reset();
            std::unique_lock<TickMutex>::operator=(std::move(other));
            keepAlive_ = std::move(other.keepAlive_);
        }
        return *this;
    }
    ~TickLock() {
        if (owns_lock()) unlock();
    }

    // The section under this lock only reads (TickMutex::markReadOnly()).
    void markReadOnly() noexcept {
        if (owns_lock()) mutex()->markReadOnly();
    }

    // Keeps `owner` alive until the lock is released (destroyed or moved over).
    void keepAlive(std::shared_ptr<void> owner) noexcept { keepAlive_ = std::move(owner); }

private:
    std::shared_ptr<void> keepAlive_;
};
