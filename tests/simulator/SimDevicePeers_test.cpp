// The stand-alone simulated device (tests/tools/sim-device) against real peers: olad as the Art-Net
// controller in one network namespace, the device in another, joined by a veth pair; then this stack's
// artnet-scan and llrp-probe. The device's own packet capture is decoded by tshark.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/FilesAndWaits.h"
#include "net/testbed/NetTestbed.h"
#include "simulator/DefaultConfigDocument.h"
#include "support/OlaPeer.h"
#include "support/Peers.h"

namespace {

using korvtest::readText;

namespace fs = std::filesystem;
using korvtest::NetNamespace;
using korvtest::NetTestbed;
using korvtest::Process;
using korvtest::runCommand;

const std::string kTools = std::string(KORV_BINARY_DIR) + "/tests/tools/";
constexpr const char* kCid = "5a1d3c4e-0b1f-4e2a-9c3d-7e8f90a1b2c3";

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return korvtest::waitFor(condition, timeout, std::chrono::milliseconds(50));
}

// Drops empty lines, order and repeats, so answers and packets that appear several times compare
// as one.
std::set<std::string> lineSet(const std::string& text) {
    std::set<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) result.insert(line);
    return result;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Puts olad and the scanning tools on side A of a veth pair and the simulated device on side B. A
// test writes a configuration, starts the device with it, runs the tools against it, and decodes
// the capture once the device is stopped.
class SimDevicePeers : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string reason = korvtest::OlaPeer::missing({"ola_rdm_set", "tshark"}); !reason.empty())
            KORV_NEEDS_PEER(reason);
        for (const char* tool : {"sim-device", "artnet-scan", "llrp-probe"})
            ASSERT_TRUE(fs::exists(kTools + tool)) << kTools + tool << " not built";
        char pattern[] = "/tmp/sim-device-peers-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // mkdtemp gives access to the owner alone; this lets processes that run as another user
        // write here too.
        fs::permissions(dir, fs::perms::all);
        bed = std::make_unique<NetTestbed>();
        olaSide = &bed->addNamespace("ola");
        deviceSide = &bed->addNamespace("dev");
        veth = bed->connect(*olaSide, *deviceSide, 44);
    }
    void TearDown() override {
        // The device goes first, then the namespaces. After a failure the files stay on disk, so
        // that logs and captures can be read.
        device = Process();
        bed.reset();
        if (!dir.empty() && !HasFailure()) fs::remove_all(dir);
        if (HasFailure() && !dir.empty()) std::cerr << "sim-device peers: files kept in " << dir << "\n";
    }

    // The edit runs after the settings made here and can override them. Every call writes the same
    // file, so a second call in one test replaces the first configuration.
    std::string writeConfig(const std::function<void(nlohmann::json&)>& edit = {}) {
        nlohmann::json document = nlohmann::json::parse(responder::defaultConfigDocument());
        document["web"]["enabled"] = false;
        document["network"]["interface"]["name"] = veth.interfaceB;
        document["device"]["llrp"]["cid"] = kCid;
        document["integration"]["ip_request_file_path"] = dir + "/ip";
        if (edit) edit(document);
        const std::string path = dir + "/device.json";
        std::ofstream(path) << document.dump(2);
        return path;
    }

    // Starts sim-device and returns its JSON line.
    nlohmann::json startDevice(const std::string& config, const std::string& name) {
        const std::string log = dir + "/" + name + ".log";
        fs::create_directories(dir + "/capture-" + name);
        // Each name has its own log and capture directory, while the state directory is shared,
        // which is what lets a second start find the UIDs of the first.
        device = deviceSide->spawn({kTools + "sim-device", "--config", config, "--capture-dir", dir + "/capture-" + name},
                                   "", {"KORVRESPONDER_STATE_DIR=" + dir + "/state"}, log);
        // Holds no usable report when none arrives in time. EXPECT does not stop the caller, so
        // tests look for a key in the returned value before they go on.
        nlohmann::json report;
        const bool ready = waitFor(
            [&] {
                std::istringstream in(readText(log));
                for (std::string line; std::getline(in, line);) {
                    if (line.rfind("{\"ports\"", 0) != 0) continue;
                    // The log is read while the device writes it. A half-written line gives a
                    // discarded value instead of an exception, and the next poll tries again.
                    report = nlohmann::json::parse(line, nullptr, false);
                    return !report.is_discarded();
                }
                return false;
            },
            std::chrono::seconds(15));
        EXPECT_TRUE(ready) << readText(log);
        return report;
    }

    std::unique_ptr<korvtest::OlaPeer> startOlad(const std::string& name) {
        korvtest::OlaPeerOptions options;
        options.name = name;
        options.address = veth.addressA;
        auto olad = std::make_unique<korvtest::OlaPeer>(*olaSide, dir, options);
        EXPECT_TRUE(olad->ready()) << olad->log();
        return olad;
    }

    korvtest::CommandResult ola(std::vector<std::string> argv) { return olaSide->exec(argv); }

    // tshark over every capture file the device wrote in `name`'s directory.
    std::string tshark(const std::string& name, const std::string& filter, const std::string& fields) {
        std::string out;
        for (const auto& entry : fs::directory_iterator(dir + "/capture-" + name)) {
            // The shell gets the filter between single quotes, so a filter may use double quotes
            // but not single ones. The heuristic lets tshark recognise RDMnet in UDP packets,
            // which the LLRP filters depend on.
            const auto result = runCommand({"sh", "-c", "tshark --enable-heuristic rdmnet_udp -r '" +
                                                            entry.path().string() + "' -Y '" + filter + "' " + fields +
                                                            " 2>/dev/null"});
            out += result.output;
        }
        return out;
    }

    std::string dir;
    std::unique_ptr<NetTestbed> bed;
    NetNamespace* olaSide = nullptr;
    NetNamespace* deviceSide = nullptr;
    korvtest::VethLink veth;
    Process device;
};

