// The network controller (tests/tools/controller-run --db) against OLA's olad in a peer namespace: an
// Art-Net node with dummy RDM responders behind it. Checks the device lists the controller publishes
// (python3's json.loads reads its JSON lines), the ids kept across runs, olad restarts and a rediscovery,
// and the server_state rows (sqlite3). Under CI a peer test that cannot run fails with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ctime>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/testbed/NetTestbed.h"
#include "support/ControllerRun.h"
#include "support/FilesAndWaits.h"
#include "support/Peers.h"

namespace {

using korvtest::uidNumber;
using korvtest::waitForRun;
using korvtest::readText;
using korvtest::NetNamespace;
using korvtest::NetTestbed;
using korvtest::Process;
using korvtest::runCommand;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kNetworkRunTool = std::string(KORV_BINARY_DIR) + "/tests/tools/controller-run";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// One "devices" line of controller-run, as the ids of its lists.
struct Lists {
    std::string status;
    std::map<std::string, std::string> connected;     // id -> rdmUid text ("" without)
    std::map<std::string, std::string> disconnected;  // id -> rdmUid text
    std::map<std::string, std::string> connection;    // id -> connectionStatus, both lists
};

class NetworkControllerPeers : public ::testing::Test {
protected:
    void SetUp() override {
        dir = korvtest::makeSharedTempDir("network-controller-peers");
        ASSERT_FALSE(dir.empty()) << "no scratch directory";
    }
    void TearDown() override {
        korvtest::finishTempDir(dir, HasFailure(), "network controller peers");
    }

    Process startOlad(const NetNamespace& ns, const std::string& address, const std::string& name) {
        const std::string config = dir + "/" + name;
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
            << "enabled = true\ndummy_device_count = 1\ndimmer_count = 3\ndimmer_subdevice_count = 0\n"
               "moving_light_count = 1\nsensor_device_count = 1\nadvanced_dimmer_count = 0\n"
               "network_device_count = 0\nack_timer_count = 0\n";
        runCommand({"chown", "-R", "nobody", config});
        Process olad = ns.spawn({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "olad", "-c", config,
                                 "--no-http", "--no-register-with-dns-sd", "-l", "3"},
                                "", {}, dir + "/" + name + ".log");
        std::string devices;
        EXPECT_TRUE(waitForRun(
            [&] {
                devices = ns.exec({"ola_dev_info"}).output;
                return devices.find("ArtNet") != std::string::npos && devices.find("Dummy") != std::string::npos;
            },
            15s))
            << readText(dir + "/" + name + ".log");
        std::smatch dummy, artnet;
        EXPECT_TRUE(std::regex_search(devices, dummy, std::regex("Device (\\d+): Dummy")));
        EXPECT_TRUE(std::regex_search(devices, artnet, std::regex("Device (\\d+): ArtNet")));
        if (dummy.empty() || artnet.empty()) return olad;
        EXPECT_EQ(ns.exec({"ola_patch", "-d", dummy[1], "-p", "0", "-u", "1"}).exitCode, 0);
        EXPECT_EQ(ns.exec({"ola_patch", "-d", artnet[1], "-p", "0", "-i", "-u", "1"}).exitCode, 0);
        return olad;
    }

    std::set<uint64_t> olaUids(const NetNamespace& ns) {
        std::set<uint64_t> uids;
        for (const std::string& uid : lines(ns.exec({"ola_rdm_discover", "-u", "1", "--full"}).output))
            uids.insert(uidNumber(uid));
        return uids;
    }

    Process startRun(const NetNamespace& ns, const std::string& interfaceName, const std::string& name,
                     std::vector<std::string> extra, int seconds) {
        std::vector<std::string> argv = {kNetworkRunTool, "--interface", interfaceName, "--seconds", std::to_string(seconds),
                                         "--output", dir + "/" + name + ".json", "--log-file", dir + "/" + name + ".log",
                                         "--log-level", "debug", "--db", db};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return ns.spawn(argv, "", {}, dir + "/" + name + ".out");
    }

    void finish(Process& run, const std::string& name, int seconds) {
        const auto status = run.waitFor((seconds + 30) * 1000);
        EXPECT_TRUE(status.has_value()) << "controller-run did not end";
        EXPECT_EQ(status.value_or(-1), 0) << readText(dir + "/" + name + ".out");
    }

