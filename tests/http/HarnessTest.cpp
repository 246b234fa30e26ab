// The HTTP server as a program (http-harness) checked from outside: the curl script, the route listing
// against api/openapi.yaml, an npm ws client's upgrade, and the log lines.
#include "foundation/Version.h"
#include "support/FilesAndWaits.h"
#include "support/Peers.h"
#include "web/WebTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <sys/wait.h>

namespace {

using webtest::kHarness;
using nlohmann::json;

// The macro is a string literal, so it is wrapped in a std::string before the + joins the rest.
const std::string kScripts = std::string(KORV_SOURCE_DIR) + "/tests/http/scripts";

// http-harness in a child process; the constructor waits for its port.
class Harness {
public:
    // Forks, points the child's stdout at a pipe and replaces the child with the harness. The
    // arguments are taken by value because execv wants mutable char pointers; these point into the
    // child's copy of the strings, which lasts until the exec.
    explicit Harness(std::vector<std::string> args) {
        int out[2];
        if (::pipe(out) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            // By convention argv[0] is the program's own path. The cast is needed for the type
            // alone, as execv does not write to the strings.
            std::vector<char*> argv{const_cast<char*>(kHarness.c_str())};
            for (auto& a : args)
                argv.push_back(a.data());
            // execv finds the end of the list by this null pointer.
            argv.push_back(nullptr);
            ::execv(kHarness.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The first line on stdout is the port. It is read byte by byte up to the newline, which
        // blocks until the harness has printed it. The parent has closed its own copy of the write
        // end, so a child that exits without printing ends the loop with a read of 0; with that
        // copy open the read would wait forever.
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(out[0]);
        // Reached when the exec failed and the child left with 127, or when the harness ended
        // before it printed a port.
        if (line.empty())
            throw std::runtime_error("http-harness printed no port");
        port_ = static_cast<std::uint16_t>(std::stoi(line));
    }
    ~Harness() { stop(); }
    // SIGTERM and wait; the exit status.
    int stop() {
        // After the first stop pid_ is -1, so a further call, such as the destructor's after an
        // explicit stop(), returns the stored status. The guard matters for another reason too:
        // kill() with a pid of -1 signals all processes that the caller may signal.
        if (pid_ <= 0)
            return status_;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // A child ended by a signal counts as -1. The tests that expect 0 therefore require the
        // harness to handle SIGTERM and exit by itself.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }
    std::uint16_t port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    // Stays -1 until a child has been waited for.
    int status_ = -1;
};

TEST(HttpHarness, CurlChecksWithoutARig) {
    if (const std::string reason = korvtest::missingProgram({"curl"}); !reason.empty())
        KORV_NEEDS_PEER(reason);
    webtest::TempDir dir;
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // harness starts.
    std::ofstream(dir.path() / "index.html") << "<html></html>";
    // The file named "active" is not created here, which is what makes this the run without a rig;
    // the next test passes the same option and creates it.
    Harness harness({"--runtime-active-file", (dir.path() / "active").string(), "--without", "runtime-control",
                     "--public", dir.path().string()});
    const auto result = webtest::runCommand(kScripts + "/curl_checks.sh " + harness.base() + " no-rig 2>&1");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // The -w format appends a space and the status to the body, so one string comparison checks
    // both.
    const auto runtime = webtest::runCommand("curl -s -X POST -w ' %{http_code}' " + harness.base() + "/api/server/reset");
    EXPECT_EQ(runtime.output,
              R"({"code":"not_implemented","message":"This server does not support runtime control"} 501)");
    EXPECT_EQ(harness.stop(), 0);
}

TEST(HttpHarness, CurlChecksWithARig) {
    if (const std::string reason = korvtest::missingProgram({"curl"}); !reason.empty())
        KORV_NEEDS_PEER(reason);
    webtest::TempDir dir;
    // Opening the stream creates an empty file. Its presence is enough to make the rig count as
    // active.
    std::ofstream(dir.path() / "active").close();
    const auto script = dir.path() / "script.json";
    // A scripted reset returns its value but is not accepted, which becomes the 409 below; the
    // scripted pause throws, which becomes the 500.
    std::ofstream(script) << R"({"reset": {"value": {"state": "resetting"}, "accepted": false},
                                 "pause": {"throw": "simulated fault"}})";
    std::ofstream(dir.path() / "index.html") << "<html></html>";
    Harness harness({"--runtime-active-file", (dir.path() / "active").string(), "--without", "demo", "--script",
                     script.string(), "--public", dir.path().string()});
    const auto result = webtest::runCommand(kScripts + "/curl_checks.sh " + harness.base() + " rig 2>&1");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    const auto call = [&](const std::string& args) {
        return webtest::runCommand("curl -s -w ' %{http_code}' " + args).output;
    };
    EXPECT_EQ(call(harness.base() + "/api/server/state"), R"({"paused":false,"state":"running"} 200)");
    EXPECT_EQ(call("-X POST " + harness.base() + "/api/server/reset"), R"({"state":"resetting"} 409)");
    // The scripted text "simulated fault" must not show up in the reply; the client gets a fixed
    // message instead.
    EXPECT_EQ(call("-X POST " + harness.base() + "/api/server/pause"),
              R"({"code":"runtime_control_failed","message":"The KorvSet server could not complete the request. )"
              R"(Please retry. If the problem continues, restart KorvSet."} 500)");
    // Leaving the demo group out means that its routes are not registered, so the path gets the
    // same 404 as an unknown API path.
    EXPECT_EQ(call(harness.base() + "/api/demo/state"),
              R"({"code":"not_found","message":"There is no API route for GET /api/demo/state."} 404)");
}