std::string olaUid(const std::string& key) { return lower(key); }

TEST_F(SimDevicePeers, OlaToolsAndCaptureSeeTheDevice) {
    const std::string config = writeConfig();
    const nlohmann::json report = startDevice(config, "first");
    ASSERT_TRUE(report.contains("ports")) << report.dump();
    const std::string root = report["root_uid"];

    // Discovery on every port with fixtures; the root only on the first port's universe.
    std::string fixture1, fixture2;
    for (const auto& port : report["ports"]) {
        if (port["fixtures"].empty()) continue;
        const std::string universe = std::to_string(int(port["port_address"]));
        SCOPED_TRACE("universe " + universe);
        // A new olad for each port keeps UIDs found on one universe out of the next discovery.
        auto olad = startOlad("olad-u" + universe);
        ASSERT_EQ(ola({"ola_patch", "-d", "1", "-p", "0", "-u", universe}).exitCode, 0);
        const auto discovery = ola({"ola_rdm_discover", "-u", universe, "--full"});
        ASSERT_EQ(discovery.exitCode, 0) << discovery.output;
        std::set<std::string> expected;
        for (const auto& uid : port["fixtures"]) expected.insert(olaUid(uid));
        if (port["bind_index"] == 1) expected.insert(olaUid(root));
        EXPECT_EQ(lineSet(discovery.output), expected);
        // The other ports are finished after discovery. The property checks need only the first
        // one, and fixture2 from it is used again after the loop.
        if (port["bind_index"] != 1) continue;

        fixture1 = olaUid(port["fixtures"][0]);
        fixture2 = olaUid(port["fixtures"][1]);
        EXPECT_EQ(ola({"ola_rdm_get", "-u", universe, "--uid", fixture2, "device_label"}).output, "Sim Fixture 2\n");
        // The first fixture refuses the label with an unknown-PID answer, so a refused GET is
        // covered as well as an answered one.
        const auto nack = ola({"ola_rdm_get", "-u", universe, "--uid", fixture1, "device_label"});
        EXPECT_NE(lower(nack.output).find("unknown pid"), std::string::npos) << nack.output;
        for (const auto& [pid, value, expect] : std::vector<std::tuple<std::string, std::string, std::string>>{
                 {"dmx_start_address", "42", "DMX Address: 42"},
                 {"identify_device", "1", "Identify State: true"},
                 {"dmx_personality", "2", "Current Personality: 2"}}) {
            const auto set = ola({"ola_rdm_set", "-u", universe, "--uid", fixture2, pid, value});
            EXPECT_EQ(set.exitCode, 0) << pid << ": " << set.output;
            // The value is read back, since an accepted SET alone does not show that the device
            // kept it.
            const auto got = ola({"ola_rdm_get", "-u", universe, "--uid", fixture2, pid});
            EXPECT_NE(got.output.find(expect), std::string::npos) << pid << ": " << got.output;
        }
        const auto sensor = ola({"ola_rdm_get", "-u", universe, "--uid", fixture1, "sensor_value", "0"});
        const auto at = sensor.output.find("Present Value: ");
        ASSERT_NE(at, std::string::npos) << sensor.output;
        // 15 is the length of "Present Value: ", so atoi starts at the number.
        const int present = std::atoi(sensor.output.c_str() + at + 15);
        // Any reading from 300 - 40 to 300 + 40 passes, so the moment at which olad asks does not
        // matter.
        EXPECT_GE(present, 260) << sensor.output;
        EXPECT_LE(present, 340) << sensor.output;
        olad->stop();
    }

    // This stack's tools.
    const auto scanned = olaSide->exec({kTools + "artnet-scan", "--interface", veth.interfaceA, "--seconds", "6"});
    // Text before the first brace is skipped. When there is no brace, find returns npos; limiting
    // it to the size gives an empty string, which parses to a discarded value, whereas substr with
    // npos would throw.
    const nlohmann::json nodes =
        nlohmann::json::parse(scanned.output.substr(std::min(scanned.output.find('{'), scanned.output.size())), nullptr,
                              false);
    ASSERT_FALSE(nodes.is_discarded()) << scanned.output;
    // The four ports must be joined into one node, although each has its own ArtPollReply page.
    ASSERT_EQ(nodes["nodes"].size(), 1u) << scanned.output;
    EXPECT_EQ(nodes["nodes"][0]["ports"].size(), 4u) << scanned.output;
    size_t scannedFixtures = 0;
    for (const auto& port : nodes["nodes"][0]["ports"])
        for (const auto& dev : port["devices"]) {
            // The root is not one of the configured fixtures and is left out, so the count can be
            // compared with the sum over the report below.
            if (dev["uid"] == olaUid(root)) continue;
            ++scannedFixtures;
            EXPECT_GT(int(dev.value("footprint", 0)), 0) << dev.dump();
            if (dev["uid"] == fixture2) {
                EXPECT_EQ(dev["label"], "Sim Fixture 2");
            }
        }
    size_t configured = 0;
    for (const auto& port : report["ports"]) configured += port["fixtures"].size();
    EXPECT_EQ(scannedFixtures, configured) << scanned.output;

    const auto probed = olaSide->exec({kTools + "llrp-probe", "--interface", veth.interfaceA, "--seconds", "4"});
    const nlohmann::json targets =
        nlohmann::json::parse(probed.output.substr(std::min(probed.output.find('{'), probed.output.size())), nullptr,
                              false);
    ASSERT_FALSE(targets.is_discarded()) << probed.output;
    // Only the root device may answer LLRP; the fixtures must not show up as targets.
    ASSERT_EQ(targets["targets"].size(), 1u) << probed.output;
    EXPECT_EQ(targets["targets"][0]["uid"], olaUid(root));
    EXPECT_EQ(lower(targets["targets"][0]["cid"]), kCid);
    EXPECT_EQ(targets["targets"][0]["label"], "KorvResponder");

    // Stopped first, so that tshark reads a capture that is no longer being written.
    device.terminate();
    // The device's own capture.
    EXPECT_EQ(tshark("first", "_ws.malformed", ""), "");
    // One page per port (bind index 1..4, one port each), Status2 without "IP from DHCP".
    const std::string deviceIp = "ip.src == " + veth.addressB;
    const auto pages = lineSet(tshark("first", deviceIp + " && artnet.poll_reply.short_name == \"KorvResponder\"",
                                      "-T fields -e artnet.poll_reply.bind_index -e artnet.poll_reply.num_ports -e "
                                      "artnet.poll_reply.status2"));
    std::set<std::string> bindIndexes;
    for (const std::string& page : pages) {
        std::istringstream fields(page);
        std::string bind, ports, status2;
        fields >> bind >> ports >> status2;
        bindIndexes.insert(bind);
        EXPECT_EQ(ports, "1") << page;
        // Base 0 makes stoul accept the 0x prefix. A value such as 0x0e has bit 0x02 set and would
        // fail.
        EXPECT_EQ(std::stoul(status2, nullptr, 0) & 0x02, 0u) << page;
    }
    EXPECT_EQ(bindIndexes, (std::set<std::string>{"0x01", "0x02", "0x03", "0x04"}));
    // ArtTodData per port with the UIDs of that port (the root on the first).
    std::set<std::string> expectedTod;
    for (const auto& port : report["ports"]) {
        char line[64];
        // The root adds one on bind index 1, so three fixtures there give a count of 4. Ports
        // without fixtures are in the set too and must send a TOD with count 0. Only the low byte
        // of the Port-Address is compared, because ArtTodData carries the net in a separate field.
        const size_t count = port["fixtures"].size() + (port["bind_index"] == 1 ? 1 : 0);
        std::snprintf(line, sizeof line, "0x%02x\t%zu", int(port["port_address"]) & 0xFF, count);
        expectedTod.insert(line);
    }
    EXPECT_EQ(lineSet(tshark("first", deviceIp + " && artnet.header.opcode == 0x8100",
                             "-T fields -e artnet.tod_data.address -e artnet.tod_data.uid_count")),
              expectedTod);
    // 0x8300 is ArtRdm: the capture must hold RDM sent by the device as well as its LLRP probe
    // replies.
    EXPECT_FALSE(tshark("first", deviceIp + " && artnet.header.opcode == 0x8300", "").empty());
    EXPECT_FALSE(tshark("first", deviceIp + " && rdmnet.llrp.probe_reply_vector", "").empty());

    // A restart on the same state directory answers with the same UIDs.
    const nlohmann::json again = startDevice(config, "second");
    // Comparing the whole report also holds the ports, their addresses and their order to the
    // first run.
    EXPECT_EQ(again, report);
}

