// The catalogue of a running controller (tests/tools/controller-run) against OLA's olad in a network
// namespace, its dummy RDM responders behind its Art-Net input port:
// - --catalogue: the client records of a sensor responder, a network responder and a dimmer, every value
//   checked against what OLA's own tools report (sensor values change between reads: checked by rule);
// - --db/--rig (the network controller over a database): every responder is listed behind its node, a
//   restart on the same database keeps every id, and the activity history (read back with sqlite3)
//   records the node and each responder disconnecting when olad stops and reconnecting when a fresh olad
//   starts;
// - --db with --command: a DMX start address write leaves one commands.log line and one activity row.
// Under CI a peer test that cannot run fails with its reason.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/FilesAndWaits.h"
#include "net/testbed/NetTestbed.h"
#include "support/OlaPeer.h"
#include "support/Peers.h"

namespace {

using korvtest::readText;

using korvtest::NetNamespace;
using korvtest::NetTestbed;
using korvtest::Process;
using korvtest::runCommand;
using nlohmann::json;

const std::string kRunTool = std::string(KORV_BINARY_DIR) + "/tests/tools/controller-run";

// A "Name: value" field of an OLA answer as text.
std::string olaText(const std::string& text, const std::string& name) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(name + ": ([^\\n]*)"))) return {};
    return match[1];
}

