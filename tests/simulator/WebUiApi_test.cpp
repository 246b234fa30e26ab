// The simulated device's web UI API over HTTP on loopback: a hosted device (manual clock, recording
// sockets) whose web UI server the test starts on 127.0.0.1 with a port of the system's choice, its
// configuration in a file of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "artnet/ArtNetNodeManager.h"
#include "devicemodel/NameTables.h"
#include "llrp/LlrpResponderManager.h"
#include "simulator/RdmCommandLog.h"
#include "simulator/ResponderArtNetDeviceInfoManager.h"
#include "simulator/WebUiAssets.h"
#include "support/Eventually.h"
#include "support/RawHttpClient.h"
#include "HostedDeviceSupport.h"
#include "SimulatorTestSupport.h"

namespace {

using nlohmann::json;
using korvtest::RawClient;
namespace fs = std::filesystem;

// The object text with a member "x" nested `depth` arrays deep in front of its own members: far past
// what the web UI accepts, and deep enough that a recursive dump of it would exhaust the stack.
std::string withDeepMember(const std::string& objectText, std::size_t depth = 100000) {
    // The nested arrays are built as text, so the test itself holds no JSON value that deep. The
    // text handed in must contain a '{'; the new member goes straight after the first one.
    const std::size_t open = objectText.find('{');
    // Decides whether a comma must follow the new member. In "{}" the first character after the
    // brace that isn't a space is the closing brace, so the object is empty and gets no comma; in
    // {"enabled":true} it is a quote at index 1, well before the '}', so a comma is added. Without
    // this the empty case would end in ",}" and be refused for bad syntax instead of depth.
    const bool empty = objectText.find_first_not_of(" \t\r\n", open + 1) == objectText.find('}', open);
    return objectText.substr(0, open + 1) + "\"x\":" + std::string(depth, '[') + std::string(depth, ']') +
           (empty ? "" : ",") + objectText.substr(open + 1);
}

// One reply as the tests compare it. A default-constructed value, with status 0, stands for a
// reply that could not be read, and so fails a status check instead of crashing the test.
struct WebCall {
    int status = 0;
    std::string body;
    std::string contentType;
    std::string contentEncoding;
    // The last argument turns exceptions off: a body that isn't JSON gives a discarded value, for
    // which is_object() is false.
    json document() const { return json::parse(body, nullptr, false); }
    std::string error() const {
        const json parsed = document();
        return parsed.is_object() && parsed.contains("error") ? parsed["error"].get<std::string>() : "<none>";
    }
};

// Reads in binary mode, so that comparing two results compares the exact bytes on disk with no
// translation of line ends. A file that cannot be opened reads as an empty string.
std::string webUiFileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every test that sends requests calls startDevice() first, since call() needs the port of a
// running server and fileDocument() needs configPath. The test of the refused port combination
// builds the device itself and uses neither.
class WebUiApiTest : public simtest::HostedDeviceTest {
protected:
    // The embedded default with the web UI on loopback (port of the system's choice), written to a file
    // the device loads from; `edit` changes the document first.
    void startDevice(const std::function<void(json&)>& edit = {}) {
        json document = json::parse(responder::defaultConfigDocument());
        document["web"]["enabled"] = true;
        // Port 0 makes the system pick a free port, so tests running side by side do not collide.
        // The real number is known only after the bind and is read back through webUiPort().
        document["web"]["port"] = 0;
        document["web"]["bind_address"] = "127.0.0.1";
        document["integration"]["ip_request_file_path"] = (dir / "ip").string();
        // Runs after the test's defaults are set, so an edit can override them, and before the
        // file is written, so the file and the loaded configuration come from the same document.
        if (edit) edit(document);
        configPath = dir / "device.json";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the device starts.
        std::ofstream(configPath) << document.dump(2) << "\n";
        std::ostringstream errors;
        // The loader gets the document from memory and the path beside it. Saves made through the
        // web UI later land in the file at that path, which is what the configuration tests read
        // back.
        auto config = ResponderConfig::loadFromJson(document, configPath.string(), errors);
        // ASSERT_ macros return from the enclosing function, which is why startDevice() returns
        // void. A failure here leaves startDevice() only; the calling test goes on to its next
        // statement.
        ASSERT_TRUE(config) << errors.str();
        start(*config);
        app->startWebUiServer();
        // The server may not be listening yet when startWebUiServer() returns, so this polls until
        // a port is reported. call() would otherwise connect to port 0.
        ASSERT_TRUE(korvtest::eventually([&] { return app->webUiPort() != 0; }));
    }

    // Sends one request over a connection of its own and waits for the reply. The request text is
    // put together by hand so that tests can send malformed bodies and repeated header fields.
    // extraHeaders goes in as it stands, so each field in it must end with its own "\r\n".
    WebCall call(const std::string& method, const std::string& path, const std::string& body = {},
                 const std::string& extraHeaders = {}) {
        RawClient client(app->webUiPort());
        std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                              extraHeaders;
        // PUT and POST state their length even when the body is empty, giving "Content-Length: 0".
        // GET, HEAD and DELETE without a body send neither field.
        if (!body.empty() || method == "PUT" || method == "POST")
            request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        request += "\r\n" + body;
        client.send(request);
        // A reply to HEAD may state a Content-Length but carries no body, so the reader has to be
        // told not to wait for one.
        const auto response = client.readResponse(method == "HEAD");
        if (!response) return {};
        // Aggregate initialization: the order here must follow the order of the fields in WebCall.
        return {response->status, response->body, response->header("content-type"),
                response->header("content-encoding")};
    }

    // Reads the disk anew on each call, so a test sees what a save really wrote. Text that isn't
    // valid JSON makes the parse throw and fails the test.
    json fileDocument() const { return json::parse(webUiFileText(configPath)); }
    // The key comes from the UID the running fixture has, which need not be the UID written in the
    // configuration file. The index counts the fixtures in the order of app->fixtures().
    std::string fixtureKey(size_t index) const {
        return responder::uidKey(app->fixtures()[index]->deviceInfo.getLocalDevice().uid);
    }

