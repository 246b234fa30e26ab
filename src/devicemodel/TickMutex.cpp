#include "devicemodel/TickMutex.h"

#include <cstdlib>

#include "foundation/NXLogging.h"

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
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
}
