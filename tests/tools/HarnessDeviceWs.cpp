/*
 * Builds a device WebSocket handler over a service that answers from a JSON script instead of from
 * devices. Each service method names its operation and passes it to answer(), directly or through
 * command(), together with a fallback; the script's entry for that name wins over the fallback or
 * makes the call throw. The script is copied at construction and only read afterwards, so the same
 * operation gets the same scripted result each time.
 */
#include "HarnessDeviceWs.h"

#include "api/DeviceApiErrors.h"
#include "commands/PropertyUpdateState.h"
#include "controllers/FirmwareUpdateSnapshots.h"
#include "rest/model/ArtNetPortUpdate.h"
#include "rest/model/CommandResponse.h"
#include "rest/model/DeviceDetails.h"
#include "rest/model/DeviceDeviceIdIpConfigPost_request.h"
#include "rest/model/UpdateDeviceNameRequest.h"
#include "rest/model/UpdateDmxPersonalityRequest.h"
#include "rest/model/UpdateDmxStartAddressRequest.h"
#include "rest/model/UpdateKaldorProperty.h"
#include "rest/model/_device__deviceId__cues_get_200_response.h"
#include "ws/DeviceWsNX.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

using nlohmann::json;
namespace model = org::openapitools::server::model;

namespace harness {

namespace {

// Endpoints appear as their numeric enum values with a space between them: values 1 and 4 give "1
// 4", an empty list gives an empty string.
std::string endpointList(const std::vector<kaldor::KaldorEndpoint>& endpoints) {
    std::string out;
    for (const auto e : endpoints) out += (out.empty() ? "" : " ") + std::to_string(static_cast<int>(e));
    return out;
}

class ScriptedDeviceService final : public ks::ws::IDeviceWsService {
public:
    // Parentheses matter here: nlohmann::json can take a braced single value as an array of one
    // element, and the lookup by key would then find nothing.
    explicit ScriptedDeviceService(json script) : script_(std::move(script)) {}

