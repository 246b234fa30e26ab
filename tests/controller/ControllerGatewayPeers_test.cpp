// The controller's gateway manager end to end: controller-run --db in one namespace, an emulated gateway
// (tests/tools/sim-device with its gateway listener on port 80 and "KALDOR" in its names) in
// another. The catalogue finds the node, probes it as a gateway candidate, and the manager reads its
// index and the demanded sections; a stopped gateway (SIGSTOP: its connections hang, as a powered-off
// gateway's do, rather than being refused) times out once and reconnects when it runs again.
// Under CI a peer test that cannot run fails with its reason.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/testbed/NetTestbed.h"
#include "support/Capture.h"
#include "support/ControllerRun.h"
#include "support/FilesAndWaits.h"
#include "support/Peers.h"

namespace {

namespace fs = std::filesystem;
using korvtest::readText;
using nlohmann::json;

const std::string kGatewayPeerTools = std::string(KORV_BINARY_DIR) + "/tests/tools/";

// The last {"gateways": ...} line controller-run printed so far (an empty object when none).
json lastGatewaysLine(const std::string& outputFile) {
    json last = json::object();
    std::istringstream in(readText(outputFile));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("{\"gateways\"", 0) != 0) continue;
        try {
            last = json::parse(line)["gateways"];
        } catch (const std::exception&) {
        }
    }
    return last;
}

std::size_t countLines(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// One form POST as tshark reads it from a capture: the URI and its urlencoded pairs.
struct PostedForm {
    std::string uri;
    std::map<std::string, std::string> pairs;
};

// Every form POST of the capture, in order (values must not hold commas: tshark joins them with commas).
std::vector<PostedForm> postedForms(const std::string& capture) {
    const std::string text = korvtest::tsharkOutput(
        capture, "-Y 'http.request.method == \"POST\"' -T fields -E separator='|' -e http.request.uri "
                 "-e urlencoded-form.key -e urlencoded-form.value");
    std::vector<PostedForm> forms;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto first = line.find('|');
        const auto second = first == std::string::npos ? first : line.find('|', first + 1);
        if (second == std::string::npos) continue;
        PostedForm form{line.substr(0, first), {}};
        std::vector<std::string> keys, values;
        for (std::istringstream k(line.substr(first + 1, second - first - 1)); std::getline(k, keys.emplace_back(), ',');) {}
        for (std::istringstream v(line.substr(second + 1)); std::getline(v, values.emplace_back(), ',');) {}
        for (size_t i = 0; i < keys.size() && i < values.size(); ++i)
            if (!keys[i].empty()) form.pairs[keys[i]] = values[i];
        forms.push_back(std::move(form));
    }
    return forms;
}

std::string describeForms(const std::vector<PostedForm>& forms) {
    std::string out;
    for (const PostedForm& form : forms) {
        out += form.uri;
        for (const auto& [key, value] : form.pairs) out += " " + key + "=" + value;
        out += "\n";
    }
    return out;
}

// The posts in order, each with at least the expected pairs.
void expectPosts(const std::vector<PostedForm>& posts, const std::vector<PostedForm>& expected) {
    ASSERT_EQ(posts.size(), expected.size()) << describeForms(posts);
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(posts[i].uri, expected[i].uri) << describeForms(posts);
        for (const auto& [key, value] : expected[i].pairs) {
            const auto found = posts[i].pairs.find(key);
            EXPECT_TRUE(found != posts[i].pairs.end() && found->second == value)
                << "post " << i << " " << key << "=" << value << "\n" << describeForms(posts);
        }
    }
}

