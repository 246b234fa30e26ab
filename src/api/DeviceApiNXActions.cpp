#include "api/DeviceApiNX.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/DeviceApiNXInternal.h"
#include "catalogue/IDeviceActivityLogger.h"
#include "commands/KaldorUploadFile.h"
#include "controllers/IDeviceController.h"
#include "db/ActivityLogRepository.h"
#include "db/SensorHistoryRepository.h"
#include "devicemodel/DeviceErrors.h"
#include "devicemodel/INetworkManagers.h"
#include "devicemodel/UnifiedDevice.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/RequestScope.h"
#include "foundation/SessionContext.h"
#include "foundation/StringFunctions.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "llrp/ResolvedDevice.h"
#include "rdm/RdmControllerManager.h"
#include "rdm/RdmFileTransferClient.h"
#include "rdm/RdmFileTransferMessages.h"
#include "rdm/RdmPacket.h"
#include "rdm/RdmResponse.h"
#include "rest/UIDevice.h"
#include "rest/model/ActivityLogEntry.h"
#include "rest/model/ArtNetPortUpdate.h"
#include "rest/model/CommandResponse.h"
#include "rest/model/Device.h"
#include "rest/model/DeviceDetails.h"
#include "rest/model/DeviceDeviceIdIpConfigPost_request.h"
#include "rest/model/KaldorCue.h"
#include "rest/model/KaldorDeviceSettingsUpdate.h"
#include "rest/model/UpdateDeviceNameRequest.h"
#include "rest/model/UpdateDmxPersonalityRequest.h"
#include "rest/model/UpdateDmxStartAddressRequest.h"
#include "rest/model/UpdateKaldorProperty.h"
#include "rest/model/_device__deviceId__cues_get_200_response.h"

// Actions: identify, reboot, factory reset, and the gateway operations and endpoint demands.

using namespace org::openapitools::server::model;
using NXLogging::LogLevel;
using ks::logging::Status;

using device_api_detail::kQuietModeMessage;
using device_api_detail::commandError;
using device_api_detail::commandOk;
using device_api_detail::getRequestId;
using device_api_detail::rejectKnownDevice;
using device_api_detail::logLine;
using device_api_detail::checkKnownWritableDevice;
using device_api_detail::logRefusal;

// ---------------------------------------------------------------- actions

CommandResponse DeviceApiNX::deviceDeviceIdIdentifyStatusPost(std::string deviceId, std::string status) {
    const std::shared_ptr<void> runtimeHold = holdRuntime();
    if (deviceController_.isUpdateQuietModeActive()) return commandError(409, kQuietModeMessage);
    const ks::logging::RequestScope scope("api.device.identify", std::nullopt, deviceId, "");
    const bool on = status == "on";
    if (NXLogging::detail::threadContext) NXLogging::detail::threadContext->kv("target", on ? "on" : "off");
    const auto property = DevicePropertyType::Identify;
    ResolvedDevice device;
    if (auto reply = checkKnownWritableDevice(deviceController_, deviceId, scope, property, "Identify rejected",
                                              on ? "Identify ON requested" : "Identify OFF requested", device, __func__))
        return *reply;
    if (!device.canIdentify()) {
        const std::string reason = "Device does not support identify";
        logRefusal(__func__, __LINE__, reason);
        return rejectKnownDevice(deviceController_, device, property, "Identify rejected", reason, scope.requestId(), 400);
    }
    const CommandResult result = deviceController_.identify(device, on ? 1 : 0, scope.requestId());
    if (result) {
        KS_LOG(info).status(Status::succeeded).message("Identify command accepted");
        return commandOk(getRequestId(*result), false);
    }
    KS_LOG(error).status(Status::failed).errorMessage(getErrorMessage(result.error())).message("Failed to identify device");
    return rejectKnownDevice(deviceController_, device, property, "Identify failed", getErrorMessage(result.error()),
                             scope.requestId(), 400);
}

