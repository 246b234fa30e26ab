// Our controller side against real nodes: the artnet-scan tool runs in one network namespace, OLA
// (olad with its dummy RDM responders behind an Art-Net input port) or our artnet-node in another,
// joined by a veth pair. Every responder must appear at the right port with the label and DEVICE_INFO
// values the node's own tools report; a stopped node must time out. The traffic is captured without a
// port filter (OLA's last TOD block is an IP-fragmented datagram) and decoded by tshark.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Capture.h"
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

const std::string kScanTool = std::string(KORV_BINARY_DIR) + "/tests/tools/artnet-scan";
const std::string kArtNetScanNodeTool = std::string(KORV_BINARY_DIR) + "/tests/tools/artnet-node";

// The search moves on by one character after each hit, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t occurrences(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// What OLA's own tools report about one responder.
struct Reference {
    std::string label;
    int modelId = -1;
    int footprint = -1;
    int startAddress = -1;
};

// Returns the number after the first "name: " in the text, so "DMX Footprint: 5" gives 5, and -1
// when there is none. The name goes into the regular expression unescaped, so characters such as
// "(" would change the pattern.
int field(const std::string& text, const std::string& name) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(name + ": (\\d+)"))) return -1;
    return std::stoi(match[1]);
}

class ArtNetScan : public ::testing::Test {
protected:
    // A host without the testbed's needs goes through KORV_NEEDS_PEER, while a tool that was not
    // built is a failure. After a fatal failure here GoogleTest skips the test body but still
    // calls TearDown.
    void SetUp() override {
        if (const std::string reason = NetTestbed::skipReason(); !reason.empty()) KORV_NEEDS_PEER(reason);
        for (const std::string& tool : {kScanTool, kArtNetScanNodeTool})
            if (!std::filesystem::exists(tool)) FAIL() << tool << " is not built";
        // mkdtemp writes the generated name over the X characters, so the pattern has to be a
        // writable array, not a string literal.
        char pattern[] = "/tmp/artnet-scan-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        std::filesystem::permissions(dir, std::filesystem::perms::all);
    }
    void TearDown() override {
        // dir is still empty when SetUp ended before mkdtemp succeeded, and then there is nothing
        // to remove.
        if (dir.empty()) return;
        if (HasFailure())
            std::cerr << "artnet-scan: files kept in " << dir << "\n";
        else
            std::filesystem::remove_all(dir);
    }

    // OLA as the node, with dumpcap and tshark reading the traffic; the test against artnet-node needs none.
    static std::string missingOla() {
        return korvtest::OlaPeer::missing({"dumpcap", "tshark"});
    }

    // dumpcap on one side of the link, every frame.
    Process startCapture(const NetNamespace& ns, const std::string& interfaceName, const std::string& file) {
        return korvtest::startCapture(ns, interfaceName, file, dir + "/dumpcap.log");
    }

    // olad with the Art-Net and dummy plugins only, the dummy device's port and Art-Net input port 0
    // patched to universe 1.
    std::unique_ptr<korvtest::OlaPeer> startOlad(const NetNamespace& ns, const std::string& address,
                                                 const std::string& dummyConfig) {
        korvtest::OlaPeerOptions options;
        options.address = address;
        options.shortName = "OLA node";
        options.longName = "OLA node in a test namespace";
        options.dummy = dummyConfig;
        auto ola = std::make_unique<korvtest::OlaPeer>(ns, dir, options);
        // ASSERT returns without a value, which does not compile in a function that returns one.
        // With EXPECT a peer that is not ready is still returned, with the failure recorded.
        EXPECT_TRUE(ola->ready()) << ola->log();
        EXPECT_TRUE(ola->patchDummyBehindArtNetInput(1));
        return ola;
    }