class ControllerGatewayPeers : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string reason = korvtest::NetTestbed::skipReason(); !reason.empty()) KORV_NEEDS_PEER(reason);
        for (const char* tool : {"sim-device", "controller-run"})
            ASSERT_TRUE(fs::exists(kGatewayPeerTools + tool)) << tool << " not built";
        dir = korvtest::makeSharedTempDir("controller-gateway");
        ASSERT_FALSE(dir.empty());
        bed = std::make_unique<korvtest::NetTestbed>();
        server = &bed->addNamespace("kgsrv");
        gateway = &bed->addNamespace("kggw");
        veth = bed->connect(*server, *gateway, 163);

        gatewayConfig = {
            {"web", {{"enabled", false}}},
            // The device name clients see is the RDM label when the node answers RDM: both carry the
            // maker's name, which makes the node a gateway candidate.
            {"device", {{"names", {{"long", "KALDOR gateway in a test namespace"}, {"short", "KALDOR"}}},
                        {"rdm", {{"device_label", "KALDOR gateway"}}}}},
            {"network", {{"interface", {{"name", veth.interfaceB}}}}},
            {"protocols", {{"kaldor", {{"enabled", true}, {"bind_address", "0.0.0.0"}, {"http_port", 80}}}}},
            // Reboot and factory reset each leave a line in a marker file.
            {"integration", {{"shutdown_script_path", dir + "/reboot.sh"},
                             {"factory_reset_script_path", dir + "/factory-reset.sh"},
                             {"ip_request_file_path", dir + "/ip-request"}}},
        };
        for (const char* name : {"reboot", "factory-reset"}) {
            const std::string script = dir + "/" + name + ".sh";
            std::ofstream(script) << "#!/bin/sh\necho ran >> " << dir << "/" << name << ".marker\n";
            fs::permissions(script, fs::perms::owner_all);
        }
        // A short time-out and index interval keep the run short; the index is read well within the
        // time-out, so a running gateway never falls silent.
        const json serverConfig = {
            {"protocols", {{"kaldor", {{"timeout_ms", 6000}, {"refresh_interval_s", {{"index", 2}}}}}}},
        };
        std::ofstream(dir + "/server.json") << serverConfig.dump(2);
    }
    void TearDown() override {
        gatewayProcess = korvtest::Process();
        bed.reset();
        if (!dir.empty()) korvtest::finishTempDir(dir, HasFailure(), "controller gateway peers");
    }

    void startGateway(int run) {
        std::ofstream(dir + "/gateway.json") << gatewayConfig.dump(2);
        const std::string output = dir + "/sim-device-" + std::to_string(run) + ".log";
        gatewayProcess = gateway->spawn({kGatewayPeerTools + "sim-device", "--config", dir + "/gateway.json"}, "",
                                        {"KORVRESPONDER_STATE_DIR=" + dir + "/state"}, output);
        ASSERT_TRUE(korvtest::waitFor([&] { return readText(output).find("listening on http://") != std::string::npos; },
                                      std::chrono::seconds(15), std::chrono::milliseconds(50)))
            << readText(output);
    }

    // controller-run in the server namespace with `ops` on the gateway, demanding its settings and IP
    // configuration; its standard output goes to run.out.
    korvtest::Process startRun(const std::vector<std::string>& ops, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {kGatewayPeerTools + "controller-run", "--interface", veth.interfaceA,
                                         "--seconds", "120", "--db", dir + "/korvset.db", "--config",
                                         dir + "/server.json", "--output", dir + "/run.json", "--log-file",
                                         dir + "/run.log", "--kaldor-demand", veth.addressB + "=settings,ipConfig"};
        args.insert(args.end(), extra.begin(), extra.end());
        for (const auto& op : ops) args.insert(args.end(), {"--device-op", op});
        return server->spawn(args, "", {}, dir + "/run.out");
    }
    // The report line of a finished operation (null until it is printed).
    json opLine(const std::string& op) const {
        std::istringstream in(readText(dir + "/run.out"));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("{\"deviceOp\"", 0) != 0) continue;
            const json parsed = json::parse(line, nullptr, false);
            if (parsed.is_object() && parsed["deviceOp"].value("op", "") == op) return parsed["deviceOp"];
        }
        return nullptr;
    }
    // The gateway's entry in the last {"gateways": ...} line (null while there is none).
    json gatewayState(const std::string& address) const {
        const json gateways = lastGatewaysLine(dir + "/run.out");
        return gateways.contains(address) ? gateways[address] : json();
    }

    // One gateway update through controller-run: the slot text, the verdict expected ("refused": refused at
    // once, nothing sent) and, when given, the verdict's text.
    struct GatewayWrite {
        std::string slot;
        const char* status;
        const char* actual;
    };
    // Runs the writes on the gateway one after another, demanding `sections` besides the settings, checks
    // each verdict and returns the section forms posted, in order, as tshark read them.
    std::vector<PostedForm> runGatewayWrites(const std::vector<GatewayWrite>& writes, const std::string& sections) {
        const std::string capture = dir + "/sections.pcapng";
        korvtest::Process dumpcap = korvtest::startCapture(*server, veth.interfaceA, capture, dir + "/dumpcap.log");
        std::vector<std::string> ops;
        for (const GatewayWrite& write : writes) ops.push_back("kaldor," + veth.addressB + "," + write.slot);
        korvtest::Process run = startRun(ops, {"--kaldor-demand", veth.addressB + "=" + sections});
        const bool finished =
            korvtest::waitForRun([&] { return !opLine(ops.back()).is_null(); }, std::chrono::seconds(110));
        EXPECT_TRUE(finished) << readText(dir + "/run.out").substr(0, 6000);
        for (size_t i = 0; finished && i < writes.size(); ++i) {
            const json entry = opLine(ops[i]);
            if (!entry.is_object()) {
                ADD_FAILURE() << "no report of " << ops[i];
                continue;
            }
            if (std::string(writes[i].status) == "refused") {
                EXPECT_EQ(entry.value("refused", ""), "Invalid parameter") << entry.dump(2);
                continue;
            }
            EXPECT_EQ(entry["result"].value("status", ""), writes[i].status) << entry.dump(2);
            if (writes[i].actual) { EXPECT_EQ(entry["result"]["actual"], writes[i].actual) << entry.dump(2); }
        }
        run.terminate();
        korvtest::stopCapture(dumpcap, capture);
        std::vector<PostedForm> sectionPosts;
        for (PostedForm& form : postedForms(capture))
            if (form.uri != "/save_setting" && form.uri != "/set_identify") sectionPosts.push_back(std::move(form));
        return sectionPosts;
    }
    // A page of the gateway as the server namespace reads it (discarded JSON when unreadable).
    json page(const std::string& path) const {
        const auto reply = server->exec({"curl", "-s", "--max-time", "10", "http://" + veth.addressB + path});
        return json::parse(reply.output, nullptr, false);
    }

    std::string dir;
    json gatewayConfig;
    std::unique_ptr<korvtest::NetTestbed> bed;
    korvtest::NetNamespace* server = nullptr;
    korvtest::NetNamespace* gateway = nullptr;
    korvtest::VethLink veth;
    korvtest::Process gatewayProcess;
};

