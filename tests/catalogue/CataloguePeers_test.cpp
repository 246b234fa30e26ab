// The catalogue refresh of controller-run (--db, --rig) against OLA's olad with dummy RDM responders behind
// an Art-Net port, in a network namespace: every responder is listed behind its node, a restart on the
// same database keeps every id, and the activity history (read back with sqlite3) records the node and
// each responder disconnecting when olad stops and reconnecting when a fresh olad starts. Under CI a peer
// test that cannot run fails with its reason.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/testbed/NetTestbed.h"
#include "support/Peers.h"

namespace {

using korvtest::NetNamespace;
using korvtest::NetTestbed;
using korvtest::Process;
using korvtest::runCommand;
using nlohmann::json;

const std::string kRunTool = std::string(KORV_BINARY_DIR) + "/tests/tools/controller-run";

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;  // test pacing only
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return condition();
}

// "7a70:ffffff00" and "7a70:ffffff00" alike, whatever the zero padding.
std::string normalUid(const std::string& text) {
    unsigned manufacturer = 0, device = 0;
    if (std::sscanf(text.c_str(), "%x:%x", &manufacturer, &device) != 2) return text;
    char out[24];
    std::snprintf(out, sizeof out, "%04x:%08x", manufacturer, device);
    return out;
}

// The last catalogue line the tool printed so far (null when none).
json lastCatalogue(const std::string& outputFile) {
    json last;
    std::istringstream in(readText(outputFile));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("{\"catalogue\"", 0) != 0) continue;
        try {
            last = json::parse(line)["catalogue"]["devices"];
        } catch (const std::exception&) {
        }
    }
    return last;
}

struct View {
    std::string nodeId;
    size_t offline = 0;  // devices other than the controller whose status is "disconnected"
    size_t online = 0;
    std::map<std::string, std::string> responderIds;  // normalised UID -> device id
    std::set<std::string> chained;                    // UIDs reached from the node's ports along the chain
};

View viewOf(const json& devices, const std::string& nodeAddress) {
    View view;
    std::map<std::string, json> byId;
    if (!devices.is_object()) return view;
    for (const auto& device : devices["connected"]) {
        byId[device["id"]] = device;
        if (device["id"] != "controller") {
            (device["connectionStatus"] == "disconnected" ? view.offline : view.online) += 1;
        }
        if (device["ipAddress"] == nodeAddress && device["rdmUid"].get<std::string>().empty()) view.nodeId = device["id"];
        if (!device["rdmUid"].get<std::string>().empty()) view.responderIds[normalUid(device["rdmUid"])] = device["id"];
    }
    if (view.nodeId.empty()) return view;
    for (const auto& port : byId[view.nodeId]["ports"]) {
        std::string next = port["target"];
        for (int hops = 0; !next.empty() && hops < 64 && byId.contains(next); ++hops) {
            const json& device = byId[next];
            view.chained.insert(normalUid(device["rdmUid"]));
            next = device["ports"].empty() ? "" : device["ports"][0]["target"].get<std::string>();
        }
    }
    return view;
}

class CataloguePeers : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/catalogue-peers-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        std::filesystem::permissions(dir, std::filesystem::perms::all);
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "catalogue peers: files kept in " << dir << "\n";
        else std::filesystem::remove_all(dir);
    }

    // A fresh olad with the Art-Net plugin on `address` and the dummy responders patched to its port 0.
    Process startOlad(const NetNamespace& ns, const std::string& address, int run) {
        const std::string config = dir + "/olad-" + std::to_string(run);
        std::filesystem::create_directories(config);
        for (const char* plugin : {"e131", "espnet", "ftdidmx", "gpio", "karate", "kinet", "milinst", "opendmx",
                                   "openpixelcontrol", "osc", "pathport", "renard", "sandnet", "shownet", "spi",
                                   "stageprofi", "uartdmx", "usbdmx", "usbserial", "dmx4linux", "nanoleaf"})
            std::ofstream(config + "/ola-" + plugin + ".conf") << "enabled = false\n";
        std::ofstream(config + "/ola-artnet.conf") << "enabled = true\nip = " << address
                                                   << "\nnet = 0\nsubnet = 0\noutput_ports = 4\n"
                                                      "use_limited_broadcast = false\nalways_broadcast = false\n"
                                                      "use_loopback = false\nshort_name = OLA node\n"
                                                      "long_name = OLA node in a test namespace\n";
        std::ofstream(config + "/ola-dummy.conf")
            << "enabled = true\ndummy_device_count = 1\ndimmer_count = 2\ndimmer_subdevice_count = 0\n"
               "moving_light_count = 1\nsensor_device_count = 0\nadvanced_dimmer_count = 0\n"
               "network_device_count = 0\nack_timer_count = 0\n";
        runCommand({"chown", "-R", "nobody", config});
        Process olad = ns.spawn({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "olad", "-c", config,
                                 "--no-http", "--no-register-with-dns-sd", "-l", "3"},
                                "", {}, config + ".log");
        std::string devices;
        EXPECT_TRUE(waitFor(
            [&] {
                devices = ns.exec({"ola_dev_info"}).output;
                return devices.find("ArtNet") != std::string::npos && devices.find("Dummy") != std::string::npos;
            },
            std::chrono::seconds(15)))
            << readText(config + ".log");
        std::smatch dummy, artnet;
        EXPECT_TRUE(std::regex_search(devices, dummy, std::regex("Device (\\d+): Dummy")));
        EXPECT_TRUE(std::regex_search(devices, artnet, std::regex("Device (\\d+): ArtNet")));
        if (dummy.empty() || artnet.empty()) return olad;
        EXPECT_EQ(ns.exec({"ola_patch", "-d", dummy[1], "-p", "0", "-u", "1"}).exitCode, 0);
        EXPECT_EQ(ns.exec({"ola_patch", "-d", artnet[1], "-p", "0", "-i", "-u", "1"}).exitCode, 0);
        return olad;
    }

    Process startRun(const NetNamespace& ns, const std::string& interfaceName, int seconds, const std::string& out) {
        return ns.spawn({kRunTool, "--interface", interfaceName, "--seconds", std::to_string(seconds), "--output",
                         dir + "/final.json", "--log-file", dir + "/run.log", "--db", dir + "/korvset.db", "--rig",
                         "rig-1"},
                        "", {}, out);
    }

    std::vector<std::string> activity(const std::string& summary) {
        const std::string sql = "select deviceId from device_activity_log where rigId = 'rig-1' and summary = '" +
                                summary + "' order by ts";
        std::vector<std::string> ids;
        std::istringstream in(runCommand({"sqlite3", dir + "/korvset.db", sql}).output);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) ids.push_back(line);
        return ids;
    }

    std::string dir;
};