TEST_F(SimDevicePeers, QueuedLabelIsFetchedByOla) {
    // With a delay of 1500 ms on DEVICE_LABEL the device postpones its answer and hands out the
    // label later as a queued message.
    const std::string config = writeConfig([](nlohmann::json& d) {
        d["protocols"]["rdm"]["queued_messages"] = nlohmann::json::array({{{"pid", "DEVICE_LABEL"}, {"delay_ms", 1500}}});
    });
    const nlohmann::json report = startDevice(config, "queued");
    ASSERT_TRUE(report.contains("ports"));
    const std::string fixture2 = olaUid(report["ports"][0]["fixtures"][1]);
    const std::string universe = std::to_string(int(report["ports"][0]["port_address"]));
    auto olad = startOlad("olad-queued");
    ASSERT_EQ(ola({"ola_patch", "-d", "1", "-p", "0", "-u", universe}).exitCode, 0);
    ASSERT_EQ(ola({"ola_rdm_discover", "-u", universe, "--full"}).exitCode, 0);
    auto label = ola({"ola_rdm_get", "-u", universe, "--uid", fixture2, "device_label"});
    // If the first GET already brought the label, there is nothing to poll for. The result of the
    // wait is not used; the check after it decides and shows the last output.
    if (label.output != "Sim Fixture 2\n") {
        // Answered late: asked for again as a queued message until it is there.
        waitFor(
            [&] {
                label = ola({"ola_rdm_get", "-u", universe, "--uid", fixture2, "queued_message", "4"});
                return label.output.find("Sim Fixture 2") != std::string::npos;
            },
            std::chrono::seconds(20));
    }
    EXPECT_NE(label.output.find("Sim Fixture 2"), std::string::npos) << label.output;
    olad->stop();
    // Over LLRP the root device's label answers late as well.
    olaSide->exec({kTools + "llrp-probe", "--interface", veth.interfaceA, "--seconds", "3"});
    device.terminate();
    // 0x01 is the RDM response type ACK_TIMER and 0x0082 is DEVICE_LABEL, so this lists the
    // parameters that the device postponed over LLRP.
    const std::string llrpTimers = tshark("queued", "ip.src == " + veth.addressB + " && rdmnet.llrp_vector && rdm.rt == 0x01",
                                          "-T fields -e rdm.pid");
    EXPECT_NE(llrpTimers.find("0x0082"), std::string::npos) << llrpTimers;
    // The queued answer carries the transaction number of the QUEUED_MESSAGE request it answers and a
    // good checksum.
    const auto requests = lineSet(tshark("queued", "ip.src == " + veth.addressA + " && rdm.pid == 0x0020",
                                         "-T fields -e rdm.tn"));
    // Each line holds transaction number, checksum status and label, separated by tabs. Repeats
    // collapse in the set, so a single line means that the label was delivered under one
    // transaction number.
    const auto answers = lineSet(tshark("queued", "ip.src == " + veth.addressB + " && rdm.pd.device_label",
                                        "-T fields -e rdm.tn -e rdm.checksum.status -e rdm.pd.device_label"));
    ASSERT_EQ(answers.size(), 1u);
    const std::string answer = *answers.begin();
    EXPECT_NE(answer.find("\t1\tSim Fixture 2"), std::string::npos) << answer;  // checksum status 1: good
    // Everything before the first tab is the transaction number; it must be among those of the
    // QUEUED_MESSAGE (0x0020) requests sent from olad's side.
    EXPECT_EQ(requests.count(answer.substr(0, answer.find('\t'))), 1u) << answer;
}

