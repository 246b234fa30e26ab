#include "api/DeviceApiNX.h"

#include <functional>
#include <sstream>
#include <variant>

#include "api/DeviceApiNXInternal.h"
#include "api/KaldorFirmwareArtifacts.h"
#include "commands/KaldorUploadFile.h"
#include "controllers/FirmwareCatalog.h"
#include "controllers/IDeviceController.h"
#include "devicemodel/DeviceErrors.h"
#include "foundation/NXLogging.h"
#include "foundation/RequestScope.h"
#include "foundation/StringFunctions.h"
#include "llrp/ResolvedDevice.h"
#include "rest/model/CommandResponse.h"
#include "rest/model/UpdateKaldorProperty.h"

// The gateway operations: property writes, user uploads and the automatic upgrade from the catalogue.

using namespace org::openapitools::server::model;
using NXLogging::LogLevel;
using ks::logging::Status;

using device_api_detail::commandError;
using device_api_detail::commandOk;
using device_api_detail::commandErrorStatusCode;
using device_api_detail::getRequestId;
using device_api_detail::isReadOnlyDevice;
using device_api_detail::kQuietModeMessage;
using device_api_detail::kReadOnlyMessage;
using device_api_detail::logLine;
using device_api_detail::parsesAsUuid;
using device_api_detail::rejectKnownDevice;

