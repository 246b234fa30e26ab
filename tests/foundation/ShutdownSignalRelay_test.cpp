#include "foundation/ShutdownSignalRelay.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/Eventually.h"

using namespace std::chrono_literals;
using ks::process::ShutdownSignalRelay;
using Clock = std::chrono::steady_clock;
using korvtest::eventually;

namespace {

std::atomic<int> previousHandlerCalls{0};
extern "C" void countingHandler(int) { ++previousHandlerCalls; }

// Installs countingHandler for SIGINT and SIGTERM for one test, so that a signal that reaches no relay
// is counted instead of ending the test program, and restores the old actions afterwards.
class SignalActionsGuard {
public:
    SignalActionsGuard() {
        struct sigaction action {};
        action.sa_handler = countingHandler;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &oldInt_);
        sigaction(SIGTERM, &action, &oldTerm_);
        previousHandlerCalls = 0;
    }
    ~SignalActionsGuard() {
        sigaction(SIGINT, &oldInt_, nullptr);
        sigaction(SIGTERM, &oldTerm_, nullptr);
    }

private:
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
};

void (*currentHandler(int signal))(int) {
    struct sigaction now {};
    sigaction(signal, nullptr, &now);
    return now.sa_handler;
}

} // namespace

TEST(ShutdownSignalRelay, EachSignalRunsTheCallbackOnTheRelayThread) {
    for (int signal : {SIGTERM, SIGINT}) {
        SignalActionsGuard guard;
        std::atomic<int> calls{0};
        std::atomic<bool> onOtherThread{false};
        std::atomic<int> timeouts{0};
        const auto mainThread = std::this_thread::get_id();
        {
            ShutdownSignalRelay relay(
                [&] {
                    onOtherThread = std::this_thread::get_id() != mainThread;
                    ++calls;
                },
                ShutdownSignalRelay::Config{5ms, 5000ms, [&] { ++timeouts; }});
            relay.installSignalHandlers();
            std::raise(signal);
            EXPECT_TRUE(eventually([&] { return calls.load() == 1; })) << "signal " << signal;
            std::raise(signal); // a second signal has no further effect
            std::this_thread::sleep_for(30ms);
        }
        EXPECT_EQ(calls.load(), 1);
        EXPECT_TRUE(onOtherThread.load());
        EXPECT_EQ(timeouts.load(), 0) << "destroyed within the grace period";
        EXPECT_EQ(previousHandlerCalls.load(), 0);
        EXPECT_EQ(currentHandler(signal), &countingHandler) << "previous action restored";
    }
}

TEST(ShutdownSignalRelay, HangingShutdownRunsTheTimeoutOnce) {
    SignalActionsGuard guard;
    std::atomic<bool> release{false};
    std::atomic<int> timeouts{0};
    const auto start = Clock::now();
    std::atomic<long long> timeoutAfterMs{-1};
    {
        ShutdownSignalRelay relay(
            [&] {
                while (!release.load()) std::this_thread::sleep_for(1ms);
            },
            ShutdownSignalRelay::Config{0ms, 100ms, [&] {
                                            timeoutAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 Clock::now() - start)
                                                                 .count();
                                            ++timeouts;
                                            release = true;
                                        }});
        relay.installSignalHandlers();
        std::raise(SIGTERM);
        EXPECT_TRUE(eventually([&] { return timeouts.load() == 1; }));
    }
    EXPECT_EQ(timeouts.load(), 1);
    EXPECT_GE(timeoutAfterMs.load(), 100);
}

TEST(ShutdownSignalRelay, RelayWithoutSignalEndsQuietlyAndRestoresActions) {
    SignalActionsGuard guard;
    std::atomic<int> calls{0};
    std::atomic<int> timeouts{0};
    {
        ShutdownSignalRelay relay([&] { ++calls; }, ShutdownSignalRelay::Config{5ms, 10ms, [&] { ++timeouts; }});
        relay.installSignalHandlers();
        EXPECT_NE(currentHandler(SIGTERM), &countingHandler);
    }
    EXPECT_EQ(currentHandler(SIGTERM), &countingHandler);
    EXPECT_EQ(currentHandler(SIGINT), &countingHandler);
    std::raise(SIGTERM); // now reaches the previous action, not the destroyed relay
    EXPECT_EQ(previousHandlerCalls.load(), 1);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(timeouts.load(), 0);
}