    // Every responder of universe 1 as OLA sees it.
    std::map<std::string, Reference> olaReference(const NetNamespace& ns) {
        // Runs one full discovery, then two ola_rdm_get calls for each UID. A UID listed twice
        // ends up in one entry, so the map's size is the number of distinct responders.
        std::map<std::string, Reference> reference;
        const auto discovery = ns.exec({"ola_rdm_discover", "-u", "1", "--full"});
        EXPECT_EQ(discovery.exitCode, 0) << discovery.output;
        std::istringstream lines(discovery.output);
        for (std::string uid; std::getline(lines, uid);) {
            if (uid.empty()) continue;
            Reference& r = reference[uid];
            const std::string info = ns.exec({"ola_rdm_get", "-u", "1", "--uid", uid, "device_info"}).output;
            r.modelId = field(info, "Device Model");
            r.footprint = field(info, "DMX Footprint");
            r.startAddress = field(info, "DMX Start Address");
            r.label = ns.exec({"ola_rdm_get", "-u", "1", "--uid", uid, "device_label"}).output;
            // The newline ends the tool's output and is not part of the label; with it the
            // comparison with the JSON value would fail.
            if (!r.label.empty() && r.label.back() == '\n') r.label.pop_back();
        }
        return reference;
    }

    Process startScan(const NetNamespace& ns, const std::string& interfaceName, int seconds,
                      const std::string& configJson = "{}", const std::vector<std::string>& more = {}) {
        // The temporary stream is destroyed at the end of this statement, which closes the file
        // before the tool that reads it is started.
        std::ofstream(dir + "/scan-config.json") << configJson;
        std::vector<std::string> command{kScanTool, "--interface", interfaceName, "--seconds", std::to_string(seconds),
                                         "--output", dir + "/scan.json", "--config", dir + "/scan-config.json",
                                         "--log-file", dir + "/scan.log", "--log-level", "verbose"};
        command.insert(command.end(), more.begin(), more.end());
        return ns.spawn(command, "", {}, dir + "/scan.out");
    }

    // Waits for the process to exit before its JSON is read. A scan that hangs fails both checks:
    // there is no status, and value_or(-1) turns that into a number other than 0.
    json finishScan(Process& scan, int timeoutSeconds) {
        const auto status = scan.waitFor(timeoutSeconds * 1000);
        EXPECT_TRUE(status.has_value()) << "artnet-scan did not end";
        EXPECT_EQ(status.value_or(-1), 0) << readText(dir + "/scan.out");
        try {
            return json::parse(readText(dir + "/scan.json"));
        } catch (const std::exception& error) {
            ADD_FAILURE() << "no JSON document: " << error.what() << "\n" << readText(dir + "/scan.out");
            return json::object();
        }
    }

    // tshark's output (its diagnostics dropped), piped through `post` when given.
    std::string tshark(const std::string& capture, const std::string& arguments, const std::string& post = "") {
        // A shell is needed for the redirection and the optional pipe. The capture path stands in
        // single quotes and so must contain none, while the arguments are pasted in unchanged and
        // bring their own quotes around display filters. The redirection applies to tshark alone.
        std::string command = "tshark -r '" + capture + "' " + arguments + " 2>/dev/null";
        if (!post.empty()) command += " | " + post;
        return runCommand({"sh", "-c", command}).output;
    }

    std::string dir;
};

// The devices of the port with this Port-Address, by UID.
std::map<std::string, json> devicesAt(const json& node, int portAddress) {
    // Ports that share the address are merged into one map, where a later device with the same UID
    // replaces the earlier one. A port without an address counts as -1.
    std::map<std::string, json> devices;
    for (const json& port : node.value("ports", json::array()))
        if (port.value("portAddress", -1) == portAddress)
            for (const json& device : port["devices"]) devices[device.value("uid", "")] = device;
    return devices;
}

