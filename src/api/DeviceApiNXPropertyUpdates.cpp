#include "api/DeviceApiNX.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/DeviceApiNXInternal.h"
#include "catalogue/DevicePortKeys.h"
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
#include "foundation/StoredName.h"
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

// Property writes: device name, DMX start address and personality, Art-Net port, IP configuration.

using namespace org::openapitools::server::model;
using NXLogging::LogLevel;
using ks::logging::Status;
using json = nlohmann::json;

using device_api_detail::kQuietModeMessage;
using device_api_detail::kReadOnlyMessage;
using device_api_detail::commandError;
using device_api_detail::commandOk;
using device_api_detail::commandErrorStatusCode;
using device_api_detail::getRequestId;
using device_api_detail::isReadOnlyDevice;
using device_api_detail::rejectKnownDevice;
using device_api_detail::logLine;
using device_api_detail::parsesAsUuid;
using device_api_detail::UnifiedFacts;
using device_api_detail::readUnifiedFacts;
using device_api_detail::checkKnownWritableDevice;
using device_api_detail::logRefusal;

namespace {

CommandResponse respondWithCommandResult(const CommandResult& result, bool deviceWillDisconnect) {
    if (result) return commandOk(getRequestId(*result), deviceWillDisconnect);
    return commandError(commandErrorStatusCode(result.error()), getErrorMessage(result.error()));
}

// For the gateway uploads and property writes.
[[maybe_unused]] CommandResponse readOnlyDeviceError() { return commandError(403, kReadOnlyMessage); }

// A property write route: its property, the words its log lines begin with ("<what> update requested",
// "... rejected", "... accepted", "... failed"), the route's name for those lines, and whether the device
// drops off the network once the write is applied.
struct PropertyRoute {
    DevicePropertyType property;
    const char* requested;
    const char* rejected;
    const char* accepted;
    const char* failed;
    const char* function;
    bool deviceWillDisconnect = false;
};

// How a write route refuses a request for a device it has resolved: the refusal reply (400) with the
// reason, the reason logged as well unless `quiet`.
struct PropertyRefusal {
    IDeviceController& controller;
    const ResolvedDevice& device;
    const PropertyRoute& route;
    const ks::logging::RequestScope& scope;

    CommandResponse operator()(const std::string& reason, bool quiet = false) const {
        if (!quiet) logRefusal(route.function, __LINE__, reason);
        return rejectKnownDevice(controller, device, route.property, route.rejected, reason, scope.requestId(), 400);
    }
};

// The steps every property write route shares: refused at once in quiet mode, then in the request's log
// scope the device checks (known, writable), and the route's own part `write(device, refuse)`.
template <class Write>
CommandResponse runPropertyWrite(IDeviceController& controller, const std::string& deviceId, const PropertyRoute& route,
                                 Write&& write) {
    if (controller.isUpdateQuietModeActive()) return commandError(409, kQuietModeMessage);
    const ks::logging::RequestScope scope("api.device.property_change", std::nullopt, deviceId, "");
    ResolvedDevice device;
    if (auto reply = checkKnownWritableDevice(controller, deviceId, scope, route.property, route.rejected,
                                              route.requested, device, route.function))
        return *reply;
    return write(device, PropertyRefusal{controller, device, route, scope});
}

// The reply to a write that was handed to the device controller, with the accepted line (naming the
// written field) or the failed one.
template <class Value>
CommandResponse answerPropertyWrite(const PropertyRoute& route, const CommandResult& result, const char* field,
                                    const Value& value) {
    if (result)
        logLine(route.function, __LINE__, LogLevel::info).status(Status::succeeded).kv(field, value).message(route.accepted);
    else
        logLine(route.function, __LINE__, LogLevel::warning)
            .status(Status::failed)
            .errorMessage(getErrorMessage(result.error()))
            .message(route.failed);
    return respondWithCommandResult(result, route.deviceWillDisconnect);
}

} // namespace

// ---------------------------------------------------------------- property writes

