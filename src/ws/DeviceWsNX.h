#pragma once
#include "ws/DeviceWsEndpointDemands.h"
#include "ws/IWsHandler.h"
#include "ws/BlockingRunner.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class DeviceApiNX;
struct FirmwareUpdateSessionSnapshot;
struct PropertyUpdateState;

namespace org::openapitools::server::model {
class ArtNetPortUpdate;
class CommandResponse;
class DeviceDeviceIdIpConfigPost_request;
class DeviceDetails;
class UpdateDeviceNameRequest;
class UpdateDmxPersonalityRequest;
class UpdateDmxStartAddressRequest;
class UpdateKaldorProperty;
class _device__deviceId__cues_get_200_response;
} // namespace org::openapitools::server::model

namespace ks::ws {

// The device service as the WebSocket handler calls it; `DeviceApiNXWsService` is the production form
// (the device service, its device controller for the two subscription replays).
class IDeviceWsService {
public:
    using CommandResponse = org::openapitools::server::model::CommandResponse;
    using Endpoints = std::vector<kaldor::KaldorEndpoint>;

    virtual ~IDeviceWsService() = default;
    virtual CommandResponse deviceDeviceIdDeviceNamePost(
        std::string deviceId, const org::openapitools::server::model::UpdateDeviceNameRequest& request) = 0;
    virtual CommandResponse deviceDeviceIdIpConfigPost(
        std::string deviceId, const org::openapitools::server::model::DeviceDeviceIdIpConfigPost_request& request) = 0;
    virtual CommandResponse deviceDeviceIdDmxStartAddressPost(
        std::string deviceId, const org::openapitools::server::model::UpdateDmxStartAddressRequest& request) = 0;
    virtual CommandResponse deviceDeviceIdDmxPersonalityPost(
        std::string deviceId, const org::openapitools::server::model::UpdateDmxPersonalityRequest& request) = 0;
    virtual CommandResponse deviceDeviceIdArtnetPortPost(
        std::string deviceId, const org::openapitools::server::model::ArtNetPortUpdate& update) = 0;
    virtual CommandResponse deviceDeviceIdIdentifyStatusPost(std::string deviceId, std::string status) = 0;
    virtual CommandResponse deviceDeviceIdRebootPost(std::string deviceId) = 0;
    virtual CommandResponse deviceDeviceIdFirmwareUpdatePost(std::string deviceId) = 0;
    virtual CommandResponse deviceDeviceIdFactoryResetPost(std::string deviceId) = 0;
    virtual org::openapitools::server::model::_device__deviceId__cues_get_200_response deviceDeviceIdCuesGet(
        std::string deviceId) = 0;
    virtual CommandResponse deviceDeviceIdSensorsRefreshPost(std::string deviceId, bool allowPassiveTransport) = 0;
    virtual nlohmann::json deviceDeviceIdSensorsSensorIdTimelineGet(std::string deviceId, int sensorId) = 0;
    // Blocks behind a running file transfer (minutes): the handler runs it on the blocking runner.
    virtual nlohmann::json deviceDeviceIdRdmFtcFilesGet(std::string deviceId) = 0;
    virtual nlohmann::json deviceDeviceIdRdmFtcCancelPost(std::string deviceId) = 0;
    virtual org::openapitools::server::model::DeviceDetails deviceDeviceIdDetailsGet(std::string deviceId) = 0;
    virtual CommandResponse deviceDeviceIdKaldorPost(
        std::string deviceId, const org::openapitools::server::model::UpdateKaldorProperty& update) = 0;
    virtual bool requestKaldorEndpoints(const std::string& deviceId, const Endpoints& endpoints,
                                        kaldor::EndpointDemandPriority priority) = 0;
    virtual void releaseKaldorEndpoints(const std::string& deviceId, const Endpoints& endpoints,
                                        kaldor::EndpointDemandPriority priority) = 0;
    // The device controller's firmware-update snapshot of one device and its completed property updates.
    virtual FirmwareUpdateSessionSnapshot firmwareUpdateSessionSnapshot(const std::string& deviceId) = 0;
    virtual std::vector<PropertyUpdateState> completedPropertyUpdates() = 0;
};

class DeviceApiNXWsService final : public IDeviceWsService {
public:
    explicit DeviceApiNXWsService(DeviceApiNX& service) : service_(service) {}
    CommandResponse deviceDeviceIdDeviceNamePost(
        std::string deviceId, const org::openapitools::server::model::UpdateDeviceNameRequest& request) override;
    CommandResponse deviceDeviceIdIpConfigPost(
        std::string deviceId, const org::openapitools::server::model::DeviceDeviceIdIpConfigPost_request& request) override;
    CommandResponse deviceDeviceIdDmxStartAddressPost(
        std::string deviceId, const org::openapitools::server::model::UpdateDmxStartAddressRequest& request) override;
    CommandResponse deviceDeviceIdDmxPersonalityPost(
        std::string deviceId, const org::openapitools::server::model::UpdateDmxPersonalityRequest& request) override;
    CommandResponse deviceDeviceIdArtnetPortPost(
        std::string deviceId, const org::openapitools::server::model::ArtNetPortUpdate& update) override;
    CommandResponse deviceDeviceIdIdentifyStatusPost(std::string deviceId, std::string status) override;
    CommandResponse deviceDeviceIdRebootPost(std::string deviceId) override;
    CommandResponse deviceDeviceIdFirmwareUpdatePost(std::string deviceId) override;
    CommandResponse deviceDeviceIdFactoryResetPost(std::string deviceId) override;
    org::openapitools::server::model::_device__deviceId__cues_get_200_response deviceDeviceIdCuesGet(
        std::string deviceId) override;
    CommandResponse deviceDeviceIdSensorsRefreshPost(std::string deviceId, bool allowPassiveTransport) override;
    nlohmann::json deviceDeviceIdSensorsSensorIdTimelineGet(std::string deviceId, int sensorId) override;
    nlohmann::json deviceDeviceIdRdmFtcFilesGet(std::string deviceId) override;
    nlohmann::json deviceDeviceIdRdmFtcCancelPost(std::string deviceId) override;
    org::openapitools::server::model::DeviceDetails deviceDeviceIdDetailsGet(std::string deviceId) override;
    CommandResponse deviceDeviceIdKaldorPost(
        std::string deviceId, const org::openapitools::server::model::UpdateKaldorProperty& update) override;
    bool requestKaldorEndpoints(const std::string& deviceId, const Endpoints& endpoints,
                                kaldor::EndpointDemandPriority priority) override;
    void releaseKaldorEndpoints(const std::string& deviceId, const Endpoints& endpoints,
                                kaldor::EndpointDemandPriority priority) override;
    FirmwareUpdateSessionSnapshot firmwareUpdateSessionSnapshot(const std::string& deviceId) override;
    std::vector<PropertyUpdateState> completedPropertyUpdates() override;

private:
    DeviceApiNX& service_;
};

// The "device/" operations: fourteen requests over the device service, device details, the Kaldor
// endpoint demands of each session (released when the session closes), the 21 Kaldor property updates,
// and subscriptions of the area, with the firmware-update snapshot of one device after subscribing to
// "device/firmware-state/<id>" and the completed property updates after "device/update/completed".
//
// Errors of a request become one error reply: DeviceForbiddenError FORBIDDEN, DeviceNotFoundError
// NOT_FOUND, std::invalid_argument BAD_PAYLOAD (a missing member, "<name> is required", or one of the wrong
// JSON type or range, named: the payload readers throw std::invalid_argument), any other exception
// INTERNAL_ERROR; a failed command's CommandResponse becomes an error envelope with its status as code.
//
// Threads: the web I/O thread; "device/rdm-ftc/files" (it waits for the file-transfer mutex behind a
// running download or upload) runs through the blocking runner as transfer work, queued with the REST
// transfers and never holding a worker of another kind, and replies from there under the same logging
// context; a full kind answers "SERVER_BUSY". `handleSessionClosed` runs on the thread that handles the closed connection. Locks: the
// demand table's mutex only (see DeviceWsEndpointDemands), held across the request call and nothing else.
class DeviceWsNX final : public IWsHandler {
public:
    // Over the device service (the handler owns the adapter).
    explicit DeviceWsNX(DeviceApiNX& service, BlockingRunner runBlocking = {});
    // Over any form of the service (tests); `service` outlives the handler.
    explicit DeviceWsNX(IDeviceWsService& service, BlockingRunner runBlocking = {});
    ~DeviceWsNX() override;

