#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "controller/ControllerClock.h"

class NXConfig;
class NXSystemTimeInterface;

// Watches the controller's tick thread from a thread of its own. The controller reports the end and
// duration of every pass (recordTick); every 500 ms the watchdog checks how long ago the last pass
// ended and warns ("controller.watchdog.tick_delayed") on each check while the gap exceeds twice the
// tick interval, then reports the recovery once ("controller.watchdog.tick_recovered" with `cycles`).
// A pass may plan a longer wait (expectTickAt: the tick thread sleeps until its next due time); the
// limit then moves by as much as the wait exceeds the interval, so the warning comes when the pass is
// more than one interval late for its planned wake. Once a minute it logs pass statistics at debug level ("controller.watchdog.stats"). While the
// controller pauses for a device reset, monitoring is suspended.
//
// The expected interval is the tick thread's effective one: server.tick_interval_ms (default 10) with
// the tick thread's clamp (below 1 → 10, 1000 or more → 1000).
//
// The checks keep their 500 ms grid, but the thread sleeps through the ones that cannot find anything:
// with no warning out, a check logs only once the gap has passed its limit or the statistics are due,
// so it wakes at the first check at or after the earlier of the two (nextCheckAfter). A pass recorded
// early (the tick woken by work before its planned wake) brings the limit forward and wakes the thread
// to plan again.
//
// Time: the monotonic reading of the process time source (or of the source given to the constructor).
// The demo server holds its tick thread while the venue clock is paused; that clock stands still too, so
// the pause is not reported as a stall. Only the 500 ms pacing of the monitoring thread is real time.
//
// Threads: the tick thread (recordTick), the monitoring thread (checks, statistics) and whoever starts,
// stops, suspends or resumes it. Single values are atomic; the pass statistics are guarded by
// statsMutex_ (a leaf, never held while logging).
class TickWatchdog {
public:
    static constexpr std::chrono::milliseconds kCheckPeriod{500};
    static constexpr float kDelayFactor = 2.0f;
    static constexpr int64_t kStatsIntervalMinutes = 1;
    static constexpr int kDefaultTickIntervalMs = 10;
    static constexpr int kMaxTickIntervalMs = 1000;

    // The process-wide watchdog (created on first use, stopped at process exit).
    static TickWatchdog& instance();

    // `time`: null reads the process time source on every use. `config`: null reads NXConfig::instance().
    explicit TickWatchdog(const NXSystemTimeInterface* time = nullptr, const NXConfig* config = nullptr);
    ~TickWatchdog();
    TickWatchdog(const TickWatchdog&) = delete;
    TickWatchdog& operator=(const TickWatchdog&) = delete;

    // Configures and starts the monitoring thread ("controller.watchdog.started"); nothing when running.
    void start();
    // Stops and joins the thread ("controller.watchdog.stopped"); nothing when not running.
    void stop();
    // Skips checks and statistics until resumed ("controller.watchdog.suspended" once).
    void suspendMonitoring();
    // Resets the watch; logs "controller.watchdog.resumed" only when it was suspended.
    void resumeMonitoring();
    // Reads the effective tick interval, marks the watchdog configured, clears the suspension and resets
    // the watch.
    void applyConfig();

    // End of a tick pass that took `duration`. Ignored until configured. Clears a planned wake.
    void recordTick(std::chrono::microseconds duration);
    // The tick thread plans its next pass at `wake` (after the pass it just recorded).
    void expectTickAt(ControllerClock::time_point wake);

    // One check of the gap since the last pass (normally run by the monitoring thread).
    void checkTicks(ControllerClock::time_point now);
    // Logs and resets the pass statistics when a minute has passed since the last line or reset.
    void logStatisticsIfDue(ControllerClock::time_point now);
    // After a check at `checkedAt`: how long until the next check that can log anything, in whole check
    // periods (at least one, at most a minute's worth).
    std::chrono::milliseconds nextCheckAfter(ControllerClock::time_point checkedAt);

    // The tick thread's clamp: below 1 → 10, 1000 or more → 1000, otherwise unchanged.
    static int effectiveTickIntervalMs(int configuredMs);

    bool isRunning() const { return running_.load(); }
    bool isSuspended() const { return suspended_.load(); }
    bool isConfigured() const { return configured_.load(); }
    int64_t tickIntervalMs() const { return tickIntervalMs_.load(); }
    uint32_t delayedChecks() const { return delayedChecks_.load(); }

private:
    ControllerClock::time_point now() const;
    void resetWatch();
    void run();
    // The gap since the last pass (ms) beyond which a check warns.
    int64_t delayLimitMs(int64_t lastEndNs) const;
    // The monitoring thread plans again when the earliest check that can warn now comes before its
    // planned one.
    void replanIfLateSooner();

    const NXSystemTimeInterface* time_;
    const NXConfig* config_;

    std::atomic<int64_t> tickIntervalMs_{0};
    std::atomic<int64_t> lastTickEndNs_{0};
    std::atomic<int64_t> plannedWakeNs_{0};  // 0: none, the next pass is due one interval after the last
    std::atomic<uint32_t> delayedChecks_{0};
    std::atomic<bool> configured_{false};

    // Guards the pass statistics below. The last lock of the watchdog (after lifecycleMutex_ and
    // wakeMutex_); nothing is logged or called under it.
    std::mutex statsMutex_;
    uint64_t tickCount_ = 0;
    int64_t minTickUs_ = 0;
    int64_t maxTickUs_ = 0;
    int64_t totalTickUs_ = 0;
    ControllerClock::time_point lastStatsTime_{};

    // Serialises start and stop (the thread below): the first lock of the watchdog, held while the
    // thread is joined, before wakeMutex_.
    std::mutex lifecycleMutex_;
    std::thread thread_;
    // Guards replan_ and the monitoring thread's wait on wake_: after lifecycleMutex_, before statsMutex_
    // (the thread plans its next check under it); nothing is logged under it.
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    // The monitoring thread's plan (time source, ns): a pass that makes a check warn at or before this
    // time wakes it to plan again (replan_, under wakeMutex_). INT64_MIN while it checks or waits one
    // period only, INT64_MAX while it plans.
    std::atomic<int64_t> replanBeforeNs_{INT64_MIN};
    bool replan_ = false;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> suspended_{false};
};
