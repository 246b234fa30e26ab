// The device operations over a real WebSocket: http-harness (the production WebSocket server, router and
// DeviceWsNX over a scripted device service) and a client of the npm `ws` package, one table of
// (op, payload, expected reply) cases.
#include "support/Peers.h"
#include "web/WebTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using webtest::kHarness;
using nlohmann::json;

// http-harness in a child process, stopped with SIGTERM at the end; the constructor waits for its port.
class HarnessProcess {
public:
    // Runs the program with its standard output on a pipe and blocks until the first line arrives,
    // which is the port. If the program cannot be run, the child exits with 127, the pipe ends
    // without a line and the port becomes 0.
    explicit HarnessProcess(std::vector<std::string> args) {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            // execv takes non-const pointers, hence the cast, and needs a null pointer at the end.
            // The other pointers refer to the strings in args, which live until the exec replaces
            // the process image.
            std::vector<char*> argv{const_cast<char*>(kHarness.c_str())};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(kHarness.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent has closed its own write end by now. Otherwise the read would never see the
        // end of the pipe if the child died without printing a line.
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        // An empty line means that no port was reported; the 0 is what the test's assertion looks
        // for.
        port_ = line.empty() ? 0 : std::stoi(line);
    }
    ~HarnessProcess() { stop(); }
    // Asks the process to end, waits for it and keeps its exit code. Later calls return the stored
    // code, so a test may stop the process itself and leave the destructor nothing to do.
    int stop() {
        if (pid_ <= 0) return status_;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Forgetting the pid keeps a second call from signalling a number that the system may have
        // given to another process.
        pid_ = -1;
        // A process killed by the signal itself counts as -1; only one that catches SIGTERM and
        // exits normally can give 0.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int status_ = -1;
};

TEST(DeviceWsOverWebSocket, OperationTable) {
    if (const std::string reason = korvtest::missingProgram({"node"}); !reason.empty()) KORV_NEEDS_PEER(reason);
    if (!std::filesystem::exists(webtest::nodeDir() + "/node_modules/ws"))
        KORV_NEEDS_PEER("the npm ws package is missing: run scripts/install-deps");
    // Declared before the harness, so it is destroyed after it: the process has ended before its
    // script file is removed.
    webtest::TempDir dir;
    const std::string scriptPath = (dir.path() / "script.json").string();
    // The script sets the answers of four service methods by name: throw raises an error of the
    // given kind, value returns a reply. The unnamed stream is closed at the end of this
    // statement, so the file is complete before the process starts.
    std::ofstream(scriptPath) << json{
        {"device.deviceDeviceIdFactoryResetPost", {{"throw", "Device is in read-only mode"}, {"kind", "forbidden"}}},
        {"device.deviceDeviceIdFirmwareUpdatePost",
         {{"value",
           {{"type", "error"}, {"status", "409"}, {"message", "Device communication is paused for a firmware update"},
            {"requestId", ""}}}}},
        {"device.deviceDeviceIdDetailsGet", {{"throw", "Device not found: gone"}, {"kind", "notFound"}}},
        {"device.deviceDeviceIdRdmFtcCancelPost", {{"throw", "transfer table locked"}}},
    }.dump();
    HarnessProcess harness({"--port", "0", "--script", scriptPath, "--without", "runtime-control"});
    ASSERT_NE(harness.port(), 0);

    // The expected text for an error without a kind: "transfer table locked" from the script must
    // not reach the client.
    const std::string internal =
        "The KorvSet server could not complete the request. Please retry. If the problem continues, restart KorvSet.";
    // The expected op may be left out when the reply repeats the op of the request. Payload
    // members not listed are not compared.
    struct Case {
        std::string type;
        std::string op;
        json payload;
        json expected; // type, op and the payload members to compare
    };
    // Methods without a script entry answer with the text of their call, so these messages show
    // the arguments that arrived. The rename, for example, gained "protocol":"all" on the way. The
    // firmware case turns a returned error with status 409 into an error reply with code 409.
    const std::vector<Case> cases = {
        {"request", "device/update/device-name", {{"deviceId", "d1"}, {"deviceName", "SL"}},
         {{"type", "response"},
          {"payload", {{"message", R"(deviceDeviceIdDeviceNamePost(d1, {"deviceName":"SL","protocol":"all"}))"}}}}},
        {"request", "device/update/dmx-start-address", {{"deviceId", "d1"}, {"dmxStartAddress", 101}},
         {{"type", "response"}, {"payload", {{"message", R"(deviceDeviceIdDmxStartAddressPost(d1, {"dmxStartAddress":101}))"}}}}},
        {"request", "device/update/dmx-start-address", json::object(),
         {{"type", "error"}, {"payload", {{"code", "BAD_PAYLOAD"}, {"message", "dmxStartAddress is required"}}}}},
        {"request", "device/identify", {{"deviceId", "d1"}, {"status", "on"}},
         {{"type", "response"}, {"payload", {{"message", "deviceDeviceIdIdentifyStatusPost(d1, on)"}}}}},
        {"request", "device/reboot", {{"deviceId", 7}},
         {{"type", "error"}, {"payload", {{"code", "BAD_PAYLOAD"}, {"message", "deviceId must be string, but is number"}}}}},
        {"request", "device/factory-reset", {{"deviceId", "d1"}},
         {{"type", "error"}, {"payload", {{"code", "FORBIDDEN"}, {"message", "Device is in read-only mode"}}}}},
        {"request", "device/firmware-update", {{"deviceId", "d1"}},
         {{"type", "error"},
          {"payload", {{"code", "409"}, {"message", "Device communication is paused for a firmware update"}}}}},
        {"request", "device/details/request", {{"deviceId", "gone"}},
         {{"type", "error"}, {"op", "device/details"}, {"payload", {{"code", "NOT_FOUND"}, {"message", "Device not found: gone"}}}}},
        {"request", "device/sensors/timeline", {{"deviceId", "d1"}, {"sensorId", 4}},
         {{"type", "response"}, {"payload", {{"call", "deviceDeviceIdSensorsSensorIdTimelineGet(d1, 4)"}}}}},
        {"request", "device/rdm-ftc/files", {{"deviceId", "d1"}},
         {{"type", "response"}, {"payload", {{"call", "deviceDeviceIdRdmFtcFilesGet(d1)"}}}}},
        {"request", "device/rdm-ftc/cancel", {{"deviceId", "d1"}},
         {{"type", "error"}, {"payload", {{"code", "INTERNAL_ERROR"}, {"message", internal}}}}},
        {"request", "device/update/kaldor/run-cue", {{"deviceId", "gw"}, {"value", {{"cueNumber", 3}}}},
         {{"type", "response"}, {"payload", {{"message", R"(deviceDeviceIdKaldorPost(gw, {"runCue":{"cueNumber":3}}))"}}}}},
        {"request", "device/update/kaldor/bogus", {{"deviceId", "gw"}, {"value", 1}},
         {{"type", "error"}, {"payload", {{"code", "BAD_PAYLOAD"}, {"message", "Invalid kaldor update payload"}}}}},
        {"request", "device/update/kaldor/settings", {{"deviceId", "gw"}},
         {{"type", "error"}, {"payload", {{"code", "BAD_PAYLOAD"}, {"message", "Missing kaldor payload field: settings"}}}}},
        {"request", "device/bogus", {{"deviceId", "d1"}},
         {{"type", "error"}, {"payload", {{"code", "UNKNOWN_OP"}, {"message", "Unknown device WS operation"}}}}},
        {"request", "device/kaldor/request-endpoints", {{"deviceId", "gw"}, {"endpoints", {"Cues", "Cues", "Bogus", 7}}},
         {{"type", "response"}, {"payload", {{"ack", "request"}}}}},
        {"request", "device/kaldor/request-endpoints", {{"deviceId", "gw"}, {"endpoints", {"cues"}}, {"priority", "high"}},
         {{"type", "error"}, {"payload", {{"code", "BAD_PAYLOAD"}, {"message", "Invalid Kaldor endpoint demand priority"}}}}},
        {"request", "device/details/release", json::object(), {{"type", "response"}, {"payload", {{"ack", "request"}}}}},
        {"Request", "device/reboot", {{"deviceId", "d1"}},
         {{"type", "error"}, {"payload", {{"code", "BAD_TYPE"}, {"message", "Unsupported message type"}}}}},
        {"subscribe", "device/firmware-state/gw-1", nullptr, {{"type", "response"}, {"payload", {{"ack", "subscribe"}}}}},
    };
    // Every step names client 0, so all cases share one connection and one session.
    json steps = json::array({json{{"c", 0}, {"open", true}}});
    // The index becomes the message id: 20 cases send t0 to t19, and with the firmware event 21
    // messages are awaited.
    for (size_t i = 0; i < cases.size(); ++i) {
        json envelope = {{"id", "t" + std::to_string(i)}, {"type", cases[i].type}, {"op", cases[i].op}};
        // A null payload leaves the member out of the envelope, as in the subscribe case.
        if (!cases[i].payload.is_null()) envelope["payload"] = cases[i].payload;
        steps.push_back(json{{"c", 0}, {"send", envelope.dump()}});
    }
    // One reply per case, and the firmware snapshot after the last subscription.
    steps.push_back(json{{"c", 0}, {"await", cases.size() + 1}, {"ms", 10000}});
    steps.push_back(json{{"c", 0}, {"close", true}});
    // The steps pass through a file because the JSON is full of quotes. The shell does not
    // interpret the result of $(cat ...) inside double quotes again, so node gets it unchanged as
    // one argument.
    const std::string stepsPath = (dir.path() / "steps.json").string();
    std::ofstream(stepsPath) << steps.dump();
    const auto run = webtest::runCommand("node " + webtest::nodeDir() + "/ws_script.js ws://127.0.0.1:" +
                                         std::to_string(harness.port()) + "/ws \"$(cat " + stepsPath + ")\"");
    // Parsing without exceptions gives a discarded value for bad text, so the assertion can print
    // what node really wrote.
    const json summary = json::parse(run.output, nullptr, false);
    ASSERT_TRUE(summary.is_object()) << run.output;

    std::map<std::string, json> byId;
    std::vector<json> events;
    // Replies are looked up by id, so their order does not matter. Events carry an empty id and
    // are collected apart.
    for (const auto& text : summary["clients"][0]["messages"]) {
        json message = json::parse(text.get<std::string>());
        if (message["id"] == "") events.push_back(message);
        else byId[message["id"].get<std::string>()] = message;
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.type + " " + c.op + " " + c.payload.dump());
        const auto found = byId.find("t" + std::to_string(i));
        ASSERT_NE(found, byId.end()) << summary.dump();
        const json& reply = found->second;
        EXPECT_EQ(reply["type"], c.expected["type"]) << reply.dump();
        // Falls back to the op of the request; only the details case names another one, as
        // device/details/request is answered as device/details.
        EXPECT_EQ(reply["op"], c.expected.value("op", c.op));
        for (const auto& [key, value] : c.expected["payload"].items()) EXPECT_EQ(reply["payload"][key], value) << reply.dump();
    }
    // Just the firmware subscription may cause an event; the requests must not push one.
    ASSERT_EQ(events.size(), 1u) << summary.dump();
    EXPECT_EQ(events[0]["op"], "device/firmware-state/gw-1");
    EXPECT_EQ(events[0]["payload"]["deviceId"], "gw-1");
    EXPECT_EQ(events[0]["payload"]["stage"], "idle");
    // Stopping here and not in the destructor lets the test see the exit code: 0 means that the
    // program ended in an orderly way on SIGTERM.
    EXPECT_EQ(harness.stop(), 0);
}

} // namespace
