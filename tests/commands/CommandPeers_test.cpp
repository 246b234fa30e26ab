// Device writes through the command coordinator and runners of the production controller
// (tests/tools/controller-run --command) against real peers in network namespaces: OLA's dummy RDM
// responders behind its Art-Net input port, this stack's artnet-node, and llrp-responder's LLRP targets.
// Each verdict is checked against what the peer's own tools read back, and the capture decodes in tshark
// with the values sent. Under CI a peer test that cannot run fails with its reason.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Capture.h"
#include "support/ControllerRun.h"
#include "support/FilesAndWaits.h"
#include "net/testbed/NetTestbed.h"
#include "support/OlaPeer.h"
#include "support/Peers.h"

namespace {

using korvtest::readText;
using korvtest::waitFor;

using korvtest::NetNamespace;
using korvtest::NetTestbed;
using korvtest::Process;
using korvtest::runCommand;
using nlohmann::json;

const std::string kTools = std::string(KORV_BINARY_DIR) + "/tests/tools/";
const std::string kRunTool = kTools + "controller-run";

class CommandPeers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(kRunTool)) << kRunTool << " not built";
        dir = korvtest::makeSharedTempDir("command-peers");
        ASSERT_FALSE(dir.empty()) << "no scratch directory";
    }
    void TearDown() override {
        korvtest::finishTempDir(dir, HasFailure(), "command peers");
    }

    Process startCapture(const NetNamespace& ns, const std::string& interfaceName, const std::string& file) {
        return korvtest::startCapture(ns, interfaceName, file, dir + "/dumpcap.log");
    }

    // Runs the commands (ending when every one has its verdict) and returns the JSON document.
    json runCommands(const NetNamespace& ns, const std::string& interfaceName, const std::vector<std::string>& commands,
                     int seconds, const std::string& configJson = "") {
        std::vector<std::string> argv = {kRunTool, "--interface", interfaceName, "--seconds", std::to_string(seconds),
                                         "--output", dir + "/run.json", "--log-file", dir + "/run.log",
                                         "--log-level", "debug", "--exit-when-done"};
        if (!configJson.empty()) {
            std::ofstream(dir + "/config.json") << configJson;
            argv.insert(argv.end(), {"--config", dir + "/config.json"});
        }
        for (const std::string& command : commands) argv.insert(argv.end(), {"--command", command});
        Process run = ns.spawn(argv, "", {}, dir + "/run.out");
        return korvtest::finishControllerRun(run, seconds, dir);
    }

    static std::string missingBedOrCapture() {
        if (std::string reason = NetTestbed::skipReason(); !reason.empty()) return reason;
        return korvtest::missingProgram({"dumpcap", "tshark"});
    }

    std::string tshark(const std::string& capture, const std::string& arguments) {
        return runCommand({"sh", "-c", "tshark -r '" + capture + "' " + arguments + " 2>/dev/null"}).output;
    }

    std::string dir;
};

// The report entry of a command, by its text.
json entryFor(const json& document, const std::string& command) {
    for (const json& entry : document.value("commands", json::array()))
        if (entry.value("command", "") == command) return entry;
    return json::object();
}

std::string status(const json& entry) { return entry.contains("result") ? entry["result"].value("status", "") : ""; }
std::string message(const json& entry) { return entry.contains("result") ? entry["result"].value("message", "") : ""; }

