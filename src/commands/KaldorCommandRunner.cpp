#include "commands/KaldorCommandRunner.h"

#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "commands/Command.h"
#include "commands/IdentifyReflection.h"
#include "commands/IpSettings.h"
#include "commands/KaldorCommandOutcomes.h"
#include "devicemodel/INetworkManagers.h"
#include "devicemodel/UnifiedDevice.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/IPv4.h"
#include "foundation/NXLogging.h"
#include "foundation/StringFunctions.h"
#include "kaldor/IKaldorGateway.h"
#include "kaldor/KaldorDevice.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "kaldor/KaldorRestConversion.h"
#include "llrp/ResolvedDevice.h"
#include "rest/model/KaldorDeviceSettings.h"
#include "rest/model/KaldorDeviceSettingsUpdate.h"
#include "rest/model/KaldorIpConfig.h"
#include "rest/model/KaldorIpConfigUpdate.h"

namespace {

using json = nlohmann::json;
using Target = KaldorCommandRunner::Target;
using kaldor::HttpResult;

constexpr const char* kPropertyChange = "api.device.property_change";
constexpr const char* kTq10 = "KALDOR TQ10";
constexpr int kShortTimeoutSeconds = 10;
constexpr int kLongTimeoutSeconds = 20;

const char* operationName(DevicePropertyType type) {
    switch (type) {
    case DevicePropertyType::Identify: return "api.device.identify";
    case DevicePropertyType::KaldorReboot: return "api.device.reboot";
    case DevicePropertyType::KaldorFactoryReset: return "api.device.factory_reset";
    case DevicePropertyType::KaldorRunCue: return "api.device.cue_run";
    case DevicePropertyType::KaldorLoadUserPreset:
    case DevicePropertyType::KaldorLoadFactoryPreset: return "api.device.preset_load";
    case DevicePropertyType::KaldorFirmwareUpdate: return "api.device.kaldor_firmware_upload";
    case DevicePropertyType::KaldorWebInterfaceUpdate: return "api.device.kaldor_web_upload";
    default: return kPropertyChange;
    }
}

// The given request id; else the calling thread's (a request already under way); else a fresh one.
RequestId chooseRequestId(const std::optional<std::string>& requestId) {
    if (requestId && !requestId->empty()) return *requestId;
    const auto& thread = NXLogging::detail::threadContext;
    if (thread && thread->requestId) return *thread->requestId;
    return StringFunctions::generateRandomId();
}

Command makeKaldorCommand(const ResolvedDevice& device, DevicePropertyType type, json previous, json expected,
                          int timeoutSeconds, const std::optional<std::string>& requestId) {
    Command c;
    c.deviceId = device.deviceId;
    c.propertyType = type;
    c.previousValue = std::move(previous);
    c.expectedValue = std::move(expected);
    c.timeout = int64_t(timeoutSeconds) * 1000;
    c.matcher = commandExactMatcher();
    c.operation = operationName(type);
    c.requestId = chooseRequestId(requestId);
    c.commandId = StringFunctions::generateRandomId();
    c.completion = std::make_unique<NoopCompletion>();
    return c;
}

NXLogging::LogContext asyncCallbackContext(const std::string& deviceId, const std::string& requestId,
                                           const char* origin) {
    NXLogging::LogContext context;
    context.requestId = requestId;
    context.event = origin;
    context.origin = origin;
    context.deviceId = deviceId;
    return context;
}

CommandResult refused(DeviceError::Kind kind) { return std::unexpected(CommandError(DeviceError{kind})); }

// The unified device named by the target, found again under the tick lock (owner-aware: the tick thread
// and callers that hold it already pass straight through), with its gateway record (null when it has
// none). False, and `step` not run, when the device is gone.
template <class F>
bool withUnifiedDevice(const Target& target, F&& step) {
    if (!target.managers) return false;
    const auto uuid = StringFunctions::stringToUUID(target.deviceId);
    if (!uuid) return false;
    const TickLock lock = target.managers->lockTickExecution();
    UnifiedDeviceManager* devices = target.managers->unifiedDeviceManager();
    UnifiedDevice* device = devices ? devices->findDeviceByUuid(*uuid) : nullptr;
    if (!device) return false;
    step(*device, dynamic_cast<kaldor::KaldorDeviceInfo*>(device->getDeviceInfo(UnifiedDevice::KALDOR)));
    return true;
}

// The gateway record of the resolved device, read by `read` under the tick lock; `read` gets null when
// the device has no record yet.
template <class F>
void readGatewayRecord(const ResolvedDevice& device, F&& read) {
    TickLock lock;
    if (device.networkManagers) lock = device.networkManagers->lockTickExecution();
    const kaldor::KaldorDeviceInfo* info =
        device.unifiedDevice
            ? dynamic_cast<const kaldor::KaldorDeviceInfo*>(device.unifiedDevice->getDeviceInfo(UnifiedDevice::KALDOR))
            : nullptr;
    read(info);
}

Target targetOf(const ResolvedDevice& device, const Command& c) {
    return Target{c.deviceId, c.requestId, device.networkManagers};
}

json settingsActual(const kaldor::DeviceSettings& settings, const kaldor::KaldorDeviceInfo& info) {
    kaldor::SwitchAreas areas;
    areas.qos = info.qosConfig ? &*info.qosConfig : nullptr;
    areas.vlans = info.vlanConfigs ? &*info.vlanConfigs : nullptr;
    areas.ports = info.networkPorts ? &*info.networkPorts : nullptr;
    areas.igmp = info.igmpConfig ? &*info.igmpConfig : nullptr;
    areas.igmpGroups = info.igmpGroups ? &*info.igmpGroups : nullptr;
    areas.igmpDefault = info.igmpDefaultConfig ? &*info.igmpDefaultConfig : nullptr;
    areas.portStatus = info.networkPortStatus ? &*info.networkPortStatus : nullptr;
    return json(kaldor::toRest(settings, areas));
}

// Lays the request's set fields over the wire record. A value that does not fit its gateway field is
// refused (its name returned) rather than cut to its low bits: a brightness of 300 must not become 44.
std::optional<std::string> laySettings(const org::openapitools::server::model::KaldorDeviceSettingsUpdate& u,
                                       kaldor::DeviceSettings& s) {
    std::optional<std::string> bad;
    auto put = [&bad](const char* name, bool isSet, int32_t value, auto& field) {
        using T = std::remove_reference_t<decltype(field)>;
        if (!isSet || bad) return;
        if (value < 0 || int64_t(value) > int64_t(std::numeric_limits<T>::max())) {
            bad = name;
            return;
        }
        field = static_cast<T>(value);
    };
    if (u.deviceNameIsSet()) s.deviceName = u.getDeviceName();
    put("deviceId", u.deviceIdIsSet(), u.getDeviceId(), s.deviceId);
    put("displayTimeout", u.displayTimeoutIsSet(), u.getDisplayTimeout(), s.displayTimeout);
    put("displayBrightness", u.displayBrightnessIsSet(), u.getDisplayBrightness(), s.displayBrightness);
    put("ledBrightness", u.ledBrightnessIsSet(), u.getLedBrightness(), s.ledBrightness);
    put("homeScreenMode", u.homeScreenModeIsSet(), u.getHomeScreenMode(), s.homeScreenMode);
    put("globalRdmMode", u.globalRdmModeIsSet(), u.getGlobalRdmMode(), s.globalRdmMode);
    put("pinMode", u.pinModeIsSet(), u.getPinMode(), s.pinMode);
    put("pinNumber", u.pinNumberIsSet(), u.getPinNumber(), s.pinNumber);
    put("universeMode", u.universeModeIsSet(), u.getUniverseMode(), s.universeMode);
    put("artNetSyncMaster", u.artNetSyncMasterIsSet(), u.getArtNetSyncMaster(), s.artNetSyncMaster);
    put("sacnSyncMaster", u.sacnSyncMasterIsSet(), u.getSacnSyncMaster(), s.sacnSyncMaster);
    put("signalLossMode", u.signalLossModeIsSet(), u.getSignalLossMode(), s.signalLossMode);
    put("signalLossHoldTime", u.signalLossHoldTimeIsSet(), u.getSignalLossHoldTime(), s.signalLossHoldTime);
    put("signalLossCueNumber", u.signalLossCueNumberIsSet(), u.getSignalLossCueNumber(), s.signalLossCueNumber);
    put("signalLossFadeTime", u.signalLossFadeTimeIsSet(), u.getSignalLossFadeTime(), s.signalLossFadeTime);
    put("startupMode", u.startupModeIsSet(), u.getStartupMode(), s.startupMode);
    put("startupCueNumber", u.startupCueNumberIsSet(), u.getStartupCueNumber(), s.startupCueNumber);
    return bad;
}

// A static address the gateway could not be reached at is refused before anything is sent.
std::optional<std::string> ipRefusal(const kaldor::IpConfig& wire) {
    if (wire.isDhcp) return std::nullopt;
    const auto ip = IPv4::tryParse(wire.ipAddress);
    const auto mask = IPv4::tryParse(wire.subnetMask);
    if (!ip) return "IP address is not a dotted IPv4 address";
    if (!mask) return "subnet mask is not a dotted IPv4 address";
    // Gateways report "no default gateway" as an empty text or as 0.0.0.0.
    std::optional<IPv4> gateway;
    if (!wire.gateway.empty()) {
        gateway = IPv4::tryParse(wire.gateway);
        if (!gateway) return "gateway is not a dotted IPv4 address";
        if (*gateway == IPv4{}) gateway.reset();
    }
    if (auto checked = validateIpSettings(*ip, *mask, gateway); !checked) return checked.error().reason;
    return std::nullopt;
}

}  // namespace

