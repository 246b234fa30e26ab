#pragma once
#include <algorithm>
#include <chrono>
#include <optional>

#include "controller/ControllerClock.h"

// When the tick thread runs its next pass. A pass that leaves work due by the next interval (or work it
// cannot time, reported as due now) is followed by the next one at the tick interval, as always; with
// nothing due sooner the thread waits whole intervals until the earliest due time, so the pass falls on
// the same interval grid a thread ticking every interval would use, never later than `ceiling` (the
// safety net for work that arrives without a wake).
//
// `after`: the end of the pass (the interval counts from there); `due`: the earliest due time the phases
// report, empty when nothing is planned.
inline ControllerClock::time_point nextTickPassAt(ControllerClock::time_point after, ControllerClock::duration interval,
                                                  std::optional<ControllerClock::time_point> due,
                                                  ControllerClock::duration ceiling) {
    if (interval <= ControllerClock::duration::zero()) return after;
    const auto maxSteps = std::max<ControllerClock::rep>(1, ceiling / interval);
    if (!due) return after + interval * maxSteps;
    if (*due <= after + interval) return after + interval;
    const auto wait = *due - after;
    const auto steps = (wait + interval - ControllerClock::duration(1)) / interval;
    return after + interval * std::min(steps, maxSteps);
}