TEST_F(ControllerGatewayPeers, AnEmulatedGatewayIsFoundReadTimedOutAndReconnected) {
    startGateway(1);
    const int seconds = 90;
    const std::string out = dir + "/run.out";
    korvtest::Process run = server->spawn(
        {kGatewayPeerTools + "controller-run", "--interface", veth.interfaceA, "--seconds", std::to_string(seconds),
         "--db", dir + "/korvset.db", "--config", dir + "/server.json", "--output", dir + "/run.json", "--log-file",
         dir + "/run.log", "--kaldor-demand", veth.addressB + "=settings,dmxPorts"},
        "", {}, out);

    const auto gatewayState = [&] { return this->gatewayState(veth.addressB); };
    const auto hasSection = [](const json& entry, const char* name) {
        for (const auto& section : entry["sections"])
            if (section == name) return true;
        return false;
    };
    ASSERT_TRUE(korvtest::waitForRun(
        [&] {
            const json entry = gatewayState();
            return entry.is_object() && entry["state"] == 1 && hasSection(entry, "settings") &&
                   hasSection(entry, "dmxPorts") && entry["unifiedDevice"].is_object();
        },
        std::chrono::seconds(45)))
        << gatewayState().dump(2) << "\n" << readText(out).substr(0, 4000);
    json entry = gatewayState();
    EXPECT_FALSE(entry["firmwareVersion"].get<std::string>().empty());
    EXPECT_EQ(entry["deviceName"], "KALDOR gateway") << "the emulation names itself after its RDM label";
    EXPECT_GT(entry["dmxPortCount"].get<int>(), 0);
    EXPECT_EQ(entry["mac"].get<std::string>().size(), 17u);
    const json protocols = entry["unifiedDevice"]["protocols"];
    EXPECT_NE(std::find(protocols.begin(), protocols.end(), 2), protocols.end()) << "Art-Net and KALDOR on one device";
    EXPECT_NE(std::find(protocols.begin(), protocols.end(), 7), protocols.end());
    const std::string unifiedId = entry["unifiedDevice"]["id"];

    // Stopped: one time-out, disconnected; running again: connected, on the same unified device.
    ASSERT_EQ(::kill(gatewayProcess.pid(), SIGSTOP), 0);
    ASSERT_TRUE(korvtest::waitForRun([&] { return gatewayState()["state"] == 2; }, std::chrono::seconds(30)))
        << gatewayState().dump(2);
    ASSERT_EQ(::kill(gatewayProcess.pid(), SIGCONT), 0);
    ASSERT_TRUE(korvtest::waitForRun([&] { return gatewayState()["state"] == 1; }, std::chrono::seconds(30)))
        << gatewayState().dump(2);
    EXPECT_EQ(gatewayState()["unifiedDevice"]["id"], unifiedId);
    EXPECT_EQ(countLines(readText(dir + "/run.log"), "Kaldor device timed out"), 1u);
    run.terminate();
}

