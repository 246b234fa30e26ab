// The device WebSocket handler: the operation table with the payload's values reaching the service, the
// error forms, the Kaldor updates, endpoint demands per session, the two subscription replays and the
// blocking file list on the worker pool.
#include "WsTestSupport.h"

#include "../foundation/CapturedLog.h"
#include "api/DeviceApiErrors.h"
#include "commands/PropertyUpdateState.h"
#include "controllers/FirmwareUpdateSnapshots.h"
#include "rest/model/ArtNetPortUpdate.h"
#include "rest/model/CommandResponse.h"
#include "rest/model/DeviceDetails.h"
#include "rest/model/DeviceDeviceIdIpConfigPost_request.h"
#include "rest/model/KaldorCueOption.h"
#include "rest/model/KaldorLoadFactoryPreset.h"
#include "rest/model/KaldorLoadUserPreset.h"
#include "rest/model/KaldorNetworkIgmp.h"
#include "rest/model/KaldorNetworkQoS.h"
#include "rest/model/KaldorNetworkVlan.h"
#include "rest/model/KaldorRunCue.h"
#include "rest/model/KaldorSaveCue.h"
#include "rest/model/KaldorSaveUserPreset.h"
#include "rest/model/UpdateDeviceNameRequest.h"
#include "rest/model/UpdateDmxPersonalityRequest.h"
#include "rest/model/UpdateDmxStartAddressRequest.h"
#include "rest/model/UpdateKaldorProperty.h"
#include "rest/model/_device__deviceId__cues_get_200_response.h"
#include "ws/DeviceWsNX.h"
#include "ws/WsSubscriptionStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

namespace {

using namespace wstest;
using kaldor::EndpointDemandPriority;
using kaldor::KaldorEndpoint;
using Endpoints = ks::ws::IDeviceWsService::Endpoints;

// Drives the device handler with envelopes and checks both ends: the calls that reach a fake
// service and the JSON that comes back to a fake session. The fake writes each call down as one
// line of text and returns a prepared answer, so a test compares strings in place of model
// objects. Its list of calls grows until a test clears it. Most tests go through the fixture's
// send; the last one builds its own handler with a job queue, so that it can hold blocking work
// and run it by hand.
model::CommandResponse commandResponse(const std::string& type, const std::string& status, const std::string& message) {
    return json{{"type", type}, {"status", status}, {"message", message}, {"requestId", "cmd-1"}}
        .get<model::CommandResponse>();
}

// Joins the enum numbers with commas and keeps repeats: two demands of Cues read "13,13".
std::string endpointsText(const Endpoints& endpoints) {
    std::string out;
    for (const auto e : endpoints) out += (out.empty() ? "" : ",") + std::to_string(static_cast<int>(e));
    return out;
}

// Records every call as "<name>:<deviceId>[:<argument>]"; `failure` (when set) runs at the start of every
// call, so a test can make the service throw or answer a failed command.
class FakeDeviceService final : public ks::ws::IDeviceWsService {
public:
    CommandResponse deviceDeviceIdDeviceNamePost(std::string deviceId, const model::UpdateDeviceNameRequest& r) override {
        // Writing the model back to JSON shows what the handler filled in, defaults included, and
        // that members unknown to the model are gone.
        return command("name:" + deviceId + ":" + json(r).dump());
    }
    CommandResponse deviceDeviceIdIpConfigPost(std::string deviceId, const model::DeviceDeviceIdIpConfigPost_request& r) override {
        return command("ip:" + deviceId + ":" + json(r).dump());
    }
    CommandResponse deviceDeviceIdDmxStartAddressPost(std::string deviceId, const model::UpdateDmxStartAddressRequest& r) override {
        // Only the number is recorded: a payload with dmxStartAddress 17 for d1 gives
        // "address:d1:17".
        return command("address:" + deviceId + ":" + std::to_string(r.getDmxStartAddress()));
    }
    CommandResponse deviceDeviceIdDmxPersonalityPost(std::string deviceId, const model::UpdateDmxPersonalityRequest& r) override {
        return command("personality:" + deviceId + ":" + json(r).dump());
    }
    CommandResponse deviceDeviceIdArtnetPortPost(std::string deviceId, const model::ArtNetPortUpdate& u) override {
        return command("artnet-port:" + deviceId + ":" + json(u).dump());
    }
    CommandResponse deviceDeviceIdIdentifyStatusPost(std::string deviceId, std::string status) override {
        return command("identify:" + deviceId + ":" + status);
    }
    CommandResponse deviceDeviceIdRebootPost(std::string deviceId) override { return command("reboot:" + deviceId); }
    CommandResponse deviceDeviceIdFirmwareUpdatePost(std::string deviceId) override {
        return command("firmware:" + deviceId);
    }
    CommandResponse deviceDeviceIdFactoryResetPost(std::string deviceId) override {
        return command("factory-reset:" + deviceId);
    }
    model::_device__deviceId__cues_get_200_response deviceDeviceIdCuesGet(std::string deviceId) override {
        record("cues:" + deviceId);
        return json{{"cues", json::array()}}.get<model::_device__deviceId__cues_get_200_response>();
    }
    CommandResponse deviceDeviceIdSensorsRefreshPost(std::string deviceId, bool passive) override {
        // The flag is spelled out as a word, so a swapped value shows up as plain text in a failed
        // comparison.
        return command("refresh:" + deviceId + (passive ? ":passive" : ":active"));
    }
    json deviceDeviceIdSensorsSensorIdTimelineGet(std::string deviceId, int sensorId) override {
        // The answer is fixed whatever the arguments; the recorded line is what proves that device
        // and sensor number came through.
        record("timeline:" + deviceId + ":" + std::to_string(sensorId));
        return json{{"samples", json::array({1, 2})}};
    }
    json deviceDeviceIdRdmFtcFilesGet(std::string deviceId) override {
        record("files:" + deviceId);
        return json{{"files", json::array()}, {"truncated", false}};
    }
    json deviceDeviceIdRdmFtcCancelPost(std::string deviceId) override {
        record("cancel:" + deviceId);
        return json{{"cancelRequested", false}};
    }
    model::DeviceDetails deviceDeviceIdDetailsGet(std::string deviceId) override {
        record("details:" + deviceId);
        // Two device ids choose a failure: missing throws the not-found error and broken an
        // ordinary runtime error. Both calls are recorded first.
        if (deviceId == "missing") throw ks::core::DeviceNotFoundError("Device not found: missing");
        if (deviceId == "broken") throw std::runtime_error("catalogue row unreadable");
        model::DeviceDetails details;
        details.setId(deviceId);
        return details;
    }
    CommandResponse deviceDeviceIdKaldorPost(std::string deviceId, const model::UpdateKaldorProperty& u) override {
        return command("kaldor:" + deviceId + ":" + json(u).dump());
    }
    // A refused demand is recorded like an accepted one. Only the returned flag differs, and the
    // handler decides by it whether to count.
    bool requestKaldorEndpoints(const std::string& deviceId, const Endpoints& e, EndpointDemandPriority p) override {
        record("request:" + deviceId + ":" + endpointsText(e) + ":" + std::to_string(static_cast<int>(p)));
        return acceptDemands;
    }
    void releaseKaldorEndpoints(const std::string& deviceId, const Endpoints& e, EndpointDemandPriority p) override {
        record("release:" + deviceId + ":" + endpointsText(e) + ":" + std::to_string(static_cast<int>(p)));
        // Thrown after recording, so a test can check that the release was tried and that the
        // remaining ones followed.
        if (deviceId == throwOnReleaseOf) throw std::runtime_error("gateway manager gone");
    }
    FirmwareUpdateSessionSnapshot firmwareUpdateSessionSnapshot(const std::string& deviceId) override {
        record("snapshot:" + deviceId);
        return snapshot;
    }
    std::vector<PropertyUpdateState> completedPropertyUpdates() override {
        record("completed");
        return completed;
    }