TEST_F(CataloguePeers, OlaRespondersKeepTheirIdsAndTheirHistory) {
    std::string reason = NetTestbed::skipReason();
    for (const char* program : {"olad", "ola_dev_info", "ola_patch", "ola_rdm_discover", "sqlite3", "setpriv"})
        if (reason.empty() && runCommand({"sh", "-c", std::string("command -v ") + program}).exitCode != 0)
            reason = std::string(program) + " not installed";
    if (!reason.empty()) KORV_NEEDS_PEER(reason);
    ASSERT_TRUE(std::filesystem::exists(kRunTool)) << kRunTool << " not built";

    NetTestbed bed;
    auto& serverSide = bed.addNamespace("cat");
    auto& nodeSide = bed.addNamespace("ola");
    const auto veth = bed.connect(serverSide, nodeSide, 48);
    Process olad = startOlad(nodeSide, veth.addressB, 1);
    std::set<std::string> uids;
    {
        std::istringstream in(nodeSide.exec({"ola_rdm_discover", "-u", "1", "--full"}).output);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) uids.insert(normalUid(line));
    }
    ASSERT_GE(uids.size(), 3u);

    // First run: the node and every responder behind it.
    const std::string firstOut = dir + "/run1.out";
    Process first = startRun(serverSide, veth.interfaceA, 60, firstOut);
    View seen;
    const bool complete = waitFor(
        [&] {
            seen = viewOf(lastCatalogue(firstOut), veth.addressB);
            return !seen.nodeId.empty() && seen.chained == uids;
        },
        std::chrono::seconds(45));
    EXPECT_EQ(first.terminate(), 0) << readText(firstOut);
    ASSERT_TRUE(complete) << lastCatalogue(firstOut).dump(2);
    EXPECT_EQ(activity("Device discovered").size(), uids.size() + 1);

    // Second run on the same database: the same ids; then olad stops and a fresh one starts.
    const std::string secondOut = dir + "/run2.out";
    Process second = startRun(serverSide, veth.interfaceA, 240, secondOut);
    View again;
    EXPECT_TRUE(waitFor(
        [&] {
            again = viewOf(lastCatalogue(secondOut), veth.addressB);
            return !again.nodeId.empty() && again.chained == uids;
        },
        std::chrono::seconds(45)))
        << lastCatalogue(secondOut).dump(2);
    EXPECT_EQ(again.nodeId, seen.nodeId);
    EXPECT_EQ(again.responderIds, seen.responderIds);

    olad.terminate();
    // The model keeps timed-out devices; their status turns "disconnected".
    const bool gone = waitFor(
        [&] {
            const View view = viewOf(lastCatalogue(secondOut), veth.addressB);
            return view.online == 0 && view.offline == uids.size() + 1;
        },
        std::chrono::seconds(90));
    EXPECT_TRUE(gone) << lastCatalogue(secondOut).dump(2);
    Process olad2 = startOlad(nodeSide, veth.addressB, 2);
    const bool back = waitFor(
        [&] {
            const View view = viewOf(lastCatalogue(secondOut), veth.addressB);
            return view.nodeId == seen.nodeId && view.chained == uids && view.offline == 0;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(back) << lastCatalogue(secondOut).dump(2);
    EXPECT_EQ(second.terminate(), 0) << readText(secondOut);
    olad2.terminate();

    std::multiset<std::string> expected{seen.nodeId};
    for (const auto& [uid, id] : seen.responderIds) expected.insert(id);
    const auto disconnected = activity("Device disconnected");
    const auto reconnected = activity("Device reconnected");
    EXPECT_EQ(std::multiset<std::string>(disconnected.begin(), disconnected.end()), expected);
    // Each device came back once when the second run restored it, and once after olad restarted.
    std::multiset<std::string> twice;
    for (const auto& id : expected) twice.insert({id, id});
    EXPECT_EQ(std::multiset<std::string>(reconnected.begin(), reconnected.end()), twice);
}

}  // namespace