// Gateway writes through the device controller: settings with their read-back, identify on and off, reboot
// and factory reset running the gateway's scripts, and last a move to another address of its subnet (the
// emulation writes the request file the host's network agent would apply).
TEST_F(ControllerGatewayPeers, GatewayWritesReachTheEmulatedGateway) {
    startGateway(1);
    const std::string out = dir + "/run.out";
    const std::string target = veth.addressB;
    const std::string movedAddress = target.substr(0, target.rfind('.')) + ".77";
    const std::vector<std::string> ops = {
        "kaldor," + target + R"(,settings={"deviceName":"Stage left","displayBrightness":3})",
        "identify," + target + ",on",
        "wait,3",  // a few refreshes of the client records with identify on
        "identify," + target + ",off",
        "wait,3",  // a refresh with identify off while the gateway is still at its address
        "kaldor-reboot," + target,
        "kaldor-factory-reset," + target,
        "kaldor," + target + R"(,ipConfig={"ipAddress":")" + movedAddress + R"("})",
    };
    korvtest::Process run = startRun(ops);
    ASSERT_TRUE(korvtest::waitForRun([&] { return !opLine(ops.back()).is_null(); }, std::chrono::seconds(100)))
        << readText(out).substr(0, 6000);
    const json settings = opLine(ops[0]);
    EXPECT_EQ(settings["result"]["status"], "Success") << settings.dump(2);
    EXPECT_EQ(settings["result"]["actual"]["deviceName"], "Stage left") << settings.dump(2);
    EXPECT_EQ(settings["result"]["actual"]["displayBrightness"], 3) << settings.dump(2);
    for (size_t i : {1, 3}) {
        const json identify = opLine(ops[i]);
        EXPECT_EQ(identify["result"]["message"], "KALDOR identify verified") << identify.dump(2);
    }
    // The client record of the gateway showed identify on, and later off again.
    std::vector<bool> identifying;
    {
        std::istringstream in(readText(out));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("{\"catalogue\"", 0) != 0) continue;
            try {
                const json refresh = json::parse(line);
                for (const json& device : refresh["catalogue"]["devices"]["connected"])
                    if (device.value("ipAddress", "") == target &&
                        (identifying.empty() || identifying.back() != device.value("identifying", false)))
                        identifying.push_back(device.value("identifying", false));
            } catch (const std::exception&) {
            }
        }
    }
    EXPECT_EQ(identifying, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(opLine(ops[5])["result"]["actual"], "Device rebooted successfully") << opLine(ops[5]).dump(2);
    EXPECT_EQ(opLine(ops[6])["result"]["actual"], "Device factory reset successfully") << opLine(ops[6]).dump(2);
    const json moved = opLine(ops[7]);
    EXPECT_EQ(moved["result"]["status"], "Success") << moved.dump(2);
    EXPECT_EQ(moved["result"]["actual"], movedAddress) << moved.dump(2);
    EXPECT_NE(readText(dir + "/ip-request").find(movedAddress), std::string::npos) << readText(dir + "/ip-request");
    // The gateway's own IP page shows the new address (the emulation keeps listening where it was).
    const auto ipPage = server->exec({"curl", "-s", "--max-time", "10", "http://" + target + "/IP.json"});
    EXPECT_NE(ipPage.output.find(movedAddress), std::string::npos) << ipPage.output;
    ASSERT_TRUE(korvtest::waitForRun(
        [&] { return fs::exists(dir + "/reboot.marker") && fs::exists(dir + "/factory-reset.marker"); },
        std::chrono::seconds(15)));
    EXPECT_EQ(countLines(readText(dir + "/reboot.marker"), "ran"), 1u);
    EXPECT_EQ(countLines(readText(dir + "/factory-reset.marker"), "ran"), 1u);
    // The accepted factory reset, and only it, told the device controller of the reset.
    EXPECT_EQ(countLines(readText(dir + "/run.log"), "Device reset/firmware updated"), 1u);
    // The gateway stays listed (under the address it moved to, or the old one until that is read). Its name
    // is not checked here: the accepted factory reset drops what the manager had read of the gateway, and
    // the settings read-back above already showed "Stage left" on the device.
    const json gateways = lastGatewaysLine(out);
    EXPECT_TRUE(gateways.contains(movedAddress) || gateways.contains(target)) << gateways.dump(2);
    run.terminate();
}

