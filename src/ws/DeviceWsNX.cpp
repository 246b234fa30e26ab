/*
 * Answers the device messages of a WebSocket session: subscriptions, some with a replay of current
 * state, and requests that read a payload, call the device service and send back its result.
 * handleEnvelope sorts by message type, request picks the operation by name, and guardedRequest
 * around it turns exceptions into error replies, so a branch simply throws on bad input. The
 * service is reached through an interface, with an adapter over DeviceApiNX as one implementation.
 * Endpoint demands live in a table of their own that is drained when the session closes, and
 * blocking work goes through an optional runner.
 */
#include "ws/DeviceWsNX.h"

#include "api/DeviceApiErrors.h"
#include "api/DeviceApiNX.h"
#include "foundation/BoundedJson.h"
#include "commands/PropertyUpdateState.h"
#include "controllers/FirmwareUpdateSnapshots.h"
#include "controllers/IDeviceController.h"
#include "foundation/NXLogging.h"
#include "rest/model/ArtNetPortUpdate.h"
#include "rest/model/CommandResponse.h"
#include "rest/model/DeviceDetails.h"
#include "rest/model/DeviceDeviceIdIpConfigPost_request.h"
#include "rest/model/UpdateDeviceNameRequest.h"
#include "rest/model/UpdateDmxPersonalityRequest.h"
#include "rest/model/UpdateDmxStartAddressRequest.h"
#include "rest/model/UpdateKaldorProperty.h"
#include "rest/model/_device__deviceId__cues_get_200_response.h"
#include "ws/DeviceUpdateEventPublisher.h"
#include "ws/IWsSubscriptionStore.h"
#include "ws/WsEnvelope.h"
#include "ws/WsErrors.h"
#include "ws/WsHelpers.h"
#include "ws/WsSession.h"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

using json = nlohmann::json;
namespace model = org::openapitools::server::model;