void KaldorCommandRunner::complete(const Target& target, const CommandCheckResult& verdict) {
    // False when the coordinator already ended the command (its time-out): nothing more to do.
    (void)coordinator_.completeById(target.requestId, verdict);
}

// --- identify

CommandResult KaldorCommandRunner::identify(const ResolvedDevice& device, uint8_t state,
                                            const std::optional<std::string>& requestId, Completion onComplete) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    Command c = makeKaldorCommand(device, DevicePropertyType::Identify, nullptr, json(unsigned(state)),
                                  kLongTimeoutSeconds, requestId);
    c.onComplete = std::move(onComplete);
    c.send = [this, target = targetOf(device, c), gateway = device.kaldorDevice, state] {
        NXLOG_INFO()
            .event("api.device.identify")
            .status(ks::logging::Status::requested)
            .deviceId(target.deviceId)
            .requestId(target.requestId)
            .kv("target", state != 0 ? "on" : "off")
            .message("Sending Kaldor identify status");
        sendIdentifyWithRetry(target, gateway, state, 2);
        return std::expected<void, CommandError>();
    };
    return coordinator_.submit(std::move(c));
}

void KaldorCommandRunner::sendIdentifyWithRetry(const Target& target, const GatewayRef& gateway, uint8_t state,
                                                int retriesLeft) {
    const auto device = gateway.lock();
    if (!device) {
        complete(target, CommandCheckResult::failure(httpResultToErrorMessage(HttpResult::Unreachable, "Identify")));
        return;
    }
    device->setIdentify(
        state != 0,
        [this, target, gateway, state, retriesLeft](HttpResult r) {
            const NXLogging::ScopedContext scope(asyncCallbackContext(target.deviceId, target.requestId,
                                                                      "api.device.identify"));
            if (r == HttpResult::Success) {
                verifyIdentify(target, gateway, state);
                return;
            }
            if ((r == HttpResult::Unreachable || r == HttpResult::Timeout) && retriesLeft >= 1) {
                NXLOG_WARNING()
                    .event("api.device.identify")
                    .deviceId(target.deviceId)
                    .requestId(target.requestId)
                    .kv("retriesLeft", retriesLeft)
                    .errorMessage(httpResultToErrorMessage(r, "Identify"))
                    .message("Kaldor identify attempt failed, retrying");
                sendIdentifyWithRetry(target, gateway, state, retriesLeft - 1);
                return;
            }
            complete(target, CommandCheckResult::failure(httpResultToErrorMessage(r, "Identify")));
        },
        target.requestId);
}

