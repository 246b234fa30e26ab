// The stand-alone simulated device's Sig-Net node against this stack's manager (signet-manager-run) and
// signet-send, each in a test-bed namespace of its own on one segment (one binder of 5683 per namespace):
// key migration on first start, discovery, a label SET kept across a restart with a new session, the
// root-only TOD and RDM through the node's gateway, levels read back from the node's foldback, a static
// IPv4 SET the host then applies, offboarding and onboarding against a running manager, open mode; the
// traffic read with tshark as CoAP.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "foundation/IPv4.h"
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
        device = &bed->addNamespace("sgd");
        manager = &bed->addNamespace("sgm");
        // The device's namespace is the segment's hub: its bridge hears every peer, and the capture sees it all.
        veth = bed->connectToHub(*device, *manager, 93);
        capture = dir + "/signet.pcapng";
        dumpcap = korvtest::startCapture(*device, veth.interfaceA, capture, dir + "/dumpcap.log");
        std::ofstream(dir + "/k0") << kSimSignetK0 << "\n";
        json d = json::parse(responder::defaultConfigDocument());
        d["web"]["enabled"] = false;
        d["network"]["interface"]["name"] = veth.interfaceA;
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
    void editConfig(const std::function<void(json&)>& edit) const {
        json d = json::parse(readText(configPath));
        edit(d);
        std::ofstream(configPath) << d.dump(2);
    }
    // signet-manager-run in a namespace of its own on the device's segment.
    Process startManager(const std::string& suffix, std::vector<std::string> arguments, const std::string& log) {
        NetNamespace& side = bed->addNamespace(suffix);
        const korvtest::VethLink link = bed->connectToHub(*device, side, 93);
        std::vector<std::string> argv{kSimSignetTools + "signet-manager-run", "--interface", link.interfaceB};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return side.spawn(argv, "", {}, log);
    }
    // The first line of `event` in the log that `match` accepts, waiting for it.
    std::optional<json> waitForEvent(const std::string& log, const std::string& event,
                                     const std::function<bool(const json&)>& match = [](const json&) { return true; }) const {
        std::optional<json> found;
        korvtest::waitFor(
            [&] {
                for (const json& line : simSignetEvents(log, event))
                    if (match(line)) return (found = line), true;
                return false;
            },
            kSimSignetWait, 50ms);
        return found;
    }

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
    Process run = manager->spawn({kSimSignetTools + "signet-manager-run", "--interface", veth.interfaceB, "--k0-file",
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
    // The label as first reported (before the SET below), the endpoint's values.
    std::string firstLabel;
    json endpoint;
    for (const json& line : simSignetEvents(managerLog, "discovery")) {
        if (line.value("tuid", "") != tuid) continue;
        if (firstLabel.empty()) firstLabel = line.value("label", "");
        if (endpoint.is_null() && line.value("endpoint", -1) == 1) endpoint = line;
    }
    EXPECT_EQ(firstLabel, "Sim Node");
    EXPECT_FALSE(endpoint.value("model", "").empty()) << endpoint.dump();
    EXPECT_FALSE(endpoint.value("endpointLabel", "").empty()) << endpoint.dump();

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
        {"sh", "-c", "tshark -r '" + capture + "' -d udp.port==5683,coap -Y 'coap && ip.src == " + veth.addressA +
                         "' -T fields -e frame.number 2>/dev/null | wc -l"});
    EXPECT_GT(std::stoi(coap.output), 0) << "no CoAP from the device in " << capture;
}