CommandResponse DeviceApiNX::deviceDeviceIdDeviceNamePost(std::string deviceId, const UpdateDeviceNameRequest& request) {
    const std::shared_ptr<void> runtimeHold = holdRuntime();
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
    if (const auto refusal = ks::storedNameRefusal(name, "Device name", std::string::npos))
        return commandError(400, *refusal);

    const ResolvedDevice device = deviceController_.resolveDevice(deviceId);
    if (!device.unifiedDevice) return commandError(404, "Device not found");
    if (isReadOnlyDevice(device))
        return rejectKnownDevice(deviceController_, device, DevicePropertyType::ArtnetLongName,
                                 "Device name update rejected", kReadOnlyMessage, scope.requestId(), 403);

    const std::optional<std::string> requestId = scope.requestId();
    const bool hasRdm = device.hasRdmDevice();
    const bool hasArtNet = device.artNetDevice != nullptr;
    // Name limits in bytes: RDM DEVICE_LABEL, Art-Net long name (64 with its NUL), Sig-Net label.
    constexpr std::size_t kRdmNameBytes = 32, kArtNetNameBytes = 63, kSignetNameBytes = 64;
    auto tooLong = [&](std::size_t limit) {
        return commandError(400, "Device name must be at most " + std::to_string(limit) + " bytes");
    };
    auto rdmPath = [&]() -> CommandResult {
        if (name.size() > kRdmNameBytes) return std::unexpected(CommandError(DeviceError{DeviceError::InvalidParameter}));
        return deviceController_.setRdmDeviceLabel(device, name, requestId);
    };
    auto artNetPath = [&]() -> CommandResult {
        if (name.size() > kArtNetNameBytes) return std::unexpected(CommandError(DeviceError{DeviceError::InvalidParameter}));
        return deviceController_.setArtNetLongName(device, name, requestId);
    };

    if (protocol == Proto::RDM) {
        if (hasRdm && name.size() > kRdmNameBytes) return tooLong(kRdmNameBytes);
        if (hasRdm) return respondWithCommandResult(rdmPath(), false);
        const std::string reason = "Device does not support RDM naming";
        logRefusal(__func__, __LINE__, reason);
        return rejectKnownDevice(deviceController_, device, DevicePropertyType::RdmDeviceLabel,
                                 "Device name update rejected", reason, scope.requestId(), 400);
    }
    if (protocol == Proto::ARTNET) {
        if (hasArtNet && name.size() > kArtNetNameBytes) return tooLong(kArtNetNameBytes);
        if (hasArtNet) return respondWithCommandResult(artNetPath(), false);
        const std::string reason = "Device does not support Art-Net naming";
        logRefusal(__func__, __LINE__, reason);
        return rejectKnownDevice(deviceController_, device, DevicePropertyType::ArtnetLongName,
                                 "Device name update rejected", reason, scope.requestId(), 400);
    }

    const UnifiedFacts facts = readUnifiedFacts(device);
    const bool hasGateway = device.kaldorDevice != nullptr;
    if (facts.supportsSignet) {
        CommandResult result = name.size() > kSignetNameBytes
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
    // Longer than every way this device is named takes (a gateway sets its own limit): say the limit.
    if (!hasGateway && (hasRdm || hasArtNet || facts.supportsSignet)) {
        const std::size_t limit = facts.supportsSignet ? kSignetNameBytes : hasArtNet ? kArtNetNameBytes : kRdmNameBytes;
        if (name.size() > limit) return tooLong(limit);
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
    const std::shared_ptr<void> runtimeHold = holdRuntime();
    static constexpr PropertyRoute route{DevicePropertyType::DmxAddress, "DMX start address update requested",
                                         "DMX start address update rejected", "DMX start address update accepted",
                                         "DMX start address update failed", __func__};
    return runPropertyWrite(deviceController_, deviceId, route, [&](const ResolvedDevice& device, const PropertyRefusal& reject) {
        if (!device.hasRdmDevice()) return reject("Device does not support setting DMX address");
        if (device.canLlrpOnly()) return reject("LLRP-only devices do not support setting DMX address");
        const int32_t address = request.getDmxStartAddress();
        if (address < 1 || address > 512) return reject("DMX address out of range");
        // What the device's record already shows to be impossible is refused here, with the reason (read
        // under the tick lock, answered after it is released).
        std::optional<std::string> impossible;
        if (auto record = device.getRdmDevice()) impossible = dmxStartAddressRefusal(*record, address);
        if (impossible) return reject(*impossible);
        return answerPropertyWrite(route, deviceController_.setDmxStartAddress(device, static_cast<uint16_t>(address)),
                                   "address", address);
    });
}

CommandResponse DeviceApiNX::deviceDeviceIdDmxPersonalityPost(std::string deviceId,
                                                              const UpdateDmxPersonalityRequest& request) {
    const std::shared_ptr<void> runtimeHold = holdRuntime();
    static constexpr PropertyRoute route{DevicePropertyType::DmxPersonality, "DMX personality update requested",
                                         "DMX personality update rejected", "DMX personality update accepted",
                                         "DMX personality update failed", __func__};
    return runPropertyWrite(deviceController_, deviceId, route, [&](const ResolvedDevice& device, const PropertyRefusal& reject) {
        if (!device.hasRdmDevice()) return reject("Device does not support setting DMX personality");
        const int32_t personality = request.getDmxPersonality();
        if (personality < 1 || personality > 255) return reject("DMX personality out of range");
        std::optional<std::string> impossible;
        if (auto record = device.getRdmDevice()) impossible = dmxPersonalityRefusal(*record, personality);
        if (impossible) return reject(*impossible);
        return answerPropertyWrite(route, deviceController_.setDmxPersonality(device, static_cast<uint8_t>(personality)),
                                   "personality", personality);
    });
}

namespace {

// The device's own port the client lists at `index`: the client's ports are the device's (port number,
// owner) pairs in the port resolver's order (devicePortKeys), counted from 0, and a Sig-Net endpoint keeps
// its endpoint number on the device (a node with endpoint 1 alone lists it at index 0; beside four Art-Net
// ports it is listed after Art-Net port 1). The index itself, as an Art-Net port, when the record carries
// no such device port.
DevicePortKey devicePortNumber(const UIDevice& device, uint16_t index) {
    const std::optional<DevicePortKey> key = devicePortKeyAt(device, index);
    if (!key || key->number < 0 || key->number > std::numeric_limits<uint16_t>::max()) return {index, PortOwner::ArtNet};
    return *key;
}

}  // namespace

CommandResponse DeviceApiNX::deviceDeviceIdArtnetPortPost(std::string deviceId, const ArtNetPortUpdate& update) {
    const std::shared_ptr<void> runtimeHold = holdRuntime();
    static constexpr PropertyRoute route{DevicePropertyType::ArtNetPort, "Art-Net port update requested",
                                         "Art-Net port update rejected", "Art-Net port update accepted",
                                         "Art-Net port update failed", __func__};
    return runPropertyWrite(deviceController_, deviceId, route, [&](const ResolvedDevice& device, const PropertyRefusal& reject) {
        constexpr bool quiet = true;
        if (!device.artNetDevice && !readUnifiedFacts(device).supportsSignet)
            return reject("Device does not support port configuration");
        const int32_t index = update.getIndex();
        if (index < 0) return reject("artNetPort.index must be >= 0", quiet);
        // The record's index is 16-bit: a larger request never names a port (65536 is not port 0).
        if (!device.uiDevice || index > std::numeric_limits<uint16_t>::max() ||
            !device.uiDevice->getPortAtIndex(static_cast<uint16_t>(index)))
            return reject("Port index " + std::to_string(index) + " not found on device", quiet);

        std::optional<std::string> portName;
        if (update.portNameIsSet()) portName = update.getPortName();
        std::optional<uint16_t> universe;
        if (update.universeIsSet()) {
            const int32_t value = update.getUniverse();
            if (value < 0 || value > 32767) return reject("artNetPort.universe must be between 0 and 32767", quiet);
            universe = static_cast<uint16_t>(value);
        }
        std::optional<bool> useSacn;
        if (update.protocolIsSet()) {
            const std::string protocol = update.getProtocol();
            if (protocol == "sACN") useSacn = true;
            else if (protocol == "ArtNet") useSacn = false;
            else return reject("Protocol must be ArtNet or sACN", quiet);
        }
        if (!portName && !universe && !useSacn) return reject("One of portName, universe, or protocol is required", quiet);
        const DevicePortKey port = devicePortNumber(*device.uiDevice, static_cast<uint16_t>(index));
        return answerPropertyWrite(route,
                                   deviceController_.setArtNetPort(device, static_cast<uint16_t>(port.number), port.owner,
                                                                   portName, universe, useSacn),
                                   "portIndex", index);
    });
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
    const std::shared_ptr<void> runtimeHold = holdRuntime();
    static constexpr PropertyRoute route{DevicePropertyType::IpConfig, "IP config update requested",
                                         "IP config update rejected", "IP config update accepted",
                                         "IP config update failed", __func__, true};
    return runPropertyWrite(deviceController_, deviceId, route, [&](const ResolvedDevice& device, const PropertyRefusal& reject) {
        constexpr bool quiet = true;
        const bool reachable = device.artNetDevice || device.artNetTodReachable || device.canLlrpRdm() ||
                               readUnifiedFacts(device).supportsSignet;
        if (!reachable) return reject("Device does not support setting network settings");
        std::string transportError;
        const std::optional<IpTransport> transport = parseIpTransportPreference(
            request.transportIsSet() ? std::optional<std::string>(request.getTransport()) : std::nullopt, transportError);
        if (!transport) return reject(transportError, quiet);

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
                return reject("Invalid IP address or subnet mask", quiet);
            std::optional<IPv4> gateway;
            if (request.gatewayIsSet()) {
                if (!StringFunctions::isValidIpString(request.getGateway())) return reject("Invalid gateway", quiet);
                gateway = StringFunctions::strToIp(request.getGateway());
            }
            const IPv4 ip = StringFunctions::strToIp(address);
            const IPv4 netmask = StringFunctions::strToIp(mask);
            switch (*transport) {
            case IpTransport::Llrp: result = deviceController_.setIpAndSubnetLlrp(device, ip, netmask, gateway); break;
            case IpTransport::ArtNet: result = deviceController_.setIpAndSubnetArtNet(device, ip, netmask, gateway); break;
            case IpTransport::Auto: result = deviceController_.setIpAndSubnet(device, ip, netmask, gateway); break;
            }
        }
        return answerPropertyWrite(route, result, "ipMode", dhcp ? "dhcp" : "static");
    });
}
