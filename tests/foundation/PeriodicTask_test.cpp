/*
 * Checks a task that runs a callback repeatedly on a worker thread: when runs happen, what stop()
 * guarantees, and how it copes with exceptions, restarts and competing callers. Since runs happen
 * on another thread, tests wait for progress with a time limit instead of assuming a schedule, and
 * take final counts once stop() or the destructor has returned. Whatever a callback captures by
 * reference is declared before the task, so it is still alive when the task's destructor stops the
 * worker.
 */
#include "foundation/PeriodicTask.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/CapturedLog.h"
#include "support/Eventually.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using korvtest::eventually;

namespace {

} // namespace

TEST(PeriodicTask, RunsAtOnceThenAfterEachIntervalOnOneWorker) {
    std::atomic<int> runs{0};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    PeriodicTask task(
        [&] {
            {
                // The worker writes this set while the test thread owns it, so both sides take the
                // mutex.
                std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            ++runs;
        },
        PeriodicTask::Config{20ms}, "test");
    EXPECT_EQ(runs.load(), 0) << "nothing runs before start()";
    task.start();
    task.start(); // a second start creates no second worker
    EXPECT_TRUE(eventually([&] { return runs.load() >= 5; }, 5000ms, 2ms));
    task.stop();
    const int afterStop = runs.load();
    // Three intervals of 20 ms, long enough for a worker that had survived stop() to show itself
    // by another run.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(runs.load(), afterStop);
    std::lock_guard lock(mutex);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(PeriodicTask, StopDuringTheWaitReturnsPromptly) {
    std::atomic<int> runs{0};
    // The interval is a full minute, so a stop() that waited it out would fail the time limit
    // below.
    PeriodicTask task([&] { ++runs; }, PeriodicTask::Config{60000ms}, "long-interval");
    task.start();
    ASSERT_TRUE(eventually([&] { return runs.load() == 1; }, 5000ms, 2ms)) << "the first run is immediate";
    const korvtest::Stopwatch watch;
    task.stop();
    EXPECT_LT(watch.elapsed(), korvtest::kAtOnce);
    EXPECT_EQ(runs.load(), 1);
}

TEST(PeriodicTask, StopDuringARunWaitsForItAndDoesNotRunAgain) {
    std::mutex mutex;
    std::condition_variable cv;
    // inside and release are guarded by the mutex, and the waits test them as predicates, so a
    // notification sent before the other side waits is not lost.
    bool inside = false;
    bool release = false;
    std::atomic<int> runs{0};
    PeriodicTask task(
        [&] {
            ++runs;
            std::unique_lock lock(mutex);
            inside = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        },
        PeriodicTask::Config{0ms}, "blocking");
    task.start();
    {
        std::unique_lock lock(mutex);
        // inside is set under the mutex, so once this returns the callback has given the lock up
        // and is parked in its own wait.
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return inside; }));
    }
    std::atomic<bool> stopped{false};
    // stop() blocks until the callback ends, and this thread is the one that must release it, so
    // the call needs a thread of its own.
    std::thread stopper([&] {
        task.stop();
        stopped = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(stopped.load()) << "stop() waits for the running callback";
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    stopper.join();
    EXPECT_TRUE(stopped.load());
    // With a 0 ms interval a further run would follow at once. It would not block either, as
    // release stays true, so it would show up as a count of 2.
    EXPECT_EQ(runs.load(), 1);
}

TEST(PeriodicTask, FailingCallbackIsLoggedOnEveryRunAndKeepsRunning) {
    CapturedLog log;
    std::atomic<int> runs{0};
    PeriodicTask task(
        [&] {
            // Odd runs throw a std::exception and even runs throw an int, which exercises both
            // ways of logging a failure.
            if (++runs % 2 == 1) throw std::runtime_error("disk gone");
            throw 42;
        },
        PeriodicTask::Config{1ms}, "purge");
    task.start();
    // Four runs mean two failures of each kind. stop() then waits for the run in progress, so its
    // log line is written before the lines are read.
    ASSERT_TRUE(eventually([&] { return runs.load() >= 4; }, 5000ms, 2ms));
    task.stop();

    int known = 0;
    int unknown = 0;
    for (const std::string& line : log.lines()) {
        // The closing quote right after "tick error" keeps this from matching the
        // unknown-exception message, which continues at that point.
        if (line.find("\"message\":\"PeriodicTask: tick error\"") != std::string::npos) {
            ++known;
            EXPECT_NE(line.find("\"error_message\":\"disk gone\""), std::string::npos) << line;
            EXPECT_NE(line.find("\"task\":\"purge\""), std::string::npos) << line;
        } else if (line.find("PeriodicTask: tick error (unknown exception)") != std::string::npos) {
            ++unknown;
            EXPECT_NE(line.find("\"task\":\"purge\""), std::string::npos) << line;
        }
    }
    EXPECT_GE(known, 2);
    EXPECT_GE(unknown, 2);
}

TEST(PeriodicTask, CanBeRestartedAndIsStoppedByItsDestructor) {
    std::atomic<int> runs{0};
    {
        PeriodicTask task([&] { ++runs; }, PeriodicTask::Config{-5ms}, "back-to-back");
        task.stop(); // before any start: nothing happens
        task.start();
        ASSERT_TRUE(eventually([&] { return runs.load() >= 100; }, 5000ms, 2ms)) << "an interval of 0 or less does not wait";
        task.stop();
        task.stop();
        // Taken while no worker exists, so any higher count must come from the restarted one.
        const int first = runs.load();
        task.start();
        ASSERT_TRUE(eventually([&] { return runs.load() > first; }, 5000ms, 2ms));
    }
    // The task's destructor ran at the end of the block above; the counter outlives it, so a stray
    // run would still be counted.
    const int afterDestruction = runs.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runs.load(), afterDestruction);
}

TEST(PeriodicTask, StartAndStopFromTwoThreadsLeaveOneConsistentState) {
    std::atomic<int> runs{0};
    PeriodicTask task([&] { ++runs; }, PeriodicTask::Config{1ms}, "contended");
    constexpr int kRounds = 400;
    // Holds both threads back until both have been created, so that their calls overlap from the
    // first round.
    std::atomic<bool> go{false};
    // Each thread starts and stops in turn, out of step with the other.
    auto hammer = [&](bool startFirst) {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kRounds; ++i) {
            // In round 0 one thread starts while the other stops, and they swap roles each round.
            // Over 400 rounds each makes 200 starts and 200 stops.
            if ((i % 2 == 0) == startFirst)
                task.start();
            else
                task.stop();
        }
    };
    std::thread first(hammer, true);
    std::thread second(hammer, false);
    go = true;
    first.join();
    second.join();

    // Whatever the last call left, a stop joins the worker and a start gets one going again.
    task.stop();
    const int stoppedAt = runs.load();
    task.start();
    EXPECT_TRUE(eventually([&] { return runs.load() > stoppedAt; }, 5000ms, 2ms));
    task.stop();
}
