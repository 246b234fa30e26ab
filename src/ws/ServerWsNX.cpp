/*
 * Answers the "server/" WebSocket operations by turning envelopes into calls on the server
 * service, the device controller and the injected reader and writer functions. handleEnvelope
 * sorts by envelope type: subscriptions go to the store, requests go to request(), which picks a
 * branch by operation name. Work that may block is handed to offload(), which runs it through the
 * blocking runner and replies from there; the other branches reply on the calling thread. Errors
 * are split in two on both paths: answerRefusal recognises a client's mistake by its exception
 * type, and what it does not recognise is treated as a server fault.
 */
#include "ws/ServerWsNX.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "api/DeviceApiErrors.h"
#include "api/ServerApiNXBase.h"
#include "api/auth/OfflineAuth.h"
#include "api/auth/SessionLock.h"
#include "controllers/FirmwareUpdateSnapshots.h"
#include "controllers/IDeviceController.h"
#include "foundation/BoundedJson.h"
#include "foundation/NXLogging.h"
#include "rest/model/FirmwareUpdateBatchStartRequest.h"
#include "rest/model/FirmwareUpdateBatchStartResponse.h"
#include "rest/model/MessageStatusResponse.h"
#include "rest/model/NetworkInterfaceSetEnabledRequest.h"
#include "rest/model/OfflineAccountRegistration.h"
#include "rest/model/OfflineAccountRegistrationResponse.h"
#include "rest/model/OfflineLoginRequest.h"
#include "rest/model/OfflineResumeRequest.h"
#include "rest/model/OfflineSessionResponse.h"
#include "rest/model/ServerAuthState.h"
#include "rest/model/SessionUserUpdate.h"
#include "ws/IWsSubscriptionStore.h"
#include "ws/WsEnvelope.h"
#include "ws/WsErrors.h"
#include "ws/WsHelpers.h"
#include "ws/WsSession.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <limits>
#include <map>
#include <stdexcept>

using json = nlohmann::json;
namespace model = org::openapitools::server::model;

