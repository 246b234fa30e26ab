#pragma once
#include <chrono>
#include <cstdint>

#include "foundation/NXSystemTimeInterface.h"

// The controller core's time line: the monotonic reading of the process time source, in nanoseconds
// from its arbitrary origin. Schedules, deadlines, windows and watchdog checks are time points of this
// clock; a time point of 0 (the epoch) means "never" or "due at once" where a record says so.
//
// The clock is never read here on its own: callers pass `now`, taken from the time source they were
// given (ControllerClock::now(time)), so that the demo server's pausable venue clock pauses every
// schedule of the controller core.
struct ControllerClock {
    using rep = int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<ControllerClock>;
    static constexpr bool is_steady = true;

    static time_point now(const NXSystemTimeInterface& time) { return time_point(time.getMonotonicTime()); }
    // The registered process time source (or the system clocks when none is registered).
    static time_point now() { return now(NXSystemTimeInterface::current()); }

    // A time point `value` after the origin.
    static constexpr time_point at(duration value) { return time_point(value); }
};