namespace {

constexpr const char* kUnsupported = "Device does not support this operation";

CommandResult unsupportedResult() { return std::unexpected(CommandError(DeviceError{DeviceError::Unsupported})); }

// One slot of the property body: its log label, scope event, a validation of the slot's record and
// the controller call.
struct KaldorSlot {
    const char* label;
    const char* event;
    bool (UpdateKaldorProperty::*isSet)() const;
    std::function<bool(const UpdateKaldorProperty&, std::stringstream&)> validate;
    std::function<CommandResult(IDeviceController&, const ResolvedDevice&, const UpdateKaldorProperty&)> call;
};

template <class Getter>
auto recordValidation(Getter get) {
    return [get](const UpdateKaldorProperty& body, std::stringstream& msg) {
        return ((body.*get)()).validate(msg);
    };
}
template <class Getter>
auto listValidation(Getter get) {
    return [get](const UpdateKaldorProperty& body, std::stringstream& msg) {
        bool ok = true;
        for (const auto& item : (body.*get)()) ok = item.validate(msg) && ok;
        return ok;
    };
}
bool noValidation(const UpdateKaldorProperty&, std::stringstream&) { return true; }

#define KALDOR_CALL(expr) [](IDeviceController& c, const ResolvedDevice& d, const UpdateKaldorProperty& b) { return expr; }

const std::vector<KaldorSlot>& kaldorSlots() {
    using U = UpdateKaldorProperty;
    constexpr const char* change = "api.device.property_change";
    static const std::vector<KaldorSlot> slots = {
        {"settings", change, &U::settingsIsSet, recordValidation(&U::getSettings),
         KALDOR_CALL(c.setKaldorSettings(d, b.getSettings(), std::nullopt))},
        {"dmx_ports", change, &U::dmxPortsIsSet, listValidation(&U::getDmxPorts),
         KALDOR_CALL(c.setKaldorDmxPorts(d, b.getDmxPorts()))},
        {"dmx_inputs", change, &U::dmxInputsIsSet, listValidation(&U::getDmxInputs),
         KALDOR_CALL(c.setKaldorDmxInputs(d, b.getDmxInputs()))},
        {"dmx_merge", change, &U::dmxMergeIsSet, recordValidation(&U::getDmxMerge),
         KALDOR_CALL(c.setKaldorDmxMerge(d, b.getDmxMerge()))},
        {"ip_config", change, &U::ipConfigIsSet, recordValidation(&U::getIpConfig),
         KALDOR_CALL(c.setKaldorIpConfig(d, b.getIpConfig()))},
        {"network_ports", change, &U::networkPortsIsSet, listValidation(&U::getNetworkPorts),
         KALDOR_CALL(c.setKaldorNetworkPorts(d, b.getNetworkPorts()))},
        {"network_qos", change, &U::networkQoSIsSet, recordValidation(&U::getNetworkQoS),
         KALDOR_CALL(c.setKaldorNetworkQoS(d, b.getNetworkQoS()))},
        {"network_vlan", change, &U::networkVlanIsSet, recordValidation(&U::getNetworkVlan),
         KALDOR_CALL(c.setKaldorNetworkVlan(d, b.getNetworkVlan()))},
        {"network_igmp", change, &U::networkIgmpIsSet, recordValidation(&U::getNetworkIgmp),
         KALDOR_CALL(c.setKaldorNetworkIgmp(d, b.getNetworkIgmp()))},
        {"cue_settings", change, &U::cueSettingsIsSet, recordValidation(&U::getCueSettings), nullptr},
        {"run_cue", "api.device.cue_run", &U::runCueIsSet, recordValidation(&U::getRunCue),
         KALDOR_CALL(c.kaldorRunCue(d, b.getRunCue()))},
        {"save_cue", change, &U::saveCueIsSet, recordValidation(&U::getSaveCue),
         KALDOR_CALL(c.kaldorSaveCue(d, b.getSaveCue()))},
        {"cue_option", change, &U::cueOptionIsSet, recordValidation(&U::getCueOption),
         KALDOR_CALL(c.setKaldorCueOption(d, b.getCueOption()))},
        {"load_user_preset", "api.device.preset_load", &U::loadUserPresetIsSet, recordValidation(&U::getLoadUserPreset),
         KALDOR_CALL(c.kaldorLoadUserPreset(d, b.getLoadUserPreset()))},
        {"load_factory_preset", "api.device.preset_load", &U::loadFactoryPresetIsSet,
         recordValidation(&U::getLoadFactoryPreset), KALDOR_CALL(c.kaldorLoadFactoryPreset(d, b.getLoadFactoryPreset()))},
        {"save_user_preset", change, &U::saveUserPresetIsSet, recordValidation(&U::getSaveUserPreset),
         KALDOR_CALL(c.kaldorSaveUserPreset(d, b.getSaveUserPreset()))},
        {"remote_inputs", change, &U::remoteInputsIsSet, listValidation(&U::getRemoteInputs),
         KALDOR_CALL(c.setKaldorRemoteInputs(d, b.getRemoteInputs()))},
        {"remote_input_settings", change, &U::remoteInputSettingsIsSet, recordValidation(&U::getRemoteInputSettings),
         KALDOR_CALL(c.setKaldorRemoteInputSettings(d, b.getRemoteInputSettings()))},
        {"output_ports", change, &U::outputPortsIsSet, listValidation(&U::getOutputPorts),
         KALDOR_CALL(c.setKaldorOutputPorts(d, b.getOutputPorts()))},
        {"emergency_cue", change, &U::emergencyCueIsSet, recordValidation(&U::getEmergencyCue),
         KALDOR_CALL(c.setKaldorEmergencyCue(d, b.getEmergencyCue()))},
        {"test_emergency_cue", change, &U::testEmergencyCueIsSet, noValidation,
         KALDOR_CALL(b.isTestEmergencyCue() ? c.testKaldorEmergencyCue(d) : unsupportedResult())},
    };
    return slots;
}

#undef KALDOR_CALL

// Where a user upload goes, or the reply that refuses it.
struct KaldorUploadTarget {
    ResolvedDevice device;
    std::string canonicalId;
};

std::variant<KaldorUploadTarget, CommandResponse> resolveKaldorUploadTarget(IDeviceController& controller,
                                                                            const std::string& deviceId) {
    if (controller.isUpdateQuietModeActive()) return commandError(409, kQuietModeMessage);
    if (!controller.isKaldorEnabled()) return commandError(400, "KALDOR protocol is disabled");
    const auto uuid = StringFunctions::stringToUUID(deviceId);
    if (!uuid) return commandError(400, "Invalid uuid");
    ResolvedDevice device = controller.ensureKaldorTransport(deviceId);
    if (!device.unifiedDevice) return commandError(404, "Device not found");
    if (isReadOnlyDevice(device)) return commandError(403, kReadOnlyMessage);
    if (device.kaldorDevice) return KaldorUploadTarget{std::move(device), StringFunctions::uuidToString(*uuid)};
    if (kaldor_firmware::readGatewayFacts(device))
        return commandError(400, "Kaldor connection is not currently available for this device");
    return commandError(400, kUnsupported);
}

struct UploadTexts {
    const char* emptyDataLog;
    const char* emptyData;
    const char* emptyNameLog;
    const char* emptyName;
    const char* startLog;
    const char* acceptedLog;
    const char* failedLog;
    bool disconnects;
};

constexpr UploadTexts kFirmwareUploadTexts{
    "Empty firmware data received", "Empty firmware data", "Empty firmware filename received",
    "Empty firmware filename", "Uploading firmware file '{}' ({} bytes)",
    "Firmware upload command accepted filename='{}' commandRequestId='{}'",
    "Firmware upload command failed filename='{}' error={}", true};
constexpr UploadTexts kWebUploadTexts{
    "Empty web interface data received", "Empty web interface data", "Empty web interface filename received",
    "Empty web interface filename", "Uploading web interface file '{}' ({} bytes)",
    "Web interface upload command accepted filename='{}' commandRequestId='{}'",
    "Web interface upload command failed filename='{}' error={}", false};

// "{}" placeholders filled in order.
std::string fill(std::string text, std::initializer_list<std::string> values) {
    size_t at = 0;
    for (const std::string& value : values) {
        at = text.find("{}", at);
        if (at == std::string::npos) break;
        text.replace(at, 2, value);
        at += value.size();
    }
    return text;
}

CommandResponse uploadUserFile(IDeviceController& controller, const std::string& deviceId,
                               const std::shared_ptr<const ks::core::KaldorUploadFile>& file, const UploadTexts& texts,
                               const std::function<CommandResult(const ResolvedDevice&)>& upload) {
    auto target = resolveKaldorUploadTarget(controller, deviceId);
    if (auto* refusal = std::get_if<CommandResponse>(&target)) return *refusal;
    const KaldorUploadTarget& t = std::get<KaldorUploadTarget>(target);
    const ks::logging::RequestScope scope("api.device.firmware_update", StringFunctions::generateRandomId(),
                                          t.canonicalId, "");
    if (!file || file->size == 0) {
        KS_LOG(warning).status(Status::rejected).message(texts.emptyDataLog);
        return commandError(400, texts.emptyData);
    }
    if (file->filename.empty()) {
        KS_LOG(warning).status(Status::rejected).message(texts.emptyNameLog);
        return commandError(400, texts.emptyName);
    }
    KS_LOG(info).status(Status::requested).message(fill(texts.startLog, {file->filename, std::to_string(file->size)}));
    const CommandResult result = upload(t.device);
    if (result) {
        KS_LOG(info).status(Status::succeeded).message(fill(texts.acceptedLog, {file->filename, getRequestId(*result)}));
        return commandOk(getRequestId(*result), texts.disconnects);
    }
    const std::string error = getErrorMessage(result.error());
    KS_LOG(error).status(Status::failed).message(fill(texts.failedLog, {file->filename, error}));
    return commandError(commandErrorStatusCode(result.error()), error);
}

}  // namespace

