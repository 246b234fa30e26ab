// The device controller over the production controller and network controller
// (tests/tools/controller-run --db --device-op) against real peers in network namespaces: OLA's dummy RDM
// responders behind its Art-Net input, this stack's artnet-node (E1.37-2 interface, ArtIpProg) and
// llrp-responder. Verdicts are checked against OLA's own tools, the log lines of the follow-up, the
// device lists the network controller publishes and tshark's reading of the capture. Under CI a peer test
// that cannot run fails with its reason.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/testbed/NetTestbed.h"
#include "support/Capture.h"
#include "support/ControllerRun.h"
#include "support/FilesAndWaits.h"
#include "support/OlaPeer.h"
#include "support/Peers.h"

namespace {

using korvtest::waitForRun;
using korvtest::uidNumber;
using korvtest::readText;
using korvtest::NetNamespace;
using korvtest::NetTestbed;
using korvtest::Process;
using korvtest::runCommand;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kTools = std::string(KORV_BINARY_DIR) + "/tests/tools/";
const std::string kRunTool = kTools + "controller-run";

class DeviceControllerPeers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(kRunTool)) << kRunTool << " not built";
        dir = korvtest::makeSharedTempDir("device-controller-peers");
        ASSERT_FALSE(dir.empty()) << "no scratch directory";
    }
    void TearDown() override {
        korvtest::finishTempDir(dir, HasFailure(), "device controller peers");
    }

    static std::string missingBedOrCapture() {
        if (std::string reason = NetTestbed::skipReason(); !reason.empty()) return reason;
        return korvtest::missingProgram({"dumpcap", "tshark"});
    }

    Process startCapture(const NetNamespace& ns, const std::string& interfaceName, const std::string& file) {
        return korvtest::startCapture(ns, interfaceName, file, dir + "/dumpcap.log");
    }
    std::string tshark(const std::string& capture, const std::string& arguments) {
        return runCommand({"sh", "-c", "tshark -r '" + capture + "' " + arguments + " 2>/dev/null"}).output;
    }

    // controller-run over a fresh database with the operations, in the background; ends when every
    // operation is done.
    Process startRun(const NetNamespace& ns, const std::string& interfaceName, const std::vector<std::string>& ops,
                     int seconds) {
        std::vector<std::string> argv = {kRunTool, "--interface", interfaceName, "--seconds", std::to_string(seconds),
                                         "--output", dir + "/run.json", "--log-file", dir + "/run.log",
                                         "--log-level", "debug", "--db", dir + "/rideduvez.db", "--rig", "rig-1",
                                         "--exit-when-done"};
        for (const std::string& op : ops) argv.insert(argv.end(), {"--device-op", op});
        return ns.spawn(argv, "", {}, dir + "/run.out");
    }
    json finish(Process& run, int seconds) {
        return korvtest::finishControllerRun(run, seconds, dir);
    }

    // The JSON lines of the run's standard output so far.
    std::vector<json> outputLines() {
        std::vector<json> out;
        std::istringstream in(readText(dir + "/run.out"));
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line.front() != '{') continue;
            try {
                out.push_back(json::parse(line));
            } catch (const std::exception&) {
                // a line still being written
            }
        }
        return out;
    }
    // The report line of an operation once it is printed (null until then).
    json opLine(const std::string& op) {
        for (const json& line : outputLines())
            if (line.contains("deviceOp") && line["deviceOp"].value("op", "") == op) return line["deviceOp"];
        return nullptr;
    }
    json waitForOp(const std::string& op, std::chrono::seconds timeout) {
        json entry;
        waitForRun([&] { return !(entry = opLine(op)).is_null(); }, timeout);
        return entry;
    }
    // The last published device lists.
    json lastLists() {
        json last;
        for (const json& line : outputLines())
            if (line.contains("catalogue")) last = line["catalogue"]["devices"];
        return last;
    }
    bool logged(const std::string& text) { return readText(dir + "/run.log").find(text) != std::string::npos; }

    std::string dir;
};

std::string status(const json& entry) {
    return entry.is_object() && entry.contains("result") ? entry["result"].value("status", "") : "";
}
std::string message(const json& entry) {
    return entry.is_object() && entry.contains("result") ? entry["result"].value("message", "") : "";
}