namespace ks::ws {
using namespace errors;
// Here too: inside ks, the plain name would find the namespace ks::json.
using json = nlohmann::json;

// --- DeviceApiNXWsService: straight forwards to the device service.

using CommandResponse = IDeviceWsService::CommandResponse;

// Like the forwards below, this adds no checks and catches nothing: what the service throws
// travels on to the handler, which chooses the error reply from the exception type.
CommandResponse DeviceApiNXWsService::deviceDeviceIdDeviceNamePost(std::string deviceId,
                                                                   const model::UpdateDeviceNameRequest& request) {
    return service_.deviceDeviceIdDeviceNamePost(std::move(deviceId), request);
}
CommandResponse DeviceApiNXWsService::deviceDeviceIdIpConfigPost(
    std::string deviceId, const model::DeviceDeviceIdIpConfigPost_request& request) {
    return service_.deviceDeviceIdIpConfigPost(std::move(deviceId), request);
}
CommandResponse DeviceApiNXWsService::deviceDeviceIdDmxStartAddressPost(
    std::string deviceId, const model::UpdateDmxStartAddressRequest& request) {
    return service_.deviceDeviceIdDmxStartAddressPost(std::move(deviceId), request);
}
CommandResponse DeviceApiNXWsService::deviceDeviceIdDmxPersonalityPost(
    std::string deviceId, const model::UpdateDmxPersonalityRequest& request) {
    return service_.deviceDeviceIdDmxPersonalityPost(std::move(deviceId), request);
}
CommandResponse DeviceApiNXWsService::deviceDeviceIdArtnetPortPost(std::string deviceId,
                                                                   const model::ArtNetPortUpdate& update) {
    return service_.deviceDeviceIdArtnetPortPost(std::move(deviceId), update);
}
CommandResponse DeviceApiNXWsService::deviceDeviceIdIdentifyStatusPost(std::string deviceId, std::string status) {
    return service_.deviceDeviceIdIdentifyStatusPost(std::move(deviceId), std::move(status));
}
CommandResponse DeviceApiNXWsService::deviceDeviceIdRebootPost(std::string deviceId) {
    return service_.deviceDeviceIdRebootPost(std::move(deviceId));
}
CommandResponse DeviceApiNXWsService::deviceDeviceIdFirmwareUpdatePost(std::string deviceId) {
    return service_.deviceDeviceIdFirmwareUpdatePost(std::move(deviceId));
}
CommandResponse DeviceApiNXWsService::deviceDeviceIdFactoryResetPost(std::string deviceId) {
    return service_.deviceDeviceIdFactoryResetPost(std::move(deviceId));
}
model::_device__deviceId__cues_get_200_response DeviceApiNXWsService::deviceDeviceIdCuesGet(std::string deviceId) {
    return service_.deviceDeviceIdCuesGet(std::move(deviceId));
}
CommandResponse DeviceApiNXWsService::deviceDeviceIdSensorsRefreshPost(std::string deviceId,
                                                                       bool allowPassiveTransport) {
    return service_.deviceDeviceIdSensorsRefreshPost(std::move(deviceId), allowPassiveTransport);
}
json DeviceApiNXWsService::deviceDeviceIdSensorsSensorIdTimelineGet(std::string deviceId, int sensorId) {
    return service_.deviceDeviceIdSensorsSensorIdTimelineGet(std::move(deviceId), sensorId);
}
json DeviceApiNXWsService::deviceDeviceIdRdmFtcFilesGet(std::string deviceId) {
    return service_.deviceDeviceIdRdmFtcFilesGet(std::move(deviceId));
}
json DeviceApiNXWsService::deviceDeviceIdRdmFtcCancelPost(std::string deviceId) {
    return service_.deviceDeviceIdRdmFtcCancelPost(std::move(deviceId));
}
model::DeviceDetails DeviceApiNXWsService::deviceDeviceIdDetailsGet(std::string deviceId) {
    return service_.deviceDeviceIdDetailsGet(std::move(deviceId));
}
// One call serves every Kaldor update operation; which property changes is told by the field set
// in the record.
CommandResponse DeviceApiNXWsService::deviceDeviceIdKaldorPost(std::string deviceId,
                                                               const model::UpdateKaldorProperty& update) {
    return service_.deviceDeviceIdKaldorPost(std::move(deviceId), update);
}
// The result decides whether the demand table records the demands, so it has to be passed on
// unchanged.
bool DeviceApiNXWsService::requestKaldorEndpoints(const std::string& deviceId, const Endpoints& endpoints,
                                                  kaldor::EndpointDemandPriority priority) {
    return service_.requestKaldorEndpoints(deviceId, endpoints, priority);
}
void DeviceApiNXWsService::releaseKaldorEndpoints(const std::string& deviceId, const Endpoints& endpoints,
                                                  kaldor::EndpointDemandPriority priority) {
    service_.releaseKaldorEndpoints(deviceId, endpoints, priority);
}
// Snapshots and completed updates come from the device controller behind the service, not from the
// service itself.
FirmwareUpdateSessionSnapshot DeviceApiNXWsService::firmwareUpdateSessionSnapshot(const std::string& deviceId) {
    return service_.getDeviceController().getFirmwareUpdateSessionSnapshot(deviceId);
}
std::vector<PropertyUpdateState> DeviceApiNXWsService::completedPropertyUpdates() {
    return service_.getDeviceController().getCompletedPropertyUpdates();
}

namespace {

constexpr std::string_view kFirmwareStatePrefix = "device/firmware-state/";
// The device service's own refusal of a sensor number out of range.
constexpr const char* kSensorIdRange = "sensorId must be between 0 and 255";
constexpr std::string_view kKaldorUpdatePrefix = "device/update/kaldor/";

// The Kaldor update operations (after "device/update/kaldor/") and the record field each one sets.
constexpr std::array<std::pair<std::string_view, const char*>, 21> kKaldorUpdates = {{
    {"settings", "settings"},
    {"dmx-ports", "dmxPorts"},
    {"dmx-inputs", "dmxInputs"},
    {"dmx-merge", "dmxMerge"},
    {"ip-config", "ipConfig"},
    {"network-ports", "networkPorts"},
    {"network-qos", "networkQoS"},
    {"network-vlan", "networkVlan"},
    {"network-igmp", "networkIgmp"},
    {"cue-settings", "cueSettings"},
    {"run-cue", "runCue"},
    {"save-cue", "saveCue"},
    {"cue-option", "cueOption"},
    {"load-user-preset", "loadUserPreset"},
    {"load-factory-preset", "loadFactoryPreset"},
    {"save-user-preset", "saveUserPreset"},
    {"remote-inputs", "remoteInputs"},
    {"remote-input-settings", "remoteInputSettings"},
    {"output-ports", "outputPorts"},
    {"emergency-cue", "emergencyCue"},
    {"test-emergency-cue", "testEmergencyCue"},
}};

using ws_helpers::requireField;
using ws_helpers::requireStringField;

// The update record of a Kaldor operation: the field's own member, else "value", read into the record.
// Empty when the operation is not in the table (`error` untouched) or the payload has neither member.
std::optional<model::UpdateKaldorProperty> parseKaldorUpdateForOp(std::string_view op, const json& payload,
                                                                  std::string& error) {
    // Both early returns for an unknown operation leave the error text empty; kaldorUpdate relies
    // on that to tell them from a missing field.
    if (!op.starts_with(kKaldorUpdatePrefix)) return std::nullopt;
    // For "device/update/kaldor/dmx-ports" the name is "dmx-ports" and the field found for it
    // "dmxPorts".
    const std::string_view name = op.substr(kKaldorUpdatePrefix.size());
    const char* field = nullptr;
    for (const auto& [opName, fieldName] : kKaldorUpdates)
        if (opName == name) field = fieldName;
    if (!field) return std::nullopt;
    const json* value = nullptr;
    if (payload.is_object()) {
        // The field's own member wins whenever it is present, even as null; "value" is read only
        // when it is absent. The pointer refers into the payload, which must stay alive until the
        // copy below.
        auto it = payload.find(field);
        if (it == payload.end()) it = payload.find("value");
        if (it != payload.end()) value = &*it;
    }
    if (!value) {
        // A payload that is no object ends here as well, since no member could be looked up in it.
        error = std::string("Missing kaldor payload field: ") + field;
        return std::nullopt;
    }
    json body = json::object();
    // Wrapping the value under its field name lets both spellings share one reader: for "run-cue",
    // a payload with "value": X and one with "runCue": X both become {"runCue": X}.
    body[field] = *value;
    return ws_helpers::readRecord<model::UpdateKaldorProperty>(body);
}

void logRequestFailure(const std::string& id, const std::string& op, const char* what, const char* message) {
    NXLOG_WARNING().event("ws.payload.inbound").requestId(id).kv("op", op).errorMessage(what).message(message);
}

// Runs one request body and turns its exceptions into the one error reply of the request. Exceptions
// that are not standard ones reach the caller.
template <typename Body>
void guardedRequest(const std::shared_ptr<WsSession>& session, const std::string& id, const std::string& op,
                    Body&& body) {
    // Handlers are tried in order, so the specific types must stay ahead of std::exception.
    // std::invalid_argument derives from it and would otherwise be answered as an internal error
    // instead of a bad payload. The branches of request use std::invalid_argument for input they
    // refuse.
    try {
        body();
    } catch (const ks::core::DeviceForbiddenError& e) {
        // The one refusal answered without a warning in the log.
        session->sendText(ws_helpers::buildError(id, op, kForbidden, e.what()));
    } catch (const ks::core::DeviceNotFoundError& e) {
        logRequestFailure(id, op, e.what(), "WS device: device not found");
        session->sendText(ws_helpers::buildError(id, op, kNotFound, e.what()));
    } catch (const std::invalid_argument& e) {
        logRequestFailure(id, op, e.what(), "WS device: bad payload");
        session->sendText(ws_helpers::buildError(id, op, kBadPayload, e.what()));
    } catch (const std::exception& e) {
        logRequestFailure(id, op, e.what(), "WS device: internal error");
        session->sendText(ws_helpers::buildError(id, op, kInternalError, e.what()));
    }
}

NXLogging::LogContext requestContext(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope) {
    NXLogging::LogContext context;
    context.sessionId = session->id();
    // The logged request id is built from session and envelope id together, while the replies
    // carry the envelope's id alone, which is what the client sent.
    context.requestId = ws_helpers::sessionRequestId(session->id(), envelope.id);
    return context;
}

} // namespace

json DeviceWsNX::firmwareStateJson(const FirmwareUpdateSessionSnapshot& snapshot) {
    json payload = {{"deviceId", snapshot.deviceId},
                    {"requestId", snapshot.requestId},
                    {"kind", snapshot.kind},
                    {"stage", snapshot.stage},
                    {"phase", snapshot.phase},
                    {"message", snapshot.message},
                    {"ipAddress", snapshot.ipAddress},
                    {"firmwareVersion", snapshot.firmwareVersion},
                    {"webVersion", snapshot.webVersion},
                    {"connectionStatus", snapshot.connectionStatus},
                    {"progress", snapshot.progress}};
    // The key is left out while there is no result, so a client can test for its presence; the
    // other members are present in every payload, even when empty.
    if (!snapshot.result.empty()) payload["result"] = snapshot.result;
    return payload;
}

// The adapter must exist before service_ is bound to it. Members are initialised in the order of
// their declaration, not of this list, so the class has to declare ownedService_ ahead of
// service_. The callbacks capture this, which ties them to the object's address: a copied or moved
// handler would still call through the old one.
DeviceWsNX::DeviceWsNX(DeviceApiNX& service, BlockingRunner runBlocking)
    : ownedService_(std::make_unique<DeviceApiNXWsService>(service)), service_(*ownedService_),
      runBlocking_(std::move(runBlocking)),
      demands_([this](const std::string& deviceId, const DeviceWsEndpointDemands::Endpoints& endpoints,
                      kaldor::EndpointDemandPriority priority) {
                   // Runs while the demand table's mutex is held. That mutex is not recursive, so
                   // the service must not come back into the demand calls of this handler from
                   // here.
                   return service_.requestKaldorEndpoints(deviceId, endpoints, priority);
               },
               [this](const std::string& deviceId, const DeviceWsEndpointDemands::Endpoints& endpoints,
                      kaldor::EndpointDemandPriority priority) {
                   // Runs after the table's mutex is let go, so a slow release does not hold up
                   // the demands of other sessions.
                   service_.releaseKaldorEndpoints(deviceId, endpoints, priority);
               }) {}

// Nothing is owned here: the handler keeps a reference only, so the caller's service must outlive
// every call made through it.
DeviceWsNX::DeviceWsNX(IDeviceWsService& service, BlockingRunner runBlocking)
    : service_(service), runBlocking_(std::move(runBlocking)),
      demands_([this](const std::string& deviceId, const DeviceWsEndpointDemands::Endpoints& endpoints,
                      kaldor::EndpointDemandPriority priority) {
                   return service_.requestKaldorEndpoints(deviceId, endpoints, priority);
               },
               [this](const std::string& deviceId, const DeviceWsEndpointDemands::Endpoints& endpoints,
                      kaldor::EndpointDemandPriority priority) {
                   service_.releaseKaldorEndpoints(deviceId, endpoints, priority);
               }) {}

// Demands still held are not released here: the service may already be gone at shutdown.
DeviceWsNX::~DeviceWsNX() = default;

void DeviceWsNX::handleEnvelope(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope,
                                IWsSubscriptionStore& store) {
    // A missing or closed session has nobody to answer, so the message is dropped without a reply
    // and without touching the store.
    if (!session || !session->isOpen()) return;
    if (envelope.type == "subscribe") {
        subscribe(session, envelope, store);
    } else if (envelope.type == "unsubscribe") {
        // Nothing is read back from the store: the ack follows any normal return, whether or not
        // the session held the topic.
        store.unsubscribe(envelope.op, session->id());
        session->sendText(ws_helpers::buildAck(envelope.id, envelope.op, "unsubscribe"));
    } else if (envelope.type == "request") {
        request(session, envelope);
    } else {
        // An unknown message type is still answered under the client's own id, so the client is
        // not left waiting.
        session->sendText(ws_helpers::buildError(envelope.id, envelope.op, kBadType, kBadTypeMessage));
    }
}

// Gives back endpoint demands only; the topic subscriptions of the session are not touched here.
void DeviceWsNX::handleSessionClosed(const std::string& sessionId) { demands_.handleSessionClosed(sessionId); }

void DeviceWsNX::subscribe(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope,
                           IWsSubscriptionStore& store) {
    const std::string& topic = envelope.op;
    // The subscription is entered before any state is read for the replay. An update that
    // completes in between is then not missed, though it may arrive twice, once live and once
    // replayed. In the reverse order it could fall into the gap.
    if (!store.subscribe(topic, session->id())) {
        session->sendText(ws_helpers::buildError(envelope.id, topic, kBadSubscription, kBadSubscriptionMessage));
        return;
    }
    // Sent ahead of the replay, so the client sees its subscription confirmed before the first
    // event sent from here.
    session->sendText(ws_helpers::buildAck(envelope.id, topic, "subscribe"));
    // Replays run outside the request error handling: a failure here reaches the WebSocket server.
    if (topic.starts_with(kFirmwareStatePrefix) && topic.size() > kFirmwareStatePrefix.size()) {
        // For "device/firmware-state/abc" the device id is "abc". The size test above keeps the
        // bare prefix out: that topic is acknowledged but gets no replay, as it names no device.
        const std::string deviceId = topic.substr(kFirmwareStatePrefix.size());
        session->sendText(ws_helpers::buildEvent(topic, firmwareStateJson(service_.firmwareUpdateSessionSnapshot(deviceId))));
    } else if (topic == DeviceUpdateEventPublisher::kTopic) {
        // Each completed update becomes an event of its own, sent straight to this session; other
        // subscribers of the topic do not see the replay. With no completed updates the ack is all
        // the client gets.
        for (const PropertyUpdateState& update : service_.completedPropertyUpdates())
            session->sendText(DeviceUpdateEventPublisher::buildEnvelope(update, true));
    }
}

void DeviceWsNX::request(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope) {
    const std::string& op = envelope.op;
    const std::string& id = envelope.id;
    // Declared outside the guarded body so that it still stands when an exception is handled: the
    // warnings logged there carry the session and request ids too.
    const NXLogging::ScopedContext scoped(requestContext(session, envelope));
    guardedRequest(session, id, op, [&] {
        // Parsed inside the guard, so that a payload which cannot be read is answered with an
        // error like other bad input.
        const json payload = ws_helpers::parsePayload(envelope);
        // Taking json lets the branches pass the service's records directly; they are converted at
        // the call, within the guard, before anything is sent.
        auto commandResult = [&](const json& result) {
            session->sendText(ws_helpers::buildCommandResult(id, op, result));
        };
        if (op == "device/update/device-name") {
            const std::string deviceId = requireStringField(payload, "deviceId");
            // The body is built anew from the known members, so anything else in the payload does
            // not reach the record.
            json body = {{"deviceName", requireField(payload, "deviceName")}};
            const auto protocol = payload.find("protocol");
            // Only an absent protocol becomes "all". A member that is present goes to the record
            // reader as it is, null included.
            body["protocol"] = protocol != payload.end() ? *protocol : json("all");
            const auto record = ws_helpers::readRecord<model::UpdateDeviceNameRequest>(body);
            commandResult(service_.deviceDeviceIdDeviceNamePost(deviceId, record));
        } else if (op == "device/update/ip-config") {
            const std::string deviceId = requireStringField(payload, "deviceId");
            const auto request = ws_helpers::readRecord<model::DeviceDeviceIdIpConfigPost_request>(
                requireField(payload, "ipConfig"));
            commandResult(service_.deviceDeviceIdIpConfigPost(deviceId, request));
        } else if (op == "device/update/dmx-start-address") {
            // The value is demanded ahead of the device id, here and for the personality below, so
            // a payload lacking both is refused for the value. Moving the lines would change which
            // error the client sees.
            const json body = {{"dmxStartAddress", requireField(payload, "dmxStartAddress")}};
            const std::string deviceId = requireStringField(payload, "deviceId");
            const auto record = ws_helpers::readRecord<model::UpdateDmxStartAddressRequest>(body);
            commandResult(service_.deviceDeviceIdDmxStartAddressPost(deviceId, record));
        } else if (op == "device/update/dmx-personality") {
            const json body = {{"dmxPersonality", requireField(payload, "dmxPersonality")}};
            const std::string deviceId = requireStringField(payload, "deviceId");
            const auto record = ws_helpers::readRecord<model::UpdateDmxPersonalityRequest>(body);
            commandResult(service_.deviceDeviceIdDmxPersonalityPost(deviceId, record));
        } else if (op == "device/update/artnet-port") {
            const std::string deviceId = requireStringField(payload, "deviceId");
            const auto update = ws_helpers::readRecord<model::ArtNetPortUpdate>(requireField(payload, "artNetPort"));
            commandResult(service_.deviceDeviceIdArtnetPortPost(deviceId, update));
        } else if (op == "device/identify") {
            const std::string deviceId = requireStringField(payload, "deviceId");
            // Only the type is checked here; which status texts are valid is left to the service.
            std::string status = requireStringField(payload, "status");
            commandResult(service_.deviceDeviceIdIdentifyStatusPost(deviceId, std::move(status)));
        } else if (op == "device/reboot") {
            commandResult(service_.deviceDeviceIdRebootPost(requireStringField(payload, "deviceId")));
        } else if (op == "device/firmware-update") {
            commandResult(service_.deviceDeviceIdFirmwareUpdatePost(requireStringField(payload, "deviceId")));
        } else if (op == "device/factory-reset") {
            commandResult(service_.deviceDeviceIdFactoryResetPost(requireStringField(payload, "deviceId")));
        } else if (op == "device/cues") {
            commandResult(service_.deviceDeviceIdCuesGet(requireStringField(payload, "deviceId")));
        } else if (op == "device/sensors/refresh") {
            const std::string deviceId = requireStringField(payload, "deviceId");
            const auto passive = payload.find("allowPassiveTransport");
            // A wrong type is refused rather than converted: the string "true" gives
            // "allowPassiveTransport must be boolean, but is string".
            if (passive != payload.end() && !passive->is_boolean())
                throw std::invalid_argument(std::string("allowPassiveTransport must be boolean, but is ") +
                                            passive->type_name());
            // Absent means false. The test against end() must come first, as the iterator may not
            // be dereferenced otherwise.
            const bool allowPassive = passive != payload.end() && passive->get<bool>();
            commandResult(service_.deviceDeviceIdSensorsRefreshPost(deviceId, allowPassive));
        } else if (op == "device/sensors/timeline") {
            const std::string deviceId = requireStringField(payload, "deviceId");
            // A sensor number (0..255) read whole: 4294967297 is not sensor 1, nor 4.5 sensor 4.
            const auto sensor = ks::json::wholeNumberIn(requireField(payload, "sensorId"), 0, 255);
            if (!sensor) throw std::invalid_argument(kSensorIdRange);
            // The cast cannot lose anything, since the number is known to lie within 0 to 255 by
            // now.
            commandResult(service_.deviceDeviceIdSensorsSensorIdTimelineGet(deviceId, static_cast<int>(*sensor)));
        } else if (op == "device/rdm-ftc/files") {
            // Waits for the file-transfer mutex behind a running transfer: in the transfer queue, where it
            // holds no worker that rig start or stop, the session user or an archive need.
            std::string deviceId = requireStringField(payload, "deviceId");
            // The job may run after this call has returned, so session, id, op and device id are
            // captured as copies; references to the envelope could dangle by then. The shared
            // pointer keeps the session object alive until the reply. Only this is a bare pointer,
            // so the handler must outlive its queued jobs.
            offload(session, envelope, BlockingKind::Transfer, [this, session, id, op, deviceId = std::move(deviceId)] {
                // The guard around request may be long gone when the job runs, so the job brings
                // its own and answers errors the same way.
                guardedRequest(session, id, op, [&] {
                    session->sendText(ws_helpers::buildCommandResult(id, op, service_.deviceDeviceIdRdmFtcFilesGet(deviceId)));
                });
            });
        } else if (op == "device/rdm-ftc/cancel") {
            // Runs at once on the calling thread, unlike the file listing above, so it does not
            // take a turn in the transfer queue.
            commandResult(service_.deviceDeviceIdRdmFtcCancelPost(requireStringField(payload, "deviceId")));
        } else if (op == "device/details/request") {
            // Sends its own replies under another operation name. A missing device id is thrown
            // before the call, though, and is answered by the guard under the name the client
            // used.
            deviceDeviceIdDetailsGetWs(session, id, requireStringField(payload, "deviceId"));
        } else if (op == "device/details/release") {
            // A details request leaves no state in this handler, so there is nothing to undo: the
            // ack is the whole answer and no device id is required.
            session->sendText(ws_helpers::buildAck(id, op, "request"));
        } else if (op == "device/kaldor/request-endpoints") {
            // Throws on a bad payload or above the cap, and then the ack below is skipped in
            // favour of the error reply.
            demands_.request(session->id(), payload);
            session->sendText(ws_helpers::buildAck(id, op, "request"));
        } else if (op == "device/kaldor/release-endpoints") {
            // Endpoints the session does not hold are passed over, so releasing them again is
            // acknowledged like a real release.
            demands_.release(session->id(), payload);
            session->sendText(ws_helpers::buildAck(id, op, "request"));
        } else if (op.starts_with(kKaldorUpdatePrefix)) {
            // Takes the whole prefix: an unlisted name such as "device/update/kaldor/foo" is
            // refused as a bad payload and does not reach the unknown operation reply below.
            kaldorUpdate(session, envelope, payload);
        } else {
            NXLOG_WARNING().event("ws.payload.inbound").requestId(id).kv("op", op).message("WS device: unknown operation");
            session->sendText(ws_helpers::buildError(id, op, kUnknownOp, "Unknown device WS operation"));
        }
    });
}

void DeviceWsNX::kaldorUpdate(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope,
                              const json& payload) {
    std::string error;
    const auto update = parseKaldorUpdateForOp(envelope.op, payload, error);
    // An empty error text means the operation is not in the table; otherwise it names the missing
    // field. Throwing hands the reply to the guard in request.
    if (!update) throw std::invalid_argument(error.empty() ? "Invalid kaldor update payload" : error);
    // Read after the update, so a payload lacking both is refused for the update field.
    const std::string deviceId = requireStringField(payload, "deviceId");
    session->sendText(ws_helpers::buildCommandResult(envelope.id, envelope.op,
                                                     json(service_.deviceDeviceIdKaldorPost(deviceId, *update))));
}

void DeviceWsNX::deviceDeviceIdDetailsGetWs(const std::shared_ptr<WsSession>& session, const std::string& requestId,
                                            const std::string& deviceId) {
    // Success and failure are both sent under this name, not under the "device/details/request"
    // the client used. That is why exceptions are handled here: the guard in request would answer
    // with the request's own name.
    constexpr std::string_view op = "device/details";
    try {
        // The conversion to json happens inside the try as well, so a failure there also becomes
        // an error reply under this name.
        const json details = service_.deviceDeviceIdDetailsGet(deviceId);
        session->sendText(ws_helpers::buildResponse(requestId, op, details));
    } catch (const ks::core::DeviceNotFoundError& e) {
        session->sendText(ws_helpers::buildError(requestId, op, kNotFound, e.what()));
    } catch (const std::exception& e) {
        session->sendText(ws_helpers::buildError(requestId, op, kInternalError, e.what()));
    }
}

void DeviceWsNX::offload(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope, BlockingKind kind,
                         std::function<void()> job) {
    // Without a runner the job runs here, before offload returns, and what it throws goes to the
    // caller.
    if (!runBlocking_) {
        job();
        return;
    }
    // Built before the hand-over and copied into the job, which sets it up again where it runs;
    // the scope opened in request ends when that call returns and cannot cover the job.
    const NXLogging::LogContext context = requestContext(session, envelope);
    // The kind is only passed along, for the runner to choose where the job waits.
    const bool accepted = runBlocking_(kind, [context, session, id = envelope.id, op = envelope.op, job = std::move(job)] {
        const NXLogging::ScopedContext scoped(context);
        try {
            job();
        } catch (...) {
            // Only what the request's own handling does not answer gets here: answered as the WebSocket
            // server answers a failed request.
            NXLOG_ERROR().requestId(id).kv("op", op).message("WS request failed");
            session->sendText(ws_helpers::buildPlainError(id, op, kInternalError, kRequestFailedMessage));
        }
    });
    // The runner must not run a job it has refused, or the client would get two replies to one
    // request. The busy reply tells the client that nothing was started.
    if (!accepted)
        session->sendText(ws_helpers::buildPlainError(envelope.id, envelope.op, kServerBusy, kServerBusyMessage));
}

} // namespace ks::ws