CommandResponse DeviceApiNX::deviceDeviceIdKaldorPost(std::string deviceId, const UpdateKaldorProperty& update) {
    const std::shared_ptr<void> runtimeHold = holdRuntime();
    if (deviceController_.isUpdateQuietModeActive()) return commandError(409, kQuietModeMessage);
    const KaldorSlot* slot = nullptr;
    int setCount = 0;
    for (const KaldorSlot& candidate : kaldorSlots()) {
        if (!(update.*candidate.isSet)()) continue;
        ++setCount;
        if (!slot) slot = &candidate;
    }
    const ks::logging::RequestScope scope(slot ? slot->event : "api.device.property_change", std::nullopt, deviceId, "");
    const char* label = slot ? slot->label : "unknown";
    if (setCount != 1) return commandError(400, "Exactly one Kaldor property operation is required");
    // The slot's own rules (lengths, ranges) refuse a bad value before anything reaches the gateway.
    std::stringstream problems;
    if (!slot->validate(update, problems)) {
        KS_LOG(warning).status(Status::rejected).kv("property", label).message("Invalid Kaldor property value");
        std::string text = problems.str();
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return commandError(400, text.empty() ? "Invalid Kaldor property value" : text);
    }
    if (!deviceController_.isKaldorEnabled()) {
        KS_LOG(warning).status(Status::rejected).message("KALDOR protocol is disabled");
        return commandError(400, "KALDOR protocol is disabled");
    }
    const auto uuid = StringFunctions::stringToUUID(deviceId);
    if (!uuid) {
        KS_LOG(warning).status(Status::rejected).message("Invalid device ID");
        return commandError(400, "Invalid uuid");
    }
    const std::string canonicalId = StringFunctions::uuidToString(*uuid);
    const ResolvedDevice device = deviceController_.resolveDevice(deviceId);
    if (!device.unifiedDevice) {
        KS_LOG(warning).status(Status::rejected).kv("property", label).message("Device not found");
        return commandError(404, "Device not found");
    }
    const auto settingsType = DevicePropertyType::KaldorSettings;
    if (isReadOnlyDevice(device))
        return rejectKnownDevice(deviceController_, device, settingsType, "Kaldor property update rejected",
                                 kReadOnlyMessage, scope.requestId(), 403);
    const bool ipConfig = std::string_view(label) == "ip_config";
    if (ipConfig) {
        const KaldorIpConfigUpdate config = update.getIpConfig();
        KS_LOG(info)
            .status(Status::requested)
            .kv("deviceId", canonicalId)
            .kv("targetIp", config.ipAddressIsSet() ? config.getIpAddress() : std::string())
            .kv("subnet", config.subnetMaskIsSet() ? config.getSubnetMask() : std::string())
            .kv("gateway", config.gatewayIsSet() ? config.getGateway() : std::string())
            .kv("isDhcp", config.isDhcpIsSet() ? (config.isIsDhcp() ? "true" : "false") : "")
            .message("User requested Kaldor IP address change");
    } else {
        KS_LOG(info).status(Status::requested).kv("property", label).message("Kaldor property update requested");
    }

    CommandResult outcome = unsupportedResult();
    if (!device.kaldorDevice) {
        if (ipConfig)
            KS_LOG(error).kv("deviceId", canonicalId).message("Kaldor IP address change failed: device has no Kaldor transport");
    } else if (!slot->call) {
        return commandError(403, "Cue settings are unavailable for this product");
    } else if (ipConfig) {
        const CommandResult result = slot->call(deviceController_, device, update);
        if (result) return commandOk(getRequestId(*result), true);
        const std::string error = getErrorMessage(result.error());
        KS_LOG(error).status(Status::failed).message("Kaldor IP address change failed: " + error);
        return rejectKnownDevice(deviceController_, device, DevicePropertyType::KaldorIpConfig, "Kaldor IP update failed",
                                 error, scope.requestId(), 400);
    } else {
        outcome = slot->call(deviceController_, device, update);
    }
    if (outcome) {
        KS_LOG(info).status(Status::succeeded).kv("property", label).message("Kaldor property update accepted");
        return commandOk(getRequestId(*outcome), false);
    }
    const std::string error = getErrorMessage(outcome.error());
    KS_LOG(error).status(Status::failed).kv("property", label).message("Kaldor property update failed: " + error);
    return rejectKnownDevice(deviceController_, device, settingsType, "Kaldor property update failed", error,
                             scope.requestId(), commandErrorStatusCode(outcome.error()));
}