TEST_F(CommandPeers, OlaDummyResponders) {
    if (const std::string reason = korvtest::OlaPeer::missing({"dumpcap", "tshark"}); !reason.empty())
        KORV_NEEDS_PEER(reason);
    NetTestbed bed;
    auto& serverSide = bed.addNamespace("ctl");
    auto& nodeSide = bed.addNamespace("ola");
    const auto veth = bed.connect(serverSide, nodeSide, 61);
    const std::string capture = dir + "/ola.pcapng";
    Process dumpcap = startCapture(serverSide, veth.interfaceA, capture);
    korvtest::OlaPeerOptions options;
    options.address = veth.addressB;
    options.dummy = korvtest::OlaDummyResponders{.dummy = 1, .movingLight = 1, .network = 1, .ackTimer = 1}.lines();
    korvtest::OlaPeer ola(nodeSide, dir, options);
    ASSERT_TRUE(ola.ready()) << ola.log();
    ASSERT_TRUE(ola.patchDummyBehindArtNetInput(1));

    // Which UID is which responder, by the label OLA reports.
    std::map<std::string, std::string> byLabel = ola.uidsByLabel(1);
    ASSERT_EQ(byLabel.size(), 4u);
    for (const char* label : {"Dummy RDM Device", "Dummy Moving Light", "Ack Timer Responder", "Network Device"})
        ASSERT_TRUE(byLabel.contains(label)) << label;
    const std::string dummy = byLabel["Dummy RDM Device"];
    const std::string moving = byLabel["Dummy Moving Light"];
    const std::string ackTimer = byLabel["Ack Timer Responder"];
    const std::string network = byLabel["Network Device"];

    const std::vector<std::string> commands = {
        "rdm-identify," + dummy + ",on",
        "rdm-address," + dummy + ",77",
        "rdm-personality," + dummy + ",2",
        "rdm-label," + moving + ",Stage left wash",
        "rdm-reset," + dummy + ",warm",
        "rdm-reset," + moving + ",warm",
        "rdm-label," + dummy + ",Not taken",
        // Its first personality has no footprint (every address is out of range): the second first.
        "rdm-personality," + ackTimer + ",2",
        "rdm-address," + ackTimer + ",99",
        "rdm-static-ip," + network + ",10.0.0.30/16",
        "artnet-ip," + veth.addressB + ",10.201.61.50/24",
        // Refused before anything is sent.
        "rdm-address," + dummy + ",0",
        "rdm-address," + dummy + ",600",
        "rdm-personality," + dummy + ",0",
        "rdm-reset," + dummy + ",2",
        "rdm-static-ip," + network + ",10.0.0.30/0",
        "rdm-static-ip," + network + ",10.0.255.255/16",
        "artnet-ip," + veth.addressB + ",127.0.0.5/8",
    };
    const json result = runCommands(serverSide, veth.interfaceA, commands, 150);

    for (const char* ok : {"rdm-identify,%s,on", "rdm-address,%s,77", "rdm-personality,%s,2"}) {
        char text[128];
        std::snprintf(text, sizeof text, ok, dummy.c_str());
        const json entry = entryFor(result, text);
        EXPECT_EQ(status(entry), "Success") << entry.dump(2);
    }
    EXPECT_EQ(status(entryFor(result, "rdm-label," + moving + ",Stage left wash")), "Success");
    const json resetDummy = entryFor(result, "rdm-reset," + dummy + ",warm");
    EXPECT_EQ(status(resetDummy), "Failure") << resetDummy.dump(2);
    EXPECT_EQ(message(resetDummy), "RDM command failed: NACK from device (Unknown PID)");
    EXPECT_EQ(status(entryFor(result, "rdm-reset," + moving + ",warm")), "Success");
    const json labelDummy = entryFor(result, "rdm-label," + dummy + ",Not taken");
    EXPECT_EQ(status(labelDummy), "Failure") << labelDummy.dump(2);
    // The dummy takes no label: its NACK's reason is the verdict, and nothing is read back.
    EXPECT_EQ(message(labelDummy), "NACK from device (Unsupported Command Class)");
    // ACK_TIMER, then the answer fetched with QUEUED_MESSAGE, then the read-back.
    for (const std::string& queued : {"rdm-personality," + ackTimer + ",2", "rdm-address," + ackTimer + ",99"}) {
        const json entry = entryFor(result, queued);
        EXPECT_EQ(status(entry), "Success") << entry.dump(2);
    }
    // The network responder NACKs every SET. DHCP is on (interface 1): once the controller has read that,
    // DHCP is switched off first and its NACK ends the request with no static write; before, the static
    // write itself is refused.
    const json staticIp = entryFor(result, "rdm-static-ip," + network + ",10.0.0.30/16");
    EXPECT_EQ(status(staticIp), "Failure") << staticIp.dump(2);
    ASSERT_EQ(staticIp["verdicts"].size(), 1u) << "nothing follows a refused step";
    const bool dhcpFirst = readText(dir + "/run.log").find("RDM static IP change requires disabling DHCP first") !=
                           std::string::npos;
    // OLA's network responder knows neither PID it would take to write.
    EXPECT_EQ(message(staticIp), dhcpFirst ? "Failed to disable DHCP: NACK from device (Unknown PID)"
                                         : "NACK from device (Unknown PID)")
        << staticIp.dump(2);
    const json ipProg = entryFor(result, "artnet-ip," + veth.addressB + ",10.201.61.50/24");
    EXPECT_EQ(status(ipProg), "Timeout") << ipProg.dump(2);
    EXPECT_EQ(message(ipProg), "Device did not answer ArtIpProg");
    for (const std::string& refused :
         {"rdm-address," + dummy + ",0", "rdm-address," + dummy + ",600", "rdm-personality," + dummy + ",0",
          "rdm-reset," + dummy + ",2", "rdm-static-ip," + network + ",10.0.0.30/0",
          "rdm-static-ip," + network + ",10.0.255.255/16", "artnet-ip," + veth.addressB + ",127.0.0.5/8"}) {
        const json entry = entryFor(result, refused);
        EXPECT_EQ(entry.value("refused", ""), "Invalid parameter") << entry.dump(2);
        EXPECT_TRUE(entry["verdicts"].empty()) << refused;
    }

    // OLA's own read-back.
    EXPECT_EQ(ola.field(ola.rdmGet(1, dummy, "dmx_start_address"), "DMX Address"), 77);
    EXPECT_EQ(ola.rdmGet(1, moving, "device_label"), "Stage left wash");
    EXPECT_NE(ola.rdmGet(1, dummy, "identify_device").find("true"), std::string::npos);
    EXPECT_EQ(ola.field(ola.rdmGet(1, ackTimer, "dmx_start_address"), "DMX Address"), 99);
    ola.stop();
    korvtest::stopCapture(dumpcap, capture);

    // What went out, as tshark reads it.
    EXPECT_EQ(tshark(capture, "-Y _ws.malformed -T fields -e frame.number"), "");
    const std::string sets = tshark(capture, "-Y 'rdm.cc == 0x30 && ip.src == " + veth.addressA +
                                                 "' -T fields -e rdm.pd.dmx_start_address -e rdm.pd.device_label"
                                                 " -e rdm.pd.identify_device");
    EXPECT_NE(sets.find("77\t\t"), std::string::npos) << sets;
    EXPECT_NE(sets.find("\tStage left wash\t"), std::string::npos) << sets;
    EXPECT_NE(sets.find("\t\t0x01"), std::string::npos) << sets;
    for (const char* absent : {"0\t\t", "600\t\t"}) EXPECT_EQ(sets.find(std::string("\n") + absent), std::string::npos);
    // E1.37-2: the step the path took, with the values sent.
    const std::string networkStep = dhcpFirst
        ? tshark(capture, "-Y 'rdm.cc == 0x30 && rdm.pid == 0x0703' -T fields -e rdm.pd.dhcp_mode.interface_identifier"
                          " -e rdm.pd.dhcp_mode.enabled")
        : tshark(capture, "-Y 'rdm.cc == 0x30 && rdm.pid == 0x0706' -T fields -e rdm.pd.static_address.interface_identifier"
                          " -e rdm.pd.static_address.ipv4_address -e rdm.pd.static_address.netmask");
    EXPECT_EQ(networkStep, dhcpFirst ? "1\t0\n" : "1\t10.0.0.30\t16\n");
}

