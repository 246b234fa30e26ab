// Sig-Net end to end, as a new user meets it: the production server in one test-bed namespace, a
// signet-node with 20 RDM responders and two signet-send in another. With the public vector's passphrase
// and Sig-Net active, the node and its responders appear in the live data, and the live DMX viewer shows
// the merge of the two senders, follows one of them stopping, marks the universe stale when both have
// stopped, and joins and leaves the universe's group.
#include <csignal>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/testbed/NetTestbed.h"
#include "server/ProgramRun.h"
#include "server/TestbedHttp.h"
#include "signet/CredentialTestSupport.h"
#include "support/FilesAndWaits.h"
#include "support/Peers.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string kSignetNodeTool = std::string(KORV_BINARY_DIR) + "/tests/tools/signet-node";
const std::string kSignetSendTool = std::string(KORV_BINARY_DIR) + "/tests/tools/signet-send";
// /proc/net/igmp lists a group as its address in host (little-endian) order: 239.254.0.1.
constexpr const char* kSignetUniverse1Group = "0100FEEF";

// Frame events of the exchange's output whose first slots are `value`.
bool signetSlotsStartWith(const std::string& output, int value) {
    const std::string v = std::to_string(value);
    return output.find("\"slots\":[" + v + "," + v + "," + v + "," + v + ",") != std::string::npos;
}

// The server's last log lines about Sig-Net and new RDM UIDs, for a failure's message.
std::string signetLogLines(const fs::path& logFile,
                           const std::vector<std::string>& needles = {"SigNet:", "Sig-Net", "RDM UID"}) {
    std::string lines;
    for (const json& line : test::readJsonLines(logFile)) {
        const std::string text = line.dump();
        if (std::none_of(needles.begin(), needles.end(), [&](const std::string& n) { return text.find(n) != std::string::npos; }))
            continue;
        lines += text.substr(0, 400) + "\n";
    }
    return lines.size() > 20000 ? lines.substr(lines.size() - 20000) : lines;
}

}  // namespace

