/*
 * Measures how long ago the tick thread's last pass ended and logs when the gap grows past a limit
 * that the pass itself can move. The tick thread writes the end time and the planned wake into
 * atomics, and the monitoring thread in run() compares them with the clock, logs, then sleeps
 * until the next check that could find something. A pass or a reset that brings the limit forward
 * cuts that sleep short through replan_ and wake_. applyConfig() has to come first: until it has
 * set configured_, passes, plans and checks are ignored.
 */
#include "controller/TickWatchdog.h"

#include <pthread.h>

#include <algorithm>

#include "foundation/NXConfig.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/ThreadSignalStack.h"

TickWatchdog& TickWatchdog::instance() {
    static TickWatchdog watchdog;
    return watchdog;
}

TickWatchdog::TickWatchdog(const NXSystemTimeInterface* time, const NXConfig* config) : time_(time), config_(config) {}

TickWatchdog::~TickWatchdog() {
    try {
        stop();
    } catch (...) {
        // Nothing may escape a destructor; the thread is joined or was never started.
    }
}

ControllerClock::time_point TickWatchdog::now() const {
    return time_ ? ControllerClock::now(*time_) : ControllerClock::now();
}

int TickWatchdog::effectiveTickIntervalMs(int configuredMs) {
    if (configuredMs < 1)
        return kDefaultTickIntervalMs;
    if (configuredMs >= kMaxTickIntervalMs)
        return kMaxTickIntervalMs;
    return configuredMs;
}

void TickWatchdog::resetWatch() {
    const auto current = now();
    // The reset counts as a finished pass, so the gap is measured from now and not from the last
    // real pass or from the initial zero.
    lastTickEndNs_.store(current.time_since_epoch().count());
    plannedWakeNs_.store(0);
    delayedChecks_.store(0);
    {
        std::lock_guard lock(statsMutex_);
        tickCount_ = 0;
        minTickUs_ = maxTickUs_ = totalTickUs_ = 0;
        lastStatsTime_ = current;
    }
    // The interval may have shrunk, the gap starts again.
    replanIfLateSooner();
}

// Whole milliseconds, and checkTicks() warns only above this value. With a 10 ms interval and no
// plan the limit is 20, so a gap of 20 ms passes and 21 ms warns.
int64_t TickWatchdog::delayLimitMs(int64_t lastEndNs) const {
    const int64_t intervalMs = tickIntervalMs_.load();
    // A planned wait beyond the interval moves the limit by as much.
    const int64_t plannedNs = plannedWakeNs_.load();
    // With a 10 ms interval and a wake planned 100 ms after the last end, the extra is 90 and the
    // limit 110 ms. A wake planned inside the interval gives a negative difference, which the max
    // turns into 0, so a plan can never tighten the limit.
    const int64_t plannedExtraMs = plannedNs != 0 ? std::max<int64_t>(0, (plannedNs - lastEndNs) / 1'000'000 - intervalMs) : 0;
    return int64_t(float(intervalMs) * kDelayFactor) + plannedExtraMs;
}

void TickWatchdog::replanIfLateSooner() {
    const int64_t lastEndNs = lastTickEndNs_.load();
    // The first moment a check warns: the gap past the limit by a whole millisecond.
    if (lastEndNs + (delayLimitMs(lastEndNs) + 1) * 1'000'000 > replanBeforeNs_.load())
        return;
    {
        // The flag is set under the mutex the sleeper tests it with. It therefore cannot fall
        // between that test and the start of the wait, where the notify would be lost.
        std::lock_guard lock(wakeMutex_);
        replan_ = true;
    }
    wake_.notify_all();
}