TEST_F(SimDevicePeers, SigintDuringAScriptRunStillStopsTheDevice) {
    const std::string script = dir + "/shutdown.sh";
    // The marker file tells the test that the script has begun, and the sleep keeps it running
    // while the signal arrives.
    std::ofstream(script) << "touch '" << dir << "/started'\nsleep 5\n";
    const std::string config = writeConfig([&](nlohmann::json& d) { d["integration"]["shutdown_script_path"] = script; });
    const nlohmann::json report = startDevice(config, "script");
    ASSERT_TRUE(report.contains("root_uid"));
    const std::string universe = std::to_string(int(report["ports"][0]["port_address"]));
    auto olad = startOlad("olad-script");
    ASSERT_EQ(ola({"ola_patch", "-d", "1", "-p", "0", "-u", universe}).exitCode, 0);
    // Discovery comes first, so that olad knows the root's UID before the SET is sent to it.
    ASSERT_EQ(ola({"ola_rdm_discover", "-u", universe, "--full"}).exitCode, 0);
    const auto reset = ola({"ola_rdm_set", "-u", universe, "--uid", olaUid(report["root_uid"]), "reset_device", "1"});
    EXPECT_EQ(reset.exitCode, 0) << reset.output;
    ASSERT_TRUE(waitFor([&] { return fs::exists(dir + "/started"); }, std::chrono::seconds(5)));
    ASSERT_EQ(::kill(device.pid(), SIGINT), 0);
    // 3000 ms is less than the script's 5 seconds, so the test passes only if the device does not
    // wait for the script to end.
    EXPECT_EQ(device.waitFor(3000), 0);
}

