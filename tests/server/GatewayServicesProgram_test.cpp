// The gateway services of the production server, tried as a user would: the server started from a program
// directory of its own (the firmware catalogue in data/Firmwares beside it) in a test-bed namespace with a
// rig open in active mode, an emulated gateway (sim-device with its gateway listener on port 80 and
// "KALDOR" in its names) in another; property writes over curl and the WebSocket, streamed uploads that
// the emulator stores and the server confirms in a quiet session, the automatic upgrade from the
// catalogue followed on the firmware-state topic, and an abort in the middle of an upload.
// Under CI a peer test that cannot run fails with its reason.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/testbed/NetTestbed.h"
#include "server/ProgramRun.h"
#include "server/TestbedHttp.h"
#include "support/Capture.h"
#include "support/FilesAndWaits.h"
#include "support/GatewayScripts.h"
#include "support/Peers.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string kSimDevice = std::string(KORV_BINARY_DIR) + "/tests/tools/sim-device";
// The emulated gateway's model and versions, and the catalogue's newer firmware for that model.
const std::string kGatewayModel = "KALDOR-E2E";
const std::string kGatewayVersion = "1.0.0";
const std::string kCatalogueFirmware = "fw-1.1.0.bin";
const std::string kCatalogueWeb = "web-1.0.0.bin";

// A log line's "ts" (UTC, "YYYY-MM-DDTHH:MM:SS.mmm" and a zone mark) in seconds since the epoch; 0 when
// the text is not of that form.
double logSeconds(const json& line) {
    const std::string text = line.is_object() ? line.value("ts", "") : "";
    std::tm parts{};
    int milliseconds = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &milliseconds) != 7)
        return 0;
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return static_cast<double>(::timegm(&parts)) + milliseconds / 1000.0;
}

class GatewayServicesProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string reason = korvtest::NetTestbed::skipReason(); !reason.empty()) KORV_NEEDS_PEER(reason);
        if (const std::string reason = korvtest::missingProgram({"curl", "node", "tc", "dumpcap", "tshark"});
            !reason.empty())
            KORV_NEEDS_PEER(reason);
        if (!fs::exists(KORV_SOURCE_DIR "/tests/web/node/node_modules/ws"))
            KORV_NEEDS_PEER("the npm package ws is not installed in tests/web/node (scripts/install-deps)");
        ASSERT_TRUE(fs::exists(kSimDevice)) << "sim-device not built";
        dir = korvtest::makeSharedTempDir("gateway-services");
        ASSERT_FALSE(dir.empty());
        bed = std::make_unique<korvtest::NetTestbed>();
        serverSide = &bed->addNamespace("gwssrv");
        gatewaySide = &bed->addNamespace("gwsgw");
        veth = bed->connect(*serverSide, *gatewaySide, 171);

        const json gatewayConfig = {
            {"web", {{"enabled", false}}},
            {"device", {{"names", {{"long", "KALDOR gateway in a test namespace"}, {"short", "KALDOR"}}},
                        {"rdm", {{"device_label", "KALDOR gateway"}}},
                        {"kaldor", {{"device_type", kGatewayModel}, {"firmware_version", kGatewayVersion},
                                    {"web_version", kGatewayVersion}}}}},
            {"network", {{"interface", {{"name", veth.interfaceB}}}}},
            {"protocols", {{"kaldor", {{"enabled", true}, {"bind_address", "0.0.0.0"}, {"http_port", 80}}}}},
            // Marker scripts in place of the device's own: an accepted image runs shutdown, then update.
            {"integration", korvtest::gatewayMarkerScripts(dir)},
        };
        std::ofstream(dir + "/gateway.json") << gatewayConfig.dump(2);
        const std::string gatewayLog = dir + "/sim-device.log";
        gateway = gatewaySide->spawn({kSimDevice, "--config", dir + "/gateway.json"}, "",
                                     {"KORVRESPONDER_STATE_DIR=" + dir + "/state"}, gatewayLog);
        ASSERT_TRUE(korvtest::waitFor([&] { return test::readText(gatewayLog).find("listening on http://") != std::string::npos; },
                                      15s, 50ms))
            << test::readText(gatewayLog);

        // The catalogue where the server reads it: beside the program, naming the emulator's model with a
        // newer firmware and a web image of the same version.
        const fs::path bin = fs::path(dir) / "bin";
        const fs::path program = test::makeServerProgramCopy(bin);
        const fs::path catalogue = bin / "data" / "Firmwares";
        fs::create_directories(catalogue);
        std::ofstream(catalogue / kCatalogueFirmware, std::ios::binary) << std::string(96 * 1024, 'F');
        std::ofstream(catalogue / kCatalogueWeb, std::ios::binary) << std::string(64 * 1024, 'W');
        std::ofstream(catalogue / "config.json")
            << json{{"models", {{{"model", kGatewayModel},
                                 {"firmware", {{"path", kCatalogueFirmware}, {"version", "1.1.0"}}},
                                 {"web", {{"path", kCatalogueWeb}, {"version", kGatewayVersion}}}}}}}
                   .dump(2);
        catalogueDir = catalogue;

        root = fs::path(dir) / "root";
        logFile = root / "logs" / "korvset-server-e2e.log";
        server = serverSide->spawn({program.string(), "--sessionId", "e2e", "--no-console-log", "--listen-port",
                                    std::to_string(kPort)},
                                   "", {"KORVSET_WRITABLE_ROOT=" + root.string()}, dir + "/server.out");
        ASSERT_TRUE(test::waitForLogMessage(logFile, test::kServerListening, test::kServerStartTimeout))
            << test::readText(dir + "/server.out");
        ASSERT_EQ(request("POST", "/api/server/session/user", R"({"guest":true})").status, 200);
        const test::HttpReply rig =
            request("POST", "/api/rigs", R"({"name":"Gateways","scopeMode":"all","selectedUniverses":[]})");
        ASSERT_EQ(rig.status, 201) << rig.text;
        const test::HttpReply opened = request("POST", "/api/rig/runtime",
                                               json{{"mode", "active"}, {"rigId", rig.body.value("id", "")}}.dump());
        ASSERT_EQ(opened.status, 200) << opened.text;

        // The gateway shows up as a gateway with its settings read.
        ASSERT_TRUE(korvtest::waitFor(
            [&] {
                const json live = wsRequest("network/live", json::object());
                const json devices = live.value("/payload/data/devices"_json_pointer, json::array());
                for (const json& device : devices) {
                    if (device.value("isKaldor", false)) gatewayId = device.value("id", "");
                }
                return !gatewayId.empty();
            },
            60s, 500ms))
            << wsRequest("network/live", json::object()).dump().substr(0, 4000);
    }
    void TearDown() override {
        for (korvtest::Process& watcher : watchers) watcher = korvtest::Process();
        server = korvtest::Process();
        gateway = korvtest::Process();
        bed.reset();
        if (!dir.empty()) korvtest::finishTempDir(dir, HasFailure(), "gateway services");
    }

    test::HttpReply request(const std::string& method, const std::string& path, const std::string& body = {}) {
        return test::namespaceRequest(*serverSide, kPort, method, path, body);
    }
    std::string wsUrl() const { return "ws://127.0.0.1:" + std::to_string(kPort) + "/ws"; }
    // The gateway's name as clients list it (the live data), read back from the gateway after a write.
    std::string deviceName() {
        const json live = wsRequest("network/live", json::object());
        for (const json& device : live.value("/payload/data/devices"_json_pointer, json::array()))
            if (device.value("id", "") == gatewayId) return device.value("deviceName", std::string());
        return {};
    }
    // One WebSocket request; its reply.
    json wsRequest(const std::string& op, const json& payload) {
        const std::string out = dir + "/ws-" + std::to_string(++wsCount) + ".out";
        korvtest::Process client = serverSide->spawn(
            test::nodeScript("ws_request.js", {wsUrl(), "20000", op, payload.dump()}), "", {}, out);
        client.waitFor(30000);
        try {
            return json::parse(test::readText(out));
        } catch (const std::exception&) {
            return json{{"unparsed", test::readText(out)}};
        }
    }
    // A client subscribed to `topic` (acknowledged when this returns) that ends at the first event holding
    // `until`; every event it saw is a line of the returned trail file.
    std::string followTopic(const std::string& topic, const std::vector<std::string>& until) {
        const std::string base = dir + "/topic-" + std::to_string(++wsCount);
        std::vector<std::string> argv = test::nodeScript("ws_event.js", {wsUrl(), "300000", topic}, until);
        watchers.push_back(serverSide->spawn(argv, "", {"WS_EVENT_TRAIL=" + base + ".trail"}, base + ".out"));
        EXPECT_TRUE(korvtest::waitFor([&] { return test::readText(base + ".out").starts_with("subscribed\n"); }, 20s))
            << test::readText(base + ".out");
        return base + ".trail";
    }
    static std::vector<json> trailEvents(const std::string& trail) {
        std::vector<json> events;
        for (const json& line : test::readJsonLines(trail))
            if (line.is_object()) events.push_back(line.value("payload", json::object()));
        return events;
    }
    // The session-state lines the server logged for the gateway.
    std::vector<std::string> sessionStates() {
        std::vector<std::string> states;
        for (const json& line : test::readJsonLines(logFile)) {
            const std::string message = line.is_object() ? line.value("message", "") : "";
            if (message.starts_with("Firmware update session state device=" + gatewayId)) states.push_back(message);
        }
        return states;
    }
    bool sessionEnded(const std::string& resultAndMessage, std::chrono::seconds within) {
        return korvtest::waitFor(
            [&] {
                for (const std::string& state : sessionStates())
                    if (state.find(resultAndMessage) != std::string::npos) return true;
                return false;
            },
            within, 250ms);
    }
    size_t countMessages(const std::string& message) {
        size_t count = 0;
        for (const json& line : test::readJsonLines(logFile)) count += line.is_object() && line.value("message", "") == message;
        return count;
    }
    // The log times (seconds since the epoch) of the lines with this message.
    std::vector<double> messageTimes(const std::string& message) {
        std::vector<double> times;
        for (const json& line : test::readJsonLines(logFile))
            if (line.is_object() && line.value("message", "") == message) times.push_back(logSeconds(line));
        return times;
    }
    // The stored copies of the emulator whose names end with `suffix`, as their contents.
    std::vector<std::string> storedImages(const std::string& suffix) {
        std::vector<std::string> images;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir + "/update/incoming", ec))
            if (entry.path().filename().string().ends_with(suffix)) images.push_back(test::readText(entry.path()));
        return images;
    }
    bool spoolEmpty() {
        std::error_code ec;
        return fs::is_empty(root / "uploads" / "kaldor", ec) || !fs::exists(root / "uploads" / "kaldor");
    }
    // curl's streamed upload of `file` to one of the gateway upload routes; the reply and its status.
    std::string curlUpload(const std::string& route, const std::string& file) {
        return serverSide->exec({"curl", "-sS", "-m", "60", "-F", "file=@" + file, "-w", "\n%{http_code}",
                                 "http://127.0.0.1:" + std::to_string(kPort) + "/api/device/" + gatewayId + route})
            .output;
    }

    static constexpr std::uint16_t kPort = 3081;
    static constexpr const char* kPaused = "Paused outgoing device traffic for firmware update session";
    static constexpr const char* kResumed = "Resumed outgoing device traffic after firmware update session";
    std::string dir;
    std::unique_ptr<korvtest::NetTestbed> bed;
    korvtest::NetNamespace* serverSide = nullptr;
    korvtest::NetNamespace* gatewaySide = nullptr;
    korvtest::VethLink veth;
    korvtest::Process gateway;
    korvtest::Process server;
    std::vector<korvtest::Process> watchers;
    fs::path root;
    fs::path logFile;
    fs::path catalogueDir;
    std::string gatewayId;
    int wsCount = 0;
};

}  // namespace