    // The call is noted before the hook runs, so it stays visible when the hook throws. The hook
    // need not throw; one test uses it to look at the state of the thread during a call.
    void record(const std::string& call) {
        calls.push_back(call);
        if (failure) failure();
    }
    // Shared path of the methods that return a CommandResponse. If the hook throws, result is
    // never returned, so a test sets up either a failure or a failed result.
    CommandResponse command(const std::string& call) {
        record(call);
        return result;
    }

    std::vector<std::string> calls;
    std::function<void()> failure;
    // The default is a successful command; tests of refused commands replace it.
    CommandResponse result = commandResponse("success", "200", "Command executed successfully");
    bool acceptDemands = true;
    std::string throwOnReleaseOf;
    FirmwareUpdateSessionSnapshot snapshot;
    std::vector<PropertyUpdateState> completed;
};

// Every test gets fresh objects. The service is declared before the handler because the handler is
// built on it, and members are destroyed in reverse order.
class DeviceWsTest : public ::testing::Test {
protected:
    // Hands one envelope to the handler and returns the messages it caused as a JSON array, so
    // out[0] is the first answer to this envelope. The payload is raw text, which lets a test send
    // broken JSON or none.
    json send(const std::string& type, const std::string& op, const std::string& payload = "",
              const std::string& id = "r1") {
        return wstest::sendEnvelope(handler, session, store, type, op, payload, id);
    }
    json request(const std::string& op, const std::string& payload) { return send("request", op, payload); }