TEST_F(SimDeviceSignet, LevelsFoldBackAndAStaticAddressStays) {
    editConfig([](json& d) { d["device"]["signet"]["endpoint_universe"] = 7; });
    const std::string root = startDevice(dir + "/device.log");
    ASSERT_FALSE(root.empty());
    const std::string tuid = root.substr(0, 4) + root.substr(5);

    // A sender in a namespace of its own on the endpoint's universe.
    NetNamespace& senderSide = bed->addNamespace("sgs");
    const korvtest::VethLink senderLink = bed->connectToHub(*device, senderSide, 93);
    Process sender = senderSide.spawn({kSimSignetTools + "signet-send", "--interface", senderLink.interfaceB, "--tuid",
                                       "7FF7000000F1", "--universe", "7", "--k0-file", dir + "/k0", "--levels",
                                       "0a141e28", "--seconds", "0"},
                                      "", {}, dir + "/send.log");
    // The levels come back in the endpoint's foldback.
    const std::string getLog = dir + "/get.log";
    Process getter = startManager("sgm2", {"--k0-file", dir + "/k0", "--tuid", "7FF7000000E2", "--seconds", "60", "--get", tuid + "/1/FF03"},
                                  getLog);
    const auto onUniverse7 = waitForEvent(getLog, "discovery", [&](const json& line) {
        return line.value("tuid", "") == tuid && line.value("endpoint", -1) == 1 && line.value("universe", 0) == 7;
    });
    EXPECT_TRUE(onUniverse7) << readText(getLog);
    const auto foldback = waitForEvent(getLog, "get", [&](const json& line) {
        return line.value("tuid", "") == tuid && line.value("levelFoldback", "").starts_with("0a141e28");
    });
    EXPECT_TRUE(foldback) << readText(getLog) << readText(dir + "/send.log");
    getter.terminate();
    sender.terminate();

    // The host's new address for the device: .50 of the same /24, the first peer as gateway. The SET
    // writes the request file and moves the device's link; the host then applies the address.
    const std::string moved = "10.201.93.50";
    const std::string managerLog = dir + "/manager.log";
    Process run = startManager("sgm3",
                               {"--k0-file", dir + "/k0", "--tuid", "7FF7000000E3", "--seconds", "120", "--set",
                                tuid + "/0/0502=00,0503=0AC95D32,0504=FFFFFF00,0505=0AC95D02"},
                               managerLog);
    const auto set = waitForEvent(managerLog, "set");
    ASSERT_TRUE(set) << readText(managerLog) << readText(dir + "/device.log");
    EXPECT_TRUE(set->value("success", false)) << set->dump();
    ASSERT_TRUE(korvtest::waitFor([&] { return readText(dir + "/ip") == moved + "\n255.255.255.0\n"; }, kSimSignetWait, 50ms))
        << readText(dir + "/ip") << readText(dir + "/device.log");
    // The device logs the request from its logging thread: the line may follow the file.
    EXPECT_TRUE(korvtest::waitFor(
        [&] { return readText(dir + "/device.log").find("Sig-Net Network SET: wrote requested IP " + moved) != std::string::npos; },
        kSimSignetWait, 50ms))
        << readText(dir + "/device.log");
    device->ip({"addr", "del", veth.addressA + "/24", "dev", veth.interfaceA});
    device->ip({"addr", "add", moved + "/24", "brd", "+", "dev", veth.interfaceA});

    // The manager's verification poll reaches it there, and the node keeps the change.
    const auto there = waitForEvent(managerLog, "discovery", [&](const json& line) {
        return line.value("tuid", "") == tuid && line.value("ip", "") == moved;
    });
    EXPECT_TRUE(there) << readText(managerLog) << readText(dir + "/device.log");
    EXPECT_TRUE(korvtest::waitFor(
        [&] {
            const json state = json::parse(session(), nullptr, false);
            return state.is_object() && state.value("network_ipv4_address", 0u) == IPv4::tryParse(moved)->value;
        },
        kSimSignetWait, 100ms))
        << session();
    // The node is silent from the SET until the host has applied the address: the manager, which expects
    // the move, does not report it timed out meanwhile.
    run.terminate();
    for (const json& line : simSignetEvents(managerLog, "discovery")) {
        if (line.value("tuid", "") == tuid && line.value("kind", 0) == 4)
            ADD_FAILURE() << "the node timed out during the change: " << line.dump() << "\n" << readText(managerLog);
    }
}