    fs::path configPath;
};

// ---- /api/runtime ----

TEST_F(WebUiApiTest, RuntimeRoutesAnswerAsTheTableSays) {
    startDevice();
    struct Case {
        std::string method, path, body;
        int status;
        std::string error;  // empty: a state document
    };
    // The rows also fix the order of the checks. "not json" sent to sig-net gives 404, so the
    // protocol name is looked up before the body is parsed; "{" sent to artnet gives 400. A baud
    // of 0 has the right type and fails only as a setting, while -1, 1.5 and "12" already fail the
    // type check, each with its own message.
    const Case cases[] = {
        {"PUT", "/api/runtime/protocols/sig-net", "not json", 404, "Unknown protocol"},
        {"PUT", "/api/runtime/protocols/", "{\"enabled\":true}", 404, "Unknown protocol"},
        {"PUT", "/api/runtime/protocols/artnet", "{", 400, "Invalid JSON body"},
        {"PUT", "/api/runtime/protocols/artnet", "{\"enabled\":1}", 400, "Expected JSON object with boolean 'enabled'"},
        {"PUT", "/api/runtime/protocols/artnet", "[true]", 400, "Expected JSON object with boolean 'enabled'"},
        {"PUT", "/api/runtime/protocols/Kaldor", "{\"enabled\":true}", 409, "Protocol is disabled by configuration"},
        {"PUT", "/api/runtime/wire", "{\"baud\":0}", 400, "Invalid wire simulation settings"},
        {"PUT", "/api/runtime/wire", "{\"baud\":-1}", 400, "Timing fields must be unsigned integers"},
        {"PUT", "/api/runtime/wire", "{\"baud\":1.5}", 400, "Timing fields must be unsigned integers"},
        // Refused, never cut to its low 32 bits (4294967296 would become 0, 4294967297 a baud of 1).
        {"PUT", "/api/runtime/wire", "{\"baud\":4294967297}", 400, "Timing fields must be unsigned integers"},
        {"PUT", "/api/runtime/wire", "{\"mab_us\":\"12\"}", 400, "Timing fields must be unsigned integers"},
        {"PUT", "/api/runtime/wire", "{\"collision_policy\":\"Queue-New\",\"queue_limit\":0}", 400,
         "Invalid wire simulation settings"},
        {"PUT", "/api/runtime/wire", "{\"enabled\":\"yes\"}", 400, "Field 'enabled' must be boolean"},
        {"PUT", "/api/runtime/wire", "{\"collision_policy\":3}", 400, "Field 'collision_policy' must be a string"},
        {"PUT", "/api/runtime/wire", "{\"collision_policy\":\"sideways\"}", 400, "Invalid collision_policy"},
        {"PUT", "/api/runtime/wire", "[]", 400, "Expected JSON object"},
        {"PUT", "/api/runtime/wire", "{x", 400, "Invalid JSON body"},
        {"PUT", "/api/runtime/wire", withDeepMember("{}"), 400, "Invalid JSON body"},
        {"PUT", "/api/runtime/protocols/artnet", withDeepMember("{\"enabled\":true}"), 400, "Invalid JSON body"},
        {"GET", "/api/runtime/wire", "", 405, "Method Not Allowed"},
        {"POST", "/api/runtime", "{}", 405, "Method Not Allowed"},
        {"GET", "/api/runtimes", "", 405, "Method Not Allowed"},
        {"GET", "/api/runtime/protocols/", "", 405, "Method Not Allowed"},
        // Failure injection is off in the default: its routes fall through to the runtime API.
        {"PUT", "/api/runtime/inject/failure", "{\"target\":\"rdm:0x0082\",\"mode\":\"nack\"}", 405,
         "Method Not Allowed"},
        {"DELETE", "/api/runtime/inject", "", 405, "Method Not Allowed"},
        {"POST", "/api/runtime/inject/reset", "", 405, "Method Not Allowed"},
        {"PUT", "/api/runtime/wire", "{}", 200, ""},
        {"GET", "/api/runtime", "", 200, ""},
    };
    // Taken before the first request, so that the checks after the loop can show that the refused
    // rows changed nothing.
    const auto before = app->wireTiming().config();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
        const WebCall reply = call(c.method, c.path, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.contentType, "application/json; charset=utf-8");
        ASSERT_FALSE(reply.body.empty());
        EXPECT_EQ(reply.body.back(), '\n');
        if (!c.error.empty()) {
            // Compares the whole text, not the parsed value: the two-space indentation and the
            // final newline are part of what is expected.
            EXPECT_EQ(reply.body, json({{"error", c.error}}).dump(2) + "\n");
        } else {
            // Both rows that succeed, the PUT with an empty object and the plain GET, answer with
            // the full state document. The baud is still the starting one, since "{}" names no
            // field to change.
            const json state = reply.document();
            EXPECT_TRUE(state["protocols"]["artnet"]["enabled"].get<bool>());
            EXPECT_FALSE(state["protocols"]["kaldor"]["configured"].get<bool>());
            EXPECT_EQ(state["port_conflicts"], json::array());
            EXPECT_EQ(state["wire"]["baud"], before.baud);
        }
    }
    // Nothing a refused request carried was stored.
    EXPECT_EQ(app->wireTiming().config().baud, before.baud);
    EXPECT_EQ(app->wireTiming().config().collision_policy, before.collision_policy);
}