// The gateway's section writes through the device controller, each answered and read back by the
// emulation: two changed DMX ports (two posts, one after the other), the second input, the merger, a cue
// saved, edited and run, the cue settings, a user preset saved and loaded, a factory preset, the emergency
// cue and its test. Values the gateway's fields cannot hold are refused and never sent.
TEST_F(ControllerGatewayPeers, SectionWritesReachTheEmulatedGateway) {
    if (const std::string missing = korvtest::missingProgram({"dumpcap", "tshark", "curl"}); !missing.empty())
        KORV_NEEDS_PEER(missing);
    gatewayConfig["device"]["kaldor"] = {{"dmx_inputs", 2}};
    gatewayConfig["device"]["artnet"]["ports"] =
        json::array({{{"universe", 1}, {"direction", "output"}}, {{"universe", 2}, {"direction", "output"}}});
    startGateway(1);
    const std::vector<PostedForm> posts = runGatewayWrites(
        {
            {R"(dmxPorts=[{"label":"Left"},{"priority":77}])", "Success", nullptr},
            {R"(dmxInputs=[{},{"label":"InputB","frameRate":1}])", "Success", nullptr},
            {R"(dmxMerge={"mergeMode":1,"rangeTo":256})", "Success", nullptr},
            {R"(saveCue={"cueNumber":5})", "Success", nullptr},
            {R"(cueOption={"cueNumber":5,"name":"Finale","fadeTime":30})", "Success", nullptr},
            {R"(runCue={"cueNumber":5})", "Success", "Cue 5 started"},
            {R"(cueSettings={"resendEthernet":true,"fadeOffTime":12,"resendPriority":150})", "Success", nullptr},
            {R"(saveUserPreset={"presetIndex":1,"name":"Show"})", "Success", nullptr},
            {R"(loadUserPreset={"presetNumber":1,"presetWithIp":false})", "Success", "User preset 1 loaded"},
            {R"(loadFactoryPreset={"presetIndex":3,"startUniverse":1})", "Success", "Factory preset 3 loaded"},
            {R"(emergencyCue={"cueNumber":4,"action":1})", "Success", nullptr},
            {R"(testEmergencyCue=true)", "Success", nullptr},
            {R"(runCue={"cueNumber":70000})", "refused", nullptr},
            {R"(saveUserPreset={"presetIndex":65437,"name":"Late"})", "refused", nullptr},
            {R"(dmxPorts=[{"framerate":258}])", "refused", nullptr},
        },
        "dmxPorts,dmxInputs,dmxMerge,cues,userPresets,emergencyCue");
    using Pairs = std::map<std::string, std::string>;
    expectPosts(posts, {
                           {"/save_dmx_port", Pairs{{"idx", "1"}, {"ptLabel", "Left"}}},
                           {"/save_dmx_port", Pairs{{"idx", "2"}, {"ptPriority", "77"}}},
                           {"/save_dmx_port", Pairs{{"idx", "2"}, {"ptLabel", "InputB"}, {"ptFramerate", "1"}}},
                           {"/save_dmx_port", Pairs{{"idx", "3"}, {"MergerMode", "1"}, {"MergerRangeTo", "256"}}},
                           {"/save_cues", Pairs{{"CueNum", "5"}}},
                           {"/edit_cues", Pairs{{"idx", "5"}, {"Name", "Finale"}, {"fadeTime", "30"}}},
                           {"/run_cues", Pairs{{"RunCue", "5"}}},
                           {"/run_cues", Pairs{{"CuesResendEth", "1"}, {"CuesFadeOffTime", "12"}, {"CuesResendPri", "150"}}},
                           {"/save_user_preset", Pairs{{"idx", "101"}, {"name", "Show"}}},
                           {"/load_preset_kaldor", Pairs{{"PresetNum", "100"}, {"PresetWithIP", "0"}}},
                           {"/save_preset_kaldor", Pairs{{"idx", "3"}, {"PresetNum", "3"}, {"universe", "1"}}},
                           {"/save_emergency_key", Pairs{{"ptEmergencyCueNum", "4"}, {"stEmergencyAction", "1"}}},
                           {"/save_emergency_key", Pairs{{"ptEmergencyTest", "1"}}},
                       });
    ASSERT_FALSE(HasFailure()) << "the pages are read only after the writes went as expected";
    // What the emulation holds now, on its own pages.
    const json ports = page("/DMXPorts.json");
    ASSERT_TRUE(ports.is_array() && ports.size() >= 2) << ports.dump();
    EXPECT_EQ(ports[0]["ptLabel"], "Left");
    EXPECT_EQ(ports[1]["ptPriority"], 77);
    EXPECT_EQ(page("/DMXInputab.json")[1]["ptLabel"], "InputB");
    EXPECT_EQ(page("/DMXInputMerger.json")["MergerRangeTo"], 256);
    const json cues = page("/Cues.json");
    ASSERT_TRUE(cues.is_array() && cues.size() == 5) << cues.dump();
    EXPECT_EQ(cues[4]["Name"], "Finale");
    EXPECT_EQ(cues[4]["fadeTime"], 30);
    EXPECT_EQ(page("/CuesStatus.json")["CueRunningName"], "Finale");
    EXPECT_EQ(page("/CuesSetting.json")["CuesResendPri"], 150);
    EXPECT_EQ(page("/UserPresets.json")[0]["name"], "Show");
    EXPECT_EQ(page("/EmergencyKey.json")["ptEmergencyCueNum"], 4);
}

