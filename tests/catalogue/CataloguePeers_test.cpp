// The client records of a running controller (tests/tools/controller-run --catalogue) against OLA in a
// network namespace: olad's dummy device (a sensor responder, a network responder and a dimmer) behind
// its Art-Net input port. Every value is checked against what OLA's own tools report (sensor values
// change between reads, so they are checked by rule); under CI the test fails when it cannot run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "net/testbed/NetTestbed.h"
#include "support/OlaPeer.h"
#include "support/Peers.h"

namespace {

using korvtest::NetTestbed;
using korvtest::Process;
using nlohmann::json;

const std::string kRunTool = std::string(KORV_BINARY_DIR) + "/tests/tools/controller-run";

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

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

class CataloguePeers : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string reason = korvtest::OlaPeer::missing(); !reason.empty()) KORV_NEEDS_PEER(reason);
        ASSERT_TRUE(std::filesystem::exists(kRunTool)) << kRunTool << " not built";
        char pattern[] = "/tmp/catalogue-peers-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        std::filesystem::permissions(dir, std::filesystem::perms::all);
    }
    void TearDown() override {
        if (dir.empty()) return;
        if (HasFailure()) std::cerr << "catalogue peers: files kept in " << dir << "\n";
        else std::filesystem::remove_all(dir);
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
    options.dummy = "dummy_device_count = 0\ndimmer_count = 1\ndimmer_subdevice_count = 0\nmoving_light_count = 0\n"
                    "sensor_device_count = 1\nadvanced_dimmer_count = 0\nnetwork_device_count = 1\n"
                    "ack_timer_count = 0\n";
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

}  // namespace