TEST_F(CommandPeers, ArtNetNodeOverArtNetAndE137_2) {
    if (const std::string reason = missingBedOrCapture(); !reason.empty())
        KORV_NEEDS_PEER(reason);
    ASSERT_TRUE(std::filesystem::exists(kTools + "artnet-node")) << "artnet-node not built";
    NetTestbed bed;
    auto& serverSide = bed.addNamespace("ctl");
    auto& nodeSide = bed.addNamespace("node");
    const auto veth = bed.connect(serverSide, nodeSide, 63);
    const std::string capture = dir + "/node.pcapng";
    Process dumpcap = startCapture(serverSide, veth.interfaceA, capture);
    const std::string nodeLog = dir + "/node.log";
    Process node = nodeSide.spawn({kTools + "artnet-node", "--interface", veth.interfaceB, "--universes", "1,2",
                                   "--responders", "1", "--accept-port-addressing", "--accept-ip-programming",
                                   "--rdm-network-interface"},
                                  "", {}, nodeLog);
    ASSERT_TRUE(waitFor([&] { return readText(nodeLog).find("artnet-node ready") != std::string::npos; },
                        std::chrono::seconds(10)))
        << readText(nodeLog);

    const std::string ip = veth.addressB;
    const std::string responder = "7ff7:00010001";  // the responder behind the first port
    const std::string longName(70, 'L');
    const std::vector<std::string> commands = {
        "artnet-identify," + ip + ",on",
        "artnet-identify," + ip + ",off",
        "artnet-long-name," + ip + "," + longName,
        "artnet-port-universe," + ip + ",1,0x23",  // the port of the second page
        "rdm-static-ip," + responder + ",10.201.63.77/24",
        "rdm-dhcp," + responder,
        "artnet-dhcp," + ip,
        "artnet-ip," + ip + ",10.201.63.20/24",
    };
    const json result = runCommands(serverSide, veth.interfaceA, commands, 120);
    node.terminate();
    korvtest::stopCapture(dumpcap, capture);

    for (const std::string& command : {commands[0], commands[1], commands[3], commands[4], commands[5], commands[6],
                                       commands[7]}) {
        const json entry = entryFor(result, command);
        EXPECT_EQ(status(entry), "Success") << entry.dump(2);
    }
    const json name = entryFor(result, commands[2]);
    EXPECT_EQ(status(name), "PartialSuccess") << name.dump(2);
    EXPECT_EQ(message(name), "Value was truncated by device");
    // The static address went in two steps under one request: DHCP off, then the address (applied and read
    // back).
    const json staticIp = entryFor(result, commands[4]);
    ASSERT_EQ(staticIp["verdicts"].size(), 2u) << staticIp.dump(2);
    EXPECT_NE(readText(nodeLog).find("interface 1 applied 10.201.63.77/24 dhcp 0"), std::string::npos)
        << readText(nodeLog);

    EXPECT_EQ(tshark(capture, "-Y _ws.malformed -T fields -e frame.number"), "");
    // E1.37-2 as tshark reads what the server sent: DHCP off, the static address, apply, DHCP on.
    const std::string sent = tshark(
        capture, "-Y 'rdm.cc == 0x30 && ip.src == " + veth.addressA +
                     "' -T fields -e rdm.pid -e rdm.pd.dhcp_mode.interface_identifier -e rdm.pd.dhcp_mode.enabled"
                     " -e rdm.pd.static_address.interface_identifier -e rdm.pd.static_address.ipv4_address"
                     " -e rdm.pd.static_address.netmask -e rdm.pd.interface_apply_configuration.interface_identifier");
    EXPECT_EQ(sent, "0x0703\t1\t0\t\t\t\t\n0x0706\t\t\t1\t10.201.63.77\t24\t\n0x0709\t\t\t\t\t\t1\n"
                    "0x0703\t1\t1\t\t\t\t\n0x0709\t\t\t\t\t\t1\n")
        << sent;
    // The read-back the static change ended on.
    const std::string current = tshark(capture, "-Y 'rdm.cc == 0x21 && rdm.pid == 0x0705' -T fields"
                                                " -e rdm.pd.current_address.interface_identifier"
                                                " -e rdm.pd.current_address.ipv4_address -e rdm.pd.current_address.netmask");
    EXPECT_NE(current.find("1\t10.201.63.77\t24\n"), std::string::npos) << current;
}