CommandResponse DeviceApiNX::deviceDeviceIdRebootPost(std::string deviceId) {
    const std::shared_ptr<void> runtimeHold = holdRuntime();
    if (deviceController_.isUpdateQuietModeActive()) return commandError(409, kQuietModeMessage);
    const ks::logging::RequestScope scope("api.device.reboot", std::nullopt, deviceId, "");
    const auto property = DevicePropertyType::KaldorReboot;
    ResolvedDevice device;
    if (auto reply = checkKnownWritableDevice(deviceController_, deviceId, scope, property, "Reboot rejected",
                                              "Reboot requested", device, __func__))
        return *reply;
    if (device.kaldorDevice) {
        const CommandResult result = deviceController_.kaldorRebootDevice(device, scope.requestId());
        if (result) {
            KS_LOG(info).status(Status::succeeded).message("Kaldor reboot command accepted");
            return commandOk(getRequestId(*result), true);
        }
        KS_LOG(warning).status(Status::fallback).errorMessage(getErrorMessage(result.error()))
            .message("Kaldor reboot failed, trying RDM reset");
    }
    constexpr uint8_t kWarmReset = 1;  // RESET_DEVICE: 0x01 warm, 0xFF cold
    const CommandResult result = deviceController_.rdmResetDevice(device, kWarmReset, scope.requestId());
    if (result) {
        KS_LOG(info).status(Status::succeeded).message("RDM reboot command accepted");
        return commandOk(getRequestId(*result), true);
    }
    KS_LOG(error).status(Status::failed).errorMessage(getErrorMessage(result.error())).message("Failed to reboot device");
    return rejectKnownDevice(deviceController_, device, property, "Reboot failed", getErrorMessage(result.error()),
                             scope.requestId(), 400);
}

CommandResponse DeviceApiNX::deviceDeviceIdFactoryResetPost(std::string deviceId) {
    const std::shared_ptr<void> runtimeHold = holdRuntime();
    if (deviceController_.isUpdateQuietModeActive()) return commandError(409, kQuietModeMessage);
    const ks::logging::RequestScope scope("api.device.factory_reset", std::nullopt, deviceId, "");
    const auto property = DevicePropertyType::KaldorFactoryReset;
    ResolvedDevice device;
    if (auto reply = checkKnownWritableDevice(deviceController_, deviceId, scope, property, "Factory reset rejected",
                                              "Factory reset requested", device, __func__))
        return *reply;
    if (!device.kaldorDevice) {
        KS_LOG(warning).status(Status::rejected).message("Factory reset not supported: not a Kaldor device");
        return rejectKnownDevice(deviceController_, device, property, "Factory reset rejected",
                                 "Device does not support this operation", scope.requestId(), 400);
    }
    const CommandResult result = deviceController_.kaldorFactoryResetDevice(device, scope.requestId());
    if (result) {
        KS_LOG(info).status(Status::succeeded).message("Factory reset command accepted");
        return commandOk(getRequestId(*result), true);
    }
    KS_LOG(error).status(Status::failed).errorMessage(getErrorMessage(result.error())).message("Failed to factory reset device");
    return rejectKnownDevice(deviceController_, device, property, "Factory reset failed", getErrorMessage(result.error()),
                             scope.requestId(), 400);
}

bool DeviceApiNX::requestKaldorEndpoints(const std::string& deviceId, const std::vector<kaldor::KaldorEndpoint>& endpoints,
                                         kaldor::EndpointDemandPriority priority) {
    return deviceController_.requestKaldorEndpoints(deviceId, endpoints, priority);
}

void DeviceApiNX::releaseKaldorEndpoints(const std::string& deviceId, const std::vector<kaldor::KaldorEndpoint>& endpoints,
                                         kaldor::EndpointDemandPriority priority) {
    deviceController_.releaseKaldorEndpoints(deviceId, endpoints, priority);
}