// The order of the steps carries this test: the capture runs before olad, OLA's own values are
// read before the scan, and olad is stopped while the scan still runs. The JSON written at the end
// then holds both the values read and the timed-out states.
TEST_F(ArtNetScan, OlaRespondersAppearWithTheirValuesAndTheNodeTimesOut) {
    if (const std::string reason = missingOla(); !reason.empty()) KORV_NEEDS_PEER(reason);
    NetTestbed bed;
    auto& scanSide = bed.addNamespace("scan");
    auto& nodeSide = bed.addNamespace("ola");
    const auto veth = bed.connect(scanSide, nodeSide, 43);
    const std::string capture = dir + "/artnet.pcapng";
    Process dumpcap = startCapture(scanSide, veth.interfaceA, capture);

    // 1 + 3 + 2 + 2 responders make the 8 that the reference must hold and that the label count
    // waits for.
    auto olad = startOlad(nodeSide, veth.addressB,
                             korvtest::OlaDummyResponders{.dummy = 1, .dimmer = 3, .movingLight = 2, .sensor = 2}.lines());
    const auto reference = olaReference(nodeSide);
    ASSERT_EQ(reference.size(), 8u);

    // A short node timeout, so that the stop shows within the scan.
    Process scan = startScan(scanSide, veth.interfaceA, 18, R"({"protocols":{"artnet":{"timeout_ms":4000}}})");
    // At the longest, 12 s here, the 0.5 s pause and the 4 s node timeout add up to 16.5 s, which
    // is within the 18 s scan. EXPECT lets the test go on to stop olad and collect the results.
    const bool complete = waitFor([&] { return occurrences(readText(dir + "/scan.log"), "RDM Device Label for") >= 8; },
                                  std::chrono::seconds(12));
    EXPECT_TRUE(complete) << "not every label read in time";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    olad->stop();
    const json result = finishScan(scan, 30);
    // dumpcap stops after the scan has exited, so the capture covers the whole scan, and before
    // tshark first reads the file.
    korvtest::stopCapture(dumpcap, capture);

    ASSERT_EQ(result["nodes"].size(), 1u) << result.dump(2);
    const json& node = result["nodes"][0];
    EXPECT_EQ(node["ip"], veth.addressB);
    EXPECT_EQ(node["shortName"], "OLA node");
    EXPECT_EQ(node["longName"], "OLA node in a test namespace");
    EXPECT_EQ(node["state"], 2) << "olad stopped: the node timed out";
    ASSERT_EQ(node["ports"].size(), 4u) << "one page of four ports (bind index 0)";
    EXPECT_EQ(node["ports"][0]["portAddress"], 1);

    const auto devices = devicesAt(node, 1);
    // Equal sizes, together with the contains check for each reference UID below, prove that both
    // sides hold the same UIDs and no extra device.
    ASSERT_EQ(devices.size(), reference.size()) << node.dump(2);
    for (const auto& [uid, expected] : reference) {
        SCOPED_TRACE(uid);
        ASSERT_TRUE(devices.contains(uid));
        const json& device = devices.at(uid);
        EXPECT_EQ(device["label"], expected.label);
        EXPECT_EQ(device["modelId"], expected.modelId);
        EXPECT_EQ(device["footprint"], expected.footprint);
        EXPECT_EQ(device["startAddress"], expected.startAddress);
        EXPECT_EQ(device["state"], 2) << "its route went with the node";
    }
    const std::string log = readText(dir + "/scan.log");
    EXPECT_EQ(occurrences(log, "ArtNet device " + veth.addressB + " (OLA node) timed out"), 1u);
    EXPECT_EQ(occurrences(log, "Expiring Art-RDM route for"), reference.size());

    // Our packets as tshark reads them. OLA's page has port addresses 1, 0, 0, 0: two distinct addresses.
    EXPECT_EQ(tshark(capture, "-Y _ws.malformed", "wc -l"), "0\n");
    // sort -u folds equal lines, so a single line proves that every captured poll had the same
    // flags, priority, target and size. 240 is 0xF0 in decimal, and 30 is the 8-byte UDP header
    // plus the 22 bytes.
    const std::string polls = tshark(capture,
                                     "-Y 'artnet.header.opcode == 0x2000 && ip.src == " + veth.addressA +
                                         "' -T fields -e artnet.poll.talktome -e artnet.poll.diag_priority -e ip.dst "
                                         "-e udp.length",
                                     "sort -u");
    EXPECT_EQ(polls, "0x00\t240\t" + veth.broadcast + "\t30\n") << "Flags 0, DpVolatile, broadcast, 22 bytes";
    // There is no source filter, so a TodRequest from either side has to match. Ports 1, 0, 0, 0
    // leave two addresses, and tshark prints their bytes 01 and 00 joined as "0100".
    const std::string requests = tshark(capture,
                                        "-Y 'artnet.header.opcode == 0x8000' -T fields -e ip.dst -e artnet.tod_request.net "
                                        "-e artnet.tod_request.ad_count -e artnet.tod_request.address",
                                        "sort -u");
    EXPECT_EQ(requests, veth.addressB + "\t0x00\t2\t0100\n");
    // The source filter leaves out the node's responses; a request for any further parameter would
    // add a line and fail the comparison.
    const std::string rdm = tshark(capture,
                                   "-Y 'artnet.header.opcode == 0x8300 && ip.src == " + veth.addressA +
                                       "' -T fields -e rdm.pid",
                                   "sort -u");
    EXPECT_EQ(rdm, "0x0060\n0x0082\n") << "GET DEVICE_INFO and DEVICE_LABEL only";
}

