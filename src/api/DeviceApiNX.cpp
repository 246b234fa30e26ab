#include "api/DeviceApiNX.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "catalogue/IDeviceActivityLogger.h"
#include "commands/KaldorUploadFile.h"
#include "commands/RdmCommandRunner.h"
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
#include "rdm/RdmDevice.h"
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

using namespace org::openapitools::server::model;
using NXLogging::LogBuilder;
using NXLogging::LogLevel;
using ks::logging::Status;
using json = nlohmann::json;

namespace {

// ---------------------------------------------------------------- replies

CommandResponse commandResponse(const std::string& type, int status, const std::string& message,
                                const std::string& requestId, bool deviceWillDisconnect) {
    CommandResponse response;
    response.setType(type);
    response.setStatus(std::to_string(status));
    response.setMessage(message);
    response.setRequestId(requestId);
    if (deviceWillDisconnect) response.setDeviceWillDisconnect(true);
    return response;
}

CommandResponse commandError(int status, const std::string& message) {
    return commandResponse("error", status, message, "", false);
}

CommandResponse commandOk(const std::string& requestId, bool deviceWillDisconnect) {
    return commandResponse("success", 200, "Command executed successfully", requestId, deviceWillDisconnect);
}

const std::string& getRequestId(const CommandSuccess& value) { return commandResultRequestId(value); }

int commandErrorStatusCode(const CommandError& error) {
    if (const auto* device = std::get_if<DeviceError>(&error); device && device->kind == DeviceError::UpdateInProgress)
        return 409;
    return 400;
}

CommandResponse respondWithCommandResult(const CommandResult& result, bool deviceWillDisconnect) {
    if (result) return commandOk(getRequestId(*result), deviceWillDisconnect);
    return commandError(commandErrorStatusCode(result.error()), getErrorMessage(result.error()));
}

const char* const kQuietModeMessage = "Device communication is paused for a firmware update";
const char* const kReadOnlyMessage = "Device is in read-only mode";

bool isReadOnlyDevice(const ResolvedDevice& device) { return device.uiDevice && device.uiDevice->isReadOnly(); }

// For the gateway uploads and property writes.
[[maybe_unused]] CommandResponse readOnlyDeviceError() { return commandError(403, kReadOnlyMessage); }

CommandResponse rejectKnownDevice(IDeviceController& controller, const ResolvedDevice& device,
                                  DevicePropertyType propertyType, const std::string& summary,
                                  const std::string& details, const std::string& requestId, int status) {
    IDeviceActivityLogger* logger = controller.getActivityLogger();
    if (logger && device.uiDevice) {
        UserActionFailedEvent event;
        event.deviceId = device.uiDevice->getId();
        event.property = propertyType;
        event.action = summary;
        event.message = details;
        event.requestId = requestId;
        event.outcome = "rejected";
        logger->log(std::move(event));
    }
    return commandError(status, details);
}

LogBuilder logLine(const char* function, int line, LogLevel level) {
    LogBuilder builder(__FILE__, function, line);
    builder.level(level);
    return builder;
}
#define KS_LOG(level) logLine(__func__, __LINE__, LogLevel::level)

bool parsesAsUuid(const std::string& deviceId) { return StringFunctions::stringToUUID(deviceId).has_value(); }

// The unified-device facts the writes need. The unified device may be removed by the tick at any time:
// find it again by UUID under the tick lock, copy, release.
struct UnifiedFacts {
    bool found = false;
    bool supportsSignet = false;
    RdmUid rdmUid;
    std::optional<std::vector<kaldor::Cue>> cues;
};

UnifiedFacts readUnifiedFacts(const ResolvedDevice& device, bool wantCues = false) {
    UnifiedFacts facts;
    if (!device.unifiedDevice) return facts;
    INetworkManagers* managers = device.networkManagers;
    const std::optional<UUIDv4> uuid = StringFunctions::stringToUUID(device.deviceId);
    if (!managers || !uuid) return facts;
    const TickLock lock = managers->lockTickExecution();
    UnifiedDeviceManager* manager = managers->unifiedDeviceManager();
    UnifiedDevice* unified = manager ? manager->findDeviceByUuid(*uuid) : nullptr;
    if (!unified) return facts;
    facts.found = true;
    facts.supportsSignet = unified->supportsProtocol(UnifiedDevice::SIGNET);
    facts.rdmUid = unified->getId().getRdmUid();
    if (wantCues) {
        if (const auto* info = dynamic_cast<const kaldor::KaldorDeviceInfo*>(unified->getDeviceInfo(UnifiedDevice::KALDOR)))
            facts.cues = info->cues;
    }
    return facts;
}

bool isZeroUid(const RdmUid& uid) { return uid.manufacturerId == 0 && uid.deviceId == 0; }

// ---------------------------------------------------------------- file names

std::string sanitizeFilenameToken(const std::string& text, const char* fallback) {
    std::string out;
    bool pendingSeparator = false;
    for (unsigned char c : text) {
        const bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!keep) {
            pendingSeparator = true;
            continue;
        }
        if (pendingSeparator && !out.empty()) out.push_back('_');
        pendingSeparator = false;
        out.push_back(static_cast<char>(c));
    }
    return out.empty() ? std::string(fallback) : out;
}

// Calls its function when destroyed (every way out of a transfer ends the transfer record).
class ScopeExit {
public:
    explicit ScopeExit(std::function<void()> f) : f_(std::move(f)) {}
    ~ScopeExit() {
        if (f_) f_();
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    std::function<void()> f_;
};

// Minimum bytes of a response whose E1.20 fields may be read: header (24) + parameter data.
bool holdsWholeParameterData(const RdmPacketMembers& packet) {
    return packet.messageLength >= rdm::kHeaderSize + packet.parameterDataLength &&
           packet.messageLength >= rdm::kHeaderSize;
}

} // namespace

namespace ks::rdm_ftc {

std::string makeDownloadFilename(const std::string& label, uint8_t fileId, const std::string& description,
                                 const std::string& suffix, std::chrono::system_clock::time_point time) {
    std::string name = sanitizeFilenameToken(label, "Device");
    name += "-FTCFile" + std::to_string(unsigned(fileId)) + "-";
    name += sanitizeFilenameToken(description, "File");
    name += "-";
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char buffer[32];
    if (std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &utc) > 0) name += buffer;
    std::string ext;
    for (unsigned char c : suffix)
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) ext.push_back(char(c));
    if (!ext.empty()) name += "." + ext;
    return name;
}

} // namespace ks::rdm_ftc

// ---------------------------------------------------------------- construction

// Forwards RDM responses to the service until the service's destructor disconnects it, so that no
// delivery reaches a destroyed service (the managers keep the callback forever).
struct DeviceApiNX::ObserverRelay {
    std::mutex mutex;
    DeviceApiNX* target = nullptr;
};

DeviceApiNX::DeviceApiNX(IDeviceController& deviceController, const FirmwareCatalog* firmwareCatalog,
                         INetworkManagers* networkManagers, INetworkController* networkController)
    : deviceController_(deviceController),
      networkController_(networkController),
      firmwareCatalog_(firmwareCatalog),
      networkManagers_(networkManagers) {
    if (networkManagers_) {
        observerRelay_ = std::make_shared<ObserverRelay>();
        observerRelay_->target = this;
        networkManagers_->addRdmResponseCallback([relay = observerRelay_](const RdmResponseDetails& details) {
            const std::lock_guard lock(relay->mutex);
            if (!relay->target) return;
            try {
                relay->target->observeRdmResponse(details);
            } catch (const std::exception& e) {
                LogBuilder(__FILE__, "observeRdmResponse", __LINE__)
                    .level(LogLevel::error)
                    .errorMessage(e.what())
                    .message("RDM response observer failed");
            }
        });
    }
}

