/*
 * Checks a liveness test for process ids and a watch that polls an id and runs an action once that
 * process is gone. Real child processes serve as the watched target, so a test decides when the
 * process disappears. Actions report through shared atomics, which they hold by shared_ptr, and
 * the tests stop a watch before they read the final result.
 */
#include "foundation/ParentProcessWatch.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/Eventually.h"

using namespace std::chrono_literals;
using korvtest::eventually;

extern char** environ;

namespace {

// A child process that only sleeps; killed and reaped by the destructor at the latest.
class SleepingChild {
public:
    // posix_spawnp wants an argv of writable strings ending in a null pointer, hence the local
    // arrays. A failed spawn leaves pid_ at -1, which the tests catch with ASSERT_GT.
    SleepingChild() {
        char arg0[] = "sleep";
        char arg1[] = "300";
        char* argv[] = {arg0, arg1, nullptr};
        if (posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~SleepingChild() { killAndReap(); }
    pid_t pid() const { return pid_; }
    void killAndReap() {
        // The guard makes a second call harmless and keeps -1 away from kill(), where it would
        // address every process this user may signal. Reaping matters too: a killed child that
        // nobody has waited for still occupies its id.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
};

} // namespace

TEST(ParentProcessWatch, IsProcessAlive) {
    EXPECT_TRUE(ks::process::isProcessAlive(::getpid()));
    EXPECT_TRUE(ks::process::isProcessAlive(1));
    EXPECT_FALSE(ks::process::isProcessAlive(0));
    EXPECT_FALSE(ks::process::isProcessAlive(-5));
    // The low 32 bits of this value are zero, so narrowing it to a 32-bit id before the check
    // would turn it into 0.
    EXPECT_FALSE(ks::process::isProcessAlive(1LL << 40)) << "beyond any process id";

    SleepingChild child;
    ASSERT_GT(child.pid(), 0);
    // Copied first, because killAndReap() resets the child's own pid to -1.
    const pid_t pid = child.pid();
    EXPECT_TRUE(ks::process::isProcessAlive(pid));
    child.killAndReap();
    EXPECT_FALSE(ks::process::isProcessAlive(pid));
}

TEST(ParentProcessWatch, CallbackRunsOnceAfterTheWatchedProcessIsGone) {
    SleepingChild child;
    ASSERT_GT(child.pid(), 0);
    auto calls = std::make_shared<std::atomic<int>>(0);
    ks::process::ParentProcessWatch watch(child.pid(), [calls](std::stop_token) { ++*calls; }, 20ms);
    EXPECT_TRUE(watch.watching());
    // About five 20 ms checks fit into this sleep, so the zero below covers several checks of a
    // living process.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls->load(), 0) << "the process still runs";
    child.killAndReap();
    EXPECT_TRUE(eventually([&] { return calls->load() == 1; }, 5000ms, 5ms));
    watch.stop();
    EXPECT_EQ(calls->load(), 1);
}

TEST(ParentProcessWatch, NoWatchForIdsBelowOne) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    for (const long long pid : {0LL, -42LL}) {
        ks::process::ParentProcessWatch watch(pid, [calls](std::stop_token) { ++*calls; }, 1ms);
        EXPECT_FALSE(watch.watching()) << pid;
    }
    EXPECT_EQ(calls->load(), 0);
}

// The owner's stop ends the wait between checks at once, and an action in progress sees the request.
TEST(ParentProcessWatch, AStopEndsTheWatchAndReachesTheAction) {
    SleepingChild child;
    ASSERT_GT(child.pid(), 0);
    {
        // With 600 s between checks, the test can only finish quickly if stop() interrupts the
        // wait.
        ks::process::ParentProcessWatch idle(child.pid(), [](std::stop_token) { ADD_FAILURE() << "action ran"; }, 600s);
        idle.stop();
        EXPECT_FALSE(idle.watching());
    }

    auto started = std::make_shared<std::atomic<bool>>(false);
    auto sawStop = std::make_shared<std::atomic<bool>>(false);
    ks::process::ParentProcessWatch watch(
        child.pid(),
        [started, sawStop](std::stop_token stop) {
            *started = true;
            // An action that waits (as the server's forced exit does) until its owner is done.
            while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
            *sawStop = true;
        },
        5ms);
    child.killAndReap();
    // The action must be running before stop() is called; otherwise the watch could end without it
    // and sawStop would stay false.
    ASSERT_TRUE(eventually([&] { return started->load(); }, 5000ms, 5ms));
    watch.stop();
    // Read with no further waiting, so stop() has to return only after the running action has
    // finished.
    EXPECT_TRUE(sawStop->load());
}