    // Every JSON line of a run's standard output, each read by python3's json.loads and dumped again.
    std::vector<json> jsonLines(const std::string& name) {
        const std::string script =
            "import json,sys\n"
            "for line in open(sys.argv[1]):\n"
            "    line=line.strip()\n"
            "    if line.startswith('{'): print(json.dumps(json.loads(line)))\n";
        std::ofstream(dir + "/lines.py") << script;
        const auto result = runCommand({"python3", dir + "/lines.py", dir + "/" + name + ".out"});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        std::vector<json> out;
        for (const std::string& line : lines(result.output)) out.push_back(json::parse(line));
        return out;
    }

    static Lists listsOf(const json& line) {
        Lists lists;
        const json& catalogue = line["catalogue"];
        lists.status = catalogue.value("status", "");
        for (const json& device : catalogue["devices"]["connected"]) {
            lists.connected[device["id"]] = device.value("rdmUid", "");
            lists.connection[device["id"]] = device.value("connectionStatus", "");
        }
        for (const json& device : catalogue["devices"]["disconnected"]) {
            lists.disconnected[device["id"]] = device.value("rdmUid", "");
            lists.connection[device["id"]] = device.value("connectionStatus", "");
        }
        return lists;
    }

    std::vector<Lists> deviceLines(const std::string& name) {
        std::vector<Lists> out;
        for (const json& line : jsonLines(name))
            if (line.contains("catalogue")) out.push_back(listsOf(line));
        return out;
    }

    std::string sqlite(const std::string& sql) {
        auto result = runCommand({"sqlite3", "-batch", db, sql});
        while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
        return result.output;
    }

    // The id of each responder (by UID) and of the node in one list; checks every id is a UUID.
    static std::map<uint64_t, std::string> idsByUid(const std::map<std::string, std::string>& list) {
        static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
        std::map<uint64_t, std::string> ids;
        for (const auto& [id, uid] : list) {
            if (id == "controller") continue;
            EXPECT_TRUE(std::regex_match(id, uuid)) << id;
            ids[uidNumber(uid)] = id;  // the node (no RDM UID) under 0
        }
        return ids;
    }

