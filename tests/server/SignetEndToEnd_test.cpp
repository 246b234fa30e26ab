// Sig-Net end to end, as a new user meets it: the production server in one test-bed namespace, a
// signet-node with 20 RDM responders and two signet-send each in a namespace of their own on the server's
// segment. With the public vector's passphrase and Sig-Net active, the node and its responders appear in
// the live data; the node is renamed and readdressed through the device API; the live DMX viewer shows the
// merge of the two senders, which bad senders do not disturb, follows one of them stopping, marks the
// universe stale when both have stopped, and joins and leaves the group that universes 1 and 110 share;
// the server's traffic decodes as CoAP.
#include <csignal>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/testbed/NetTestbed.h"
#include "server/ProgramRun.h"
#include "server/TestbedHttp.h"
#include "signet/CredentialTestSupport.h"
#include "support/Capture.h"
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

TEST(SignetEndToEnd, NodeRespondersAndMergedLevelsReachTheClient) {
    if (const std::string reason = korvtest::NetTestbed::skipReason(); !reason.empty()) KORV_NEEDS_PEER(reason);
    if (const std::string reason = korvtest::missingProgram({"curl", "node", "tshark", "dumpcap"}); !reason.empty())
        KORV_NEEDS_PEER(reason);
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
    // The server's namespace is the segment's hub: it listens on one interface and hears every peer.
    const auto veth = bed.connectToHub(serverSide, peerSide, 67);
    const fs::path capture = tmp.path() / "server.pcapng";
    korvtest::Process dumpcap = korvtest::startCapture(serverSide, veth.interfaceA, capture, (tmp.path() / "dumpcap.log").string());
    const std::uint16_t port = 3080;
    const std::string wsUrl = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
    korvtest::Process server = serverSide.spawn(
        {test::kServer, "--sessionId", "signet-e2e", "--no-console-log", "--listen-port", std::to_string(port)}, "",
        {"KORVSET_WRITABLE_ROOT=" + root.string()}, (tmp.path() / "server.out").string());
    ASSERT_TRUE(test::waitForLogMessage(logFile, "HTTP server listening", 30s)) << test::readText(tmp.path() / "server.out");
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

    // The devices of the live data other than the responders.
    const auto nodeDevicesIn = [](const std::string& output) {
        std::vector<json> devices;
        std::istringstream lines(output);
        std::string line;
        while (std::getline(lines, line)) {
            const json message = json::parse(line, nullptr, false);
            if (!message.is_object()) continue;
            for (const json& device : message["payload"]["data"].value("devices", json::array()))
                if (device.dump().find("Sig-Net responder") == std::string::npos) devices.push_back(device);
        }
        return devices;
    };
    // The id of the first of them with ports whose text holds `needle`: a record of what the manager
    // observed of the node before the keys were applied (refused packets) holds the node's label too, but
    // no port.
    const auto nodeIdIn = [&](const std::string& output, const std::string& needle) {
        for (const json& device : nodeDevicesIn(output))
            if (device.dump().find(needle) != std::string::npos && !device.value("ports", json::array()).empty())
                return device.value("id", "");
        return std::string();
    };
    // One a line, for a failure's message.
    const auto devicesIn = [&](const std::string& output) {
        std::string listed;
        for (const json& device : nodeDevicesIn(output)) listed += device.dump().substr(0, 600) + "\n";
        return listed;
    };
    const std::string nodeId = nodeIdIn(responders.output, "\"signet-node\"");
    ASSERT_FALSE(nodeId.empty()) << devicesIn(responders.output);

    // Renamed through the device API: the update completes, and the node keeps the name.
    const fs::path updateOut = tmp.path() / "ws-update.out";
    korvtest::Process updateWatch = serverSide.spawn(
        test::nodeScript("ws_event.js", {wsUrl, "60000", "device/update/completed"}, {"deviceId=\"" + nodeId + "\"", "completed=true"}),
        "", {}, updateOut.string());
    ASSERT_TRUE(korvtest::waitFor([&] { return test::readText(updateOut).starts_with("subscribed\n"); }, 10s))
        << test::readText(updateOut);
    const test::HttpReply renamed = call("POST", "/api/device/" + nodeId + "/device-name", R"({"deviceName":"Truss node"})");
    EXPECT_LT(renamed.status, 300) << renamed.text;
    EXPECT_EQ(updateWatch.waitFor(60000), 0) << test::readText(updateOut);
    const std::string updateText = test::readText(updateOut);
    const json completed = json::parse(updateText.substr(updateText.find('\n') + 1), nullptr, false);
    EXPECT_EQ(completed.is_object() ? completed["payload"].value("result", "") : "", "success") << updateText;
    EXPECT_TRUE(korvtest::waitFor(
        [&] { return test::readText(tmp.path() / "node" / "config.json").find("\"Truss node\"") != std::string::npos; }, 20s, 100ms))
        << test::readText(tmp.path() / "node" / "config.json");

    // Readdressed in its /24: the node answers there and keeps its device id.
    const std::string movedAddress = "10.201.67.60";
    const test::HttpReply readdressed = call(
        "POST", "/api/device/" + nodeId + "/ip-config",
        json{{"ipMode", "static"}, {"ipAddress", movedAddress}, {"subnetMask", "255.255.255.0"}, {"gateway", veth.addressA}}.dump());
    EXPECT_LT(readdressed.status, 300) << readdressed.text;
    EXPECT_TRUE(korvtest::waitFor(
        [&] { return peerSide.exec({"ip", "-4", "addr", "show", "dev", veth.interfaceB}).output.find(movedAddress + "/24") != std::string::npos; },
        30s, 100ms))
        << peerSide.exec({"ip", "-4", "addr", "show", "dev", veth.interfaceB}).output << test::readText(tmp.path() / "node.log");
    const korvtest::CommandResult moved =
        serverSide.exec(test::nodeScript("ws_live.js", {wsUrl, "30000", "\"" + movedAddress + "\"", "Truss node"}));
    EXPECT_EQ(moved.exitCode, 0) << moved.output.substr(0, 3000) << "\n" << signetLogLines(logFile);
    EXPECT_EQ(nodeIdIn(moved.output, "\"" + movedAddress + "\""), nodeId) << devicesIn(responders.output) << "\nafter:\n" << devicesIn(moved.output)
                                                                           << signetLogLines(logFile, {"Sig-Net", "SigNet", "IP", "moved"});

    // Two senders on universe 1, each in a namespace of its own: priority 150 at level 10 beats priority 100
    // at level 255.
    const auto sender = [&](const std::string& suffix, const std::string& tuid, std::vector<std::string> extra,
                            const std::string& log) {
        korvtest::NetNamespace& side = bed.addNamespace(suffix);
        const auto link = bed.connectToHub(serverSide, side, 67);
        std::vector<std::string> argv{kSignetSendTool, "--interface", link.interfaceB, "--tuid", tuid, "--universe", "1"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (std::find(extra.begin(), extra.end(), "--open") == extra.end())
            argv.insert(argv.end(), {"--passphrase-file", passphraseFile.string()});
        return side.spawn(argv, "", {}, (tmp.path() / log).string());
    };
    korvtest::Process low = sender("sg1", "7FF700000B01", {"--priority", "100", "--levels", "ffffffff", "--seconds", "0"}, "low.log");
    korvtest::Process high = sender("sg2", "7FF700000A01", {"--priority", "150", "--levels", "0a0a0a0a", "--seconds", "0"}, "high.log");

    // Viewers of universes 1 and 110 (one group) while the group is checked.
    const auto startViewer = [&](const std::string& name, const std::string& topic) {
        const fs::path ready = tmp.path() / (name + ".ready");
        korvtest::Process viewer = serverSide.spawn(test::nodeScript("ws_dmx_viewer.js", {wsUrl, "120", ready.string(), topic}),
                                                    "", {}, (tmp.path() / (name + ".out")).string());
        EXPECT_TRUE(korvtest::waitFor([&] { return fs::exists(ready); }, 20s, 50ms)) << test::readText(tmp.path() / (name + ".out"));
        return viewer;
    };
    korvtest::Process viewer = startViewer("viewer", "network/dmx-universe/signet/1");
    korvtest::Process viewer110 = startViewer("viewer110", "network/dmx-universe/signet/110");
    const auto igmp = [&] { return serverSide.exec({"cat", "/proc/net/igmp"}).output; };
    EXPECT_TRUE(korvtest::waitFor([&] { return igmp().find(kSignetUniverse1Group) != std::string::npos; }, 10s, 100ms)) << igmp();

    const std::string subscribe = json{{"id", "s1"}, {"type", "subscribe"}, {"op", "network/dmx-universe/signet/1"}}.dump();
    // Each look is a new client: its subscription's first frame shows the merge as it stands.
    std::string lastLook;
    const auto showsLevel = [&](int level) {
        return korvtest::waitFor(
            [&] {
                lastLook = serverSide.exec(test::nodeScript("ws_exchange.js", {wsUrl, "5000", "2", subscribe})).output;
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

    // Bad senders change nothing, and the server keeps answering: a priority of 201, endpoints 0 and
    // 65281, an open sender against the secure server, a thousand sources on the universe.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--priority", "201", "--levels", "00", "--seconds", "2"},
          std::vector<std::string>{"--endpoint", "0", "--levels", "00", "--seconds", "2"},
          std::vector<std::string>{"--endpoint", "65281", "--levels", "00", "--seconds", "2"},
          std::vector<std::string>{"--open", "--priority", "200", "--levels", "00", "--seconds", "2"},
          std::vector<std::string>{"--sources", "1000", "--priority", "200", "--levels", "00", "--rate", "2", "--seconds", "2"}}) {
        korvtest::Process p = sender("sgb", "7FF700000C01", bad, "bad.log");
        EXPECT_EQ(p.waitFor(30000), 0) << test::readText(tmp.path() / "bad.log");
    }
    EXPECT_TRUE(showsLevel(10)) << lastLook.substr(0, 3000);
    EXPECT_EQ(call("GET", "/api/rig/runtime").status, 200);
    // Universes 0 and 64000 are no Sig-Net universes.
    for (const char* topic : {"network/dmx-universe/signet/0", "network/dmx-universe/signet/64000"}) {
        const std::string refused = serverSide.exec(test::nodeScript("ws_exchange.js", {wsUrl, "10000", "1",
                                                                     json{{"id", "r"}, {"type", "subscribe"}, {"op", topic}}.dump()}))
                                        .output;
        EXPECT_NE(refused.find("BAD_SUBSCRIPTION"), std::string::npos) << topic << ": " << refused;
    }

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

    // The viewer of universe 1 leaves: universe 110 keeps the shared group; once its viewer leaves too, the
    // group goes.
    ::kill(viewer.pid(), SIGTERM);
    viewer.waitFor(10000);
    EXPECT_NE(igmp().find(kSignetUniverse1Group), std::string::npos) << igmp();
    ::kill(viewer110.pid(), SIGTERM);
    viewer110.waitFor(10000);
    EXPECT_TRUE(korvtest::waitFor([&] { return igmp().find(kSignetUniverse1Group) == std::string::npos; }, 20s, 100ms)) << igmp();

    node.terminate();
    ASSERT_EQ(::kill(server.pid(), SIGINT), 0);
    EXPECT_EQ(server.waitFor(20000), 0) << test::readText(tmp.path() / "server.out");

    // The server's traffic, as tshark's CoAP dissector reads it: nothing malformed, the server's own
    // packets among it.
    korvtest::stopCapture(dumpcap, capture.string());
    const auto malformed = korvtest::runCommand(
        {"sh", "-c", "tshark -r '" + capture.string() + "' -d udp.port==5683,coap -Y '_ws.malformed' -T fields -e frame.number 2>/dev/null"});
    EXPECT_EQ(malformed.output, "") << "malformed frames in " << capture;
    const auto fromServer = korvtest::runCommand({"sh", "-c", "tshark -r '" + capture.string() +
                                                                  "' -d udp.port==5683,coap -Y 'coap && ip.src == " + veth.addressA +
                                                                  "' -T fields -e frame.number 2>/dev/null | wc -l"});
    EXPECT_GT(std::stoi(fromServer.output), 0) << "no CoAP from the server in " << capture;
}
