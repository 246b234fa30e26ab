// The production manager (signet-manager-run) against signet-node and against a second manager, each in
// a test-bed namespace of its own with one binder of 5683 per namespace. What the manager puts on the
// wire is captured and read with tshark (poll times, security events, malformed frames).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "ManagerTestSupport.h"
#include "net/testbed/NetTestbed.h"
#include "signet/NodeReceiver.h"
#include "signet/PacketSecurity.h"
#include "support/Capture.h"
#include "support/FilesAndWaits.h"
#include "support/Peers.h"

namespace signet::test {
namespace {

using namespace std::chrono_literals;
using korvtest::NetNamespace;
using korvtest::NetTestbed;
using korvtest::Process;
using korvtest::readText;
using korvtest::runCommand;
using nlohmann::json;

const std::string kRunNode = std::string(KORV_BINARY_DIR) + "/tests/tools/signet-node";
const std::string kManagerRun = std::string(KORV_BINARY_DIR) + "/tests/tools/signet-manager-run";
// Far beyond the event's time on a busy machine.
constexpr auto kRunWait = 20s;
const std::string kManagerTuid = "7FF7000000E1";
const std::string kSecondManagerTuid = "7FF7000000E2";
const std::string kPollUri = "/sig-net/v1/local/poll";

// Wall-clock seconds, comparable with the capture's frame times.
double epoch_now() { return double(NXSystemTimeInterface::current().getCurrentTimeInMicroseconds()) / 1e6; }

std::vector<json> json_lines(const std::string& path) {
    std::vector<json> lines;
    std::istringstream in(readText(path));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.front() != '{') continue;
        lines.push_back(json::parse(line, nullptr, false));
        if (lines.back().is_discarded()) lines.pop_back();
    }
    return lines;
}

std::vector<json> events_of(const std::string& path, const std::string& event) {
    std::vector<json> out;
    for (const json& line : json_lines(path))
        if (line.value("event", "") == event) out.push_back(line);
    return out;
}

// One field per line of tshark's output for frames matching `filter`.
std::vector<std::string> tshark_fields(const std::string& capture, const std::string& filter, const std::string& fields) {
    const auto result = runCommand({"sh", "-c", "tshark -r '" + capture + "' -d udp.port==5683,coap -Y '" + filter +
                                                    "' -T fields -E separator=/t " + fields + " 2>/dev/null"});
    std::vector<std::string> lines;
    std::istringstream in(result.output);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) lines.push_back(line);
    return lines;
}

std::vector<double> epochs(const std::vector<std::string>& lines) {
    std::vector<double> out;
    for (const std::string& line : lines) out.push_back(std::stod(line.substr(0, line.find('\t'))));
    return out;
}

struct CapturedPacket {
    double epoch = 0;
    std::vector<std::uint8_t> bytes;  // the UDP payload; `parsed` points into it
    std::optional<ParsedPacket> parsed;
};

// The Sig-Net datagrams of the frames matching `filter`, in capture order, parsed by our codec.
std::vector<CapturedPacket> captured_packets(const std::string& capture, const std::string& filter) {
    std::vector<CapturedPacket> out;
    for (const std::string& line : tshark_fields(capture, filter, "-e frame.time_epoch -e udp.payload")) {
        const auto tab = line.find('\t');
        CapturedPacket& packet = out.emplace_back();
        packet.epoch = std::stod(line.substr(0, tab));
        for (std::size_t i = tab + 1; i + 1 < line.size(); i += 2)
            packet.bytes.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
    }
    for (CapturedPacket& packet : out) packet.parsed = parse_packet(packet.bytes);
    return out;
}

std::size_t tlv_count(const ParsedPacket& packet, std::uint16_t type) {
    return static_cast<std::size_t>(
        std::count_if(packet.tlvs.begin(), packet.tlvs.end(), [&](const ParsedTlv& t) { return t.type == type; }));
}

class SignetManagerRunPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string reason = NetTestbed::skipReason(); !reason.empty()) KORV_NEEDS_PEER(reason);
        if (const std::string reason = korvtest::missingProgram({"tshark", "dumpcap"}); !reason.empty())
            KORV_NEEDS_PEER(reason);
        for (const std::string& program : {kRunNode, kManagerRun})
            if (!std::filesystem::exists(program)) FAIL() << program << " is not built";
        char pattern[] = "/tmp/signet-manager-run-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        passphrase = writeFile("passphrase", "SigNetT3stVector1!");
    }
    void TearDown() override {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    // Two namespaces joined on 10.201.<subnet>.0/24 (the manager's end .1), the manager's end captured.
    void buildBed(const std::string& prefix, std::uint8_t subnet) {
        bed = std::make_unique<NetTestbed>();
        hub = &bed->addNamespace(prefix + "h");
        peer = &bed->addNamespace(prefix + "p");
        veth = bed->connect(*hub, *peer, subnet);
        capture = dir + "/" + prefix + ".pcapng";
        dumpcap = korvtest::startCapture(*hub, veth.interfaceA, capture, dir + "/dumpcap.log");
    }
    std::string writeFile(const std::string& name, const std::string& text) {
        std::ofstream(dir + "/" + name) << text << "\n";
        return dir + "/" + name;
    }
    Process startNode(const NetNamespace& ns, const std::string& interfaceName, const std::string& tuid,
                      const std::vector<std::string>& extra, const std::string& log) {
        std::vector<std::string> argv = {kRunNode, "--interface", interfaceName, "--tuid", tuid, "--universes", "7",
                                         "--state-dir", dir + "/" + tuid};
        argv.insert(argv.end(), extra.begin(), extra.end());
        Process node = ns.spawn(argv, "", {}, log);
        EXPECT_TRUE(korvtest::waitFor([&] { return readText(log).find("signet-node ready") != std::string::npos; },
                                      kRunWait, 20ms))
            << readText(log);
        return node;
    }
    Process startManager(const NetNamespace& ns, const std::string& interfaceName, const std::string& tuid,
                         double seconds, const std::vector<std::string>& extra, const std::string& log) {
        std::vector<std::string> argv = {kManagerRun, "--interface", interfaceName, "--passphrase-file", passphrase,
                                         "--tuid", tuid, "--seconds", std::to_string(seconds)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        Process manager = ns.spawn(argv, "", {}, log);
        EXPECT_TRUE(korvtest::waitFor([&] { return !events_of(log, "start").empty(); }, kRunWait, 20ms)) << readText(log);
        return manager;
    }
    // Waits for the manager to end by itself (it runs for --seconds).
    static void awaitExit(Process& manager, double seconds, const std::string& log) {
        const auto status = manager.waitFor(static_cast<int>(seconds * 1000) + 30'000);
        ASSERT_TRUE(status.has_value()) << readText(log);
        EXPECT_EQ(*status, 0) << readText(log);
        EXPECT_EQ(readText(log).find("Sanitizer"), std::string::npos) << readText(log);
    }
    // Ends a manager's run once what the test waits for has happened: SIGTERM ends it as its time would
    // (the "devices" line, status 0).
    static void endRun(Process& manager, const std::string& log) {
        ASSERT_EQ(::kill(manager.pid(), SIGTERM), 0);
        awaitExit(manager, 0, log);
    }
    // The wall-clock second of the manager's t = 0.
    static double startEpoch(const std::string& log) {
        return events_of(log, "start").at(0).at("wallUs").get<double>() / 1e6;
    }
    // Broadcast polls that `address` sent.
    static std::vector<double> broadcastPolls(const std::string& capture, const std::string& address) {
        return epochs(tshark_fields(capture,
                                    "ip.src == " + address + " && ip.dst == 239.254.255.252 && coap.opt.uri_path_recon == \"" +
                                        kPollUri + "\"",
                                    "-e frame.time_epoch"));
    }
    static void expectNoMalformedFrames(const std::string& capture) {
        EXPECT_TRUE(tshark_fields(capture, "_ws.malformed || _ws.expert.severity >= error", "-e frame.number").empty())
            << "malformed or erroneous frames in " << capture;
    }

    std::string dir;
    std::string passphrase;
    std::unique_ptr<NetTestbed> bed;
    NetNamespace* hub = nullptr;
    NetNamespace* peer = nullptr;
    korvtest::VethLink veth;
    std::string capture;
    Process dumpcap;
};

std::optional<json> discovery_of(const std::string& log, const std::string& tuid, const std::function<bool(const json&)>& also = {}) {
    for (const json& line : events_of(log, "discovery"))
        if (line.at("tuid") == tuid && (!also || also(line))) return line;
    return std::nullopt;
}

TEST_F(SignetManagerRunPeer, DiscoversPollsSetsRoutesRdmAndTimesOut) {
    buildBed("rm", 91);
    const std::string nodeTuid = "7FF7A1B2C3D4";
    const std::string newAddress = "10.201.91.50";

    const std::string nodeLog = dir + "/node.log", managerLog = dir + "/manager.log";
    Process node = startNode(*peer, veth.interfaceB, nodeTuid, {"--passphrase-file", passphrase, "--rdm-responders", "250"},
                             nodeLog);
    constexpr double kSeconds = 110;
    Process manager = startManager(
        *hub, veth.interfaceA, kManagerTuid, kSeconds,
        {// Refused: an address without its mode.
         "--set", nodeTuid + "/0/0503=0ac95132",
         // The label ("Desk"), then a static address in the same /24.
         "--set", nodeTuid + "/0/0605=004465736b", "--set", nodeTuid + "/0/0502=00,0503=0ac95b32,0504=ffffff00,0505=0ac95b01",
         "--rdm", "7FF7:53000001/0082", "--rdm", "7FF7:530000FA/0082", "--rdm", "7FF7:53000002/0082",
         "--rdm", "7FF7:53000003/0082", "--rdm", "7FF7:53000004/0082", "--rdm", "7FF7:53000005/0082",
         "--rdm", "7FF7:53000006/0082", "--rdm", "7FF7:53000007/0082", "--rdm", "7FF7:53000008/0082",
         "--rdm", "7FF7:53000009/0082"},
        managerLog);
    const double t0 = startEpoch(managerLog);

    // The node with its root and endpoint values.
    ASSERT_TRUE(korvtest::waitFor(
        [&] {
            return discovery_of(managerLog, nodeTuid, [](const json& l) {
                return l.at("endpoint") == 1 && l.at("endpointLabel") == "Output 1" && !l.at("supportedTids").empty() &&
                       l.at("ipv4Current") != "";
            }).has_value();
        },
        kRunWait + 15s, 50ms))
        << readText(managerLog);
    const json found = *discovery_of(managerLog, nodeTuid, [](const json& l) { return l.at("endpoint") == 1; });
    EXPECT_EQ(found.at("universe"), 7);
    EXPECT_EQ(found.at("model"), "signet-node");
    EXPECT_EQ(found.at("authenticated"), true);

    // The SETs: the refused one at once, with nothing pending; the label; the address.
    ASSERT_TRUE(korvtest::waitFor([&] { return events_of(managerLog, "set").size() >= 3; }, kRunWait + 15s, 50ms))
        << readText(managerLog) << readText(nodeLog);
    const auto sets = events_of(managerLog, "set");
    EXPECT_EQ(sets[0].at("sent"), false);
    EXPECT_EQ(sets[0].at("pendingSets"), 0);
    EXPECT_EQ(sets[0].at("queued"), 0);
    EXPECT_EQ(sets[1].at("success"), true);
    EXPECT_EQ(sets[1].at("message"), "Sig-Net SET confirmed");
    EXPECT_NE(readText(dir + "/" + nodeTuid + "/config.json").find("Desk"), std::string::npos);
    EXPECT_EQ(sets[2].at("success"), true);
    EXPECT_EQ(sets[2].at("message"), "Sig-Net SET confirmed and IPv4 verification started");
    EXPECT_TRUE(korvtest::waitFor([&] { return readText(nodeLog).find("ipv4 " + newAddress) != std::string::npos; },
                                  kRunWait, 50ms))
        << readText(nodeLog);
    const double changedAt = t0 + sets[2].at("t").get<double>();

    // RDM: 250 routes from the TOD, a label read, and the ACK_TIMER of the last responder passed on.
    EXPECT_TRUE(korvtest::waitFor(
        [&] {
            for (const json& r : events_of(managerLog, "routes"))
                if (r.at("count") == 250) return true;
            return false;
        },
        kRunWait, 50ms))
        << readText(managerLog);
    EXPECT_TRUE(korvtest::waitFor([&] { return events_of(managerLog, "rdm-response").size() >= 2; }, kRunWait, 50ms))
        << readText(managerLog);
    bool label = false, ackTimer = false;
    const std::string labelHex = "5369672d4e657420726573706f6e6465722031";  // "Sig-Net responder 1"
    for (const json& update : events_of(managerLog, "rdm-response")) {
        for (const auto& response : update.at("responses")) {
            const std::string frame = response.get<std::string>();
            if (frame.find(labelHex) != std::string::npos) label = true;
            // Source UID 7ff7530000fa at bytes 9-14, response type ACK_TIMER (1) at byte 16.
            if (frame.substr(18, 12) == "7ff7530000fa" && frame.substr(32, 2) == "01") ackTimer = true;
        }
    }
    EXPECT_TRUE(label);
    EXPECT_TRUE(ackTimer);

    // 75 s after the change the node still answers from its new address: no rollback. Then it is killed,
    // and reported timed out 5-6 s after its last reply.
    const double killAt = std::max(changedAt + 75, t0 + 95);
    while (epoch_now() < killAt) std::this_thread::sleep_for(200ms);  // a point on the timeline
    ASSERT_EQ(::kill(node.pid(), SIGKILL), 0);
    // The report of the node gone ends the run (the silence it reports is checked against the capture).
    EXPECT_TRUE(korvtest::waitFor(
        [&] {
            return discovery_of(managerLog, nodeTuid, [&](const json& l) {
                       return l.at("kind") == 4 && t0 + l.at("t").get<double>() > killAt;
                   }).has_value();
        },
        kRunWait, 50ms))
        << readText(managerLog);
    endRun(manager, managerLog);
    korvtest::stopCapture(dumpcap, capture);
    EXPECT_EQ(readText(nodeLog).find("ipv4 " + veth.addressB), std::string::npos) << "rolled back:\n" << readText(nodeLog);

    // Its datagrams, not the ICMP errors its host sends once it is gone.
    const auto fromNew =
        epochs(tshark_fields(capture, "ip.src == " + newAddress + " && udp.srcport == 5683", "-e frame.time_epoch"));
    ASSERT_FALSE(fromNew.empty());
    EXPECT_GE(fromNew.back() - changedAt, 70.0);
    // The report that follows the kill (the first one of a run may come earlier, while the node moves).
    const double lastHeard = fromNew.back();
    const auto timedOut = discovery_of(managerLog, nodeTuid, [&](const json& l) {
        return l.at("kind") == 4 && t0 + l.at("t").get<double>() > lastHeard;
    });
    ASSERT_TRUE(timedOut) << readText(managerLog);
    const double silence = t0 + timedOut->at("t").get<double>() - lastHeard;
    // Not before the 5 s time-out; the upper bound only tells a late report from none on a busy machine.
    EXPECT_GE(silence, 5.0);
    EXPECT_LE(silence, 5.0 + 10.0);

    // The unified device: its port 1 and the Sig-Net record.
    const auto devices = events_of(managerLog, "devices");
    ASSERT_EQ(devices.size(), 1u);
    bool withPort = false;
    for (const json& device : devices[0].at("devices"))
        if (device.contains("signet") && device.at("signet").at("tuid") == nodeTuid)
            for (const json& port : device.at("ports")) withPort = withPort || port.at("port") == 1;
    EXPECT_TRUE(withPort) << devices[0].dump();

    // The node's queue holds 4: between two of its flow-control reports at most 4 new commands reach it (a
    // repeated datagram, same message id, is no new command).
    std::size_t sinceReport = 0, commands = 0, reports = 0;
    std::set<std::uint16_t> commandMessages;
    // What led up to a breach: the last 24 Sig-Net datagrams, as a line each.
    std::deque<std::string> recent;
    for (const CapturedPacket& packet : captured_packets(capture, "udp.port == 5683")) {
        std::ostringstream line;
        line << std::fixed << std::setprecision(4) << packet.epoch - t0 << " s";
        if (!packet.parsed) {
            line << " not parsed, " << packet.bytes.size() << " bytes";
        } else {
            line << " " << packet.parsed->uri << " message " << packet.parsed->messageId << " TLVs";
            for (const ParsedTlv& tlv : packet.parsed->tlvs) line << " " << std::hex << tlv.type << std::dec;
        }
        recent.push_back(line.str());
        if (recent.size() > 24) recent.pop_front();
        if (!packet.parsed) continue;
        const auto uri = parse_uri(packet.parsed->uri);
        if (uri && uri->uri_class == UriClass::Node && tlv_count(*packet.parsed, TID_RDM_FLOW_CONTROL) != 0) {
            ++reports;
            sinceReport = 0;
        }
        std::size_t n = tlv_count(*packet.parsed, TID_RDM_COMMAND);
        if (n != 0 && !commandMessages.insert(packet.parsed->messageId).second) n = 0;
        commands += n;
        sinceReport += n;
        if (sinceReport > 4u) {
            std::string lines;
            for (const std::string& text : recent) lines += "\n  " + text;
            ADD_FAILURE() << sinceReport << " new RDM commands since the last flow-control report, at "
                          << packet.epoch - t0 << " s; the datagrams up to it:" << lines;
            sinceReport = 0;  // one report a breach
        }
    }
    EXPECT_GE(commands, 10u);
    EXPECT_GT(reports, 0u);

    // Polls: the first 10.5-11.0 s after the service started, then every 3 s.
    const auto polls = broadcastPolls(capture, veth.addressA);
    ASSERT_GE(polls.size(), 10u);
    const double serviceAt = t0 + events_of(managerLog, "service").at(0).at("t").get<double>();
    // Not before the listening time; the schedule itself is checked on a manual clock (ManagerService tests):
    // here the upper bounds only tell a late poll from a missing one on a busy machine.
    EXPECT_GE(polls[0] - serviceAt, 10.5);
    EXPECT_LE(polls[0] - serviceAt, 10.5 + 10.0);
    for (std::size_t i = 1; i < polls.size(); ++i) {
        EXPECT_GE(polls[i] - polls[i - 1], 2.9) << i;
        EXPECT_LE(polls[i] - polls[i - 1], 3.0 + 5.0) << i;
    }
    EXPECT_NEAR((polls.back() - polls.front()) / double(polls.size() - 1), 3.0, 0.5);
    expectNoMalformedFrames(capture);
}

TEST_F(SignetManagerRunPeer, ASecondManagerYieldsAndBothSeeEachOther) {
    buildBed("r2", 92);
    const std::string log1 = dir + "/first.log", log2 = dir + "/second.log";
    // The first polls from 10.5-11 s and goes passive at 20 s; its local role keeps answering.
    Process manager1 = startManager(*hub, veth.interfaceA, kManagerTuid, 42, {"--passive-from", "20"}, log1);
    const double t1 = startEpoch(log1);
    while (epoch_now() < t1 + 12.5) std::this_thread::sleep_for(100ms);  // after its first poll
    Process manager2 = startManager(*peer, veth.interfaceB, kSecondManagerTuid, 27, {}, log2);
    awaitExit(manager2, 27, log2);
    awaitExit(manager1, 42, log1);
    korvtest::stopCapture(dumpcap, capture);

    const auto polls1 = broadcastPolls(capture, veth.addressA);
    const auto polls2 = broadcastPolls(capture, veth.addressB);
    ASSERT_FALSE(polls1.empty());
    ASSERT_FALSE(polls2.empty());
    const double passiveAt = t1 + events_of(log1, "passive").at(0).at("t").get<double>();
    EXPECT_LE(polls1.back(), passiveAt) << "a poll after going passive";
    EXPECT_GT(polls2.front(), polls1.back()) << "the second polled while the first did";
    // Not before three quiet periods; the take-over delay itself is checked on a manual clock.
    EXPECT_GE(polls2.front() - polls1.back(), 9.0);
    EXPECT_LE(polls2.front() - polls1.back(), 9.6 + 10.0);

    // The first learns the second's local role from its announce, the second the first's from its replies.
    // (A manager first seen through its poll is listed before its role is known: the role comes with a
    // later record.)
    const auto role = discovery_of(log1, kSecondManagerTuid, [](const json& l) { return l.at("roleCapability") != 0; });
    ASSERT_TRUE(role) << readText(log1);
    EXPECT_EQ(role->at("roleCapability"), 12);
    EXPECT_TRUE(discovery_of(log2, kManagerTuid)) << readText(log2);
    expectNoMalformedFrames(capture);
}

TEST_F(SignetManagerRunPeer, ALateNodeGetsItsValuesAndPassiveLosesIt) {
    buildBed("rp", 93);
    const std::string nodeTuid = "7FF7A1B2C3D5";
    const std::string nodeLog = dir + "/node.log", managerLog = dir + "/manager.log";
    Process manager = startManager(*hub, veth.interfaceA, kManagerTuid, 45, {"--passive-from", "30"}, managerLog);
    const double t0 = startEpoch(managerLog);
    while (epoch_now() < t0 + 12) std::this_thread::sleep_for(100ms);  // after the first poll
    Process node = startNode(*peer, veth.interfaceB, nodeTuid, {"--passphrase-file", passphrase}, nodeLog);
    const double nodeStarted = epoch_now();
    EXPECT_TRUE(korvtest::waitFor(
        [&] {
            return discovery_of(managerLog, nodeTuid, [](const json& l) {
                return !l.at("supportedTids").empty() && l.at("ipv4Current") != "";
            }).has_value();
        },
        kRunWait, 50ms))
        << readText(managerLog);
    const auto complete = discovery_of(managerLog, nodeTuid, [](const json& l) {
        return !l.at("supportedTids").empty() && l.at("ipv4Current") != "";
    });
    ASSERT_TRUE(complete);
    EXPECT_LE(t0 + complete->at("t").get<double>() - nodeStarted, 15.0);
    EXPECT_EQ(complete->at("ipv4Current"), veth.addressB);

    // Passive, it loses the node; the run goes on to its end, the window in which a poll it should no
    // longer send would show in the capture.
    awaitExit(manager, 45, managerLog);
    korvtest::stopCapture(dumpcap, capture);
    const double passiveAt = t0 + events_of(managerLog, "passive").at(0).at("t").get<double>();
    const auto polls = broadcastPolls(capture, veth.addressA);
    ASSERT_FALSE(polls.empty());
    EXPECT_LE(polls.back(), passiveAt);
    const auto lost = discovery_of(managerLog, nodeTuid, [](const json& l) { return l.at("kind") == 3 || l.at("kind") == 4; });
    ASSERT_TRUE(lost) << readText(managerLog);
    EXPECT_LE(t0 + lost->at("t").get<double>() - passiveAt, 10.0);
    expectNoMalformedFrames(capture);
}

TEST_F(SignetManagerRunPeer, ANodeOfAnotherPassphraseRaisesRateLimitedSecurityEvents) {
    buildBed("rs", 94);
    const std::string nodeTuid = "7FF7B0000002";
    const std::string nodeLog = dir + "/node.log", managerLog = dir + "/manager.log";
    const std::string other = writeFile("other-passphrase", "An0ther-Passphrase!x");
    Process manager = startManager(*hub, veth.interfaceA, kManagerTuid, 25, {}, managerLog);
    Process node = startNode(*peer, veth.interfaceB, nodeTuid, {"--passphrase-file", other}, nodeLog);
    awaitExit(manager, 25, managerLog);
    node.terminate();
    korvtest::stopCapture(dumpcap, capture);

    bool observed = false;
    for (const json& o : events_of(managerLog, "observation"))
        observed = observed || (o.at("tuid") == nodeTuid && o.at("reason") == "AuthenticationFailed");
    EXPECT_TRUE(observed) << readText(managerLog);

    // The manager's security-event packets: type 1, the node's address, at most one a second, signed
    // with the citizen key of the passphrase.
    Key32 k0{};
    ASSERT_TRUE(derive_k0_from_passphrase("SigNetT3stVector1!", k0));
    const Key32 citizen = role_key(KeyRole::Citizen, nullptr, k0);
    const auto packets = captured_packets(capture, "ip.src == " + veth.addressA + " && ip.dst == 239.254.255.253");
    std::vector<double> eventTimes;
    for (const CapturedPacket& captured : packets) {
        const auto& packet = captured.parsed;
        ASSERT_TRUE(packet);
        const auto value = first_tlv(*packet, TID_DG_SECURITY_EVENT);
        if (!value) continue;
        EXPECT_TRUE(verify_packet_hmac(*packet, citizen));
        const auto event = parse_tid_dg_security_event(*value);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->event, SECURITY_EVENT_HMAC_FAILURE);
        EXPECT_EQ(IPv4::fromOctets(event->address[0], event->address[1], event->address[2], event->address[3]).toString(),
                  veth.addressB);
        eventTimes.push_back(captured.epoch);
    }
    ASSERT_FALSE(eventTimes.empty()) << packets.size() << " node-group packets";
    for (std::size_t i = 1; i < eventTimes.size(); ++i) EXPECT_GE(eventTimes[i] - eventTimes[i - 1], 0.99) << i;
    expectNoMalformedFrames(capture);
}

TEST_F(SignetManagerRunPeer, OffboardReachesTheNodeWhichThenGoes) {
    buildBed("ro", 95);
    const std::string nodeTuid = "7FF7A1B2C3D6";
    const std::string nodeLog = dir + "/node.log", managerLog = dir + "/manager.log";
    Process node = startNode(*peer, veth.interfaceB, nodeTuid, {"--passphrase-file", passphrase}, nodeLog);
    // The node refuses an offboard for 2 s after it came up, and announces itself within its first
    // second: the manager starts after both, so its first poll (10.5-11 s later) finds the node.
    std::this_thread::sleep_for(2500ms);  // a point on the timeline, past the node's start-up guard
    Process manager = startManager(*hub, veth.interfaceA, kManagerTuid, 25, {"--offboard", nodeTuid}, managerLog);
    EXPECT_TRUE(korvtest::waitFor([&] { return readText(nodeLog).find("offboarded") != std::string::npos; }, kRunWait + 15s,
                                  50ms))
        << readText(managerLog) << readText(nodeLog);
    // Keyless, it answers no poll: the manager reports it gone, which ends the run.
    const auto goneAfterOffboard = [&] {
        const auto offboard = events_of(managerLog, "offboard");
        return !offboard.empty() && discovery_of(managerLog, nodeTuid, [&](const json& l) {
                                        return (l.at("kind") == 3 || l.at("kind") == 4) && l.at("t") > offboard[0].at("t");
                                    }).has_value();
    };
    EXPECT_TRUE(korvtest::waitFor(goneAfterOffboard, kRunWait + 15s, 50ms)) << readText(managerLog);
    endRun(manager, managerLog);
    korvtest::stopCapture(dumpcap, capture);
    const auto offboard = events_of(managerLog, "offboard");
    ASSERT_EQ(offboard.size(), 1u);
    EXPECT_EQ(offboard[0].at("sent"), true);
    EXPECT_TRUE(goneAfterOffboard()) << readText(managerLog);
    expectNoMalformedFrames(capture);
}

}  // namespace
}  // namespace signet::test
