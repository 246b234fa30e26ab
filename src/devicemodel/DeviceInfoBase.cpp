#include "devicemodel/DeviceInfoBase.h"

#include <atomic>

namespace util {

uint64_t nextChangeStamp() {
    // Relaxed: a reader compares stamps taken under the tick mutex, which orders them.
    static std::atomic<uint64_t> clock{0};
    return clock.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace util
