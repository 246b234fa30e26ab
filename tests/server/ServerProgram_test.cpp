// Runs the korvset-server program (and a test build of the bootstrap whose shutdown hangs): command
// line, writable root, log file, signals, parent watch and the shutdown watchdog.
#include <chrono>
#include <csignal>
#include <fstream>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include "foundation/FullPipe.h"
#include "server/ProgramRun.h"
#include "support/Eventually.h"
#include "support/Peers.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ProgramRun;
using test::TempDir;
using test::kServer;

namespace {

// The program path comes from the build as a macro. ServerRun compares its program argument with
// kServer to decide which command line to build, so this one gets the positional form.
const std::string kHangingServer = KORVSET_HANGING_SHUTDOWN_PROGRAM;
constexpr auto kStartTimeout = test::kServerStartTimeout;
// The waits in the parent and shutdown tests are computed from this value and the next. They have
// to follow the server's own settings, or those tests wait too briefly or accept a late exit.
constexpr auto kParentPollInterval = 2000ms; // the server's check that its parent still runs
constexpr auto kShutdownWatchdog = 10s;      // the server's limit on a shutdown
constexpr const char* kServingMessage = "Serving until shutdown";

// Without a line feed find() returns npos, and substr() then yields the whole text.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

mode_t permissions(const fs::path& path) {
    // Zero-initialised so that a failed stat() leaves a mode of 0, which no expected permission
    // matches: a missing path fails the comparison instead of passing on leftover memory.
    struct stat info {};
    ::stat(path.c_str(), &info);
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so a directory
    // compared with 0700 must have none of those set either.
    return info.st_mode & 07777;
}

// One server run in a temporary directory: writable root <tmp>/root, a free listen port.
struct ServerRun {
    explicit ServerRun(const std::string& sessionId, std::vector<std::string> extraArgs = {},
                       const std::string& program = kServer)
        : sessionId(sessionId), root(tmp.path() / "root"),
          logFile(root / "logs" / ("korvset-server-" + sessionId + ".log")) {
        std::vector<std::string> args{program};
        // The server takes named options, while the other test program reads the session id and
        // the port by position, in this order. Extra arguments follow in both cases.
        if (program == kServer) {
            args.insert(args.end(), {"--sessionId", sessionId, "--listen-port", std::to_string(test::freeTcpPort())});
        } else {
            args.push_back(sessionId);
            args.push_back(std::to_string(test::freeTcpPort()));
        }
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        // The process starts here, once the argument list is complete; this is why the member is
        // an optional and not built in the initialiser list.
        run.emplace(args, tmp.path(), std::map<std::string, std::string>{{"KORVSET_WRITABLE_ROOT", root.string()}});
    }

    // Looks for the message in the log file rather than in the console output, so it also works
    // for runs with --no-console-log.
    bool waitServing() { return test::waitForLogMessage(logFile, kServingMessage, kStartTimeout); }

    // Declaration order matters. The root and log paths are derived from this directory during
    // construction, and the run is declared last so that it is destroyed first, while the
    // directory still exists.
    TempDir tmp;
    std::string sessionId;
    fs::path root;
    fs::path logFile;
    std::optional<ProgramRun> run;
};

} // namespace

TEST(ServerProgram, HelpListsEveryOptionAndTouchesNothing) {
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    ProgramRun run({kServer, "--help"}, tmp.path(), {{"KORVSET_WRITABLE_ROOT", root.string()}});
    ASSERT_EQ(run.waitExit(10s), 0);
    const std::string out = run.out();
    EXPECT_NE(out.find("KorvSet Server Options"), std::string::npos);
    for (const char* option : {"--help", "-h", "--sentry", "--no-sentry", "--console-log", "--no-console-log",
                               "--sessionId", "--config", "--listen-ip", "--listen-port", "--pcap-replay",
                               "--replay-speed", "--history-debounce-ms", "--history-retention-days", "--parent-pid"}) {
        // The search is for plain substrings, so a short name is also found inside a longer one:
        // "-h" would match within "--help".
        EXPECT_NE(out.find(option), std::string::npos) << option;
    }
    EXPECT_NE(out.find("(default: 3080)"), std::string::npos);
    EXPECT_NE(out.find("KORVSET_WRITABLE_ROOT"), std::string::npos) << "where data, logs and recordings go";
    // The root was handed over in the environment but must not have been created: printing the
    // options ends before any path is prepared.
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(run.err(), "");
}