TEST_F(GatewayServicesProgram, PropertyOperationsOverHttpAndWebSocket) {
    const std::string path = "/api/device/" + gatewayId + "/kaldor";
    test::HttpReply reply = request("POST", path, R"({"settings":{"deviceName":"Stage left"}})");
    ASSERT_EQ(reply.status, 200) << reply.text;
    EXPECT_FALSE(reply.body.value("deviceWillDisconnect", false)) << reply.text;
    EXPECT_TRUE(korvtest::waitFor([&] { return deviceName() == "Stage left"; }, 20s, 250ms)) << deviceName();

    struct Refusal {
        const char* body;
        int status;
        const char* message;  // contained in the reply
    };
    const Refusal refusals[] = {
        {R"({"settings":{"deviceName":"x"},"runCue":{"cueNumber":1}})", 400, "Exactly one Kaldor property operation is required"},
        {R"({"runCue":"x"})", 400, ""},
        {R"({"cueOption":{"cueNumber":1,"name":"thirteen-char"}})", 400, "must be at most 12 characters long"},
        {R"({"cueSettings":{}})", 403, "Cue settings are unavailable for this product"},
    };
    for (const Refusal& r : refusals) {
        reply = request("POST", path, r.body);
        EXPECT_EQ(reply.status, r.status) << r.body << " " << reply.text;
        EXPECT_NE(reply.text.find(r.message), std::string::npos) << r.body << " " << reply.text;
    }
    EXPECT_EQ(deviceName(), "Stage left") << "a refused body changes nothing";
    reply = request("POST", "/api/device/00000000-0000-4000-8000-0000000000aa/kaldor", R"({"settings":{"deviceName":"x"}})");
    EXPECT_EQ(reply.status, 404) << reply.text;

    // The same through the WebSocket operations.
    json ws = wsRequest("device/update/kaldor/settings", {{"deviceId", gatewayId}, {"settings", {{"deviceName", "Stage right"}}}});
    EXPECT_EQ(ws.value("type", ""), "response") << ws.dump();
    EXPECT_TRUE(korvtest::waitFor([&] { return deviceName() == "Stage right"; }, 20s, 250ms)) << deviceName();

    // The batch: per-device answers in its lists, a request over the bound refused as a whole; the REST
    // route keeps its 501.
    ws = wsRequest("server/kaldor/firmware-update-batch", {{"deviceIds", {"abc", "abc"}}});
    EXPECT_EQ(ws.value("type", ""), "response") << ws.dump();
    EXPECT_EQ(ws.dump().find("invalid_uuid") != std::string::npos, true) << ws.dump();
    ws = wsRequest("server/kaldor/firmware-update-batch", {{"deviceIds", std::vector<std::string>(1001, gatewayId)}});
    EXPECT_EQ(ws.value("type", ""), "error") << ws.dump().substr(0, 400);
    EXPECT_NE(ws.dump().find("INTERNAL_ERROR"), std::string::npos) << ws.dump().substr(0, 400);
    EXPECT_EQ(request("POST", "/api/server/kaldor/firmware-update-batch", R"({"deviceIds":["abc"]})").status, 501);
}

