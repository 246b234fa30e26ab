#pragma once
#include <cstdint>
#include <deque>
#include <mutex>

#include "demo/NetworkFabric.h"
#include "foundation/NXSystemTimeInterface.h"

namespace demo {

// The pausable time source of the demo process. Only the monotonic reading pauses: it stands still while
// paused and continues from the frozen value on resume, so it never goes back and every timeout, schedule,
// age and waveform that the server core and the simulated devices measure on it waits for the pause. The
// wall-clock reading stays true throughout, so that every time stamp written or sent is the real time.
//
// The clock remembers its pauses (the latest kKeptPauses of them) and converts between the two readings
// across them: a monotonic reading taken before a pause maps to the wall-clock time it was taken at, and the
// monotonic span between two wall-clock times leaves out the time spent paused between them.
//
// Like every time source it registers as the process's one when none is registered yet.
//
// Threads: read from every thread; one mutex guards the bases, the pause state and the remembered pauses.
class DemoClock : public NXSystemTimeInterface {
public:
    // Runs on the steady clock; the wall-clock reading is the system's.
    DemoClock();
    // Runs on `steady`, with a wall clock that reads `wallBaseMicroseconds` now and moves with `steady` (tests).
    DemoClock(const SteadyTimeSource& steady, int64_t wallBaseMicroseconds);
    ~DemoClock() override = default;

    int64_t getCurrentTimeInMicroseconds() const override;
    int64_t getMonotonicTimeInMicroseconds() const override;
    int64_t wallTimeAtMonotonic(int64_t monotonicMicros) const override;
    int64_t monotonicSpanBetween(int64_t fromWallMicros, int64_t toWallMicros) const override;

    void pause();
    void resume();
    bool paused() const;

    static constexpr std::size_t kKeptPauses = 1024;

private:
    struct Pause {
        int64_t monotonic;  // the frozen monotonic reading
        int64_t wallStart;
        int64_t wallEnd;
    };

    // Readings at `instant`; the mutex must be held.
    int64_t wallLocked(SteadyTimeSource::TimePoint instant) const;
    int64_t monotonicLocked(SteadyTimeSource::TimePoint instant) const;

    const SteadyTimeSource& steady_;
    const bool systemWall_;
    const int64_t wallBase_;
    const SteadyTimeSource::TimePoint wallSteadyBase_;
    mutable std::mutex mutex_;  // guards the bases, the pause state and the pauses; a leaf lock
    int64_t monotonicBase_;
    SteadyTimeSource::TimePoint steadyBase_;
    int64_t frozenMonotonic_ = 0;
    int64_t pauseStartedWall_ = 0;
    bool paused_ = false;
    std::deque<Pause> pauses_;  // oldest first; ends before now
};

}  // namespace demo
