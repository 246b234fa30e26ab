#include "foundation/NXSystemTimeInterface.h"

#include <time.h>

#include "foundation/NXLogging.h"

std::atomic<NXSystemTimeInterface*> NXSystemTimeInterface::instance{nullptr};

namespace {

int64_t readClockMicroseconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return int64_t(now.tv_sec) * 1000000 + int64_t(now.tv_nsec) / 1000;
}

// What current() answers while no time source is registered.
class BuiltInSystemTime final : public NXLinuxSystemTime {
public:
    BuiltInSystemTime() : NXLinuxSystemTime(Unregistered{}) {}
};

}  // namespace

NXSystemTimeInterface::NXSystemTimeInterface() {
    NXSystemTimeInterface* expected = nullptr;
    instance.compare_exchange_strong(expected, this);
}

NXSystemTimeInterface::~NXSystemTimeInterface() {
    if (!registered_) return;
    NXSystemTimeInterface* expected = this;
    instance.compare_exchange_strong(expected, nullptr);
}

NXSystemTimeInterface* NXSystemTimeInterface::getInstance() {
    NXSystemTimeInterface* source = instance.load();
    if (!source) {
        NXLogging::logPlain(NXLogging::LogLevel::error,
                            "NXSystemTimeInterface::getInstance() called before any instance was created");
    }
    return source;
}

const NXSystemTimeInterface& NXSystemTimeInterface::current() {
    if (NXSystemTimeInterface* source = instance.load()) return *source;
    // Never destroyed: threads that outlive main may still read it.
    static const BuiltInSystemTime* const builtIn = new BuiltInSystemTime;
    return *builtIn;
}

int64_t NXSystemTimeInterface::wallTimeAtMonotonic(int64_t monotonicMicros) const {
    const int64_t wall = getCurrentTimeInMicroseconds();
    return wall - (getMonotonicTimeInMicroseconds() - monotonicMicros);
}

int64_t NXSystemTimeInterface::monotonicSpanBetween(int64_t fromWallMicros, int64_t toWallMicros) const {
    int64_t span = 0;
    if (__builtin_sub_overflow(toWallMicros, fromWallMicros, &span))
        return toWallMicros > fromWallMicros ? INT64_MAX : INT64_MIN;
    return span;
}

int64_t NXLinuxSystemTime::getCurrentTimeInMicroseconds() const { return readClockMicroseconds(CLOCK_REALTIME); }

int64_t NXLinuxSystemTime::getMonotonicTimeInMicroseconds() const { return readClockMicroseconds(CLOCK_MONOTONIC); }

bool NXManualSystemTime::setMonotonicTimeInMicroseconds(int64_t value) {
    int64_t previous = monotonic_.load();
    do {
        if (value < previous) return false;
    } while (!monotonic_.compare_exchange_weak(previous, value));
    return true;
}

void NXManualSystemTime::advance(std::chrono::microseconds step) {
    if (step.count() < 0) return;  // monotonic time never goes back
    wallClock_.fetch_add(step.count());
    monotonic_.fetch_add(step.count());
}
