/*
 * Checks how the server shuts down, in two groups. The ShutdownHandler tests fill a set of
 * callbacks, run the handler built from them in the same process, and compare the recorded calls
 * and the captured log messages with the expected order. The death tests run the functions that
 * end the process in a child, and judge it by its exit status and by what it wrote to standard
 * error. There a SIGTERM handler that only prints replaces the default action, so the child lives
 * on to show what follows the signal.
 */
#include "server/ShutdownActions.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "foundation/CapturedLog.h"
#include "foundation/FullPipe.h"
#include "foundation/LogInit.h"
#include "support/Eventually.h"

using namespace std::chrono_literals;

namespace {

// Cuts the message out of each JSON log line by plain text search: the key with its quotes and
// colon is 11 characters long, and the text runs to the next quote. A line with
// "message":"Goodbye" gives Goodbye. Expected messages must therefore contain no quotes.
std::vector<std::string> messages(const CapturedLog& log) {
    std::vector<std::string> result;
    for (const std::string& line : log.lines()) {
        const auto start = line.find("\"message\":\"");
        if (start == std::string::npos) continue;
        const auto from = start + 11;
        result.push_back(line.substr(from, line.find('"', from) - from));
    }
    return result;
}

} // namespace

TEST(ShutdownHandler, RunsTheStepsInOrderAndSaysGoodbyeBeforeQuitting) {
    CapturedLog log;
    std::vector<std::string> steps;
    ks::server::ShutdownHandlerSteps handlerSteps;
    // The log has to be empty at this point, which proves that the wait for startup comes before
    // the first shutdown message.
    handlerSteps.waitForStartup = [&] {
        steps.push_back("wait");
        EXPECT_TRUE(messages(log).empty());
    };
    handlerSteps.stopBackgroundTasks = [&] { steps.push_back("probes"); };
    handlerSteps.platformShutdown = [&] { steps.push_back("platform"); };
    handlerSteps.shutdownDemoLifecycle = [&] { steps.push_back("demo"); };
    handlerSteps.saveServerState = [&] { steps.push_back("save"); };
    handlerSteps.stopRuntime = [&] { steps.push_back("stop"); };
    // Checked inside the callback, because afterwards the log could not show whether "Goodbye"
    // came before or after the quit.
    handlerSteps.quitMainLoop = [&] {
        steps.push_back("quit");
        EXPECT_EQ(messages(log).back(), "Goodbye");
    };
    ks::server::makeShutdownHandler(handlerSteps)();
    EXPECT_EQ(steps, (std::vector<std::string>{"wait", "probes", "platform", "demo", "save", "stop", "quit"}));
    EXPECT_EQ(messages(log), (std::vector<std::string>{"Received signal, saving state", "Goodbye"}));
}

TEST(ShutdownHandler, FailedSaveIsLoggedAndTheShutdownGoesOn) {
    CapturedLog log;
    bool stopped = false;
    bool quit = false;
    ks::server::ShutdownHandlerSteps handlerSteps;
    // Stands for a database error. The exception must not leave the handler, or the runtime would
    // not be stopped nor the main loop ended.
    handlerSteps.saveServerState = [] { throw std::runtime_error("database is locked"); };
    handlerSteps.stopRuntime = [&] { stopped = true; };
    handlerSteps.quitMainLoop = [&] { quit = true; };
    ks::server::makeShutdownHandler(handlerSteps)();
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(quit);
    EXPECT_EQ(messages(log), (std::vector<std::string>{"Received signal, saving state", "Error saving state on shutdown",
                                                       "Goodbye"}));
    // The exception's text is in a field of its own, which messages() does not return, so the raw
    // lines are searched.
    bool errorCarried = false;
    for (const std::string& line : log.lines()) {
        errorCarried |= line.find("\"error_message\":\"database is locked\"") != std::string::npos;
    }
    EXPECT_TRUE(errorCarried);
}

TEST(ShutdownHandler, EmptyStepsAreSkipped) {
    CapturedLog log;
    ks::server::makeShutdownHandler({})();
    EXPECT_EQ(messages(log), (std::vector<std::string>{"Received signal, saving state", "Goodbye"}));
}

namespace {
// A signal handler may call only async-signal-safe functions, so it uses write() and not stdio.
// The length leaves out the terminating zero.
extern "C" void reportSigterm(int) {
    constexpr char text[] = "SIGTERM raised\n";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, text, sizeof text - 1);
}
} // namespace

TEST(ShutdownActionsDeathTest, TimeoutEndsTheProcessWithStatusOne) {
    // This style starts the test program anew for the child instead of continuing after a bare
    // fork, which matters once threads are involved.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ks::server::exitAfterShutdownTimeout(), ::testing::ExitedWithCode(1), "");
}

// The console log on standard output that nobody reads (a paused terminal, an undrained pipe) does not
// hold up the forced exit. A process that waits on it is ended by the alarm, which fails the exit status.
TEST(ShutdownActionsDeathTest, TimeoutEndsTheProcessWhileNobodyReadsTheConsole) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The alarm is set first so that it covers everything after it, and rounding up keeps a limit
    // below one second from becoming alarm(0), which sets none. Status 3 marks a failed setup
    // apart from the expected 1.
    EXPECT_EXIT(
        {
            ::alarm(static_cast<unsigned>(std::chrono::ceil<std::chrono::seconds>(korvtest::kAtOnce).count()));
            korvtest::FullPipe console;
            if (!console.ok() || ::dup2(console.writeEnd(), STDOUT_FILENO) < 0) std::_Exit(3);
            NXLogging::Config config;
            config.file = false;
            NXLogging::init(config);
            NXLOG_INFO().message("The console is full");
            ks::server::exitAfterShutdownTimeout();
        },
        ::testing::ExitedWithCode(1), "");
}

TEST(ShutdownActionsDeathTest, ParentGoneRaisesSigtermThenGivesUpAfterTheWait) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A default stop_token can never be stopped, so the full 50 ms pass and the forced exit
    // follows.
    EXPECT_EXIT(
        {
            std::signal(SIGTERM, reportSigterm);
            ks::server::onParentGone(std::stop_token{}, 50ms);
        },
        ::testing::ExitedWithCode(1), "SIGTERM raised");
}

// The run ended in time (the watch's owner stops it): no forced exit, however long the wait was.
TEST(ShutdownActionsDeathTest, ParentGoneCallsTheExitOffWhenTheWatchIsStopped) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The stop comes after 20 ms, far within the 600 s, so the call has to return early. The child
    // then ends itself with status 0, because a death test fails if its statement merely returns.
    EXPECT_EXIT(
        {
            std::signal(SIGTERM, reportSigterm);
            std::stop_source runEnded;
            std::thread owner([&] {
                std::this_thread::sleep_for(20ms);
                runEnded.request_stop();
            });
            ks::server::onParentGone(runEnded.get_token(), 600s);
            owner.join();
            std::fputs("returned\n", stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "SIGTERM raised\nreturned");
}