TEST_F(ArtNetScan, OlaWithTwoHundredUidBlocks) {
    if (const std::string reason = missingOla(); !reason.empty()) KORV_NEEDS_PEER(reason);
    NetTestbed bed;
    auto& scanSide = bed.addNamespace("scan");
    auto& nodeSide = bed.addNamespace("ola");
    const auto veth = bed.connect(scanSide, nodeSide, 44);
    const std::string capture = dir + "/artnet.pcapng";
    Process dumpcap = startCapture(scanSide, veth.interfaceA, capture);
    auto olad = startOlad(nodeSide, veth.addressB,
                             korvtest::OlaDummyResponders{.dimmer = 250}.lines());
    // Only the UIDs are read here. olaReference would start two more processes for each of them,
    // 500 in all, and this uniform set is checked against fixed values.
    const auto discovery = nodeSide.exec({"ola_rdm_discover", "-u", "1", "--full"});
    std::set<std::string> expected;
    std::istringstream lines(discovery.output);
    for (std::string uid; std::getline(lines, uid);)
        if (!uid.empty()) expected.insert(uid);
    ASSERT_EQ(expected.size(), 250u) << discovery.output;

    // 250 UIDs x 2 GETs at 15 ms per IP take about 7.5 s after the first poll (sent at once).
    Process scan = startScan(scanSide, veth.interfaceA, 22);
    const json result = finishScan(scan, 40);
    korvtest::stopCapture(dumpcap, capture);

    ASSERT_EQ(result["nodes"].size(), 1u);
    const json& node = result["nodes"][0];
    EXPECT_EQ(node["state"], 1);
    const auto devices = devicesAt(node, 1);
    std::set<std::string> found;
    for (const auto& [uid, device] : devices) {
        found.insert(uid);
        EXPECT_EQ(device["label"], "Dummy Dimmer") << uid;
        EXPECT_EQ(device["modelId"], 4) << uid;
        EXPECT_EQ(device["state"], 1) << uid;
    }
    // Comparing whole sets catches missing UIDs as well as unexpected ones.
    EXPECT_EQ(found, expected);

    // OLA's TOD: a block of 200 UIDs and one of 50 in a datagram longer than the link MTU (its length
    // counts all 250 UIDs), which arrives in IP fragments.
    EXPECT_EQ(tshark(capture, "-Y _ws.malformed", "wc -l"), "0\n");
    const std::string blocks = tshark(capture,
                                      "-Y 'artnet.header.opcode == 0x8100' -T fields -e artnet.tod_data.block_count "
                                      "-e artnet.tod_data.uid_count -e udp.length",
                                      "sort -u");
    // The UDP length is 8 bytes of UDP header, 28 bytes ahead of the UID list and 6 bytes per UID:
    // 8 + 28 + 200 x 6 = 1236.
    EXPECT_NE(blocks.find("0\t200\t1236\n"), std::string::npos) << blocks;
    // This block names 50 UIDs but is as long as 250 would need: 8 + 28 + 250 x 6 = 1536. Cut to
    // its 50 UIDs it would be 336 and fit one frame.
    EXPECT_NE(blocks.find("1\t50\t1536\n"), std::string::npos) << blocks;
    // The node answered a second poll within 30 s of the request: one flush (AtcFlush, then AtcIncOn).
    const std::string controls = tshark(capture,
                                        "-Y 'artnet.header.opcode == 0x8200' -T fields -e ip.dst "
                                        "-e artnet.tod_control.command -e artnet.tod_control.address",
                                        "sort | uniq -c | sed 's/^ *//'");
    // uniq -c counts adjacent lines, hence the sort before it, and sed strips the padding in front
    // of the count. Commands 0x01 and 0x03 must each appear once for address 0 and once for
    // address 1; a repeated flush would turn a 1 into a 2.
    EXPECT_EQ(controls, "1 " + veth.addressB + "\t0x01\t0x00\n1 " + veth.addressB + "\t0x01\t0x01\n1 " +
                            veth.addressB + "\t0x03\t0x00\n1 " + veth.addressB + "\t0x03\t0x01\n");
}

