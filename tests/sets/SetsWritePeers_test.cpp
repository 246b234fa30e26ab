// A confirmed write through each path the device API takes, and a Set captured right after its completion
// (tests/tools/controller-run --api --device-op beside --set-requests): the write may be announced as a
// "success" only once the record the Sets and the views read holds the new value. Three sim-devices on one
// segment: a node named like the demo venue's followspot (Art-Net, LLRP, RDM and Sig-Net in open mode, with
// fixtures behind its Art-Net port), a Sig-Net node with an endpoint and no Art-Net, and a device that is
// reached over LLRP alone.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "SetsPeersSupport.h"
#include "net/testbed/NetTestbed.h"
#include "simulator/DefaultConfigDocument.h"
#include "support/ControllerRun.h"
#include "support/FilesAndWaits.h"
#include "support/Peers.h"

namespace {

using korvtest::NetTestbed;
using korvtest::Process;
using korvtest::readText;
using nlohmann::json;
using namespace std::chrono_literals;
using setstest::kSetTools;
using setstest::SetsPeers;

// The two roots, and the fixture behind the node's first port that serves DEVICE_LABEL (the first one
// of the default document does not).
constexpr const char* kNodeRoot = "7ff7:10000101";
constexpr const char* kLlrpRoot = "7ff7:10000202";
constexpr const char* kEndpointRoot = "7ff7:10000303";
constexpr const char* kFixture = "7ff7:20000001";

// One write of the table: the device operation, and where the captured Set holds its value.
struct WriteRow {
    std::string path;  // the write path the operation takes
    std::string op;
    std::string field;  // a path into the device's captured configuration, '/'-separated
    json value;
};

json fieldOf(const json& configuration, const std::string& path) {
    const json* at = &configuration;
    std::size_t begin = 0;
    while (begin <= path.size()) {
        const std::size_t end = std::min(path.find('/', begin), path.size());
        const std::string key = path.substr(begin, end - begin);
        if (!at->is_object() || !at->contains(key)) return nullptr;
        at = &(*at)[key];
        begin = end + 1;
    }
    return *at;
}

// The captured entry of the device with that session id, or null.
json capturedDevice(const json& set, const std::string& deviceId) {
    for (const auto& [stableId, entry] : set["snapshot"]["devices"].items())
        if (entry.value("sessionDeviceId", "") == deviceId) return entry;
    return nullptr;
}

TEST_F(SetsPeers, ASetCapturedRightAfterAConfirmedWriteHoldsTheNewValue) {
    if (const std::string reason = NetTestbed::skipReason(); !reason.empty()) KORV_NEEDS_PEER(reason);
    ASSERT_TRUE(std::filesystem::exists(kSetTools + "sim-device")) << "sim-device not built";
    NetTestbed bed;
    auto& serverSide = bed.addNamespace("setsw");
    auto& nodeSide = bed.addNamespace("swnode");
    auto& llrpSide = bed.addNamespace("swllrp");
    auto& endpointSide = bed.addNamespace("swsig");
    const auto nodeLink = bed.connectToHub(serverSide, nodeSide, 79);
    const auto llrpLink = bed.connectToHub(serverSide, llrpSide, 79);
    const auto endpointLink = bed.connectToHub(serverSide, endpointSide, 79);

    const auto deviceDocument = [&](const std::string& interfaceName, unsigned rootDevice, const std::string& name) {
        json d = json::parse(responder::defaultConfigDocument());
        d["web"]["enabled"] = false;
        d["network"]["interface"]["name"] = interfaceName;
        d["integration"]["ip_request_file_path"] = dir + "/ip-" + name;
        d["device"]["rdm"]["uid"] = {{"mode", "absolute"}, {"manufacturer", 0x7ff7}, {"device_id", rootDevice}};
        d["device"]["rdm"]["device_label"] = name;
        d["device"]["names"] = {{"long", name}, {"short", name.substr(0, 12)}};
        return d;
    };
    json node = deviceDocument(nodeLink.interfaceB, 0x10000101, "Followspot Left");
    node["protocols"]["signet"] = {{"enabled", true}, {"security_mode", "open"}};
    // The followspot's Sig-Net endpoint reports no universe (no port): its ports are the Art-Net ones.
    node["device"]["signet"] = {{"device_label", "Followspot Left"}};
    node["device"]["artnet"]["ports"] = json::array({node["device"]["artnet"]["ports"][0]});
    // A node with one endpoint (1), which the client lists as its port 0.
    json endpointNode = deviceDocument(endpointLink.interfaceB, 0x10000303, "Sig Endpoint");
    endpointNode["protocols"]["artnet"]["enabled"] = false;
    endpointNode["protocols"]["signet"] = {{"enabled", true}, {"security_mode", "open"}};
    endpointNode["device"]["signet"] = {{"device_label", "Sig Endpoint"}, {"endpoint_universe", 7}};
    json llrpOnly = deviceDocument(llrpLink.interfaceB, 0x10000202, "Llrp Only");
    llrpOnly["protocols"]["artnet"]["enabled"] = false;
    const auto startDevice = [&](const korvtest::NetNamespace& side, const json& document, const std::string& name) {
        std::ofstream(dir + "/" + name + ".json") << document.dump(2);
        return side.spawn({kSetTools + "sim-device", "--config", dir + "/" + name + ".json"}, "",
                          {"KORVRESPONDER_STATE_DIR=" + dir + "/state-" + name}, dir + "/" + name + ".log");
    };
    Process nodeProcess = startDevice(nodeSide, node, "node");
    Process llrpProcess = startDevice(llrpSide, llrpOnly, "llrp");
    Process endpointProcess = startDevice(endpointSide, endpointNode, "endpoint");

    const std::string nodeIp = nodeLink.addressB;
    const std::vector<WriteRow> rows = {
        {"Sig-Net", std::string("label@all,") + kNodeRoot + ",FS Left SN", "rdmDeviceLabel", "FS Left SN"},
        {"Sig-Net", std::string("port,") + kEndpointRoot + ",0,9", "ports/0/universe", 9},
        {"RDM", std::string("label@rdm,") + kFixture + ",Fixture Two", "rdmDeviceLabel", "Fixture Two"},
        {"Art-Net", "label@artnet," + nodeIp + ",FS Left AN", "artnetLongName", "FS Left AN"},
        {"Art-Net", "port," + nodeIp + ",0,23", "ports/0/universe", 23},
        {"LLRP", std::string("label@rdm,") + kLlrpRoot + ",Llrp Named", "rdmDeviceLabel", "Llrp Named"},
    };
    // Each write waits for the test: it runs once the network has settled and the Set before it is taken.
    std::vector<std::string> arguments = {"--signet-open", "--api", "--log-level", "debug"};
    for (std::size_t i = 0; i < rows.size(); ++i)
        arguments.insert(arguments.end(), {"--device-op", "hold," + dir + "/go-" + std::to_string(i), "--device-op",
                                           rows[i].op});
    Process run = startRun(serverSide, nodeLink.interfaceA, 240, arguments);
    ASSERT_EQ(request({{"op", "waitSettled"}, {"seconds", 90}}, 120s).value("settled", false), true);
    // Every value a row writes has been read: the ports (a Sig-Net endpoint is listed some moments after
    // its node) and the labels.
    json baseline;
    ASSERT_TRUE(korvtest::waitForRun(
        [&] {
            baseline = request({{"op", "captureBaseline"}}).value("devices", json::object());
            const auto configured = [&](const char* stableId, const std::string& field) {
                return baseline.contains(stableId) && !fieldOf(baseline[stableId]["configuration"], field).is_null();
            };
            return configured("rdm:7FF7:10000303", "ports/0/universe") &&
                   configured("rdm:7FF7:10000101", "ports/0/universe") &&
                   configured("rdm:7FF7:20000001", "rdmDeviceLabel") &&
                   configured("rdm:7FF7:10000202", "rdmDeviceLabel");
        },
        90s))
        << baseline.dump(2);
    ASSERT_EQ(fieldOf(baseline["rdm:7FF7:10000303"]["configuration"], "ports/0/protocol"), "SigNet") << baseline.dump(2);

    for (std::size_t i = 0; i < rows.size(); ++i) {
        const WriteRow& row = rows[i];
        SCOPED_TRACE(row.path + ": " + row.op);
        std::ofstream(dir + "/go-" + std::to_string(i)) << "go\n";
        json done;
        const bool finished = korvtest::waitFor(
            [&] {
                for (const json& line : outputLines("deviceOp"))
                    if (line.value("op", "") == row.op) return (done = line), true;
                return false;
            },
            150s, 20ms);
        ASSERT_TRUE(finished) << readText(dir + "/run.out").substr(0, 4000);
        // Taken at once, well inside the network controller's one-second pass: only what was in the device
        // record at the announcement is in the Set.
        const json set = request({{"op", "captureSet"}, {"name", "After " + std::to_string(i)}, {"allowUnsettled", true}});
        ASSERT_EQ(done.value("completion", json::object()).value("result", ""), "success") << done.dump(2);
        ASSERT_TRUE(set.contains("snapshot")) << set.dump();
        const json entry = capturedDevice(set, done.value("deviceId", ""));
        ASSERT_TRUE(entry.is_object()) << done.dump(2) << "\n" << set["snapshot"]["devices"].dump(2);
        EXPECT_EQ(fieldOf(entry["configuration"], row.field), row.value) << entry.dump(2);
    }
    endRequests();
    korvtest::finishControllerRun(run, 240, dir);
    nodeProcess.terminate();
    llrpProcess.terminate();
    endpointProcess.terminate();
}

}  // namespace
