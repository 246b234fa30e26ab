#include "demo/DemoClock.h"

#include <chrono>

namespace demo {

namespace {

int64_t microsecondsBetween(SteadyTimeSource::TimePoint from, SteadyTimeSource::TimePoint to) {
    return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
}

// The clock is itself the process time source, so it reads the system's wall clock once to start from.
int64_t systemWallMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

DemoClock::DemoClock() : DemoClock(SteadyTimeSource::real(), systemWallMicroseconds()) {}

DemoClock::DemoClock(const SteadyTimeSource& steady, int64_t wallBaseMicroseconds)
    : steady_(steady), wallBase_(wallBaseMicroseconds), steadyBase_(steady.now()) {
    monotonicBase_ = std::chrono::duration_cast<std::chrono::microseconds>(steadyBase_.time_since_epoch()).count();
}

int64_t DemoClock::currentLocked(SteadyTimeSource::TimePoint instant) const {
    return wallBase_ + microsecondsBetween(steadyBase_, instant);
}

int64_t DemoClock::monotonicLocked(SteadyTimeSource::TimePoint instant) const {
    return monotonicBase_ + microsecondsBetween(steadyBase_, instant);
}

int64_t DemoClock::getCurrentTimeInMicroseconds() const {
    // The steady clock is read under the lock, so that a concurrent resume cannot move the base past it.
    std::lock_guard lock(mutex_);
    return paused_ ? frozenTime_ : currentLocked(steady_.now());
}

int64_t DemoClock::getMonotonicTimeInMicroseconds() const {
    std::lock_guard lock(mutex_);
    return paused_ ? frozenMonotonic_ : monotonicLocked(steady_.now());
}

void DemoClock::pause() {
    std::lock_guard lock(mutex_);
    if (paused_) return;
    const auto now = steady_.now();
    frozenTime_ = currentLocked(now);
    frozenMonotonic_ = monotonicLocked(now);
    paused_ = true;
}

void DemoClock::resume() {
    std::lock_guard lock(mutex_);
    if (!paused_) return;
    wallBase_ = frozenTime_;
    monotonicBase_ = frozenMonotonic_;
    steadyBase_ = steady_.now();
    paused_ = false;
}

bool DemoClock::paused() const {
    std::lock_guard lock(mutex_);
    return paused_;
}

}  // namespace demo