// Every listed device (connected and disconnected) with that RDM UID, or the devices without one but
// the controller when `uid` is empty.
std::vector<json> devicesWithUid(const json& lists, const std::string& uid) {
    std::vector<json> out;
    if (!lists.is_object()) return out;
    for (const char* list : {"connected", "disconnected"})
        for (const json& device : lists.value(list, json::array()))
            if (uidNumber(device.value("rdmUid", "")) == uidNumber(uid) && device.value("id", "") != "controller")
                out.push_back(device);
    return out;
}

TEST_F(DeviceControllerPeers, OlaDummyResponders) {
    if (const std::string reason = korvtest::OlaPeer::missing({"dumpcap", "tshark", "sqlite3"}); !reason.empty())
        KORV_NEEDS_PEER(reason);
    NetTestbed bed;
    auto& serverSide = bed.addNamespace("ctl");
    auto& nodeSide = bed.addNamespace("ola");
    const auto veth = bed.connect(serverSide, nodeSide, 71);
    const std::string capture = dir + "/ola.pcapng";
    Process dumpcap = startCapture(serverSide, veth.interfaceA, capture);
    korvtest::OlaPeerOptions options;
    options.address = veth.addressB;
    options.dummy = korvtest::OlaDummyResponders{.dummy = 1, .movingLight = 1}.lines();
    korvtest::OlaPeer ola(nodeSide, dir, options);
    ASSERT_TRUE(ola.ready()) << ola.log();
    ASSERT_TRUE(ola.patchDummyBehindArtNetInput(1));
    std::map<std::string, std::string> byLabel = ola.uidsByLabel(1);
    ASSERT_TRUE(byLabel.contains("Dummy RDM Device") && byLabel.contains("Dummy Moving Light"));
    const std::string dummy = byLabel["Dummy RDM Device"];
    const std::string moving = byLabel["Dummy Moving Light"];

    // The run holds after the identify until the test has read it back through OLA: the writes after it
    // (the identify off among them) can take well under a second.
    const std::string identifyChecked = dir + "/identify-checked";
    const std::vector<std::string> ops = {
        "identify," + dummy + ",on",
        "hold," + identifyChecked,
        "address," + dummy + ",77",
        "personality," + dummy + ",2",
        "label," + moving + ",Downstage wash",
        "reset," + dummy + ",warm",
        "reset," + moving + ",warm",
        "identify," + dummy + ",off",
        // Refused by the runner's checks before anything is sent.
        "address," + dummy + ",600",
    };
    Process run = startRun(serverSide, veth.interfaceA, ops, 150);
    // While it is on, OLA's own tool sees the identify.
    const json identifyOn = waitForOp(ops[0], 120s);
    EXPECT_EQ(status(identifyOn), "Success") << identifyOn.dump(2);
    EXPECT_NE(ola.rdmGet(1, dummy, "identify_device").find("true"), std::string::npos);
    std::ofstream(identifyChecked).put('\n');
    const json result = finish(run, 150);
    ASSERT_EQ(result.value("deviceOps", json::array()).size(), ops.size()) << result.dump(2);
    std::map<std::string, json> byOp;
    for (const json& entry : result["deviceOps"]) byOp[entry["op"]] = entry;

    for (const std::string& op : {ops[2], ops[3], ops[4], ops[6], ops[7]})
        EXPECT_EQ(status(byOp[op]), "Success") << byOp[op].dump(2);
    for (const std::string& op : {ops[0], ops[2], ops[3], ops[4], ops[6], ops[7]})
        EXPECT_EQ(byOp[op]["group"].value("status", ""), "Succeeded") << byOp[op].dump(2);
    // The dummy responder NACKs RESET_DEVICE; the moving light takes it.
    EXPECT_EQ(status(byOp[ops[5]]), "Failure") << byOp[ops[5]].dump(2);
    EXPECT_EQ(message(byOp[ops[5]]), "RDM command failed: NACK from device (Unknown PID)");
    EXPECT_EQ(byOp[ops[8]].value("refused", ""), "Invalid parameter") << byOp[ops[8]].dump(2);
    // Each write names the device by the network controller's id and was routed as the log says.
    EXPECT_EQ(byOp[ops[0]].value("deviceId", ""), byOp[ops[7]].value("deviceId", ""));
    EXPECT_TRUE(logged("Identify routing for device " + byOp[ops[0]].value("deviceId", "") + ": requestedState=1"))
        << readText(dir + "/run.log");

    // OLA's read-back.
    EXPECT_EQ(ola.field(ola.rdmGet(1, dummy, "dmx_start_address"), "DMX Address"), 77);
    EXPECT_NE(ola.rdmGet(1, dummy, "dmx_personality").find("2"), std::string::npos)
        << ola.rdmGet(1, dummy, "dmx_personality");
    EXPECT_EQ(ola.rdmGet(1, moving, "device_label"), "Downstage wash");
    EXPECT_NE(ola.rdmGet(1, dummy, "identify_device").find("false"), std::string::npos);
    // The activity of each finished write is in the database.
    const auto activity = runCommand({"sqlite3", "-batch", dir + "/rideduvez.db",
                                      "SELECT count(*) FROM device_activity_log WHERE rigId = 'rig-1' AND deviceId = '" +
                                          byOp[ops[2]].value("deviceId", "") + "'"});
    EXPECT_EQ(activity.exitCode, 0) << activity.output;
    EXPECT_GE(std::atoi(activity.output.c_str()), 3) << activity.output;  // address, personality, identify
    ola.stop();
    korvtest::stopCapture(dumpcap, capture);

    EXPECT_EQ(tshark(capture, "-Y _ws.malformed -T fields -e frame.number"), "");
    const std::string sets = tshark(capture, "-Y 'rdm.cc == 0x30 && ip.src == " + veth.addressA +
                                                 "' -T fields -e rdm.pid -e rdm.pd.dmx_start_address"
                                                 " -e rdm.pd.device_label -e rdm.pd.identify_device");
    EXPECT_NE(sets.find("0x1000\t\t\t0x01\n"), std::string::npos) << sets;
    EXPECT_NE(sets.find("0x00f0\t77\t\t\n"), std::string::npos) << sets;
    EXPECT_NE(sets.find("0x0082\t\tDownstage wash\t\n"), std::string::npos) << sets;
    EXPECT_NE(sets.find("0x1000\t\t\t0x00\n"), std::string::npos) << sets;
    EXPECT_EQ(sets.find("\t600\t"), std::string::npos) << sets;
    const std::string resets = tshark(capture, "-Y 'rdm.cc == 0x30 && rdm.pid == 0x1001' -T fields -e rdm.pd.reset_device");
    EXPECT_EQ(resets, "0x01\n0x01\n") << resets;
}