TEST_F(WebUiApiTest, RuntimeSwitchesReachTheStacksAndTheWire) {
    startDevice();
    // The name is accepted in upper case, though the state document spells it "llrp".
    WebCall reply = call("PUT", "/api/runtime/protocols/LLRP", "{\"enabled\":false}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_FALSE(reply.document()["protocols"]["llrp"]["enabled"].get<bool>());
    // `configured` reports what the configuration allows and `enabled` the runtime switch.
    // Switching off must leave the first alone, or the protocol could not be switched on again.
    EXPECT_TRUE(reply.document()["protocols"]["llrp"]["configured"].get<bool>());
    // Asks the stack itself, because the state document alone would not show that the switch
    // reached it.
    EXPECT_EQ(app->llrpResponder()->mode(), ProtocolMode::Disabled);

    reply = call("PUT", "/api/runtime/protocols/Art%20Net", "{\"enabled\":false}");
    EXPECT_EQ(reply.status, 404);  // the path is not decoded: "Art%20Net" names no protocol
    // "ART-NET" here and "art_net" below both reach the protocol that the state document calls
    // "artnet": neither case nor the separator matters.
    reply = call("PUT", "/api/runtime/protocols/ART-NET", "{\"enabled\":false}");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(app->artNetNode()->mode(), ProtocolMode::Disabled);
    reply = call("PUT", "/api/runtime/protocols/art_net", "{\"enabled\":true}");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(app->artNetNode()->mode(), ProtocolMode::Active);

    // The policy is accepted in another spelling and reported as "queue_new". The limit of 4
    // travels in the same request; the same policy with a limit of 0 is refused in the table of
    // the previous test.
    reply = call("PUT", "/api/runtime/wire", "{\"collision_policy\":\"Queue-New\",\"queue_limit\":4,\"enabled\":true}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.document()["wire"]["collision_policy"], "queue_new");
    EXPECT_EQ(reply.document()["wire"]["queue_limit"], 4);
    const auto wire = app->wireTiming().config();
    EXPECT_TRUE(wire.enabled);
    EXPECT_EQ(wire.collision_policy, ResponderConfig::WireCollisionPolicy::queue_new);
    EXPECT_EQ(wire.queue_limit, 4u);
}

TEST_F(WebUiApiTest, AProtocolTheConfigurationLeavesOffCannotBeSwitched) {
    startDevice([](json& document) { document["protocols"]["llrp"]["enabled"] = false; });
    // Even `false`, which would change nothing, gets 409: the configuration is what counts, not
    // the value asked for.
    for (const char* body : {"{\"enabled\":false}", "{\"enabled\":true}"}) {
        const WebCall reply = call("PUT", "/api/runtime/protocols/llrp", body);
        EXPECT_EQ(reply.status, 409);
        EXPECT_EQ(reply.error(), "Protocol is disabled by configuration");
    }
    EXPECT_FALSE(app->runtimeState().protocolState(ResponderRuntimeState::Protocol::llrp).enabled);
}

// ---- This Part's own routes ----

TEST_F(WebUiApiTest, FailureInjectionRoutesWhenEnabled) {
    // Without this setting the inject routes answer 405, as the runtime table shows.
    startDevice([](json& document) { document["web"]["failure_injection_enabled"] = true; });
    WebCall reply = call("PUT", "/api/runtime/inject/failure", "{\"mode\":\"nack\"}");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.error(), "Required string fields: target, mode");
    EXPECT_EQ(app->failureInjector().size(), 0u);

    reply = call("PUT", "/api/runtime/inject/failure", "{\"target\":\"rdm:DEVICE_LABEL\",\"mode\":\"nack\",\"count\":2}");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.document(), json({{"ok", true}}));
    // The rule was sent under the PID's name and is found under its number, so the target is
    // normalized when it is stored. A lookup by number therefore finds rules written either way.
    EXPECT_EQ(app->failureInjector().peek("rdm:0x0082"), ResponderFailureInjector::Mode::nack);

    reply = call("DELETE", "/api/runtime/inject");
    EXPECT_EQ(reply.document(), json({{"cleared", true}}));
    EXPECT_EQ(app->failureInjector().size(), 0u);

    // Reset: rules gone, the root device stops identifying, an identifying fixture goes on.
    call("PUT", "/api/runtime/inject/failure", "{\"target\":\"rdm:0x0082\",\"mode\":\"nack\"}");
    // Set directly in the device, while the fixture below is switched through the API. Both
    // identify before the reset, so the checks after it can tell which of the two it touches.
    app->rootDevice().getLocalDevice().identify = 1;
    ASSERT_EQ(call("PUT", "/api/devices/identify", json({{"device_id", fixtureKey(0)}, {"identify", true}}).dump()).status,
              200);
    reply = call("POST", "/api/runtime/inject/reset");
    EXPECT_EQ(reply.document(), json({{"reset", true}}));
    EXPECT_EQ(app->failureInjector().size(), 0u);
    EXPECT_EQ(app->rootDevice().getLocalDevice().identify, 0);
    EXPECT_EQ(app->fixtures()[0]->deviceInfo.getLocalDevice().identify, 1);
}

TEST_F(WebUiApiTest, IdentityVersionAndCommandLog) {
    startDevice();
    WebCall reply = call("GET", "/api/artnet/identity");
    ASSERT_EQ(reply.status, 200);
    const json identity = reply.document();
    EXPECT_EQ(identity["manufacturerId"], app->config().artnet.esta_man_id);
    // Expected names come from the same tables the device is built with, so the test does not
    // depend on which IDs the default configuration holds.
    EXPECT_EQ(identity["manufacturerName"], EstaManId::to_string(app->config().artnet.esta_man_id));
    EXPECT_EQ(identity["oemId"], app->config().artnet.oem_id);
    EXPECT_EQ(identity["oemName"],
              ArtNetOemCode::to_product_name(app->config().artnet.oem_id).value_or(std::string("Unknown")));

    reply = call("GET", "/api/version");
    ASSERT_EQ(reply.status, 200);
    const json version = reply.document();
    EXPECT_FALSE(version["isRelease"].get<bool>());
    const std::string commit = version["commit"];
    // Both kinds of build must pass: one that knows its commit reports 12 characters of it and a
    // version built from them, and one that does not reports "unknown" for both.
    if (commit != "unknown") {
        EXPECT_EQ(commit.size(), 12u);
        EXPECT_EQ(version["version"], "0.0.0-dev+g" + commit);
    } else {
        EXPECT_EQ(version["version"], "unknown");
    }

    // A command to a fixture is the newest entry; entries without a port have no `port`.
    const RdmUid fixture = app->fixtures()[0]->deviceInfo.getLocalDevice().uid;
    // 0x20 is the RDM command class GET and 0x0082 the PID DEVICE_LABEL. The log gives the PID as
    // a number but the class as text.
    exchange(simtest::rdmRequest(fixture, simtest::kController, 1, 0x20, 0x0082));
    reply = call("GET", "/api/runtime/last-commands");
    ASSERT_EQ(reply.status, 200);
    const json log = reply.document();
    EXPECT_EQ(log["max_entries"], 1000);
    // Has to be an ASSERT: `log` is const, and indexing a const JSON array past its end is
    // undefined, so the lines below must not run on an empty list.
    ASSERT_FALSE(log["commands"].empty());
    EXPECT_EQ(log["commands"][0]["pid"], 0x0082);
    EXPECT_EQ(log["commands"][0]["command_class"], "GET");
    EXPECT_EQ(log["commands"][0]["port"], 1);
    // POST on a route of this Part falls through: nobody takes it, the server answers 405.
    EXPECT_EQ(call("POST", "/api/version").status, 405);
}