    FakeDeviceService service;
    ks::ws::DeviceWsNX handler{service};
    ks::ws::WsSubscriptionStore store;
    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>("ws-1");
};

// One row per operation form, checked in both directions: the recorded call proves the values
// going in, the reply proves what goes back under the same id and op.
TEST_F(DeviceWsTest, EveryOperationReachesItsServiceCallWithThePayloadValues) {
    struct Case {
        std::string op;
        std::string payload;
        std::string call;
        // Most operations return the service's command result, so null saves repeating it in every
        // row.
        json reply; // the response payload; null: the CommandResponse
    };
    // Some rows fix finer rules. A missing protocol becomes all, and the unknown member extra is
    // dropped. Sensor refresh is active unless allowPassiveTransport is true. In the last row the
    // field's own name, dmxPorts, wins over value, so the 7 is ignored.
    const Case cases[] = {
        {"device/update/device-name", R"({"deviceId":"d1","deviceName":"Stage left"})",
         R"(name:d1:{"deviceName":"Stage left","protocol":"all"})", nullptr},
        {"device/update/device-name", R"({"deviceId":"d1","deviceName":"SL","protocol":"rdm","extra":1})",
         R"(name:d1:{"deviceName":"SL","protocol":"rdm"})", nullptr},
        {"device/update/ip-config", R"({"deviceId":"d1","ipConfig":{"ipMode":"dhcp"}})", R"(ip:d1:{"ipMode":"dhcp"})",
         nullptr},
        {"device/update/dmx-start-address", R"({"dmxStartAddress":17,"deviceId":"d1"})", "address:d1:17", nullptr},
        {"device/update/dmx-personality", R"({"dmxPersonality":3,"deviceId":"d1"})",
         R"(personality:d1:{"dmxPersonality":3})", nullptr},
        {"device/update/artnet-port", R"({"deviceId":"d1","artNetPort":{"index":2,"universe":300}})",
         R"(artnet-port:d1:{"index":2,"universe":300})", nullptr},
        {"device/identify", R"({"deviceId":"d1","status":"on"})", "identify:d1:on", nullptr},
        {"device/reboot", R"({"deviceId":"d1"})", "reboot:d1", nullptr},
        {"device/firmware-update", R"({"deviceId":"d1"})", "firmware:d1", nullptr},
        {"device/factory-reset", R"({"deviceId":"d1"})", "factory-reset:d1", nullptr},
        {"device/cues", R"({"deviceId":"d1"})", "cues:d1", json{{"cues", json::array()}}},
        {"device/sensors/refresh", R"({"deviceId":"d1"})", "refresh:d1:active", nullptr},
        {"device/sensors/refresh", R"({"deviceId":"d1","allowPassiveTransport":true})", "refresh:d1:passive", nullptr},
        {"device/sensors/timeline", R"({"deviceId":"d1","sensorId":4})", "timeline:d1:4",
         json{{"samples", json::array({1, 2})}}},
        {"device/rdm-ftc/files", R"({"deviceId":"d1"})", "files:d1", json{{"files", json::array()}, {"truncated", false}}},
        {"device/rdm-ftc/cancel", R"({"deviceId":"d1"})", "cancel:d1", json{{"cancelRequested", false}}},
        {"device/update/kaldor/test-emergency-cue", R"({"deviceId":"gw","value":true})",
         R"(kaldor:gw:{"testEmergencyCue":true})", nullptr},
        {"device/update/kaldor/dmx-ports", R"({"deviceId":"gw","value":[]})", R"(kaldor:gw:{"dmxPorts":[]})", nullptr},
        {"device/update/kaldor/dmx-ports", R"({"deviceId":"gw","dmxPorts":[],"value":7})",
         R"(kaldor:gw:{"dmxPorts":[]})", nullptr},
    };
    // Taken once before the loop, as no row changes the prepared result.
    const json commandJson = service.result;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op + " " + c.payload);
        service.calls.clear();
        const json out = request(c.op, c.payload);
        ASSERT_EQ(out.size(), 1u);
        // Comparing the whole list with a single entry also catches a second call for the same
        // request.
        EXPECT_EQ(service.calls, std::vector<std::string>{c.call});
        EXPECT_EQ(out[0]["type"], "response");
        EXPECT_EQ(out[0]["id"], "r1");
        EXPECT_EQ(out[0]["op"], c.op);
        EXPECT_EQ(out[0]["payload"], c.reply.is_null() ? commandJson : c.reply);
    }
}

// Records whose reader needs members: their default values written by the record itself.
const std::map<std::string, json> kRequiredMembers = {
    {"networkQoS", json(model::KaldorNetworkQoS())},
    {"networkVlan", json(model::KaldorNetworkVlan())},
    {"networkIgmp", json(model::KaldorNetworkIgmp())},
    {"runCue", json(model::KaldorRunCue())},
    {"saveCue", json(model::KaldorSaveCue())},
    {"cueOption", json(model::KaldorCueOption())},
    {"loadUserPreset", json(model::KaldorLoadUserPreset())},
    {"loadFactoryPreset", json(model::KaldorLoadFactoryPreset())},
    {"saveUserPreset", json(model::KaldorSaveUserPreset())},
};