// A firmware image and then a web-interface image streamed through the server: each reaches the emulator
// byte for byte and is confirmed in a quiet session, during which the server sends no ArtPoll; traffic
// resumes afterwards and no spool file is left.
TEST_F(GatewayServicesProgram, StreamedUploadsAreConfirmedInQuietSessions) {
    const std::string capture = dir + "/server-side.pcapng";
    korvtest::Process dumpcap = korvtest::startCapture(*serverSide, veth.interfaceA, capture, dir + "/dumpcap.log");
    // Every event of the quiet session topic through the whole test (no event ends the watch).
    const std::string quietTrail = followTopic("server/firmware-update-session", {"watching=\"to the end\""});

    struct Upload {
        const char* route;
        const char* name;
        char fill;
        bool disconnects;  // a new firmware restarts the gateway; a web interface does not
        const char* confirmed;
    };
    const Upload uploads[] = {
        {"/kaldor/firmware-upload", "fw.bin", 'f', true, "result=success message=Firmware update confirmed."},
        {"/kaldor/web-interface-upload", "web.bin", 'w', false, "result=success message=Web interface update confirmed."},
    };
    size_t sessions = 0;
    for (const Upload& u : uploads) {
        SCOPED_TRACE(u.route);
        const std::string image = dir + "/" + u.name;
        std::ofstream(image, std::ios::binary) << std::string(256 * 1024, u.fill);
        const std::string reply = curlUpload(u.route, image);
        ASSERT_NE(reply.find("\n200"), std::string::npos) << reply;
        EXPECT_EQ(reply.find("\"deviceWillDisconnect\":true") != std::string::npos, u.disconnects) << reply;
        ++sessions;
        EXPECT_TRUE(korvtest::waitFor([&] { return countMessages(kPaused) >= sessions; }, 10s));
        EXPECT_TRUE(korvtest::waitFor([&] { return countMessages(kResumed) >= sessions; }, 240s, 250ms));
        EXPECT_TRUE(sessionEnded(u.confirmed, 5s)) << ::testing::PrintToString(sessionStates());
        EXPECT_EQ(storedImages(std::string("_") + u.name), std::vector<std::string>{test::readText(image)})
            << "the emulator stores the very bytes curl sent, under " << dir << "/update/incoming";
        EXPECT_TRUE(korvtest::waitFor([&] { return spoolEmpty(); }, 10s)) << "a spool file is left";
    }
    // Each quiet session showed its one item, the gateway's, and both ended.
    const std::vector<json> quietEvents = trailEvents(quietTrail);
    ASSERT_FALSE(quietEvents.empty()) << "no quiet session event";
    std::set<std::string> itemFiles;
    for (const json& event : quietEvents) {
        const json items = event.value("items", json::array());
        EXPECT_LE(items.size(), 1u) << event.dump();
        for (const json& item : items) {
            EXPECT_EQ(item.value("deviceId", ""), gatewayId) << event.dump();
            itemFiles.insert(item.value("firmwareFilename", "") + item.value("webFilename", ""));
        }
    }
    EXPECT_EQ(itemFiles, (std::set<std::string>{"fw.bin", "web.bin"})) << test::readText(quietTrail);
    EXPECT_FALSE(quietEvents.back().value("active", true)) << test::readText(quietTrail);

    // Art-Net polls resume after the last session (a discovery window opens), and none leaves the server
    // while a session holds its traffic.
    const std::vector<double> paused = messageTimes(kPaused);
    const std::vector<double> resumed = messageTimes(kResumed);
    ASSERT_EQ(paused.size(), 2u);
    ASSERT_EQ(resumed.size(), 2u);
    const auto polls = [&] {
        std::vector<double> times;
        std::istringstream lines(korvtest::tsharkOutput(
            capture, "-Y 'ip.src == " + veth.addressA + " && artnet.header.opcode == 0x2000' -T fields -e frame.time_epoch"));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) times.push_back(std::stod(line));
        return times;
    };
    EXPECT_TRUE(korvtest::waitFor([&] { return !polls().empty() && polls().back() > resumed.back(); }, 30s, 500ms))
        << "no ArtPoll after the last session";
    korvtest::stopCapture(dumpcap, capture);
    for (size_t i = 0; i < paused.size(); ++i) {
        ASSERT_GT(paused[i], 0) << "log times unreadable";
        for (const double poll : polls())
            // The log time of a line is taken when it is written: a poll sent just before the pause or just
            // after the resume may sit within a few milliseconds of it.
            EXPECT_FALSE(poll > paused[i] + 0.05 && poll < resumed[i] - 0.05)
                << "ArtPoll at " << std::fixed << poll << " during the session " << paused[i] << " .. " << resumed[i];
    }
}