namespace ks::ws {
using namespace errors;
// Here too: inside ks, the plain name would find the namespace ks::json.
using json = nlohmann::json;

namespace {

using ws_helpers::requireField;

// Lets a client send a body wrapped or bare: with the wrapper "settingsPatch", both
// {"settingsPatch":{"a":1}} and {"a":1} give {"a":1}. The wrapped value is returned whatever its
// type, so the caller checks it. The result refers into `payload` (or is `payload` itself) and
// must not outlive it.
const json& unwrap(const json& payload, const char* wrapper) {
    if (payload.is_object()) {
        const auto it = payload.find(wrapper);
        if (it != payload.end()) return *it;
    }
    return payload;
}

// The interface index of "server/interfaces/set-enabled", refused as the REST route refuses its path.
std::expected<int, std::string> interfaceIndexOf(const json& payload) {
    const auto member = payload.is_object() ? payload.find("index") : payload.end();
    if (member == payload.end()) return std::unexpected(std::string(ks::core::kInterfaceIndexNotInteger));
    // The lower bound is the smallest int rather than 0 so that -3 gets through to the sign check
    // below and is refused as negative, not as "not an integer". The upper bound makes the
    // narrowing cast at the end lossless.
    const auto index = ks::json::wholeNumberIn(*member, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    if (!index) return std::unexpected(std::string(ks::core::kInterfaceIndexNotInteger));
    if (*index < 0) return std::unexpected(std::string(ks::core::kInterfaceIndexNegative));
    return static_cast<int>(*index);
}

// The last answer for a job that failed on a worker, where no caller is left to catch. The
// exception's text goes to the log only; the client gets the fixed kRequestFailedMessage. `what`
// is null when the thrown object was not a std::exception.
void answerFailure(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope, const char* what) {
    NXLogging::LogBuilder line(__FILE__, __func__, __LINE__);
    line.level(NXLogging::LogLevel::error).sessionId(session->id()).requestId(envelope.id).kv("op", envelope.op);
    if (what) line.errorMessage(what);
    if (NXLogging::isEnabled(NXLogging::LogLevel::error)) line.message("WS request failed");
    session->sendText(ws_helpers::buildPlainError(envelope.id, envelope.op, kInternalError, kRequestFailedMessage));
}

// Answers a refusal (a client's mistake) with its code and text; false, with nothing sent, for anything
// else: a server fault.
bool answerRefusal(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope, std::exception_ptr error) {
    std::string_view code;
    std::string text;
    try {
        // Rethrowing is how the stored exception's type is matched. Handlers are tried from the
        // top, so a new type derived from one already listed must be placed above it, or it gets
        // the base type's code.
        std::rethrow_exception(error);
    } catch (const std::invalid_argument& e) {
        code = kBadPayload;
        text = e.what();
    } catch (const ks::core::DeviceNotFoundError& e) {
        code = kNotFound;
        text = e.what();
    } catch (const ks::core::NetworkInterfaceNotFoundError& e) {
        code = kNotFound;
        text = e.what();
    } catch (const ks::core::DeviceForbiddenError& e) {
        code = kForbidden;
        text = e.what();
    } catch (const ks::auth::SessionLockedError& e) {
        code = "session_locked";
        text = e.what();
    } catch (const ks::auth::OfflineAuthError& e) {
        // The two offline sign-in errors carry their own wire code, so they are answered and
        // returned from here, without passing the common log line and send below.
        session->sendText(ws_helpers::buildError(envelope.id, envelope.op, e.code(), e.what()));
        return true;
    } catch (const ks::auth::OfflineRateLimitedError& e) {
        session->sendText(ws_helpers::buildError(envelope.id, envelope.op, e.code(), e.what()));
        return true;
    } catch (...) {
        // Nothing has been sent yet, so the caller must answer or rethrow. A nlohmann::json
        // exception ends up here as well: it derives from std::exception, not from
        // std::invalid_argument, so it counts as a server fault unless it was translated earlier.
        return false;
    }
    NXLOG_INFO().sessionId(session->id()).requestId(envelope.id).kv("op", envelope.op).errorMessage(text).message(
        "WS request refused");
    session->sendText(ws_helpers::buildError(envelope.id, envelope.op, code, text));
    return true;
}

} // namespace

// The function arguments may be empty: without `runBlocking` jobs run inline, and without a
// reader, a writer or the catalogue the operation that needs it fails when requested, not at
// construction.
ServerWsNX::ServerWsNX(ks::core::ServerApiNXBase& service, IDeviceController& deviceController,
                       JsonReader workspaceReader, JsonWriter workspaceWriter, JsonReader clientSettingsReader,
                       BlockingRunner runBlocking, JsonReader firmwareCatalog)
    : service_(service), deviceController_(deviceController), workspaceReader_(std::move(workspaceReader)),
      workspaceWriter_(std::move(workspaceWriter)), clientSettingsReader_(std::move(clientSettingsReader)),
      runBlocking_(std::move(runBlocking)), firmwareCatalog_(std::move(firmwareCatalog)) {}

json ServerWsNX::quietSessionJson(const IDeviceController& controller) {
    const QuietFirmwareUpdateSessionSnapshot snapshot = controller.getQuietFirmwareUpdateSessionSnapshot();
    // Starts as an array so that a session without items is sent as [] and not as null.
    json items = json::array();
    for (const auto& item : snapshot.items) {
        // The braces become a JSON object because each entry is a pair that starts with a string.
        // A single entry of another shape would turn the whole item into an array.
        items.push_back({{"deviceId", item.deviceId},
                         {"requestId", item.requestId},
                         {"kind", item.kind},
                         {"stage", item.stage},
                         {"phase", item.phase},
                         {"message", item.message},
                         {"firmwareFilename", item.firmwareFilename},
                         {"webFilename", item.webFilename},
                         {"progress", item.progress}});
    }
    return {{"active", snapshot.active},
            {"sessionId", snapshot.sessionId},
            {"progress", snapshot.progress},
            {"items", std::move(items)}};
}

void ServerWsNX::handleEnvelope(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope,
                                IWsSubscriptionStore& store) {
    // A message for a session that is gone is dropped without touching the store, so a closed
    // session is not added as a subscriber here.
    if (!session || !session->isOpen()) return;
    if (envelope.type == "subscribe") {
        if (!store.subscribe(envelope.op, session->id())) {
            session->sendText(ws_helpers::buildError(envelope.id, envelope.op, kBadSubscription,
                                                     "Invalid or excessive subscription"));
            return;
        }
        // The session is in the store before the snapshot below is read; the other order would
        // leave a gap in which a push to the subscribers misses it. The acknowledgement goes
        // first, so the client knows its subscription stands before the first event.
        session->sendText(ws_helpers::buildAck(envelope.id, envelope.op, "subscribe"));
        if (envelope.op == "server/firmware-update-session")
            session->sendText(ws_helpers::buildEvent("server/firmware-update-session", quietSessionJson(deviceController_)));
    } else if (envelope.type == "unsubscribe") {
        store.unsubscribe(envelope.op, session->id());
        session->sendText(ws_helpers::buildAck(envelope.id, envelope.op, "unsubscribe"));
    } else if (envelope.type == "request") {
        // A payload member missing, of the wrong type or out of range, or an unknown target: the client's
        // to mend; any other failure reaches the WebSocket server, which answers it as the server's.
        try {
            request(session, envelope);
        } catch (...) {
            // Sees failures thrown on this thread: payload checks, direct replies, and jobs that
            // ran inline for lack of a runner. Jobs on a worker are caught in offload(). The bare
            // `throw` passes on the original exception with its type intact.
            if (!answerRefusal(session, envelope, std::current_exception())) throw;
        }
    } else {
        session->sendText(ws_helpers::buildError(envelope.id, envelope.op, kBadType, kBadTypeMessage));
    }
}

void ServerWsNX::offload(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope, BlockingKind kind,
                         std::function<void()> job) {
    // Inline, the job's exceptions are left to travel up to handleEnvelope, which sorts them the
    // same way.
    if (!runBlocking_) {
        job();
        return;
    }
    // The job runs after request() and its scoped logging context have ended, so it carries a copy
    // and sets it up again around itself.
    NXLogging::LogContext context;
    context.sessionId = session->id();
    context.requestId = ws_helpers::sessionRequestId(session->id(), envelope.id);
    // Session and envelope are captured by value: the references belong to a caller that may have
    // returned by the time the job runs, and the shared pointer keeps the session object alive
    // until the answer. Jobs also hold `this`, so the handler and the service it refers to must
    // outlive each job still queued.
    const bool accepted = runBlocking_(kind, [context, session, envelope, job = std::move(job)] {
        const NXLogging::ScopedContext scoped(context);
        try {
            job();
        } catch (const std::exception& e) {
            // Each failure is answered here and does not reach the runner: a refusal with its own
            // code, anything else as an internal error.
            if (!answerRefusal(session, envelope, std::current_exception())) answerFailure(session, envelope, e.what());
        } catch (...) {
            answerFailure(session, envelope, nullptr);
        }
    });
    // A refused job must not run later, as the client has its answer now and may send the request
    // again.
    if (!accepted)
        session->sendText(ws_helpers::buildPlainError(envelope.id, envelope.op, kServerBusy, kServerBusyMessage));
}

void ServerWsNX::request(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope) {
    const json payload = ws_helpers::parsePayload(envelope);
    NXLogging::LogContext context;
    context.sessionId = session->id();
    context.requestId = ws_helpers::sessionRequestId(session->id(), envelope.id);
    const NXLogging::ScopedContext scoped(context);
    const std::string& op = envelope.op;
    const std::string& id = envelope.id;
    // Captures by reference, so it is for branches that answer before request() returns. Offloaded
    // jobs list `id` and `op` by value instead, which copies the strings although both names are
    // references here.
    auto reply = [&](const json& result) { session->sendText(ws_helpers::buildResponse(id, op, result)); };

    if (op == "server/config") {
        offload(session, envelope, BlockingKind::Store,
                [this, session, id, op] { session->sendText(ws_helpers::buildResponse(id, op, service_.serverConfigGet())); });
    } else if (op == "server/session/user/get") {
        reply(json(service_.sessionUserGet()));
    } else if (op == "server/session/user/post") {
        // Read before the job is queued: a missing or malformed body is refused at once and takes
        // no place in the runner. The other branches with a typed body do the same.
        const auto body = ws_helpers::readRecord<model::SessionUserUpdate>(requireField(payload, "sessionUserUpdate"));
        offload(session, envelope, BlockingKind::Other, [this, session, id, op, body] {
            session->sendText(ws_helpers::buildResponse(id, op, json(service_.sessionUserPost(body))));
        });
    } else if (op == "server/auth/state") {
        offload(session, envelope, BlockingKind::Store, [this, session, id, op] {
            session->sendText(ws_helpers::buildResponse(id, op, json(service_.serverAuthStateGet())));
        });
    } else if (op == "server/auth/offline-account") {
        const auto body = ws_helpers::readRecord<model::OfflineAccountRegistration>(
            requireField(payload, "registration"));
        // Registration, login and resume share the SignIn kind, so the runner can tell them from
        // Store and Other work.
        offload(session, envelope, BlockingKind::SignIn, [this, session, id, op, body] {
            session->sendText(ws_helpers::buildResponse(id, op, json(service_.serverAuthOfflineAccountPost(body))));
        });
    } else if (op == "server/auth/offline-login") {
        const auto body = ws_helpers::readRecord<model::OfflineLoginRequest>(requireField(payload, "request"));
        offload(session, envelope, BlockingKind::SignIn, [this, session, id, op, body] {
            session->sendText(ws_helpers::buildResponse(id, op, json(service_.serverAuthOfflineLoginPost(body))));
        });
    } else if (op == "server/auth/offline-resume") {
        const auto body = ws_helpers::readRecord<model::OfflineResumeRequest>(requireField(payload, "request"));
        offload(session, envelope, BlockingKind::SignIn, [this, session, id, op, body] {
            session->sendText(ws_helpers::buildResponse(id, op, json(service_.serverAuthOfflineResumePost(body))));
        });
    } else if (op == "server/settings") {
        const json& patch = unwrap(payload, "settingsPatch");
        // Without this check an array such as [1] would reach it.key() below, which throws a json
        // exception for anything but an object; that would be reported as a server fault and not
        // as the client's bad payload.
        if (!patch.is_object()) throw std::invalid_argument("settingsPatch must be an object");
        std::map<std::string, json> map;
        for (auto it = patch.begin(); it != patch.end(); ++it) map.emplace(it.key(), it.value());
        // On the pool: a passphrase costs a PBKDF2 and the credential writes fsync.
        offload(session, envelope, BlockingKind::Other, [this, session, id, op, map = std::move(map)]() mutable {
            // Moving the map out is why the lambda is mutable, and it means the job can run only
            // once: a second run would pass on a moved-from map.
            session->sendText(ws_helpers::buildResponse(id, op, json(service_.serverSettingsPost(std::move(map)))));
        });
    } else if (op == "server/settings/client/get") {
        // A missing reader is a fault of the server's setup, so this is a runtime_error, which
        // answerRefusal does not take for a client's mistake. Thrown before queuing, it costs no
        // worker. The workspace branches follow the same rule.
        if (!clientSettingsReader_) throw std::runtime_error("Client settings storage is unavailable");
        offload(session, envelope, BlockingKind::Store,
                [this, session, id, op] { session->sendText(ws_helpers::buildResponse(id, op, clientSettingsReader_())); });
    } else if (op == "server/dashboard/workspace/get") {
        if (!workspaceReader_) throw std::runtime_error("Dashboard workspace storage is unavailable");
        offload(session, envelope, BlockingKind::Store,
                [this, session, id, op] { session->sendText(ws_helpers::buildResponse(id, op, workspaceReader_())); });
    } else if (op == "server/dashboard/workspace/put") {
        if (!workspaceWriter_) throw std::runtime_error("Dashboard workspace storage is unavailable");
        // The writer gets the payload as the client sent it, with no unwrapping or field check
        // here. It is copied into the job because `payload` ends with this call.
        offload(session, envelope, BlockingKind::Store, [this, session, id, op, payload] {
            session->sendText(ws_helpers::buildResponse(id, op, workspaceWriter_(payload)));
        });
    } else if (op == "server/kaldor/firmware-update-batch") {
        const auto body = ws_helpers::readRecord<model::FirmwareUpdateBatchStartRequest>(
            unwrap(payload, "firmwareUpdateBatchStartRequest"));
        reply(json(service_.serverKaldorFirmwareUpdateBatchPost(body)));
    } else if (op == "server/firmware-update-session/abort") {
        const std::string sessionId = ws_helpers::requireStringField(payload, "sessionId");
        // An abort that did not take place is still a normal response, with "aborted" false; only
        // a bad "sessionId" field is a refusal.
        reply(json{{"aborted", deviceController_.abortQuietFirmwareUpdateSession(sessionId)}});
    } else if (op == "server/interfaces/set-enabled") {
        // Checked here, as the REST route checks its path: 4294967303 or 7.9 must not switch interface 7.
        const auto index = interfaceIndexOf(payload);
        if (!index) {
            session->sendText(ws_helpers::buildError(id, op, kBadPayload, index.error()));
            return;
        }
        const auto enabledValue = payload.is_object() ? payload.find("enabled") : payload.end();
        // Strict on purpose of the type: 1, 0 and "true" are refused, and so is a missing member,
        // so a switch is never made on a converted or assumed value.
        if (enabledValue == payload.end() || !enabledValue->is_boolean()) {
            session->sendText(ws_helpers::buildError(id, op, kBadPayload, "enabled must be a boolean"));
            return;
        }
        const bool enabled = enabledValue->get<bool>();
        offload(session, envelope, BlockingKind::Other, [this, session, id, op, index = *index, enabled] {
            model::NetworkInterfaceSetEnabledRequest body;
            body.setEnabled(enabled);
            // The optional carries the result out of the try block, which keeps the block down to
            // the service call: a failure while building or sending the answers is not mistaken
            // for a missing interface.
            std::optional<model::MessageStatusResponse> answered;
            try {
                answered = service_.serverInterfacesIndexEnabledPut(index, body);
            } catch (const ks::core::NetworkInterfaceNotFoundError& e) {
                // Returns before the event below, so "server/interfaces/update/completed" is sent
                // for a success only. Other exceptions go on to offload().
                session->sendText(ws_helpers::buildError(id, op, kNotFound, e.what()));
                return;
            }
            const model::MessageStatusResponse& result = *answered;
            // Two messages to the requesting session, in this order: the completion event, tied to
            // the request by "requestId", then the response itself.
            session->sendText(ws_helpers::buildEvent("server/interfaces/update/completed",
                                                     json{{"requestId", id},
                                                          {"index", index},
                                                          {"enabled", enabled},
                                                          {"result", "success"},
                                                          {"message", result.getMessage()}}));
            session->sendText(ws_helpers::buildResponse(id, op, json(result)));
        });
    } else if (op == "server/kaldor/firmware-catalog") {
        serverKaldorFirmwareCatalogGetWs(session, id);
    } else if (op == "server/session/logs") {
        reply(json{{"path", service_.sessionLogsGet()}});
    } else {
        // An unknown name is answered as well as logged, so the client is not left waiting for a
        // reply.
        NXLOG_WARNING().event("ws.payload.inbound").requestId(id).kv("op", op).message("WS server: unknown operation");
        session->sendText(ws_helpers::buildError(id, op, kUnknownOp, "Unknown server WS operation"));
    }
}

void ServerWsNX::serverKaldorFirmwareCatalogGetWs(const std::shared_ptr<WsSession>& session,
                                                  const std::string& requestId) {
    // The name is repeated here because the method gets only the request's id; it must stay equal
    // to the one request() compares with, or replies would carry another operation.
    const std::string op = "server/kaldor/firmware-catalog";
    try {
        // Thrown inside the try so that a missing catalogue takes the same path as one that fails
        // to load: a warning in the log and an internal error to the client. Neither reaches
        // handleEnvelope. The catalogue function runs on the calling thread, not through
        // offload().
        if (!firmwareCatalog_) throw std::runtime_error("Firmware catalogue is unavailable");
        session->sendText(ws_helpers::buildResponse(requestId, op, firmwareCatalog_()));
    } catch (const std::exception& e) {
        NXLOG_WARNING()
            .event("api.device.firmware_update")
            .requestId(requestId)
            .status(ks::logging::Status::failed)
            .errorMessage(e.what())
            .message("WS server/kaldor/firmware-catalog: error");
        session->sendText(ws_helpers::buildError(requestId, op, kInternalError, e.what()));
    } catch (...) {
        session->sendText(ws_helpers::buildError(requestId, op, kInternalError, "Unknown error"));
    }
}

} // namespace ks::ws
