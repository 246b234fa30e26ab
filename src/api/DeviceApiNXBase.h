#pragma once
#include <string>
#include <vector>

namespace org::openapitools::server::model {
class ActivityLogEntry;
class ArtNetPortUpdate;
class CommandResponse;
class Device;
class DeviceDeviceIdIpConfigPost_request;
class DeviceDetails;
class UpdateDeviceNameRequest;
class UpdateDmxPersonalityRequest;
class UpdateDmxStartAddressRequest;
class UpdateKaldorProperty;
class _device__deviceId__cues_get_200_response;
} // namespace org::openapitools::server::model

namespace ks::core {

// The device API behind the per-device REST routes and WebSocket device operations (operations in
// alphabetical order). Writes and actions answer with a CommandResponse and do not throw for expected
// refusals; the reads throw (std::invalid_argument "Invalid uuid", DeviceNotFoundError).
class DeviceApiNXBase {
public:
    using ActivityLogEntry = org::openapitools::server::model::ActivityLogEntry;
    using ArtNetPortUpdate = org::openapitools::server::model::ArtNetPortUpdate;
    using CommandResponse = org::openapitools::server::model::CommandResponse;
    using Device = org::openapitools::server::model::Device;
    using DeviceDetails = org::openapitools::server::model::DeviceDetails;
    using DeviceIpConfigRequest = org::openapitools::server::model::DeviceDeviceIdIpConfigPost_request;
    using UpdateDeviceNameRequest = org::openapitools::server::model::UpdateDeviceNameRequest;
    using UpdateDmxPersonalityRequest = org::openapitools::server::model::UpdateDmxPersonalityRequest;
    using UpdateDmxStartAddressRequest = org::openapitools::server::model::UpdateDmxStartAddressRequest;
    using UpdateKaldorProperty = org::openapitools::server::model::UpdateKaldorProperty;
    using CuesResponse = org::openapitools::server::model::_device__deviceId__cues_get_200_response;

    virtual ~DeviceApiNXBase() = default;
    virtual std::vector<ActivityLogEntry> deviceDeviceIdActivityLogsGet(std::string deviceId) = 0;
    virtual CommandResponse deviceDeviceIdArtnetPortPost(std::string deviceId, const ArtNetPortUpdate& update) = 0;
    virtual CuesResponse deviceDeviceIdCuesGet(std::string deviceId) = 0;
    virtual DeviceDetails deviceDeviceIdDetailsGet(std::string deviceId) = 0;
    virtual CommandResponse deviceDeviceIdDeviceNamePost(std::string deviceId,
                                                         const UpdateDeviceNameRequest& request) = 0;
    virtual CommandResponse deviceDeviceIdDmxPersonalityPost(std::string deviceId,
                                                             const UpdateDmxPersonalityRequest& request) = 0;
    virtual CommandResponse deviceDeviceIdDmxStartAddressPost(std::string deviceId,
                                                              const UpdateDmxStartAddressRequest& request) = 0;
    virtual CommandResponse deviceDeviceIdFactoryResetPost(std::string deviceId) = 0;
    virtual CommandResponse deviceDeviceIdFirmwareUpdatePost(std::string deviceId) = 0;
    virtual Device deviceDeviceIdGet(std::string deviceId) = 0;
    // "on" (exactly) switches identify on; any other text switches it off.
    virtual CommandResponse deviceDeviceIdIdentifyStatusPost(std::string deviceId, std::string status) = 0;
    virtual CommandResponse deviceDeviceIdIpConfigPost(std::string deviceId, const DeviceIpConfigRequest& request) = 0;
    virtual CommandResponse deviceDeviceIdKaldorPost(std::string deviceId, const UpdateKaldorProperty& update) = 0;
    virtual CommandResponse deviceDeviceIdRebootPost(std::string deviceId) = 0;
};

} // namespace ks::core
