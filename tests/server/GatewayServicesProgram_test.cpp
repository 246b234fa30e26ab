// The gateway services of the production server, tried as a user would: the server in a test-bed
// namespace with a rig open in active mode, an emulated gateway (sim-device with its gateway listener on
// port 80 and "KALDOR" in its names) in another; property writes over curl and the WebSocket, then a
// streamed firmware upload that the emulator stores and the server confirms.
// Under CI a peer test that cannot run fails with its reason.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/testbed/NetTestbed.h"
#include "server/ProgramRun.h"
#include "server/TestbedHttp.h"
#include "support/FilesAndWaits.h"
#include "support/GatewayScripts.h"
#include "support/Peers.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string kSimDevice = std::string(KORV_BINARY_DIR) + "/tests/tools/sim-device";

class GatewayServicesProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string reason = korvtest::NetTestbed::skipReason(); !reason.empty()) KORV_NEEDS_PEER(reason);
        if (const std::string reason = korvtest::missingProgram({"curl", "node"}); !reason.empty())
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
                        {"rdm", {{"device_label", "KALDOR gateway"}}}}},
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

        root = fs::path(dir) / "root";
        logFile = root / "logs" / "korvset-server-e2e.log";
        server = serverSide->spawn({test::kServer, "--sessionId", "e2e", "--no-console-log", "--listen-port",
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
        server = korvtest::Process();
        gateway = korvtest::Process();
        bed.reset();
        if (!dir.empty()) korvtest::finishTempDir(dir, HasFailure(), "gateway services");
    }

    test::HttpReply request(const std::string& method, const std::string& path, const std::string& body = {}) {
        return test::namespaceRequest(*serverSide, kPort, method, path, body);
    }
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
            test::nodeScript("ws_request.js", {"ws://127.0.0.1:" + std::to_string(kPort) + "/ws", "20000", op, payload.dump()}),
            "", {}, out);
        client.waitFor(30000);
        try {
            return json::parse(test::readText(out));
        } catch (const std::exception&) {
            return json{{"unparsed", test::readText(out)}};
        }
    }

    static constexpr std::uint16_t kPort = 3081;
    std::string dir;
    std::unique_ptr<korvtest::NetTestbed> bed;
    korvtest::NetNamespace* serverSide = nullptr;
    korvtest::NetNamespace* gatewaySide = nullptr;
    korvtest::VethLink veth;
    korvtest::Process gateway;
    korvtest::Process server;
    fs::path root;
    fs::path logFile;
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

// Needs the gateway runner's upload: a streamed image reaches the emulator and is confirmed.
TEST_F(GatewayServicesProgram, StreamedFirmwareUploadIsConfirmed) {
    const std::string image = dir + "/fw.bin";
    std::ofstream(image, std::ios::binary) << std::string(256 * 1024, 'f');
    const korvtest::CommandResult upload = serverSide->exec(
        {"curl", "-sS", "-m", "60", "-F", "file=@" + image, "-w", "\n%{http_code}",
         "http://127.0.0.1:" + std::to_string(kPort) + "/api/device/" + gatewayId + "/kaldor/firmware-upload"});
    ASSERT_NE(upload.output.find("\n200"), std::string::npos) << upload.output;
    EXPECT_NE(upload.output.find("\"deviceWillDisconnect\":true"), std::string::npos) << upload.output;
    EXPECT_TRUE(test::waitForLogMessage(logFile, "Paused outgoing device traffic for firmware update session", 10s));
    EXPECT_TRUE(test::waitForLogMessage(logFile, "Resumed outgoing device traffic after firmware update session", 240s));
    bool confirmed = false;
    for (const json& line : test::readJsonLines(logFile)) {
        const std::string message = line.value("message", "");
        confirmed |= message.find("Firmware update session state device=" + gatewayId) != std::string::npos &&
                     message.find("result=success message=Firmware update confirmed.") != std::string::npos;
    }
    EXPECT_TRUE(confirmed);
    // The emulator stored the very bytes curl sent.
    bool stored = false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir + "/update/incoming", ec))
        stored |= entry.path().filename().string().ends_with("_fw.bin") &&
                  test::readText(entry.path()) == test::readText(image);
    EXPECT_TRUE(stored) << "no stored copy of the image under " << dir << "/update/incoming";
}
