// The console log on a console nobody reads: logging never waits for it, drops whole lines, finishes a
// line the console took in part, and says how many lines were dropped once the console is read again.
#include "foundation/LogConsoleSink.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/FullPipe.h"
#include "foundation/LogBackend.h"
#include "foundation/NXLogging.h"
#include "support/Eventually.h"

using namespace std::chrono_literals;
using NXLogging::LogLevel;

namespace {

// A console sink without colour on a full pipe, installed as the logger while it lives.
class FullConsole {
public:
    FullConsole() {
        out_ = ::fdopen(::dup(pipe_.writeEnd()), "w");
        pipe_.closeWriteEnd();
        NXLogging::detail::installLogger({std::make_shared<NXLogging::LogConsoleSink>(out_, false)}, LogLevel::verbose);
    }
    ~FullConsole() {
        NXLogging::detail::removeLogger();
        if (out_) std::fclose(out_);
    }

    bool ok() const { return pipe_.ok() && out_ != nullptr; }
    korvtest::FullPipe& pipe() { return pipe_; }

    // Runs `logging` on a thread of its own. A logging that waits for the console fails the test; the
    // pipe is then read until it ends, so that the test ends too.
    void logWithoutWaiting(const std::function<void()>& logging) {
        auto done = std::async(std::launch::async, logging);
        if (done.wait_for(korvtest::kAtOnce) == std::future_status::ready) return;
        ADD_FAILURE() << "logging waited for a console nobody reads";
        while (done.wait_for(1ms) != std::future_status::ready) pipe_.readAvailable();
    }

    // The lines read after the filling.
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(pipe_.read());
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }

private:
    korvtest::FullPipe pipe_;
    std::FILE* out_ = nullptr;
};

TEST(LogConsoleSink, AFullConsoleNeverHoldsUpLoggingAndTheDroppedLinesAreTold) {
    FullConsole console;
    ASSERT_TRUE(console.ok());
    console.logWithoutWaiting([] {
        for (int i = 0; i < 50; ++i) NXLogging::logPlain(LogLevel::info, "unread " + std::to_string(i));
    });
    console.pipe().readAvailable();
    EXPECT_EQ(console.pipe().read(), "") << "a line came out of a full console";

    NXLogging::logPlain(LogLevel::info, "read again");
    console.pipe().readAvailable();
    const std::vector<std::string> lines = console.lines();
    ASSERT_EQ(lines.size(), 2u) << console.pipe().read();
    EXPECT_EQ(lines[0], "--- 50 console lines dropped: the console was not read ---");
    EXPECT_NE(lines[1].find("  read again"), std::string::npos) << lines[1];
}

TEST(LogConsoleSink, ALineTakenInPartIsFinishedBeforeAnyOther) {
    FullConsole console;
    ASSERT_TRUE(console.ok());
    // Room for two pages: a longer line goes out in part.
    console.pipe().readAvailable(8192);
    const std::string longText(20000, 'L');
    console.logWithoutWaiting([&] {
        NXLogging::logPlain(LogLevel::info, longText);
        NXLogging::logPlain(LogLevel::info, "while the long line waits");
    });

    console.pipe().readAvailable();
    NXLogging::logPlain(LogLevel::info, "after the long line");
    console.pipe().readAvailable();
    const std::vector<std::string> lines = console.lines();
    ASSERT_EQ(lines.size(), 3u) << console.pipe().read().substr(0, 300);
    EXPECT_NE(lines[0].find("  " + longText), std::string::npos);
    EXPECT_TRUE(lines[0].ends_with(longText)) << "the long line is whole";
    EXPECT_EQ(lines[1], "--- 1 console line dropped: the console was not read ---");
    EXPECT_NE(lines[2].find("  after the long line"), std::string::npos) << lines[2];
}

} // namespace