// ---- Configuration ----

TEST_F(WebUiApiTest, RefusedConfigurationSavesLeaveTheFileAlone) {
    startDevice();
    const std::string original = webUiFileText(configPath);
    // A copy of the valid file with a single member changed, so nothing but the integration rule
    // can be the reason for the refusal.
    json changedIntegration = fileDocument();
    changedIntegration["integration"]["factory_reset_script_path"] = "/tmp/evil.sh";
    json loud = fileDocument();
    loud["logging"]["level"] = "loud";
    // The expected text is produced by running the loader on the same document. The web UI must
    // pass that message on unaltered, and the test need not be edited when the wording changes.
    std::ostringstream loaderMessage;
    ResponderConfig::loadFromJson(loud, configPath.string(), loaderMessage);
    struct Case {
        std::string body;
        int status;
        std::string error;
    };
    // The rows go from the wrong kind of JSON value, through text that doesn't parse, to documents
    // that parse but are refused for their content. The comment row shows that the parser's option
    // to skip comments is not in use, although what remains would be an empty object.
    const Case cases[] = {
        {"[1,2]", 400, "Config must be a JSON object"},
        {"\"text\"", 400, "Config must be a JSON object"},
        {original.substr(0, original.size() / 2), 400, "Invalid JSON body"},
        {"{/* no comments */}", 400, "Invalid JSON body"},
        {loud.dump(), 400, loaderMessage.str()},
        {changedIntegration.dump(), 400, "integration settings can only be changed in the configuration file"},
        {withDeepMember(original), 400, "Invalid JSON body"},
    };
    for (const Case& c : cases) {
        // Cut to 60 characters, because the deep body alone holds over 200000.
        SCOPED_TRACE(c.body.substr(0, 60));
        const WebCall reply = call("PUT", "/api/config/raw", c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.error(), c.error);
        // Checked after each row and not once at the end, so the trace names the request that
        // touched the file.
        EXPECT_EQ(webUiFileText(configPath), original);
    }
    // The loader's message ends with a newline, and the matching row above therefore shows that
    // the reply keeps it.
    ASSERT_EQ(loaderMessage.str().back(), '\n');

    // A write that cannot happen (its temporary name is taken by a directory): 500, file unchanged.
    fs::create_directories(configPath.string() + ".tmp");
    // A valid change: it would be saved if the temporary file could be created, so the 500 can
    // come only from the write.
    json renamed = fileDocument();
    renamed["device"]["names"]["short"] = "Another";
    const WebCall reply = call("PUT", "/api/config/raw", renamed.dump());
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.error(), "Could not save config file: could not create \"" + configPath.string() + ".tmp\"");
    EXPECT_EQ(webUiFileText(configPath), original);
    // The running device still has its old name, so a save that fails must not be applied in
    // memory either.
    EXPECT_EQ(app->config().artnet.short_name, "KorvResponder");
}

TEST_F(WebUiApiTest, ASavedConfigurationAppliesAtOnceAndKeepsWhatTheFileOwns) {
    startDevice([](json& document) {
        // Three different fillers, 'a' and 'b' in the file and 'c' in the request below, show
        // afterwards which source each stored key came from.
        document["device"]["signet"]["k0_hex"] = std::string(64, 'a');
        document["device"]["signet"]["sender_key_hex"] = std::string(64, 'b');
    });
    // GET shows the file without its key members.
    const WebCall raw = call("GET", "/api/config/raw");
    ASSERT_EQ(raw.status, 200);
    // The edited document starts from what GET returned, as a client's would, so it lacks both
    // keys. The save has to put them back from the file.
    json document = raw.document();
    ASSERT_TRUE(document.is_object());
    EXPECT_FALSE(document["device"]["signet"].contains("k0_hex"));
    EXPECT_FALSE(document["device"]["signet"].contains("sender_key_hex"));

    const std::string shortName = "ABCDEFGHIJKLMNOPQRST";  // 20 characters
    document["device"]["names"]["short"] = shortName;
    document["device"]["rdm"]["device_label"] = "Renamed root";
    // This list belongs to the root device; the one under rdm_defaults is for the fixtures that
    // have none of their own. Different PIDs are used so that the checks below can tell the two
    // apart.
    document["device"]["rdm"]["disabled_pids"] = {"IDENTIFY_DEVICE"};
    document["device"]["rdm_defaults"]["disabled_pids"] = {"SENSOR_VALUE"};
    document["device"]["signet"]["k0_hex"] = std::string(64, 'c');  // never taken from a request
    // The first fixture's list on disk (DEVICE_LABEL) stays whatever the document says.
    document["device"]["artnet"]["ports"][0]["rdm_devices"][0]["disabled_pids"] = {"IDENTIFY_DEVICE"};
    const WebCall reply = call("PUT", "/api/config/raw", document.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.document(), json({{"restartRequired", false}, {"saved", true}}));

    const json file = fileDocument();
    EXPECT_EQ(file["device"]["names"]["short"], shortName);
    EXPECT_EQ(file["device"]["signet"]["k0_hex"], std::string(64, 'a'));
    EXPECT_EQ(file["device"]["signet"]["sender_key_hex"], std::string(64, 'b'));
    EXPECT_EQ(file["device"]["artnet"]["ports"][0]["rdm_devices"][0]["disabled_pids"], json({"DEVICE_LABEL"}));
    // The file keeps all 20 characters, while the Art-Net side holds 17, "ABCDEFGHIJKLMNOPQ": the
    // protocol's short name field has 18 bytes, the last of them the terminating zero.
    EXPECT_EQ(app->artNetInfoManager()->getLocalDevice().shortNameText(), shortName.substr(0, 17));
    EXPECT_EQ(rdmLabelText(app->rootDevice().getLocalDevice().deviceLabel), "Renamed root");
    // 0x1000 is IDENTIFY_DEVICE, from the root's own list, and 0x0201 below is SENSOR_VALUE, from
    // the defaults.
    EXPECT_TRUE(app->rootDevice().isPidDisabled(rdm::RDMParameterID(0x1000)));
    // Fixtures that follow the defaults take the new defaults; the one with its own list keeps it.
    EXPECT_TRUE(app->fixtures()[1]->deviceInfo.isPidDisabled(rdm::RDMParameterID(0x0201)));
    EXPECT_FALSE(app->fixtures()[0]->deviceInfo.isPidDisabled(rdm::RDMParameterID(0x0201)));
}