// A gateway model with outputs, remote inputs and a switch: an output port with its source (the source
// first), a remote input by its index and the inputs' priority, a switch port, the QoS, a VLAN by its idx
// and the IGMP settings. An element without its index, two changed outputs and a port rate beyond the
// gateway's field are refused and never sent.
// A write on the gateway's own page (its DMX ports) ends: the server asks the gateway's Art-Net node
// with an ArtPoll of its own (unicast: the periodic poll goes to the broadcast address), after the
// write's form was posted, so the Art-Net face follows at once instead of at the next periodic poll.
TEST_F(ControllerGatewayPeers, AGatewayPageWriteAsksItsArtNetNodeAtOnce) {
    if (const std::string missing = korvtest::missingProgram({"dumpcap", "tshark", "curl"}); !missing.empty())
        KORV_NEEDS_PEER(missing);
    gatewayConfig["device"]["artnet"]["ports"] =
        json::array({{{"universe", 1}, {"direction", "output"}}, {{"universe", 2}, {"direction", "output"}}});
    startGateway(1);
    const std::vector<PostedForm> posts =
        runGatewayWrites({{R"(dmxPorts=[{"label":"Left"}])", "Success", nullptr}}, "dmxPorts");
    ASSERT_FALSE(posts.empty());
    const std::string capture = dir + "/sections.pcapng";
    const auto frameTimes = [&](const std::string& filter) {
        std::vector<double> times;
        std::istringstream in(korvtest::tsharkOutput(capture, "-Y '" + filter + "' -T fields -e frame.time_relative"));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) times.push_back(std::stod(line));
        return times;
    };
    const std::vector<double> written = frameTimes("http.request.method == \"POST\" && !(http.request.uri == "
                                                   "\"/save_setting\") && !(http.request.uri == \"/set_identify\")");
    const std::vector<double> asked =
        frameTimes("artnet.header.opcode == 0x2000 && ip.dst == " + veth.addressB + " && udp.dstport == 6454");
    ASSERT_FALSE(written.empty());
    EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [&](double at) { return at > written.front(); }))
        << "no ArtPoll to " << veth.addressB << " after the write at " << written.front() << " s ("
        << asked.size() << " before it)";
}

TEST_F(ControllerGatewayPeers, OutputRemoteInputAndSwitchWritesReachTheEmulatedGateway) {
    if (const std::string missing = korvtest::missingProgram({"dumpcap", "tshark", "curl"}); !missing.empty())
        KORV_NEEDS_PEER(missing);
    gatewayConfig["device"]["kaldor"] = {{"output_ports", 2}, {"remote_inputs", 2}, {"switch_ports", 1}};
    startGateway(1);
    // Switch ports are written whole (and all at once: a one-port switch keeps the posts in order).
    const auto switchPort = [](const std::string& name, int rate) {
        return json{{"ptNetPortActive", 1}, {"ptNetPortName", name}, {"ptNetPortRate", rate}, {"ptNetPortDuplex", 0},
                    {"ptNetVlanTag", 0},    {"ptNetPseSupply", 0},   {"ptNetPseMode", 0},     {"ptNetPseMaxWatt", 0}}
            .dump();
    };
    const std::vector<PostedForm> posts = runGatewayWrites(
        {
            {R"(outputPorts=[{"dmxAddress":10,"limitLevel":90,"protocol":1,"universe":3}])", "Success", nullptr},
            {R"(remoteInputs=[{"index":1,"actionEvent":2,"actionCueNum":5}])", "Success", nullptr},
            {R"(remoteInputSettings={"inputPriority":3})", "Success", nullptr},
            {"networkPorts=[" + switchPort("Uplink", 2) + "]", "Success", nullptr},
            {R"(networkQoS={"ptNetQosMode":1})", "Success", nullptr},
            {R"(networkVlan={"idx":1,"ptNetVlanId":1,"ptNetVlanName":"Lights","ptNetVlanColor":2,)"
             R"("ptNetDhcpServerEn":0,"ptNetDhcpStartIP":"","ptNetDhcpEndIP":"","ptNetDhcpSubMask":"",)"
             R"("ptNetDhcpGateWay":"","ptNetIgmpQueryEn":0,"ptNetIgmpSnoopEn":1})",
             "Success", nullptr},
            {R"(networkIgmp={"ptNetQueryInterval":60,"ptNetQueryMaxResponse":10,"ptNetQueryLastInterval":1,)"
             R"("ptNetQueryLastCount":2,"ptNetQueryVersion":2,"ptNetQueryIP":"","ptNetIgmpSuppressEn":0})",
             "Success", nullptr},
            {R"(remoteInputs=[{"actionEvent":1}])", "refused", nullptr},
            {R"(outputPorts=[{"dmxAddress":5},{"dmxAddress":6}])", "refused", nullptr},
            {"networkPorts=[" + switchPort("Uplink", 258) + "]", "refused", nullptr},
        },
        "outputPorts,remoteInputs,networkPorts,networkQoS,networkVlans,networkIgmp");
    using Pairs = std::map<std::string, std::string>;
    expectPosts(posts, {
                           {"/save_output_source", Pairs{{"ptProtocol", "1"}}},
                           {"/save_dmx_port", Pairs{{"idx", "1"}, {"ptDMXAddress", "10"}, {"ptLimitLevel", "90"}}},
                           {"/save_input", Pairs{{"idx", "2"}, {"rmActionEvent", "2"}, {"rmActCueNum", "5"}}},
                           {"/save_input", Pairs{{"rmInputPriority", "3"}}},
                           {"/save_network_port", Pairs{{"idx", "1"}, {"ptNetPortName", "Uplink"}, {"ptNetPortRate", "2"}}},
                           {"/save_network_port", Pairs{{"ptNetQosMode", "1"}}},
                           {"/save_network_port", Pairs{{"idx", "1"}, {"ptNetVlanId", "1"}, {"ptNetVlanName", "Lights"}}},
                           {"/save_network_port", Pairs{{"ptNetQueryInterval", "60"}}},
                       });
    ASSERT_FALSE(HasFailure()) << "the pages are read only after the writes went as expected";
    EXPECT_EQ(page("/OutputPorts.json")[0]["ptDMXAddress"], 10);
    EXPECT_EQ(page("/OutputSource.json")["ptProtocol"], 1);
    EXPECT_EQ(page("/RemoteInputs.json")[1]["rmActCueNum"], 5);
    EXPECT_EQ(page("/RemoteInputsSetting.json")["rmInputPriority"], 3);
    EXPECT_EQ(page("/NetPortsSet.json")[0]["ptNetPortName"], "Uplink");
    EXPECT_EQ(page("/NetQosSet.json")["ptNetQosMode"], 1);
    EXPECT_EQ(page("/NetVlanSet.json")[0]["ptNetVlanName"], "Lights");
    EXPECT_EQ(page("/NetIgmpSet.json")["ptNetQueryInterval"], 60);
    EXPECT_EQ(page("/NetIgmpSet.json")["ptNetIgmpAutoConfig"], 1) << "left as it was";
}

