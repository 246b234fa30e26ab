// The real server with --sentry against the crash-report stand-in: a consented run killed with SIGSEGV
// leaves a record; a start without consent sends nothing; a consented start sends it once.
#include <csignal>

#include <gtest/gtest.h>

#include "telemetry/CrashEndpoint.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ProgramRun;
using test::TempDir;
using test::kServer;

namespace {

void setConsent(const fs::path& database, bool granted) {
    const std::string sql = std::string("INSERT OR REPLACE INTO metadata(key, value) VALUES ('consent_granted', '") +
                            (granted ? "true" : "false") +
                            "'), ('consent_version', '1'), ('consent_timestamp', '2026-01-01T00:00:00Z');";
    ASSERT_EQ(std::system(("sqlite3 -batch '" + database.string() + "' \"" + sql + "\"").c_str()), 0);
}

std::vector<fs::path> records(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".dmp")
            out.push_back(entry.path());
    return out;
}

} // namespace

TEST(ServerCrashReporting, CrashRecordTravelsOnlyWithConsent) {
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    test::CrashEndpoint endpoint(tmp.path());
    const std::map<std::string, std::string> env = test::crashChildEnvironment(
        {{"KORVSET_WRITABLE_ROOT", root.string()}, {"SENTRY_DSN", test::loopbackDsn(endpoint.port())}});
    auto start = [&](const std::string& session, bool sentry) {
        fs::create_directories(tmp.path() / session);
        std::vector<std::string> args{kServer, "--sessionId", session, "--no-console-log", "--listen-port",
                                      std::to_string(test::freeTcpPort())};
        if (sentry)
            args.push_back("--sentry");
        auto run = std::make_unique<ProgramRun>(args, tmp.path() / session, env);
        const fs::path log = root / "logs" / ("korvset-server-" + session + ".log");
        EXPECT_TRUE(test::waitForLogMessage(log, "Serving until shutdown", test::kServerStartTimeout)) << run->err();
        return run;
    };
    auto stop = [](std::unique_ptr<ProgramRun>& run) {
        run->signal(SIGTERM);
        EXPECT_EQ(run->waitExit(10s), 0);
    };

    // A first start makes the database; consent is then stored as the settings route stores it.
    auto first = start("setup", false);
    stop(first);
    const fs::path database = root / "data" / "rideduvez.db";
    setConsent(database, true);

    // Consented run: its session envelope, then SIGSEGV leaves one record.
    auto crashed = start("crashed", true);
    ASSERT_EQ(endpoint.waitForRequests(1).size(), 1u);
    crashed->signal(SIGSEGV);
    ASSERT_EQ(crashed->waitExit(10s), 128 + SIGSEGV);
    const auto found = records(root / "sentry");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(test::readText(found[0]).find("session crashed\n"), std::string::npos);

    // Withdrawn: nothing reaches the endpoint and the record stays.
    setConsent(database, false);
    auto withheld = start("withheld", true);
    EXPECT_TRUE(test::waitForLogMessage(root / "logs" / "korvset-server-withheld.log",
                                        "Telemetry consent not granted; Sentry suppressed until opt-in", 15s));
    stop(withheld);
    EXPECT_EQ(endpoint.requests().size(), 1u);
    EXPECT_EQ(records(root / "sentry"), found);

    // Granted again: session, the record under this run's session, one fatal event, "exited" at close.
    setConsent(database, true);
    auto next = start("next", true);
    endpoint.waitForRequests(4);
    stop(next);
    const auto all = endpoint.requests();
    int puts = 0, fatal = 0, exited = 0;
    for (const auto& r : all) {
        const std::string body = r.value("body", "");
        if (r["method"] == "PUT") {
            ++puts;
            EXPECT_EQ(r["path"], "/api/2/artifact/next/" + found[0].filename().string());
            EXPECT_NE(r["query"].get<std::string>().find("&kind=minidump"), std::string::npos);
        }
        if (body.find("\"level\":\"fatal\"") != std::string::npos &&
            body.find("Native server crash (" + found[0].stem().string() + ")") != std::string::npos)
            ++fatal;
        if (body.find("\"status\":\"exited\"") != std::string::npos)
            ++exited;
    }
    EXPECT_EQ(puts, 1);
    EXPECT_EQ(fatal, 1);
    EXPECT_EQ(exited, 1);

    // The next consented start does not send it again: its session starts, then it stops.
    auto again = start("again", true);
    EXPECT_GT(endpoint.waitForRequests(all.size() + 1).size(), all.size());
    stop(again);
    int laterPuts = 0;
    for (std::size_t i = all.size(); i < endpoint.requests().size(); ++i)
        laterPuts += endpoint.requests()[i]["method"] == "PUT";
    EXPECT_EQ(laterPuts, 0);
}
