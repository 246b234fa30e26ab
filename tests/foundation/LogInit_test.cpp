#include "foundation/LogInit.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "foundation/NXLogging.h"

namespace fs = std::filesystem;
using NXLogging::LogLevel;

namespace {

class LogInitTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::path(testing::TempDir()) / "korv-loginit-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        NXLogging::shutdown();
    }
    void TearDown() override {
        NXLogging::shutdown();
        fs::remove_all(dir_);
    }
    static std::string readFile(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    fs::path dir_;
};

TEST(LogLevelNames, FirstLetterChoosesTheLevel) {
    const std::pair<const char*, LogLevel> cases[] = {
        {"Verbose", LogLevel::verbose}, {"info", LogLevel::info},   {"warn", LogLevel::warning},
        {"Error", LogLevel::error},     {"FATAL", LogLevel::fatal}, {"none", LogLevel::none},
        {"debug", LogLevel::debug},     {"trace", LogLevel::debug}, {"", LogLevel::debug},
        {"x", LogLevel::debug},
    };
    for (const auto& [name, level] : cases)
        EXPECT_EQ(NXLogging::levelFromName(name), level) << name;
}

TEST_F(LogInitTest, ConsoleAndFileBothReceiveEachLineOnce) {
    const std::string path = (dir_ / "both.log").string();
    testing::internal::CaptureStdout();
    NXLogging::init({.level = LogLevel::info, .console = true, .file = true, .filePath = path.c_str()});
    // A second call changes nothing: no second file, no doubled lines, same threshold.
    const std::string other = (dir_ / "other.log").string();
    NXLogging::init({.level = LogLevel::verbose, .console = true, .file = true, .filePath = other.c_str()});
    NXLOG_DEBUG().message("filtered");
    NXLOG_WARNING().event("init.test").message("shown");
    NXLogging::logPlain(LogLevel::info, "plain");
    const std::string console = testing::internal::GetCapturedStdout();

    EXPECT_EQ(console.find("filtered"), std::string::npos);
    EXPECT_NE(console.find("  WARN   [init.test] [TestBody@"), std::string::npos) << console;
    EXPECT_NE(console.find("  INFO   plain\n"), std::string::npos) << console;
    EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 2);
    EXPECT_FALSE(console.find('\x1b') != std::string::npos) << "no colour when standard output is not a terminal";

    const std::string file = readFile(path);
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2);
    EXPECT_EQ(file.find("filtered"), std::string::npos);
    EXPECT_FALSE(fs::exists(other));
}

TEST_F(LogInitTest, BothSinksOffWritesNothingEvenAtFatal) {
    testing::internal::CaptureStdout();
    NXLogging::init({.level = LogLevel::verbose, .console = false, .file = false});
    EXPECT_FALSE(NXLogging::isEnabled(LogLevel::fatal));
    NXLOG_FATAL().message("nowhere");
    NXLogging::logPlain(LogLevel::fatal, "nowhere");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(LogInitTest, LevelNoneDropsEverything) {
    const std::string path = (dir_ / "none.log").string();
    NXLogging::init({.level = LogLevel::none, .console = false, .file = true, .filePath = path.c_str()});
    NXLOG_FATAL().message("dropped");
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(LogInitTest, ShutdownStopsLoggingUntilTheNextInit) {
    const std::string path = (dir_ / "again.log").string();
    NXLogging::init({.level = LogLevel::info, .console = false, .file = true, .filePath = path.c_str()});
    NXLOG_INFO().message("one");
    NXLogging::shutdown();
    NXLOG_INFO().message("dropped");
    NXLogging::init({.level = LogLevel::info, .console = false, .file = true, .filePath = path.c_str()});
    NXLOG_INFO().message("two");
    const std::string file = readFile(path);
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2);
    EXPECT_EQ(file.find("dropped"), std::string::npos);
}

} // namespace

namespace {

TEST_F(LogInitTest, SetLevelChangesTheThresholdWhileLoggingRuns) {
    NXLogging::setLevel(LogLevel::verbose);  // before init: nothing to change
    EXPECT_FALSE(NXLogging::isEnabled(LogLevel::fatal));
    const std::string path = (dir_ / "level.log").string();
    NXLogging::init({.level = LogLevel::info, .console = false, .file = true, .filePath = path.c_str()});
    NXLOG_DEBUG().message("before");
    NXLogging::setLevel(LogLevel::debug);
    NXLOG_DEBUG().message("after");
    NXLogging::setLevel(LogLevel::error);
    NXLOG_WARNING().message("raised");
    const std::string file = readFile(path);
    EXPECT_EQ(file.find("before"), std::string::npos);
    EXPECT_NE(file.find("after"), std::string::npos);
    EXPECT_EQ(file.find("raised"), std::string::npos);
    NXLogging::shutdown();
    NXLogging::setLevel(LogLevel::verbose);  // after shutdown: lines stay dropped
    EXPECT_FALSE(NXLogging::isEnabled(LogLevel::fatal));
}

}  // namespace