// One version: the document's info.version is the server's.
TEST(ApiDocument, VersionIsTheServers) {
    std::ifstream document(KORV_SOURCE_DIR "/api/openapi.yaml");
    std::string version;
    // Stops at the first match, because version is no longer empty then. The two leading spaces
    // select a key one level down. The prefix is 11 characters long: in "  version: 1.2.3 # x" the
    // blank is found at 16, so 16 - 11 = 5 characters give "1.2.3". With neither blank nor # after
    // the value, npos - 11 is a huge count, which substr cuts at the end of the line.
    for (std::string line; std::getline(document, line) && version.empty();)
        if (line.starts_with("  version: "))
            version = line.substr(11, line.find_first_of(" #", 11) - 11);
    EXPECT_EQ(version, KORVSET_VERSION);
}

TEST(HttpHarness, DemoRoutesOverAScriptedService) {
    if (const std::string reason = korvtest::missingProgram({"curl"}); !reason.empty())
        KORV_NEEDS_PEER(reason);
    webtest::TempDir dir;
    const auto script = dir.path() / "script.json";
    // Just the stop is scripted, to fail with a conflict. The start keeps the service's default
    // answer, which repeats takeOver and so shows that the request body got through.
    std::ofstream(script) << R"({"demo.stop": {"error": "conflict", "message": "A demo mode transition is already in progress"}})";
    Harness harness({"--demo-service", "--script", script.string()});
    const auto call = [&](const std::string& args) {
        return webtest::runCommand("curl -s -w ' %{http_code}' " + args).output;
    };
    EXPECT_EQ(call("-X POST -H 'Content-Type: application/json' -d '{\"takeOver\":true}' " + harness.base() + "/api/demo/start"),
              R"({"instance":1,"state":"running","supported":true,"takeOver":true} 200)");
    EXPECT_EQ(call("-X POST " + harness.base() + "/api/demo/stop"),
              R"({"code":"demo_transition_in_progress","message":"A demo mode transition is already in progress"} 409)");
    // Here the status is enough, so the body in front of it is left unchecked.
    const std::string foreign = call("-X POST -H 'Origin: http://attacker.example' " + harness.base() + "/api/demo/start");
    EXPECT_TRUE(foreign.ends_with(" 403")) << foreign;
    EXPECT_EQ(harness.stop(), 0);
}