TEST(ShutdownSignalRelay, RelayWithoutInstalledHandlersLeavesSignalsAlone) {
    SignalActionsGuard guard;
    std::atomic<int> calls{0};
    {
        ShutdownSignalRelay relay([&] { ++calls; }, ShutdownSignalRelay::Config{1ms, 10ms, {}});
        EXPECT_EQ(currentHandler(SIGTERM), &countingHandler);
        std::raise(SIGTERM);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(previousHandlerCalls.load(), 1);
    EXPECT_EQ(currentHandler(SIGTERM), &countingHandler);
}

namespace {

// Blocked in poll(2) without a time-out, or in ppoll(2) without a time-out: a wait only an event ends.
bool waitsWithoutTimeout(const std::vector<std::string>& call) {
    if (call.size() < 4 || call[0] == "running") return false;
    const long number = std::stol(call[0]);
#ifdef SYS_poll
    if (number == SYS_poll) return (std::stoull(call[3], nullptr, 16) & 0xffffffffULL) == 0xffffffffULL;  // -1
#endif
    return number == SYS_ppoll && call[3] == "0x0";
}

} // namespace

TEST(ShutdownSignalRelay, RelayThreadSleepsUntilASignalComes) {
    SignalActionsGuard guard;
    std::atomic<int> calls{0};
    ShutdownSignalRelay relay([&] { ++calls; }, ShutdownSignalRelay::Config{1ms, 5000ms, {}});
    relay.installSignalHandlers();
    // A relay that looked at its flag every millisecond would be found in a timed sleep, never in an
    // untimed wait on its wake pipe.
    std::vector<std::string> call;
    EXPECT_TRUE(eventually([&] { return waitsWithoutTimeout(call = korvtest::blockedIn("signal-relay")); }))
        << "the relay thread is in: " << testing::PrintToString(call);
    std::raise(SIGINT);
    EXPECT_TRUE(eventually([&] { return calls.load() == 1; }));
}

// A thread held in a call the kernel does not interrupt for a signal with a handler (here: the parent's
// wait in vfork while the child sleeps; on a server, a write or fsync on a busy disk) runs a signal
// handler only when the call ends. With SIGTERM blocked in every thread but the relay's, the relay takes
// the process's signal at once, while the main thread is still held.
TEST(ShutdownSignalRelay, ASignalReachesTheRelayWhileTheMainThreadIsHeld) {
    SignalActionsGuard guard;
    ShutdownSignalRelay::blockInThisThread();
    std::atomic<int64_t> handledAtUs{0};
    const auto sinceEpochUs = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
    };
    {
        ShutdownSignalRelay relay([&] { handledAtUs = sinceEpochUs(); }, ShutdownSignalRelay::Config{5ms, 20000ms, {}});
        relay.installSignalHandlers();
        // The main thread is held in vfork until the relay has handled the signal (or for kHold, far beyond
        // any handling, when it never does): a relay that waits for the main thread sees it only after.
        constexpr auto kHold = 30s;
        std::atomic<bool> held{false};
        std::atomic<bool> handledWhileHeld{false};
        std::thread sender([&] {
            ASSERT_TRUE(eventually([&] { return held.load(); }));
            ShutdownSignalRelay::requestShutdown();
        });
        const pid_t child = vfork();
        if (child == 0) {
            // The child shares the parent's memory until it exits; it only reads and stores flags.
            held = true;
            const timespec tick{0, 1000000};
            for (auto waited = 0ms; waited < kHold && handledAtUs.load() == 0; waited += 1ms)
                syscall(SYS_nanosleep, &tick, nullptr);
            handledWhileHeld = handledAtUs.load() != 0;
            _exit(0);
        }
        sender.join();
        ASSERT_GT(child, 0);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(eventually([&] { return handledAtUs.load() != 0; }));
        EXPECT_TRUE(handledWhileHeld.load()) << "the signal was handled only once the main thread was free";
    }
    ShutdownSignalRelay::unblockInThisThread();
    EXPECT_EQ(previousHandlerCalls.load(), 0);
}
