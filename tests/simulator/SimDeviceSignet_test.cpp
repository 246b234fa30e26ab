// The stand-alone simulated device's Sig-Net node against this stack's manager (signet-manager-run), each
// in a test-bed namespace of its own with one binder of 5683 per namespace: key migration on first start,
// discovery, a label SET kept across a restart with a new session, the root-only TOD and RDM through the
// node's gateway; the traffic read with tshark as CoAP.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "net/testbed/NetTestbed.h"
#include "simulator/DefaultConfigDocument.h"
#include "support/Capture.h"
#include "support/FilesAndWaits.h"
#include "support/Peers.h"

namespace {

namespace fs = std::filesystem;
using korvtest::NetNamespace;
using korvtest::NetTestbed;
using korvtest::Process;
using korvtest::readText;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kSimSignetTools = std::string(KORV_BINARY_DIR) + "/tests/tools/";
constexpr const char* kSimSignetK0 = "5A5A0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789AB";
constexpr auto kSimSignetWait = 40s;

std::vector<json> simSignetEvents(const std::string& log, const std::string& event) {
    std::vector<json> out;
    std::istringstream in(readText(log));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.front() != '{') continue;
        const json parsed = json::parse(line, nullptr, false);
        if (!parsed.is_discarded() && parsed.value("event", "") == event) out.push_back(parsed);
    }
    return out;
}

std::string simSignetHex(const std::string& text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : text) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

class SimDeviceSignet : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string reason = NetTestbed::skipReason(); !reason.empty()) KORV_NEEDS_PEER(reason);
        if (const std::string reason = korvtest::missingProgram({"tshark", "dumpcap"}); !reason.empty())
            KORV_NEEDS_PEER(reason);
        for (const char* tool : {"sim-device", "signet-manager-run"})
            ASSERT_TRUE(fs::exists(kSimSignetTools + tool)) << tool << " is not built";
        dir = korvtest::makeSharedTempDir("sim-signet");
        ASSERT_FALSE(dir.empty());
        bed = std::make_unique<NetTestbed>();
        manager = &bed->addNamespace("sgm");
        device = &bed->addNamespace("sgd");
        veth = bed->connect(*manager, *device, 93);
        capture = dir + "/signet.pcapng";
        dumpcap = korvtest::startCapture(*manager, veth.interfaceA, capture, dir + "/dumpcap.log");
        std::ofstream(dir + "/k0") << kSimSignetK0 << "\n";
        json d = json::parse(responder::defaultConfigDocument());
        d["web"]["enabled"] = false;
        d["network"]["interface"]["name"] = veth.interfaceB;
        d["protocols"]["signet"] = {{"enabled", true}, {"security_mode", "secure"}};
        d["device"]["signet"]["k0_hex"] = kSimSignetK0;
        d["device"]["signet"]["device_label"] = "Sim Node";
        d["integration"]["ip_request_file_path"] = dir + "/ip";
        configPath = dir + "/device.json";
        std::ofstream(configPath) << d.dump(2);
    }
    void TearDown() override {
        deviceProcess = Process();
        bed.reset();
        korvtest::finishTempDir(dir, HasFailure(), "sim-device Sig-Net");
    }

    // Starts sim-device and returns its root UID ("MMMM:DDDDDDDD").
    std::string startDevice(const std::string& log) {
        deviceProcess = device->spawn({kSimSignetTools + "sim-device", "--config", configPath}, "",
                                      {"KORVRESPONDER_STATE_DIR=" + dir + "/state"}, log);
        std::string root;
        EXPECT_TRUE(korvtest::waitFor(
            [&] {
                for (const json& line : [&] {
                         std::vector<json> lines;
                         std::istringstream in(readText(log));
                         std::string text;
                         while (std::getline(in, text))
                             if (!text.empty() && text.front() == '{') lines.push_back(json::parse(text, nullptr, false));
                         return lines;
                     }())
                    if (line.is_object() && line.contains("root_uid")) root = line["root_uid"];
                return !root.empty();
            },
            kSimSignetWait, 50ms))
            << readText(log);
        return root;
    }
    std::string session() const { return readText(configPath + ".signet-session"); }

    std::string dir;
    std::string configPath;
    std::string capture;
    std::unique_ptr<NetTestbed> bed;
    NetNamespace* manager = nullptr;
    NetNamespace* device = nullptr;
    korvtest::VethLink veth;
    Process dumpcap;
    Process deviceProcess;
};

