/*
 * Exercises an event loop across threads: one thread runs it while another posts tasks, sets
 * timers or asks it to quit. What the callbacks saw comes back through promises and atomics. Where
 * a test needs the loop to be really running before it quits, it polls isRunning() first, because
 * a quit that comes earlier makes run() return at once. The last test runs no loop: it covers the
 * shared main-loop pointer and puts the previous value back.
 */
#include "web/EventLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/Eventually.h"

using namespace std::chrono_literals;

namespace {

struct RunningLoop {
    web::EventLoop loop;
    // Declared after the loop, so the loop is built before the thread uses it and destroyed after
    // the thread has been joined.
    std::thread thread{[this] { loop.run(); }};
    ~RunningLoop() {
        // Without this quit the join would wait forever; it also works if the thread has not
        // reached run() yet.
        loop.quit();
        thread.join();
    }
};

TEST(EventLoop, QuitBeforeRunReturnsAtOnceAndQuitFromAnotherThreadStopsRun) {
    web::EventLoop early;
    early.quit();
    early.run(); // must not block

    web::EventLoop loop;
    korvtest::Stopwatch watch;
    std::thread quitter([&] {
        EXPECT_TRUE(korvtest::eventually([&] { return loop.isRunning(); }));
        // Restarted here so that the limit covers only the time from quit() to the return of
        // run(), not the thread's start.
        watch.restart();
        loop.quit();
        loop.quit(); // twice is harmless
    });
    loop.run();
    quitter.join();
    EXPECT_LT(watch.elapsed(), korvtest::kAtOnce);
}

TEST(EventLoop, RunInLoopQueueInLoopAndThreadIdentity) {
    RunningLoop running;
    auto& loop = running.loop;
    EXPECT_FALSE(loop.isInLoopThread());
    std::promise<std::vector<int>> done;
    loop.queueInLoop([&] {
        // Shared, because the task queued below runs after this one has returned and its locals
        // are gone.
        auto order = std::make_shared<std::vector<int>>();
        EXPECT_TRUE(loop.isInLoopThread());
        loop.runInLoop([&] { order->push_back(1); }); // runs now: we are on the loop thread
        // Queued from the loop's own thread, it still waits for the current task to end, so 2 goes
        // in before 3.
        loop.queueInLoop([&, order] {
            order->push_back(3);
            done.set_value(*order);
        });
        order->push_back(2);
    });
    const auto order = done.get_future().get();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(EventLoop, TimersFireCancelAndSurviveExceptions) {
    RunningLoop running;
    auto& loop = running.loop;
    std::atomic<int> repeats{0};
    std::atomic<bool> cancelledFired{false};
    std::promise<void> once;
    const auto start = std::chrono::steady_clock::now();
    loop.runAfter(30ms, [&] { once.set_value(); });
    const auto cancelled = loop.runAfter(20ms, [&] { cancelledFired = true; });
    loop.cancelTimer(cancelled);
    // Due before the other timers, so their firing shows that the loop outlived the exception.
    loop.runAfter(1ms, [] { throw std::runtime_error("a failing timer is logged, not fatal"); });
    const auto every = loop.runEvery(5ms, [&] { ++repeats; });
    once.get_future().get();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    EXPECT_TRUE(korvtest::eventually([&] { return repeats.load() >= 4; }));
    loop.cancelTimer(every);
    // The cancel is posted to the loop: once a later task has run there, the timer fires no more.
    std::promise<void> cancelSeen;
    loop.queueInLoop([&] { cancelSeen.set_value(); });
    cancelSeen.get_future().get();
    const int afterCancel = repeats.load();
    std::this_thread::sleep_for(30ms); // a window in which it must not fire
    EXPECT_EQ(repeats.load(), afterCancel);
    EXPECT_FALSE(cancelledFired.load());
}

TEST(EventLoop, QuitRunsShutdownStepsOnTheLoop) {
    web::EventLoop loop;
    std::atomic<bool> stepRan{false};
    std::atomic<bool> stepOnLoop{false};
    loop.addQuitStep([&](std::function<void()> done) {
        stepRan = true;
        stepOnLoop = loop.isInLoopThread();
        // Finish a little later, from another thread.
        std::thread([done] {
            std::this_thread::sleep_for(20ms);
            done();
        }).detach();
    });
    const auto removed = loop.addQuitStep([](std::function<void()>) { FAIL() << "removed step ran"; });
    loop.removeQuitStep(removed);
    std::thread runner([&] { loop.run(); });
    // A quit() before run() would skip the steps (nothing ran).
    EXPECT_TRUE(korvtest::eventually([&] { return loop.isRunning(); }));
    loop.quit();
    runner.join();
    EXPECT_TRUE(stepRan.load());
    EXPECT_TRUE(stepOnLoop.load());
}

TEST(EventLoop, MainLoopRegistration) {
    web::EventLoop* before = web::EventLoop::main();
    {
        web::EventLoop loop;
        web::EventLoop::setMain(&loop);
        EXPECT_EQ(web::EventLoop::main(), &loop);
    }
    EXPECT_EQ(web::EventLoop::main(), nullptr); // a destroyed main loop unregisters itself
    web::EventLoop::setMain(before);
}

} // namespace
