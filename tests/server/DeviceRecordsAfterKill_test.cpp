// The devices of an open rig reach the database while the server runs, not only at a clean stop: inside a
// test-bed namespace, an OLA node with two RDM responders; a responder renamed through the API is stored
// with its new label and its address within seconds, and after SIGKILL the restarted server lists it,
// offline, under that name.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/testbed/NetTestbed.h"
#include "server/TestbedHttp.h"
#include "server/ProgramRun.h"
#include "support/FilesAndWaits.h"
#include "support/OlaPeer.h"
#include "support/Peers.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uint16_t kKillTestPort = 3080;  // the namespace's own port space

// The server program in the namespace on `root`, with the log of `session`; waits until it serves and a
// guest is signed in.
korvtest::Process startGuestServer(korvtest::NetNamespace& ns, const fs::path& root, const std::string& session,
                                   const fs::path& out) {
    korvtest::Process server =
        ns.spawn({test::kServer, "--sessionId", session, "--no-console-log", "--listen-port", std::to_string(kKillTestPort)},
                 "", {"KORVSET_WRITABLE_ROOT=" + root.string()}, out.string());
    if (test::waitForLogMessage(root / "logs" / ("korvset-server-" + session + ".log"), "HTTP server listening", 20s))
        test::namespaceRequest(ns, kKillTestPort, "POST", "/api/server/session/user", R"({"guest":true})");
    return server;
}

}  // namespace

TEST(DeviceRecordsAfterKill, ARenameIsStoredWithinSecondsAndSurvivesSigkill) {
    if (const std::string reason = korvtest::OlaPeer::missing({"curl", "sqlite3", "node"}); !reason.empty())
        KORV_NEEDS_PEER(reason);
    if (!fs::exists(KORV_SOURCE_DIR "/tests/web/node/node_modules/ws"))
        KORV_NEEDS_PEER("the npm package ws is not installed in tests/web/node (scripts/install-deps)");

    test::TempDir tmp;
    const fs::path root = tmp.path() / "root";
    const fs::path database = root / "data" / "rideduvez.db";
    const std::string wsUrl = "ws://127.0.0.1:" + std::to_string(kKillTestPort) + "/ws";
    korvtest::NetTestbed bed;
    korvtest::NetNamespace& serverSide = bed.addNamespace("srv");
    korvtest::NetNamespace& nodeSide = bed.addNamespace("node");
    const korvtest::VethLink veth = bed.connect(serverSide, nodeSide, 46);
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    korvtest::OlaPeerOptions olaOptions;
    olaOptions.address = veth.addressB;
    olaOptions.dummy = korvtest::OlaDummyResponders{.dummy = 1, .movingLight = 1}.lines();
    korvtest::OlaPeer ola(nodeSide, tmp.path().string(), olaOptions);
    ASSERT_TRUE(ola.ready()) << ola.log();
    ASSERT_TRUE(ola.patchDummyBehindArtNetInput(1)) << ola.log();
    const std::string movingUid = ola.uidsByLabel(1)["Dummy Moving Light"];
    ASSERT_FALSE(movingUid.empty()) << ola.log();

    korvtest::Process server = startGuestServer(serverSide, root, "kill", tmp.path() / "server.out");
    const test::HttpReply rig = test::namespaceRequest(serverSide, kKillTestPort, "POST", "/api/rigs",
                                              R"({"name":"Main stage","scopeMode":"all","selectedUniverses":[]})");
    ASSERT_EQ(rig.status, 201) << rig.text << test::readText(tmp.path() / "server.out");
    const std::string rigId = rig.body.value("id", "");
    const test::HttpReply opened = test::namespaceRequest(serverSide, kKillTestPort, "POST", "/api/rig/runtime",
                                                 json{{"mode", "active"}, {"rigId", rigId}}.dump());
    ASSERT_EQ(opened.status, 200) << opened.text;

    // Both responders listed with their labels; the moving light's id.
    const korvtest::CommandResult live = serverSide.exec(
        test::nodeScript("ws_live.js", {wsUrl, "60000", "Dummy RDM Device", "Dummy Moving Light"}));
    ASSERT_EQ(live.exitCode, 0) << live.output.substr(0, 3000);
    std::string movingId;
    const json liveReply = json::parse(live.output.substr(0, live.output.find('\n')), nullptr, false);
    for (const json& device : liveReply["payload"]["data"].value("devices", json::array())) {
        if (device.value("rdmDeviceLabel", "") == "Dummy Moving Light") movingId = device.value("id", "");
    }
    ASSERT_FALSE(movingId.empty()) << live.output.substr(0, 3000);

    // Renamed on the device through the API; once OLA has it, the row follows within seconds.
    const test::HttpReply renamed = test::namespaceRequest(serverSide, kKillTestPort, "POST", "/api/device/" + movingId + "/device-name",
                                                  R"({"deviceName":"Downstage wash","protocol":"rdm"})");
    ASSERT_LT(renamed.status, 300) << renamed.text;
    ASSERT_TRUE(korvtest::waitFor([&] { return ola.rdmGet(1, movingUid, "device_label") == "Downstage wash"; }, 30s, 200ms))
        << ola.rdmGet(1, movingUid, "device_label");
    const auto renamedAt = std::chrono::steady_clock::now();
    const std::string rowQuery =
        "SELECT rdmDeviceLabel || '|' || ipAddress FROM devices WHERE id = '" + movingId + "' AND deleted = 0";
    const std::string expectedRow = "Downstage wash|" + veth.addressB;
    std::string row;
    // The saver writes 2-5 s after the change the refresh pass publishes; far more is a hang.
    EXPECT_TRUE(korvtest::waitFor([&] { return (row = test::databaseQuery(database, rowQuery)) == expectedRow; }, 60s, 100ms))
        << row;
    std::cout << "[ info ] renamed on the device -> row in devices: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - renamedAt).count()
              << " ms (sqlite3 polled every 100 ms)\n";
    // Every responder's row holds its label (not only what the first discovery knew).
    EXPECT_EQ(test::databaseQuery(database, "SELECT count(*) FROM devices WHERE rigId = '" + rigId +
                                                   "' AND rdmUid != '' AND rdmDeviceLabel != ''"),
              "2");

    // No clean stop: nothing is saved on the way out.
    ASSERT_EQ(::kill(server.pid(), SIGKILL), 0);
    server.waitFor(15000);
    EXPECT_EQ(test::databaseQuery(database, rowQuery), expectedRow);

    // Restarted and reopened while the node is held: the responder is listed offline under its new name.
    struct Held {
        pid_t pid;
        ~Held() { ::kill(pid, SIGCONT); }
    } held{ola.process().pid()};
    ASSERT_EQ(::kill(held.pid, SIGSTOP), 0);
    korvtest::Process again = startGuestServer(serverSide, root, "kill-again", tmp.path() / "server-again.out");
    const test::HttpReply reopened = test::namespaceRequest(serverSide, kKillTestPort, "POST", "/api/rig/runtime",
                                                   json{{"mode", "active"}, {"rigId", rigId}}.dump());
    ASSERT_EQ(reopened.status, 200) << reopened.text << test::readText(tmp.path() / "server-again.out");
    const korvtest::CommandResult away = serverSide.exec(
        test::nodeScript("ws_live.js", {wsUrl, "20000", "@disconnected=" + movingId, "Downstage wash"}));
    EXPECT_EQ(away.exitCode, 0) << away.output.substr(0, 3000);
    ASSERT_EQ(::kill(again.pid(), SIGINT), 0);
    EXPECT_EQ(again.waitFor(15000), 0) << test::readText(tmp.path() / "server-again.out");
}
