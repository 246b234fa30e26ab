// The production controller (tests/tools/controller-run) against real peers in network namespaces:
// OLA's olad with dummy RDM responders behind an Art-Net port, and llrp-responder's LLRP targets. Every
// responder must be polled until DEVICE_INFO and DEVICE_LABEL settle with the peer's own values; the
// traffic is captured without a port filter and decoded by tshark. Under CI a peer test that cannot
// run fails with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

int infoField(const std::string& text, const std::string& name) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(name + ": (\\d+)"))) return -1;
    return std::stoi(match[1]);
}

class ControllerPeers : public ::testing::Test {
protected:
    // Why a peer this test needs is missing ("" when all are there). A missing program of ours is a
    // plain failure, not a missing peer.
    std::string missingPeers(const std::vector<std::string>& programs) {
        std::string reason = NetTestbed::skipReason();
        for (const std::string& program : programs)
            if (reason.empty() && runCommand({"sh", "-c", "command -v " + program}).exitCode != 0)
                reason = program + " not installed";
        return reason;
    }
    void SetUp() override {
        dir = korvtest::makeSharedTempDir("controller-peers");
        ASSERT_FALSE(dir.empty()) << "no scratch directory";
    }
    void TearDown() override {
        korvtest::finishTempDir(dir, HasFailure(), "controller peers");
    }

    Process startCapture(const NetNamespace& ns, const std::string& interfaceName, const std::string& file) {
        return korvtest::startCapture(ns, interfaceName, file, dir + "/dumpcap.log");
    }

    // olad with its dummy responders behind Art-Net input port 0 on universe 1.
    std::unique_ptr<korvtest::OlaPeer> startOlad(const NetNamespace& ns, const std::string& address) {
        korvtest::OlaPeerOptions options;
        options.address = address;
        options.shortName = "OLA node";
        options.longName = "OLA node in a test namespace";
        options.dummy = korvtest::OlaDummyResponders{.dummy = 1, .dimmer = 3, .movingLight = 1, .sensor = 1}.lines();
        auto ola = std::make_unique<korvtest::OlaPeer>(ns, dir, options);
        EXPECT_TRUE(ola->ready()) << ola->log();
        EXPECT_TRUE(ola->patchDummyBehindArtNetInput(1));
        return ola;
    }