// With a store (--rig-root) the harness also serves the alert routes over the real alert service.
TEST(HttpHarness, RoutesAgreeWithTheApiDocument) {
    webtest::TempDir dir;
    const auto routes = dir.path() / "routes.txt";
    // The listing goes to a file that the Python script then compares with the API document. It is
    // asserted, since without a listing the comparison would mean nothing.
    const auto listed = webtest::runCommand(kHarness + " --print-routes --rig-root " + (dir.path() / "root").string() +
                                            " --db-scripts " + KORV_SOURCE_DIR + "/data/db > " + routes.string());
    ASSERT_EQ(listed.exitCode, 0);
    // stderr is merged into the output so that a failure prints what the script complained about.
    const auto check = webtest::runCommand("/usr/bin/python3 " + kScripts + "/check_routes.py " + routes.string() +
                                           " " + KORV_SOURCE_DIR + "/api/openapi.yaml " + kScripts +
                                           "/routes_pending.txt 2>&1");
    EXPECT_EQ(check.exitCode, 0) << check.output;
}

TEST(HttpHarness, WebSocketUpgradeChecksTheOriginOfAnNpmClient) {
    if (const std::string reason = korvtest::missingProgram({"node"}); !reason.empty())
        KORV_NEEDS_PEER(reason);
    if (!std::filesystem::exists(webtest::nodeDir() + "/node_modules/ws"))
        KORV_NEEDS_PEER("npm package ws is not installed (scripts/install-deps)");
    Harness harness({});
    const std::string url = "ws://127.0.0.1:" + std::to_string(harness.port()) + "/ws";
    const auto connect = [&](const std::string& origin) {
        // The argument is a JSON array holding one string, which is itself a JSON request, hence
        // the nested escapes. The shell's single quotes pass the remaining backslashes on to the
        // script as they are.
        const auto r = webtest::runCommand("node " + webtest::nodeDir() + "/ws_client.js " + url +
                                           " '[\"{\\\"id\\\":\\\"1\\\",\\\"type\\\":\\\"request\\\",\\\"op\\\":\\\"network/live\\\"}\"]' " +
                                           origin + " 2>&1");
        return json::parse(r.output, nullptr, false);
    };
    const auto refused = connect("http://attacker.example");
    // Output that is not JSON parses to a discarded value, which is no object; the test ends here
    // instead of looking up keys in it.
    ASSERT_TRUE(refused.is_object()) << refused.dump();
    EXPECT_FALSE(refused["opened"].get<bool>());
    // The client reports the refused handshake as an error text, so the status is searched for
    // inside it.
    EXPECT_NE(refused["error"].dump().find("403"), std::string::npos) << refused.dump();
    const auto accepted = connect("http://localhost:5173");
    ASSERT_TRUE(accepted.is_object());
    EXPECT_TRUE(accepted["opened"].get<bool>());
    // Asserted because the next check indexes the first reply.
    ASSERT_EQ(accepted["replies"].size(), 1u);
    // No operation handlers in the harness: the operation is unknown.
    EXPECT_NE(accepted["replies"][0].get<std::string>().find("UNKNOWN_OP"), std::string::npos);
}

TEST(HttpHarness, LogsStartAndEachErrorReplyOnce) {
    webtest::TempDir dir;
    const auto log = dir.path() / "http.log";
    {
        // No client files: the listening line only, /client is not announced.
        Harness harness({"--log-file", log.string(), "--public", (dir.path() / "no-client").string()});
        // The same missing page is asked for twice on purpose: both replies must be logged, so
        // repeated errors may not be merged into one line. The POST below goes to a route that
        // takes GET and adds a 405.
        webtest::runCommand("curl -s -o /dev/null " + harness.base() + "/missing-page");
        webtest::runCommand("curl -s -o /dev/null " + harness.base() + "/missing-page");
        webtest::runCommand("curl -s -o /dev/null -X POST " + harness.base() + "/api/server/state");
        // The harness has exited before the log is opened, so no line is still to come.
        EXPECT_EQ(harness.stop(), 0);
    }
    std::ifstream in(log);
    int starting = 0, listening = 0, clientAnnounced = 0, clientErrors = 0, missing = 0;
    for (std::string line; std::getline(in, line);) {
        // Lines that are not JSON objects are skipped rather than counted as failures.
        const auto record = json::parse(line, nullptr, false);
        if (!record.is_object())
            continue;
        const auto message = record.value("message", "");
        const auto metadata = record.value("metadata", json::object());
        if (message == "Starting HTTP server") {
            ++starting;
            EXPECT_EQ(metadata.value("ip", ""), "127.0.0.1");
            // value() with a string default throws when the stored value has another type, so this
            // also requires the port to be logged as a string.
            EXPECT_FALSE(metadata.value("port", "").empty());
        }
        if (message == "HTTP server listening") {
            ++listening;
            // rfind with position 0 can match at the very start alone, which makes this a prefix
            // check.
            EXPECT_EQ(metadata.value("url", "").rfind("http://127.0.0.1:", 0), 0u) << line;
        }
        if (message == "Client available")
            ++clientAnnounced;
        if (message == "Client HTTP error") {
            ++clientErrors;
            if (metadata.value("path", "") == "/missing-page")
                ++missing;
        }
    }
    EXPECT_EQ(starting, 1);
    EXPECT_EQ(listening, 1);
    EXPECT_EQ(clientAnnounced, 0);  // "/client" would answer 404
    EXPECT_EQ(missing, 2);      // once per reply
    EXPECT_EQ(clientErrors, 3); // and the 405
}

