#include "controller/TickWatchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ControllerTestSupport.h"
#include "foundation/CapturedLog.h"
#include "support/Eventually.h"

using namespace controllertest;

namespace {

class WatchdogTest : public ::testing::Test {
protected:
    void configure(const std::string& json) {
        guard.emplace(json);
        watchdog.applyConfig();
    }
    TestClock clock;
    std::optional<ConfigGuard> guard;
    TickWatchdog watchdog{&clock};
};

TEST_F(WatchdogTest, TheExpectedIntervalIsTheTickThreadsEffectiveOne) {
    const std::pair<const char*, int64_t> cases[] = {
        {"{}", 10},  // the tick thread's default
        {R"({"server":{"tick_interval_ms":90}})", 90},
        {R"({"server":{"tick_interval_ms":0}})", 10},
        {R"({"server":{"tick_interval_ms":-5}})", 10},
        {R"({"server":{"tick_interval_ms":1}})", 1},
        {R"({"server":{"tick_interval_ms":999}})", 999},
        {R"({"server":{"tick_interval_ms":1000}})", 1000},
        {R"({"server":{"tick_interval_ms":50000}})", 1000},
        {R"({"server":{"tick_interval_ms":90.5}})", 10},
        {R"({"server":{"tick_interval_ms":"90"}})", 10},
    };
    for (const auto& [json, expected] : cases) {
        configure(json);
        EXPECT_EQ(watchdog.tickIntervalMs(), expected) << json;
    }
}

TEST_F(WatchdogTest, NothingHappensUntilConfigured) {
    CapturedLog log;
    watchdog.recordTick(1ms);
    clock.advance(10s);
    watchdog.checkTicks(clock.now());
    watchdog.logStatisticsIfDue(clock.now() + 2min);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(WatchdogTest, AStallWarnsOnEveryCheckThenRecoversOnce) {
    configure(R"({"server":{"tick_interval_ms":90}})");
    CapturedLog log;
    watchdog.recordTick(2ms);
    clock.advance(180ms);
    watchdog.checkTicks(clock.now());  // twice the interval: not late yet
    EXPECT_EQ(countEvent(log.lines(), "controller.watchdog.tick_delayed"), 0u);
    clock.advance(1ms);
    watchdog.checkTicks(clock.now());
    for (int i = 0; i < 3; ++i) {
        clock.advance(500ms);
        watchdog.checkTicks(clock.now());
    }
    auto lines = log.lines();
    const auto delayed = withEvent(lines, "controller.watchdog.tick_delayed");
    ASSERT_EQ(delayed.size(), 4u);
    EXPECT_EQ(field(delayed[0], "expectedMs"), "90");
    EXPECT_EQ(field(delayed[0], "actualMs"), "181");
    EXPECT_EQ(field(delayed[3], "actualMs"), "1681");
    EXPECT_EQ(countEvent(lines, "controller.watchdog.tick_recovered"), 0u);

    watchdog.recordTick(3ms);
    clock.advance(20ms);
    watchdog.checkTicks(clock.now());
    watchdog.checkTicks(clock.now());
    lines = log.lines();
    const auto recovered = withEvent(lines, "controller.watchdog.tick_recovered");
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(field(recovered[0], "cycles"), "4");
}

// A pass that plans a longer wait (nothing due sooner) is late only when it is more than one interval
// behind its planned wake, as a pass due at the interval is at twice the interval; the next recorded
// pass clears the plan.
TEST_F(WatchdogTest, APlannedWaitIsNoStallButBeingLateForItIs) {
    configure(R"({"server":{"tick_interval_ms":10}})");
    CapturedLog log;
    watchdog.recordTick(1ms);
    watchdog.expectTickAt(clock.now() + 900ms);
    clock.advance(500ms);
    watchdog.checkTicks(clock.now());
    clock.advance(410ms);  // one interval past the planned wake
    watchdog.checkTicks(clock.now());
    EXPECT_EQ(countEvent(log.lines(), "controller.watchdog.tick_delayed"), 0u);
    clock.advance(1ms);
    watchdog.checkTicks(clock.now());
    auto delayed = withEvent(log.lines(), "controller.watchdog.tick_delayed");
    ASSERT_EQ(delayed.size(), 1u);
    EXPECT_EQ(field(delayed[0], "expectedMs"), "10");
    EXPECT_EQ(field(delayed[0], "actualMs"), "911");

    watchdog.recordTick(1ms);
    clock.advance(21ms);
    watchdog.checkTicks(clock.now());
    EXPECT_EQ(withEvent(log.lines(), "controller.watchdog.tick_delayed").size(), 2u) << "the plan went with the pass";
}

TEST_F(WatchdogTest, AZeroIntervalIsTakenAsTen) {
    configure(R"({"server":{"tick_interval_ms":0}})");
    CapturedLog log;
    watchdog.recordTick(1ms);
    clock.advance(20ms);
    watchdog.checkTicks(clock.now());
    EXPECT_EQ(countEvent(log.lines(), "controller.watchdog.tick_delayed"), 0u);
    clock.advance(1ms);
    watchdog.checkTicks(clock.now());
    EXPECT_EQ(countEvent(log.lines(), "controller.watchdog.tick_delayed"), 1u);
}

TEST_F(WatchdogTest, MinuteStatistics) {
    configure("{}");
    CapturedLog log;
    watchdog.recordTick(1999us);
    watchdog.recordTick(2001us);
    clock.advance(59s);
    watchdog.logStatisticsIfDue(clock.now());
    EXPECT_EQ(countEvent(log.lines(), "controller.watchdog.stats"), 0u);
    clock.advance(1s);
    watchdog.logStatisticsIfDue(clock.now());
    clock.advance(60s);
    watchdog.logStatisticsIfDue(clock.now());  // a minute without passes
    const auto stats = withEvent(log.lines(), "controller.watchdog.stats");
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(field(stats[0], "minMs"), "1");
    EXPECT_EQ(field(stats[0], "maxMs"), "2");
    EXPECT_EQ(field(stats[0], "avgMs"), "2");
    EXPECT_EQ(field(stats[0], "ticks"), "2");
    EXPECT_EQ(field(stats[0], "intervalS"), "60");
    EXPECT_EQ(field(stats[1], "ticks"), "0");
    EXPECT_FALSE(field(stats[1], "minMs").has_value());
}

// The monitoring thread sleeps through the checks that cannot log anything: it wakes for the first check
// (on its 500 ms grid) at which the gap can pass its limit or the statistics are due; while a warning is
// out, while suspended or before it is configured it checks every period.
TEST_F(WatchdogTest, TheNextCheckIsTheFirstThatCanLogAnything) {
    struct Case {
        const char* name;
        std::chrono::milliseconds plannedWake;  // after the pass; 0: none
        std::chrono::milliseconds checkedAfter;  // the check, after the pass
        std::chrono::milliseconds expected;
    };
    const Case cases[] = {
        {"no planned wait: the limit is within the period", 0ms, 0ms, 500ms},
        {"a planned wait: the check after its limit (3011 ms)", 3000ms, 0ms, 3500ms},
        {"the same, checked a second later", 3000ms, 1000ms, 2500ms},
        {"a first warning on a grid point", 2489ms, 0ms, 2500ms},
        {"a longer wait: the statistics are due sooner", 10min, 0ms, 60s},
        {"checked past the limit", 3000ms, 4000ms, 500ms},
    };
    for (const auto& c : cases) {
        configure(R"({"server":{"tick_interval_ms":10}})");
        watchdog.recordTick(1ms);
        if (c.plannedWake != 0ms) watchdog.expectTickAt(clock.now() + c.plannedWake);
        EXPECT_EQ(watchdog.nextCheckAfter(clock.now() + c.checkedAfter), c.expected) << c.name;
    }
    CapturedLog log;
    configure(R"({"server":{"tick_interval_ms":10}})");
    watchdog.recordTick(1ms);
    watchdog.expectTickAt(clock.now() + 3000ms);
    clock.advance(4s);
    watchdog.checkTicks(clock.now());
    ASSERT_EQ(countEvent(log.lines(), "controller.watchdog.tick_delayed"), 1u);
    watchdog.expectTickAt(clock.now() + 3000ms);
    EXPECT_EQ(watchdog.nextCheckAfter(clock.now()), 500ms) << "a warning out";
    watchdog.suspendMonitoring();
    EXPECT_EQ(watchdog.nextCheckAfter(clock.now()), 500ms) << "suspended";
    TickWatchdog unconfigured{&clock};
    EXPECT_EQ(unconfigured.nextCheckAfter(clock.now()), 500ms) << "not configured";
}

// The process time source, read by the monitoring thread while the test moves it.
struct SharedClock : NXSystemTimeInterface {
    SharedClock() : NXSystemTimeInterface(Unregistered{}) {}
    int64_t getCurrentTimeInMicroseconds() const override { return monotonic.load(); }
    int64_t getMonotonicTimeInMicroseconds() const override { return monotonic.load(); }
    ControllerClock::time_point now() const { return ControllerClock::now(*this); }
    std::atomic<int64_t> monotonic{5'000'000'000};
};

// Waits (generously) until the log has `count` lines of `event`.
bool loggedWithin(const CapturedLog& log, const char* event, size_t count, std::chrono::seconds bound) {
    return korvtest::eventually([&] { return countEvent(log.lines(), event) >= count; }, bound, 5ms);
}

// A pass recorded before its planned wake (the tick woken by work) brings the limit forward: the thread,
// asleep until long after the plan, wakes to plan again, and a stall after that pass is reported at the
// next check of its grid, not when the old plan ran out.
TEST(TickWatchdogThread, APassBeforeItsPlannedWakeBringsTheChecksForward) {
    const ConfigGuard guard(R"({"server":{"tick_interval_ms":10}})");
    SharedClock clock;
    TickWatchdog watchdog{&clock};
    CapturedLog log;
    watchdog.start();
    // A first stall and its recovery: the thread's next plan comes after the recovered line and sees the
    // long planned wait.
    clock.monotonic += 1'000'000;
    ASSERT_TRUE(loggedWithin(log, "controller.watchdog.tick_delayed", 1, 30s));
    watchdog.recordTick(1ms);
    watchdog.expectTickAt(clock.now() + 10min);
    ASSERT_TRUE(loggedWithin(log, "controller.watchdog.tick_recovered", 1, 30s));
    watchdog.recordTick(1ms);
    clock.monotonic += 1'000'000;
    // The old plan would sleep close to a minute (the statistics); the grid's next check is within 500 ms.
    EXPECT_TRUE(loggedWithin(log, "controller.watchdog.tick_delayed", 2, 30s));
    watchdog.stop();
}

TEST_F(WatchdogTest, SuspendResumeAndLifecycleLogOnlyRealChanges) {
    configure(R"({"server":{"tick_interval_ms":90}})");
    CapturedLog log;
    watchdog.resumeMonitoring();  // without a suspend: only resets the watch
    watchdog.suspendMonitoring();
    watchdog.suspendMonitoring();
    EXPECT_TRUE(watchdog.isSuspended());
    clock.advance(10s);  // the reset pause is not a stall
    watchdog.resumeMonitoring();
    watchdog.checkTicks(clock.now());
    watchdog.stop();  // not running: nothing

    watchdog.start();
    watchdog.start();
    EXPECT_TRUE(watchdog.isRunning());
    watchdog.stop();
    EXPECT_FALSE(watchdog.isRunning());
    const auto lines = log.lines();
    EXPECT_EQ(countEvent(lines, "controller.watchdog.suspended"), 1u);
    EXPECT_EQ(countEvent(lines, "controller.watchdog.resumed"), 1u);
    EXPECT_EQ(countEvent(lines, "controller.watchdog.tick_delayed"), 0u);
    EXPECT_EQ(countEvent(lines, "controller.watchdog.started"), 1u);
    EXPECT_EQ(countEvent(lines, "controller.watchdog.stopped"), 1u);
}

TEST(TickWatchdogInstance, IsOneProcessWideObject) { EXPECT_EQ(&TickWatchdog::instance(), &TickWatchdog::instance()); }

}  // namespace
