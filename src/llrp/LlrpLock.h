#pragma once
#include <atomic>
#include <chrono>
#include <thread>

#include "devicemodel/TickMutex.h"

namespace NX::LLRP {

// Takes the lock that serialises LLRP state (the controller's tick mutex in the server) unless the calling
// thread holds it already, and releases only what it took.
//
// The waiting form is for socket receive threads. Their owner may close the socket while it holds the lock
// (a mode change during the tick), and closing waits for the receive threads to finish; a receive thread
// blocked on the lock would never finish. So a receive thread waits in short try-lock steps and gives up
// (owns() false, the datagram is dropped) once `abandon` is set, which the owner does before it closes.
// The socket layer may also close a binding of its own accord (a link went away) from a thread that holds
// the tick mutex; for that case the wait also ends after about kMaxWaitSteps steps.
class SerialisingLock {
public:
    static constexpr auto kStep = std::chrono::microseconds(100);
    // About two seconds: far longer than any tick holds the lock.
    static constexpr int kMaxWaitSteps = 20000;

    explicit SerialisingLock(TickMutex& mutex) {
        if (!mutex.isHeldByCurrentThread()) {
            mutex.lock();
            taken_ = &mutex;
        }
        owns_ = true;
    }

    SerialisingLock(TickMutex& mutex, const std::atomic<bool>& abandon) {
        if (mutex.isHeldByCurrentThread()) {
            owns_ = true;
            return;
        }
        // Short steps: the tick holds the lock for a few milliseconds at most, and datagrams meanwhile
        // wait in the socket's receive buffer.
        for (int step = 0; !mutex.try_lock(); ++step) {
            if (abandon.load() || step >= kMaxWaitSteps) return;
            std::this_thread::sleep_for(kStep);
        }
        taken_ = &mutex;
        owns_ = true;
    }

    ~SerialisingLock() {
        if (taken_) taken_->unlock();
    }
    SerialisingLock(const SerialisingLock&) = delete;
    SerialisingLock& operator=(const SerialisingLock&) = delete;

    bool owns() const { return owns_; }

private:
    TickMutex* taken_ = nullptr;
    bool owns_ = false;
};

}  // namespace NX::LLRP
