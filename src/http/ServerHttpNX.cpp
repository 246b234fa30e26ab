#include "http/ServerHttpNX.h"

#include "api/ServerApiNXBase.h"
#include "api/StoredSettingsCheck.h"
#include "api/auth/OfflineAuth.h"
#include "api/auth/SessionLock.h"
#include "http/ApiResponse.h"
#include "http/HttpServer.h"
#include "http/RestBindings.h"

#include "rest/model/FirmwareUpdateBatchStartRequest.h"
#include "rest/model/MessageStatusResponse.h"
#include "rest/model/NetworkInterfaceSetEnabledRequest.h"
#include "rest/model/OfflineAccountRegistration.h"
#include "rest/model/OfflineAccountRegistrationResponse.h"
#include "rest/model/OfflineLoginRequest.h"
#include "rest/model/OfflineResumeRequest.h"
#include "rest/model/OfflineSessionResponse.h"
#include "rest/model/ServerAuthState.h"

namespace ks::http {

namespace {

template <typename Record>
nlohmann::json serverRecordJson(const Record& record) {
    nlohmann::json out;
    to_json(out, record);
    return out;
}

nlohmann::json serverErrorBody(std::string_view code, std::string_view message) {
    nlohmann::json body = nlohmann::json::object();
    body["code"] = code;
    body["message"] = message;
    return body;
}

} // namespace

ServerHttpNX::ServerHttpNX(ks::core::ServerApiNXBase& service, HttpServer& server) : service_(service), server_(server) {}

void ServerHttpNX::respondAuth(web::ResponseCallback&& callback, const std::function<nlohmann::json()>& producer) {
    int status = 200;
    nlohmann::json body;
    try {
        body = producer();
    } catch (const ks::auth::SessionLockedError& e) {
        status = 409;
        body = serverErrorBody("session_locked", e.what());
    } catch (const ks::auth::OfflineRateLimitedError& e) {
        status = 429;
        body = serverErrorBody(e.code(), e.what());
    } catch (const ks::auth::OfflineAuthError& e) {
        status = 401;
        body = serverErrorBody(e.code(), e.what());
    } catch (const std::invalid_argument& e) {
        status = 400;
        body = serverErrorBody("invalid_request", e.what());
    } catch (const std::exception&) {
        status = 500;
        body = serverErrorBody("auth_request_failed", "Request failed");
    }
    response::json(std::move(callback), status, body);
}

void ServerHttpNX::serverAuthOfflineAccountPost(Request, Callback callback, model::OfflineAccountRegistration body) {
    server_.runBlocking(BlockingKind::SignIn, std::move(callback),
                        [this, body = std::move(body)](std::stop_token, web::ResponseCallback reply) {
                            respondAuth(std::move(reply), [&] { return serverRecordJson(service_.serverAuthOfflineAccountPost(body)); });
                        });
}

void ServerHttpNX::serverAuthOfflineLoginPost(Request, Callback callback, model::OfflineLoginRequest body) {
    server_.runBlocking(BlockingKind::SignIn, std::move(callback),
                        [this, body = std::move(body)](std::stop_token, web::ResponseCallback reply) {
                            respondAuth(std::move(reply), [&] { return serverRecordJson(service_.serverAuthOfflineLoginPost(body)); });
                        });
}

void ServerHttpNX::serverAuthOfflineResumePost(Request, Callback callback, model::OfflineResumeRequest body) {
    server_.runBlocking(BlockingKind::SignIn, std::move(callback),
                        [this, body = std::move(body)](std::stop_token, web::ResponseCallback reply) {
                            respondAuth(std::move(reply), [&] { return serverRecordJson(service_.serverAuthOfflineResumePost(body)); });
                        });
}

// Both read the store (the accounts; the consent in the metadata): on the store workers.
void ServerHttpNX::serverAuthStateGet(Request, Callback callback) {
    server_.runBlocking(BlockingKind::Store, std::move(callback), [this](std::stop_token, web::ResponseCallback reply) {
        respondAuth(std::move(reply), [this] { return serverRecordJson(service_.serverAuthStateGet()); });
    });
}

void ServerHttpNX::serverConfigGet(Request, Callback callback) {
    server_.runBlocking(BlockingKind::Store, std::move(callback), [this](std::stop_token, web::ResponseCallback reply) {
        response::json(std::move(reply), 200, service_.serverConfigGet());
    });
}

void ServerHttpNX::serverInterfacesIndexEnabledPut(Request request, Callback callback, std::string index,
                                                   model::NetworkInterfaceSetEnabledRequest body) {
    // Checked before anything is called: a missing flag would read as false and switch the interface off,
    // and "7x" would read as 7.
    const auto number = detail::parseWholeInt(index);
    if (!number || *number < 0) {
        response::msg(std::move(callback), 400,
                      !number ? ks::core::kInterfaceIndexNotInteger : ks::core::kInterfaceIndexNegative);
        return;
    }
    // The body was bound (a non-boolean "enabled" is refused there); a missing flag would read as false.
    const auto json = detail::readJsonBody(*request);
    if (!json || !json->is_object() || !json->contains("enabled")) {
        response::msg(std::move(callback), 400, "enabled is required");
        return;
    }
    // The settings document lock, the store and the tick lock (discovery restarts): off the event loop.
    server_.runBlocking(BlockingKind::Other, std::move(callback),
                        [this, index = *number, body = std::move(body)](std::stop_token, web::ResponseCallback reply) {
                            try {
                                response::json(std::move(reply), 200,
                                               serverRecordJson(service_.serverInterfacesIndexEnabledPut(index, body)));
                            } catch (const ks::core::NetworkInterfaceNotFoundError& e) {
                                response::msg(std::move(reply), 404, e.what());
                            }
                        });
}

void ServerHttpNX::serverKaldorFirmwareUpdateBatchPost(Request, Callback callback,
                                                       model::FirmwareUpdateBatchStartRequest) {
    // The batch reports its progress to the session that started it, so it is started over the WebSocket.
    response::json(std::move(callback), 501, {{"code", "not_implemented"}, {"message", kFirmwareBatchOverWebSocket}});
}

void ServerHttpNX::serverSettingsPost(Request, Callback callback, std::map<std::string, nlohmann::json> body) {
    // On the pool: the settings document lock, the store, the running rig reconfigured under the tick lock,
    // a passphrase's PBKDF2 and the credential writes' fsync. Only a refused patch is the client's to
    // correct (400 with its text); a store fault or a failure while the running rig takes the settings is
    // the server's (500: response::msg logs the text and answers every 5xx with its fixed sentence).
    server_.runBlocking(BlockingKind::Other, std::move(callback),
                        [this, body = std::move(body)](std::stop_token, web::ResponseCallback reply) mutable {
                            try {
                                response::json(std::move(reply), 200, serverRecordJson(service_.serverSettingsPost(std::move(body))));
                            } catch (const ks::settings::SettingsRefusedError& e) {
                                response::msg(std::move(reply), 400, e.what());
                            } catch (const std::exception& e) {
                                response::msg(std::move(reply), 500, e.what());
                            }
                        });
}

} // namespace ks::http