TEST_F(CommandPeers, LlrpTargets) {
    if (const std::string reason = missingBedOrCapture(); !reason.empty())
        KORV_NEEDS_PEER(reason);
    ASSERT_TRUE(std::filesystem::exists(kTools + "llrp-responder")) << "llrp-responder not built";
    NetTestbed bed;
    auto& serverSide = bed.addNamespace("ctl");
    auto& targetSide = bed.addNamespace("llrp");
    const auto veth = bed.connect(serverSide, targetSide, 64);
    const std::string capture = dir + "/llrp.pcapng";
    Process dumpcap = startCapture(serverSide, veth.interfaceA, capture);
    Process responders = targetSide.spawn({kTools + "llrp-responder", "--interface", veth.interfaceB, "--count", "2"},
                                          "", {}, dir + "/responders.log");
    // 40 bytes: "a", 19 two-byte characters, "z"; 32 bytes would split the 16th character.
    std::string longLabel = "a";
    for (int i = 0; i < 19; ++i) longLabel += "\xC3\xA9";
    longLabel += "z";
    const std::vector<std::string> commands = {
        "rdm-identify@llrp,7ff7:00000001,on",
        "rdm-label,7ff7:00000002,Truss over LLRP",
        "rdm-label,7ff7:00000001," + longLabel,
    };
    const json result = runCommands(serverSide, veth.interfaceA, commands, 60);
    responders.terminate();
    korvtest::stopCapture(dumpcap, capture);
    for (const std::string& command : {commands[0], commands[1]}) {
        const json entry = entryFor(result, command);
        EXPECT_EQ(status(entry), "Success") << entry.dump(2);
    }
    // Cut on a character boundary (31 bytes), read back as sent: the device kept less than asked.
    const json cut = entryFor(result, commands[2]);
    EXPECT_EQ(status(cut), "PartialSuccess") << cut.dump(2);
    EXPECT_EQ(message(cut), "Value was truncated by device");
    EXPECT_EQ(result["rdmDevices"]["7ff7:00000001"].value("label", ""), longLabel.substr(0, 31));
    EXPECT_EQ(result["rdmDevices"]["7ff7:00000002"].value("label", ""), "Truss over LLRP");
    // Both went over LLRP (the only path), each SET followed by its verification GET.
    EXPECT_EQ(tshark(capture, "--enable-heuristic rdmnet_udp -Y _ws.malformed -T fields -e frame.number"), "");
    const std::string rdm = tshark(capture, "--enable-heuristic rdmnet_udp -Y 'rdm.cc == 0x30 && ip.src == " +
                                                veth.addressA + "' -T fields -e rdm.pid -e rdm.pd.device_label"
                                                " -e rdm.pd.identify_device");
    // tshark shows label bytes as ASCII: the cut label is checked by its length.
    EXPECT_EQ(rdm.substr(0, rdm.rfind("0x0082")), "0x1000\t\t0x01\n0x0082\tTruss over LLRP\t\n") << rdm;
    const std::string lengths = tshark(capture, "--enable-heuristic rdmnet_udp -Y 'rdm.cc == 0x30 && rdm.pid == 0x0082 && ip.src == " +
                                                    veth.addressA + "' -T fields -e rdm.pdl");
    EXPECT_EQ(lengths, "15\n31\n") << lengths;
}

}  // namespace