void KaldorCommandRunner::verifyIdentify(const Target& target, const GatewayRef& gateway, uint8_t state) {
    NXLOG_INFO()
        .event("api.device.identify")
        .deviceId(target.deviceId)
        .requestId(target.requestId)
        .kv("target", state != 0 ? "on" : "off")
        .message("Verifying Kaldor identify state");
    const auto device = gateway.lock();
    auto onRead = [this, target, state](HttpResult r, const kaldor::IdentifyState& read) {
        const NXLogging::ScopedContext scope(asyncCallbackContext(target.deviceId, target.requestId,
                                                                  "api.device.identify"));
        if (r == HttpResult::Success) {
            withUnifiedDevice(target, [&](UnifiedDevice& unified, kaldor::KaldorDeviceInfo*) {
                reflectIdentifyAcrossProtocols(&unified, read.status);
            });
            if ((read.status == 2) == (state != 0)) {
                complete(target, {CommandCheckStatus::Success, json(unsigned(state)), nullptr,
                                  "KALDOR identify verified"});
            } else {
                complete(target, {CommandCheckStatus::PartialSuccess, json(int(read.status)), json(unsigned(state)),
                                  "Identify state not confirmed after set"});
            }
            return;
        }
        withUnifiedDevice(target, [&](UnifiedDevice& unified, kaldor::KaldorDeviceInfo*) {
            reflectIdentifyAcrossProtocols(&unified, state != 0 ? 2 : 0);
        });
        NXLOG_WARNING()
            .event("api.device.identify")
            .status(ks::logging::Status::fallback)
            .deviceId(target.deviceId)
            .requestId(target.requestId)
            .errorMessage(httpResultToErrorMessage(r, "Identify verify"))
            .message("Identify set but read-back unavailable; assuming applied");
        complete(target, {CommandCheckStatus::Success, json(unsigned(state)), nullptr,
                          "KALDOR identify triggered (unverified)"});
    };
    if (!device) {
        onRead(HttpResult::Unreachable, kaldor::IdentifyState{});
        return;
    }
    device->getIdentify(onRead);
}

