// The Set and Set exchange routes of the korvset-server program, checked from outside with curl, sqlite3
// and python3 inside a test-bed namespace (opening a rig in active mode starts discovery, so never on this
// machine's own interfaces): capture, read, rename, re-capture, delete, the error replies, and an MVR file
// imported, exported and downloaded once; afterwards no token is in the log.
#include <chrono>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "net/testbed/NetTestbed.h"
#include "server/ProgramRun.h"
#include "support/Eventually.h"
#include "support/Peers.h"

namespace {

constexpr std::chrono::milliseconds kSetServerShutdownGrace{10000};

TEST(SetRoutesProgram, CurlChecksWithARuntimeInATestbedNamespace) {
    if (const std::string reason = korvtest::NetTestbed::skipReason(); !reason.empty())
        KORV_NEEDS_PEER(reason);
    if (const std::string reason = korvtest::missingProgram({"curl", "sqlite3", "python3"}); !reason.empty())
        KORV_NEEDS_PEER(reason);

    test::TempDir tmp;
    const auto root = tmp.path() / "root";
    korvtest::NetTestbed bed;
    korvtest::NetNamespace& serverSide = bed.addNamespace("srv");
    korvtest::NetNamespace& otherSide = bed.addNamespace("node");
    bed.connect(serverSide, otherSide, 47);
    const std::string port = "3080";  // the namespace's own port space
    const auto log = root / "logs" / "korvset-server-set-routes.log";
    korvtest::Process server =
        serverSide.spawn({KORVSET_SERVER_PROGRAM, "--sessionId", "set-routes", "--no-console-log", "--listen-port", port},
                         "", {"KORVSET_WRITABLE_ROOT=" + root.string()}, (tmp.path() / "server.out").string());
    ASSERT_TRUE(test::waitForLogMessage(log, test::kServerListening, test::kServerStartTimeout))
        << test::readText(tmp.path() / "server.out");
    const korvtest::CommandResult checks = serverSide.exec(
        {"bash", KORV_SOURCE_DIR "/tests/http/scripts/set_curl_checks.sh", "http://127.0.0.1:" + port,
         (root / "data" / "rideduvez.db").string(), KORV_SOURCE_DIR "/tests/mvr/data/plain.mvr", log.string()});
    EXPECT_EQ(checks.exitCode, 0) << checks.output;
    ASSERT_EQ(::kill(server.pid(), SIGINT), 0);
    EXPECT_EQ(server.waitFor(int(korvtest::endsByDeadline(kSetServerShutdownGrace).count())), 0)
        << test::readText(tmp.path() / "server.out");
}

} // namespace
