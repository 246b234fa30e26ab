#include "foundation/LogFileSink.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/LogBackend.h"
#include "foundation/LogInit.h"
#include "foundation/NXLogging.h"

namespace fs = std::filesystem;
using NXLogging::LogFileSink;
using NXLogging::LogLevel;
using Json = nlohmann::ordered_json;

namespace {

const std::string kBom = "\xEF\xBB\xBF";
constexpr std::uint64_t kLarge = 1 << 20; // no roll in tests that do not roll

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The lines of a log file without its byte order mark.
std::vector<std::string> linesOf(const fs::path& path) {
    std::string text = readFile(path);
    if (text.rfind(kBom, 0) == 0)
        text.erase(0, kBom.size());
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Runs the outside reader of log files (Python, strict UTF-8, json.loads per line) on `files`.
int checkWithPython(const std::vector<fs::path>& files, bool quiet = false) {
    std::string command = "python3 '" KORV_SOURCE_DIR "/tests/tools/check_jsonl.py'";
    for (const auto& file : files)
        command += " '" + file.string() + "'";
    if (quiet)
        command += " 2>/dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LogFileSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::path(testing::TempDir()) / "korv-logfile-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        NXLogging::setGlobalContext({});
    }
    void TearDown() override {
        NXLogging::detail::removeLogger();
        NXLogging::setGlobalContext({});
        fs::remove_all(dir_);
    }

    // Installs a logger whose only sink is a new file sink.
    std::shared_ptr<LogFileSink> useSink(const std::string& name, std::uint64_t maxFileSize, int maxFiles) {
        auto sink = std::make_shared<LogFileSink>((dir_ / name).string(), maxFileSize, maxFiles);
        NXLogging::detail::installLogger({sink}, LogLevel::verbose);
        return sink;
    }

    fs::path dir_;
};

TEST(LogFileSinkPaths, RolledPathInsertsTheNumberBeforeTheExtension) {
    const struct {
        std::string path;
        int k;
        std::string expected;
    } cases[] = {
        {"dir/name.log", 0, "dir/name.log"},
        {"dir/name.log", 3, "dir/name.3.log"},
        {"name.log", 1, "name.1.log"},
        {"archive.tar.gz", 2, "archive.tar.2.gz"},
        {"name", 2, "name.2"},
        // A dot in a directory is not an extension: the rolled file stays in the same directory.
        {"/home/u/.local/share/logs/server", 1, "/home/u/.local/share/logs/server.1"},
        {"/a.b/name.log", 1, "/a.b/name.1.log"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LogFileSink::rolledPath(c.path, c.k), c.expected) << c.path << " " << c.k;
}

TEST_F(LogFileSinkTest, FilesHoldJsonLinesWithoutAByteOrderMark) {
    useSink("a.log", kLarge, 3);
    NXLOG_INFO().message("first");
    NXLogging::detail::removeLogger();
    std::string text = readFile(dir_ / "a.log");
    EXPECT_EQ(text.rfind("{", 0), 0u) << text;

    useSink("a.log", kLarge, 3); // a new sink appends to the existing file
    NXLOG_INFO().message("second");
    NXLogging::detail::removeLogger();
    text = readFile(dir_ / "a.log");
    EXPECT_EQ(text.find(kBom), std::string::npos);
    EXPECT_EQ(linesOf(dir_ / "a.log").size(), 2u);

    writeFile(dir_ / "empty.log", "");
    useSink("empty.log", kLarge, 3);
    NXLOG_INFO().message("into an empty file");
    EXPECT_EQ(readFile(dir_ / "empty.log").rfind("{", 0), 0u);
}

TEST_F(LogFileSinkTest, NoFileUntilTheFirstLine) {
    useSink("lazy.log", kLarge, 3);
    EXPECT_FALSE(fs::exists(dir_ / "lazy.log"));
    NXLogging::logPlain(LogLevel::info, "now");
    EXPECT_TRUE(fs::exists(dir_ / "lazy.log"));
    EXPECT_EQ(fs::status(dir_ / "lazy.log").permissions() & fs::perms::owner_write, fs::perms::owner_write);
}

TEST_F(LogFileSinkTest, StructuredLinesUnchangedAndPlainTextWrapped) {
    LogLevel levels[] = {LogLevel::verbose, LogLevel::debug, LogLevel::info, LogLevel::warning, LogLevel::error,
                         LogLevel::fatal};
    useSink("mixed.log", kLarge, 3);
    const std::string structured =
        NXLogging::LogBuilder(__FILE__, "f", 7).event("e.v").kv("k", "v").buildLine("structured");
    NXLogging::LogBuilder(__FILE__, "f", 7).event("e.v").kv("k", "v").message("structured");
    NXLogging::logPlain(LogLevel::warning, "hello");
    NXLogging::logPlain(LogLevel::error, R"({"looks":"like json"})"); // not built by LogBuilder: wrapped
    NXLogging::logPlain(LogLevel::info, "{starts but does not end");
    constexpr char kControl[] = "nul\0inside\x01\xFF";
    NXLogging::logPlain(LogLevel::debug, std::string(kControl, sizeof kControl - 1));
    for (LogLevel level : levels)
        NXLogging::logPlain(level, "level");

    const auto lines = linesOf(dir_ / "mixed.log");
    ASSERT_EQ(lines.size(), 11u) << readFile(dir_ / "mixed.log");
    // Byte for byte as built, apart from the time stamp.
    const Json built = Json::parse(lines[0]);
    EXPECT_EQ(lines[0].substr(lines[0].find(",\"pid\"")), structured.substr(structured.find(",\"pid\"")));
    EXPECT_EQ(built["message"], "structured");

    const Json hello = Json::parse(lines[1]);
    std::vector<std::string> keys;
    for (const auto& item : hello.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ts", "level", "fn", "message"}));
    EXPECT_EQ(hello["level"], "WARN");
    EXPECT_EQ(hello["message"], "hello");
    const std::string fn = hello["fn"];
    EXPECT_NE(fn.find("StructuredLinesUnchangedAndPlainTextWrapped_Test::TestBody@"), std::string::npos) << fn;
    // No return type or parameter list left (clang names the anonymous namespace "(anonymous namespace)", g++
    // "{anonymous}"; both are kept as the compiler wrote them).
    std::string bare = fn;
    for (auto at = bare.find("(anonymous namespace)"); at != std::string::npos; at = bare.find("(anonymous namespace)"))
        bare.erase(at, 21);
    EXPECT_EQ(bare.find('('), std::string::npos) << fn;
    EXPECT_EQ(bare.find(' '), std::string::npos) << fn;

    EXPECT_EQ(Json::parse(lines[2])["message"], R"({"looks":"like json"})");
    EXPECT_EQ(Json::parse(lines[3])["message"], "{starts but does not end");
    constexpr char kControlRead[] = "nul\0inside\x01\xEF\xBF\xBD";
    EXPECT_EQ(Json::parse(lines[4])["message"], std::string(kControlRead, sizeof kControlRead - 1));
    const char* names[] = {"VERB", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(Json::parse(lines[5 + i])["level"], names[i]);
    EXPECT_EQ(checkWithPython({dir_ / "mixed.log"}), 0);
}

// A session log sent for support is searched by level, whichever way its lines were written.
TEST_F(LogFileSinkTest, EveryLineIsFoundByItsLevel) {
    useSink("levels.log", kLarge, 3);
    NXLogging::LogBuilder(__FILE__, "f", 1).level(LogLevel::warning).event("e.w").message("structured warning");
    NXLogging::LogBuilder(__FILE__, "f", 2).level(LogLevel::info).event("e.i").message("structured info");
    NXLogging::LogBuilder(__FILE__, "f", 3).level(LogLevel::fatal).errorMessage("why").message("structured fatal");
    NXLogging::logPlain(LogLevel::warning, "plain warning");
    NXLogging::logPlain(LogLevel::info, "plain info");

    std::map<std::string, std::vector<std::string>> byLevel;
    for (const auto& line : linesOf(dir_ / "levels.log")) {
        const Json value = Json::parse(line);
        byLevel[value.value("level", "(none)")].push_back(value["message"].get<std::string>());
    }
    EXPECT_EQ(byLevel, (std::map<std::string, std::vector<std::string>>{
                           {"WARN", {"structured warning", "plain warning"}},
                           {"INFO", {"structured info", "plain info"}},
                           {"FATAL", {"structured fatal"}}}));
}

TEST_F(LogFileSinkTest, PlainLinesCarryTheSessionId) {
    NXLogging::LogContext global;
    global.sessionId = "2026-03-05T07-07-58Z";
    NXLogging::setGlobalContext(global);
    useSink("session.log", kLarge, 3);
    NXLogging::logPlain(LogLevel::info, "plain");
    NXLOG_INFO().message("structured");
    const auto lines = linesOf(dir_ / "session.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Json::parse(lines[0])["session_id"], "2026-03-05T07-07-58Z");
    EXPECT_EQ(Json::parse(lines[1])["session_id"], "2026-03-05T07-07-58Z");
}

// The message of the issue's acceptance check: every awkward byte at once, read back by Python.
TEST_F(LogFileSinkTest, AwkwardMessageIsOneValidJsonLine) {
    NXLogging::init({.level = LogLevel::verbose,
                     .console = false,
                     .file = true,
                     .filePath = (dir_ / "awkward.log").c_str(),
                     .maxFileSize = 0,
                     .maxFiles = 0});
    constexpr char kAwkward[] = "tab\t newline\n quote\" backslash\\ nul\0 one\x01 bad\xC3( end";
    const std::string awkward(kAwkward, sizeof kAwkward - 1);
    NXLOG_ERROR().kv("raw", awkward).message(awkward);
    NXLogging::shutdown();

    const auto lines = linesOf(dir_ / "awkward.log");
    ASSERT_EQ(lines.size(), 1u);
    const Json line = Json::parse(lines[0]);
    constexpr char kRead[] = "tab\t newline\n quote\" backslash\\ nul\0 one\x01 bad\xEF\xBF\xBD( end";
    const std::string expected(kRead, sizeof kRead - 1);
    EXPECT_EQ(line["message"], expected);
    EXPECT_EQ(line["metadata"]["raw"], expected);
    EXPECT_EQ(checkWithPython({dir_ / "awkward.log"}), 0);
}

TEST_F(LogFileSinkTest, PythonCheckerRejectsBrokenFiles) {
    // The checker itself must fail on what it is there to catch.
    writeFile(dir_ / "raw-control.log", "{\"message\":\"a\x01\"}\n");
    writeFile(dir_ / "bad-utf8.log", "{\"message\":\"\xC3\x28\"}\n");
    writeFile(dir_ / "cut.log", "{\"message\":\"cut\n");
    writeFile(dir_ / "bom.log", kBom + "{}\n");
    writeFile(dir_ / "plain.log", "{}\n");
    for (const char* broken : {"raw-control.log", "bad-utf8.log", "cut.log", "bom.log"})
        EXPECT_NE(checkWithPython({dir_ / broken}, true), 0) << broken;
    EXPECT_EQ(checkWithPython({dir_ / "plain.log"}), 0);
}

TEST_F(LogFileSinkTest, RollingKeepsMaxFiles) {
    useSink("name.log", 1000, 3);
    const std::string padding(150, 'x');
    for (int i = 0; i < 60; ++i)
        NXLOG_INFO().kv("n", i).message(padding);

    EXPECT_TRUE(fs::exists(dir_ / "name.log"));
    EXPECT_TRUE(fs::exists(dir_ / "name.1.log"));
    EXPECT_TRUE(fs::exists(dir_ / "name.2.log"));
    EXPECT_FALSE(fs::exists(dir_ / "name.3.log"));
    const std::vector<fs::path> files = {dir_ / "name.2.log", dir_ / "name.1.log", dir_ / "name.log"};
    for (const auto& file : files) {
        EXPECT_EQ(readFile(file).rfind("{", 0), 0u) << file;
        const auto lines = linesOf(file);
        ASSERT_FALSE(lines.empty());
        // Rolled only once the limit is passed: the file minus its last line is within the limit.
        if (file != dir_ / "name.log") {
            EXPECT_GT(fs::file_size(file), 1000u);
            EXPECT_LE(fs::file_size(file) - lines.back().size() - 1, 1000u);
        }
    }
    // No line lost or split across the kept files: the numbers run on from oldest to newest, up to 59.
    std::vector<int> numbers;
    for (const auto& file : files)
        for (const auto& line : linesOf(file))
            numbers.push_back(std::stoi(Json::parse(line)["metadata"]["n"].get<std::string>()));
    ASSERT_FALSE(numbers.empty());
    for (std::size_t i = 1; i < numbers.size(); ++i)
        EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
    EXPECT_EQ(numbers.back(), 59);
    EXPECT_EQ(checkWithPython(files), 0);
}

TEST_F(LogFileSinkTest, RollShiftsExistingFilesAndDropsTheOldest) {
    writeFile(dir_ / "name.log", std::string(1200, ' ') + "\n");
    writeFile(dir_ / "name.1.log", "one");
    writeFile(dir_ / "name.2.log", "two");
    useSink("name.log", 1000, 3);
    NXLogging::logPlain(LogLevel::info, "appended to the file as found");
    EXPECT_EQ(readFile(dir_ / "name.1.log"), "one");
    NXLogging::logPlain(LogLevel::info, "after the roll");

    EXPECT_EQ(readFile(dir_ / "name.2.log"), "one");
    const auto previous = linesOf(dir_ / "name.1.log");
    ASSERT_EQ(previous.size(), 2u);
    EXPECT_EQ(Json::parse(previous[1])["message"], "appended to the file as found");
    const std::string current = readFile(dir_ / "name.log");
    EXPECT_EQ(current.rfind("{", 0), 0u);
    const auto lines = linesOf(dir_ / "name.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Json::parse(lines[0])["message"], "after the roll");
}

TEST_F(LogFileSinkTest, SingleFileStartsAnewAndSmallLimitsActAsThousandBytes) {
    useSink("one.log", 10, 1); // 10 bytes behaves as 1000
    const fs::path path = dir_ / "one.log";
    std::size_t lines = 0;
    auto size = [&] { return fs::exists(path) ? fs::file_size(path) : 0; };
    while (size() <= 1000 && lines < 100) {
        NXLogging::logPlain(LogLevel::info, "line");
        ++lines;
        ASSERT_EQ(linesOf(path).size(), lines) << "no roll before the file passes 1000 bytes";
    }
    EXPECT_GT(lines, 2u);
    NXLogging::logPlain(LogLevel::info, "after the roll");
    EXPECT_FALSE(fs::exists(dir_ / "one.1.log"));
    EXPECT_EQ(readFile(path).rfind("{", 0), 0u);
    const auto after = linesOf(path);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(Json::parse(after[0])["message"], "after the roll");
}

TEST_F(LogFileSinkTest, UnopenableFileWritesNothingAndNeverThrows) {
    fs::create_directory(dir_ / "a-directory.log");
    useSink("a-directory.log", 0, 3);
    NXLogging::logPlain(LogLevel::error, "lost");
    NXLOG_ERROR().message("lost");
    EXPECT_TRUE(fs::is_directory(dir_ / "a-directory.log"));

    useSink("missing-dir/x.log", 0, 3);
    NXLogging::logPlain(LogLevel::error, "lost");
    fs::create_directory(dir_ / "missing-dir");
    NXLogging::logPlain(LogLevel::error, "still lost: no retry");
    EXPECT_FALSE(fs::exists(dir_ / "missing-dir" / "x.log"));
}

TEST_F(LogFileSinkTest, LinesFromManyThreadsNeverInterleave) {
    useSink("threads.log", 4000, 1000);
    constexpr int kThreads = 8, kLines = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            const std::string text(50 + t * 10, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) {
                if (i % 2)
                    NXLOG_INFO().kv("t", t).kv("i", i).message(text);
                else
                    NXLogging::logPlain(LogLevel::info, text);
            }
        });
    for (auto& thread : threads)
        thread.join();
    NXLogging::detail::removeLogger();

    std::vector<fs::path> files;
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        files.push_back(entry.path());
        for (const auto& line : linesOf(entry.path())) {
            const Json parsed = Json::parse(line);
            const std::string message = parsed["message"];
            ASSERT_FALSE(message.empty());
            EXPECT_EQ(message.find_first_not_of(message[0]), std::string::npos);
            ++count;
        }
    }
    EXPECT_GT(files.size(), 10u);
    EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
    EXPECT_EQ(checkWithPython(files), 0);
}

// A line logged just before _Exit (no destructors, no stdio flush) is in the file. The child is a fresh
// run of this test (other tests may leave threads behind, which makes a plain fork unsafe); it finds the
// file's path in the environment its parent set.
TEST(LogFileSinkExit, LineBeforeForcedExitIsOnDisk) {
    const std::string previousStyle = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr const char* kPathVariable = "KORV_TEST_EXIT_LOG";
    std::string path;
    if (const char* given = std::getenv(kPathVariable)) {
        path = given; // in the child
    } else {
        std::string pattern = (fs::path(testing::TempDir()) / "korv-logexit-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        path = (fs::path(pattern) / "exit.log").string();
        ::setenv(kPathVariable, path.c_str(), 1);
    }
    EXPECT_EXIT(
        {
            NXLogging::shutdown();
            NXLogging::init({.level = LogLevel::info, .console = false, .file = true, .filePath = path.c_str()});
            NXLOG_FATAL().event("test.exit").message("last words");
            std::_Exit(3);
        },
        testing::ExitedWithCode(3), "");
    ::unsetenv(kPathVariable);
    GTEST_FLAG_SET(death_test_style, previousStyle);
    const auto lines = linesOf(path);
    fs::remove_all(fs::path(path).parent_path());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Json::parse(lines[0])["message"], "last words");
}

} // namespace