// ---- Devices ----

TEST_F(WebUiApiTest, DeviceRoutesAnswerAsTheTableSays) {
    startDevice();
    const std::string key = fixtureKey(0);  // three personalities
    std::string lower = key;
    // The cast matters: std::tolower is undefined for negative values, which a plain char can
    // hold.
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    // Supplies a valid device_id and one member of the caller's choice. The value is a json, so a
    // row can send the wrong type on purpose.
    auto body = [&](const char* member, const json& value) { return json({{"device_id", key}, {member, value}}).dump(); };
    struct Case {
        std::string method, path, body;
        int status;
        std::string error;
    };
    // Three different answers guard the personality. -1 and 1.5 are not unsigned integers; 0 and
    // 256 are, but lie outside 1 to 255; 4 lies inside that range, but this fixture has only
    // three. PID names must match exactly, so "device_label" is refused, and so is DISC_MUTE,
    // which cannot be switched off. Device keys are compared with their case as well, hence the
    // 404 for the lowercase one.
    const Case cases[] = {
        {"PUT", "/api/devices/identify", json({{"device_id", lower}, {"identify", true}}).dump(), 404, "Unknown device"},
        {"PUT", "/api/devices/identify", body("identify", 1), 400, "Expected device_id and identify"},
        {"PUT", "/api/devices/identify", "{\"identify\":true}", 400, "Expected device_id and identify"},
        {"PUT", "/api/devices/identify", "{", 400, "Invalid JSON body"},
        {"PUT", "/api/devices/identify", withDeepMember(body("identify", true)), 400, "Invalid JSON body"},
        {"PUT", "/api/devices/label", body("device_label", std::string(33, 'x')), 400,
         "device_label must be 32 characters or fewer"},
        {"PUT", "/api/devices/label", body("device_label", 5), 400, "Expected device_id and device_label"},
        {"PUT", "/api/devices/personality", body("personality", 0), 400, "Invalid personality"},
        {"PUT", "/api/devices/personality", body("personality", 256), 400, "Invalid personality"},
        {"PUT", "/api/devices/personality", body("personality", -1), 400, "Expected device_id and personality"},
        {"PUT", "/api/devices/personality", body("personality", 1.5), 400, "Expected device_id and personality"},
        {"PUT", "/api/devices/personality", body("personality", 4), 400, "Personality out of range for this device"},
        {"PUT", "/api/devices/rdm-pids", body("disabled_pids", json::array({"device_label"})), 400,
         "Unknown or non-toggleable PID in disabled_pids: device_label"},
        {"PUT", "/api/devices/rdm-pids", body("disabled_pids", json::array({"DISC_MUTE"})), 400,
         "Unknown or non-toggleable PID in disabled_pids: DISC_MUTE"},
        {"PUT", "/api/devices/rdm-pids", body("disabled_pids", json::array({1})), 400,
         "disabled_pids entries must be strings"},
        {"PUT", "/api/devices/rdm-pids", body("disabled_pids", "DEVICE_LABEL"), 400,
         "disabled_pids must be an array of PID names, or null"},
        {"PUT", "/api/devices/rdm-pids", json({{"device_id", key}}).dump(), 400, "Expected device_id and disabled_pids"},
        {"GET", "/api/devices/identify", "", 405, "Method Not Allowed"},
        {"POST", "/api/devices/label", "{}", 405, "Method Not Allowed"},
        {"GET", "/api/devices/", "", 405, "Method Not Allowed"},
        {"PUT", "/api/devices/other", "{}", 405, "Method Not Allowed"},
    };
    const std::string original = webUiFileText(configPath);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
        const WebCall reply = call(c.method, c.path, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.error(), c.error);
    }
    // No row may have saved anything, including the rdm-pids rows, whose successful form writes to
    // this file.
    EXPECT_EQ(webUiFileText(configPath), original);
    EXPECT_EQ(app->fixtures()[0]->deviceInfo.getLocalDevice().currentPersonality,
              app->config().artnet.ports[0].rdm_devices[0].current_personality);

    // Changes that succeed answer with the list.
    WebCall reply = call("PUT", "/api/devices/label", body("device_label", std::string(32, 'L')));
    ASSERT_EQ(reply.status, 200);
    // The length check accepts 32 characters, one fewer than the refused row above, yet the list
    // gives back 31 of them.
    EXPECT_EQ(reply.document()["devices"][0]["device_label"], std::string(31, 'L'));
    // The footprint follows the personality, as with an RDM SET (3: "2CH-Dimmer", 2 slots).
    reply = call("PUT", "/api/devices/personality", body("personality", 3));
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.document()["devices"][0]["current_personality"], 3);
    EXPECT_EQ(reply.document()["devices"][0]["dmx_footprint"], 2);
    EXPECT_EQ(app->fixtures()[0]->deviceInfo.getLocalDevice().dmxFootprint, 2);
    reply = call("PUT", "/api/devices/identify", body("identify", true));
    EXPECT_TRUE(reply.document()["devices"][0]["identify"].get<bool>());

    reply = call("GET", "/api/devices");
    ASSERT_EQ(reply.status, 200);
    const json list = reply.document();
    ASSERT_EQ(list["devices"].size(), app->fixtures().size());
    const json& first = list["devices"][0];
    // Ports and personality indexes count from 1 in the API, while the arrays in the file and in
    // the configuration count from 0.
    EXPECT_EQ(first["port"], 1);
    EXPECT_EQ(first["universe"], 0);
    ASSERT_EQ(first["personalities"].size(), 3u);
    EXPECT_EQ(first["personalities"][0]["index"], 1);
    EXPECT_EQ(first["disabled_pids"], json({"DEVICE_LABEL"}));
    // Tells a list of the fixture's own from one taken over from the defaults; the PIDs alone
    // would not show the difference.
    EXPECT_TRUE(first["disabled_pids_overridden"].get<bool>());
}