// A 64 MiB web interface image streamed through the device controller to the emulation, which stores it
// with the image's own SHA-256.
TEST_F(ControllerGatewayPeers, AnImageIsStreamedToTheEmulatedGateway) {
    if (const std::string missing = korvtest::missingProgram({"sha256sum"}); !missing.empty()) KORV_NEEDS_PEER(missing);
    const std::string extract = dir + "/extract";
    gatewayConfig["integration"]["software_extraction_path"] = extract;
    gatewayConfig["integration"]["software_update_script_path"] = dir + "/reboot.sh";
    startGateway(1);
    const std::string image = dir + "/web-image.bin";
    ASSERT_EQ(korvtest::runCommand({"dd", "if=/dev/urandom", "of=" + image, "bs=1M", "count=64", "status=none"}).exitCode,
              0);
    const std::string sha = korvtest::runCommand({"sh", "-c", "sha256sum '" + image + "' | cut -d' ' -f1"}).output;
    const std::string op = "kaldor-upload," + veth.addressB + ",web," + image;
    korvtest::Process run = startRun({op});
    ASSERT_TRUE(korvtest::waitForRun([&] { return !opLine(op).is_null(); }, std::chrono::seconds(110)))
        << readText(dir + "/run.out").substr(0, 6000);
    const json uploaded = opLine(op);
    EXPECT_EQ(uploaded["result"].value("status", ""), "Success") << uploaded.dump(2);
    // The device controller's confirmation: the web interface answered again after the upload.
    EXPECT_EQ(uploaded["result"].value("operation", ""), "api.device.kaldor_web_upload") << uploaded.dump(2);
    EXPECT_EQ(uploaded["result"].value("message", ""), "Web interface update confirmed.") << uploaded.dump(2);
    run.terminate();
    // The stored image's record beside it.
    json stored;
    for (const auto& entry : fs::directory_iterator(extract + "/incoming"))
        if (entry.path().extension() == ".json") stored = json::parse(readText(entry.path().string()), nullptr, false);
    ASSERT_TRUE(stored.is_object()) << "no stored upload";
    EXPECT_EQ(stored.value("size_bytes", 0), 64u << 20);
    EXPECT_EQ(stored.value("sha256", "") + "\n", sha);
    EXPECT_EQ(stored.value("effective_filename", ""), "web-image.bin");
    EXPECT_TRUE(fs::exists(image)) << "the caller's own file stays";
}

// The PIN as a number of its own: its digits inside a hex id (a request or device UUID) are not it.
bool showsPin(const std::string& text, const std::string& pin) {
    const auto hexOrDash = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '-'; };
    for (std::size_t at = text.find(pin); at != std::string::npos; at = text.find(pin, at + 1)) {
        const bool before = at > 0 && hexOrDash(text[at - 1]);
        const bool after = at + pin.size() < text.size() && hexOrDash(text[at + pin.size()]);
        if (!before && !after) return true;
    }
    return false;
}

