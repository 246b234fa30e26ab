#pragma once
#include <cstdint>
#include <mutex>

#include "demo/NetworkFabric.h"
#include "foundation/NXSystemTimeInterface.h"

namespace demo {

// The pausable time source of the demo process. Both readings run with the steady clock and stand still
// while paused; on resume they continue from the frozen values, so the venue's time lags the real clock by
// the total time spent paused and monotonic time never goes back. Pausing the venue therefore pauses
// every timeout, schedule and age that the server core and the simulated devices measure.
//
// Like every time source it registers as the process's one when none is registered yet.
//
// Threads: read from every thread; one mutex guards the bases and the pause state.
class DemoClock : public NXSystemTimeInterface {
public:
    DemoClock();
    // Runs on `steady` from a wall-clock reading of `wallBaseMicroseconds` (tests).
    DemoClock(const SteadyTimeSource& steady, int64_t wallBaseMicroseconds);
    ~DemoClock() override = default;

    int64_t getCurrentTimeInMicroseconds() const override;
    int64_t getMonotonicTimeInMicroseconds() const override;

    void pause();
    void resume();
    bool paused() const;

private:
    // Readings at `instant` from the bases; the mutex must be held.
    int64_t currentLocked(SteadyTimeSource::TimePoint instant) const;
    int64_t monotonicLocked(SteadyTimeSource::TimePoint instant) const;

    const SteadyTimeSource& steady_;
    mutable std::mutex mutex_;
    int64_t wallBase_;
    int64_t monotonicBase_;
    SteadyTimeSource::TimePoint steadyBase_;
    int64_t frozenTime_ = 0;
    int64_t frozenMonotonic_ = 0;
    bool paused_ = false;
};

}  // namespace demo