std::chrono::milliseconds TickWatchdog::nextCheckAfter(ControllerClock::time_point checkedAt) {
    // A minute's worth: the statistics are due no later.
    constexpr int64_t kMostPeriods = std::chrono::minutes(kStatsIntervalMinutes) / kCheckPeriod;
    const int64_t periodNs = std::chrono::nanoseconds(kCheckPeriod).count();
    int64_t periods = 1;
    // While unconfigured, suspended or in a reported delay, the answer stays at one period, so a
    // recovery or a resume is noticed at the next grid point.
    if (configured_.load() && !suspended_.load() && delayedChecks_.load() == 0) {
        const int64_t lastEndNs = lastTickEndNs_.load();
        int64_t dueNs = lastEndNs + (delayLimitMs(lastEndNs) + 1) * 1'000'000;
        {
            std::lock_guard lock(statsMutex_);
            dueNs = std::min<int64_t>(
                dueNs, (lastStatsTime_ + std::chrono::minutes(kStatsIntervalMinutes)).time_since_epoch().count());
        }
        const int64_t aheadNs = dueNs - checkedAt.time_since_epoch().count();
        // Rounds up to whole periods. If the limit is passed 2811 ms after this check, that makes
        // 6 periods, a wait of 3000 ms; rounding down would wake at 2500 ms and find nothing.
        if (aheadNs > periodNs) periods = std::min(kMostPeriods, (aheadNs + periodNs - 1) / periodNs);
    }
    return kCheckPeriod * periods;
}

void TickWatchdog::applyConfig() {
    const NXConfig& config = config_ ? *config_ : *NXConfig::instance();
    tickIntervalMs_.store(effectiveTickIntervalMs(config.serverTickIntervalMs()));
    configured_.store(true);
    suspended_.store(false);
    resetWatch();
}

void TickWatchdog::start() {
    std::lock_guard lifecycle(lifecycleMutex_);
    if (running_.exchange(true))
        return;
    // Runs before the thread exists, so its first check already finds an interval and a fresh end
    // time.
    applyConfig();
    stopRequested_.store(false);
    thread_ = std::thread([this] {
        ThreadSignalStack signalStack;
        pthread_setname_np(pthread_self(), "tick-watchdog");
        run();
    });
    NXLOG_INFO().event("controller.watchdog.started").kv("expectedMs", tickIntervalMs_.load()).message("");
}