TEST_F(ArtNetScan, ArtNetNodeWithEightyFiveUidBlocks) {
    NetTestbed bed;
    auto& scanSide = bed.addNamespace("scan");
    auto& nodeSide = bed.addNamespace("node");
    const auto veth = bed.connect(scanSide, nodeSide, 45);
    const std::string nodeLog = dir + "/node.log";
    Process node = nodeSide.spawn({kArtNetScanNodeTool, "--interface", veth.interfaceB, "--universes", "1,2", "--responders", "90"},
                                  "", {}, nodeLog);
    ASSERT_TRUE(waitFor([&] { return readText(nodeLog).find("artnet-node ready") != std::string::npos; },
                        std::chrono::seconds(10)))
        << readText(nodeLog);

    // Ends once all 180 answered both GETs; the limit only tells a slow machine from a lost answer.
    Process scan = startScan(scanSide, veth.interfaceA, 120, "{}", {"--until-answered", "180"});
    // The wait is 30 s longer than the tool's own 120 s limit, so a scan that uses up its limit is
    // not reported as hung.
    const json result = finishScan(scan, 150);
    node.terminate();

    ASSERT_EQ(result["nodes"].size(), 1u);
    const json& found = result["nodes"][0];
    EXPECT_EQ(found["shortName"], "KorvSet Node");
    EXPECT_EQ(found["state"], 1);
    ASSERT_EQ(found["ports"].size(), 2u) << "two pages (bind indexes 1 and 2) of one port";
    // Not reset between the universes: universe 1 has the labels 1 to 90, universe 2 has 91 to
    // 180.
    int label = 0;
    for (int universe : {1, 2}) {
        SCOPED_TRACE(universe);
        const auto devices = devicesAt(found, universe);
        ASSERT_EQ(devices.size(), 90u);
        for (int n = 1; n <= 90; ++n) {
            ++label;
            char uid[32];
            // The universe fills the upper 16 bits of the device part, the running label the lower
            // 16. The first responder of universe 2 has label 91, or 0x5b, which gives
            // "7ff7:0002005b".
            std::snprintf(uid, sizeof uid, "7ff7:%08x", (unsigned(universe) << 16) | unsigned(label));
            ASSERT_TRUE(devices.contains(uid)) << uid;
            const json& device = devices.at(uid);
            EXPECT_EQ(device["label"], "Responder " + std::to_string(label));
            EXPECT_EQ(device["footprint"], 1);
            EXPECT_EQ(device["startAddress"], 1);
            EXPECT_EQ(device["state"], 1);
        }
    }
}

}  // namespace