// Sends each update twice: first with an empty payload to see which field the error names, then
// with a fitting value to see that this field alone reaches the service.
TEST_F(DeviceWsTest, EveryKaldorUpdateOperationSetsItsOneField) {
    // Pairs the last part of the op with the JSON field. The names cannot simply be derived from
    // each other: network-qos belongs to networkQoS, not networkQos.
    const std::pair<const char*, const char*> table[] = {
        {"settings", "settings"}, {"dmx-ports", "dmxPorts"}, {"dmx-inputs", "dmxInputs"}, {"dmx-merge", "dmxMerge"},
        {"ip-config", "ipConfig"}, {"network-ports", "networkPorts"}, {"network-qos", "networkQoS"},
        {"network-vlan", "networkVlan"}, {"network-igmp", "networkIgmp"}, {"cue-settings", "cueSettings"},
        {"run-cue", "runCue"}, {"save-cue", "saveCue"}, {"cue-option", "cueOption"},
        {"load-user-preset", "loadUserPreset"}, {"load-factory-preset", "loadFactoryPreset"},
        {"save-user-preset", "saveUserPreset"}, {"remote-inputs", "remoteInputs"},
        {"remote-input-settings", "remoteInputSettings"}, {"output-ports", "outputPorts"},
        {"emergency-cue", "emergencyCue"}, {"test-emergency-cue", "testEmergencyCue"},
    };
    for (const auto& [name, field] : table) {
        SCOPED_TRACE(name);
        const std::string op = std::string("device/update/kaldor/") + name;
        // Missing data names the field, before deviceId is looked at.
        json out = request(op, "{}");
        EXPECT_EQ(out[0]["payload"]["code"], "BAD_PAYLOAD");
        EXPECT_EQ(out[0]["payload"]["message"], std::string("Missing kaldor payload field: ") + field);
        // A value of the field's own form reaches the service as exactly that one field.
        const std::string f = field;
        // These fields hold lists, so an empty object would have the wrong form for them.
        const bool isList = f == "dmxPorts" || f == "dmxInputs" || f == "networkPorts" || f == "remoteInputs" ||
                            f == "outputPorts";
        const auto withRequired = kRequiredMembers.find(f);
        // Picks the smallest value that the field's reader accepts: true for the flag, [] for
        // lists, written defaults for records with required members and {} for the rest. runCue,
        // for example, takes the defaults, since {} would lack a member.
        const json value = f == "testEmergencyCue"                 ? json(true)
                           : isList                                ? json::array()
                           : withRequired != kRequiredMembers.end() ? withRequired->second
                                                                    : json::object();
        service.calls.clear();
        out = request(op, json{{"deviceId", "gw"}, {"value", value}}.dump());
        ASSERT_EQ(service.calls.size(), 1u) << out.dump();
        // Cuts off the recorded prefix "kaldor:gw:" and parses what is left. The assertion above
        // makes sure that there is a call to read.
        const json sent = json::parse(service.calls[0].substr(std::string("kaldor:gw:").size()));
        // One member in total, and it is the expected one: no other field of the update was set
        // along with it.
        EXPECT_EQ(sent.size(), 1u);
        EXPECT_TRUE(sent.contains(field));
        EXPECT_EQ(out[0]["type"], "response");
    }
}