// --- settings

CommandResult KaldorCommandRunner::setSettings(const ResolvedDevice& device, const KaldorDeviceSettingsUpdate& update,
                                               const std::optional<std::string>& requestId) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    kaldor::DeviceSettings cached;
    readGatewayRecord(device, [&](const kaldor::KaldorDeviceInfo* info) {
        if (info && info->settings) cached = *info->settings;
    });
    kaldor::DeviceSettings wire = cached;
    if (const auto bad = laySettings(update, wire)) {
        NXLOG_WARNING()
            .event(kPropertyChange)
            .status(ks::logging::Status::rejected)
            .deviceId(device.deviceId)
            .kv("field", *bad)
            .message("Kaldor settings update refused: value outside the gateway's field");
        return refused(DeviceError::InvalidParameter);
    }
    json previous = cached;
    json expected = update;
    json readBackExpected = expected;
    if (readBackExpected.is_object() && wire.deviceType != kTq10) {
        // Only that model serves its PIN on the settings page: the others would never read back equal.
        readBackExpected.erase("pinMode");
        readBackExpected.erase("pinNumber");
    }
    Command c = makeKaldorCommand(device, DevicePropertyType::KaldorSettings, std::move(previous), std::move(expected),
                                  kShortTimeoutSeconds, requestId);
    c.send = [this, target = targetOf(device, c), gateway = device.kaldorDevice, wire = std::move(wire),
              readBackExpected = std::move(readBackExpected)] {
        NXLOG_INFO()
            .event(kPropertyChange)
            .status(ks::logging::Status::requested)
            .deviceId(target.deviceId)
            .requestId(target.requestId)
            .message("Sending Kaldor settings update");
        const std::string gatewayIp = gateway->ipAddress();
        gateway->setSettings(wire, [this, target, weak = GatewayRef(gateway), gatewayIp,
                                    readBackExpected](HttpResult r) {
            if (r != HttpResult::Success) {
                complete(target, CommandCheckResult::failure(httpResultToErrorMessage(r, "Settings update")));
                return;
            }
            gateway_.clearPollTime(gatewayIp, kaldor::KaldorEndpoint::settings);
            verifySettingsUpdate(target, weak, readBackExpected);
        });
        return std::expected<void, CommandError>();
    };
    return coordinator_.submit(std::move(c));
}