std::optional<CommandResponse> DeviceApiNX::kaldorUploadRefusal(const std::string& deviceId) {
    const std::shared_ptr<void> runtimeHold = holdRuntime();
    auto target = resolveKaldorUploadTarget(deviceController_, deviceId);
    if (auto* refusal = std::get_if<CommandResponse>(&target)) {
        const ks::logging::RequestScope scope("api.device.firmware_update", std::nullopt, deviceId, "");
        KS_LOG(warning).status(Status::rejected).message("Kaldor upload refused before its file was read: " +
                                                         refusal->getMessage());
        return *refusal;
    }
    return std::nullopt;
}

CommandResponse DeviceApiNX::uploadKaldorFirmwareFile(std::string deviceId,
                                                      std::shared_ptr<const ks::core::KaldorUploadFile> file) {
    const std::shared_ptr<void> runtimeHold = holdRuntime();
    return uploadUserFile(deviceController_, deviceId, file, kFirmwareUploadTexts, [&](const ResolvedDevice& device) {
        return deviceController_.kaldorUploadFirmwareQuiet(device, file);
    });
}

CommandResponse DeviceApiNX::uploadKaldorWebInterfaceFile(std::string deviceId,
                                                          std::shared_ptr<const ks::core::KaldorUploadFile> file) {
    const std::shared_ptr<void> runtimeHold = holdRuntime();
    return uploadUserFile(deviceController_, deviceId, file, kWebUploadTexts, [&](const ResolvedDevice& device) {
        return deviceController_.kaldorUploadWebInterfaceQuiet(device, file, std::nullopt);
    });
}