// Each row sends one faulty envelope and expects a single error message with the request's id.
// Apart from the two details reads that fail inside the service, the handler must refuse before
// calling it.
TEST_F(DeviceWsTest, ErrorReplies) {
    struct Case {
        std::string type;
        std::string op;
        std::string payload;
        // Differs from op only for details reads that got as far as the service: they fail as
        // device/details, while a missing deviceId is still answered as device/details/request.
        std::string replyOp;
        std::string code;
        std::string message;
    };
    // The general text that clients get for an unexpected error; "catalogue row unreadable" from
    // the fake must not appear.
    const std::string internal(ks::ws::errors::kInternalErrorMessage);
    // The rows also fix which fault is named first. An empty object sent to dmx-start-address
    // misses both members, and dmxStartAddress is reported, not deviceId. An empty payload and the
    // array [1] are both treated as having no deviceId. A wrong message type is refused even
    // though the rest of the request is valid.
    const Case cases[] = {
        {"Request", "device/reboot", R"({"deviceId":"d1"})", "device/reboot", "BAD_TYPE", "Unsupported message type"},
        {"Subscribe", "device/update/completed", "", "device/update/completed", "BAD_TYPE", "Unsupported message type"},
        {"request", "device/reboot", "", "device/reboot", "BAD_PAYLOAD", "deviceId is required"},
        {"request", "device/reboot", "[1]", "device/reboot", "BAD_PAYLOAD", "deviceId is required"},
        {"request", "device/update/dmx-start-address", "{}", "device/update/dmx-start-address", "BAD_PAYLOAD",
         "dmxStartAddress is required"},
        {"request", "device/update/dmx-start-address", R"({"dmxStartAddress":1})", "device/update/dmx-start-address",
         "BAD_PAYLOAD", "deviceId is required"},
        {"request", "device/update/dmx-personality", R"({"deviceId":"d1"})", "device/update/dmx-personality",
         "BAD_PAYLOAD", "dmxPersonality is required"},
        // Whole numbers of the right type only, as the REST twin refuses them: 7.5 is not address 7.
        {"request", "device/update/dmx-start-address", R"({"deviceId":"d1","dmxStartAddress":7.5})",
         "device/update/dmx-start-address", "BAD_PAYLOAD", "dmxStartAddress must be a whole number, but is 7.5"},
        {"request", "device/update/dmx-start-address", R"({"deviceId":"d1","dmxStartAddress":"7"})",
         "device/update/dmx-start-address", "BAD_PAYLOAD", "dmxStartAddress must be number, but is string"},
        {"request", "device/update/dmx-personality", R"({"deviceId":"d1","dmxPersonality":true})",
         "device/update/dmx-personality", "BAD_PAYLOAD", "dmxPersonality must be number, but is boolean"},
        {"request", "device/update/device-name", R"({"deviceId":"d1","deviceName":5})", "device/update/device-name",
         "BAD_PAYLOAD", "deviceName must be string, but is number"},
        {"request", "device/update/device-name", R"({"deviceId":"d1"})", "device/update/device-name", "BAD_PAYLOAD",
         "deviceName is required"},
        {"request", "device/identify", R"({"deviceId":"d1"})", "device/identify", "BAD_PAYLOAD", "status is required"},
        {"request", "device/sensors/timeline", R"({"deviceId":"d1"})", "device/sensors/timeline", "BAD_PAYLOAD",
         "sensorId is required"},
        // A sensor number is read whole and in range: 4294967297 is not sensor 1, nor 4.5 sensor 4.
        {"request", "device/sensors/timeline", R"({"deviceId":"d1","sensorId":"4"})", "device/sensors/timeline",
         "BAD_PAYLOAD", "sensorId must be between 0 and 255"},
        {"request", "device/sensors/timeline", R"({"deviceId":"d1","sensorId":4294967297})", "device/sensors/timeline",
         "BAD_PAYLOAD", "sensorId must be between 0 and 255"},
        {"request", "device/sensors/timeline", R"({"deviceId":"d1","sensorId":1e20})", "device/sensors/timeline",
         "BAD_PAYLOAD", "sensorId must be between 0 and 255"},
        {"request", "device/sensors/timeline", R"({"deviceId":"d1","sensorId":4.5})", "device/sensors/timeline",
         "BAD_PAYLOAD", "sensorId must be between 0 and 255"},
        {"request", "device/sensors/timeline", R"({"deviceId":"d1","sensorId":256})", "device/sensors/timeline",
         "BAD_PAYLOAD", "sensorId must be between 0 and 255"},
        {"request", "device/sensors/timeline", R"({"deviceId":"d1","sensorId":-1})", "device/sensors/timeline",
         "BAD_PAYLOAD", "sensorId must be between 0 and 255"},
        // A member of the wrong type is the client's to mend, not a server failure.
        {"request", "device/reboot", R"({"deviceId":7})", "device/reboot", "BAD_PAYLOAD", "deviceId must be string, but is number"},
        {"request", "device/sensors/refresh", R"({"deviceId":"d1","allowPassiveTransport":"yes"})",
         "device/sensors/refresh", "BAD_PAYLOAD", "allowPassiveTransport must be boolean, but is string"},
        {"request", "device/details/request", "{}", "device/details/request", "BAD_PAYLOAD", "deviceId is required"},
        {"request", "device/details/request", R"({"deviceId":"missing"})", "device/details", "NOT_FOUND",
         "Device not found: missing"},
        {"request", "device/details/request", R"({"deviceId":"broken"})", "device/details", "INTERNAL_ERROR", internal},
        {"request", "device/bogus", R"({"deviceId":"d1"})", "device/bogus", "UNKNOWN_OP", "Unknown device WS operation"},
        {"request", "device/update/kaldor/bogus", R"({"deviceId":"d1","value":1})", "device/update/kaldor/bogus",
         "BAD_PAYLOAD", "Invalid kaldor update payload"},
        {"request", "device/update/kaldor/settings", "", "device/update/kaldor/settings", "BAD_PAYLOAD",
         "Missing kaldor payload field: settings"},
        {"request", "device/update/kaldor/settings", R"({"settings":{}})", "device/update/kaldor/settings",
         "BAD_PAYLOAD", "deviceId is required"},
        {"request", "device/kaldor/request-endpoints", R"({"deviceId":"gw","endpoints":["cues"]})",
         "device/kaldor/request-endpoints", "BAD_PAYLOAD", "No valid endpoint names provided"},
        {"request", "device/kaldor/request-endpoints", R"({"deviceId":"gw","endpoints":["cues"],"priority":"high"})",
         "device/kaldor/request-endpoints", "BAD_PAYLOAD", "Invalid Kaldor endpoint demand priority"},
        {"request", "device/kaldor/release-endpoints", R"({"deviceId":"gw"})", "device/kaldor/release-endpoints",
         "BAD_PAYLOAD", "endpoints is required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type + " " + c.op + " " + c.payload);
        // Removes every recorded call that is not a details read, so an unexpected call fails the
        // row that caused it and not the rows after it.
        service.calls.erase(std::remove_if(service.calls.begin(), service.calls.end(),
                                           [](const std::string& call) { return !call.starts_with("details:"); }),
                            service.calls.end());
        const json out = send(c.type, c.op, c.payload, "e1");
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]["type"], "error");
        EXPECT_EQ(out[0]["id"], "e1");
        EXPECT_EQ(out[0]["op"], c.replyOp);
        EXPECT_EQ(out[0]["payload"]["code"], c.code);
        EXPECT_EQ(out[0]["payload"]["message"], c.message);
        // Refused before the service: only the details reads get through.
        for (const auto& call : service.calls) EXPECT_TRUE(call.starts_with("details:")) << call;
    }
}