void KaldorCommandRunner::verifySettingsUpdate(const Target& target, const GatewayRef& gateway,
                                               const json& expected) {
    const NXLogging::ScopedContext scope(asyncCallbackContext(target.deviceId, target.requestId, kPropertyChange));
    NXLOG_INFO().deviceId(target.deviceId).message("Fetching settings to verify update");
    auto onRead = [this, target, expected](HttpResult r, const kaldor::DeviceSettings& read) {
        const NXLogging::ScopedContext inner(asyncCallbackContext(target.deviceId, target.requestId, kPropertyChange));
        if (r != HttpResult::Success) {
            NXLOG_WARNING().deviceId(target.deviceId).message("Failed to verify settings, but set command succeeded");
            complete(target, verificationFetchFailureResult(r, expected));
            return;
        }
        json actual;
        const bool found = withUnifiedDevice(target, [&](UnifiedDevice&, kaldor::KaldorDeviceInfo* info) {
            if (!info) return;
            info->settings = read;
            actual = settingsActual(read, *info);
        });
        if (!found || actual.is_null()) actual = json(kaldor::toRest(read, kaldor::SwitchAreas{}));
        if (KaldorJsonMatcher::jsonMatchesExpected(expected, actual)) {
            complete(target, {CommandCheckStatus::Success, actual, nullptr, "Update successful"});
            NXLOG_INFO().deviceId(target.deviceId).message("Settings verified");
        } else {
            complete(target, {CommandCheckStatus::PartialSuccess, actual, expected,
                              "Settings verification mismatch after update"});
            NXLOG_WARNING().deviceId(target.deviceId).message("Settings verification mismatch");
        }
    };
    const auto device = gateway.lock();
    if (!device) {
        onRead(HttpResult::Unreachable, kaldor::DeviceSettings{});
        return;
    }
    device->getSettings(onRead);
}

// --- IP configuration