TEST(ServerProgram, CommandLineErrorsExitOneWithTheReasonAndTheOptions) {
    TempDir tmp;
    const fs::path replayFile = tmp.path() / "capture.pcap";
    // The file exists so that the "nan" case can fail on the speed alone, not on a missing replay
    // file.
    std::ofstream(replayFile) << "not really a capture";
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {{"--bogus"}, "unrecognised option '--bogus'"},
        {{"--listen-port", "70000"}, "'70000'"},
        {{"--listen-port", "-1"}, "'-1'"},
        {{"--listen-port", "65536"}, "'65536'"},
        {{"--listen-port", "80a"}, "'80a'"},
        {{"--replay-speed", "nan", "--pcap-replay", replayFile.string()}, "'nan'"},
        {{"--replay-speed", "inf"}, "'inf'"},
        {{"--replay-speed", "fast"}, "'fast'"},
        {{"--sessionId", "../escape"}, "'../escape'"},
        {{"--sessionId", ".."}, "'..'"},
        {{"--sessionId", std::string(65, 'a')}, "--sessionId"},
        {{"--history-debounce-ms", "99999999999"}, "--history-debounce-ms"},
        {{"--parent-pid"}, "--parent-pid"},
        {{"positional"}, "positional"},
    };
    for (const Case& c : cases) {
        // The loop variable is a reference into the array, so the pointer difference is the index
        // of the case. Each case gets its own directory, and a root left by one cannot be blamed
        // on another.
        const fs::path dir = tmp.path() / std::to_string(&c - cases);
        fs::create_directories(dir);
        std::vector<std::string> args{kServer};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProgramRun run(args, dir, {{"KORVSET_WRITABLE_ROOT", (dir / "root").string()}});
        // A label for failure messages: the option and, if there is one, its value, such as
        // "--listen-port 70000".
        const std::string joined = c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(run.waitExit(10s), 1) << joined;
        const std::string err = run.err();
        const std::string reason = firstLine(err);
        // rfind with position 0 can match only at the start, so this is a prefix test: the reason
        // has to be the first thing on standard error.
        EXPECT_EQ(reason.rfind("Command line argument error: ", 0), 0u) << joined << ": " << reason;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << joined << ": " << reason;
        // The leading line feed requires the option list to start on a line of its own after the
        // reason.
        EXPECT_NE(err.find("\nKorvSet Server Options:"), std::string::npos) << joined;
        EXPECT_FALSE(fs::exists(dir / "root")) << joined;
    }
}

TEST(ServerProgram, ReplayFileAndSpeedAreCheckedBeforeStarting) {
    TempDir tmp;
    const fs::path replayFile = tmp.path() / "capture.pcap";
    std::ofstream(replayFile) << "bytes";
    const fs::path missing = tmp.path() / "missing.pcap";
    const fs::path config = tmp.path() / "korvset.json";
    // The pieces join to {"server":{"pcap_replay":"<path>"}}. The path is inserted without JSON
    // escaping, so it must contain no quotes or backslashes.
    std::ofstream(config) << R"({"server":{"pcap_replay":")" << missing.string() << R"("}})";
    const std::string root = (tmp.path() / "root").string();

    {
        ProgramRun run({kServer, "--pcap-replay", missing.string()}, tmp.path(), {{"KORVSET_WRITABLE_ROOT", root}});
        EXPECT_EQ(run.waitExit(10s), 1);
        // The whole of standard error is compared, so unlike a malformed command line this error
        // is not followed by the list of options.
        EXPECT_EQ(run.err(), "Error: PCAP replay file not found or not readable: " + missing.string() +
                                 "\nPlease check the file path and permissions.\n");
    }
    {
        // Only the configuration file names the replay file.
        ProgramRun run({kServer, "--config", config.string()}, tmp.path(), {{"KORVSET_WRITABLE_ROOT", root}});
        EXPECT_EQ(run.waitExit(10s), 1);
        EXPECT_EQ(firstLine(run.err()), "Error: PCAP replay file not found or not readable: " + missing.string());
    }
    // Both values parse as numbers and fail on the range instead. The message repeats the argument
    // as typed, so "-2.5" is expected back unchanged. The replay file exists here, which leaves
    // the speed as the reason.
    for (const char* speed : {"0", "-2.5"}) {
        ProgramRun run({kServer, "--pcap-replay", replayFile.string(), "--replay-speed", speed}, tmp.path(),
                       {{"KORVSET_WRITABLE_ROOT", root}});
        EXPECT_EQ(run.waitExit(10s), 1);
        EXPECT_EQ(run.err(), std::string("Error: Replay speed must be greater than 0. Got: ") + speed + "\n");
    }
    // The four runs above share one root, so a single check at the end covers them all.
    EXPECT_FALSE(fs::exists(root));
}

// Each limit is set to -1 once on the command line and once in the configuration file. The message
// must be the same for both, naming the option and the configuration key whichever one supplied
// the value.
TEST(ServerProgram, NegativeHistoryWindowsStopTheStartFromEitherSource) {
    TempDir tmp;
    struct Case {
        std::string option;
        std::string key;
        std::string section;
        bool inConfigFile;
    } cases[] = {
        {"--history-retention-days", "history.retention_days", "retention_days", false},
        {"--history-retention-days", "history.retention_days", "retention_days", true},
        {"--history-debounce-ms", "history.debounce_ms", "debounce_ms", false},
        {"--history-debounce-ms", "history.debounce_ms", "debounce_ms", true},
    };
    for (const Case& c : cases) {
        const fs::path dir = tmp.path() / std::to_string(&c - cases);
        fs::create_directories(dir);
        const fs::path config = dir / "korvset.json";
        // For a file case this writes, for example, {"history":{"retention_days":-1}}. The command
        // line cases get an empty object, so the option is the only source of the negative value.
        std::ofstream(config) << (c.inConfigFile ? R"({"history":{")" + c.section + R"(":-1}})" : std::string("{}"));
        std::vector<std::string> args{kServer, "--config", config.string()};
        if (!c.inConfigFile) args.insert(args.end(), {c.option, "-1"});
        ProgramRun run(args, dir, {{"KORVSET_WRITABLE_ROOT", (dir / "root").string()}});
        const std::string where = c.option + (c.inConfigFile ? " in the file" : " on the command line");
        EXPECT_EQ(run.waitExit(10s), 1) << where;
        EXPECT_EQ(run.err(), "Error: " + c.option + " (" + c.key + ") must be 0 or more. Got: -1\n") << where;
        EXPECT_FALSE(fs::exists(dir / "root")) << where;
    }
}