// The same request meets a service that throws or returns a failed command. Checked are the code
// and text for the client and the warning left in the log.
TEST_F(DeviceWsTest, ServiceFailuresAndFailedCommands) {
    struct Case {
        std::function<void()> failure;
        // Comes into play only when failure is null, because a throwing hook leaves the call
        // before the result is returned.
        model::CommandResponse result;
        std::string code;
        std::string message;
        std::string logLine; // empty: no warning of the handler
    };
    const auto ok = commandResponse("success", "200", "Command executed successfully");
    // A thrown error is mapped by its type, a returned one by its status. Not found therefore
    // gives NOT_FOUND when thrown but "404" when returned, while forbidden gives FORBIDDEN both
    // ways. The text "controller detail 42" is replaced by the general message, but a warning is
    // expected in the log.
    const Case cases[] = {
        {[] { throw ks::core::DeviceForbiddenError("Device is in read-only mode"); }, ok, "FORBIDDEN",
         "Device is in read-only mode", ""},
        {[] { throw ks::core::DeviceNotFoundError("Device not found: d1"); }, ok, "NOT_FOUND", "Device not found: d1",
         "WS device: device not found"},
        {[] { throw std::invalid_argument("sensorId must be between 0 and 255"); }, ok, "BAD_PAYLOAD",
         "sensorId must be between 0 and 255", "WS device: bad payload"},
        {[] { throw std::runtime_error("controller detail 42"); }, ok, "INTERNAL_ERROR",
         std::string(ks::ws::errors::kInternalErrorMessage), "WS device: internal error"},
        {nullptr, commandResponse("error", "403", "Device is in read-only mode"), "FORBIDDEN",
         "Device is in read-only mode", ""},
        {nullptr, commandResponse("error", "404", "Device not found"), "404", "Device not found", ""},
        {nullptr, commandResponse("error", "409", "Device communication is paused for a firmware update"), "409",
         "Device communication is paused for a firmware update", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code + " " + c.message);
        // Assigning a null hook also clears the one left by the row before.
        service.failure = c.failure;
        service.result = c.result;
        // A new capture for each row, so a warning of one row cannot satisfy the next.
        CapturedLog log;
        const json out = request("device/sensors/refresh", R"({"deviceId":"d1"})");
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]["type"], "error");
        EXPECT_EQ(out[0]["op"], "device/sensors/refresh");
        EXPECT_EQ(out[0]["payload"]["code"], c.code);
        EXPECT_EQ(out[0]["payload"]["message"], c.message);
        const auto lines = log.lines();
        // The empty case is tested first because find with an empty string matches every line and
        // would report a warning that is not there.
        const bool logged = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return !c.logLine.empty() && line.find(c.logLine) != std::string::npos;
        });
        EXPECT_EQ(logged, !c.logLine.empty());
        // Looks for a handler warning without the ws.payload.inbound event name; a single such
        // line fails the row.
        const bool leaked = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("WS device:") != std::string::npos && line.find("ws.payload.inbound") == std::string::npos;
        });
        EXPECT_FALSE(leaked) << "every handler warning carries the inbound event";
    }
}

// The answer to a details request comes under the shorter op device/details, with the device's id
// in the payload.
TEST_F(DeviceWsTest, DetailsAndTheirRelease) {
    json out = request("device/details/request", R"({"deviceId":"d7"})");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["type"], "response");
    EXPECT_EQ(out[0]["op"], "device/details");
    EXPECT_EQ(out[0]["payload"]["id"], "d7");
    service.calls.clear();
    // The payload is not even JSON and the release is still acknowledged, without any call to the
    // service: there is nothing to let go of.
    out = request("device/details/release", "not json");
    EXPECT_EQ(out[0]["payload"], json({{"ack", "request"}}));
    EXPECT_EQ(out[0]["op"], "device/details/release");
    EXPECT_TRUE(service.calls.empty());
}

// Follows the demands of one session from request to close and compares the handler's counts with
// the calls that the service saw.
TEST_F(DeviceWsTest, EndpointDemandsCountPerSessionAndAreReleasedOnClose) {
    json out = request("device/kaldor/request-endpoints", R"({"deviceId":"gw","endpoints":["Cues","Cues","Bogus",7]})");
    EXPECT_EQ(out[0]["payload"], json({{"ack", "request"}}));
    // Reads as device gw, endpoint number 13 twice, priority number 0. Bogus and 7 were dropped,
    // and both demands travel in one call.
    EXPECT_EQ(service.calls, std::vector<std::string>{"request:gw:13,13:0"});
    const ks::ws::DeviceWsEndpointDemands::EndpointDemand cuesNormal{"gw", KaldorEndpoint::cues,
                                                                     EndpointDemandPriority::normal};
    EXPECT_EQ(handler.endpointDemands().count("ws-1", cuesNormal), 2u);

    // Refused by the service: acknowledged, nothing held.
    service.acceptDemands = false;
    request("device/kaldor/request-endpoints", R"({"deviceId":"gw","endpoints":["Settings"],"priority":"active"})");
    // The count is looked up with the active priority that was asked for; a look under normal
    // would prove nothing.
    EXPECT_EQ(handler.endpointDemands().count("ws-1", {"gw", KaldorEndpoint::settings, EndpointDemandPriority::active}), 0u);
    service.acceptDemands = true;

    service.calls.clear();
    // Same device and endpoint as the held demand but another priority, which makes it another key
    // with a count of zero.
    request("device/kaldor/release-endpoints", R"({"deviceId":"gw","endpoints":["Cues"],"priority":"active"})");
    EXPECT_TRUE(service.calls.empty()) << "the other priority is not held";
    out = request("device/kaldor/release-endpoints", R"({"deviceId":"gw","endpoints":["Cues"]})");
    EXPECT_EQ(out[0]["payload"], json({{"ack", "request"}}));
    EXPECT_EQ(service.calls, std::vector<std::string>{"release:gw:13:0"});
    // Two were held and one was released, so one is left for the close below to give back.
    EXPECT_EQ(handler.endpointDemands().count("ws-1", cuesNormal), 1u);

    // Close: one release per key in key order; a failing one does not keep the rest.
    request("device/kaldor/request-endpoints", R"({"deviceId":"d","endpoints":["Settings"],"priority":"active"})");
    // Together with gw the session now holds three keys, two of them for d. They were made after
    // the one for gw on purpose of order: d sorts before gw.
    request("device/kaldor/request-endpoints", R"({"deviceId":"d","endpoints":["Cues","Cues"]})");
    service.calls.clear();
    // Makes both releases of d fail, so the close has to get past two errors before it reaches gw.
    service.throwOnReleaseOf = "d";
    CapturedLog log;
    handler.handleSessionClosed("ws-1");
    // Sorted by device, then by endpoint number: 2 for Settings comes before 13 for Cues, although
    // its priority number is the higher one. Two demands of Cues go out as one call.
    EXPECT_EQ(service.calls, (std::vector<std::string>{"release:d:2:1", "release:d:13,13:0", "release:gw:13:0"}));
    const auto lines = log.lines();
    // One warning for each failed key: two for d and none for gw.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("WS session cleanup failed") != std::string::npos; }),
              2);
    service.calls.clear();
    // The failed releases are not kept for another try; the session is empty after the first
    // close.
    handler.handleSessionClosed("ws-1");
    EXPECT_TRUE(service.calls.empty());
}