TEST_F(WebUiApiTest, DisabledPidsGoToTheFileAndTheWire) {
    startDevice();  // persistent UIDs: the fixtures' UIDs are not the ones the file writes
    const RdmUid uid = app->fixtures()[1]->deviceInfo.getLocalDevice().uid;
    const std::string key = fixtureKey(1);
    // Makes sure the test means something: if the running UID equalled the file's, a save that
    // looked for the running UID in the file would pass too.
    ASSERT_NE(app->config().artnet.ports[0].rdm_devices[1].uid.deviceId, 536870913u);

    WebCall reply = call("PUT", "/api/devices/rdm-pids",
                         json({{"device_id", key}, {"disabled_pids", {"DEVICE_LABEL", "DEVICE_LABEL"}}}).dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    // A repeated name is neither refused nor merged; the reply and the file both hold it twice, as
    // sent.
    EXPECT_EQ(reply.document()["devices"][1]["disabled_pids"], json({"DEVICE_LABEL", "DEVICE_LABEL"}));
    json file = fileDocument();
    EXPECT_EQ(file["device"]["artnet"]["ports"][0]["rdm_devices"][1]["disabled_pids"],
              json({"DEVICE_LABEL", "DEVICE_LABEL"}));
    // A controller asking for the label now gets a NACK.
    const auto replies = exchange(simtest::rdmRequest(uid, simtest::kController, 7, 0x20, 0x0082));
    ASSERT_EQ(replies.size(), 1u);
    // Byte 16 of an RDM response, counted from the start code, is its response type.
    EXPECT_EQ(replies[0][16], 0x02);  // NACK_REASON

    // Back to the defaults: the entry's own list leaves the file.
    reply = call("PUT", "/api/devices/rdm-pids", json({{"device_id", key}, {"disabled_pids", nullptr}}).dump());
    ASSERT_EQ(reply.status, 200);
    file = fileDocument();
    // null removes the member instead of writing null or an empty list. An empty list would still
    // be a list of the fixture's own and would keep the defaults from applying.
    EXPECT_FALSE(file["device"]["artnet"]["ports"][0]["rdm_devices"][1].contains("disabled_pids"));
    EXPECT_FALSE(reply.document()["devices"][1]["disabled_pids_overridden"].get<bool>());
    EXPECT_FALSE(app->fixtures()[1]->deviceInfo.isPidDisabled(rdm::RDMParameterID(0x0082)));

    // A fixture missing from the file (edited since the start): 500, nothing changes in memory.
    file["device"]["artnet"]["ports"][0]["rdm_devices"].erase(1);
    // Overwrites the file behind the running device's back. The device still has the fixture, so
    // the request finds the device and fails only when the file is to be changed.
    std::ofstream(configPath) << file.dump(2) << "\n";
    reply = call("PUT", "/api/devices/rdm-pids", json({{"device_id", key}, {"disabled_pids", {"DEVICE_INFO"}}}).dump());
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.error(), "Could not save config file: the file has no entry for device " + uid.toString());
    // 0x0060 is DEVICE_INFO, the PID just asked for. It stays enabled because the change in memory
    // depends on the save having succeeded.
    EXPECT_FALSE(app->fixtures()[1]->deviceInfo.isPidDisabled(rdm::RDMParameterID(0x0060)));
}

TEST_F(WebUiApiTest, InvalidUtf8InALabelIsReplacedNotRefused) {
    startDevice();
    {
        // The label is written from the test's thread while the server may read devices on its
        // own, hence the lock. The block ends before the first request, so the mutex is not held
        // while the test waits for a reply.
        std::lock_guard lock(app->devicesMutex());
        auto& label = app->fixtures()[0]->deviceInfo.getLocalDevice().deviceLabel;
        // Clears the old label first: only three bytes are copied in, and the rest of a longer
        // text would otherwise follow them.
        label.fill(0);
        const char bytes[] = {'O', 'k', char(0xC3)};  // a two-byte character cut after its first byte
        std::copy(std::begin(bytes), std::end(bytes), label.begin());
    }
    for (const char* path : {"/api/devices", "/api/sensors"}) {
        const WebCall reply = call("GET", path);
        ASSERT_EQ(reply.status, 200) << path;
        const json list = reply.document();
        ASSERT_TRUE(list.is_object()) << path;
        const json& devices = list["devices"];
        // The sensor list begins with the root device, so the first fixture is entry 1 there and
        // entry 0 in the device list.
        const json& fixture = std::string(path) == "/api/devices" ? devices[0] : devices[1];
        // EF BF BD is U+FFFD, the replacement character, in UTF-8. By default the JSON library
        // throws when it dumps invalid UTF-8, so one bad label could otherwise cost the client the
        // whole list.
        EXPECT_EQ(fixture["device_label"], "Ok\xEF\xBF\xBD") << path;
    }
    // Puts the broken byte straight into the log, which shows that the replacement is not limited
    // to the device routes.
    recordLastRdmCommand(0x0082, false, std::string("Ok\xC3"), std::nullopt);
    const WebCall log = call("GET", "/api/runtime/last-commands");
    ASSERT_EQ(log.status, 200);
    EXPECT_EQ(log.document()["commands"][0]["target"], "Ok\xEF\xBF\xBD");
}