DeviceApiNX::~DeviceApiNX() {
    if (observerRelay_) {
        const std::lock_guard lock(observerRelay_->mutex);
        observerRelay_->target = nullptr;
    }
}

void DeviceApiNX::setActivityLogRepository(IActivityLogRepository* repository) { activityLogRepository_ = repository; }
void DeviceApiNX::setRecordedSensorHistory(RecordedSensorHistory provider) { recordedSensorHistory_ = std::move(provider); }
void DeviceApiNX::setRuntimeScope(RuntimeScope provider) { runtimeScope_ = std::move(provider); }
void DeviceApiNX::setFtcProgressPublisher(FtcProgressPublisher publisher) { ftcProgressPublisher_ = std::move(publisher); }
void DeviceApiNX::setTimeSource(const NXSystemTimeInterface* timeSource) { timeSource_ = timeSource; }
void DeviceApiNX::setFtcSleeper(Sleeper sleeper) { ftcSleeper_ = std::move(sleeper); }

void DeviceApiNX::tick() { deviceController_.tick(); }

int64_t DeviceApiNX::monotonicUs() const {
    const NXSystemTimeInterface& time = timeSource_ ? *timeSource_ : NXSystemTimeInterface::current();
    return time.getMonotonicTimeInMicroseconds();
}

int64_t DeviceApiNX::wallMs() const {
    const NXSystemTimeInterface& time = timeSource_ ? *timeSource_ : NXSystemTimeInterface::current();
    return time.getCurrentTimeInMicroseconds() / 1000;
}

std::shared_ptr<void> DeviceApiNX::acquireRuntimeScope(bool& proceed) const {
    if (!runtimeScope_) {
        proceed = true;
        return {};
    }
    std::shared_ptr<void> handle = runtimeScope_();
    proceed = handle != nullptr;
    return handle;
}

CommandResponse DeviceApiNX::commandOkResponse(const std::string& requestId, bool deviceWillDisconnect) const {
    return commandOk(requestId, deviceWillDisconnect);
}

// ---------------------------------------------------------------- device read

Device DeviceApiNX::deviceDeviceIdGet(std::string deviceId) {
    const ResolvedDevice device = deviceController_.resolveDevice(deviceId);
    if (!device.unifiedDevice || !device.uiDevice) throw ks::core::DeviceNotFoundError("Device not found: " + deviceId);
    Device record = *device.uiDevice;
    record.setStableId(device.uiDevice->stableId);
    return record;
}

// ---------------------------------------------------------------- property writes

namespace {

// The common start of a write: steps 3 to 6 after the quiet check and the scope. Returns a reply when
// the write ends here.
std::optional<CommandResponse> checkKnownWritableDevice(IDeviceController& controller, const std::string& deviceId,
                                                        const ks::logging::RequestScope& scope,
                                                        DevicePropertyType property, const char* summary,
                                                        const char* requestedMessage, ResolvedDevice& device,
                                                        const char* function) {
    if (!parsesAsUuid(deviceId)) {
        logLine(function, __LINE__, LogLevel::warning).status(Status::rejected).message("Could not parse device ID as UUID");
        return commandError(400, "Invalid uuid");
    }
    logLine(function, __LINE__, LogLevel::info).status(Status::requested).message(requestedMessage);
    device = controller.resolveDevice(deviceId);
    if (!device.unifiedDevice) {
        logLine(function, __LINE__, LogLevel::warning).status(Status::rejected).message("Device not found");
        return commandError(404, "Device not found");
    }
    if (isReadOnlyDevice(device))
        return rejectKnownDevice(controller, device, property, summary, kReadOnlyMessage, scope.requestId(), 403);
    return std::nullopt;
}

void logRefusal(const char* function, int line, const std::string& reason) {
    logLine(function, line, LogLevel::warning).status(Status::rejected).message(reason);
}

} // namespace

CommandResponse DeviceApiNX::deviceDeviceIdDeviceNamePost(std::string deviceId, const UpdateDeviceNameRequest& request) {
    if (deviceController_.isUpdateQuietModeActive()) return commandError(409, kQuietModeMessage);
    const ks::logging::RequestScope scope("api.device.property_change", std::nullopt, deviceId, "");
    if (!parsesAsUuid(deviceId)) {
        KS_LOG(warning).status(Status::rejected).message("Could not parse device ID as UUID");
        return commandError(400, "Invalid uuid");
    }
    KS_LOG(info).status(Status::requested).message("Device name update requested");

    using Proto = DeviceNameProtocol::eDeviceNameProtocol;
    Proto protocol = Proto::ALL;
    if (request.protocolIsSet()) {
        protocol = request.getProtocol().getValue();
        if (protocol != Proto::RDM && protocol != Proto::ARTNET && protocol != Proto::ALL)
            return commandError(400, "protocol must be one of: all, rdm, artnet");
    }
    const std::string name = request.getDeviceName();
    if (name.empty()) return commandError(400, "deviceName is required");

    const ResolvedDevice device = deviceController_.resolveDevice(deviceId);
    if (!device.unifiedDevice) return commandError(404, "Device not found");
    if (isReadOnlyDevice(device))
        return rejectKnownDevice(deviceController_, device, DevicePropertyType::ArtnetLongName,
                                 "Device name update rejected", kReadOnlyMessage, scope.requestId(), 403);

    const std::optional<std::string> requestId = scope.requestId();
    const bool hasRdm = device.hasRdmDevice();
    const bool hasArtNet = device.artNetDevice != nullptr;
    auto rdmPath = [&]() -> CommandResult {
        if (name.size() > 32) return std::unexpected(CommandError(DeviceError{DeviceError::InvalidParameter}));
        return deviceController_.setRdmDeviceLabel(device, name, requestId);
    };
    auto artNetPath = [&]() -> CommandResult {
        if (name.size() > 63) return std::unexpected(CommandError(DeviceError{DeviceError::InvalidParameter}));
        return deviceController_.setArtNetLongName(device, name, requestId);
    };

    if (protocol == Proto::RDM) {
        if (hasRdm) return respondWithCommandResult(rdmPath(), false);
        const std::string reason = "Device does not support RDM naming";
        logRefusal(__func__, __LINE__, reason);
        return rejectKnownDevice(deviceController_, device, DevicePropertyType::RdmDeviceLabel,
                                 "Device name update rejected", reason, scope.requestId(), 400);
    }
    if (protocol == Proto::ARTNET) {
        if (hasArtNet) return respondWithCommandResult(artNetPath(), false);
        const std::string reason = "Device does not support Art-Net naming";
        logRefusal(__func__, __LINE__, reason);
        return rejectKnownDevice(deviceController_, device, DevicePropertyType::ArtnetLongName,
                                 "Device name update rejected", reason, scope.requestId(), 400);
    }

    const UnifiedFacts facts = readUnifiedFacts(device);
    const bool hasGateway = device.kaldorDevice != nullptr;
    if (facts.supportsSignet) {
        CommandResult result = name.size() > 64
                                   ? CommandResult(std::unexpected(CommandError(DeviceError{DeviceError::InvalidParameter})))
                                   : deviceController_.setSignetDeviceLabel(device, name, requestId);
        if (result) return respondWithCommandResult(result, false);
    }
    if (hasGateway && deviceController_.isKaldorEnabled()) {
        KaldorDeviceSettingsUpdate update;
        from_json(json{{"deviceName", name}}, update);
        CommandResult result = deviceController_.setKaldorSettings(device, update, requestId);
        if (result) return respondWithCommandResult(result, false);
    }
    if (hasRdm) {
        CommandResult result = rdmPath();
        if (result) return respondWithCommandResult(result, false);
    }
    if (hasArtNet) {
        CommandResult result = artNetPath();
        if (result) return respondWithCommandResult(result, false);
    }
    if (hasGateway || hasRdm || hasArtNet || facts.supportsSignet) {
        KS_LOG(error).status(Status::failed).message("Failed to update device name");
        return rejectKnownDevice(deviceController_, device, DevicePropertyType::ArtnetLongName,
                                 "Device name update failed", "Failed to update device name", scope.requestId(), 400);
    }
    const std::string reason = "Device does not support naming";
    logRefusal(__func__, __LINE__, reason);
    return rejectKnownDevice(deviceController_, device, DevicePropertyType::ArtnetLongName,
                             "Device name update rejected", reason, scope.requestId(), 400);
}