// The automatic upgrade from the catalogue: the newer firmware, then, once it is confirmed and the gateway
// has settled, the web interface under the same request; the firmware-state topic follows every phase.
TEST_F(GatewayServicesProgram, AutomaticUpgradeFromTheCatalogue) {
    // The gateway's model comes with its settings, which the server reads while a client shows them (a
    // client that keeps its demand open, as a details view does).
    watchers.push_back(serverSide->spawn(
        test::nodeScript("ws_exchange.js", {wsUrl(), "300000", "1000",
                                            json{{"id", "details"}, {"type", "request"}, {"op", "device/kaldor/request-endpoints"},
                                                 {"payload", {{"deviceId", gatewayId}, {"endpoints", {"Settings"}}}}}
                                                .dump()}),
        "", {}, dir + "/demand.out"));
    ASSERT_TRUE(korvtest::waitFor(
        [&] {
            return wsRequest("device/details/request", {{"deviceId", gatewayId}}).dump().find("\"deviceType\":\"" + kGatewayModel + "\"") !=
                   std::string::npos;
        },
        30s, 500ms))
        << wsRequest("device/details/request", {{"deviceId", gatewayId}}).dump().substr(0, 3000) << test::readText(dir + "/demand.out");

    const std::string trail =
        followTopic("device/firmware-state/" + gatewayId, {"phase=\"completed\"", "result=\"success\""});
    const test::HttpReply reply = request("POST", "/api/device/" + gatewayId + "/firmware-update");
    ASSERT_EQ(reply.status, 200) << reply.text;
    const std::string requestId = reply.body.value("requestId", "");
    ASSERT_FALSE(requestId.empty()) << reply.text;
    EXPECT_TRUE(reply.body.value("deviceWillDisconnect", false)) << reply.text;
    // Firmware, 30 s settling, web: both halves confirmed within the confirmation limits.
    EXPECT_EQ(watchers.back().waitFor(300000), 0) << test::readText(trail);

    std::vector<std::string> phases;
    for (const json& event : trailEvents(trail)) {
        if (event.value("requestId", "").empty()) continue;
        EXPECT_EQ(event.value("requestId", ""), requestId) << event.dump();
        const std::string phase = event.value("phase", "");
        if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    }
    // In this order; a phase may also show "rebooting" between them while the gateway is away.
    const std::vector<std::string> expected = {"uploading", "confirming", "settling", "web_uploading", "web_confirming", "completed"};
    size_t next = 0;
    for (const std::string& phase : phases)
        if (next < expected.size() && phase == expected[next]) ++next;
    EXPECT_EQ(next, expected.size()) << ::testing::PrintToString(phases);

    EXPECT_EQ(storedImages("_" + kCatalogueFirmware), std::vector<std::string>{test::readText(catalogueDir / kCatalogueFirmware)});
    EXPECT_EQ(storedImages("_" + kCatalogueWeb), std::vector<std::string>{test::readText(catalogueDir / kCatalogueWeb)});
    EXPECT_TRUE(korvtest::waitFor([&] { return countMessages(kResumed) == 1; }, 20s));
    EXPECT_EQ(countMessages(kPaused), 1u) << "one quiet session for both halves";
    EXPECT_TRUE(fs::exists(catalogueDir / kCatalogueFirmware)) << "the catalogue's images stay";
}