// The request id an operation runs under is the client's id scoped by its session: two clients that
// both send id "1" get two requests (commands, completion and results of their own), one client's
// operations under one id stay one request, and an empty id leaves the operation a fresh one.
TEST_F(DeviceWsTest, RequestIdsAreScopedPerSession) {
    // One entry per service call, empty where the operation ran without a request id of its own.
    std::vector<std::optional<std::string>> seen;
    // The hook serves as a probe here: it runs inside the service call, on the thread of the
    // handler, and reads the request id that is in force at that moment.
    service.failure = [&] {
        const auto& context = NXLogging::detail::threadContext;
        seen.push_back(context ? context->requestId : std::nullopt);
    };
    const auto other = std::make_shared<FakeSession>("ws-2");
    const std::string write = R"({"deviceId":"d1","deviceName":"Stage left"})";
    wstest::sendEnvelope(handler, session, store, "request", "device/update/device-name", write, "1");
    wstest::sendEnvelope(handler, other, store, "request", "device/update/device-name", write, "1");
    wstest::sendEnvelope(handler, session, store, "request", "device/identify", R"({"deviceId":"d1","status":"on"})", "1");
    wstest::sendEnvelope(handler, session, store, "request", "device/reboot", R"({"deviceId":"d1"})", "");
    ASSERT_EQ(seen.size(), 4u);
    // The first three must hold a value before they are dereferenced below.
    ASSERT_TRUE(seen[0] && seen[1] && seen[2]);
    EXPECT_NE(*seen[0], *seen[1]);
    EXPECT_EQ(*seen[0], *seen[2]);
    // The form is session id, slash, envelope id. The same envelope id "1" from ws-2 must
    // therefore give a different text.
    EXPECT_EQ(*seen[0], "ws-1/1");
    EXPECT_FALSE(seen[3]);
}

// Walks through subscribing in one session: the firmware snapshot, the completed updates,
// unsubscribing, a refused topic and a replay that fails.
TEST_F(DeviceWsTest, SubscriptionsAndTheirReplays) {
    // The id in the snapshot differs from the one in the topic on purpose of the check below: the
    // event's op keeps gw-1, as subscribed, while its payload carries gw-canonical.
    service.snapshot.deviceId = "gw-canonical";
    service.snapshot.stage = "uploading";
    json out = send("subscribe", "device/firmware-state/gw-1", "", "s1");
    // The acknowledgement comes first and the snapshot second, as an event with an empty id
    // because it answers no request.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]["payload"], json({{"ack", "subscribe"}}));
    EXPECT_EQ(out[1]["type"], "event");
    EXPECT_EQ(out[1]["id"], "");
    EXPECT_EQ(out[1]["op"], "device/firmware-state/gw-1");
    // The whole object is compared, so an extra member fails too. Only deviceId and stage were
    // set; the rest shows what a client gets for unset values, such as "-" for the address.
    const json expected = {{"deviceId", "gw-canonical"}, {"requestId", ""},      {"kind", ""},
                           {"stage", "uploading"},      {"phase", "idle"},      {"message", ""},
                           {"ipAddress", "-"},          {"firmwareVersion", "-"}, {"webVersion", "-"},
                           {"connectionStatus", "unknown"}, {"progress", 0}};
    EXPECT_EQ(out[1]["payload"], expected) << "no empty result member";
    EXPECT_EQ(service.calls, std::vector<std::string>{"snapshot:gw-1"});
    // Once a result is set, the member that was missing above has to appear.
    service.snapshot.result = "success";
    out = send("subscribe", "device/firmware-state/gw-2");
    EXPECT_EQ(out[1]["payload"]["result"], "success");

    service.calls.clear();
    // The topic ends where a device id should follow: it is acknowledged, but no snapshot is asked
    // for or sent.
    out = send("subscribe", "device/firmware-state/");
    EXPECT_EQ(out.size(), 1u);
    EXPECT_TRUE(service.calls.empty());

    // Three finished updates wait in the service before the subscription, numbered so that their
    // order can be checked.
    for (int i = 0; i < 3; ++i) {
        PropertyUpdateState state;
        state.requestId = "req-" + std::to_string(i);
        state.deviceId = "d1";
        state.phase = "completed";
        state.result = UpdateResult::Success;
        state.completedAt = PropertyUpdateState::WallTime{};
        service.completed.push_back(state);
    }
    out = send("subscribe", "device/update/completed");
    // One acknowledgement and three replayed events. Message i belongs to update i - 1, so message
    // 1 carries req-0.
    ASSERT_EQ(out.size(), 4u);
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(out[i]["op"], "device/update/completed");
        EXPECT_TRUE(out[i]["payload"]["completed"].get<bool>());
        EXPECT_EQ(out[i]["payload"]["requestId"], "req-" + std::to_string(i - 1));
    }
    // The replay went to the session, and the session was also stored for later events.
    EXPECT_EQ(store.snapshotSubscribers("device/update/completed"), std::vector<std::string>{"ws-1"});

    out = send("unsubscribe", "device/update/completed");
    EXPECT_EQ(out[0]["payload"], json({{"ack", "unsubscribe"}}));
    EXPECT_TRUE(store.snapshotSubscribers("device/update/completed").empty());

    // The topic has 307 characters, 7 for the prefix and 300 for the rest, and is refused as a
    // subscription error without an acknowledgement in front.
    out = send("subscribe", "device/" + std::string(300, 'x'));
    EXPECT_EQ(out[0]["payload"]["code"], "BAD_SUBSCRIPTION");
    EXPECT_EQ(out[0]["payload"]["message"], "Invalid or excessive subscription");

    // A replay that fails reaches the caller after the acknowledgement.
    service.failure = [] { throw std::runtime_error("controller gone"); };
    // The exception leaves send before it can return messages, so the acknowledgement is read from
    // the session itself.
    EXPECT_THROW(send("subscribe", "device/firmware-state/gw-3"), std::runtime_error);
    EXPECT_EQ(json::parse(session->sent().back())["payload"], json({{"ack", "subscribe"}}));
}