// ---- Sensors ----

TEST_F(WebUiApiTest, SensorRoutesAnswerAsTheTableSays) {
    startDevice();
    const std::string key = fixtureKey(0);  // sensor 0: -200..850 sine, sensor 1: 0..500 constant
    // All three parameters are json, so the table can send a number as device_id or a fraction as
    // value.
    auto pin = [&](const json& device, const json& sensor, const json& value) {
        return json({{"device_id", device}, {"sensor", sensor}, {"value", value}}).dump();
    };
    struct Case {
        std::string method, path, body;
        int status;
        std::string error;
    };
    // The rows run from wrong types, through numbers out of range, to things that don't exist.
    // 3000000000 does not fit a signed 32-bit integer, whose largest value is 2147483647, and must
    // not wrap to a negative one. Sensor 300 is no valid number at all and gives 400, whereas 9 is
    // valid but absent and gives 404. The root is a known device without a sensor 0, so there the
    // sensor is what's unknown.
    const Case cases[] = {
        {"PUT", "/api/sensors/override", pin(key, 0, 12.5), 400, "Expected device_id, sensor and value"},
        {"PUT", "/api/sensors/override", withDeepMember(pin(key, 0, 5)), 400, "Invalid JSON body"},
        {"PUT", "/api/sensors/override", pin(key, -1, 5), 400, "Expected device_id, sensor and value"},
        {"PUT", "/api/sensors/override", pin(7, 0, 5), 400, "Expected device_id, sensor and value"},
        {"PUT", "/api/sensors/override", pin(key, 0, 3000000000u), 400, "Invalid sensor number or value"},
        {"PUT", "/api/sensors/override", pin(key, 0, -3000000000ll), 400, "Invalid sensor number or value"},
        {"PUT", "/api/sensors/override", pin(key, 300, 5), 400, "Invalid sensor number or value"},
        {"PUT", "/api/sensors/override", pin("7FF7:00000000", 0, 5), 404, "Unknown device"},
        {"PUT", "/api/sensors/override", pin("root", 0, 5), 404, "Unknown sensor"},
        {"PUT", "/api/sensors/override", pin(key, 9, 5), 404, "Unknown sensor"},
        {"PUT", "/api/sensors/override", "nope", 400, "Invalid JSON body"},
        {"POST", "/api/sensors", "{}", 405, "Method Not Allowed"},
        {"GET", "/api/sensors/override", "", 405, "Method Not Allowed"},
        {"GET", "/api/sensorsx", "", 405, "Method Not Allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
        const WebCall reply = call(c.method, c.path, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.error(), c.error);
    }

    // Pins are clamped to the range; the constant waveform shows as an override.
    struct Pin {
        json value;
        int expected;
    };
    // Sensor 0 ranges from -200 to 850, so 5000 becomes 850 and -1000 becomes -200, while 42
    // passes as it is. The order matters below: 42 must come last to be the value that stays
    // pinned, and -1000 must come earlier to leave its trace in the lowest value.
    for (const Pin& p : {Pin{5000, 850}, Pin{-1000, -200}, Pin{42, 42}}) {
        const WebCall reply = call("PUT", "/api/sensors/override", pin(key, 0, p.value));
        ASSERT_EQ(reply.status, 200) << reply.body;
        // The document needs a name of its own, because `sensor` is a reference into it and would
        // dangle if taken from a temporary.
        const json list = reply.document();
        const json& sensor = list["devices"][1]["sensors"][0];
        EXPECT_EQ(sensor["present_value"], p.expected);
        // The sensor was configured as a sine; pinning it turns the waveform itself into a
        // constant.
        EXPECT_EQ(sensor["simulation_type"], "constant");
        EXPECT_TRUE(sensor["override"].get<bool>());
    }
    // The pinned value survives the run loop's waveform step and is what RDM reports.
    time.advance(std::chrono::milliseconds(700));
    // Runs the loop once, 700 ms later on the manual clock. Had the sine still been active, this
    // step could have moved the value away from 42.
    app->tickOnce();
    const json list = call("GET", "/api/sensors").document();
    EXPECT_TRUE(list["enabled"].get<bool>());
    EXPECT_EQ(list["devices"][0]["id"], "root");
    EXPECT_EQ(list["devices"][1]["id"], key);
    EXPECT_EQ(list["devices"][1]["sensors"][0]["present_value"], 42);
    // Left over from the second pin, -1000 clamped to -200: the later pin to 42 does not reset the
    // recorded minimum.
    EXPECT_EQ(list["devices"][1]["sensors"][0]["lowest_detected_value"], -200);
    EXPECT_TRUE(list["devices"][1]["sensors"][1]["override"].get<bool>());  // configured constant
    const RdmUid uid = app->fixtures()[0]->deviceInfo.getLocalDevice().uid;
    // GET SENSOR_VALUE, with the sensor number 0 as its one byte of parameter data.
    const auto replies = exchange(simtest::rdmRequest(uid, simtest::kController, 3, 0x20, 0x0201, {0}));
    ASSERT_EQ(replies.size(), 1u);
    // Parameter data starts at byte 24 with the sensor number, and the present value takes bytes
    // 25 and 26, so the check below needs at least 27 bytes.
    ASSERT_GE(replies[0].size(), 27u);
    // The value travels as 16 bits in two's complement; without the cast a negative reading would
    // appear as a large positive number.
    EXPECT_EQ(int16_t(simtest::u16(replies[0], 25)), 42);
}

TEST_F(WebUiApiTest, SensorsWithRdmOff) {
    startDevice([](json& document) { document["protocols"]["rdm"]["enabled"] = false; });
    const json list = call("GET", "/api/sensors").document();
    EXPECT_FALSE(list["enabled"].get<bool>());
    EXPECT_EQ(list["devices"], json::array());
    // The body isn't even JSON, and still the answer is 409: whether sensors are enabled is
    // checked before the body is parsed.
    const WebCall reply = call("PUT", "/api/sensors/override", "not json");
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.error(), "RDM sensors are disabled by configuration");
}

