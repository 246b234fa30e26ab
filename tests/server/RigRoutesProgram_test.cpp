// The rig routes of the korvset-server program, checked from outside with curl, sqlite3 and python3 (the
// script also serves http-harness): on a fresh root with no runtime, and inside a test-bed namespace with
// rig A opened in active mode (that starts discovery, so never on this machine's own interfaces).
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "net/testbed/NetTestbed.h"
#include "server/ProgramRun.h"
#include "support/Eventually.h"
#include "support/Peers.h"

using namespace std::chrono_literals;

namespace {

// From the signal to the server's forced exit.
constexpr std::chrono::milliseconds kServerShutdownGrace{10000};

TEST(RigRoutesProgram, CurlChecksOnAFreshRoot) {
    if (const std::string reason = korvtest::missingProgram({"curl", "sqlite3", "python3"}); !reason.empty())
        KORV_NEEDS_PEER(reason);
    test::TempDir tmp;
    const auto root = tmp.path() / "root";
    const std::string port = std::to_string(test::freeTcpPort());
    test::ProgramRun run({KORVSET_SERVER_PROGRAM, "--sessionId", "rig-routes", "--no-console-log", "--listen-port", port},
                         tmp.path(), {{"KORVSET_WRITABLE_ROOT", root.string()}});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(test::waitForLogMessage(root / "logs" / "korvset-server-rig-routes.log", test::kServerListening,
                                        test::kServerStartTimeout));
    const std::string command = std::string(KORV_SOURCE_DIR) + "/tests/http/scripts/rig_curl_checks.sh http://127.0.0.1:" +
                                port + " " + (root / "data" / "rideduvez.db").string() + " server 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    const int status = ::pclose(pipe);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << output;
    run.signal(SIGINT);
    EXPECT_EQ(run.waitExit(korvtest::endsByDeadline(kServerShutdownGrace)), 0);
}

// Busy refusals while rig A runs, its archive, and the cloud-reset notice a rig reset over the WebSocket
// leaves for the signed-in user.
TEST(RigRoutesProgram, CurlChecksWithARuntimeInATestbedNamespace) {
    if (const std::string reason = korvtest::NetTestbed::skipReason(); !reason.empty()) KORV_NEEDS_PEER(reason);
    if (const std::string reason = korvtest::missingProgram({"curl", "sqlite3", "python3", "gzip", "sha256sum", "node"});
        !reason.empty())
        KORV_NEEDS_PEER(reason);
    const std::string nodeModules = KORV_SOURCE_DIR "/tests/web/node/node_modules";
    if (!std::filesystem::exists(nodeModules + "/ws"))
        KORV_NEEDS_PEER("the npm package ws is not installed in tests/web/node (scripts/install-deps)");

    test::TempDir tmp;
    const auto root = tmp.path() / "root";
    korvtest::NetTestbed bed;
    korvtest::NetNamespace& serverSide = bed.addNamespace("srv");
    korvtest::NetNamespace& otherSide = bed.addNamespace("node");
    bed.connect(serverSide, otherSide, 45);
    const std::string port = "3080";  // the namespace's own port space
    korvtest::Process server =
        serverSide.spawn({KORVSET_SERVER_PROGRAM, "--sessionId", "rig-runtime", "--no-console-log", "--listen-port", port},
                         "", {"KORVSET_WRITABLE_ROOT=" + root.string()}, (tmp.path() / "server.out").string());
    ASSERT_TRUE(test::waitForLogMessage(root / "logs" / "korvset-server-rig-runtime.log", test::kServerListening,
                                        test::kServerStartTimeout))
        << test::readText(tmp.path() / "server.out");
    const korvtest::CommandResult checks =
        serverSide.exec({"bash", KORV_SOURCE_DIR "/tests/http/scripts/rig_curl_checks.sh", "http://127.0.0.1:" + port,
                         (root / "data" / "rideduvez.db").string(), "runtime", nodeModules});
    EXPECT_EQ(checks.exitCode, 0) << checks.output;
    ASSERT_EQ(::kill(server.pid(), SIGINT), 0);
    EXPECT_EQ(server.waitFor(int(korvtest::endsByDeadline(kServerShutdownGrace).count())), 0)
        << test::readText(tmp.path() / "server.out");
}

} // namespace