// With the client's files in the public directory the client URL is announced, and it is served.
TEST(HttpHarness, AnnouncesTheClientOnlyWhenItsFilesAreThere) {
    webtest::TempDir dir;
    const auto log = dir.path() / "http.log";
    const auto publicDir = dir.path() / "public";
    std::filesystem::create_directories(publicDir);
    std::ofstream(publicDir / "index.html") << "<html>client</html>";
    std::string clientUrl;
    {
        Harness harness({"--log-file", log.string(), "--public", publicDir.string()});
        // The port is known once the harness runs, and the log is read after it has gone, so the
        // URL is kept outside the scope.
        clientUrl = harness.base() + "/client";
        // The body is thrown away, so the output is the bare status.
        EXPECT_EQ(webtest::runCommand("curl -s -o /dev/null -w %{http_code} " + clientUrl).output, "200");
        EXPECT_EQ(harness.stop(), 0);
    }
    std::ifstream in(log);
    int announced = 0;
    for (std::string line; std::getline(in, line);) {
        const auto record = json::parse(line, nullptr, false);
        if (record.is_object() && record.value("message", "") == "Client available") {
            ++announced;
            EXPECT_EQ(record.value("metadata", json::object()).value("url", ""), clientUrl) << line;
        }
    }
    EXPECT_EQ(announced, 1);
}

// A token in the path of a Set exchange route never reaches the log: the route's log path names it.
TEST(HttpHarness, TokensInSetPathsStayOutOfTheLog) {
    webtest::TempDir dir;
    const auto log = dir.path() / "http.log";
    const auto script = dir.path() / "script.json";
    // Both scripted routes throw. That makes the two requests below end in errors, and it is the
    // error replies that bring a request path into the log.
    std::ofstream(script) << R"({"set-exchange#2": {"throw": "refused"}, "set-exchange#8": {"throw": "gone"}})";
    {
        Harness harness({"--log-file", log.string(), "--script", script.string()});
        webtest::runCommand("curl -s -o /dev/null -X DELETE " + harness.base() + "/api/sets/mvr/reviews/SECRET1");
        webtest::runCommand("curl -s -o /dev/null " + harness.base() + "/api/sets/mvr/downloads/SECRET2");
        EXPECT_EQ(harness.stop(), 0);
    }
    const std::string text = korvtest::readText(log.string());
    // The common start of both tokens is searched for in the whole log. The two checks after it
    // keep an empty log from passing.
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_NE(text.find("/api/sets/mvr/reviews/{token}"), std::string::npos) << text;
    EXPECT_NE(text.find("/api/sets/mvr/downloads/{token}"), std::string::npos) << text;
}