// A gateway model that keeps a PIN: the settings write posts it and reads it back, and the command's
// values carry it to the caller; commands.log, the device's activity rows and the log files never show it.
TEST_F(ControllerGatewayPeers, TheGatewayPinIsWrittenButNeverLogged) {
    if (const std::string missing = korvtest::missingProgram({"dumpcap", "tshark", "sqlite3"}); !missing.empty())
        KORV_NEEDS_PEER(missing);
    gatewayConfig["device"]["kaldor"] = {{"device_type", "KALDOR TQ10"}};
    startGateway(1);
    const std::string capture = dir + "/pin.pcapng";
    korvtest::Process dumpcap = korvtest::startCapture(*server, veth.interfaceA, capture, dir + "/dumpcap.log");
    const std::string op = "kaldor," + veth.addressB + R"(,settings={"pinNumber":4321,"deviceName":"Pin check"})";
    korvtest::Process run = startRun({op}, {"--rig", "rig-1", "--log-level", "debug"});
    ASSERT_TRUE(korvtest::waitForRun([&] { return !opLine(op).is_null(); }, std::chrono::seconds(100)))
        << readText(dir + "/run.out").substr(0, 6000);
    const json written = opLine(op);
    EXPECT_EQ(written["result"]["status"], "Success") << written.dump(2);
    EXPECT_EQ(written["result"]["actual"]["pinNumber"], 4321) << written.dump(2);
    const std::string requestId = written.value("requestId", "");
    ASSERT_FALSE(requestId.empty()) << written.dump(2);
    run.terminate();
    korvtest::stopCapture(dumpcap, capture);

    // The form on the wire, as tshark reads it: PinNum=4321 among the settings.
    const std::vector<PostedForm> forms = postedForms(capture);
    const bool posted = std::any_of(forms.begin(), forms.end(), [](const PostedForm& form) {
        const auto pin = form.pairs.find("PinNum");
        return form.uri == "/save_setting" && pin != form.pairs.end() && pin->second == "4321";
    });
    EXPECT_TRUE(posted) << describeForms(forms);

    const std::string root = dir + "/korvset-root";
    const std::string audit = readText(root + "/logs/commands.log");
    EXPECT_NE(audit.find(requestId), std::string::npos) << audit;
    EXPECT_FALSE(showsPin(audit, "4321")) << audit;
    const auto rows = korvtest::runCommand({"sqlite3", "-batch", dir + "/korvset.db",
                                            "SELECT type, summary, metadata FROM device_activity_log WHERE rigId = "
                                            "'rig-1' AND deviceId = '" + written.value("deviceId", "") + "'"});
    EXPECT_EQ(rows.exitCode, 0) << rows.output;
    EXPECT_NE(rows.output.find("***"), std::string::npos) << rows.output;  // the write's entry, PIN masked
    EXPECT_FALSE(showsPin(rows.output, "4321")) << rows.output;
    for (const std::string& log : {dir + "/run.log", root + "/logs"}) {
        const auto hits =
            korvtest::runCommand({"grep", "-rlP", "(?<![0-9A-Fa-f-])4321(?![0-9A-Fa-f-])", log});
        EXPECT_EQ(hits.output, "") << "the PIN in " << hits.output;
    }
}

// The device service's reboot of a gateway (controller-run --api reset,T,warm) takes the gateway's reboot,
// not an RDM reset: the gateway's reboot script runs once.
TEST_F(ControllerGatewayPeers, TheServiceRebootOfAGatewayIsTheGatewayReboot) {
    startGateway(1);
    const std::string known = dir + "/gateway-known";
    const std::string op = "reset," + veth.addressB + ",warm";
    korvtest::Process run = startRun({"hold," + known, op}, {"--api"});
    // The reboot waits until the gateway is read and on its unified device (else the service would take RDM).
    ASSERT_TRUE(korvtest::waitForRun(
        [&] {
            const json entry = gatewayState(veth.addressB);
            return entry.is_object() && entry["state"] == 1 && entry["unifiedDevice"].is_object();
        },
        std::chrono::seconds(60)))
        << readText(dir + "/run.out").substr(0, 4000);
    std::ofstream(known).put('\n');
    ASSERT_TRUE(korvtest::waitForRun([&] { return !opLine(op).is_null(); }, std::chrono::seconds(60)))
        << readText(dir + "/run.out").substr(0, 6000);
    const json rebooted = opLine(op);
    EXPECT_EQ(rebooted["reply"].value("type", ""), "success") << rebooted.dump(2);
    EXPECT_EQ(rebooted["result"]["status"], "Success") << rebooted.dump(2);
    EXPECT_EQ(rebooted["result"]["actual"], "Device rebooted successfully") << rebooted.dump(2);
    ASSERT_TRUE(korvtest::waitForRun([&] { return fs::exists(dir + "/reboot.marker"); }, std::chrono::seconds(15)));
    EXPECT_EQ(countLines(readText(dir + "/reboot.marker"), "ran"), 1u);
    EXPECT_FALSE(fs::exists(dir + "/factory-reset.marker"));
    // The log line comes from the run's logging thread, after the reply it reports.
    EXPECT_TRUE(korvtest::waitForRun(
        [&] { return readText(dir + "/run.log").find("Kaldor reboot command accepted") != std::string::npos; },
        std::chrono::seconds(15)))
        << readText(dir + "/run.log").substr(0, 6000);
    run.terminate();
}

}  // namespace
