#include "demo/DemoClock.h"

#include <algorithm>
#include <chrono>

namespace demo {

namespace {

int64_t microsecondsBetween(SteadyTimeSource::TimePoint from, SteadyTimeSource::TimePoint to) {
    return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
}

// The clock is itself the process time source, so it reads the system's wall clock itself.
int64_t systemWallMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

DemoClock::DemoClock()
    : steady_(SteadyTimeSource::real()), systemWall_(true), wallBase_(0), wallSteadyBase_(steady_.now()),
      monotonicBase_(std::chrono::duration_cast<std::chrono::microseconds>(wallSteadyBase_.time_since_epoch()).count()),
      steadyBase_(wallSteadyBase_) {}

DemoClock::DemoClock(const SteadyTimeSource& steady, int64_t wallBaseMicroseconds)
    : steady_(steady), systemWall_(false), wallBase_(wallBaseMicroseconds), wallSteadyBase_(steady.now()),
      monotonicBase_(std::chrono::duration_cast<std::chrono::microseconds>(wallSteadyBase_.time_since_epoch()).count()),
      steadyBase_(wallSteadyBase_) {}

int64_t DemoClock::wallLocked(SteadyTimeSource::TimePoint instant) const {
    return systemWall_ ? systemWallMicroseconds() : wallBase_ + microsecondsBetween(wallSteadyBase_, instant);
}

int64_t DemoClock::monotonicLocked(SteadyTimeSource::TimePoint instant) const {
    return paused_ ? frozenMonotonic_ : monotonicBase_ + microsecondsBetween(steadyBase_, instant);
}

int64_t DemoClock::getCurrentTimeInMicroseconds() const {
    std::lock_guard lock(mutex_);
    return wallLocked(steady_.now());
}

int64_t DemoClock::getMonotonicTimeInMicroseconds() const {
    // The steady clock is read under the lock, so that a concurrent resume cannot move the base past it.
    std::lock_guard lock(mutex_);
    return monotonicLocked(steady_.now());
}

int64_t DemoClock::wallTimeAtMonotonic(int64_t monotonicMicros) const {
    std::lock_guard lock(mutex_);
    const auto now = steady_.now();
    const int64_t wallNow = wallLocked(now);
    // Back from now along the monotonic reading, then back over every pause that came after the reading:
    // the wall clock ran on through each. A reading equal to a pause's frozen value is taken as read on
    // its resume (or now, during the current pause).
    int64_t wall = wallNow - (monotonicLocked(now) - monotonicMicros);
    if (paused_ && frozenMonotonic_ > monotonicMicros) wall -= wallNow - pauseStartedWall_;
    for (auto pause = pauses_.rbegin(); pause != pauses_.rend() && pause->monotonic > monotonicMicros; ++pause)
        wall -= pause->wallEnd - pause->wallStart;
    return wall;
}

int64_t DemoClock::monotonicSpanBetween(int64_t fromWallMicros, int64_t toWallMicros) const {
    if (fromWallMicros > toWallMicros) return -monotonicSpanBetween(toWallMicros, fromWallMicros);
    int64_t span = NXSystemTimeInterface::monotonicSpanBetween(fromWallMicros, toWallMicros);
    const auto leaveOut = [&](int64_t start, int64_t end) {
        const int64_t overlap = std::min(end, toWallMicros) - std::max(start, fromWallMicros);
        if (overlap > 0) span -= overlap;
    };
    std::lock_guard lock(mutex_);
    if (paused_) leaveOut(pauseStartedWall_, std::max(pauseStartedWall_, wallLocked(steady_.now())));
    for (auto pause = pauses_.rbegin(); pause != pauses_.rend() && pause->wallEnd > fromWallMicros; ++pause)
        leaveOut(pause->wallStart, pause->wallEnd);
    return std::max<int64_t>(span, 0);
}

void DemoClock::pause() {
    std::lock_guard lock(mutex_);
    if (paused_) return;
    const auto now = steady_.now();
    frozenMonotonic_ = monotonicLocked(now);
    pauseStartedWall_ = wallLocked(now);
    paused_ = true;
}

void DemoClock::resume() {
    std::lock_guard lock(mutex_);
    if (!paused_) return;
    const auto now = steady_.now();
    pauses_.push_back({frozenMonotonic_, pauseStartedWall_, std::max(pauseStartedWall_, wallLocked(now))});
    if (pauses_.size() > kKeptPauses) pauses_.pop_front();
    monotonicBase_ = frozenMonotonic_;
    steadyBase_ = now;
    paused_ = false;
}

bool DemoClock::paused() const {
    std::lock_guard lock(mutex_);
    return paused_;
}

}  // namespace demo