CommandResponse DeviceApiNX::deviceDeviceIdDmxStartAddressPost(std::string deviceId,
                                                               const UpdateDmxStartAddressRequest& request) {
    if (deviceController_.isUpdateQuietModeActive()) return commandError(409, kQuietModeMessage);
    const ks::logging::RequestScope scope("api.device.property_change", std::nullopt, deviceId, "");
    const auto property = DevicePropertyType::DmxAddress;
    const char* summary = "DMX start address update rejected";
    ResolvedDevice device;
    if (auto reply = checkKnownWritableDevice(deviceController_, deviceId, scope, property, summary,
                                              "DMX start address update requested", device, __func__))
        return *reply;
    auto reject = [&](const std::string& reason) {
        logRefusal(__func__, __LINE__, reason);
        return rejectKnownDevice(deviceController_, device, property, summary, reason, scope.requestId(), 400);
    };
    if (!device.hasRdmDevice()) return reject("Device does not support setting DMX address");
    if (device.canLlrpOnly()) return reject("LLRP-only devices do not support setting DMX address");
    const int32_t address = request.getDmxStartAddress();
    if (address < 1 || address > 512) return reject("DMX address out of range");
    // What the device's record already shows to be impossible is refused here, with the reason (read
    // under the tick lock, answered after it is released).
    std::optional<std::string> impossible;
    if (auto record = device.getRdmDevice()) impossible = dmxStartAddressRefusal(*record, address);
    if (impossible) return reject(*impossible);

    const CommandResult result = deviceController_.setDmxStartAddress(device, static_cast<uint16_t>(address));
    if (result)
        KS_LOG(info).status(Status::succeeded).kv("address", address).message("DMX start address update accepted");
    else
        KS_LOG(warning).status(Status::failed).errorMessage(getErrorMessage(result.error())).message("DMX start address update failed");
    return respondWithCommandResult(result, false);
}

CommandResponse DeviceApiNX::deviceDeviceIdDmxPersonalityPost(std::string deviceId,
                                                              const UpdateDmxPersonalityRequest& request) {
    if (deviceController_.isUpdateQuietModeActive()) return commandError(409, kQuietModeMessage);
    const ks::logging::RequestScope scope("api.device.property_change", std::nullopt, deviceId, "");
    const auto property = DevicePropertyType::DmxPersonality;
    const char* summary = "DMX personality update rejected";
    ResolvedDevice device;
    if (auto reply = checkKnownWritableDevice(deviceController_, deviceId, scope, property, summary,
                                              "DMX personality update requested", device, __func__))
        return *reply;
    auto reject = [&](const std::string& reason) {
        logRefusal(__func__, __LINE__, reason);
        return rejectKnownDevice(deviceController_, device, property, summary, reason, scope.requestId(), 400);
    };
    if (!device.hasRdmDevice()) return reject("Device does not support setting DMX personality");
    const int32_t personality = request.getDmxPersonality();
    if (personality < 1 || personality > 255) return reject("DMX personality out of range");
    std::optional<std::string> impossible;
    if (auto record = device.getRdmDevice()) impossible = dmxPersonalityRefusal(*record, personality);
    if (impossible) return reject(*impossible);

    const CommandResult result = deviceController_.setDmxPersonality(device, static_cast<uint8_t>(personality));
    if (result)
        KS_LOG(info).status(Status::succeeded).kv("personality", personality).message("DMX personality update accepted");
    else
        KS_LOG(warning).status(Status::failed).errorMessage(getErrorMessage(result.error())).message("DMX personality update failed");
    return respondWithCommandResult(result, false);
}

CommandResponse DeviceApiNX::deviceDeviceIdArtnetPortPost(std::string deviceId, const ArtNetPortUpdate& update) {
    if (deviceController_.isUpdateQuietModeActive()) return commandError(409, kQuietModeMessage);
    const ks::logging::RequestScope scope("api.device.property_change", std::nullopt, deviceId, "");
    const auto property = DevicePropertyType::ArtNetPort;
    const char* summary = "Art-Net port update rejected";
    ResolvedDevice device;
    if (auto reply = checkKnownWritableDevice(deviceController_, deviceId, scope, property, summary,
                                              "Art-Net port update requested", device, __func__))
        return *reply;
    auto reject = [&](const std::string& reason) {
        return rejectKnownDevice(deviceController_, device, property, summary, reason, scope.requestId(), 400);
    };
    if (!device.artNetDevice && !readUnifiedFacts(device).supportsSignet) {
        const std::string reason = "Device does not support port configuration";
        logRefusal(__func__, __LINE__, reason);
        return reject(reason);
    }
    const int32_t index = update.getIndex();
    if (index < 0) return reject("artNetPort.index must be >= 0");
    // The record's index is 16-bit: a larger request never names a port (65536 is not port 0).
    if (!device.uiDevice || index > std::numeric_limits<uint16_t>::max() ||
        !device.uiDevice->getPortAtIndex(static_cast<uint16_t>(index)))
        return reject("Port index " + std::to_string(index) + " not found on device");

    std::optional<std::string> portName;
    if (update.portNameIsSet()) portName = update.getPortName();
    std::optional<uint16_t> universe;
    if (update.universeIsSet()) {
        const int32_t value = update.getUniverse();
        if (value < 0 || value > 32767) return reject("artNetPort.universe must be between 0 and 32767");
        universe = static_cast<uint16_t>(value);
    }
    std::optional<bool> useSacn;
    if (update.protocolIsSet()) {
        const std::string protocol = update.getProtocol();
        if (protocol == "sACN") useSacn = true;
        else if (protocol == "ArtNet") useSacn = false;
        else return reject("Protocol must be ArtNet or sACN");
    }
    if (!portName && !universe && !useSacn) return reject("One of portName, universe, or protocol is required");

    const CommandResult result =
        deviceController_.setArtNetPort(device, static_cast<uint16_t>(index), portName, universe, useSacn);
    if (result)
        KS_LOG(info).status(Status::succeeded).kv("portIndex", index).message("Art-Net port update accepted");
    else
        KS_LOG(warning).status(Status::failed).errorMessage(getErrorMessage(result.error())).message("Art-Net port update failed");
    return respondWithCommandResult(result, false);
}

namespace {

enum class IpTransport { Auto, ArtNet, Llrp };

std::optional<IpTransport> parseIpTransportPreference(const std::optional<std::string>& transport, std::string& error) {
    if (!transport || transport->empty()) return IpTransport::Auto;
    const std::string lower = StringFunctions::toLowerCopy(*transport);
    if (lower == "auto") return IpTransport::Auto;
    if (lower == "artnet") return IpTransport::ArtNet;
    if (lower == "llrp") return IpTransport::Llrp;
    error = "Unsupported transport value for ipConfig";
    return std::nullopt;
}

} // namespace