// A numeric field of an OLA answer, when it has one.
std::optional<double> olaNumber(const std::string& text, const std::string& name) {
    const std::string value = olaText(text, name);
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    if (value.empty() || end == value.c_str()) return std::nullopt;
    return number;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return korvtest::waitFor(condition, timeout, std::chrono::milliseconds(250));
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
    size_t listedDisconnected = 0;  // devices in the disconnected list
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
    if (devices.contains("disconnected")) {
        for (const auto& device : devices["disconnected"]) {
            view.listedDisconnected += 1;
            if (device["connectionStatus"] == "disconnected") view.offline += 1;
        }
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
        if (const std::string reason = korvtest::OlaPeer::missing({"sqlite3"}); !reason.empty())
            KORV_NEEDS_PEER(reason);
        ASSERT_TRUE(std::filesystem::exists(kRunTool)) << kRunTool << " not built";
        dir = korvtest::makeSharedTempDir("catalogue-peers");
        ASSERT_FALSE(dir.empty()) << "no scratch directory";
    }
    void TearDown() override {
        korvtest::finishTempDir(dir, HasFailure(), "catalogue peers");
    }

    // A fresh olad (configuration "olad-<run>") on `address` with the dummy responders of the --db cases
    // patched behind its Art-Net input port on universe 1.
    std::unique_ptr<korvtest::OlaPeer> startOlad(
        const NetNamespace& ns, const std::string& address, int run,
        korvtest::OlaDummyResponders responders = {.dummy = 1, .dimmer = 2, .movingLight = 1}) {
        korvtest::OlaPeerOptions options;
        options.name = "olad-" + std::to_string(run);
        options.address = address;
        options.shortName = "OLA node";
        options.longName = "OLA node in a test namespace";
        options.dummy = responders.lines();
        auto ola = std::make_unique<korvtest::OlaPeer>(ns, dir, options);
        EXPECT_TRUE(ola->ready()) << ola->log();
        EXPECT_TRUE(ola->patchDummyBehindArtNetInput(1));
        return ola;
    }

    // controller-run with the network controller over the test's database and rig "rig-1".
    Process startRun(const NetNamespace& ns, const std::string& interfaceName, int seconds, const std::string& out,
                     const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {kRunTool, "--interface", interfaceName, "--seconds", std::to_string(seconds),
                                         "--output", dir + "/final.json", "--log-file", dir + "/run.log",
                                         "--db", dir + "/korvset.db", "--rig", "rig-1"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return ns.spawn(argv, "", {}, out);
    }

    // The device ids of the rig's activity rows with that summary, oldest first.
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

json deviceWithUid(const json& devices, const std::string& uid) {
    for (const json& device : devices)
        if (device.value("rdmUid", "") == uid) return device;
    return json::object();
}

TEST_F(CataloguePeers, OlaSensorAndNetworkRespondersAsClientRecords) {
    NetTestbed bed;
    auto& serverSide = bed.addNamespace("ctl");
    auto& nodeSide = bed.addNamespace("ola");
    const auto veth = bed.connect(serverSide, nodeSide, 62);
    korvtest::OlaPeerOptions options;
    options.address = veth.addressB;
    options.shortName = "OLA node";
    options.longName = "OLA node for the catalogue";
    options.dummy = korvtest::OlaDummyResponders{.dimmer = 1, .sensor = 1, .network = 1}.lines();
    korvtest::OlaPeer ola(nodeSide, dir, options);
    ASSERT_TRUE(ola.ready()) << ola.log();
    ASSERT_TRUE(ola.patchDummyBehindArtNetInput(1));
    const auto uids = ola.discover(1);
    ASSERT_EQ(uids.size(), 3u);

    Process run = serverSide.spawn({kRunTool, "--interface", veth.interfaceA, "--seconds", "25", "--catalogue",
                                    "--sensor-poll-seconds", "2", "--output",
                                    dir + "/run.json", "--log-file", dir + "/run.log", "--log-level", "debug"},
                                   "", {}, dir + "/run.out");
    const auto exit = run.waitFor(60000);
    ASSERT_TRUE(exit.has_value()) << "controller-run did not end";
    ASSERT_EQ(*exit, 0) << readText(dir + "/run.out");
    const json document = json::parse(readText(dir + "/run.json"));
    const json& devices = document["devices"];
    ASSERT_TRUE(devices.is_array()) << document.dump(2);

    // Every responder with OLA's label and model description.
    for (const std::string& uid : uids) {
        SCOPED_TRACE(uid);
        const json device = deviceWithUid(devices, uid);
        ASSERT_FALSE(device.empty()) << "no client record";
        EXPECT_EQ(device.value("rdmDeviceLabel", ""), ola.rdmGet(1, uid, "device_label"));
        EXPECT_EQ(device.value("modelDescription", ""), ola.rdmGet(1, uid, "device_model_description"));
        EXPECT_FALSE(device.contains("dmxAddress")) << "OLA reports 65535: no address";
        ASSERT_TRUE(device["protocols"].is_array());
        EXPECT_EQ(device["protocols"][0].value("protocol", ""), "RDM");
        EXPECT_FALSE(device["protocols"][0].value("lastSeenTimestamp", "").empty());
    }

    // The node: its Art-Net long name and a protocol status with a time.
    json node;
    for (const json& device : devices)
        if (device.value("artnetLongName", "") == options.longName) node = device;
    ASSERT_FALSE(node.empty()) << devices.dump(2);
    EXPECT_EQ(node.value("ipAddress", ""), veth.addressB);
    ASSERT_EQ(node["protocols"].size(), 1u) << node.dump(2);
    EXPECT_EQ(node["protocols"][0].value("protocol", ""), "ARTNET");
    EXPECT_EQ(node["protocols"][0].value("connectionState", ""), "connected");
    EXPECT_FALSE(node["protocols"][0].value("lastSeenTimestamp", "").empty());

    // The sensor responder: six sensors; each as OLA defines it, its value scaled by its prefix and
    // judged against its normal range. Values change between reads: checked by rule.
    std::string sensorUid, networkUid;
    for (const std::string& uid : uids) {
        const std::string label = ola.rdmGet(1, uid, "device_label");
        if (label == "Sensor Device") sensorUid = uid;
        if (label == "Network Device") networkUid = uid;
    }
    const json sensors = deviceWithUid(devices, sensorUid).value("sensors", json::array());
    ASSERT_EQ(sensors.size(), 6u);
    const std::map<std::string, double> factors = {{"None", 1}, {"Deci", 0.1}, {"Kilo", 1000}, {"Centi", 0.01}};
    std::set<std::string> prefixes;
    bool anyValueRead = false;
    for (const json& sensor : sensors) {
        const int id = sensor.value("id", -1);
        SCOPED_TRACE("sensor " + std::to_string(id));
        const std::string definition = ola.rdmGet(1, sensorUid, "sensor_definition", {std::to_string(id)});
        EXPECT_EQ(sensor.value("description", ""), olaText(definition, "Name"));
        EXPECT_EQ(sensor.value("prefixLabel", ""), olaText(definition, "Prefix"));
        const std::string prefix = sensor.value("prefixLabel", "");
        ASSERT_TRUE(factors.contains(prefix)) << prefix;
        prefixes.insert(prefix);
        const double factor = factors.at(prefix);
        const double raw = sensor.value("rawCurrentValue", 0);
        anyValueRead = anyValueRead || raw != 0;
        EXPECT_NEAR(sensor.value("currentValue", -1.0), raw * factor, 1e-6 * std::max(1.0, std::abs(raw * factor)));
        if (const auto normalMin = olaNumber(definition, "Normal Min")) {
            EXPECT_NEAR(sensor.value("normalMin", -1.0), *normalMin * factor, 1e-6) << definition;
        }
        if (const auto normalMax = olaNumber(definition, "Normal Max")) {
            EXPECT_NEAR(sensor.value("normalMax", -1.0), *normalMax * factor, 1e-6) << definition;
        }
        const double present = raw * factor;
        const bool outside = present < sensor.value("normalMin", 0.0) || present > sensor.value("normalMax", 0.0);
        EXPECT_EQ(sensor.value("status", ""), outside ? "warning" : "normal");
        // OLA's own reading lies within the sensor's range, as ours does.
        const long olaValue = ola.field(ola.rdmGet(1, sensorUid, "sensor_value", {std::to_string(id)}), "Present Value");
        EXPECT_GE(olaValue * factor, sensor.value("rangeMin", 0.0) - 1e-6);
        EXPECT_GE(present, sensor.value("rangeMin", 0.0) - 1e-6);
    }
    EXPECT_TRUE(anyValueRead) << "no sensor value was polled";
    EXPECT_EQ(prefixes, (std::set<std::string>{"None", "Deci", "Kilo", "Centi"}));

    // The network responder: both interfaces, the first with DHCP, the second without a known mode.
    const json network = deviceWithUid(devices, networkUid);
    EXPECT_EQ(network.value("macAddress", ""), "01:23:45:67:89:AB");
    EXPECT_EQ(network.value("primaryInterfaceId", 0), 1);
    const json interfaces = network.value("networkInterfaces", json::array());
    ASSERT_EQ(interfaces.size(), 2u) << network.dump(2);
    for (const json& nic : interfaces) {
        const int id = nic.value("interfaceId", 0);
        SCOPED_TRACE("interface " + std::to_string(id));
        const std::string current = ola.rdmGet(1, networkUid, "ipv4_current_address", {std::to_string(id)});
        EXPECT_EQ(nic.value("ipAddress", ""), olaText(current, "IPV4 Address"));
        const int prefix = std::stoi(olaText(current, "Netmask"));
        const uint32_t bits = prefix == 0 ? 0 : uint32_t(0xFFFFFFFFu << (32 - prefix));
        EXPECT_EQ(nic.value("subnetMask", ""), std::to_string(bits >> 24) + "." + std::to_string((bits >> 16) & 255) +
                                                   "." + std::to_string((bits >> 8) & 255) + "." +
                                                   std::to_string(bits & 255));
    }
    EXPECT_EQ(interfaces[0].value("interfaceId", 0), 1);
    EXPECT_EQ(interfaces[0].value("label", ""), "eth0");
    EXPECT_EQ(interfaces[0].value("subnetMask", ""), "255.255.0.0");
    EXPECT_EQ(interfaces[0].value("ipConfig", ""), "dhcp");
    EXPECT_EQ(interfaces[1].value("label", ""), "eth2");
    EXPECT_EQ(interfaces[1].value("ipConfig", ""), "") << "DHCP unknown: no ipConfig";
}

TEST_F(CataloguePeers, OlaRespondersKeepTheirIdsAndTheirHistory) {
    NetTestbed bed;
    auto& serverSide = bed.addNamespace("cat");
    auto& nodeSide = bed.addNamespace("ola");
    const auto veth = bed.connect(serverSide, nodeSide, 48);
    auto olad = startOlad(nodeSide, veth.addressB, 1);
    ASSERT_TRUE(olad->ready());
    std::set<std::string> uids;
    for (const std::string& uid : olad->discover(1)) uids.insert(normalUid(uid));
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

    olad->stop();
    // Timed-out devices move to the disconnected list, shown "disconnected".
    const bool gone = waitFor(
        [&] {
            const View view = viewOf(lastCatalogue(secondOut), veth.addressB);
            return view.online == 0 && view.offline == uids.size() + 1 && view.listedDisconnected == uids.size() + 1;
        },
        std::chrono::seconds(90));
    EXPECT_TRUE(gone) << lastCatalogue(secondOut).dump(2);
    auto olad2 = startOlad(nodeSide, veth.addressB, 2);
    const bool back = waitFor(
        [&] {
            const View view = viewOf(lastCatalogue(secondOut), veth.addressB);
            return view.nodeId == seen.nodeId && view.chained == uids && view.offline == 0 &&
                   view.listedDisconnected == 0;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(back) << lastCatalogue(secondOut).dump(2);
    EXPECT_EQ(second.terminate(), 0) << readText(secondOut);
    olad2->stop();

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

// Every catalogue line the tool printed so far, in order.
std::vector<json> catalogueLines(const std::string& outputFile) {
    std::vector<json> lines;
    std::istringstream in(readText(outputFile));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("{\"catalogue\"", 0) != 0) continue;
        json parsed = json::parse(line, nullptr, false);
        if (parsed.is_object()) lines.push_back(std::move(parsed["catalogue"]));
    }
    return lines;
}

// The UIDs of `uids` that a catalogue line does not show connected (absent, in the disconnected list,
// or shown "disconnected").
std::set<std::string> notConnected(const json& catalogue, const std::set<std::string>& uids) {
    std::set<std::string> missing = uids;
    for (const json& device : catalogue["devices"].value("connected", json::array()))
        if (device.value("connectionStatus", "") != "disconnected") missing.erase(normalUid(device.value("rdmUid", "")));
    return missing;
}

// A node that lists its eight responders while they answer every poll: after discovery none of them ever
// leaves the connected list, and no "Device disconnected" is recorded. The RDM device time-out and the
// poll intervals are a tenth of the shipped ones (3.2 s and 6 s: the poll interval longer than the
// configured time-out, in the shipped ratio), while the node's tables still come 30 s apart: its listing
// has to carry each responder across many configured time-outs. 45 s after discovery stand for the
// three minutes the shipped settings would take.
TEST_F(CataloguePeers, AnsweringRespondersNeverLeaveTheConnectedList) {
    NetTestbed bed;
    auto& serverSide = bed.addNamespace("live");
    auto& nodeSide = bed.addNamespace("ola");
    const auto veth = bed.connect(serverSide, nodeSide, 47);
    auto olad = startOlad(nodeSide, veth.addressB, 1,
                          {.dummy = 2, .dimmer = 2, .movingLight = 2, .sensor = 1, .network = 1});
    ASSERT_TRUE(olad->ready());
    std::set<std::string> uids;
    for (const std::string& uid : olad->discover(1)) uids.insert(normalUid(uid));
    ASSERT_EQ(uids.size(), 8u);

    json pids = json::object();
    for (const char* name : {"DEVICE_LABEL", "DMX_START_ADDRESS", "DNS_HOSTNAME", "IDENTIFY_DEVICE", "DEVICE_HOURS",
                             "LAMP_HOURS", "LAMP_STRIKES", "LAMP_STATE", "LAMP_ON_MODE", "DEVICE_POWER_CYCLES"})
        pids[name] = {{"interval_s", 6}};
    std::ofstream(dir + "/live.json") << json{{"protocols", {{"rdm", {{"timeout_ms", 3200}, {"polling", {{"pids", pids}}}}}}}};

    const std::string out = dir + "/live.out";
    Process run = startRun(serverSide, veth.interfaceA, 150, out, {"--config", dir + "/live.json"});
    constexpr double kWatched = 45;
    std::optional<double> discoveredAt;
    const bool watched = waitFor(
        [&] {
            for (const json& line : catalogueLines(out)) {
                const double at = line.value("elapsed", 0.0);
                if (!discoveredAt && notConnected(line, uids).empty()) discoveredAt = at;
                if (discoveredAt && at >= *discoveredAt + kWatched) return true;
            }
            return false;
        },
        std::chrono::seconds(140));
    EXPECT_EQ(run.terminate(), 0) << readText(out);
    ASSERT_TRUE(discoveredAt) << "the responders were never all connected\n" << lastCatalogue(out).dump(2);
    ASSERT_TRUE(watched) << "the run ended early";
    size_t checked = 0;
    for (const json& line : catalogueLines(out)) {
        const double at = line.value("elapsed", 0.0);
        if (at < *discoveredAt) continue;
        ++checked;
        const std::set<std::string> away = notConnected(line, uids);
        ASSERT_TRUE(away.empty()) << away.size() << " responders not connected at " << at << " s (all were at "
                                  << *discoveredAt << " s): " << json(away).dump() << "\n" << line.dump(2);
    }
    EXPECT_GE(checked, size_t(kWatched)) << "one line a second";
    EXPECT_TRUE(activity("Device disconnected").empty());
    EXPECT_TRUE(activity("Device reconnected").empty());
    const std::string log = readText(dir + "/run.log");
    std::smatch timedOut;
    EXPECT_FALSE(std::regex_search(log, timedOut, std::regex("(RDM|ArtNet) device [^\"]* timed out"))) << timedOut.str(0);
}

// A write through the server's tracker (--db with --command): OLA reads back the new address, commands.log
// has one line for the request and the history one "DMX address changed from N to 10" row, both for the
// responder's catalogue id.
TEST_F(CataloguePeers, OlaAddressWriteLeavesOneAuditLineAndOneHistoryRow) {
    NetTestbed bed;
    auto& serverSide = bed.addNamespace("cmd");
    auto& nodeSide = bed.addNamespace("ola");
    const auto veth = bed.connect(serverSide, nodeSide, 49);
    auto olad = startOlad(nodeSide, veth.addressB, 1);
    ASSERT_TRUE(olad->ready());
    std::string target;
    long before = -1;
    for (const std::string& uid : olad->discover(1)) {
        const long address = korvtest::OlaPeer::field(olad->rdmGet(1, uid, "dmx_start_address"), "DMX Address");
        if (address >= 1 && address <= 512 && address != 10) {
            target = normalUid(uid);
            before = address;
            break;
        }
    }
    ASSERT_FALSE(target.empty()) << "no dummy responder with a DMX start address";

    const std::string command = "rdm-address," + target + ",10";
    const std::string out = dir + "/run.out";
    Process run = startRun(serverSide, veth.interfaceA, 90, out, {"--command", command, "--exit-when-done"});
    const auto exit = run.waitFor(120000);
    ASSERT_TRUE(exit.has_value()) << "controller-run did not end";
    ASSERT_EQ(*exit, 0) << readText(out);
    const json document = json::parse(readText(dir + "/final.json"));
    ASSERT_EQ(document["commands"].size(), 1u) << document.dump(2);
    const json& entry = document["commands"][0];
    ASSERT_EQ(entry["result"].value("status", ""), "Success") << entry.dump(2);
    EXPECT_EQ(korvtest::OlaPeer::field(olad->rdmGet(1, target, "dmx_start_address"), "DMX Address"), 10);

    // The responder's id as the network controller lists it.
    std::string deviceId;
    {
        std::istringstream in(readText(out));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("{\"catalogue\"", 0) != 0) continue;
            const json devices = json::parse(line)["catalogue"]["devices"];
            for (const char* list : {"connected", "disconnected"})
                for (const json& device : devices[list])
                    if (normalUid(device.value("rdmUid", "")) == target) deviceId = device.value("id", "");
        }
    }
    ASSERT_FALSE(deviceId.empty()) << "the responder was never listed\n" << readText(out);

    std::vector<json> lines;
    {
        std::istringstream in(readText(dir + "/korvset-root/logs/commands.log"));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(json::parse(line));
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value("result", ""), "succeeded") << lines[0].dump();
    EXPECT_EQ(lines[0].value("device_id", ""), deviceId) << lines[0].dump();
    EXPECT_EQ(lines[0].value("request_id", ""), entry.value("requestId", "")) << lines[0].dump();

    const std::string summary = "DMX address changed from " + std::to_string(before) + " to 10";
    EXPECT_EQ(activity(summary), std::vector<std::string>{deviceId})
        << runCommand({"sqlite3", dir + "/korvset.db", "select deviceId, summary from device_activity_log"}).output;
}

}  // namespace