CommandResponse DeviceApiNX::deviceDeviceIdFirmwareUpdatePost(std::string deviceId) {
    const std::shared_ptr<void> runtimeHold = holdRuntime();
    if (deviceController_.isUpdateQuietModeActive()) return commandError(409, kQuietModeMessage);
    const ks::logging::RequestScope scope("api.device.firmware_update", std::nullopt, deviceId, "");
    KS_LOG(info).status(Status::requested).message("Automatic firmware upgrade requested");
    if (!parsesAsUuid(deviceId)) {
        KS_LOG(warning).status(Status::rejected).message("Could not parse device ID as UUID");
        return commandError(400, "Invalid uuid");
    }
    const ResolvedDevice device = deviceController_.resolveDevice(deviceId);
    if (!device.unifiedDevice) {
        KS_LOG(warning).status(Status::rejected).message("Device not found");
        return commandError(404, "Device not found");
    }
    const auto fw = DevicePropertyType::KaldorFirmwareUpdate;
    const auto web = DevicePropertyType::KaldorWebInterfaceUpdate;
    const auto reject = [&](DevicePropertyType type, const char* title, const std::string& message) {
        return rejectKnownDevice(deviceController_, device, type, title, message, scope.requestId(), 400);
    };
    if (isReadOnlyDevice(device))
        return rejectKnownDevice(deviceController_, device, fw, "Firmware update rejected", kReadOnlyMessage,
                                 scope.requestId(), 403);
    const auto facts = kaldor_firmware::readGatewayFacts(device);
    if (!facts) {
        KS_LOG(warning).status(Status::rejected).message("Device does not support Kaldor firmware update");
        return reject(fw, "Firmware update rejected", "Device does not support Kaldor firmware update");
    }
    const std::string& type = facts->deviceType;
    KS_LOG(debug).message("Resolved device type='" + type + "' currentFirmware='" + facts->firmwareVersion +
                          "' currentWeb='" + facts->webVersion + "'");
    if (type.empty()) {
        KS_LOG(warning).status(Status::rejected).message("Device type is unavailable for firmware catalog lookup");
        return reject(fw, "Firmware update rejected", "Device type is unavailable for firmware catalog lookup");
    }
    if (!firmwareCatalog_) {
        KS_LOG(error).status(Status::rejected).message("Firmware catalog service is unavailable");
        return reject(fw, "Firmware update rejected", "Firmware catalog is unavailable");
    }
    const FirmwareCatalog::State& state = firmwareCatalog_->state();
    if (!state.loaded) {
        KS_LOG(error).status(Status::rejected).message("Firmware catalog unavailable source='" + state.resolvedSource +
                                                        "' error='" + (state.error.empty() ? "unknown" : state.error) + "'");
        return reject(fw, "Firmware update rejected", state.error.empty() ? "Firmware catalog is unavailable" : state.error);
    }
    KS_LOG(debug).message("Using catalog source='" + state.resolvedSource + "' entries=" + std::to_string(state.entryCount));
    const auto entry = firmwareCatalog_->findEntry(type);
    if (!entry) {
        KS_LOG(warning).status(Status::rejected).message("No firmware catalog entry for device type '" + type + "'");
        return reject(fw, "Firmware update rejected", "No firmware catalog entry for device type '" + type + "'");
    }
    if (!entry->firmware || !entry->web) {
        KS_LOG(warning).status(Status::rejected).message(
            "Catalog entry incomplete for type '" + type + "' hasFirmware=" + (entry->firmware ? "true" : "false") +
            " hasWeb=" + (entry->web ? "true" : "false"));
        return reject(fw, "Firmware update rejected", "Catalog entry is missing firmware or web artifact");
    }
    const FirmwareCatalog::Artifact& firmware = *entry->firmware;
    const FirmwareCatalog::Artifact& webArtifact = *entry->web;
    KS_LOG(debug).message("Selected artifacts firmware='" + firmware.path + "' exists=" + (firmware.exists ? "true" : "false") +
                          " version='" + firmware.version + "' web='" + webArtifact.path +
                          "' exists=" + (webArtifact.exists ? "true" : "false") + " version='" + webArtifact.version + "'");
    if (!firmware.exists || firmware.path.empty()) {
        KS_LOG(warning).status(Status::rejected).message("Firmware artifact missing for type '" + type + "' path='" +
                                                          firmware.path + "'");
        return reject(fw, "Firmware update rejected", "Firmware binary is missing for model '" + type + "'");
    }
    if (!webArtifact.exists || webArtifact.path.empty()) {
        KS_LOG(warning).status(Status::rejected).message("Web artifact missing for type '" + type + "' path='" +
                                                          webArtifact.path + "'");
        return reject(web, "Web interface update rejected", "Web binary is missing for model '" + type + "'");
    }
    const auto firmwareFile = kaldor_firmware::openCatalogueArtifact(firmware.path);
    if (!firmwareFile) {
        KS_LOG(error).status(Status::failed).message("Could not read firmware artifact '" + firmware.path + "'");
        return reject(fw, "Firmware update failed", "Firmware file could not be read: " + firmware.path);
    }
    const auto webFile = kaldor_firmware::openCatalogueArtifact(webArtifact.path);
    if (!webFile) {
        KS_LOG(error).status(Status::failed).message("Could not read web artifact '" + webArtifact.path + "'");
        return reject(web, "Web interface update failed", "Web file could not be read: " + webArtifact.path);
    }
    const bool firmwareNewer = kaldor_firmware::hasArtifactUpdateAvailable(facts->firmwareVersion, firmware.version);
    KS_LOG(debug).message("Read artifacts firmwareBytes=" + std::to_string(firmwareFile->size) +
                          " webBytes=" + std::to_string(webFile->size));
    const CommandResult result = firmwareNewer
                                     ? deviceController_.kaldorUploadFirmwareAndWebQuiet(device, firmwareFile, webFile,
                                                                                          std::nullopt)
                                     : deviceController_.kaldorUploadWebInterfaceQuiet(device, webFile, std::nullopt);
    if (result) {
        const std::string& requestId = getRequestId(*result);
        KS_LOG(info).status(Status::succeeded).message(
            "Automatic firmware upgrade accepted firmware='" + firmwareFile->filename + "' web='" + webFile->filename +
            "' firmwareRequestId='" + requestId + "' webRequestId='" + requestId + "'");
        return commandOk(requestId, true);
    }
    const std::string error = getErrorMessage(result.error());
    KS_LOG(error).status(Status::failed).message("Firmware update scheduling failed firmware='" + firmwareFile->filename +
                                                 "' web='" + webFile->filename + "' error=" + error);
    return commandError(commandErrorStatusCode(result.error()), error);
}