TEST(ServerProgram, RootThatIsARegularFileFailsWithOneLine) {
    TempDir tmp;
    const fs::path root = tmp.path() / "root-file";
    std::ofstream(root) << "x";
    ProgramRun run({kServer, "--sessionId", "rootfile"}, tmp.path(), {{"KORVSET_WRITABLE_ROOT", root.string()}});
    // The root is an existing file, so the start has to end before the data or log directories are
    // made. The reason can therefore be read from standard error only.
    EXPECT_EQ(run.waitExit(10s), 1);
    EXPECT_EQ(run.err(), "Failed to initialize writable application paths: Writable path is not a directory: " +
                             root.string() + "\n");
    // The start must not replace the file with a directory.
    EXPECT_TRUE(fs::is_regular_file(root));
}

// The parameter is the signal number; the suite below runs the same test once for each of the two
// signals.
class ServerSignal : public ::testing::TestWithParam<int> {};

TEST_P(ServerSignal, StartsLogsEveryLineWithTheSessionAndStopsInOrder) {
    const int signal = GetParam();
    // The signal is part of the session id, so a log line or file name in a failure shows which
    // variant produced it.
    const std::string sessionId = std::string("sig-") + (signal == SIGTERM ? "term" : "int");
    ServerRun server(sessionId);
    ASSERT_TRUE(server.waitServing()) << server.run->out() << server.run->err();

    // The empty entry stands for the root itself, since joining an empty path still names the same
    // directory. Permissions are compared exactly: read access for the group would fail as much as
    // a missing owner bit.
    for (const char* dir : {"", "data", "logs", "sentry", "backup", "uploads", "uploads/kaldor"}) {
        EXPECT_TRUE(fs::is_directory(server.root / dir)) << dir;
        EXPECT_EQ(permissions(server.root / dir), 0700u) << dir;
    }
    EXPECT_EQ(permissions(server.logFile), 0600u);

    server.run->signal(signal);
    // Status 0 shows that the signal was handled and the shutdown ran through. The log is read
    // after the exit, when no line can still be half written.
    ASSERT_EQ(server.run->waitExit(10s), 0);

    // Strict UTF-8, no byte order mark, one JSON object per line, as an outside reader sees the file.
    const std::string check = "python3 '" KORV_SOURCE_DIR "/tests/tools/check_jsonl.py' '" +
                              server.logFile.string() + "'";
    // The script reports a fault through its exit status. Its command line is printed on failure
    // and can be run by hand while the file exists.
    EXPECT_EQ(std::system(check.c_str()), 0) << check;
    const auto lines = test::readJsonLines(server.logFile);
    // Checked first because the loop would pass on an empty list and back() below needs at least
    // one line.
    ASSERT_FALSE(lines.empty());
    for (const nlohmann::json& line : lines) {
        ASSERT_TRUE(line.is_object()) << line.dump();
        EXPECT_EQ(line.value("session_id", ""), sessionId) << line.dump();
    }
    EXPECT_TRUE(test::hasMessage(lines, "Server starting"));
    EXPECT_TRUE(test::hasMessage(lines, "Retrieving system information"));
    EXPECT_TRUE(test::hasMessage(lines, "Received signal, saving state"));
    EXPECT_EQ(lines.back().value("message", ""), "Goodbye");
    // The root is new, so this start has to create the installation id itself and log it. The flag
    // catches the case where no such line exists and the pattern is never tried.
    bool installIdLogged = false;
    for (const nlohmann::json& line : lines) {
        if (line.value("message", "") == "Generated new install_id") {
            installIdLogged = true;
            EXPECT_TRUE(std::regex_match(line["metadata"].value("install_id", ""),
                                         std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
        }
    }
    EXPECT_TRUE(installIdLogged);

    const std::string out = server.run->out();
    // The expected banner names both destinations because this run leaves console logging at its
    // default; with it off, only the file is named.
    EXPECT_NE(out.find("KorvSet Server v1.0.0 (release) Logging to stdout and " + server.logFile.string() +
                       " (try --console-log to change)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Goodbye"), std::string::npos) << "console logging is on by default";
}

INSTANTIATE_TEST_SUITE_P(SigtermAndSigint, ServerSignal, ::testing::Values(SIGTERM, SIGINT));

namespace {

// The status of POST `path` with the JSON `body` on a fresh connection to 127.0.0.1:`port`; 0 when nothing
// answered.
int postStatus(std::uint16_t port, const std::string& path, const std::string& body) {
    try {
        korvtest::RawClient client(port);
        // Content-Length is counted from the body, so callers pass only the text. "Connection:
        // close" matches the one connection made per call.
        client.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
        const auto response = client.readResponse(false, 10000ms);
        // A missing response and a connection error both end as 0, which is no valid HTTP status,
        // so comparing with 200 is enough for the caller.
        return response ? response->status : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

} // namespace

// Console logging is on by default, and the desktop application that starts the server may hold its
// standard output on a pipe it does not drain (so does a paused terminal). The server goes on answering,
// stops in order on SIGTERM, and once the console is read again it says how many lines it dropped.
TEST(ServerProgram, AConsoleNobodyReadsHoldsUpNeitherRequestsNorTheShutdown) {
    // The write end becomes the server's standard output. It is full before the server starts, so
    // even the first console line finds no room.
    korvtest::FullPipe console;
    ASSERT_TRUE(console.ok());
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    const fs::path logFile = root / "logs" / "korvset-server-full-console.log";
    const std::uint16_t port = test::freeTcpPort();
    ProgramRun run({kServer, "--sessionId", "full-console", "--listen-port", std::to_string(port)}, tmp.path(),
                   {{"KORVSET_WRITABLE_ROOT", root.string()}}, {}, console.writeEnd());
    // The test gives up its own copy once the server has been started. A pipe reaches end of file
    // only when every write end is closed, and this one would hold it open.
    console.closeWriteEnd();
    // Waits for the listening message and not the serving one, because requests are sent straight
    // away.
    ASSERT_TRUE(test::waitForLogMessage(logFile, test::kServerListening, kStartTimeout)) << run.err();

    // Each request logs two lines; the pipe is full from the start, so none of them finds room.
    const auto guestSession = [port] { return postStatus(port, "/api/server/session/user", R"({"guest":true})"); };
    // 300 requests at two lines each make about 600 lines for a console that takes none. A server
    // that waited for room would stop answering, and the request number in the message shows
    // where.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(guestSession(), 200) << "request " << i;

    // Read again: the first line after the filling tells the gap, then the lines come whole.
    console.readAvailable();
    // One more request after the pipe has been emptied gives the server new lines to write, and
    // with them the occasion to report the gap.
    ASSERT_EQ(guestSession(), 200);
    // The reply can arrive before the console output does, so the pipe is polled until a complete
    // line is there; matching earlier could meet half a line.
    ASSERT_TRUE(korvtest::eventually([&] {
        console.readAvailable();
        return console.read().find('\n') != std::string::npos;
    })) << console.read();
    // The pattern is tied to the start of the text, so the notice about dropped lines has to come
    // before any ordinary line. The count itself is left open because it depends on timing.
    EXPECT_TRUE(std::regex_search(console.read(), std::regex(R"(^--- \d+ console lines dropped: the console was not read ---\n)")))
        << console.read().substr(0, 300);

    run.signal(SIGTERM);
    // An exit with 0 and not 1 shows that the shutdown finished by itself and was not ended by the
    // watchdog.
    ASSERT_EQ(run.waitExit(korvtest::endsByDeadline(kShutdownWatchdog)), 0);
    console.readAvailable();
    EXPECT_NE(console.read().find("Goodbye"), std::string::npos);
    EXPECT_EQ(test::readJsonLines(logFile).back().value("message", ""), "Goodbye");
}

// Each start writes a set of log files of its own. At start the sets of earlier sessions beyond the last
// five go, oldest first; the running session's files (from an earlier run under its id too) and files of
// other kinds stay.
TEST(ServerProgram, StartPrunesTheLogsOfEarlierSessions) {
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    const fs::path logs = root / "logs";
    fs::create_directories(logs);
    // Taken once, so that all file ages are measured from the same instant and their order is
    // exact.
    const auto now = fs::file_time_type::clock::now();
    const auto write = [&](const std::string& name, std::chrono::hours age) {
        std::ofstream(logs / name) << "{}\n";
        fs::last_write_time(logs / name, now - age);
    };
    // Seven earlier sessions, s1 the oldest, each with a rolled file.
    for (int session = 1; session <= 7; ++session) {
        // The newest session gets the smallest age: s1 is 19 hours old and s7 is 13, with each
        // rolled file one hour older than its main file. Keeping five sessions therefore removes
        // s1 and s2.
        write("korvset-server-s" + std::to_string(session) + ".log", std::chrono::hours(20 - session));
        write("korvset-server-s" + std::to_string(session) + ".1.log", std::chrono::hours(21 - session));
    }
    // Names that must survive although they are close to the pattern: a rolled file under the
    // running session's id, a client log, a log with a further suffix and an unrelated file.
    const std::set<std::string> others = {"korvset-server-pruning.1.log", "korvset-client-s1.log",
                                          "korvset-server-s1.log.bak", "notes.txt"};
    // At 100 hours these are older than every session file, so a cleanup that went by age alone
    // would delete them first.
    for (const std::string& name : others) write(name, 100h);

    ProgramRun run({kServer, "--sessionId", "pruning", "--no-console-log", "--listen-port",
                    std::to_string(test::freeTcpPort())},
                   tmp.path(), {{"KORVSET_WRITABLE_ROOT", root.string()}});
    const fs::path logFile = logs / "korvset-server-pruning.log";
    ASSERT_TRUE(test::waitForLogMessage(logFile, kServingMessage, kStartTimeout)) << run.out() << run.err();

    std::set<std::string> expected = others;
    expected.insert("korvset-server-pruning.log");
    // Sessions 3 to 7 are the last five, and each keeps both of its files: a set counts as one
    // session, not as two files.
    for (int session = 3; session <= 7; ++session) {
        expected.insert("korvset-server-s" + std::to_string(session) + ".log");
        expected.insert("korvset-server-s" + std::to_string(session) + ".1.log");
    }
    std::set<std::string> present;
    for (const auto& entry : fs::directory_iterator(logs)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("korvset_udp-pruning_")) present.insert(name); // this start's captures
    }
    // Comparing whole sets catches both mistakes at once: a file deleted that should have stayed
    // and one left that should have gone.
    EXPECT_EQ(present, expected);
    EXPECT_TRUE(test::hasMessage(test::readJsonLines(logFile), "Old session logs deleted"));
    run.signal(SIGTERM);
    ASSERT_EQ(run.waitExit(10s), 0);
}

namespace {

// Output of the sqlite3 shell for `sql` on `database`, without the final line feed.
std::string sqliteShell(const fs::path& database, const std::string& sql) {
    // The output goes through a file beside the database and is removed before returning, so that
    // directory must exist and be writable.
    const fs::path out = database.parent_path() / "shell.out";
    // The statement stands in double quotes for the shell, so it may contain single quotes but no
    // double quotes, dollar signs or backquotes. Error output goes to the same file and so reaches
    // the caller.
    const std::string command = "sqlite3 -batch '" + database.string() + "' \"" + sql + "\" > '" + out.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    std::string text = test::readText(out);
    fs::remove(out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // A failed command is marked in the text, so it cannot equal an expected value and the reason
    // shows up in the test's message.
    return status == 0 ? text : "failed: " + text;
}

} // namespace

// Runs the server twice on one root. The empty installId marks the first pass: it records the
// identifiers, and the second pass must find the same ones in the database and apply no migration.
TEST(ServerProgram, StartCreatesTheDatabaseAndASecondStartMigratesNothing) {
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    const fs::path database = root / "data" / "rideduvez.db";
    std::string installId;
    std::string llrpCid;
    for (const char* sessionId : {"db-first", "db-second"}) {
        SCOPED_TRACE(sessionId);
        const fs::path logFile = root / "logs" / (std::string("korvset-server-") + sessionId + ".log");
        ProgramRun run({kServer, "--sessionId", sessionId, "--no-console-log", "--listen-port",
                        std::to_string(test::freeTcpPort())},
                       tmp.path(), {{"KORVSET_WRITABLE_ROOT", root.string()}});
        ASSERT_TRUE(test::waitForLogMessage(logFile, kServingMessage, kStartTimeout)) << run.out() << run.err();
        run.signal(SIGTERM);
        // The database is queried only after the server has exited, so what is read is what the
        // run left on disk.
        ASSERT_EQ(run.waitExit(10s), 0);

        EXPECT_EQ(sqliteShell(database, "PRAGMA journal_mode;"), "wal");
        // SQLite reports the incremental mode as 2.
        EXPECT_EQ(sqliteShell(database, "PRAGMA auto_vacuum;"), "2");
        EXPECT_EQ(sqliteShell(database, "PRAGMA integrity_check;"), "ok");
        // The highest recorded migration must equal the version kept in the database header.
        // Comparing the two avoids a fixed number here that every new migration would change.
        const std::string highest = sqliteShell(database, "SELECT max(version) FROM schema_migrations;");
        EXPECT_NE(highest, "");
        EXPECT_EQ(sqliteShell(database, "PRAGMA user_version;"), highest);
        const std::string stored = sqliteShell(database, "SELECT value FROM metadata WHERE key='install_id';");
        // A UUID in text form has 32 hexadecimal digits and 4 hyphens, 36 characters in all.
        EXPECT_EQ(stored.size(), 36u) << stored;
        const std::string storedCid = sqliteShell(database, "SELECT value FROM metadata WHERE key='llrp_cid';");
        EXPECT_TRUE(std::regex_match(storedCid, std::regex("[0-9a-f]{32}"))) << storedCid;
        // The first pass stores the value and then compares it with itself; the comparison does
        // its work in the second pass.
        if (llrpCid.empty()) llrpCid = storedCid;
        EXPECT_EQ(storedCid, llrpCid) << "the LLRP CID is made once per installation";

        const auto lines = test::readJsonLines(logFile);
        EXPECT_TRUE(test::hasMessage(lines, "Database initialized successfully"));
        // A new data directory says it created the database, and runs no vacuum of an "existing" one.
        EXPECT_FALSE(test::hasMessage(lines, "Tables already exist, skipping creation"));
        // installId is still empty in the first pass at this point and is assigned further down.
        // Moving that assignment above these two checks would make both of them expect the second
        // start.
        EXPECT_EQ(test::hasMessage(lines, "Created a new database"), installId.empty());
        EXPECT_EQ(test::hasMessage(lines, "Opened the existing database"), !installId.empty());
        if (installId.empty()) {
            installId = stored;
            EXPECT_TRUE(test::hasMessage(lines, "Applying migration"));
            EXPECT_FALSE(test::hasMessage(lines, "Running one-time VACUUM to enable incremental auto_vacuum on existing database"));
        } else {
            EXPECT_EQ(stored, installId) << "the installation id is kept in the database";
            EXPECT_FALSE(test::hasMessage(lines, "Applying migration"));
            EXPECT_FALSE(test::hasMessage(lines, "Generated new install_id"));
            EXPECT_FALSE(test::hasMessage(lines, "Running one-time VACUUM to enable incremental auto_vacuum on existing database"));
        }
        // is_empty() throws when the directory does not exist, so this also requires that the
        // start created it.
        EXPECT_TRUE(fs::is_empty(root / "backup")) << "no backup without a migration or a version change";
    }
}

TEST(ServerProgram, AlertServiceRunsItsNamedTasksBesideItsPrivateFolder) {
    ServerRun server("alert-threads", {"--no-console-log"});
    ASSERT_TRUE(server.waitServing()) << server.run->out() << server.run->err();
    // The kernel keeps at most 15 characters of a thread name. The longest names here, such as
    // "alert-heartbeat", have exactly 15; a longer one would be cut and never match.
    const std::set<std::string> expected = {"alert-monitor", "alert-email-rev", "alert-email-del", "alert-webhooks",
                                            "alert-heartbeat"};
    const fs::path tasks = "/proc/" + std::to_string(server.run->pid()) + "/task";
    std::set<std::string> found;
    const bool allFound = korvtest::eventually(
        [&] {
            // Cleared on every attempt, so all five threads have to be seen in the same pass: one
            // that ran briefly and ended does not count.
            found.clear();
            // With an error code a task directory that cannot be opened gives an empty pass and
            // another attempt, not an exception.
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(tasks, error)) {
                std::string name = test::readText(entry.path() / "comm");
                if (!name.empty() && name.back() == '\n') name.pop_back();
                // Threads with other names are ignored; the test does not limit what else the
                // server runs.
                if (expected.contains(name)) found.insert(name);
            }
            return found == expected;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kStartTimeout), 20ms);
    EXPECT_TRUE(allFound) << found.size();
    EXPECT_EQ(permissions(server.root / "data" / "alert-private"), 0700u);
    EXPECT_TRUE(fs::exists(server.root / "data" / "rideduvez.db"));
    server.run->signal(SIGTERM);
    EXPECT_EQ(server.run->waitExit(10s), 0);
}

TEST(ServerProgram, UnusableDatabaseStopsTheStartAndStaysUntouched) {
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    fs::create_directories(root / "data");
    const fs::path database = root / "data" / "rideduvez.db";
    // One block of a repeated letter has no SQLite header, so the file is present but cannot be
    // opened as a database.
    const std::string garbage(4096, 'G');
    std::ofstream(database, std::ios::binary) << garbage;
    ProgramRun run({kServer, "--sessionId", "db-garbage", "--no-console-log", "--listen-port",
                    std::to_string(test::freeTcpPort())},
                   tmp.path(), {{"KORVSET_WRITABLE_ROOT", root.string()}});
    EXPECT_EQ(run.waitExit(15s), 1);
    EXPECT_NE(run.err().find("cannot be used"), std::string::npos) << run.err();
    EXPECT_NE(run.err().find(database.string()), std::string::npos) << run.err();
    // The start must not repair, replace or recreate the file: its contents stay byte for byte, so
    // the user can still recover or examine them.
    EXPECT_EQ(test::readText(database), garbage);
    // The reason the start ended is in the session's log as well, found by its level.
    std::vector<std::string> fatal;
    for (const auto& line : test::readJsonLines(root / "logs" / "korvset-server-db-garbage.log"))
        if (line.is_object() && line.value("level", "") == "FATAL") fatal.push_back(line.value("error_message", ""));
    // Exactly one such line is expected. The check also guards the access to fatal[0] below.
    ASSERT_EQ(fatal.size(), 1u);
    EXPECT_NE(fatal[0].find("cannot be used"), std::string::npos) << fatal[0];
}

TEST(ServerProgram, ConfigurationFileFallbacksAndListenerWarning) {
    TempDir tmp;
    // The only setting in the file turns console logging off, against its default. The shortened
    // banner and the absent "Goodbye" below are thus the proof that the file was read and applied.
    std::ofstream(tmp.path() / "settings.json") << R"({"server":{"console_log":false}})";
    const fs::path root = tmp.path() / "root";
    const fs::path logFile = root / "logs" / "korvset-server-cfg.log";
    // A relative --config is resolved against the working directory.
    ProgramRun run({kServer, "--config", "settings.json", "--sessionId", "cfg", "--listen-ip", "0.0.0.0",
                    "--listen-port", std::to_string(test::freeTcpPort())},
                   tmp.path(), {{"KORVSET_WRITABLE_ROOT", root.string()}}, tmp.path());
    ASSERT_TRUE(test::waitForLogMessage(logFile, kServingMessage, kStartTimeout)) << run.out() << run.err();
    run.signal(SIGTERM);
    ASSERT_EQ(run.waitExit(10s), 0);

    const std::string out = run.out();
    // The message gives the full path although the option was relative, which shows the directory
    // it was resolved against.
    EXPECT_NE(out.find("Configuration loaded successfully from: " + (tmp.path() / "settings.json").string()),
              std::string::npos)
        << out;
    // The closing bracket before "Logging to" ties the match to the banner, and the log file
    // follows directly: "stdout and" must not appear between them.
    EXPECT_NE(out.find(") Logging to " + logFile.string() + " (try --console-log to change)"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("Goodbye"), std::string::npos) << "console logging is off";

    bool warned = false;
    for (const nlohmann::json& line : test::readJsonLines(logFile)) {
        if (line.value("event", "") == "server.listen.not_loopback") {
            warned = true;
            EXPECT_EQ(line["metadata"].value("listenIp", ""), "0.0.0.0");
        }
    }
    // The flag fails the test when the warning is missing altogether, a case in which the check
    // inside the loop would never run.
    EXPECT_TRUE(warned);
}

TEST(ServerProgram, MissingConfigurationFileAndGeneratedSessionId) {
    TempDir tmp;
    const fs::path missing = tmp.path() / "none.json";
    const fs::path logs = tmp.path() / "root" / "logs";
    ProgramRun run({kServer, "--config", missing.string(), "--listen-port", std::to_string(test::freeTcpPort())},
                   tmp.path(), {{"KORVSET_WRITABLE_ROOT", (tmp.path() / "root").string()}});
    // The session id is generated: find the one log file.
    fs::path logFile;
    // Up to 1500 attempts 10 ms apart, so about 15 seconds. The error code matters because the log
    // directory does not exist until the server has made it.
    for (int i = 0; i < 1500 && logFile.empty(); ++i) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(logs, ec)) logFile = entry.path();
        if (logFile.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(logFile.empty()) << run.out() << run.err();
    std::smatch match;
    const std::string name = logFile.filename().string();
    // The generated id is a UTC time with hyphens in place of the colons, as in
    // 2026-01-02T03-04-05Z, since it becomes part of a file name. The captured group is compared
    // with every log line below.
    ASSERT_TRUE(std::regex_match(name, match, std::regex(R"(korvset-server-(\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}Z)\.log)")))
        << name;
    const std::string sessionId = match[1];
    ASSERT_TRUE(test::waitForLogMessage(logFile, kServingMessage, kStartTimeout)) << run.out() << run.err();
    run.signal(SIGTERM);
    ASSERT_EQ(run.waitExit(10s), 0);

    // No file is the normal case: one line, no warning.
    EXPECT_EQ(run.out().rfind("No configuration file at " + missing.string() + ": using defaults.\n", 0), 0u) << run.out();
    EXPECT_EQ(run.out().find("Configuration file not found"), std::string::npos) << run.out();
    EXPECT_EQ(run.err().find("Warning"), std::string::npos) << run.err();
    const auto lines = test::readJsonLines(logFile);
    // That message belongs to an id given on the command line and must not appear for a generated
    // one.
    EXPECT_FALSE(test::hasMessage(lines, "Custom session ID set"));
    for (const nlohmann::json& line : lines) {
        ASSERT_TRUE(line.is_object()) << line.dump();
        EXPECT_EQ(line.value("session_id", ""), sessionId) << line.dump();
    }
}

// The README's WebSocket subscription example, sent as it stands to the real server: the replies are the
// ones the README shows.
TEST(ServerProgram, ReadmeWebSocketExampleAnswersAsShown) {
    if (const std::string reason = korvtest::missingProgram({"node"}); !reason.empty()) KORV_NEEDS_PEER(reason);
    const std::string nodeModules = KORV_SOURCE_DIR "/tests/web/node/node_modules";
    if (!fs::exists(nodeModules + "/ws"))
        KORV_NEEDS_PEER("the npm package ws is not installed in tests/web/node (scripts/install-deps)");
    // The first indented block of JSON lines in the section: frames to send, then the replies shown.
    std::ifstream readme(KORV_SOURCE_DIR "/README.md");
    // The frames to send are kept as the README's own text and reach the server unchanged, while
    // the replies are parsed so that spacing does not affect the comparison.
    std::vector<std::string> sent;
    std::vector<nlohmann::json> shown;
    bool inSection = false;
    for (std::string line; std::getline(readme, line);) {
        // Every second-level heading sets the flag again, so the section ends at the next one.
        // Renaming the heading in the README leaves both lists empty and fails the checks below.
        if (line.starts_with("## "))
            inSection = line == "## Live data over the WebSocket";
        // A frame is recognised by four spaces and an opening brace, so each one has to stay on a
        // single line in the README.
        if (!inSection || !line.starts_with("    {"))
            continue;
        const auto frame = nlohmann::json::parse(line.substr(4));
        // The type tells the direction: "subscribe" and "request" come from the client, anything
        // else counts as a reply. An example with another kind of client frame needs its type
        // added here.
        if (frame.value("type", "") == "subscribe" || frame.value("type", "") == "request")
            sent.push_back(line.substr(4));
        else
            shown.push_back(frame);
    }
    // An empty list would let the comparison at the end pass without anything having been
    // exchanged.
    ASSERT_FALSE(sent.empty());
    ASSERT_FALSE(shown.empty());

    TempDir tmp;
    const std::string port = std::to_string(test::freeTcpPort());
    const fs::path root = tmp.path() / "root";
    ProgramRun server({kServer, "--sessionId", "readme-ws", "--no-console-log", "--listen-port", port}, tmp.path(),
                      {{"KORVSET_WRITABLE_ROOT", root.string()}});
    // "Serving until shutdown" comes before the listener is bound: a client waits for the bound one.
    ASSERT_TRUE(test::waitForLogMessage(root / "logs" / "korvset-server-readme-ws.log", test::kServerListening,
                                        kStartTimeout))
        << server.out() << server.err();
    fs::create_directories(tmp.path() / "client");
    // env sets NODE_PATH so that the script finds the packages installed for the web tests. The
    // number of replies shown in the README goes along as an argument, and the frames to send
    // follow.
    std::vector<std::string> args{"/usr/bin/env", "NODE_PATH=" + nodeModules, "node",
                                  KORV_SOURCE_DIR "/tests/server/node/ws_exchange.js", "ws://127.0.0.1:" + port + "/ws",
                                  "20000", std::to_string(shown.size())};
    args.insert(args.end(), sent.begin(), sent.end());
    ProgramRun client(args, tmp.path() / "client");
    ASSERT_EQ(client.waitExit(60s), 0) << client.out() << client.err();
    std::vector<nlohmann::json> got;
    std::istringstream lines(client.out());
    // Parsing without exceptions turns a line that is not JSON into a discarded value, so stray
    // output fails the comparison and does not abort the test.
    for (std::string line; std::getline(lines, line);)
        got.push_back(nlohmann::json::parse(line, nullptr, false));
    // The replies must match in number and order. Inside an object the order of the keys does not
    // matter.
    EXPECT_EQ(got, shown) << client.out();
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(10s), 0);
}

TEST(ServerProgram, KilledParentEndsTheServer) {
    TempDir sleeperDir;
    // A sleeping process plays the parent: it does nothing, but has a process id that can be
    // watched and a life the test can end.
    ProgramRun parent({"/bin/sleep", "300"}, sleeperDir.path());
    ASSERT_TRUE(parent.started());
    ServerRun server("parent-killed", {"--parent-pid", std::to_string(parent.pid())});
    ASSERT_TRUE(server.waitServing()) << server.run->out() << server.run->err();
    // A window longer than the watch's poll interval in which the server must not end.
    std::this_thread::sleep_for(kParentPollInterval + 500ms);
    // A wait of zero only asks for the state: an empty result means the server is still running.
    EXPECT_FALSE(server.run->waitExit(0ms).has_value()) << "the server runs while its parent runs";

    parent.signal(SIGKILL);
    ASSERT_TRUE(parent.waitExit(5s).has_value()); // reaped: the process id no longer exists
    // Losing the parent leads to an orderly stop, hence status 0. The log below shows the same
    // steps as after a signal, ending in "Goodbye".
    EXPECT_EQ(server.run->waitExit(korvtest::endsByDeadline(kParentPollInterval)), 0);
    const auto lines = test::readJsonLines(server.logFile);
    EXPECT_TRUE(test::hasMessage(lines, "Desktop app is gone, shutting down"));
    EXPECT_TRUE(test::hasMessage(lines, "Received signal, saving state"));
    EXPECT_EQ(lines.back().value("message", ""), "Goodbye");
}

TEST(ServerProgram, OrphanedServerEndsEvenWhileItsParentIsAZombie) {
    // The parent shell starts the server with its own pid and is then killed but not reaped: kill(pid, 0)
    // still finds the zombie, but the server has been handed to another parent (this test process, as
    // subreaper) and must notice that.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    const fs::path logFile = root / "logs" / "korvset-server-orphan.log";
    // The shell receives the server's path as $0 and its arguments as "$@", adds its own pid with
    // $$ and starts the server in the background. The final wait keeps the shell alive as the
    // parent until it is killed.
    ProgramRun shell({"/bin/sh", "-c", "\"$0\" \"$@\" --parent-pid $$ & wait", kServer, "--sessionId", "orphan",
                      "--no-console-log", "--listen-port", std::to_string(test::freeTcpPort())},
                     tmp.path(), {{"KORVSET_WRITABLE_ROOT", root.string()}});
    ASSERT_TRUE(test::waitForLogMessage(logFile, kServingMessage, kStartTimeout)) << shell.err();
    // The run object knows only the shell's pid, so the server's own is taken from its first log
    // line.
    const pid_t serverPid = test::readJsonLines(logFile).front().value("pid", 0);
    ASSERT_GT(serverPid, 0);

    ::kill(shell.pid(), SIGKILL); // not reaped until the end of the test
    // The server becomes our child once the kernel has handed it over.
    const auto handedOver = [serverPid] {
        // The name in the stat file stands in brackets and may itself contain spaces or brackets,
        // so reading starts after the last closing one. From "42 (name) S 17" that gives state S
        // and parent 17.
        const std::string stat = test::readText("/proc/" + std::to_string(serverPid) + "/stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 1));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        return parent == ::getpid();
    };
    // A process can wait only for its own children, so the handover has to be complete before the
    // exit status is collected.
    ASSERT_TRUE(korvtest::eventually(handedOver, 5s, 10ms));
    const std::optional<int> status = test::waitForExit(serverPid, korvtest::endsByDeadline(kParentPollInterval));
    // A server that missed the deadline is killed and reaped here, so that it does not outlive the
    // test with its port still open.
    if (!status) {
        ::kill(serverPid, SIGKILL);
        test::waitForExit(serverPid, 5s);
    }
    // An empty optional is not equal to 0, so a server that never ended by itself fails here even
    // though it was killed above.
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(test::hasMessage(test::readJsonLines(logFile), "Desktop app is gone, shutting down"));
}

TEST(ServerProgram, WatchdogEndsAShutdownThatHangs) {
    ServerRun server("hanging", {}, kHangingServer);
    ASSERT_TRUE(server.waitServing()) << server.run->out() << server.run->err();
    server.run->signal(SIGTERM);
    // Started just after the signal, so the measured time can be slightly shorter than the
    // server's own. The allowance of 100 ms below covers this.
    const korvtest::Stopwatch watch;
    // Status 1 sets the forced end apart from an orderly stop, which gives 0. The lower bound on
    // the time shows that the watchdog waited its full limit.
    ASSERT_EQ(server.run->waitExit(korvtest::endsByDeadline(kShutdownWatchdog)), 1);
    EXPECT_GE(watch.elapsed(), kShutdownWatchdog - 100ms);
    const auto lines = test::readJsonLines(server.logFile);
    // The hang comes after the usual farewell, so "Goodbye" is present but is not the last line;
    // the watchdog still writes its own, under the same session id.
    EXPECT_TRUE(test::hasMessage(lines, "Goodbye"));
    EXPECT_EQ(lines.back().value("message", ""), "Shutdown did not finish in time, exiting");
    EXPECT_EQ(lines.back().value("session_id", ""), "hanging");
    // It says where the shutdown was: the hook that runs once the HTTP server has stopped.
    EXPECT_EQ(lines.back().value("metadata", nlohmann::json::object()).value("step", ""), "platform after the HTTP server")
        << lines.back().dump();
}