TEST_F(SimDeviceSignet, ManagerDiscoversSetsAndReadsTheNode) {
    const std::string root = startDevice(dir + "/device.log");
    ASSERT_FALSE(root.empty());
    const std::string tuid = root.substr(0, 4) + root.substr(5);

    // First start: the key text moved into the encrypted store, session 1.
    EXPECT_EQ(fs::file_size(configPath + ".signet-credentials/master.key"), 32u);
    EXPECT_EQ(fs::file_size(configPath + ".signet-credentials/operational-keys.credential"), 164u);
    EXPECT_EQ(readText(configPath).find("k0_hex"), std::string::npos);
    EXPECT_EQ(session(), "{\n  \"session_id\": 1\n}\n");
    EXPECT_EQ(readText(dir + "/device.log").find(kSimSignetK0), std::string::npos);

    const std::string managerLog = dir + "/manager.log";
    Process run = manager->spawn({kSimSignetTools + "signet-manager-run", "--interface", veth.interfaceA, "--k0-file",
                                  dir + "/k0", "--tuid", "7FF7000000E1", "--seconds", "60", "--set",
                                  tuid + "/0/0605=00" + simSignetHex("Desk"), "--rdm", root + "/0082"},
                                 "", {}, managerLog);
    // Discovered, authenticated, with its label and endpoint.
    ASSERT_TRUE(korvtest::waitFor(
        [&] {
            for (const json& line : simSignetEvents(managerLog, "discovery"))
                if (line.value("tuid", "") == tuid && line.value("endpoint", -1) == 1) return true;
            return false;
        },
        kSimSignetWait, 50ms))
        << readText(managerLog) << readText(dir + "/device.log");
    json found;
    for (const json& line : simSignetEvents(managerLog, "discovery"))
        if (line.value("tuid", "") == tuid) found = line;
    EXPECT_EQ(found.value("authenticated", false), true) << found.dump();

    // The label SET is confirmed and kept in the session file.
    ASSERT_TRUE(korvtest::waitFor([&] { return !simSignetEvents(managerLog, "set").empty(); }, kSimSignetWait, 50ms))
        << readText(managerLog);
    EXPECT_EQ(simSignetEvents(managerLog, "set").front().value("success", false), true) << readText(managerLog);
    EXPECT_TRUE(korvtest::waitFor([&] { return session().find("\"device_label\": \"Desk\"") != std::string::npos; },
                                  kSimSignetWait, 50ms))
        << session();

    // The TOD lists the root alone; its label comes back through the node's RDM gateway.
    ASSERT_TRUE(korvtest::waitFor([&] { return !simSignetEvents(managerLog, "tod").empty(); }, kSimSignetWait, 50ms))
        << readText(managerLog);
    const json tod = simSignetEvents(managerLog, "tod").back();
    EXPECT_EQ(tod.value("count", 0), 1);
    // The same UID, whatever the case and zero padding of its text.
    const auto uidValue = [](const std::string& text) {
        const auto colon = text.find(':');
        return std::make_pair(std::stoul(text.substr(0, colon), nullptr, 16), std::stoul(text.substr(colon + 1), nullptr, 16));
    };
    ASSERT_EQ(tod["uids"].size(), 1u) << tod.dump();
    EXPECT_EQ(uidValue(tod["uids"][0].get<std::string>()), uidValue(root)) << tod.dump();
    EXPECT_TRUE(korvtest::waitFor([&] { return !simSignetEvents(managerLog, "rdm-response").empty(); }, kSimSignetWait, 50ms))
        << readText(managerLog);
    run.terminate();

    // A restart runs session 2 and keeps the label.
    deviceProcess = Process();
    ASSERT_EQ(startDevice(dir + "/device2.log"), root);
    const json state = json::parse(session());
    EXPECT_EQ(state.value("session_id", 0), 2);
    EXPECT_EQ(state.value("device_label", ""), "Desk");

    korvtest::stopCapture(dumpcap, capture);
    const auto malformed = korvtest::runCommand(
        {"sh", "-c", "tshark -r '" + capture + "' -d udp.port==5683,coap -Y '_ws.malformed' -T fields -e frame.number 2>/dev/null"});
    EXPECT_EQ(malformed.output, "") << "malformed frames in " << capture;
    const auto coap = korvtest::runCommand(
        {"sh", "-c", "tshark -r '" + capture + "' -d udp.port==5683,coap -Y 'coap && ip.src == " + veth.addressB +
                         "' -T fields -e frame.number 2>/dev/null | wc -l"});
    EXPECT_GT(std::stoi(coap.output), 0) << "no CoAP from the device in " << capture;
}

}  // namespace