    json runController(const NetNamespace& ns, const std::string& interfaceName, std::vector<std::string> extra,
                       int seconds) {
        std::vector<std::string> argv = {kRunTool, "--interface", interfaceName, "--seconds", std::to_string(seconds),
                                         "--output", dir + "/run.json", "--log-file", dir + "/run.log",
                                         "--log-level", "debug"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        Process run = ns.spawn(argv, "", {}, dir + "/run.out");
        return korvtest::finishControllerRun(run, seconds, dir);
    }

    std::string tshark(const std::string& capture, const std::string& arguments) {
        return runCommand({"sh", "-c", "tshark -r '" + capture + "' " + arguments + " 2>/dev/null"}).output;
    }

    std::string dir;
};

TEST_F(ControllerPeers, OlaRespondersSettleAndAPauseSilencesTheServer) {
    if (const std::string reason = korvtest::OlaPeer::missing({"dumpcap", "tshark"}); !reason.empty())
        KORV_NEEDS_PEER(reason);
    ASSERT_TRUE(std::filesystem::exists(kRunTool)) << kRunTool << " not built";
    NetTestbed bed;
    auto& serverSide = bed.addNamespace("ctl");
    auto& nodeSide = bed.addNamespace("ola");
    const auto veth = bed.connect(serverSide, nodeSide, 47);
    const std::string capture = dir + "/ola.pcapng";
    Process dumpcap = startCapture(serverSide, veth.interfaceA, capture);
    auto olad = startOlad(nodeSide, veth.addressB);

    // OLA's own view of universe 1.
    std::map<std::string, std::pair<int, std::string>> reference;  // uid -> (start address, label)
    for (const std::string& uid : lines(nodeSide.exec({"ola_rdm_discover", "-u", "1", "--full"}).output)) {
        const std::string info = nodeSide.exec({"ola_rdm_get", "-u", "1", "--uid", uid, "device_info"}).output;
        std::string label = nodeSide.exec({"ola_rdm_get", "-u", "1", "--uid", uid, "device_label"}).output;
        while (!label.empty() && label.back() == '\n') label.pop_back();
        reference[uid] = {infoField(info, "DMX Start Address"), label};
    }
    ASSERT_GE(reference.size(), 4u);
    // One responder's start address is changed through the RDM gateway adapter and read back.
    const std::string target = reference.begin()->first;
    const double runSeconds = 40, pauseFrom = 25, pauseTo = 31;
    const json result = runController(serverSide, veth.interfaceA,
                                      {"--pause-from", "25", "--pause-to", "31", "--set-dmx-address", target + "=77"},
                                      int(runSeconds));
    olad->stop();
    korvtest::stopCapture(dumpcap, capture);

    const json& devices = result["devices"];
    for (const auto& [uid, expected] : reference) {
        SCOPED_TRACE(uid);
        ASSERT_TRUE(devices.contains(uid)) << result.dump(2);
        const json& device = devices[uid];
        EXPECT_EQ(device["deviceInfoSettled"], true);
        EXPECT_EQ(device["deviceLabelSettled"], true);
        EXPECT_EQ(device["label"], expected.second);
        if (uid != target) {
            EXPECT_EQ(device["startAddress"], expected.first);
        }
        EXPECT_EQ(device["artNetRdm"], true);
    }
    EXPECT_EQ(result["setDmxAddress"].value("readBack", -1), 77) << result.dump(2);
    const std::string info = nodeSide.exec({"ola_rdm_get", "-u", "1", "--uid", target, "device_info"}).output;

    // The capture: nothing malformed.
    EXPECT_EQ(tshark(capture, "-Y _ws.malformed -T fields -e frame.number"), "");
    // The server's frames: time (wall clock, as controller-run stamps its pause), source, opcode; ArtRdm
    // also Net/Address destination.
    const auto frames = lines(tshark(capture, "-Y 'ip.src==" + veth.addressA +
                                                  "' -T fields -E separator='|' -e frame.time_epoch"
                                                  " -e artnet.header.opcode -e ip.dst -e udp.dstport -e rdm.dst"));
    ASSERT_FALSE(frames.empty());
    std::map<std::string, double> firstArtRdm;  // destination UID -> time of its first ArtRdm
    std::vector<double> originatedTimes;
    for (const std::string& line : frames) {
        std::vector<std::string> f;
        std::stringstream in(line);
        for (std::string part; std::getline(in, part, '|');) f.push_back(part);
        if (f.size() < 4) continue;
        const double t = std::stod(f[0]);
        const bool originated = f[1] == "0x2000" || f[1] == "0x8300" || f[1] == "0x8000" || f[3] == "5569";
        if (originated) originatedTimes.push_back(t);
        if (f[1] == "0x8300" && f.size() >= 5 && !firstArtRdm.contains(f[4])) firstArtRdm[f[4]] = t;
    }
    // No ArtPoll, ArtRdm, ArtTodRequest or LLRP probe while paused, as controller-run stamped the pause;
    // frames again after it.
    ASSERT_TRUE(result["pause"].contains("fromUs") && result["pause"].contains("toUs")) << result.dump(2);
    const double pausedFrom = result["pause"]["fromUs"].get<double>() / 1e6;
    const double pausedTo = result["pause"]["toUs"].get<double>() / 1e6;
    EXPECT_GE(pausedTo - pausedFrom, pauseTo - pauseFrom - 0.5);
    EXPECT_EQ(std::count_if(originatedTimes.begin(), originatedTimes.end(),
                            [&](double t) { return t > pausedFrom + 0.05 && t < pausedTo - 0.05; }),
              0)
        << "the server originated frames during the pause";
    EXPECT_TRUE(std::any_of(originatedTimes.begin(), originatedTimes.end(), [&](double t) { return t >= pausedTo; }))
        << "nothing after the pause";
    // The first pass after discovery polls every responder behind the node: their first ArtRdm are
    // scheduled 250 ms apart (later passes fill the gaps with the next fields of the responders already
    // polled). On a busy machine a late tick followed by a punctual one brings two sends closer by the
    // first one's lateness, and spaces others wider, up to five times.
    std::vector<double> starts;
    for (const auto& [uid, t] : firstArtRdm) starts.push_back(t);
    std::sort(starts.begin(), starts.end());
    ASSERT_GE(starts.size(), reference.size());
    for (size_t i = 1; i < starts.size(); ++i) {
        EXPECT_GE(starts[i] - starts[i - 1], 0.12) << "responder " << i;
        EXPECT_LE(starts[i] - starts[i - 1], 5 * 0.25) << "responder " << i;
    }
    (void)info;
}

TEST_F(ControllerPeers, LlrpTargetsSettleOverLlrp) {
    if (const std::string reason = missingPeers({"dumpcap", "tshark"}); !reason.empty()) KORV_NEEDS_PEER(reason);
    ASSERT_TRUE(std::filesystem::exists(kRunTool)) << kRunTool << " not built";
    ASSERT_TRUE(std::filesystem::exists(kTools + "llrp-responder")) << "llrp-responder not built";
    NetTestbed bed;
    auto& serverSide = bed.addNamespace("ctl");
    auto& targetSide = bed.addNamespace("llrp");
    const auto veth = bed.connect(serverSide, targetSide, 48);
    const std::string capture = dir + "/llrp.pcapng";
    Process dumpcap = startCapture(serverSide, veth.interfaceA, capture);
    Process responders = targetSide.spawn({kTools + "llrp-responder", "--interface", veth.interfaceB, "--count", "5"},
                                          "", {}, dir + "/responders.log");
    ASSERT_TRUE(korvtest::waitFor(
        [&] { return readText(dir + "/responders.log").find("5 responders on") != std::string::npos; },
        std::chrono::seconds(30)))
        << readText(dir + "/responders.log");
    const json result = runController(serverSide, veth.interfaceA, {}, 25);
    responders.terminate();
    korvtest::stopCapture(dumpcap, capture);

    const json& devices = result["devices"];
    int settled = 0;
    for (const auto& [uid, device] : devices.items()) {
        SCOPED_TRACE(uid);
        EXPECT_EQ(device["llrp"], true);
        EXPECT_EQ(device["deviceInfoSettled"], true);
        EXPECT_EQ(device["deviceLabelSettled"], true);
        EXPECT_EQ(device["label"].get<std::string>().rfind("Responder ", 0), 0u) << device.dump();
        ++settled;
    }
    EXPECT_EQ(settled, 5) << result.dump(2);

    // tshark decodes every LLRP frame; the server never reuses a transaction number.
    EXPECT_EQ(tshark(capture, "--enable-heuristic rdmnet_udp -Y _ws.malformed -T fields -e frame.number"), "");
    const auto numbers = lines(tshark(capture, "--enable-heuristic rdmnet_udp -Y 'ip.src==" + veth.addressA +
                                                   " && rdmnet.llrp_vector' -T fields -e rdmnet.llrp.transaction_number"
                                                   " -e rdmnet.llrp_vector"));
    std::set<std::string> seen;
    size_t rdmCommands = 0;
    for (const std::string& line : numbers) {
        const std::string number = line.substr(0, line.find('\t'));
        EXPECT_TRUE(seen.insert(number).second) << "transaction number " << number << " reused";
        if (line.find("\t3") != std::string::npos) ++rdmCommands;
    }
    EXPECT_GE(rdmCommands, 10u) << "DEVICE_INFO and DEVICE_LABEL of five targets went over LLRP";
}

}  // namespace