CommandResult KaldorCommandRunner::setIpConfig(const ResolvedDevice& device, const KaldorIpConfigUpdate& config) {
    if (!device.kaldorDevice) {
        NXLOG_ERROR().deviceId(device.deviceId).message("Kaldor IP address change failed: device has no Kaldor transport");
        return refused(DeviceError::Unsupported);
    }
    json previous = json::object();
    kaldor::IpConfig wire;
    readGatewayRecord(device, [&](const kaldor::KaldorDeviceInfo* info) {
        if (!info || !info->ipConfig) return;
        wire = *info->ipConfig;
        previous = json(kaldor::toRest(*info->ipConfig));
    });
    if (config.ipAddressIsSet()) wire.ipAddress = config.getIpAddress();
    if (config.subnetMaskIsSet()) wire.subnetMask = config.getSubnetMask();
    if (config.gatewayIsSet()) wire.gateway = config.getGateway();
    if (config.isDhcpIsSet()) wire.isDhcp = config.isIsDhcp();
    if (const auto refusal = ipRefusal(wire)) {
        NXLOG_ERROR()
            .event(kPropertyChange)
            .status(ks::logging::Status::rejected)
            .deviceId(device.deviceId)
            .errorMessage(*refusal)
            .message("Kaldor IP address change failed");
        return refused(DeviceError::InvalidParameter);
    }
    Command c = makeKaldorCommand(device, DevicePropertyType::KaldorIpConfig, std::move(previous), json(config),
                                  kShortTimeoutSeconds, std::nullopt);
    const RequestId requestId = c.requestId;
    c.send = [this, target = targetOf(device, c), gateway = device.kaldorDevice, wire, config] {
        const std::string oldIp = gateway->ipAddress();
        gateway_.setCommandInFlight(oldIp, true);
        gateway->setRequestId(target.requestId);
        gateway->setIpConfig(wire, [this, target, oldIp, newIp = wire.ipAddress, config](HttpResult r) {
            const NXLogging::ScopedContext scope(asyncCallbackContext(target.deviceId, target.requestId,
                                                                      kPropertyChange));
            gateway_.setCommandInFlight(oldIp, false);
            const int code = static_cast<int>(r);
            if (code > 2 || code < 0) {
                if (callbacks_.onIpConfigHttpFailure && callbacks_.onIpConfigHttpFailure(target.deviceId, config, r))
                    return;  // the device controller carries the change on; the coordinator's time-out ends it
                NXLogging::LogBuilder line(__FILE__, __func__, __LINE__);
                line.level(NXLogging::LogLevel::error).deviceId(target.deviceId).requestId(target.requestId).kv("httpResult", code);
                if (!oldIp.empty()) line.kv("oldIp", oldIp);
                if (!newIp.empty()) line.kv("newIp", newIp);
                line.message("Kaldor IP address change failed");
                complete(target, CommandCheckResult::failure(httpResultToErrorMessage(r, "IP configuration update")));
                return;
            }
            {
                NXLogging::LogBuilder line(__FILE__, __func__, __LINE__);
                line.level(NXLogging::LogLevel::info).deviceId(target.deviceId).requestId(target.requestId);
                if (code != 0) line.kv("httpResult", code);
                if (!oldIp.empty()) line.kv("oldIp", oldIp);
                if (!newIp.empty()) line.kv("newIp", newIp);
                line.message(code == 0 ? "Kaldor IP address change accepted by device"
                                       : "Kaldor IP address change request sent; waiting for rediscovery");
            }
            if (callbacks_.onIpChanged) {
                UnifiedDevice* unified = nullptr;
                withUnifiedDevice(target, [&](UnifiedDevice& found, kaldor::KaldorDeviceInfo*) { unified = &found; });
                callbacks_.onIpChanged(target.deviceId, oldIp, newIp, unified);
            }
            if (code == 0) {
                complete(target, {CommandCheckStatus::Success, json(newIp), nullptr, "Update successful"});
            } else {
                // The gateway may have moved, but nothing confirmed it.
                CommandCheckResult verdict = verificationFetchFailureResult(r, json(newIp));
                verdict.expected = nullptr;
                complete(target, verdict);
            }
        });
        return std::expected<void, CommandError>();
    };
    auto result = coordinator_.submit(std::move(c));
    if (!result) {
        NXLOG_ERROR()
            .deviceId(device.deviceId)
            .requestId(requestId)
            .errorMessage(getErrorMessage(result.error()))
            .message("Kaldor IP address change failed");
    }
    return result;
}

// --- reboot and factory reset

CommandResult KaldorCommandRunner::rebootDevice(const ResolvedDevice& device,
                                                const std::optional<std::string>& requestId) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    Command c = makeKaldorCommand(device, DevicePropertyType::KaldorReboot, nullptr, nullptr, kLongTimeoutSeconds,
                                  requestId);
    c.send = [this, target = targetOf(device, c), gateway = device.kaldorDevice] {
        NXLOG_INFO()
            .event("api.device.reboot")
            .status(ks::logging::Status::requested)
            .deviceId(target.deviceId)
            .requestId(target.requestId)
            .message("Sending reboot command to Kaldor device");
        gateway->reboot([this, target](HttpResult r) {
            if (r != HttpResult::Success) {
                complete(target, CommandCheckResult::failure(httpResultToErrorMessage(r, "Reboot command")));
                return;
            }
            complete(target, {CommandCheckStatus::Success, json("Device rebooted successfully"), nullptr,
                              "Update successful"});
        });
        return std::expected<void, CommandError>();
    };
    return coordinator_.submit(std::move(c));
}

