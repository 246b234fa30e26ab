#include "telemetry/CrashHandler.h"

#include "CrashEndpoint.h"

using namespace test;

namespace {

std::vector<fs::path> records(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".dmp" || it->path().extension() == ".part")
            out.push_back(it->path());
    return out;
}

} // namespace

// A real process dies of SIGSEGV and leaves one record; a start without consent sends nothing and
// keeps it; a consented start uploads it with a fatal event, once.
class CrashRecords : public ::testing::Test {
protected:
    int run(const std::string& mode, const std::string& session, const std::string& dsn) {
        const fs::path out = dir_.path() / ("run-" + mode + "-" + session);
        fs::create_directories(out);
        ProgramRun child({KORV_CRASH_CHILD, mode, session}, out,
                         crashChildEnvironment({{"KORVSET_WRITABLE_ROOT", (dir_.path() / "root").string()}, {"SENTRY_DSN", dsn}}));
        const auto status = child.waitExit(30s);
        lastErr_ = child.err();
        lastPid_ = child.pid();
        return status.value_or(-1);
    }
    TempDir dir_;
    std::string lastErr_;
    pid_t lastPid_ = -1;
};

TEST_F(CrashRecords, CrashLeavesARecordThatOnlyAConsentedStartSends) {
    CrashEndpoint endpoint(dir_.path());
    const std::string dsn = loopbackDsn(endpoint.port());
    ASSERT_EQ(run("crash", "crashed-run", dsn), 128 + SIGSEGV) << lastErr_;
    const fs::path sentry = dir_.path() / "root" / "sentry";
    auto found = records(sentry);
    ASSERT_EQ(found.size(), 1u);
    ASSERT_EQ(found[0].extension(), ".dmp");
    EXPECT_EQ(found[0].stem().string().size(), 32u);
    const std::string record = readText(found[0]);
    for (const char* expected : {"korvset-crash-record 1\n", "signal 11\n", "code 1\n", "address 0x0000000000000000\n",
                                 "release korvset@1.0.0\n", "session crashed-run\n", "\nbacktrace\n0x", "\nmodules\n",
                                 "telemetry-crash-child\n", "\nend\n"})
        EXPECT_NE(record.find(expected), std::string::npos) << expected << "\n" << record;
    const std::size_t afterCrash = endpoint.requests().size(); // the crashed run's session envelope
    EXPECT_EQ(afterCrash, 1u);

    // No consent: nothing reaches the service and the record stays.
    ASSERT_EQ(run("withheld", "withheld-run", dsn), 0) << lastErr_;
    EXPECT_EQ(endpoint.requests().size(), afterCrash);
    EXPECT_EQ(records(sentry), found);

    // Consented start: the record is uploaded under this run's session, with one fatal event.
    ASSERT_EQ(run("start", "next-run", dsn), 0) << lastErr_;
    auto requests = endpoint.requests();
    const std::string name = found[0].filename().string();
    int puts = 0, fatal = 0;
    for (const auto& r : requests) {
        if (r["method"] == "PUT") {
            ++puts;
            EXPECT_EQ(r["path"], "/api/2/artifact/next-run/" + name);
            EXPECT_EQ(r["query"], "sentry_key=" + kTestKey + "&install_id=install-crash-child&kind=minidump");
            EXPECT_EQ(r["body"], record);
        }
        const std::string body = r.value("body", "");
        if (body.find("\"level\":\"fatal\"") != std::string::npos) {
            ++fatal;
            EXPECT_NE(body.find("Native server crash (" + found[0].stem().string() + ")"), std::string::npos);
        }
    }
    EXPECT_EQ(puts, 1);
    EXPECT_EQ(fatal, 1);

    // The next consented start does not send it again.
    const std::size_t before = requests.size();
    ASSERT_EQ(run("start", "third-run", dsn), 0) << lastErr_;
    requests = endpoint.requests();
    for (std::size_t i = before; i < requests.size(); ++i)
        EXPECT_EQ(requests[i]["method"], "POST") << requests[i].dump(); // session envelopes only
}

TEST_F(CrashRecords, AbortLeavesARecordToo) {
    ASSERT_EQ(run("abort", "aborted-run", ""), 128 + SIGABRT) << lastErr_;
    const auto found = records(dir_.path() / "root" / "sentry");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(readText(found[0]).find("signal 6\n"), std::string::npos);
}

// A stack overflow needs the crashing thread's own alternate signal stack: a worker-pool thread (as every
// thread the server starts) has one and leaves a record from that thread; a bare thread dies without one.
TEST_F(CrashRecords, StackOverflowOnAThreadTheServerStartsLeavesARecord) {
    struct Case {
        const char* mode;
        bool recorded;
    };
    for (const Case& c : {Case{"overflow-worker", true}, Case{"overflow-bare-thread", false}}) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(run(c.mode, std::string(c.mode) + "-run", ""), 128 + SIGSEGV) << lastErr_;
        const fs::path sentry = dir_.path() / "root" / "sentry";
        const auto found = records(sentry);
        ASSERT_EQ(found.size(), c.recorded ? 1u : 0u);
        if (!c.recorded)
            continue;
        ASSERT_EQ(found[0].extension(), ".dmp");
        const std::string record = readText(found[0]);
        for (const char* expected : {"signal 11\n", "\nbacktrace\n0x", "\nend\n"})
            EXPECT_NE(record.find(expected), std::string::npos) << expected << "\n" << record;
        EXPECT_EQ(record.find("thread " + std::to_string(lastPid_) + "\n"), std::string::npos)
            << "recorded on the main thread:\n" << record;
        fs::remove(found[0]);
    }
}

TEST(CrashHandlerInstall, RemoveRestoresThePreviousActions) {
    struct sigaction before {};
    ::sigaction(SIGSEGV, nullptr, &before);
    TempDir dir;
    ASSERT_TRUE(CrashHandler::install(dir.path().string(), "r", "s"));
    EXPECT_TRUE(CrashHandler::installed());
    CrashHandler::remove();
    EXPECT_FALSE(CrashHandler::installed());
    struct sigaction after {};
    ::sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    EXPECT_FALSE(CrashHandler::install(std::string(5000, 'x'), "r", "s")); // path too long
}
