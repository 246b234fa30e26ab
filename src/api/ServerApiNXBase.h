#pragma once
#include <map>
#include <stdexcept>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace org::openapitools::server::model {
class FirmwareUpdateBatchStartRequest;
class FirmwareUpdateBatchStartResponse;
class MessageStatusResponse;
class NetworkInterfaceSetEnabledRequest;
class OfflineAccountRegistration;
class OfflineAccountRegistrationResponse;
class OfflineLoginRequest;
class OfflineResumeRequest;
class OfflineSessionResponse;
class ServerAuthState;
class SessionUserUpdate;
} // namespace org::openapitools::server::model

namespace ks::core {

// The refusals of an interface index that is not a whole int, or is negative: the REST route (its path)
// and the WebSocket operation (its "index" member) answer them as bad input before the service is called.
inline constexpr const char* kInterfaceIndexNotInteger = "Network interface index must be an integer";
inline constexpr const char* kInterfaceIndexNegative = "Network interface index must be >= 0";

// An interface index that names no network interface of this host ("Network interface not found"): the
// client's mistake, answered 404 (REST) and NOT_FOUND (WebSocket), never as a failure of the server.
class NetworkInterfaceNotFoundError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The server operations that the HTTP and WebSocket adapters call. Refusals are exceptions:
// std::invalid_argument for bad input, std::runtime_error (or ks::auth::SessionLockedError,
// ks::auth::OfflineAuthError, ks::auth::OfflineRateLimitedError) for the rest, each with the text shown
// to the user.
class ServerApiNXBase {
public:
    virtual ~ServerApiNXBase() = default;

    virtual org::openapitools::server::model::OfflineAccountRegistrationResponse serverAuthOfflineAccountPost(
        const org::openapitools::server::model::OfflineAccountRegistration& body) = 0;
    virtual org::openapitools::server::model::OfflineSessionResponse serverAuthOfflineLoginPost(
        const org::openapitools::server::model::OfflineLoginRequest& body) = 0;
    virtual org::openapitools::server::model::OfflineSessionResponse serverAuthOfflineResumePost(
        const org::openapitools::server::model::OfflineResumeRequest& body) = 0;
    virtual org::openapitools::server::model::ServerAuthState serverAuthStateGet() = 0;
    virtual nlohmann::json serverConfigGet() = 0;
    virtual org::openapitools::server::model::MessageStatusResponse serverInterfacesIndexEnabledPut(
        int index, const org::openapitools::server::model::NetworkInterfaceSetEnabledRequest& body) = 0;
    virtual org::openapitools::server::model::FirmwareUpdateBatchStartResponse serverKaldorFirmwareUpdateBatchPost(
        const org::openapitools::server::model::FirmwareUpdateBatchStartRequest& body) = 0;
    virtual org::openapitools::server::model::MessageStatusResponse serverSettingsPost(
        std::map<std::string, nlohmann::json> patch) = 0;
    virtual std::string sessionLogsGet() = 0;
    virtual org::openapitools::server::model::SessionUserUpdate sessionUserGet() = 0;
    virtual org::openapitools::server::model::MessageStatusResponse sessionUserPost(
        const org::openapitools::server::model::SessionUserUpdate& body) = 0;
};

} // namespace ks::core
