#include "devicemodel/TickMutex.h"

#include <cstdlib>
#include <exception>

#include "foundation/NXLogging.h"
#include "foundation/TickWake.h"

namespace {

// Unlocking happens in destructors too: nothing may leave it.
void runLogged(const std::function<void()>& work) noexcept {
    try {
        work();
    } catch (const std::exception& e) {
        NXLOG_ERROR().event("controller.tick_mutex.after_unlock_failed").message(e.what());
    } catch (...) {
        NXLOG_ERROR().event("controller.tick_mutex.after_unlock_failed").message("unknown exception");
    }
}

}  // namespace

void TickMutex::lock() {
#ifndef NDEBUG
    if (isHeldByCurrentThread()) {
        NXLOG_FATAL().event("controller.tick_mutex.relocked").message("Tick mutex taken twice by one thread");
        std::abort();
    }
#endif
    mutex_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

bool TickMutex::try_lock() {
    if (!mutex_.try_lock())
        return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
}

void TickMutex::unlock() {
    std::vector<std::function<void()>> work;
    work.swap(afterUnlock_);
    const bool handsOver = !readOnly_;
    readOnly_ = false;
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
    for (auto& item : work) runLogged(item);
    // What another thread changed under the mutex (a command queued, a mode changed, a packet taken in)
    // may be work for the next pass: the tick thread plans its wait again. A section that only read
    // leaves it asleep.
    if (handsOver) ks::tickwake::request();
}

void TickMutex::runAfterUnlock(std::function<void()> work) {
    if (!work) return;
    if (isHeldByCurrentThread())
        afterUnlock_.push_back(std::move(work));
    else
        runLogged(work);
}