CommandResponse DeviceApiNX::deviceDeviceIdIpConfigPost(std::string deviceId, const DeviceIpConfigRequest& request) {
    if (deviceController_.isUpdateQuietModeActive()) return commandError(409, kQuietModeMessage);
    const ks::logging::RequestScope scope("api.device.property_change", std::nullopt, deviceId, "");
    const auto property = DevicePropertyType::IpConfig;
    const char* summary = "IP config update rejected";
    ResolvedDevice device;
    if (auto reply = checkKnownWritableDevice(deviceController_, deviceId, scope, property, summary,
                                              "IP config update requested", device, __func__))
        return *reply;
    auto reject = [&](const std::string& reason) {
        return rejectKnownDevice(deviceController_, device, property, summary, reason, scope.requestId(), 400);
    };
    const bool reachable = device.artNetDevice || device.artNetTodReachable || device.canLlrpRdm() ||
                           readUnifiedFacts(device).supportsSignet;
    if (!reachable) {
        const std::string reason = "Device does not support setting network settings";
        logRefusal(__func__, __LINE__, reason);
        return reject(reason);
    }
    std::string transportError;
    const std::optional<IpTransport> transport = parseIpTransportPreference(
        request.transportIsSet() ? std::optional<std::string>(request.getTransport()) : std::nullopt, transportError);
    if (!transport) return reject(transportError);

    const bool dhcp = request.getIpMode() == "dhcp";
    CommandResult result = std::unexpected(CommandError(DeviceError{DeviceError::Unsupported}));
    if (dhcp) {
        switch (*transport) {
        case IpTransport::ArtNet: result = deviceController_.enableDhcpArtNet(device); break;
        case IpTransport::Llrp: result = deviceController_.enableDhcpLlrp(device); break;
        case IpTransport::Auto: result = deviceController_.enableDhcp(device); break;
        }
    } else {
        const std::string address = request.ipAddressIsSet() ? request.getIpAddress() : std::string();
        const bool maskSet = request.subnetMaskIsSet();
        const std::string mask = maskSet ? request.getSubnetMask() : std::string("0.0.0.0");
        if (!StringFunctions::isValidIpString(address) || (maskSet && !StringFunctions::isValidIpString(mask)))
            return reject("Invalid IP address or subnet mask");
        std::optional<IPv4> gateway;
        if (request.gatewayIsSet()) {
            if (!StringFunctions::isValidIpString(request.getGateway())) return reject("Invalid gateway");
            gateway = StringFunctions::strToIp(request.getGateway());
        }
        const IPv4 ip = StringFunctions::strToIp(address);
        const IPv4 netmask = StringFunctions::strToIp(mask);
        switch (*transport) {
        case IpTransport::Llrp: result = deviceController_.setIpAndSubnetLlrp(device, ip, netmask); break;
        case IpTransport::ArtNet: result = deviceController_.setIpAndSubnetArtNet(device, ip, netmask, gateway); break;
        case IpTransport::Auto: result = deviceController_.setIpAndSubnet(device, ip, netmask, gateway); break;
        }
    }
    if (result)
        KS_LOG(info).status(Status::succeeded).kv("ipMode", dhcp ? "dhcp" : "static").message("IP config update accepted");
    else
        KS_LOG(warning).status(Status::failed).errorMessage(getErrorMessage(result.error())).message("IP config update failed");
    return respondWithCommandResult(result, true);
}

// ---------------------------------------------------------------- actions