TEST_F(DeviceControllerPeers, ArtNetNodeAddressChanges) {
    if (const std::string reason = missingBedOrCapture(); !reason.empty()) KORV_NEEDS_PEER(reason);
    ASSERT_TRUE(std::filesystem::exists(kTools + "artnet-node")) << "artnet-node not built";
    NetTestbed bed;
    auto& serverSide = bed.addNamespace("ctl");
    auto& nodeSide = bed.addNamespace("node");
    const auto veth = bed.connect(serverSide, nodeSide, 73);
    const std::string capture = dir + "/node.pcapng";
    Process dumpcap = startCapture(serverSide, veth.interfaceA, capture);
    int starts = 0;
    auto startNode = [&] {
        const std::string log = dir + "/node" + std::to_string(++starts) + ".log";
        Process node = nodeSide.spawn({kTools + "artnet-node", "--interface", veth.interfaceB, "--universes", "1",
                                       "--responders", "1", "--accept-ip-programming", "--rdm-network-interface"},
                                      "", {}, log);
        EXPECT_TRUE(waitForRun([&] { return readText(log).find("artnet-node ready") != std::string::npos; }, 10s))
            << readText(log);
        return node;
    };
    // As a device that applies its new address: the namespace address moves and the node starts again.
    auto moveNode = [&](Process& node, const std::string& from, const std::string& to) {
        node.terminate();
        // The old address goes first: deleting a primary address deletes the secondaries of its subnet.
        EXPECT_EQ(nodeSide.exec({"ip", "addr", "del", from + "/24", "dev", veth.interfaceB}).exitCode, 0);
        EXPECT_EQ(nodeSide.exec({"ip", "addr", "replace", to + "/24", "dev", veth.interfaceB}).exitCode, 0);
        node = startNode();
    };
    Process node = startNode();

    const std::string net = "10.201.73.";
    const std::string responder = "7ff7:00010001";
    const std::vector<std::string> ops = {
        "ip," + responder + "," + net + "77/24",  // E1.37-2 over Art-Net RDM, its only path
        "wait,45",                                   // the node moves; the change is followed
        "ip@artnet," + net + "77," + net + "50/24",  // once the node is seen at .77: ArtIpProg
        "dhcp@artnet," + net + "50",                 // once it is back at .50
        "wait,12",  // the node and its responder come back
    };
    Process run = startRun(serverSide, veth.interfaceA, ops, 300);

    // 1. The static change over RDM; the node applies it and the device is followed to its new address.
    const json rdmChange = waitForOp(ops[0], 150s);
    ASSERT_EQ(status(rdmChange), "Success") << rdmChange.dump(2) << readText(dir + "/run.out");
    const std::string responderId = rdmChange.value("deviceId", "");
    EXPECT_TRUE(logged("IP config routing for device " + responderId + ": candidates=[RDM_ART_RDM]"))
        << readText(dir + "/run.log");
    const json before = lastLists();
    const std::vector<json> nodesBefore = devicesWithUid(before, "");
    ASSERT_EQ(nodesBefore.size(), 1u) << before.dump(2);
    const std::string nodeId = nodesBefore[0].value("id", "");
    moveNode(node, veth.addressB, net + "77");
    // Once the node at the old address times out, the responder is seen at the new one.
    EXPECT_TRUE(waitForRun([&] { return logged("IP change resolved"); }, 45s)) << readText(dir + "/run.log");
    EXPECT_FALSE(logged("Deleted device after IP change"));
    {
        json lists;
        waitForRun(
            [&] {
                lists = lastLists();
                const auto moved = devicesWithUid(lists, responder);
                return moved.size() == 1 && moved[0].value("ipAddress", "") == net + "77";
            },
            5s);
        const std::vector<json> moved = devicesWithUid(lists, responder);
        ASSERT_EQ(moved.size(), 1u) << lists.dump(2);
        EXPECT_EQ(moved[0].value("id", ""), responderId);
        EXPECT_EQ(moved[0].value("ipAddress", ""), net + "77");
        const std::vector<json> nodes = devicesWithUid(lists, "");
        ASSERT_EQ(nodes.size(), 1u) << lists.dump(2);
        EXPECT_EQ(nodes[0].value("id", ""), nodeId);
    }

    // 2. ArtIpProg: the node's device is deleted, and comes back at the new address with its old id.
    const json ipProg = waitForOp(ops[2], 120s);
    EXPECT_EQ(status(ipProg), "Success") << ipProg.dump(2);
    EXPECT_EQ(ipProg.value("deviceId", ""), nodeId) << "the node kept its id through the RDM change";
    EXPECT_TRUE(waitForRun([&] { return logged("Deleted device after IP change (will be rediscovered)"); }, 20s));
    moveNode(node, net + "77", net + "50");

    // 3. DHCP over ArtIpProg starts the DHCP follow-up.
    const json dhcp = waitForOp(ops[3], 120s);
    EXPECT_EQ(status(dhcp), "Success") << dhcp.dump(2);
    const json result = finish(run, 300);
    node.terminate();
    korvtest::stopCapture(dumpcap, capture);
    EXPECT_TRUE(logged("Tracking pending DHCP change")) << readText(dir + "/run.log");
    EXPECT_TRUE(logged("IP config routing for device " + ipProg.value("deviceId", "") + ": candidates=[ARTNET_IPPROG"));

    // The lists at the end: one node and one responder, each with its first id, at the last address.
    const json lists = lastLists();
    const std::vector<json> nodes = devicesWithUid(lists, "");
    const std::vector<json> responders = devicesWithUid(lists, responder);
    ASSERT_EQ(nodes.size(), 1u) << lists.dump(2);
    ASSERT_EQ(responders.size(), 1u) << lists.dump(2);
    EXPECT_EQ(nodes[0].value("id", ""), nodeId);
    EXPECT_EQ(responders[0].value("id", ""), responderId);
    EXPECT_EQ(nodes[0].value("ipAddress", ""), net + "50") << nodes[0].dump(2);
    EXPECT_EQ(dhcp.value("deviceId", ""), nodeId);

    // What went out, as tshark reads it: the E1.37-2 static address, then ArtIpProg with the new address
    // and then with DHCP on.
    EXPECT_EQ(tshark(capture, "-Y _ws.malformed -T fields -e frame.number"), "");
    const std::string staticSet =
        tshark(capture, "-Y 'rdm.cc == 0x30 && rdm.pid == 0x0706' -T fields -e rdm.pd.static_address.ipv4_address"
                        " -e rdm.pd.static_address.netmask");
    EXPECT_EQ(staticSet, net + "77\t24\n") << staticSet;
    const std::string ipProgs = tshark(capture, "-Y 'artnet.ip_prog && ip.src == " + veth.addressA +
                                                    "' -T fields -e artnet.ip_prog.command -e artnet.ip_prog.ip");
    EXPECT_NE(ipProgs.find(net + "50"), std::string::npos) << ipProgs;
    EXPECT_GE(std::count(ipProgs.begin(), ipProgs.end(), '\n'), 2) << ipProgs;
}