CommandResult KaldorCommandRunner::factoryResetDevice(const ResolvedDevice& device,
                                                      const std::optional<std::string>& requestId) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    Command c = makeKaldorCommand(device, DevicePropertyType::KaldorFactoryReset, nullptr, nullptr,
                                  kLongTimeoutSeconds, requestId);
    c.onComplete = [this, deviceId = c.deviceId](const CommandCheckResult& verdict) {
        const bool applied =
            verdict.status == CommandCheckStatus::Success || verdict.status == CommandCheckStatus::PartialSuccess;
        if (applied && callbacks_.onDeviceReset) callbacks_.onDeviceReset(deviceId);
    };
    c.send = [this, target = targetOf(device, c), gateway = device.kaldorDevice] {
        NXLOG_WARNING()
            .event("api.device.factory_reset")
            .status(ks::logging::Status::requested)
            .deviceId(target.deviceId)
            .requestId(target.requestId)
            .message("Sending FACTORY RESET command to Kaldor device");
        gateway->factoryReset([this, target](HttpResult r) {
            if (r != HttpResult::Success) {
                complete(target, CommandCheckResult::failure(httpResultToErrorMessage(r, "Factory reset command")));
                return;
            }
            complete(target, {CommandCheckStatus::Success, json("Device factory reset successfully"), nullptr,
                              "Update successful"});
        });
        return std::expected<void, CommandError>();
    };
    return coordinator_.submit(std::move(c));
}

// --- the operations of the DMX, switch, cue, preset, remote-input, output-port and upload families are
// not built yet: they answer unsupported after the gateway check, as a device without a gateway would.

#define KALDOR_NOT_YET(signature)                                           \
    CommandResult KaldorCommandRunner::signature {                          \
        return refused(DeviceError::Unsupported);                           \
    }

KALDOR_NOT_YET(setDmxPorts(const ResolvedDevice&, const std::vector<KaldorDmxPortUpdate>&))
KALDOR_NOT_YET(setDmxInputs(const ResolvedDevice&, const std::vector<KaldorDmxInputUpdate>&))
KALDOR_NOT_YET(setDmxMerge(const ResolvedDevice&, const KaldorDmxMergeUpdate&))
KALDOR_NOT_YET(setNetworkPorts(const ResolvedDevice&, const std::vector<KaldorNetworkPort>&))
KALDOR_NOT_YET(setNetworkQoS(const ResolvedDevice&, const KaldorNetworkQoS&))
KALDOR_NOT_YET(setNetworkVlan(const ResolvedDevice&, const KaldorNetworkVlan&))
KALDOR_NOT_YET(setNetworkIgmp(const ResolvedDevice&, const KaldorNetworkIgmp&))
KALDOR_NOT_YET(saveCueSettings(const ResolvedDevice&, const KaldorCueSettings&))
KALDOR_NOT_YET(runCue(const ResolvedDevice&, const KaldorRunCue&))
KALDOR_NOT_YET(saveCue(const ResolvedDevice&, const KaldorSaveCue&))
KALDOR_NOT_YET(setCueOption(const ResolvedDevice&, const KaldorCueOption&))
KALDOR_NOT_YET(loadUserPreset(const ResolvedDevice&, const KaldorLoadUserPreset&))
KALDOR_NOT_YET(loadFactoryPreset(const ResolvedDevice&, const KaldorLoadFactoryPreset&))
KALDOR_NOT_YET(saveUserPreset(const ResolvedDevice&, const KaldorSaveUserPreset&))
KALDOR_NOT_YET(setRemoteInputs(const ResolvedDevice&, const std::vector<KaldorRemoteInputUpdate>&))
KALDOR_NOT_YET(setRemoteInputSettings(const ResolvedDevice&, const KaldorRemoteInputSettingsUpdate&))
KALDOR_NOT_YET(setOutputPorts(const ResolvedDevice&, const std::vector<KaldorOutputPortUpdate>&))
KALDOR_NOT_YET(setEmergencyCue(const ResolvedDevice&, const KaldorEmergencyCueUpdate&))
KALDOR_NOT_YET(testEmergencyCue(const ResolvedDevice&))
KALDOR_NOT_YET(uploadFirmware(const ResolvedDevice&, const Bytes&, const std::string&,
                              const std::optional<std::string>&))
KALDOR_NOT_YET(uploadWebInterface(const ResolvedDevice&, const Bytes&, const std::string&,
                                  const std::optional<std::string>&))
KALDOR_NOT_YET(uploadFirmware(const ResolvedDevice&, std::shared_ptr<const ks::core::KaldorUploadFile>,
                              const std::optional<std::string>&))
KALDOR_NOT_YET(uploadWebInterface(const ResolvedDevice&, std::shared_ptr<const ks::core::KaldorUploadFile>,
                                  const std::optional<std::string>&))

#undef KALDOR_NOT_YET