CommandResponse DeviceApiNX::deviceDeviceIdIdentifyStatusPost(std::string deviceId, std::string status) {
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

// The gateway operations that follow with the gateway manager: until then they answer as a server
// without one does, after the quiet-mode check.
CommandResponse DeviceApiNX::deviceDeviceIdFirmwareUpdatePost(std::string /*deviceId*/) {
    if (deviceController_.isUpdateQuietModeActive()) return commandError(409, kQuietModeMessage);
    return commandError(400, "KALDOR protocol is disabled");
}

CommandResponse DeviceApiNX::deviceDeviceIdKaldorPost(std::string /*deviceId*/, const UpdateKaldorProperty& /*update*/) {
    if (deviceController_.isUpdateQuietModeActive()) return commandError(409, kQuietModeMessage);
    return commandError(400, "KALDOR protocol is disabled");
}

CommandResponse DeviceApiNX::uploadKaldorFirmwareFile(std::string /*deviceId*/,
                                                      std::shared_ptr<const ks::core::KaldorUploadFile> /*file*/) {
    if (deviceController_.isUpdateQuietModeActive()) return commandError(409, kQuietModeMessage);
    return commandError(400, "KALDOR protocol is disabled");
}

CommandResponse DeviceApiNX::uploadKaldorWebInterfaceFile(std::string /*deviceId*/,
                                                          std::shared_ptr<const ks::core::KaldorUploadFile> /*file*/) {
    if (deviceController_.isUpdateQuietModeActive()) return commandError(409, kQuietModeMessage);
    return commandError(400, "KALDOR protocol is disabled");
}

bool DeviceApiNX::requestKaldorEndpoints(const std::string& deviceId, const std::vector<kaldor::KaldorEndpoint>& endpoints,
                                         kaldor::EndpointDemandPriority priority) {
    return deviceController_.requestKaldorEndpoints(deviceId, endpoints, priority);
}

void DeviceApiNX::releaseKaldorEndpoints(const std::string& deviceId, const std::vector<kaldor::KaldorEndpoint>& endpoints,
                                         kaldor::EndpointDemandPriority priority) {
    deviceController_.releaseKaldorEndpoints(deviceId, endpoints, priority);
}

// ---------------------------------------------------------------- reads

DeviceApiNX::CuesResponse DeviceApiNX::deviceDeviceIdCuesGet(std::string deviceId) {
    const ks::logging::RequestScope scope("api.device.read", std::nullopt, deviceId, "");
    if (!parsesAsUuid(deviceId)) {
        KS_LOG(warning).kv("deviceId", deviceId).message("Could not parse device ID as UUID");
        throw std::invalid_argument("Invalid uuid");
    }
    const ResolvedDevice device = deviceController_.resolveDevice(deviceId);
    if (!device.unifiedDevice) {
        KS_LOG(warning).deviceId(deviceId).message("/device/{deviceId}/cues found no device");
        throw ks::core::DeviceNotFoundError("Device not found");
    }
    const UnifiedFacts facts = readUnifiedFacts(device, true);
    std::vector<KaldorCue> cues;
    if (facts.cues) {
        cues.reserve(facts.cues->size());
        for (const kaldor::Cue& cue : *facts.cues) {
            KaldorCue out;
            out.setIdx(cue.index);
            out.setName(cue.name);
            out.setFadeTime(cue.fadeTime);
            out.setHoldTime(cue.holdTime);
            out.setLinkCue(cue.linkCue);
            out.setDmxData(std::vector<int32_t>(cue.dmxData.begin(), cue.dmxData.end()));
            cues.push_back(std::move(out));
        }
    }
    CuesResponse response;
    response.setCues(cues);
    return response;
}

std::vector<ActivityLogEntry> DeviceApiNX::deviceDeviceIdActivityLogsGet(std::string deviceId) {
    const ks::logging::RequestScope scope("api.device.read", std::nullopt, deviceId, "");
    if (!parsesAsUuid(deviceId)) throw std::invalid_argument("Invalid uuid");
    const ResolvedDevice device = deviceController_.resolveDevice(deviceId);
    if (!device.unifiedDevice || !device.uiDevice) throw ks::core::DeviceNotFoundError("Device not found");
    if (!activityLogRepository_) return {};
    return activityLogRepository_->getEntriesForDevice(SessionContext::currentSession().rigId(), deviceId);
}

DeviceDetails DeviceApiNX::deviceDeviceIdDetailsGet(std::string deviceId) {
    const ResolvedDevice device = deviceController_.resolveDevice(deviceId);
    if (!device.unifiedDevice) throw ks::core::DeviceNotFoundError("Device not found: " + deviceId);
    if (networkManagers_) {
        const UnifiedFacts facts = readUnifiedFacts(device);
        if (facts.found && !isZeroUid(facts.rdmUid)) networkManagers_->requestSensorValueRefresh(facts.rdmUid, false);
    }
    if (!device.uiDevice) throw ks::core::DeviceNotFoundError("Device not found: " + deviceId);
    const UIDevice& ui = *device.uiDevice;
    DeviceDetails details;
    details.setId(deviceId);
    if (ui.slotsIsSet()) details.setSlots(ui.getSlots());
    if (ui.subDeviceCountIsSet()) details.setSubDeviceCount(ui.getSubDeviceCount());
    if (ui.sensorCountIsSet()) details.setSensorCount(ui.getSensorCount());
    if (ui.sensorsIsSet()) details.setSensors(ui.getSensors());
    if (ui.bootSoftwareVersionIsSet()) details.setBootSoftwareVersion(ui.getBootSoftwareVersion());
    if (ui.deviceHoursIsSet()) details.setDeviceHours(ui.getDeviceHours());
    if (ui.lampHoursIsSet()) details.setLampHours(ui.getLampHours());
    if (ui.lampStrikesIsSet()) details.setLampStrikes(ui.getLampStrikes());
    if (ui.lampStateIsSet()) details.setLampState(ui.getLampState());
    if (ui.lampOnModeIsSet()) details.setLampOnMode(ui.getLampOnMode());
    if (ui.devicePowerCyclesIsSet()) details.setDevicePowerCycles(ui.getDevicePowerCycles());
    if (ui.rdmDeviceMapIsSet()) details.setRdmDeviceMap(ui.getRdmDeviceMap());
    if (ui.kaldorInfoIsSet()) details.setKaldorInfo(ui.getKaldorInfo());
    if (const auto list = ui.getProductDetails(); !list.empty()) details.setProductDetails(list);
    if (const auto list = ui.getAvailableLanguages(); !list.empty()) details.setAvailableLanguages(list);
    return details;
}

// ---------------------------------------------------------------- sensors

CommandResponse DeviceApiNX::deviceDeviceIdSensorsRefreshPost(std::string deviceId, bool allowPassiveTransport) {
    const ResolvedDevice device = deviceController_.resolveDevice(deviceId);
    if (!device.unifiedDevice) throw ks::core::DeviceNotFoundError("Device not found: " + deviceId);
    const UnifiedFacts facts = readUnifiedFacts(device);
    if (!facts.found || isZeroUid(facts.rdmUid)) return commandError(400, "Device does not expose an RDM UID");
    if (!networkManagers_) return commandError(500, "Sensor refresh is unavailable");
    networkManagers_->requestSensorValueRefresh(facts.rdmUid, allowPassiveTransport);
    return commandOk(StringFunctions::generateRandomId(), false);
}

json DeviceApiNX::deviceDeviceIdSensorsSensorIdTimelineGet(std::string deviceId, int sensorId) {
    const ResolvedDevice device = deviceController_.resolveDevice(deviceId);
    if (!device.unifiedDevice) throw ks::core::DeviceNotFoundError("Device not found: " + deviceId);
    json samples = json::array();
    if (!networkManagers_) return json{{"samples", samples}};
    if (sensorId < 0 || sensorId > 255) throw std::invalid_argument("sensorId must be between 0 and 255");
    const UnifiedFacts facts = readUnifiedFacts(device);
    if (!facts.found || isZeroUid(facts.rdmUid)) return json{{"samples", samples}};
    const std::vector<SensorTimelineSample> live =
        networkManagers_->getSensorTimeline(facts.rdmUid, static_cast<uint8_t>(sensorId));
    if (recordedSensorHistory_) {
        const int64_t bound = live.empty() ? std::numeric_limits<int64_t>::max() : live.front().timestamp / 1000;
        const std::string historyId = device.uiDevice ? device.uiDevice->getId() : deviceId;
        for (const SensorSample& sample : recordedSensorHistory_(historyId, sensorId, bound)) {
            if (!sample.value) continue;
            samples.push_back({{"timestampMs", sample.ts}, {"value", *sample.value}, {"rawValue", sample.rawValue.value_or(0)}});
        }
    }
    for (const SensorTimelineSample& sample : live) {
        samples.push_back({{"timestampMs", sample.timestamp / 1000},
                           {"value", sample.value},
                           {"rawValue", sample.rawValue},
                           {"lowestDetectedValue", sample.lowestDetectedValue},
                           {"highestDetectedValue", sample.highestDetectedValue},
                           {"recordedValue", sample.recordedValue}});
    }
    return json{{"samples", samples}};
}

// ---------------------------------------------------------------- alert readings

namespace {

bool isSensorSignal(const std::string& signal) { return signal.size() >= 7 && signal.compare(0, 7, "sensor.") == 0; }

json statusReadingsJson(const std::vector<DeviceApiNX::StatusReading>& readings) {
    json out = json::array();
    for (const auto& reading : readings) {
        json value = reading.value ? json(*reading.value) : json(nullptr);
        out.push_back({{"signal", reading.signal}, {"sampledAt", reading.sampledAtMs}, {"value", std::move(value)}});
    }
    return out;
}

} // namespace

json DeviceApiNX::alertReadings(const std::string& rigId, const std::string& deviceId,
                                const std::set<std::string>& signals) {
    json result = json::array();
    bool proceed = false;
    const std::shared_ptr<void> scope = acquireRuntimeScope(proceed);
    if (!proceed) return result;
    if (!networkManagers_ || rigId != SessionContext::currentSession().rigId() || networkManagers_->isPausedForReset())
        return result;

    const ResolvedDevice device = deviceController_.resolveDevice(deviceId);
    if (!device.unifiedDevice) return result;
    const UnifiedFacts facts = readUnifiedFacts(device);
    if (!facts.found || isZeroUid(facts.rdmUid)) return result;
    const RdmUid uid = facts.rdmUid;

    bool wantSensors = false;
    for (const std::string& signal : signals) wantSensors = wantSensors || isSensorSignal(signal);
    const bool wantStatus = signals.contains("device.warning") || signals.contains("device.error");

    bool due = false;
    {
        const std::lock_guard lock(alertMutex_);
        const int64_t now = monotonicUs();
        if (alertRigId_ != rigId) {
            alertPolling_.clear();
            alertRigId_ = rigId;
        }
        AlertPollingState& entry = alertPolling_[uid];
        if (entry.lastPollUs == 0 || now - entry.lastPollUs >= kStatusPollIntervalUs) {
            due = true;
            entry.lastPollUs = now;
        }
        if (wantStatus) result = statusReadingsJson(entry.readings);
        // Entries go by the time of their last poll or last reading, whichever is later, so that an
        // ACK_OVERFLOW reset of the poll time never drops the status messages gathered so far.
        std::erase_if(alertPolling_, [now](const auto& item) {
            const int64_t last = std::max(item.second.lastPollUs, item.second.lastReadingUs);
            return now - last > kAlertEntryLifetimeUs;
        });
    }

    if (due && wantSensors) networkManagers_->requestSensorValueRefresh(uid, false);

    if (wantSensors) {
        std::optional<std::vector<Sensor>> sensors;
        if (device.uiDevice && device.uiDevice->sensorsIsSet()) sensors = device.uiDevice->getSensors();
        auto findSensor = [&](int id) -> const Sensor* {
            if (!sensors) return nullptr;
            for (const Sensor& sensor : *sensors)
                if (sensor.getId() == id) return &sensor;
            return nullptr;
        };
        for (const std::string& signal : signals) {
            if (!isSensorSignal(signal)) continue;
            const std::size_t colon = signal.find(':');
            // Non-numeric ids throw std::invalid_argument, numbers beyond int std::out_of_range.
            const int id = std::stoi(colon == std::string::npos ? signal : signal.substr(colon + 1));
            if (id < 0 || id > 255) {
                // Not a sensor id of RDM: never read another sensor's values modulo 256.
                result.push_back({{"signal", signal}, {"unsupported", true}});
                continue;
            }
            const std::vector<SensorTimelineSample> samples =
                networkManagers_->getSensorTimeline(uid, static_cast<uint8_t>(id));
            const Sensor* sensor = findSensor(id);
            if (samples.empty()) {
                if (sensors && !sensors->empty() && !sensor) result.push_back({{"signal", signal}, {"unsupported", true}});
                continue;
            }
            const SensorTimelineSample& last = samples.back();
            if (signal.starts_with("sensor.value:")) {
                result.push_back({{"signal", signal}, {"sampledAt", last.timestamp / 1000}, {"value", last.value}});
            } else if (sensor) {
                const bool outOfRange = last.value < sensor->getNormalMin() || last.value > sensor->getNormalMax();
                result.push_back({{"signal", signal}, {"sampledAt", last.timestamp / 1000}, {"value", outOfRange}});
            }
        }
    }

    if (!(due && wantStatus)) return result;
    bool reachable;
    if (device.artNetTodReachable) reachable = networkManagers_->protocolMode(UnifiedDevice::ARTNET) == ProtocolMode::Active;
    else reachable = device.canLlrpRdm();
    if (device.canLlrpRdm()) reachable = reachable && networkManagers_->protocolMode(UnifiedDevice::LLRP) == ProtocolMode::Active;
    if (!reachable) return result;

    std::vector<char> packet;
    {
        std::array<uint8_t, 257> buffer{};
        const uint8_t statusType = static_cast<uint8_t>(rdm::StatusType::STATUS_WARNING);
        std::span<uint8_t> built;
        {
            const TickLock lock = networkManagers_->lockTickExecution();
            RdmControllerManager* manager = networkManagers_->rdmManager();
            if (!manager) return result;
            built = manager->buildGenericRequest(uid, buffer, rdm::RDMCommandClass::GET_COMMAND,
                                                 rdm::RDMParameterID::STATUS_MESSAGES,
                                                 std::span<const uint8_t>(&statusType, 1));
        }
        if (built.empty()) return result;
        {
            const std::lock_guard lock(alertMutex_);
            alertPolling_[uid].pendingTransactionNumber = built[15];
        }
        packet.assign(reinterpret_cast<const char*>(built.data()), reinterpret_cast<const char*>(built.data()) + built.size());
    }
    networkManagers_->sendRdmPacket(device, std::move(packet));
    return result;
}

// ---------------------------------------------------------------- RDM response observer

void DeviceApiNX::observeRdmResponse(const RdmResponseDetails& details) {
    if (!details.packet) return;
    const RdmPacketMembers& packet = *details.packet;
    if (!holdsWholeParameterData(packet)) return;
    const auto pid = packet.getPid();
    if (E137_4::isFtcPid(pid)) {
        observeFtcResponse(details);
        return;
    }
    if (pid == rdm::RDMParameterID::STATUS_MESSAGES &&
        packet.getCommandClass() == rdm::RDMCommandClass::GET_COMMAND_RESPONSE)
        observeStatusMessages(details);
}

void DeviceApiNX::observeStatusMessages(const RdmResponseDetails& details) {
    const RdmPacketMembers& packet = *details.packet;
    const RdmUid source = packet.getSource();
    const uint8_t responseType = packet.portIdOrResponseType;
    const std::lock_guard lock(alertMutex_);
    auto it = alertPolling_.find(source);
    if (it == alertPolling_.end()) return;
    AlertPollingState& entry = it->second;
    if (!entry.pendingTransactionNumber || *entry.pendingTransactionNumber != packet.transactionNumber) return;
    entry.pendingTransactionNumber.reset();
    constexpr uint8_t kAck = 0;
    constexpr uint8_t kAckOverflow = 3;
    if (responseType != kAck && responseType != kAckOverflow) return;
    const auto counts = entry.statusMessages.update(packet.data());
    if (!counts) return;
    const bool overflow = responseType == kAckOverflow;
    const int64_t now = wallMs();
    auto value = [overflow](uint32_t count) -> std::optional<bool> {
        if (count > 0) return true;
        if (overflow) return std::nullopt;  // more messages are still queued on the device
        return false;
    };
    entry.readings = {StatusReading{"device.warning", now, value(counts->first)},
                      StatusReading{"device.error", now, value(counts->second)}};
    entry.lastReadingUs = monotonicUs();
    if (overflow) entry.lastPollUs = 0;
}

void DeviceApiNX::observeFtcResponse(const RdmResponseDetails& details) {
    const RdmPacketMembers& packet = *details.packet;
    FtcObservedResponse response;
    response.source = packet.getSource();
    response.transactionNumber = packet.transactionNumber;
    response.commandClass = packet.commandClass;
    response.pid = static_cast<uint16_t>(packet.getPid());
    response.responseType = packet.portIdOrResponseType;
    response.nackReason = details.nackReason;
    const auto data = packet.data();
    response.data.assign(data.begin(), data.end());
    {
        const std::lock_guard lock(ftcResponseMutex_);
        ftcResponses_.push_back(std::move(response));
        while (ftcResponses_.size() > kFtcResponseQueueLimit) ftcResponses_.pop_front();
    }
    ftcResponseCv_.notify_all();
}

// ---------------------------------------------------------------- RDM file transfer: exchange

std::size_t DeviceApiNX::ftcQueuedResponseCount() const {
    const std::lock_guard lock(ftcResponseMutex_);
    return ftcResponses_.size();
}

void DeviceApiNX::clearFtcResponses(const RdmUid& uid) {
    const std::lock_guard lock(ftcResponseMutex_);
    std::erase_if(ftcResponses_, [&uid](const FtcObservedResponse& r) { return r.source == uid; });
}

std::optional<DeviceApiNX::FtcObservedResponse>
DeviceApiNX::waitForFtcResponse(const RdmUid& uid, std::optional<uint8_t> transactionNumber,
                                std::optional<uint8_t> commandClass, std::optional<uint16_t> pid, int64_t deadlineUs) {
    std::unique_lock lock(ftcResponseMutex_);
    for (;;) {
        const int64_t now = monotonicUs();
        if (now >= deadlineUs) return std::nullopt;
        auto it = std::find_if(ftcResponses_.begin(), ftcResponses_.end(), [&](const FtcObservedResponse& r) {
            return r.source == uid && (!commandClass || r.commandClass == *commandClass) && (!pid || r.pid == *pid) &&
                   (!transactionNumber || r.transactionNumber == *transactionNumber);
        });
        if (it != ftcResponses_.end()) {
            FtcObservedResponse found = std::move(*it);
            ftcResponses_.erase(it);
            return found;
        }
        // The deadline is on the service's time source (a paused venue clock pauses it); wake at least
        // every slice to read that clock again.
        const auto wait = std::min<int64_t>(deadlineUs - now, std::chrono::microseconds(kFtcSleepSlice).count());
        ftcResponseCv_.wait_for(lock, std::chrono::microseconds(wait));
    }
}

bool DeviceApiNX::sendFtcQueuedMessagePoll(const ResolvedDevice& device, const RdmUid& uid) {
    if (!networkManagers_) return false;
    std::array<uint8_t, 257> buffer{};
    std::span<uint8_t> built;
    {
        const TickLock lock = networkManagers_->lockTickExecution();
        RdmControllerManager* manager = networkManagers_->rdmManager();
        if (!manager) return false;
        built = manager->buildGetQueuedMessageRequest(uid, buffer, rdm::StatusType::STATUS_ERROR);
    }
    if (built.empty()) return false;
    return networkManagers_->sendRdmPacket(
        device, std::vector<char>(reinterpret_cast<const char*>(built.data()),
                                  reinterpret_cast<const char*>(built.data()) + built.size()));
}

bool DeviceApiNX::sleepFtcDelay(std::chrono::milliseconds delay, const RdmUid& uid, bool stopOnCancel) {
    const auto maxWait = std::chrono::milliseconds(E137_4::ClientLimits::fromConfig().maxWaitMs);
    auto remaining = std::min(delay, maxWait);
    auto cancelled = [&] {
        if (!stopOnCancel) return false;
        const std::lock_guard lock(ftcOperationMutex_);
        return ftcOperation_ && ftcOperation_->uid == uid && ftcOperation_->cancelRequested;
    };
    while (remaining.count() > 0) {
        if (cancelled()) return false;
        const auto slice = std::min(remaining, std::chrono::duration_cast<std::chrono::milliseconds>(kFtcSleepSlice));
        if (ftcSleeper_) ftcSleeper_(slice);
        else E137_4::Client::defaultSleep(slice);
        remaining -= slice;
    }
    return !cancelled();
}

std::optional<DeviceApiNX::FtcObservedResponse>
DeviceApiNX::sendFtcRequest(const ResolvedDevice& device, const RdmUid& uid, uint8_t commandClass, uint16_t pid,
                            std::span<const uint8_t> data) {
    if (!networkManagers_) return std::nullopt;
    // rdmManager() is valid only while the runtime runs: hold its scope while building and sending.
    bool proceed = false;
    const std::shared_ptr<void> scope = acquireRuntimeScope(proceed);
    if (!proceed) return std::nullopt;

    std::array<uint8_t, 257> buffer{};
    std::span<uint8_t> built;
    {
        const TickLock lock = networkManagers_->lockTickExecution();
        RdmControllerManager* manager = networkManagers_->rdmManager();
        if (!manager) return std::nullopt;
        built = manager->buildGenericRequest(uid, buffer, static_cast<rdm::RDMCommandClass>(commandClass),
                                             static_cast<rdm::RDMParameterID>(pid), data);
    }
    if (built.empty()) return std::nullopt;
    const uint8_t transaction = built[15];
    if (!networkManagers_->sendRdmPacket(device, std::vector<char>(reinterpret_cast<const char*>(built.data()),
                                                                   reinterpret_cast<const char*>(built.data()) + built.size())))
        return std::nullopt;

    const uint8_t expectedClass =
        commandClass == static_cast<uint8_t>(rdm::RDMCommandClass::SET_COMMAND)
            ? static_cast<uint8_t>(rdm::RDMCommandClass::SET_COMMAND_RESPONSE)
            : static_cast<uint8_t>(rdm::RDMCommandClass::GET_COMMAND_RESPONSE);
    const int64_t timeoutUs = std::chrono::microseconds(kFtcResponseTimeout).count();
    std::optional<FtcObservedResponse> response =
        waitForFtcResponse(uid, transaction, expectedClass, pid, monotonicUs() + timeoutUs);
    constexpr uint8_t kAckTimer = 1;
    auto isAckTimer = [](const FtcObservedResponse& r) { return r.responseType == kAckTimer && r.data.size() == 2; };
    // A queued answer that belongs to an earlier request the client gave up on (a transfer cancelled
    // while its initiate was still owed): another parameter or class, or the answer to a transfer's
    // initiate (SET) for another session.
    constexpr uint8_t kAck = 0;
    constexpr size_t kInitiateSessionAt = 5;
    const bool startsTransfer = pid == static_cast<uint16_t>(rdm::RDMParameterID::FTC_INITIATE) &&
                                commandClass == static_cast<uint8_t>(rdm::RDMCommandClass::SET_COMMAND);
    auto isStale = [&](const FtcObservedResponse& r) {
        if (r.pid != pid || r.commandClass != expectedClass) return true;
        return startsTransfer && r.responseType == kAck && !data.empty() && r.data.size() > kInitiateSessionAt &&
               r.data[kInitiateSessionAt] != data[0];
    };
    // A cancelled transfer stops waiting for a queued answer, except for the cancel's own.
    const bool stopOnCancel = pid != static_cast<uint16_t>(rdm::RDMParameterID::FTC_CANCEL);
    int polls = 0;
    while (response && isAckTimer(*response)) {
        const auto delay = std::chrono::milliseconds(100 * ((uint32_t(response->data[0]) << 8) | response->data[1]));
        if (delay.count() > 0 && !sleepFtcDelay(delay, uid, stopOnCancel)) return std::nullopt;
        do {
            if (polls++ == kFtcMaxQueuedMessagePolls) return std::nullopt;
            if (!sendFtcQueuedMessagePoll(device, uid)) return std::nullopt;
            response = waitForFtcResponse(uid, std::nullopt, std::nullopt, std::nullopt, monotonicUs() + timeoutUs);
        } while (response && isStale(*response));
    }
    return response;
}

E137_4::Client DeviceApiNX::makeFtcClient(const ResolvedDevice& device, const RdmUid& uid) {
    auto exchange = [this, &device, uid](rdm::RDMCommandClass commandClass, rdm::RDMParameterID pid,
                                         std::span<const uint8_t> data) -> std::optional<E137_4::ClientResponse> {
        std::optional<FtcObservedResponse> response =
            sendFtcRequest(device, uid, static_cast<uint8_t>(commandClass), static_cast<uint16_t>(pid), data);
        if (!response) return std::nullopt;
        E137_4::ClientResponse out;
        out.responseType = response->responseType;
        out.nackReason = static_cast<rdm::ResponseNACKReasonCode>(response->nackReason);
        out.data = std::move(response->data);
        return out;
    };
    E137_4::Client::Sleeper sleeper = ftcSleeper_ ? ftcSleeper_ : E137_4::Client::Sleeper(&E137_4::Client::defaultSleep);
    return E137_4::Client(std::move(exchange), std::move(sleeper), E137_4::ClientLimits::fromConfig(), timeSource_);
}

// ---------------------------------------------------------------- RDM file transfer: operations

void DeviceApiNX::beginFtcTransferOperation(const std::string& deviceId, const RdmUid& uid) {
    const std::lock_guard lock(ftcOperationMutex_);
    ftcOperation_ = FtcTransferOperation{deviceId, uid, std::nullopt, false};
}

void DeviceApiNX::endFtcTransferOperation(const std::string& deviceId, const RdmUid& uid) {
    const std::lock_guard lock(ftcOperationMutex_);
    if (ftcOperation_ && ftcOperation_->deviceId == deviceId && ftcOperation_->uid == uid) ftcOperation_.reset();
}

bool DeviceApiNX::isFtcTransferCancelRequested(const std::string& deviceId, const RdmUid& uid,
                                               std::optional<uint8_t> sessionId) {
    const std::lock_guard lock(ftcOperationMutex_);
    if (!ftcOperation_ || ftcOperation_->deviceId != deviceId || ftcOperation_->uid != uid) return false;
    if (sessionId) ftcOperation_->sessionId = sessionId;
    return ftcOperation_->cancelRequested;
}

json DeviceApiNX::deviceDeviceIdRdmFtcCancelPost(std::string deviceId) {
    const std::lock_guard lock(ftcOperationMutex_);
    if (!ftcOperation_ || ftcOperation_->deviceId != deviceId) return json{{"cancelRequested", false}};
    ftcOperation_->cancelRequested = true;
    return json{{"cancelRequested", true},
                {"sessionId", ftcOperation_->sessionId ? json(*ftcOperation_->sessionId) : json(nullptr)}};
}

void DeviceApiNX::publishFtcProgress(const std::string& deviceId, const char* direction,
                                     const E137_4::TransferProgress& progress) {
    if (!ftcProgressPublisher_) return;
    json event{{"deviceId", deviceId},
               {"direction", direction},
               {"fileId", progress.fileId},
               {"transferred", progress.transferred},
               {"total", progress.total}};
    if (!progress.phase.empty()) event["phase"] = progress.phase;
    if (progress.waitMs != 0) event["waitMs"] = progress.waitMs;
    if (progress.timing.blockSize != 0) {
        event["timing"] = json{{"blockSize", progress.timing.blockSize},
                               {"initialDelayMs", progress.timing.initialDelayMs},
                               {"interPacketDelayMs", progress.timing.interPacketDelayMs},
                               {"accumulatedByteCount", progress.timing.accumulatedByteCount},
                               {"accumulatedByteDelayMs", progress.timing.accumulatedByteDelayMs},
                               {"validationDelayMs", progress.timing.validationDelayMs}};
    }
    event["estimatedRemainingMs"] = progress.estimatedRemainingMs;
    ftcProgressPublisher_(event);
}

void DeviceApiNX::requireRdmFtcAccessAuthorized(const std::string& deviceId) {
    const ResolvedDevice device = deviceController_.resolveDevice(deviceId);
    if (!device.unifiedDevice) throw ks::core::DeviceNotFoundError("Device not found: " + deviceId);
}

void DeviceApiNX::requireRdmFtcUploadAuthorized(const std::string& deviceId) {
    const ResolvedDevice device = deviceController_.resolveDevice(deviceId);
    if (!device.unifiedDevice) throw ks::core::DeviceNotFoundError("Device not found: " + deviceId);
    if (isReadOnlyDevice(device)) throw ks::core::DeviceForbiddenError(kReadOnlyMessage);
    if (deviceController_.isUpdateQuietModeActive()) throw ks::core::DeviceForbiddenError(kQuietModeMessage);
}

struct DeviceApiNX::FtcStart {
    ResolvedDevice device;
    RdmUid uid;
};

DeviceApiNX::FtcStart DeviceApiNX::startFtcOperation(const std::string& deviceId) {
    FtcStart start;
    start.device = deviceController_.resolveDevice(deviceId);
    if (!start.device.unifiedDevice) throw ks::core::DeviceNotFoundError("Device not found: " + deviceId);
    if (!networkManagers_) throw std::runtime_error("RDM FTC is unavailable");
    const std::optional<RdmUid> uid = start.device.getRdmUid();
    if (!uid) throw std::invalid_argument("Device does not expose an RDM UID");
    start.uid = *uid;
    return start;
}

json DeviceApiNX::deviceDeviceIdRdmFtcFilesGet(std::string deviceId) {
    const FtcStart start = startFtcOperation(deviceId);
    const std::lock_guard transferLock(ftcTransferMutex_);
    clearFtcResponses(start.uid);
    E137_4::Client client = makeFtcClient(start.device, start.uid);
    const E137_4::ClientFileList list = client.listFiles();
    json files = json::array();
    for (const E137_4::ClientFileInfo& file : list.files) {
        files.push_back({{"fileId", file.fileId},
                         {"description", file.description},
                         {"suffix", file.suffix},
                         {"capabilities", file.capabilities},
                         {"writable", file.writable},
                         {"downloadable", file.downloadable},
                         {"downloadSize", file.downloadSize},
                         {"downloadBlockSize", file.downloadBlockSize}});
    }
    return json{{"files", std::move(files)}, {"truncated", list.truncated}};
}

std::vector<uint8_t> DeviceApiNX::deviceDeviceIdRdmFtcFileDownloadGet(std::string deviceId, uint8_t fileId,
                                                                      std::span<const uint8_t> key,
                                                                      std::string& fileName) {
    const FtcStart start = startFtcOperation(deviceId);
    const std::lock_guard transferLock(ftcTransferMutex_);
    clearFtcResponses(start.uid);
    beginFtcTransferOperation(deviceId, start.uid);
    const ScopeExit end([&] { endFtcTransferOperation(deviceId, start.uid); });

    E137_4::Client client = makeFtcClient(start.device, start.uid);
    std::string description;
    std::string suffix = "bin";
    try {
        const E137_4::ClientFileList list = client.listFiles();
        for (const E137_4::ClientFileInfo& file : list.files) {
            if (file.fileId != fileId) continue;
            description = file.description;
            suffix = file.suffix;
            break;
        }
    } catch (const std::exception& e) {
        KS_LOG(warning).message("RDM FTC download filename descriptor lookup failed for file " +
                                std::to_string(unsigned(fileId)) + ": " + e.what());
    }
    const std::vector<uint8_t> bytes = client.download(
        fileId, key, [&](const E137_4::TransferProgress& progress) { publishFtcProgress(deviceId, "download", progress); },
        [&](uint8_t sessionId) { return isFtcTransferCancelRequested(deviceId, start.uid, sessionId); });

    std::string label = deviceId;
    if (start.device.uiDevice && !start.device.uiDevice->getDeviceName().empty())
        label = start.device.uiDevice->getDeviceName();
    const auto wall = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::milliseconds(wallMs())));
    fileName = ks::rdm_ftc::makeDownloadFilename(label, fileId, description, suffix, wall);
    return bytes;
}

json DeviceApiNX::deviceDeviceIdRdmFtcFileUploadPost(std::string deviceId, uint8_t fileId, std::span<const uint8_t> data) {
    // An upload changes the device: a write, refused for a read-only device and during a quiet update.
    requireRdmFtcUploadAuthorized(deviceId);
    const FtcStart start = startFtcOperation(deviceId);
    const std::lock_guard transferLock(ftcTransferMutex_);
    clearFtcResponses(start.uid);
    beginFtcTransferOperation(deviceId, start.uid);
    const ScopeExit end([&] { endFtcTransferOperation(deviceId, start.uid); });

    E137_4::Client client = makeFtcClient(start.device, start.uid);
    const E137_4::UploadResult result = client.upload(
        fileId, data, [&](const E137_4::TransferProgress& progress) { publishFtcProgress(deviceId, "upload", progress); },
        [&](uint8_t sessionId) { return isFtcTransferCancelRequested(deviceId, start.uid, sessionId); });
    return json{{"status", "ok"}, {"fileId", result.fileId}, {"size", result.size}, {"crc16", result.crc16}};
}