// The rig routes for real (a store of their own, the session and the runtime scripted from files), checked
// with curl, sqlite3, gzip, sha256sum and python3.
TEST(HttpHarness, RigCurlChecks) {
    if (const std::string reason = korvtest::missingProgram({"curl", "sqlite3", "gzip", "sha256sum", "python3"});
        !reason.empty())
        KORV_NEEDS_PEER(reason);
    webtest::TempDir dir;
    std::ofstream(dir.path() / "index.html") << "<html></html>";
    const auto root = dir.path() / "root";
    // Neither this file nor the active one exists yet. The harness and the script get the same
    // paths, so the script can change the session and the runtime while the server runs.
    const auto session = dir.path() / "session.json";
    const auto active = dir.path() / "active";
    Harness harness({"--rig-root", root.string(), "--db-scripts", std::string(KORV_SOURCE_DIR) + "/data/db",
                     "--session-file", session.string(), "--runtime-active-file", active.string(), "--public",
                     dir.path().string(), "--without", "runtime-control"});
    const auto result = webtest::runCommand(kScripts + "/rig_curl_checks.sh " + harness.base() + " " +
                                            (root / "data" / "rideduvez.db").string() + " " + session.string() + " " +
                                            active.string() + " 2>&1");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(harness.stop(), 0);
}

} // namespace

namespace {

// The alert routes for real in the harness (--rig-root): the rig and the user come from the session file,
// read at every request; --alerts-without-session-user drops the user requirement.
TEST(HttpHarness, AlertRoutesFollowTheSessionFile) {
    if (const std::string reason = korvtest::missingProgram({"curl", "sqlite3"}); !reason.empty())
        KORV_NEEDS_PEER(reason);
    webtest::TempDir dir;
    const auto root = dir.path() / "root";
    const auto session = dir.path() / "session.json";
    const std::vector<std::string> args = {"--rig-root", root.string(), "--db-scripts",
                                           std::string(KORV_SOURCE_DIR) + "/data/db", "--session-file",
                                           session.string(), "--without", "runtime-control"};
    const auto call = [](const std::string& args) {
        return webtest::runCommand("curl -s -w ' %{http_code}' " + args).output;
    };
    // Writes beside the target and renames over it. The rename replaces the file in one step, so a
    // harness that reads it during a request sees the old text or the new one, not half of it. The
    // stream is closed before the rename.
    const auto writeSession = [&](const std::string& text) {
        std::ofstream(session.string() + ".tmp") << text;
        std::filesystem::rename(session.string() + ".tmp", session);
    };
    writeSession(R"({"userId": "u1", "rigId": ""})");
    {
        Harness harness(args);
        // Runs after the harness is up: the test itself creates no database, so the rigs table
        // must come from the harness.
        ASSERT_EQ(webtest::runCommand("sqlite3 " + (root / "data" / "rideduvez.db").string() +
                                      " \"INSERT INTO rigs (id, name) VALUES ('rig-1', 'Main')\"")
                      .exitCode,
                  0);
        // A user but no rig gives a 409; further down, a rig without a user gives a 403.
        EXPECT_EQ(call(harness.base() + "/api/server/alerts"),
                  R"({"message":"Open a Rig to manage alerts.","status":409} 409)");
        writeSession(R"({"userId": "u1", "rigId": "rig-1"})");
        EXPECT_EQ(call("-X PUT -d '{\"retentionDays\": 12}' " + harness.base() + "/api/server/alerts/settings"),
                  R"({"retentionDays":12} 200)");
        // The rig in the query differs from the session's rig-1, so the request is refused instead
        // of being answered for the wrong rig.
        EXPECT_EQ(call(harness.base() + "/api/server/alerts/date-time?rigId=rig-2"),
                  R"({"message":"The open Rig changed. Reload the Rig settings and try again.","status":409} 409)");
        writeSession(R"({"rigId": "rig-1"})");
        EXPECT_EQ(call(harness.base() + "/api/server/alerts"),
                  R"({"message":"Sign in to manage alerts.","status":403} 403)");
        EXPECT_EQ(harness.stop(), 0);
    }
    // A second harness runs over the same store and session file. That file still names no user,
    // so without the extra option the overview would be refused as above.
    std::vector<std::string> open = args;
    open.push_back("--alerts-without-session-user");
    Harness harness(open);
    const std::string overview = call(harness.base() + "/api/server/alerts");
    EXPECT_TRUE(overview.ends_with(" 200")) << overview;
    // The 12 was saved through the first harness, so finding it here shows that the setting
    // outlives the process.
    EXPECT_NE(overview.find(R"("retentionDays":12)"), std::string::npos) << overview;
    EXPECT_EQ(harness.stop(), 0);
}

} // namespace