// With the session closed the handler does no work at all: no reply, no reboot in the service and
// no subscription left behind for a client that is gone.
TEST_F(DeviceWsTest, ClosedSessionGetsNothing) {
    session->setOpen(false);
    EXPECT_TRUE(send("request", "device/reboot", R"({"deviceId":"d1"})").empty());
    EXPECT_TRUE(send("subscribe", "device/update/completed").empty());
    EXPECT_TRUE(service.calls.empty());
    EXPECT_TRUE(store.snapshotSubscribers("device/update/completed").empty());
}

// The file list waits for the file-transfer mutex for a whole transfer: it queues with the transfers and
// holds none of the workers that start and stop the rig.
TEST(DeviceWsBlocking, FileListRunsAsTransferWorkAndAnswersFromThere) {
    // Built without the fixture, because this handler takes a second argument: the function that
    // receives blocking work.
    FakeDeviceService service;
    std::vector<std::function<void()>> queued;
    bool accept = true;
    // Stores the job in place of running it, so the test decides when it runs. Returning false
    // tells the handler that the pool took nothing.
    ks::ws::DeviceWsNX handler(service, [&](ks::ws::BlockingKind kind, std::function<void()> job) {
        EXPECT_EQ(kind, ks::ws::BlockingKind::Transfer);
        if (!accept) return false;
        queued.push_back(std::move(job));
        return true;
    });
    ks::ws::WsSubscriptionStore store;
    auto session = std::make_shared<FakeSession>("ws-1");
    ks::ws::WsEnvelope envelope;
    envelope.id = "f1";
    envelope.type = "request";
    envelope.op = "device/rdm-ftc/files";
    envelope.payload = R"({"deviceId":"d1"})";

    // Called directly, since the point is to see that this call returns without having sent a
    // message.
    handler.handleEnvelope(session, envelope, store);
    EXPECT_TRUE(session->sent().empty()) << "nothing on the I/O thread";
    ASSERT_EQ(queued.size(), 1u);
    // Running the job by hand does what a worker would do: only now is the service asked and the
    // answer sent.
    queued[0]();
    EXPECT_EQ(service.calls, std::vector<std::string>{"files:d1"});
    EXPECT_EQ(session->last()["payload"]["truncated"], false);

    // A failure inside the job is answered as the Part's error form, from the job.
    service.failure = [] { throw ks::core::DeviceNotFoundError("Device not found: d1"); };
    handler.handleEnvelope(session, envelope, store);
    // The second request was queued behind the first, hence index 1. The exception must be turned
    // into a reply within the job and not escape from it.
    queued[1]();
    EXPECT_EQ(session->last()["payload"]["code"], "NOT_FOUND");

    // Payload errors are answered at once; a full pool answers SERVER_BUSY.
    envelope.payload = "{}";
    handler.handleEnvelope(session, envelope, store);
    EXPECT_EQ(session->last()["payload"]["message"], "deviceId is required");
    // Still two jobs: the payload is checked before anything is queued, so a faulty request takes
    // no place in the pool.
    EXPECT_EQ(queued.size(), 2u);
    // The payload is valid again, so the refusal below can only come from the full pool.
    accept = false;
    envelope.payload = R"({"deviceId":"d1"})";
    handler.handleEnvelope(session, envelope, store);
    EXPECT_EQ(session->last()["payload"]["code"], "SERVER_BUSY");
    // The refusal carries the id of the request, so the client can match it and try again.
    EXPECT_EQ(session->last()["id"], "f1");
}

} // namespace
