// The rig routes of the korvset-server program, checked from outside with curl, sqlite3 and python3 (the
// script also serves http-harness). No runtime is opened: that would start discovery on this machine.
#include <chrono>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "server/ProgramRun.h"
#include "support/Peers.h"

using namespace std::chrono_literals;

namespace {

TEST(RigRoutesProgram, CurlChecksOnAFreshRoot) {
    if (const std::string reason = korvtest::missingProgram({"curl", "sqlite3", "python3"}); !reason.empty())
        KORV_NEEDS_PEER(reason);
    test::TempDir tmp;
    const auto root = tmp.path() / "root";
    const std::string port = std::to_string(test::freeTcpPort());
    test::ProgramRun run({KORVSET_SERVER_PROGRAM, "--sessionId", "rig-routes", "--no-console-log", "--listen-port", port},
                         tmp.path(), {{"KORVSET_WRITABLE_ROOT", root.string()}});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(test::waitForLogMessage(root / "logs" / "korvset-server-rig-routes.log", "Serving until shutdown",
                                        15000ms));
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
    EXPECT_EQ(run.waitExit(20000ms), 0);
}

} // namespace