    CommandResponse deviceDeviceIdDeviceNamePost(std::string id, const model::UpdateDeviceNameRequest& r) override {
        // The request record is turned back into JSON for the message, so a client sees the fields
        // as the handler parsed them, not the text it sent.
        return command("deviceDeviceIdDeviceNamePost", id + ", " + json(r).dump());
    }
    CommandResponse deviceDeviceIdIpConfigPost(std::string id, const model::DeviceDeviceIdIpConfigPost_request& r) override {
        return command("deviceDeviceIdIpConfigPost", id + ", " + json(r).dump());
    }
    CommandResponse deviceDeviceIdDmxStartAddressPost(std::string id, const model::UpdateDmxStartAddressRequest& r) override {
        return command("deviceDeviceIdDmxStartAddressPost", id + ", " + json(r).dump());
    }
    CommandResponse deviceDeviceIdDmxPersonalityPost(std::string id, const model::UpdateDmxPersonalityRequest& r) override {
        return command("deviceDeviceIdDmxPersonalityPost", id + ", " + json(r).dump());
    }
    CommandResponse deviceDeviceIdArtnetPortPost(std::string id, const model::ArtNetPortUpdate& u) override {
        return command("deviceDeviceIdArtnetPortPost", id + ", " + json(u).dump());
    }
    CommandResponse deviceDeviceIdIdentifyStatusPost(std::string id, std::string status) override {
        return command("deviceDeviceIdIdentifyStatusPost", id + ", " + status);
    }
    CommandResponse deviceDeviceIdRebootPost(std::string id) override { return command("deviceDeviceIdRebootPost", id); }
    CommandResponse deviceDeviceIdFirmwareUpdatePost(std::string id) override {
        return command("deviceDeviceIdFirmwareUpdatePost", id);
    }
    CommandResponse deviceDeviceIdFactoryResetPost(std::string id) override {
        return command("deviceDeviceIdFactoryResetPost", id);
    }
    model::_device__deviceId__cues_get_200_response deviceDeviceIdCuesGet(std::string id) override {
        // The fallback is JSON as well, so scripted and default answers take the same conversion
        // into the response record.
        return answer("deviceDeviceIdCuesGet", id, json{{"cues", json::array()}})
            .get<model::_device__deviceId__cues_get_200_response>();
    }
    CommandResponse deviceDeviceIdSensorsRefreshPost(std::string id, bool passive) override {
        return command("deviceDeviceIdSensorsRefreshPost", id + ", " + (passive ? "true" : "false"));
    }
    json deviceDeviceIdSensorsSensorIdTimelineGet(std::string id, int sensorId) override {
        const std::string args = id + ", " + std::to_string(sensorId);
        // The fallback echoes the call: device d1 and sensor 3 give
        // {"call":"deviceDeviceIdSensorsSensorIdTimelineGet(d1, 3)"}.
        return answer("deviceDeviceIdSensorsSensorIdTimelineGet", args, callJson("deviceDeviceIdSensorsSensorIdTimelineGet", args));
    }
    json deviceDeviceIdRdmFtcFilesGet(std::string id) override {
        return answer("deviceDeviceIdRdmFtcFilesGet", id, callJson("deviceDeviceIdRdmFtcFilesGet", id));
    }
    json deviceDeviceIdRdmFtcCancelPost(std::string id) override {
        return answer("deviceDeviceIdRdmFtcCancelPost", id, callJson("deviceDeviceIdRdmFtcCancelPost", id));
    }
    model::DeviceDetails deviceDeviceIdDetailsGet(std::string id) override {
        // Null stands for "nothing scripted", so the default record is built only then. A scripted
        // null value, or an entry without "value", leads to the same default.
        const json value = answer("deviceDeviceIdDetailsGet", id, nullptr);
        if (!value.is_null()) return value.get<model::DeviceDetails>();
        model::DeviceDetails details;
        details.setId(id);
        return details;
    }
    CommandResponse deviceDeviceIdKaldorPost(std::string id, const model::UpdateKaldorProperty& u) override {
        return command("deviceDeviceIdKaldorPost", id + ", " + json(u).dump());
    }
    bool requestKaldorEndpoints(const std::string& id, const Endpoints& e, kaldor::EndpointDemandPriority p) override {
        const std::string args = id + ", [" + endpointList(e) + "], " + std::to_string(static_cast<int>(p));
        // A scripted value has to be a JSON boolean; another type makes get<bool>() throw. Script
        // false to have the demand refused.
        return answer("requestKaldorEndpoints", args, true).get<bool>();
    }
    void releaseKaldorEndpoints(const std::string& id, const Endpoints& e, kaldor::EndpointDemandPriority p) override {
        // The answer is dropped as there is nothing to return, but the call still matters: a
        // "throw" entry takes effect here.
        answer("releaseKaldorEndpoints", id + ", [" + endpointList(e) + "], " + std::to_string(static_cast<int>(p)), nullptr);
    }
    FirmwareUpdateSessionSnapshot firmwareUpdateSessionSnapshot(const std::string& id) override {
        // Only a scripted "throw" has an effect; a scripted "value" is ignored, and the snapshot
        // carries just the device id.
        answer("firmwareUpdateSessionSnapshot", id, nullptr);
        FirmwareUpdateSessionSnapshot snapshot;
        snapshot.deviceId = id;
        return snapshot;
    }
    std::vector<PropertyUpdateState> completedPropertyUpdates() override {
        // As with the firmware snapshot, a script can make this fail but cannot supply updates:
        // the list is otherwise empty.
        answer("completedPropertyUpdates", "", nullptr);
        return {};
    }

private:
    static json callJson(const std::string& name, const std::string& args) {
        return json{{"call", name + "(" + args + ")"}};
    }
    // The script's answer for the operation, or `fallback`; throws what the script asks for.
    json answer(const std::string& name, const std::string& /*args*/, const json& fallback) {
        const auto it = script_.find("device." + name);
        if (it == script_.end()) return fallback;
        if (it->contains("throw")) {
            const std::string text = (*it)["throw"].get<std::string>();
            // A missing "kind" reads as an empty string and ends in the runtime_error below, like
            // an unknown one.
            const std::string kind = it->value("kind", "");
            if (kind == "notFound") throw ks::core::DeviceNotFoundError(text);
            if (kind == "forbidden") throw ks::core::DeviceForbiddenError(text);
            if (kind == "invalid") throw std::invalid_argument(text);
            throw std::runtime_error(text);
        }
        return it->value("value", json());
    }
    // Shared by the operations that return a CommandResponse. A scripted "value" replaces the
    // whole fallback and is not merged with it, so it has to bring the fields the conversion
    // requires.
    CommandResponse command(const std::string& name, const std::string& args) {
        const json fallback = {{"type", "success"},
                               {"status", "200"},
                               {"message", name + "(" + args + ")"},
                               {"requestId", "harness"}};
        return answer(name, args, fallback).get<CommandResponse>();
    }

    json script_;
};

// The handler with the service it runs over.
struct ScriptedDeviceWs {
    // The handler is built over the service, so the service must stay declared before it: members
    // are constructed in order of declaration and destroyed in reverse.
    explicit ScriptedDeviceWs(const json& script) : service(script), handler(service) {}
    ScriptedDeviceService service;
    ks::ws::DeviceWsNX handler;
};

} // namespace

std::shared_ptr<ks::ws::IWsHandler> makeScriptedDeviceWs(const json& script) {
    auto both = std::make_shared<ScriptedDeviceWs>(script);
    // The aliasing constructor points at the handler but shares ownership of the whole struct, so
    // the service lives as long as any copy of the returned pointer.
    return std::shared_ptr<ks::ws::IWsHandler>(both, &both->handler);
}

} // namespace harness