void TickWatchdog::stop() {
    std::lock_guard lifecycle(lifecycleMutex_);
    if (!running_.exchange(false))
        return;
    {
        // Setting the flag under wakeMutex_ keeps the monitoring thread from testing it, missing
        // the notify and sleeping on while the join below waits.
        std::lock_guard lock(wakeMutex_);
        stopRequested_.store(true);
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    NXLOG_INFO().event("controller.watchdog.stopped").message("");
}

void TickWatchdog::suspendMonitoring() {
    if (suspended_.exchange(true))
        return;
    resetWatch();
    NXLOG_INFO().event("controller.watchdog.suspended").message("");
}

void TickWatchdog::resumeMonitoring() {
    // The reset precedes clearing the flag. In the other order, a check in between would measure
    // the whole pause as one gap and warn.
    resetWatch();
    if (suspended_.exchange(false)) {
        NXLOG_INFO().event("controller.watchdog.resumed").message("");
    }
}

void TickWatchdog::recordTick(std::chrono::microseconds duration) {
    if (!configured_.load())
        return;
    plannedWakeNs_.store(0);
    lastTickEndNs_.store(now().time_since_epoch().count());
    // A pass earlier than planned (woken by work) brings the limit forward.
    replanIfLateSooner();
    const int64_t us = duration.count();
    std::lock_guard lock(statsMutex_);
    // The first pass sets the minimum directly; compared with the initial 0, the minimum would
    // stay 0.
    if (tickCount_ == 0) {
        minTickUs_ = maxTickUs_ = totalTickUs_ = us;
        tickCount_ = 1;
        return;
    }
    minTickUs_ = std::min(minTickUs_, us);
    maxTickUs_ = std::max(maxTickUs_, us);
    totalTickUs_ += us;
    ++tickCount_;
}

// Call it after recordTick(), which clears the plan. No wake of the monitoring thread is needed,
// since a plan only leaves the limit where it is or moves it later; a check that comes too soon
// finds nothing.
void TickWatchdog::expectTickAt(ControllerClock::time_point wake) {
    if (!configured_.load())
        return;
    plannedWakeNs_.store(wake.time_since_epoch().count());
}

void TickWatchdog::checkTicks(ControllerClock::time_point now) {
    if (!configured_.load())
        return;
    const int64_t lastEndNs = lastTickEndNs_.load();
    const int64_t elapsedMs = (now.time_since_epoch().count() - lastEndNs) / 1'000'000;
    const int64_t intervalMs = tickIntervalMs_.load();
    if (elapsedMs > delayLimitMs(lastEndNs)) {
        NXLOG_WARNING()
            .event("controller.watchdog.tick_delayed")
            .kv("expectedMs", intervalMs)
            .kv("actualMs", elapsedMs)
            .message("");
        // A count above zero also keeps nextCheckAfter() at one period until the gap closes.
        delayedChecks_.fetch_add(1);
        return;
    }
    // Reads and clears in one step, so three warned checks give a single recovery line with cycles
    // 3.
    const uint32_t cycles = delayedChecks_.exchange(0);
    if (cycles != 0) {
        NXLOG_INFO().event("controller.watchdog.tick_recovered").kv("cycles", cycles).message("");
    }
}

void TickWatchdog::logStatisticsIfDue(ControllerClock::time_point now) {
    if (!configured_.load())
        return;
    uint64_t count = 0;
    int64_t minUs = 0, maxUs = 0, totalUs = 0;
    {
        // Copies and clears under one hold of the lock, so a pass recorded meanwhile lands wholly
        // in this minute or the next.
        std::lock_guard lock(statsMutex_);
        if (now - lastStatsTime_ < std::chrono::minutes(kStatsIntervalMinutes))
            return;
        count = tickCount_;
        minUs = minTickUs_;
        maxUs = maxTickUs_;
        totalUs = totalTickUs_;
        tickCount_ = 0;
        minTickUs_ = maxTickUs_ = totalTickUs_ = 0;
        lastStatsTime_ = now;
    }
    const int64_t intervalS = kStatsIntervalMinutes * 60;
    // Returns before the average below, which would divide by zero.
    if (count == 0) {
        NXLOG_DEBUG().event("controller.watchdog.stats").kv("intervalS", intervalS).kv("ticks", uint64_t(0)).message("");
        return;
    }
    NXLOG_DEBUG()
        .event("controller.watchdog.stats")
        .kv("intervalS", intervalS)
        .kv("minMs", minUs / 1000)
        .kv("maxMs", maxUs / 1000)
        .kv("avgMs", (totalUs / int64_t(count)) / 1000)
        .kv("ticks", count)
        .message("");
}

void TickWatchdog::run() {
    while (!stopRequested_.load()) {
        const auto current = now();
        if (!suspended_.load()) {
            // An exception leaving the thread function would end the process.
            try {
                checkTicks(current);
                logStatisticsIfDue(current);
            } catch (const std::exception& error) {
                NXLOG_ERROR().event("controller.watchdog.error").errorMessage(error.what()).message("");
            } catch (...) {
                NXLOG_ERROR().event("controller.watchdog.error").message("");
            }
        }
        // Real-time pacing of the checks (the one wait here that is not on the time source): a paused
        // venue clock must not stop the thread from ending. The checks stay on the grid of this one.
        const auto checkedAt = std::chrono::steady_clock::now();
        std::unique_lock lock(wakeMutex_);
        replan_ = false;
        for (;;) {
            // While the plan is made, any pass recorded makes it again.
            replanBeforeNs_.store(INT64_MAX);
            // Planned from the time of the check, not the present, so a new plan made mid-sleep
            // still ends on the same 500 ms grid. With a wait of 3000 ms the threshold stored next
            // is 2500 ms after the check: a later limit would not be found any sooner by waking.
            const auto wait = nextCheckAfter(current);
            replanBeforeNs_.store(wait > kCheckPeriod ? (current + wait - kCheckPeriod).time_since_epoch().count()
                                                      : INT64_MIN);
            // A false result means the time ran out with no request, so the next check is due. A
            // true one without a stop means replan_ was set, and the loop plans again without
            // checking.
            if (!wake_.wait_until(lock, checkedAt + wait, [this] { return stopRequested_.load() || replan_; }) ||
                stopRequested_.load())
                break;
            replan_ = false;
        }
        replanBeforeNs_.store(INT64_MIN);
    }
}