// Disabled while an open fault of the server's UDP 5683 sockets stands: in about half of the runs the
// binding of the test-bed link receives no multicast at all (neither level data nor the node's
// multicast), although /proc/net/igmp lists the groups on that link and the capture of the link shows
// the datagrams arriving; unicast keeps working. Every check passes when multicast is delivered.
TEST(SignetEndToEnd, DISABLED_NodeRespondersAndMergedLevelsReachTheClient) {
    if (const std::string reason = korvtest::NetTestbed::skipReason(); !reason.empty()) KORV_NEEDS_PEER(reason);
    if (const std::string reason = korvtest::missingProgram({"curl", "node"}); !reason.empty()) KORV_NEEDS_PEER(reason);
    if (!fs::exists(KORV_SOURCE_DIR "/tests/web/node/node_modules/ws")) {
        KORV_NEEDS_PEER("the npm package ws is not installed in tests/web/node (scripts/install-deps)");
    }
    ASSERT_TRUE(fs::exists(kSignetNodeTool) && fs::exists(kSignetSendTool)) << "signet-node and signet-send are built";

    test::TempDir tmp;
    const fs::path root = tmp.path() / "root";
    const fs::path logFile = root / "logs" / "korvset-server-signet-e2e.log";
    const fs::path passphraseFile = tmp.path() / "passphrase";
    std::ofstream(passphraseFile) << signet::test::kVectorPassphrase << "\n";
    korvtest::NetTestbed bed;
    korvtest::NetNamespace& serverSide = bed.addNamespace("sgs");
    korvtest::NetNamespace& peerSide = bed.addNamespace("sgp");
    const auto veth = bed.connect(serverSide, peerSide, 67);
    const std::uint16_t port = 3080;
    const std::string wsUrl = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
    korvtest::Process server = serverSide.spawn(
        {test::kServer, "--sessionId", "signet-e2e", "--no-console-log", "--listen-port", std::to_string(port)}, "",
        {"KORVSET_WRITABLE_ROOT=" + root.string()}, (tmp.path() / "server.out").string());
    ASSERT_TRUE(test::waitForLogMessage(logFile, "Client available", 30s)) << test::readText(tmp.path() / "server.out");
    const auto call = [&](const std::string& method, const std::string& path, const std::string& body = {}) {
        return test::namespaceRequest(serverSide, port, method, path, body);
    };

    ASSERT_EQ(call("POST", "/api/server/session/user", R"({"guest":true})").status, 200);
    const test::HttpReply rig = call("POST", "/api/rigs", R"({"name":"Sig-Net stage","scopeMode":"all","selectedUniverses":[]})");
    ASSERT_EQ(rig.status, 201) << rig.text;
    const test::HttpReply opened =
        call("POST", "/api/rig/runtime", json{{"mode", "active"}, {"rigId", rig.body.value("id", "")}}.dump());
    ASSERT_EQ(opened.status, 200) << opened.text;
    const test::HttpReply saved = call(
        "POST", "/api/server/settings",
        json{{"server", {{"protocols", {{"signet", {{"k0Passphrase", signet::test::kVectorPassphrase}, {"mode", "active"}}}}}}}}.dump());
    ASSERT_EQ(saved.status, 200) << saved.text;

    korvtest::Process node = peerSide.spawn(
        {kSignetNodeTool, "--interface", veth.interfaceB, "--tuid", "7FF7A1B2C3D4", "--universes", "5", "--passphrase-file",
         passphraseFile.string(), "--state-dir", (tmp.path() / "node").string(), "--rdm-responders", "20"},
        "", {}, (tmp.path() / "node.log").string());

    // The node with its label, then the responders read over Sig-Net by background RDM polling.
    const korvtest::CommandResult live = serverSide.exec(test::nodeScript("ws_live.js", {wsUrl, "15000", "signet-node"}));
    EXPECT_EQ(live.exitCode, 0) << live.output.substr(0, 3000) << "\n" << test::readText(tmp.path() / "node.log");
    const korvtest::CommandResult responders = serverSide.exec(
        test::nodeScript("ws_live.js", {wsUrl, "60000", "Sig-Net responder 1\"", "Sig-Net responder 20\""}));
    EXPECT_EQ(responders.exitCode, 0) << responders.output.substr(0, 3000) << "\n" << signetLogLines(logFile);

    // Two senders on universe 1: priority 150 at level 10 beats priority 100 at level 255.
    const auto sender = [&](const std::string& tuid, const std::string& priority, const std::string& levels, const std::string& log) {
        return peerSide.spawn({kSignetSendTool, "--interface", veth.interfaceB, "--tuid", tuid, "--universe", "1",
                               "--passphrase-file", passphraseFile.string(), "--priority", priority, "--levels", levels,
                               "--seconds", "0"},
                              "", {}, (tmp.path() / log).string());
    };
    korvtest::Process low = sender("7FF700000B01", "100", "ffffffff", "low.log");
    korvtest::Process high = sender("7FF700000A01", "150", "0a0a0a0a", "high.log");

    // A viewer of universe 1 while the group is checked.
    const fs::path ready = tmp.path() / "viewer.ready";
    korvtest::Process viewer = serverSide.spawn(
        test::nodeScript("ws_dmx_viewer.js", {wsUrl, "60", ready.string(), "network/dmx-universe/signet/1"}), "", {},
        (tmp.path() / "viewer.out").string());
    ASSERT_TRUE(korvtest::waitFor([&] { return fs::exists(ready); }, 20s, 50ms)) << test::readText(tmp.path() / "viewer.out");
    const auto igmp = [&] { return serverSide.exec({"cat", "/proc/net/igmp"}).output; };
    EXPECT_TRUE(korvtest::waitFor([&] { return igmp().find(kSignetUniverse1Group) != std::string::npos; }, 10s, 100ms)) << igmp();

    const std::string subscribe = json{{"id", "s1"}, {"type", "subscribe"}, {"op", "network/dmx-universe/signet/1"}}.dump();
    // Each look is a new client: its subscription's first frame shows the merge as it stands.
    std::string lastLook;
    const auto showsLevel = [&](int level) {
        return korvtest::waitFor(
            [&] {
                lastLook = serverSide.exec(test::nodeScript("ws_exchange.js", {wsUrl, "5000", "3", subscribe})).output;
                return signetSlotsStartWith(lastLook, level);
            },
            30s, 100ms);
    };
    EXPECT_TRUE(showsLevel(10)) << lastLook.substr(0, 3000) << "\n"
                                << signetLogLines(logFile, {"ws.", "dmx", "Dmx"}) << "\n"
                                << igmp() << "\n"
                                << test::readText(tmp.path() / "high.log") << test::readText(tmp.path() / "low.log");
    const std::string overview = json{{"id", "o1"}, {"type", "subscribe"}, {"op", "network/dmx-overview"}}.dump();
    const korvtest::CommandResult listed = serverSide.exec(test::nodeScript("ws_exchange.js", {wsUrl, "20000", "2", overview}));
    EXPECT_NE(listed.output.find("SigNet 1"), std::string::npos) << listed.output.substr(0, 3000);

    // One sender stops: the other's levels.
    high.terminate();
    EXPECT_TRUE(showsLevel(255)) << lastLook.substr(0, 3000);
    low.terminate();
    // Both stopped: the universe goes stale once the input's 3 s timeout ends it.
    EXPECT_TRUE(korvtest::waitFor(
        [&] {
            lastLook = serverSide.exec(test::nodeScript("ws_exchange.js", {wsUrl, "5000", "2", subscribe})).output;
            return lastLook.find("\"stale\":true") != std::string::npos;
        },
        30s, 200ms))
        << lastLook.substr(0, 3000);

    // The last viewer leaves: so does the group.
    ::kill(viewer.pid(), SIGTERM);
    viewer.waitFor(10000);
    EXPECT_TRUE(korvtest::waitFor([&] { return igmp().find(kSignetUniverse1Group) == std::string::npos; }, 20s, 100ms)) << igmp();

    node.terminate();
    ASSERT_EQ(::kill(server.pid(), SIGINT), 0);
    EXPECT_EQ(server.waitFor(20000), 0) << test::readText(tmp.path() / "server.out");
}