    void handleEnvelope(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope,
                        IWsSubscriptionStore& store) override;
    // Releases every endpoint demand the session still holds, one call per demand in key order; a failing
    // release is logged and the rest are still released.
    void handleSessionClosed(const std::string& sessionId) override;

    // Sends the details of one device as a response with op "device/details"; NOT_FOUND / INTERNAL_ERROR
    // with that op when the service throws.
    void deviceDeviceIdDetailsGetWs(const std::shared_ptr<WsSession>& session, const std::string& requestId,
                                    const std::string& deviceId);

    const DeviceWsEndpointDemands& endpointDemands() const { return demands_; }

    // The payload of "device/firmware-state/{id}" events, the replay on subscription and every push alike:
    // a client that follows the topic sees the same members (the phase among them) in both.
    static nlohmann::json firmwareStateJson(const FirmwareUpdateSessionSnapshot& snapshot);

private:
    void subscribe(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope, IWsSubscriptionStore& store);
    void request(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope);
    void kaldorUpdate(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope,
                      const nlohmann::json& payload);
    // Runs `job` through the blocking runner as `kind` work (or inline), "SERVER_BUSY" when the pool refuses it.
    void offload(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope, BlockingKind kind,
                 std::function<void()> job);

    std::unique_ptr<IDeviceWsService> ownedService_;
    IDeviceWsService& service_;
    BlockingRunner runBlocking_;
    DeviceWsEndpointDemands demands_;
};

} // namespace ks::ws
