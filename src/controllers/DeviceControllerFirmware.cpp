#include "controllers/DeviceController.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "artnet/ArtNetRemoteDeviceManager.h"
#include "artnet/ArtNetTodManager.h"
#include "catalogue/DeviceProfileRegistry.h"
#include "commands/ArtNetCommandRunner.h"
#include "commands/IPropertyUpdateTracker.h"
#include "commands/IdentifyReflection.h"
#include "commands/IpSettings.h"
#include "commands/KaldorCommandRunner.h"
#include "commands/KaldorUploadFile.h"
#include "commands/RdmCommandRunner.h"
#include "commands/RdmSender.h"
#include "commands/TransportFallbackChain.h"
#include "controllers/DeviceControllerInternal.h"
#include "controllers/INetworkController.h"
#include "devicemodel/INetworkManagers.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/StringFunctions.h"
#include "kaldor/HttpResult.h"
#include "kaldor/IKaldorManager.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "llrp/LlrpDeviceManager.h"
#include "llrp/host/LlrpUnifiedDeviceBridge.h"
#include "net/NXNetworkLinkInterface.h"
#include "net/NXNetworkLinkManagerInterface.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rest/UIDevice.h"
#include "rest/model/KaldorIpConfigUpdate.h"
#include "signet/DeviceInfo.h"
#include "signet/Tid.h"

// Firmware-update sessions, the quiet update mode and the gateway uploads.

using device_controller_detail::unsupported;

FirmwareUpdateSessionSnapshot DeviceController::getFirmwareUpdateSessionSnapshot(const std::string& deviceId) const {
    FirmwareUpdateSessionSnapshot snapshot;
    snapshot.deviceId = deviceId;
    return snapshot;
}

QuietFirmwareUpdateSessionSnapshot DeviceController::getQuietFirmwareUpdateSessionSnapshot() const { return {}; }

bool DeviceController::abortQuietFirmwareUpdateSession(const std::string&) { return false; }

void DeviceController::setFirmwareUpdateSessionChangedCallback(SessionChangedCallback callback) {
    const std::lock_guard lock(sessionChangedCallbackMutex_);
    sessionChangedCallback_ = std::move(callback);
}

void DeviceController::clearFirmwareUpdateSessionChangedCallback() {
    const std::lock_guard lock(sessionChangedCallbackMutex_);
    sessionChangedCallback_ = nullptr;
}

bool DeviceController::isUpdateQuietModeActive() const {
    const std::lock_guard lock(quietUpdateMutex_);
    return quietSessionId_.has_value();
}

// Gateway uploads run as firmware-update sessions with upload confirmation and the quiet update mode,
// which need the gateway manager and runner: until they exist every upload is unsupported.
CommandResult DeviceController::kaldorUploadFirmware(const ResolvedDevice&, const Bytes&, const std::string&) {
    return unsupported();
}
CommandResult DeviceController::kaldorUploadWebInterface(const ResolvedDevice&, const Bytes&, const std::string&) {
    return unsupported();
}
CommandResult DeviceController::kaldorUploadFirmwareQuiet(const ResolvedDevice&, const Bytes&, const std::string&) {
    return unsupported();
}
CommandResult DeviceController::kaldorUploadWebInterfaceQuiet(const ResolvedDevice&, const Bytes&, const std::string&,
                                                              const OptionalText&) {
    return unsupported();
}
CommandResult DeviceController::kaldorUploadFirmwareQuiet(const ResolvedDevice&, UploadFile) { return unsupported(); }
CommandResult DeviceController::kaldorUploadWebInterfaceQuiet(const ResolvedDevice&, UploadFile) {
    return unsupported();
}
CommandResult DeviceController::kaldorUploadFirmwareAndWebQuiet(const ResolvedDevice&, const Bytes&, const std::string&,
                                                                const Bytes&, const std::string&, const OptionalText&) {
    return unsupported();
}