// A gateway of the demo venue stand-alone: "orchestra-pit-node"'s configuration from the committed scene,
// on the veth, against olad with its Art-Net plugin on the ports' net and sub-net.
TEST_F(SimDevicePeers, VenueOrchestraPitNodeAgainstOla) {
    std::ifstream sceneFile(std::string(KORV_SOURCE_DIR) + "/data/demo/venue.json");
    const nlohmann::json scene = nlohmann::json::parse(sceneFile);
    nlohmann::json pit;
    for (const auto& entry : scene["devices"])
        if (entry["id"] == "orchestra-pit-node") pit = entry;
    ASSERT_FALSE(pit.is_null());
    // A copy is changed: the interface, the web server and the file paths are fitted to this test,
    // while ports, UIDs and labels stay as the scene has them.
    nlohmann::json config = pit["responderConfig"];
    config["network"]["interface"]["name"] = veth.interfaceB;
    config["web"]["enabled"] = false;
    config["integration"]["ip_request_file_path"] = dir + "/ip";
    config["protocols"]["rdm"]["ftc"]["directory"] = dir + "/updates";
    const std::string path = dir + "/pit.json";
    std::ofstream(path) << config.dump(2);
    const nlohmann::json report = startDevice(path, "pit");
    ASSERT_TRUE(report.contains("ports")) << report.dump();
    EXPECT_EQ(lower(report["root_uid"]), pit["rdmUid"].get<std::string>());

    const auto& ports = config["device"]["artnet"]["ports"];
    ASSERT_EQ(report["ports"].size(), ports.size());
    for (size_t i = 0; i < ports.size(); ++i) {
        const int portAddress = int(report["ports"][i]["port_address"]);
        const std::string universe = std::to_string(portAddress);
        SCOPED_TRACE("Port-Address " + universe);
        // OLA keeps UIDs it no longer hears for a while: a fresh olad for each port.
        korvtest::OlaPeerOptions options;
        options.name = "olad-pit-" + universe;
        options.address = veth.addressA;
        // A Port-Address holds the net from bit 8 up, the sub-net in bits 4 to 7 and the universe
        // in the low four. For example 0x123 gives net 1, sub-net 2 and universe 3.
        options.net = portAddress >> 8;
        options.subnet = (portAddress >> 4) & 0x0F;
        korvtest::OlaPeer olad(*olaSide, dir, options);
        ASSERT_TRUE(olad.ready()) << olad.log();
        ASSERT_TRUE(olad.patch("ArtNet", 0, portAddress, false));
        std::set<std::string> expected;
        std::map<std::string, std::string> labels;
        for (const auto& entry : ports[i]["rdm_devices"]) {
            char uid[16];
            // Zero-padded lower-case hex matches the form olad reports: 0x7FF7 and 0x20000001
            // become 7ff7:20000001, 13 characters plus the terminator, which fits in 16.
            std::snprintf(uid, sizeof uid, "%04x:%08x", int(entry["uid"]["manufacturer"]),
                          unsigned(entry["uid"]["device_id"]));
            expected.insert(uid);
            labels[uid] = entry["device_label"];
        }
        if (i == 0) expected.insert(pit["rdmUid"].get<std::string>());
        const auto found = olad.discover(portAddress);
        EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expected);
        for (const auto& [uid, label] : labels) EXPECT_EQ(olad.rdmGet(portAddress, uid, "device_label"), label) << uid;
        olad.stop();
    }
    device.terminate();
    EXPECT_EQ(tshark("pit", "_ws.malformed", ""), "");
    // Command class 0x21 is a GET response, so at least one label answer must be in the device's
    // capture.
    EXPECT_NE(tshark("pit", "rdm.pid == 0x0082 && rdm.cc == 0x21", "-T fields -e rdm.pd.device_label"), "");
}

}  // namespace
