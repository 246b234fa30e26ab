#pragma once
#include <map>
#include <stdexcept>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace org::openapitools::server::model {
class CreateDeviceGroup;
class DeviceGroup;
class EditDeviceOrder;
class FasterDiscoveryRequest;
class LiveDataResponse;
class MessageStatusResponse;
class UpdateDeviceGroup;
} // namespace org::openapitools::server::model

namespace ks::core {

// A network target that does not exist: no open rig, an unknown group. The text is meant for the user.
class NetworkNotFoundError : public std::runtime_error {
public:
    explicit NetworkNotFoundError(const std::string& message) : std::runtime_error(message) {}
};

// A limit of the rig reached (its groups, their members): the text names the limit. Answered 409.
class NetworkLimitError : public std::runtime_error {
public:
    explicit NetworkLimitError(const std::string& message) : std::runtime_error(message) {}
};

// The network operations that the HTTP and WebSocket adapters call. Refusals are exceptions:
// std::invalid_argument for bad input, NetworkNotFoundError for a missing target, std::runtime_error for
// the rest; each carries the text shown to the user.
class NetworkApiNXBase {
public:
    virtual ~NetworkApiNXBase() = default;

    virtual org::openapitools::server::model::MessageStatusResponse networkGroupsGroupIdDelete(std::string groupId) = 0;
    virtual org::openapitools::server::model::MessageStatusResponse networkGroupsGroupIdPost(
        std::string groupId, const org::openapitools::server::model::UpdateDeviceGroup& body) = 0;
    virtual org::openapitools::server::model::DeviceGroup networkGroupsPost(
        const org::openapitools::server::model::CreateDeviceGroup& body) = 0;
    virtual org::openapitools::server::model::LiveDataResponse networkLiveGet() = 0;
    virtual std::map<std::string, nlohmann::json> networkKaldorEnumsGet() = 0;
    virtual org::openapitools::server::model::MessageStatusResponse networkRediscoverPost(
        const org::openapitools::server::model::FasterDiscoveryRequest& body) = 0;
    virtual org::openapitools::server::model::MessageStatusResponse networkReorderDevices(
        const org::openapitools::server::model::EditDeviceOrder& body) = 0;
    virtual org::openapitools::server::model::MessageStatusResponse networkStopDiscoveryPost() = 0;
};

} // namespace ks::core