TEST_F(SimDeviceSignet, OffboardingAndOnboardingAgainstARunningManager) {
    const std::string root = startDevice(dir + "/device.log");
    ASSERT_FALSE(root.empty());
    const std::string tuid = root.substr(0, 4) + root.substr(5);
    const std::string credentials = configPath + ".signet-credentials";
    ASSERT_TRUE(fs::exists(credentials + "/master.key"));

    // WIPE once the node's start-up guard is over.
    const std::string runningLog = dir + "/running.log";
    Process running = startManager("sgm2",
                                   {"--k0-file", dir + "/k0", "--tuid", "7FF7000000E3", "--seconds", "240", "--offboard",
                                    tuid, "--offboard-from", "3"},
                                   runningLog);
    const auto sent = waitForEvent(runningLog, "offboard");
    ASSERT_TRUE(sent) << readText(runningLog);
    EXPECT_TRUE(sent->value("sent", false)) << sent->dump();
    EXPECT_TRUE(korvtest::waitFor([&] { return !fs::exists(credentials); }, kSimSignetWait, 50ms))
        << readText(dir + "/device.log");
    const json offboarded = json::parse(session(), nullptr, false);
    EXPECT_EQ(offboarded.value("session_id", 0), 1) << session();
    EXPECT_EQ(offboarded.value("offboarded", false), true) << session();
    const auto lost = waitForEvent(runningLog, "discovery", [&](const json& line) {
        return line.value("tuid", "") == tuid && (line.value("kind", 0) == 3 || line.value("kind", 0) == 4);
    });
    EXPECT_TRUE(lost) << readText(runningLog);

    // A manager started afresh sees the offboarded node's beacons.
    const std::string freshLog = dir + "/fresh.log";
    Process fresh = startManager("sgm3", {"--k0-file", dir + "/k0", "--tuid", "7FF7000000E4", "--seconds", "120"}, freshLog);
    const auto beacon = waitForEvent(freshLog, "observation", [&](const json& line) {
        return line.value("tuid", "") == tuid && line.value("reason", "") == "OffboardedBeacon";
    });
    EXPECT_TRUE(beacon) << readText(freshLog) << readText(dir + "/device.log");
    fresh.terminate();

    // Onboarded with the same keys, the next start runs the next session, and the running manager, which
    // knew the node at session 1, takes it back.
    deviceProcess = Process();
    std::ofstream(dir + "/keys.equalkeys") << R"({"sig-net_equal_keys":{"scope":"local","k0":")" << kSimSignetK0 << R"("}})";
    const auto onboard = korvtest::runCommand(
        {kSimSignetTools + "sim-device", "--config", configPath, "--signet-onboard", dir + "/keys.equalkeys"});
    ASSERT_EQ(onboard.exitCode, 0) << onboard.output;
    const std::size_t seenBefore = simSignetEvents(runningLog, "discovery").size();
    ASSERT_EQ(startDevice(dir + "/device2.log"), root);
    EXPECT_EQ(json::parse(session()).value("session_id", 0), 2) << session();
    EXPECT_TRUE(korvtest::waitFor(
        [&] {
            const auto lines = simSignetEvents(runningLog, "discovery");
            for (std::size_t i = seenBefore; i < lines.size(); ++i)
                if (lines[i].value("tuid", "") == tuid && lines[i].value("state", 0) == 1 && lines[i].value("authenticated", false))
                    return true;
            return false;
        },
        kSimSignetWait, 50ms))
        << readText(runningLog) << readText(dir + "/device2.log");
    // Nothing of the new session is refused as a replay: its announce and its replies leave in the order of
    // their sequence numbers.
    for (const json& line : simSignetEvents(runningLog, "observation"))
        EXPECT_NE(line.value("reason", ""), "ReplayRejected") << line.dump();
    running.terminate();

    // Offboarding the onboarded device on the host erases its store again.
    deviceProcess = Process();
    const auto offboard = korvtest::runCommand({kSimSignetTools + "sim-device", "--config", configPath, "--signet-offboard"});
    EXPECT_EQ(offboard.exitCode, 0) << offboard.output;
    EXPECT_FALSE(fs::exists(credentials));
}

TEST_F(SimDeviceSignet, AnOpenDeviceIsDiscoveredInOpenMode) {
    editConfig([](json& d) {
        d["protocols"]["signet"]["security_mode"] = "open";
        d["device"]["signet"].erase("k0_hex");
    });
    const std::string root = startDevice(dir + "/device.log");
    ASSERT_FALSE(root.empty());
    const std::string tuid = root.substr(0, 4) + root.substr(5);
    const std::string managerLog = dir + "/manager.log";
    Process run = startManager("sgm2", {"--open", "--tuid", "7FF7000000E5", "--seconds", "60"}, managerLog);
    // Discovered, then its label read by the manager's root query.
    const auto found = waitForEvent(managerLog, "discovery", [&](const json& line) {
        return line.value("tuid", "") == tuid && line.value("label", "") == "Sim Node";
    });
    EXPECT_TRUE(found) << readText(managerLog) << readText(dir + "/device.log");
    EXPECT_FALSE(fs::exists(configPath + ".signet-credentials"));
}

}  // namespace