// ---- The server around the API ----

TEST_F(WebUiApiTest, AWebUiBesideAWildcardGatewayOnItsPortIsRefused) {
    // The gateway on every address (no interface configured, so the wildcard stays) holds port 80 on
    // loopback too: the web UI could never bind it.
    json document = json::parse(responder::defaultConfigDocument());
    document["web"] = {{"enabled", true}, {"bind_address", "127.0.0.1"}, {"port", 80}};
    document["protocols"]["kaldor"] = {{"enabled", true}, {"bind_address", "0.0.0.0"}, {"http_port", 80}};
    std::ostringstream errors;
    // Loading must succeed: the two addresses are each valid, and the clash between them is found
    // only by init().
    auto config = ResponderConfig::loadFromJson(document, (dir / "device.json").string(), errors);
    ASSERT_TRUE(config) << errors.str();
    // construct() is used in place of startDevice() because the test has to call init() itself and
    // see it fail.
    construct(std::move(*config));
    std::ostringstream out;
    EXPECT_FALSE(app->init(out));
    EXPECT_FALSE(app->webUiUrl());  // no server
    EXPECT_EQ(out.str(), "web and Kaldor HTTP listeners cannot use the same bind_address/port combination\n");
}

TEST_F(WebUiApiTest, HostAndOriginMustNameThisMachine) {
    startDevice();
    struct Case {
        std::string headers;
        int status;
    };
    // The port is known only once the server runs, so the first row's Origin is put together here.
    const std::string port = std::to_string(app->webUiPort());
    // An Origin with port 1 passes, so the host is compared and the port is not. "null" is what
    // browsers send for an origin they won't name, and it counts as foreign. The last row is
    // refused for another reason: call() already sends a Host field, and HTTP requires 400 for a
    // request with two.
    const Case cases[] = {
        {"Origin: http://localhost:" + port + "\r\n", 200},
        {"Origin: http://127.0.0.1:1\r\n", 200},
        {"Origin: http://attacker.example\r\n", 403},
        {"Origin: null\r\n", 403},
        {"Host: attacker.example\r\n", 400},  // a second Host field
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        EXPECT_EQ(call("GET", "/api/runtime", "", c.headers).status, c.status);
    }
    // A request that names another host (DNS rebinding) never reaches a handler.
    RawClient client(app->webUiPort());
    // Written out by hand, because call() would add its own Host field and turn this into the
    // two-Host case above.
    client.send("PUT /api/devices/identify HTTP/1.1\r\nHost: attacker.example\r\nContent-Length: 2\r\n"
                "Connection: close\r\n\r\n{}");
    const auto response = client.readResponse();
    ASSERT_TRUE(response);
    // The handler would have answered "{}" with 400 for the missing device_id, so 403 shows that
    // the host check comes first.
    EXPECT_EQ(response->status, 403);
    EXPECT_EQ(json::parse(response->body), json({{"error", "Forbidden"}}));
}

TEST_F(WebUiApiTest, AssetsFromThePack) {
    startDevice();
    // Paths that belong to the page's own navigation, with or without a query, all get the same
    // HTML document.
    for (const char* path : {"/", "/devices", "/device/0000:10000001", "/settings?x=1"}) {
        const WebCall reply = call("GET", path);
        EXPECT_EQ(reply.status, 200) << path;
        EXPECT_EQ(reply.contentType, "text/html; charset=utf-8") << path;
        EXPECT_NE(reply.body.find("<title>KorvResponder</title>"), std::string::npos) << path;
    }
    const auto script = korvresponder_webui::findWebAsset("/assets/app.js");
    ASSERT_TRUE(script);
    // The stored gzip form only to a client that takes it; the plain script to one that sends no
    // Accept-Encoding or refuses gzip.
    const WebCall reply = call("GET", "/assets/app.js", "", "Accept-Encoding: br, gzip;q=0.8\r\n");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentEncoding, "gzip");
    // script->size is the length of the stored gzip data, so equal sizes mean that it was sent
    // without being unpacked.
    EXPECT_EQ(reply.body.size(), script->size);
    const auto plain = korvresponder_webui::inflatedAsset(*script);
    ASSERT_TRUE(plain);
    // In the last of these headers gzip is named but has q=0, which in HTTP means "not
    // acceptable". A mere search for the word "gzip" would get that case wrong.
    for (const char* headers : {"", "Accept-Encoding: identity\r\n", "Accept-Encoding: gzip;q=0, br\r\n"}) {
        SCOPED_TRACE(headers);
        const WebCall plainReply = call("GET", "/assets/app.js", "", headers);
        EXPECT_EQ(plainReply.status, 200);
        EXPECT_EQ(plainReply.contentEncoding, "");
        EXPECT_EQ(plainReply.body, *plain);
    }
    // The path exists for GET, so other methods get 405, HEAD included; an unknown file such as
    // /missing.png gets 404 and not the HTML page.
    EXPECT_EQ(call("HEAD", "/assets/app.js").status, 405);
    EXPECT_EQ(call("POST", "/assets/app.js", "{}").status, 405);
    EXPECT_EQ(call("GET", "/missing.png").status, 404);
    // The raw configuration and the list come from the server's own routes.
    EXPECT_EQ(call("GET", "/api/config/raw").body, webUiFileText(configPath));
}

}  // namespace