TEST_F(DeviceControllerPeers, LlrpTargetsTakeTheSingleLlrpAttempt) {
    if (const std::string reason = missingBedOrCapture(); !reason.empty()) KORV_NEEDS_PEER(reason);
    ASSERT_TRUE(std::filesystem::exists(kTools + "llrp-responder")) << "llrp-responder not built";
    NetTestbed bed;
    auto& serverSide = bed.addNamespace("ctl");
    auto& targetSide = bed.addNamespace("llrp");
    const auto veth = bed.connect(serverSide, targetSide, 74);
    const std::string capture = dir + "/llrp.pcapng";
    Process dumpcap = startCapture(serverSide, veth.interfaceA, capture);
    Process responders = targetSide.spawn({kTools + "llrp-responder", "--interface", veth.interfaceB, "--count", "1"},
                                          "", {}, dir + "/responders.log");
    const std::vector<std::string> ops = {
        "ip@llrp,7ff7:00000001,10.201.74.60/24",
        "dhcp@llrp,7ff7:00000001",
        "ip@llrp,7ff7:00000001,127.0.0.9/8",  // refused before anything leaves
        "identify,7ff7:00000001,on",
    };
    Process run = startRun(serverSide, veth.interfaceA, ops, 120);
    const json result = finish(run, 120);
    responders.terminate();
    korvtest::stopCapture(dumpcap, capture);
    ASSERT_EQ(result.value("deviceOps", json::array()).size(), ops.size()) << result.dump(2);
    std::map<std::string, json> byOp;
    for (const json& entry : result["deviceOps"]) byOp[entry["op"]] = entry;
    const std::string id = byOp[ops[0]].value("deviceId", "");
    ASSERT_FALSE(id.empty()) << byOp[ops[0]].dump(2);
    // One attempt each, over LLRP only; the target has no E1.37-2 interface, so each ends without success
    // and nothing falls back.
    for (const char* label : {"IP config", "DHCP config"}) {
        EXPECT_TRUE(logged(std::string(label) + " routing for device " + id + ": candidates=[RDM_LLRP]"))
            << label << "\n" << readText(dir + "/run.log");
        EXPECT_FALSE(logged(std::string(label) + " fallback for device " + id)) << label;
    }
    for (const std::string& op : {ops[0], ops[1]}) {
        const json& entry = byOp[op];
        EXPECT_TRUE(entry.contains("refused") || (entry.contains("group") && status(entry) != "Success"))
            << entry.dump(2);
    }
    EXPECT_EQ(byOp[ops[2]].value("refused", ""), "Invalid parameter") << byOp[ops[2]].dump(2);
    EXPECT_EQ(status(byOp[ops[3]]), "Success") << byOp[ops[3]].dump(2);
    EXPECT_TRUE(logged("Identify routing for device " + id)) << readText(dir + "/run.log");
    // Nothing but LLRP went out for them: no ArtIpProg, and no E1.37-2 SET with the refused address.
    EXPECT_EQ(tshark(capture, "-Y artnet.ip_prog -T fields -e frame.number"), "");
    EXPECT_EQ(tshark(capture, "--enable-heuristic rdmnet_udp -Y _ws.malformed -T fields -e frame.number"), "");
    EXPECT_EQ(tshark(capture, "--enable-heuristic rdmnet_udp -Y 'rdm.pd.static_address.ipv4_address == 127.0.0.9'"
                              " -T fields -e frame.number"),
              "");
}

}  // namespace