// An abort while the image is on its way (the link slowed to a crawl): the device's session and the quiet
// session both end "Update aborted by user.", traffic resumes and no spool file remains.
TEST_F(GatewayServicesProgram, AnAbortMidUploadEndsBothSessions) {
    const korvtest::CommandResult shaped = serverSide->exec(
        {"tc", "qdisc", "add", "dev", veth.interfaceA, "root", "tbf", "rate", "1mbit", "burst", "16kb", "latency", "2s"});
    ASSERT_EQ(shaped.exitCode, 0) << shaped.output;
    const std::string trail = followTopic("device/firmware-state/" + gatewayId, {"result=\"failure\""});
    const std::string sessionTrail = followTopic("server/firmware-update-session", {"active=false"});

    const std::string image = dir + "/big.bin";
    std::ofstream(image, std::ios::binary) << std::string(4 * 1024 * 1024, 'b');  // about 35 s at 1 Mbit/s
    const std::string reply = curlUpload("/kaldor/firmware-upload", image);
    ASSERT_NE(reply.find("\n200"), std::string::npos) << reply;
    const json body = json::parse(reply.substr(0, reply.rfind('\n')), nullptr, false);
    const std::string sessionId = body.is_object() ? body.value("requestId", "") : "";
    ASSERT_FALSE(sessionId.empty()) << reply;
    ASSERT_TRUE(korvtest::waitFor(
        [&] {
            for (const json& event : trailEvents(trail))
                if (event.value("stage", "") == "uploading" && event.value("progress", 0) > 0) return true;
            return false;
        },
        60s, 200ms))
        << test::readText(trail);

    const json aborted = wsRequest("server/firmware-update-session/abort", {{"sessionId", sessionId}});
    EXPECT_EQ(aborted.value("/payload/aborted"_json_pointer, false), true) << aborted.dump();
    EXPECT_EQ(watchers[0].waitFor(30000), 0) << test::readText(trail);
    EXPECT_EQ(watchers[1].waitFor(30000), 0) << test::readText(sessionTrail);
    const std::vector<json> events = trailEvents(trail);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().value("message", ""), "Update aborted by user.") << events.back().dump();
    EXPECT_TRUE(sessionEnded("result=failure message=Update aborted by user.", 5s));
    EXPECT_TRUE(korvtest::waitFor([&] { return countMessages(kResumed) == 1; }, 20s));
    EXPECT_TRUE(korvtest::waitFor([&] { return spoolEmpty(); }, 20s)) << "a spool file is left";
}