    std::string dir;
    std::string db;
};

TEST_F(NetworkControllerPeers, DevicesKeepTheirIdsAcrossRunsRestartsAndRediscovery) {
    if (std::string reason = NetTestbed::skipReason(); !reason.empty()) KORV_NEEDS_PEER(reason);
    if (const std::string reason = korvtest::missingProgram(
            {"olad", "ola_dev_info", "ola_patch", "ola_rdm_discover", "setpriv", "sqlite3", "python3"});
        !reason.empty())
        KORV_NEEDS_PEER(reason);
    ASSERT_TRUE(std::filesystem::exists(kNetworkRunTool)) << kNetworkRunTool << " not built";
    db = dir + "/rideduvez.db";

    NetTestbed bed;
    auto& serverSide = bed.addNamespace("ctl");
    auto& nodeSide = bed.addNamespace("ola");
    const auto veth = bed.connect(serverSide, nodeSide, 48);

    // Run 1: every responder and the node are listed connected, each with a UUID; a rediscovery at 20 s
    // empties the lists down to the controller and they come back with the same ids.
    std::map<uint64_t, std::string> firstIds;
    {
        Process olad = startOlad(nodeSide, veth.addressB, "olad1");
        const std::set<uint64_t> uids = olaUids(nodeSide);
        ASSERT_GE(uids.size(), 4u);
        Process run = startRun(serverSide, veth.interfaceA, "run1", {"--rig", "rig-1", "--rediscover-at", "20"}, 40);
        finish(run, "run1", 40);
        olad.terminate();

        const std::vector<json> all = jsonLines("run1");
        std::vector<Lists> before, after;
        bool seenRediscovery = false;
        for (const json& line : all) {
            if (line.contains("rediscover")) {
                seenRediscovery = true;
                EXPECT_EQ(line["rediscover"]["statuses"], json::parse(R"(["RUNNING","RESETTING","RUNNING"])"))
                    << line.dump();
                continue;
            }
            if (line.contains("catalogue")) (seenRediscovery ? after : before).push_back(listsOf(line));
        }
        ASSERT_TRUE(seenRediscovery);
        ASSERT_FALSE(before.empty());
        ASSERT_FALSE(after.empty());
        firstIds = idsByUid(before.back().connected);
        for (const uint64_t uid : uids) EXPECT_TRUE(firstIds.contains(uid)) << std::hex << uid;
        EXPECT_TRUE(firstIds.contains(0)) << "the Art-Net node is not listed";
        EXPECT_TRUE(before.back().connected.contains("controller"));
        // Right after the rediscovery: only the controller.
        EXPECT_EQ(after.front().connected.size(), 1u);
        EXPECT_TRUE(after.front().connected.contains("controller"));
        EXPECT_TRUE(after.front().disconnected.empty());
        EXPECT_EQ(idsByUid(after.back().connected), firstIds) << "ids changed by the rediscovery";

        // At most one NEW_DEVICES save per 5 s, and one USER save at the end.
        std::vector<std::string> saved = lines(sqlite("SELECT reason || '|' || savedAt FROM server_state "
                                                      "WHERE rigId = 'rig-1' ORDER BY id"));
        ASSERT_FALSE(saved.empty());
        EXPECT_EQ(saved.back().substr(0, 5), "USER|");
        std::vector<long> newDeviceTimes;
        for (const std::string& row : saved) {
            if (row.rfind("NEW_DEVICES|", 0) != 0) continue;
            std::tm tm{};
            std::istringstream in(row.substr(12));
            in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%SZ");
            newDeviceTimes.push_back(long(timegm(&tm)));
        }
        EXPECT_FALSE(newDeviceTimes.empty());
        for (size_t i = 1; i < newDeviceTimes.size(); ++i)
            EXPECT_GE(newDeviceTimes[i] - newDeviceTimes[i - 1], 5) << "NEW_DEVICES saves closer than 5 s";
        EXPECT_EQ(sqlite("SELECT count(*) FROM server_state WHERE reason = 'USER'"), "1");
    }

    // Run 2 on the same database: listed disconnected with their ids until they answer, then connected
    // with the same ids; olad stopped moves them to the disconnected list, started again brings them back.
    {
        Process run = startRun(serverSide, veth.interfaceA, "run2", {"--rig", "rig-1"}, 240);
        ASSERT_TRUE(waitForRun([&] { return !deviceLines("run2").empty(); }, 20s));
        const Lists first = deviceLines("run2").front();
        EXPECT_EQ(first.connected.size(), 1u);  // the controller only
        EXPECT_EQ(idsByUid(first.disconnected), firstIds);

        // Every device of run 1 listed connected with its id and connection status "connected", none left
        // in the disconnected list.
        auto allConnected = [&] {
            const auto lines = deviceLines("run2");
            if (lines.empty() || idsByUid(lines.back().connected) != firstIds) return false;
            if (!lines.back().disconnected.empty()) return false;
            for (const auto& [uid, id] : firstIds)
                if (lines.back().connection.at(id) != "connected") return false;
            return true;
        };
        // Every device of run 1 in the disconnected list with its id and connection status "disconnected",
        // none left in the connected list but the controller.
        auto allDisconnected = [&] {
            const auto lines = deviceLines("run2");
            if (lines.empty() || idsByUid(lines.back().disconnected) != firstIds) return false;
            if (lines.back().connected.size() != 1 || !lines.back().connected.contains("controller")) return false;
            for (const auto& [uid, id] : firstIds)
                if (lines.back().connection.at(id) != "disconnected") return false;
            return true;
        };
        Process olad = startOlad(nodeSide, veth.addressB, "olad2");
        EXPECT_TRUE(waitForRun(allConnected, 40s)) << "not every device came back with its id";
        olad.terminate();
        EXPECT_TRUE(waitForRun(allDisconnected, 90s)) << "olad stopped, yet devices stay connected";
        // Stopped beyond the RDM timeout, so that the records time out and the polls of the responders
        // fail and back off; when olad is back every device answers again within a few poll cycles.
        std::this_thread::sleep_for(35s);
        Process again = startOlad(nodeSide, veth.addressB, "olad3");
        EXPECT_TRUE(waitForRun(allConnected, 30s)) << "olad back, yet not every device returned with its id";
        again.terminate();
        EXPECT_EQ(run.terminate(), 0) << readText(dir + "/run2.out");
        EXPECT_EQ(sqlite("SELECT count(*) FROM server_state WHERE reason = 'USER'"), "2");
    }

    // Run 3 without a rig (discover mode) on a fresh database: no server_state row.
    {
        db = dir + "/norig.db";
        Process olad = startOlad(nodeSide, veth.addressB, "olad4");
        Process run = startRun(serverSide, veth.interfaceA, "run3", {}, 12);
        finish(run, "run3", 12);
        olad.terminate();
        const auto lists = deviceLines("run3");
        ASSERT_FALSE(lists.empty());
        EXPECT_GT(lists.back().connected.size(), 1u);
        EXPECT_EQ(sqlite("SELECT count(*) FROM server_state"), "0");
    }
}

}  // namespace
