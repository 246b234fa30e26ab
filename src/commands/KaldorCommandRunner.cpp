#include "commands/KaldorCommandRunner.h"

#include <atomic>
#include <filesystem>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "commands/Command.h"
#include "commands/IdentifyReflection.h"
#include "commands/IpSettings.h"
#include "commands/KaldorCommandOutcomes.h"
#include "commands/KaldorUploadFile.h"
#include "commands/PropertyUpdateTracker.h"
#include "devicemodel/INetworkManagers.h"
#include "devicemodel/UnifiedDevice.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/IPv4.h"
#include "foundation/NXLogging.h"
#include "foundation/StringFunctions.h"
#include "kaldor/IKaldorGateway.h"
#include "kaldor/KaldorDevice.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "kaldor/KaldorEndpoint.h"
#include "kaldor/KaldorRestConversion.h"
#include "llrp/ResolvedDevice.h"
#include "rest/model/KaldorDeviceSettings.h"
#include "rest/model/KaldorDmxInput.h"
#include "rest/model/KaldorDmxMerge.h"
#include "rest/model/KaldorDmxPort.h"
#include "rest/model/KaldorEmergencyCue.h"
#include "rest/model/KaldorOutputPort.h"
#include "rest/model/KaldorRemoteInput.h"
#include "rest/model/KaldorRemoteInputSettings.h"
#include "rest/model/KaldorUserPreset.h"
#include "rest/model/KaldorDeviceSettingsUpdate.h"
#include "rest/model/KaldorIpConfig.h"
#include "rest/model/KaldorIpConfigUpdate.h"
#include "rest/model/KaldorDmxPortUpdate.h"
#include "rest/model/KaldorDmxInputUpdate.h"
#include "rest/model/KaldorDmxMergeUpdate.h"
#include "rest/model/KaldorRemoteInputUpdate.h"
#include "rest/model/KaldorRemoteInputSettingsUpdate.h"
#include "rest/model/KaldorOutputPortUpdate.h"
#include "rest/model/KaldorEmergencyCueUpdate.h"
#include "rest/model/KaldorNetworkPort.h"
#include "rest/model/KaldorNetworkQoS.h"
#include "rest/model/KaldorNetworkVlan.h"
#include "rest/model/KaldorNetworkIgmp.h"
#include "rest/model/KaldorCueOption.h"
#include "rest/model/KaldorCueSettings.h"
#include "rest/model/KaldorRunCue.h"
#include "rest/model/KaldorSaveCue.h"
#include "rest/model/KaldorLoadUserPreset.h"
#include "rest/model/KaldorLoadFactoryPreset.h"
#include "rest/model/KaldorSaveUserPreset.h"

namespace {

using json = nlohmann::json;
using Target = KaldorCommandRunner::Target;
using kaldor::HttpResult;

constexpr const char* kPropertyChange = "api.device.property_change";
constexpr const char* kTq10 = "KALDOR TQ10";
constexpr int kShortTimeoutSeconds = 10;
constexpr int kLongTimeoutSeconds = 20;

// The tracker's activity code, except that a gateway firmware upload has a name of its own.
const char* operationName(DevicePropertyType type) {
    if (type == DevicePropertyType::KaldorFirmwareUpdate) return "api.device.kaldor_firmware_upload";
    return PropertyUpdateTracker::activityCodeForProperty(type);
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

// A verdict reached inside the send step (an empty list, a device without a client answers at once)
// cannot be completed by id: the coordinator registers the command only after its send returns. It is
// kept here and handed back by the command's policy when the command starts.
struct SendTimeVerdict final : CommandCompletionPolicy {
    explicit SendTimeVerdict(std::shared_ptr<std::optional<CommandCheckResult>> slot) : slot(std::move(slot)) {}
    std::optional<CommandCheckResult> onStart() override { return *slot; }
    std::shared_ptr<std::optional<CommandCheckResult>> slot;
};

struct Sending {
    const std::string* requestId = nullptr;
    const std::string* commandId = nullptr;
    std::optional<CommandCheckResult>* slot = nullptr;
};
thread_local Sending tSending;

Command withSendTimeVerdict(Command c) {
    auto slot = std::make_shared<std::optional<CommandCheckResult>>();
    c.completion = std::make_unique<SendTimeVerdict>(slot);
    c.send = [send = std::move(c.send), slot, requestId = c.requestId, commandId = c.commandId] {
        const Sending outer = tSending;
        tSending = {&requestId, &commandId, slot.get()};
        auto sent = send();
        tSending = outer;
        return sent;
    };
    return c;
}

// True when `id` names the command whose send step is running on this thread; its verdict is kept.
bool keptDuringSend(const std::string& id, const CommandCheckResult& verdict) {
    if (!tSending.slot || (*tSending.requestId != id && *tSending.commandId != id)) return false;
    if (!*tSending.slot) *tSending.slot = verdict;
    return true;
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
    return json(kaldor::toRest(settings, kaldor::switchAreasOf(info)));
}

// Lays request values into gateway fields. A value that does not fit its field is refused (the first
// such field's name kept) rather than cut to its low bits: a brightness of 300 must not become 44, nor
// a port rate of 258 become 2.
struct FieldLayer {
    std::optional<std::string> bad;
    template <class T>
    void put(const char* name, bool isSet, int64_t value, T& field) {
        if (!isSet || bad) return;
        if (value < int64_t(std::numeric_limits<T>::min()) || value > int64_t(std::numeric_limits<T>::max())) {
            bad = name;
            return;
        }
        field = static_cast<T>(value);
    }
};

// Lays the request's set fields over the wire record; the first field that does not fit is named.
std::optional<std::string> laySettings(const org::openapitools::server::model::KaldorDeviceSettingsUpdate& u,
                                       kaldor::DeviceSettings& s) {
    FieldLayer layer;
    auto put = [&layer](const char* name, bool isSet, int64_t value, auto& field) { layer.put(name, isSet, value, field); };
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
    return layer.bad;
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

// The words of one section's read-back; the mismatch log line is the verdict's text without
// " after update".
struct ReadBackTexts {
    const char* fetch;
    const char* failed;
    const char* mismatch;
    const char* verified;
};

using Completer = std::function<void(const CommandCheckResult&)>;
struct Judged {
    json actual;
    bool matched = false;
    std::optional<json> expected;  // what a mismatch reports as expected, when not the write's own value
};
// Stores the read section in the record (when there is one) and judges it.
template <class Record>
using Judge = std::function<Judged(const Record&, kaldor::KaldorDeviceInfo*)>;
template <class Record>
using Fetch = void (kaldor::KaldorDevice::*)(const kaldor::KaldorDevice::ReadCallback<Record>&) const;

bool universeBase(const kaldor::KaldorDeviceInfo* info) {
    return info && kaldor::universeBaseApplies(info->settings ? &*info->settings : nullptr);
}

// An array is compared position by position, skipping what the write left out; a single record whole.
bool prefixOrFull(const json& expected, const json& actual) {
    return expected.is_array() ? KaldorJsonMatcher::jsonMatchesExpectedSparseArrayPrefix(expected, actual)
                               : KaldorJsonMatcher::jsonMatchesExpected(expected, actual);
}

template <class Record>
void judgeAndComplete(const Target& target, const json& expected, const ReadBackTexts& texts, const Record& read,
                      const Judge<Record>& judge, const Completer& complete) {
    Judged verdict;
    const bool found = withUnifiedDevice(target, [&](UnifiedDevice&, kaldor::KaldorDeviceInfo* info) {
        verdict = judge(read, info);
    });
    if (!found) verdict = judge(read, nullptr);  // the device went: judged, nothing stored
    if (verdict.matched) {
        complete({CommandCheckStatus::Success, verdict.actual, nullptr, "Update successful"});
        NXLOG_INFO().deviceId(target.deviceId).message(texts.verified);
        return;
    }
    complete({CommandCheckStatus::PartialSuccess, verdict.actual, verdict.expected ? *verdict.expected : expected,
              texts.mismatch});
    std::string_view line = texts.mismatch;
    if (line.ends_with(" after update")) line.remove_suffix(std::string_view(" after update").size());
    NXLOG_WARNING().deviceId(target.deviceId).message(line);
}

template <class Record>
void readBack(const Target& target, const std::shared_ptr<kaldor::KaldorDevice>& device, const json& expected,
              const char* origin, const ReadBackTexts& texts, Fetch<Record> fetch, Judge<Record> judge,
              Completer complete) {
    const NXLogging::ScopedContext scope(asyncCallbackContext(target.deviceId, target.requestId, origin));
    NXLOG_INFO().deviceId(target.deviceId).message(texts.fetch);
    auto onRead = [target, expected, origin, texts, judge = std::move(judge), complete = std::move(complete)](
                      HttpResult r, const Record& read) {
        const NXLogging::ScopedContext inner(asyncCallbackContext(target.deviceId, target.requestId, origin));
        if (r != HttpResult::Success) {
            NXLOG_WARNING().deviceId(target.deviceId).message(texts.failed);
            complete(verificationFetchFailureResult(r, expected));
            return;
        }
        judgeAndComplete(target, expected, texts, read, judge, complete);
    };
    if (!device) {
        onRead(HttpResult::Unreachable, Record{});
        return;
    }
    ((*device).*fetch)(onRead);
}

template <class Record, class Convert>
json arrayOf(const std::vector<Record>& records, Convert convert) {
    json out = json::array();
    for (const Record& record : records) out.push_back(convert(record));
    return out;
}

// The REST form of a gateway VLAN at `position` (counted from 0): numbered by position, as writes name it.
org::openapitools::server::model::KaldorNetworkVlan toModelNetworkVlan(const kaldor::NetworkVlan& vlan,
                                                                       std::size_t position) {
    org::openapitools::server::model::KaldorNetworkVlan out;
    out.setIdx(int32_t(position + 1));
    out.setPtNetVlanId(vlan.vlanId);
    out.setPtNetVlanName(vlan.name);
    out.setPtNetVlanColor(vlan.color);
    out.setPtNetDhcpServerEn(vlan.dhcpServerEnabled);
    out.setPtNetDhcpStartIP(vlan.dhcpStartIp);
    out.setPtNetDhcpEndIP(vlan.dhcpEndIp);
    out.setPtNetDhcpSubMask(vlan.dhcpSubnetMask);
    out.setPtNetDhcpGateWay(vlan.dhcpGateway);
    out.setPtNetIgmpQueryEn(vlan.igmpQueryEnabled);
    out.setPtNetIgmpSnoopEn(vlan.igmpSnoopEnabled);
    return out;
}

}  // namespace

void KaldorCommandRunner::complete(const Target& target, const CommandCheckResult& verdict) {
    if (keptDuringSend(target.requestId, verdict)) return;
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
    return coordinator_.submit(withSendTimeVerdict(std::move(c)));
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
    return coordinator_.submit(withSendTimeVerdict(std::move(c)));
}

void KaldorCommandRunner::verifySettingsUpdate(const Target& target, const GatewayRef& gateway,
                                               const json& expected) {
    verifySectionUpdate(kaldor::KaldorEndpoint::settings, target, gateway.lock(), expected);
}

void KaldorCommandRunner::verifySectionUpdate(kaldor::KaldorEndpoint section, const Target& target,
                                              const std::shared_ptr<kaldor::KaldorDevice>& gateway,
                                              const json& expected, DevicePropertyType type) {
    using kaldor::KaldorDevice;
    using kaldor::KaldorDeviceInfo;
    using E = kaldor::KaldorEndpoint;
    Completer done = [this, target](const CommandCheckResult& verdict) { complete(target, verdict); };
    switch (section) {
    case E::settings:
        readBack<kaldor::DeviceSettings>(
            target, gateway, expected, kPropertyChange,
            {"Fetching settings to verify update", "Failed to verify settings, but set command succeeded",
             "Settings verification mismatch after update", "Settings verified"},
            &KaldorDevice::getSettings,
            [expected](const kaldor::DeviceSettings& read, KaldorDeviceInfo* info) {
                if (info) info->settings = read;
                json actual = info ? settingsActual(read, *info) : json(kaldor::toRest(read, kaldor::SwitchAreas{}));
                const bool matched = KaldorJsonMatcher::jsonMatchesExpected(expected, actual);
                return Judged{std::move(actual), matched, std::nullopt};
            },
            done);
        return;
    case E::dmxPorts:
        readBack<std::vector<kaldor::DmxPort>>(
            target, gateway, expected, kPropertyChange,
            {"Fetching DMX ports to verify update", "Failed to verify DMX ports, but set command succeeded",
             "DMX ports verification mismatch after update", "DMX ports verified"},
            &KaldorDevice::getDmxPorts,
            [expected](const std::vector<kaldor::DmxPort>& read, KaldorDeviceInfo* info) {
                if (info) info->dmxPorts = read;
                const bool base = universeBase(info);
                json actual = arrayOf(read, [base](const kaldor::DmxPort& p) { return json(kaldor::toRest(p, base)); });
                const bool matched = prefixOrFull(expected, actual);
                return Judged{std::move(actual), matched, std::nullopt};
            },
            done);
        return;
    case E::dmxInputs: {
        // That model keeps its inputs on another page; before its settings are known the usual one.
        bool tq10 = false;
        withUnifiedDevice(target, [&](UnifiedDevice&, KaldorDeviceInfo* info) {
            tq10 = info && info->settings && info->settings->deviceType == kTq10;
        });
        readBack<std::vector<kaldor::DmxInput>>(
            target, gateway, expected, kPropertyChange,
            {"Fetching DMX inputs to verify update", "Failed to verify DMX inputs, but set command succeeded",
             "DMX inputs verification mismatch after update", "DMX inputs verified"},
            tq10 ? &KaldorDevice::getDmxInputsTQ10 : &KaldorDevice::getDmxInputs,
            [expected](const std::vector<kaldor::DmxInput>& read, KaldorDeviceInfo* info) {
                if (info) info->dmxInputs = read;
                const bool base = universeBase(info);
                json actual = arrayOf(read, [base](const kaldor::DmxInput& i) { return json(kaldor::toRest(i, base)); });
                const bool matched = prefixOrFull(expected, actual);
                return Judged{std::move(actual), matched, std::nullopt};
            },
            done);
        return;
    }
    case E::dmxMerge:
        readBack<kaldor::DmxMerge>(
            target, gateway, expected, kPropertyChange,
            {"Fetching DMX merge to verify update", "Failed to verify DMX merge, but set command succeeded",
             "DMX merge verification mismatch after update", "DMX merge verified"},
            &KaldorDevice::getDmxMerge,
            [expected](const kaldor::DmxMerge& read, KaldorDeviceInfo* info) {
                if (info) info->dmxMerge = read;
                json actual = kaldor::toRest(read);
                const bool matched = KaldorJsonMatcher::jsonMatchesExpected(expected, actual);
                return Judged{std::move(actual), matched, std::nullopt};
            },
            done);
        return;
    case E::networkPorts:
        readBack<std::vector<kaldor::NetworkPort>>(
            target, gateway, expected, kPropertyChange,
            {"Fetching network ports to verify update", "Failed to verify network ports, but set command succeeded",
             "Network ports verification mismatch after update", "Network ports verified"},
            &KaldorDevice::getNetworkPorts,
            [expected](const std::vector<kaldor::NetworkPort>& read, KaldorDeviceInfo* info) {
                if (info) info->networkPorts = read;
                json actual = arrayOf(read, [](const kaldor::NetworkPort& p) { return json(p); });
                const bool matched = prefixOrFull(expected, actual);
                return Judged{std::move(actual), matched, std::nullopt};
            },
            done);
        return;
    case E::networkQoS:
        readBack<kaldor::NetworkQoS>(
            target, gateway, expected, kPropertyChange,
            {"Fetching network QoS to verify update", "Failed to verify network QoS, but set command succeeded",
             "Network QoS verification mismatch after update", "Network QoS verified"},
            &KaldorDevice::getNetworkQoS,
            [expected](const kaldor::NetworkQoS& read, KaldorDeviceInfo* info) {
                if (info) info->qosConfig = read;
                json actual = read;
                const bool matched = KaldorJsonMatcher::jsonMatchesExpected(expected, actual);
                return Judged{std::move(actual), matched, std::nullopt};
            },
            done);
        return;
    case E::networkVlans:
        readBack<std::vector<kaldor::NetworkVlan>>(
            target, gateway, expected, kPropertyChange,
            {"Fetching network VLANs to verify update", "Failed to verify network VLANs, but set command succeeded",
             "Network VLAN verification mismatch after update", "Network VLANs verified"},
            &KaldorDevice::getNetworkVlans,
            [expected](const std::vector<kaldor::NetworkVlan>& read, KaldorDeviceInfo* info) {
                if (info) info->vlanConfigs = read;
                json actual = json::array();
                for (size_t i = 0; i < read.size(); ++i) actual.push_back(json(toModelNetworkVlan(read[i], i)));
                const bool matched = expected.is_object() && expected.contains("idx") &&
                                     KaldorJsonMatcher::jsonMatchesExpectedByKey(expected, actual, "idx");
                return Judged{std::move(actual), matched, std::nullopt};
            },
            done);
        return;
    case E::networkIgmp:
        readBack<kaldor::NetworkIgmp>(
            target, gateway, expected, kPropertyChange,
            {"Fetching network IGMP to verify update", "Failed to verify network IGMP, but set command succeeded",
             "Network IGMP verification mismatch after update", "Network IGMP verified"},
            &KaldorDevice::getNetworkIgmp,
            [expected](const kaldor::NetworkIgmp& read, KaldorDeviceInfo* info) {
                if (info) info->igmpConfig = read;
                json actual = read;
                const bool matched = KaldorJsonMatcher::jsonMatchesExpected(expected, actual);
                return Judged{std::move(actual), matched, std::nullopt};
            },
            done);
        return;
    case E::cues: {
        // The one cue write read back is the cue option: its cue, found by number, compared field by field.
        readBack<std::vector<kaldor::Cue>>(
            target, gateway, expected, operationName(type),
            {"Fetching cues to verify update", "Failed to verify cues, but set command succeeded",
             "Cue verification mismatch after update", "Cues verified"},
            &KaldorDevice::getCues,
            [expected](const std::vector<kaldor::Cue>& read, KaldorDeviceInfo* info) {
                if (info) info->cues = read;
                const auto number = expected.is_object() ? expected.find("cueNumber") : expected.end();
                const kaldor::Cue* cue = nullptr;
                if (expected.is_object() && number != expected.end() && number->is_number_integer())
                    for (const auto& candidate : read)
                        if (json(candidate.index) == *number) cue = &candidate;
                if (!cue) return Judged{nullptr, false, std::nullopt};
                json normalised = expected;
                if (normalised.contains("name") && normalised["name"].is_string())
                    normalised["name"] = StringFunctions::sanitize_utf8(normalised["name"].get<std::string>());
                json actual = {{"cueNumber", cue->index},
                               {"name", StringFunctions::sanitize_utf8(cue->name)},
                               {"fadeTime", cue->fadeTime},
                               {"holdTime", cue->holdTime},
                               {"linkCue", cue->linkCue}};
                const bool matched = KaldorJsonMatcher::jsonMatchesExpected(normalised, actual);
                return Judged{std::move(actual), matched, std::move(normalised)};
            },
            done);
        return;
    }
    case E::userPresets:
        readBack<std::vector<kaldor::UserPreset>>(
            target, gateway, expected, kPropertyChange,
            {"Fetching user presets to verify update", "Failed to verify user presets, but set command succeeded",
             "User preset verification mismatch after update", "User presets verified"},
            &KaldorDevice::getUserPresets,
            [expected](const std::vector<kaldor::UserPreset>& read, KaldorDeviceInfo* info) {
                if (info) info->userPresets = read;
                json actual = arrayOf(read, [](const kaldor::UserPreset& p) {
                    return json{{"index", p.index}, {"name", p.name}};
                });
                if (!expected.is_object() || !expected.contains("presetIndex")) return Judged{std::move(actual), true, std::nullopt};
                bool matched = false;
                for (const auto& preset : actual)
                    if (preset["index"] == expected["presetIndex"])
                        matched = !expected.contains("name") || preset["name"] == expected["name"];
                return Judged{std::move(actual), matched, std::nullopt};
            },
            done);
        return;
    case E::remoteInputs:
        readBack<std::vector<kaldor::RemoteInput>>(
            target, gateway, expected, kPropertyChange,
            {"Fetching remote inputs to verify update", "Failed to verify remote inputs, but set command succeeded",
             "Remote inputs verification mismatch after update", "Remote inputs verified"},
            &KaldorDevice::getRemoteInputs,
            [expected](const std::vector<kaldor::RemoteInput>& read, KaldorDeviceInfo* info) {
                if (info) info->remoteInputs = read;
                const bool base = universeBase(info);
                json actual = arrayOf(read, [base](const kaldor::RemoteInput& i) { return json(kaldor::toRest(i, base)); });
                const bool matched = expected.is_array()
                                         ? KaldorJsonMatcher::jsonMatchesExpectedSparseArrayByKey(expected, actual, "index")
                                         : KaldorJsonMatcher::jsonMatchesExpected(expected, actual);
                return Judged{std::move(actual), matched, std::nullopt};
            },
            done);
        return;
    case E::remoteInputSettings:
        readBack<kaldor::RemoteInputSettings>(
            target, gateway, expected, kPropertyChange,
            {"Fetching remote input settings to verify update",
             "Failed to verify remote input settings, but set command succeeded",
             "Remote input settings verification mismatch after update", "Remote input settings verified"},
            &KaldorDevice::getRemoteInputSettings,
            [expected](const kaldor::RemoteInputSettings& read, KaldorDeviceInfo* info) {
                if (info) info->remoteInputSettings = read;
                json actual = kaldor::toRest(read);
                const bool matched = KaldorJsonMatcher::jsonMatchesExpected(expected, actual);
                return Judged{std::move(actual), matched, std::nullopt};
            },
            done);
        return;
    case E::emergencyCue:
        readBack<kaldor::EmergencyCue>(
            target, gateway, expected, kPropertyChange,
            {"Fetching emergency cue to verify update", "Failed to verify emergency cue, but set command succeeded",
             "Emergency cue verification mismatch after update", "Emergency cue verified"},
            &KaldorDevice::getEmergencyCue,
            [expected](const kaldor::EmergencyCue& read, KaldorDeviceInfo* info) {
                if (info) info->emergencyCue = read;
                json actual = kaldor::toRest(read);
                const bool matched = KaldorJsonMatcher::jsonMatchesExpected(expected, actual);
                return Judged{std::move(actual), matched, std::nullopt};
            },
            done);
        return;
    case E::outputPorts: {
        // The ports show the output source's protocol and universe: read the source first, so a changed
        // source is not judged from a stale copy; a failed source read keeps the cached one.
        // Queued on the gateway's own device object: held weakly, or the device would keep itself.
        auto readPorts = [target, weak = GatewayRef(gateway), expected, done] {
            readBack<std::vector<kaldor::OutputPort>>(
                target, weak.lock(), expected, kPropertyChange,
                {"Fetching output ports to verify update", "Failed to verify output ports, but set command succeeded",
                 "Output ports verification mismatch after update", "Output ports verified"},
                &KaldorDevice::getOutputPorts,
                [expected](const std::vector<kaldor::OutputPort>& read, KaldorDeviceInfo* info) {
                    if (info) info->outputPorts = read;
                    const bool base = universeBase(info);
                    const kaldor::OutputSource* source = info && info->outputSource ? &*info->outputSource : nullptr;
                    json actual = arrayOf(read, [&](const kaldor::OutputPort& p) {
                        return json(kaldor::toRest(p, source, base));
                    });
                    const bool matched = prefixOrFull(expected, actual);
                    return Judged{std::move(actual), matched, std::nullopt};
                },
                done);
        };
        if (!gateway) {
            readPorts();
            return;
        }
        gateway->getOutputSource([target, readPorts](HttpResult r, const kaldor::OutputSource& source) {
            if (r == HttpResult::Success) {
                withUnifiedDevice(target, [&](UnifiedDevice&, KaldorDeviceInfo* info) {
                    if (info) info->outputSource = source;
                });
            }
            readPorts();
        });
        return;
    }
    default:
        complete(target, CommandCheckResult::failure(httpResultToErrorMessage(HttpResult::NotFound, "Verification")));
        return;
    }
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
    auto result = coordinator_.submit(withSendTimeVerdict(std::move(c)));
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
    return coordinator_.submit(withSendTimeVerdict(std::move(c)));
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
    return coordinator_.submit(withSendTimeVerdict(std::move(c)));
}


// --- the shared pieces of the section writes

namespace {

// `KALDOR_LAY(layer, update, Name, name, field)`: the update's `name` into `field` when set.
#define KALDOR_LAY(layer, u, Name, name, field) (layer).put(#name, (u).name##IsSet(), (u).get##Name(), field)

// A client universe as the gateway stores it: one lower when the offset applies and the value is not 0.
// A value outside 16 bits comes back as -1, which no gateway field takes.
int64_t universeToGateway(int64_t value, bool offsetApplies) {
    if (value < 0 || value > 65535) return -1;
    return offsetApplies && value != 0 ? value - 1 : value;
}

void logRefusal(const std::string& deviceId, const char* what, const std::string& field) {
    NXLOG_WARNING()
        .event(kPropertyChange)
        .status(ks::logging::Status::rejected)
        .deviceId(deviceId)
        .kv("field", field)
        .message(std::string("Kaldor ") + what + " refused: value outside the gateway's field");
}

void logSending(const Target& target, const char* message) {
    NXLOG_INFO()
        .event(kPropertyChange)
        .status(ks::logging::Status::requested)
        .deviceId(target.deviceId)
        .requestId(target.requestId)
        .message(message);
}

template <class Update>
json arrayOfUpdates(const std::vector<Update>& updates) {
    json out = json::array();
    for (const Update& u : updates) out.push_back(json(u));
    return out;
}

// Posts the (index, record) pairs one after another, the next from the previous one's answer; `done`
// gets the first failure, or the last answer. The chain is queued on the gateway's own device object:
// held weakly, so a removed gateway is freed with its pending work.
template <class Record>
using PostAt = void (kaldor::KaldorDevice::*)(std::uint64_t, const Record&,
                                               const kaldor::KaldorDevice::ResultCallback&) const;

template <class Record>
void postInTurn(const std::weak_ptr<kaldor::KaldorDevice>& weak,
                const std::shared_ptr<const std::vector<std::pair<uint64_t, Record>>>& items, size_t next,
                PostAt<Record> post, const std::function<void(HttpResult)>& done) {
    const auto device = weak.lock();
    if (!device) {
        done(HttpResult::Unreachable);
        return;
    }
    const auto& [index, record] = (*items)[next];
    ((*device).*post)(index, record, [weak, items, next, post, done](HttpResult r) {
        if (r != HttpResult::Success || next + 1 >= items->size()) {
            done(r);
            return;
        }
        postInTurn(weak, items, next + 1, post, done);
    });
}

}  // namespace

void KaldorCommandRunner::finishSectionWrite(const Target& target, const GatewayRef& gateway,
                                             const std::string& gatewayIp, HttpResult result, const char* action,
                                             kaldor::KaldorEndpoint section, const json& expected,
                                             DevicePropertyType type) {
    const NXLogging::ScopedContext scope(asyncCallbackContext(target.deviceId, target.requestId, kPropertyChange));
    if (result != HttpResult::Success) {
        complete(target, CommandCheckResult::failure(httpResultToErrorMessage(result, action)));
        return;
    }
    gateway_.clearPollTime(gatewayIp, section);
    verifySectionUpdate(section, target, gateway.lock(), expected, type);
}

template <class Record, class Write>
CommandResult KaldorCommandRunner::submitSectionWrite(const ResolvedDevice& device, DevicePropertyType type,
                                                      json previous, json expected, Record wire,
                                                      const char* logMessage, const char* action,
                                                      kaldor::KaldorEndpoint section, Write write) {
    Command c = makeKaldorCommand(device, type, std::move(previous), expected, kShortTimeoutSeconds, std::nullopt);
    c.send = [this, target = targetOf(device, c), gateway = device.kaldorDevice, wire = std::move(wire), expected,
              logMessage, action, section, type, write] {
        logSending(target, logMessage);
        ((*gateway).*write)(wire, [this, target, weak = GatewayRef(gateway), ip = gateway->ipAddress(), expected,
                                   action, section, type](HttpResult r) {
            finishSectionWrite(target, weak, ip, r, action, section, expected, type);
        });
        return std::expected<void, CommandError>();
    };
    return coordinator_.submit(withSendTimeVerdict(std::move(c)));
}

template <class Record>
CommandResult KaldorCommandRunner::submitListWrite(
    const ResolvedDevice& device, DevicePropertyType type, json previous, json expected,
    std::shared_ptr<const std::vector<std::pair<uint64_t, Record>>> changed, const char* logMessage,
    const char* action, kaldor::KaldorEndpoint section,
    void (kaldor::KaldorDevice::*post)(std::uint64_t, const Record&, const kaldor::KaldorDevice::ResultCallback&) const) {
    Command c = makeKaldorCommand(device, type, std::move(previous), expected, kShortTimeoutSeconds, std::nullopt);
    c.send = [this, target = targetOf(device, c), gateway = device.kaldorDevice, changed = std::move(changed),
              expected, logMessage, action, section, type, post] {
        if (changed->empty()) {
            complete(target, {CommandCheckStatus::Success, nullptr, nullptr, "Update successful"});
            return std::expected<void, CommandError>();
        }
        logSending(target, logMessage);
        const GatewayRef weak = gateway;
        postInTurn<Record>(weak, changed, 0, post,
                           [this, target, weak, ip = gateway->ipAddress(), expected, action, section, type](HttpResult r) {
                               finishSectionWrite(target, weak, ip, r, action, section, expected, type);
                           });
        return std::expected<void, CommandError>();
    };
    return coordinator_.submit(withSendTimeVerdict(std::move(c)));
}

// --- DMX ports, inputs and merger

CommandResult KaldorCommandRunner::setDmxPorts(const ResolvedDevice& device,
                                               const std::vector<KaldorDmxPortUpdate>& ports) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    bool base = false;
    std::vector<kaldor::DmxPort> cached;
    readGatewayRecord(device, [&](const kaldor::KaldorDeviceInfo* info) {
        base = universeBase(info);
        if (info && info->dmxPorts) cached = *info->dmxPorts;
    });
    json previous = json::array();
    for (const kaldor::DmxPort& port : cached) {
        json shown = kaldor::toRest(port, base);
        shown.erase("status");
        shown.erase("deviceCount");
        previous.push_back(std::move(shown));
    }
    using Pairs = std::vector<std::pair<uint64_t, kaldor::DmxPort>>;
    auto changed = std::make_shared<Pairs>();
    FieldLayer layer;
    for (size_t i = 0; i < ports.size(); ++i) {
        const KaldorDmxPortUpdate& u = ports[i];
        if (!ks::kaldor_model::hasAnyFieldSet(u)) continue;
        kaldor::DmxPort port = i < cached.size() ? cached[i] : kaldor::DmxPort{};
        port.status = {};
        // The element's own protocols decide whether its universes take the offset.
        const int64_t protocol = u.protocolIsSet() ? u.getProtocol() : port.protocol;
        const int64_t resendProtocol = u.resendProtocolIsSet() ? u.getResendProtocol() : port.resendProtocol;
        if (u.labelIsSet()) port.label = u.getLabel();
        layer.put("universe", u.universeIsSet(), universeToGateway(u.getUniverse(), base && protocol != 1),
                  port.universe);
        KALDOR_LAY(layer, u, Mode, mode, port.mode);
        KALDOR_LAY(layer, u, SendValue, sendValue, port.sendValue);
        KALDOR_LAY(layer, u, CueResend, cueResend, port.cueResend);
        KALDOR_LAY(layer, u, Protocol, protocol, port.protocol);
        KALDOR_LAY(layer, u, Framerate, framerate, port.framerate);
        KALDOR_LAY(layer, u, Rdm, rdm, port.rdm);
        KALDOR_LAY(layer, u, MergeMode, mergeMode, port.mergeMode);
        layer.put("mergeUniverse", u.mergeUniverseIsSet(),
                  universeToGateway(u.getMergeUniverse(), base && protocol != 1), port.mergeUniverse);
        layer.put("resendUniverse", u.resendUniverseIsSet(),
                  universeToGateway(u.getResendUniverse(), base && resendProtocol != 1), port.resendUniverse);
        KALDOR_LAY(layer, u, ResendProtocol, resendProtocol, port.resendProtocol);
        KALDOR_LAY(layer, u, ClonePort, clonePort, port.clonePort);
        KALDOR_LAY(layer, u, Priority, priority, port.priority);
        KALDOR_LAY(layer, u, SignalLossAct, signalLossAct, port.signalLossAct);
        KALDOR_LAY(layer, u, RangeFrom, rangeFrom, port.rangeFrom);
        KALDOR_LAY(layer, u, RangeTo, rangeTo, port.rangeTo);
        KALDOR_LAY(layer, u, OffsetAddr, offsetAddr, port.offsetAddr);
        KALDOR_LAY(layer, u, Source, source, port.source);
        KALDOR_LAY(layer, u, EmergencyMode, emergencyMode, port.emergencyMode);
        KALDOR_LAY(layer, u, EmergencyLevel, emergencyLevel, port.emergencyLevel);
        changed->emplace_back(i, std::move(port));
    }
    if (layer.bad) {
        logRefusal(device.deviceId, "DMX ports update", *layer.bad);
        return refused(DeviceError::InvalidParameter);
    }
    return submitListWrite(device, DevicePropertyType::KaldorDmxPorts, std::move(previous), arrayOfUpdates(ports),
                           std::shared_ptr<const Pairs>(std::move(changed)), "Sending Kaldor DMX ports update",
                           "DMX ports update", kaldor::KaldorEndpoint::dmxPorts, &kaldor::KaldorDevice::setDmxPort);
}

CommandResult KaldorCommandRunner::setDmxInputs(const ResolvedDevice& device,
                                                const std::vector<KaldorDmxInputUpdate>& inputs) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    bool base = false;
    std::vector<kaldor::DmxInput> cached;
    readGatewayRecord(device, [&](const kaldor::KaldorDeviceInfo* info) {
        base = universeBase(info);
        if (info && info->dmxInputs) cached = *info->dmxInputs;
    });
    json previous = json::array();
    for (const kaldor::DmxInput& input : cached) {
        json shown = kaldor::toRest(input, base);
        shown["source"] = input.mode;
        previous.push_back(std::move(shown));
    }
    using Pairs = std::vector<std::pair<uint64_t, kaldor::DmxInput>>;
    auto changed = std::make_shared<Pairs>();
    FieldLayer layer;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const KaldorDmxInputUpdate& u = inputs[i];
        if (!ks::kaldor_model::hasAnyFieldSet(u)) continue;
        // Merged in the client's numbering (the cached input shown one higher where the offset applies),
        // then lowered as a whole. The cached priority is kept: the client record has none, and a write
        // must not reset what it cannot see.
        kaldor::DmxInput input = i < cached.size() ? cached[i] : kaldor::DmxInput{};
        if (i < cached.size()) {
            input.universe = uint16_t(kaldor::shownUniverse(input.universe, base && input.protocol != 1));
            input.mergeUniverse =
                uint16_t(kaldor::shownUniverse(input.mergeUniverse, base && input.mergeProtocol != 1));
        }
        if (u.labelIsSet()) input.label = u.getLabel();
        KALDOR_LAY(layer, u, SignalLossAct, signalLossAct, input.signalLossAct);
        KALDOR_LAY(layer, u, Source, source, input.mode);
        KALDOR_LAY(layer, u, Source, source, input.source);
        KALDOR_LAY(layer, u, SendValue, sendValue, input.sendValue);
        KALDOR_LAY(layer, u, Universe, universe, input.universe);
        KALDOR_LAY(layer, u, Protocol, protocol, input.protocol);
        KALDOR_LAY(layer, u, FrameRate, frameRate, input.frameRate);
        KALDOR_LAY(layer, u, Rdm, rdm, input.rdm);
        KALDOR_LAY(layer, u, Merge, merge, input.mergeMode);
        KALDOR_LAY(layer, u, MergeUniverse, mergeUniverse, input.mergeUniverse);
        KALDOR_LAY(layer, u, MergeProtocol, mergeProtocol, input.mergeProtocol);
        KALDOR_LAY(layer, u, OffsetAddr, offsetAddr, input.offsetAddr);
        KALDOR_LAY(layer, u, RangeFrom, rangeFrom, input.rangeFrom);
        KALDOR_LAY(layer, u, RangeTo, rangeTo, input.rangeTo);
        if (base) {
            if (input.universe != 0 && input.protocol != 1) --input.universe;
            if (input.mergeUniverse != 0 && input.mergeProtocol != 1) --input.mergeUniverse;
        }
        changed->emplace_back(i + 1, std::move(input));
    }
    if (layer.bad) {
        logRefusal(device.deviceId, "DMX inputs update", *layer.bad);
        return refused(DeviceError::InvalidParameter);
    }
    return submitListWrite(device, DevicePropertyType::KaldorDmxInputs, std::move(previous), arrayOfUpdates(inputs),
                           std::shared_ptr<const Pairs>(std::move(changed)), "Sending Kaldor DMX input update",
                           "DMX inputs update", kaldor::KaldorEndpoint::dmxInputs, &kaldor::KaldorDevice::setDmxInput);
}

CommandResult KaldorCommandRunner::setDmxMerge(const ResolvedDevice& device, const KaldorDmxMergeUpdate& merge) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    kaldor::DmxMerge wire;
    json previous = json::object();
    readGatewayRecord(device, [&](const kaldor::KaldorDeviceInfo* info) {
        if (!info || !info->dmxMerge) return;
        wire = *info->dmxMerge;
        previous = json(kaldor::toRest(*info->dmxMerge));
    });
    FieldLayer layer;
    KALDOR_LAY(layer, merge, MergeMode, mergeMode, wire.mergeMode);
    KALDOR_LAY(layer, merge, BackupTime, backupTime, wire.backupTime);
    KALDOR_LAY(layer, merge, RestoreTime, restoreTime, wire.restoreTime);
    KALDOR_LAY(layer, merge, FrameRate, frameRate, wire.frameRate);
    KALDOR_LAY(layer, merge, OffsetAddr, offsetAddr, wire.offsetAddr);
    KALDOR_LAY(layer, merge, RangeFrom, rangeFrom, wire.rangeFrom);
    KALDOR_LAY(layer, merge, RangeTo, rangeTo, wire.rangeTo);
    if (layer.bad) {
        logRefusal(device.deviceId, "DMX merge update", *layer.bad);
        return refused(DeviceError::InvalidParameter);
    }
    return submitSectionWrite(device, DevicePropertyType::KaldorDmxMerge, std::move(previous), json(merge), wire,
                              "Sending Kaldor DMX merge update", "DMX merge update", kaldor::KaldorEndpoint::dmxMerge,
                              &kaldor::KaldorDevice::setDmxMerge);
}

// --- remote inputs, output ports, emergency cue

CommandResult KaldorCommandRunner::setRemoteInputs(const ResolvedDevice& device,
                                                   const std::vector<KaldorRemoteInputUpdate>& inputs) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    bool base = false;
    std::string deviceType;
    std::vector<kaldor::RemoteInput> cached;
    readGatewayRecord(device, [&](const kaldor::KaldorDeviceInfo* info) {
        base = universeBase(info);
        if (!info) return;
        deviceType = info->effectiveDeviceType();
        if (info->remoteInputs) cached = *info->remoteInputs;
    });
    const bool sendLevelModel = deviceType.find("TW3305R") != std::string::npos;
    json previous = arrayOf(cached, [base](const kaldor::RemoteInput& i) { return json(kaldor::toRest(i, base)); });
    std::vector<kaldor::RemoteInput> wire;
    FieldLayer layer;
    for (const KaldorRemoteInputUpdate& u : inputs) {
        // Every input is sent whole, so it is laid over the cached input of the same index: a request
        // that names only the action must not zero the trigger source. Without an index there is no
        // input to lay it over.
        if (!u.indexIsSet()) {
            logRefusal(device.deviceId, "remote inputs update", "index");
            return refused(DeviceError::InvalidParameter);
        }
        kaldor::RemoteInput input;
        for (const kaldor::RemoteInput& known : cached)
            if (int64_t(known.index) == int64_t(u.getIndex())) input = known;
        KALDOR_LAY(layer, u, Index, index, input.index);
        KALDOR_LAY(layer, u, ActionEvent, actionEvent, input.actionEvent);
        KALDOR_LAY(layer, u, ActionCueNum, actionCueNum, input.actionCueNum);
        KALDOR_LAY(layer, u, ActionCueMode, actionCueMode, input.actionCueMode);
        KALDOR_LAY(layer, u, ActionPresetNum, actionPresetNum, input.actionPresetNum);
        KALDOR_LAY(layer, u, ActionUserPresetNum, actionUserPresetNum, input.actionUserPresetNum);
        KALDOR_LAY(layer, u, ActionSendValue, actionSendValue, input.actionSendValue);
        KALDOR_LAY(layer, u, ActionSendLevel, actionSendLevel, input.actionSendLevel);
        KALDOR_LAY(layer, u, TriggerSource, triggerSource, input.triggerSource);
        KALDOR_LAY(layer, u, SourcePortNum, sourcePortNum, input.sourcePortNum);
        KALDOR_LAY(layer, u, SourcePort, sourcePort, input.sourcePort);
        KALDOR_LAY(layer, u, SourceAddress, sourceAddress, input.sourceAddress);
        KALDOR_LAY(layer, u, SourceSacnUniverse, sourceSacnUniverse, input.sourceSacnUniverse);
        // The offset applies to these two whatever the protocol; 0 stays 0.
        const auto lowered = [base](int64_t v) { return v < 0 || v > 65535 ? -1 : (base && v >= 1 ? v - 1 : v); };
        layer.put("sourceArtNetUniverse", u.sourceArtNetUniverseIsSet(), lowered(u.getSourceArtNetUniverse()),
                  input.sourceArtNetUniverse);
        layer.put("sourceUniverse", u.sourceUniverseIsSet(), lowered(u.getSourceUniverse()), input.sourceUniverse);
        if (u.sourceUniverseIsSet() && !u.sourceArtNetUniverseIsSet()) input.sourceArtNetUniverse = input.sourceUniverse;
        if (u.sourceArtNetUniverseIsSet() && !u.sourceUniverseIsSet()) input.sourceUniverse = input.sourceArtNetUniverse;
        input.usesSendLevel = sendLevelModel;
        wire.push_back(std::move(input));
    }
    if (layer.bad) {
        logRefusal(device.deviceId, "remote inputs update", *layer.bad);
        return refused(DeviceError::InvalidParameter);
    }
    return submitSectionWrite(device, DevicePropertyType::KaldorRemoteInputs, std::move(previous),
                              arrayOfUpdates(inputs), std::move(wire), "Sending Kaldor remote inputs update",
                              "Remote inputs update", kaldor::KaldorEndpoint::remoteInputs,
                              &kaldor::KaldorDevice::setRemoteInputs);
}

CommandResult KaldorCommandRunner::setRemoteInputSettings(const ResolvedDevice& device,
                                                          const KaldorRemoteInputSettingsUpdate& settings) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    kaldor::RemoteInputSettings wire;
    json previous = json::object();
    readGatewayRecord(device, [&](const kaldor::KaldorDeviceInfo* info) {
        if (!info || !info->remoteInputSettings) return;
        wire = *info->remoteInputSettings;  // an unset priority keeps the gateway's
        previous = json(kaldor::toRest(*info->remoteInputSettings));
    });
    FieldLayer layer;
    KALDOR_LAY(layer, settings, InputPriority, inputPriority, wire.inputPriority);
    if (layer.bad) {
        logRefusal(device.deviceId, "remote input settings update", *layer.bad);
        return refused(DeviceError::InvalidParameter);
    }
    return submitSectionWrite(device, DevicePropertyType::KaldorRemoteInputs, std::move(previous), json(settings), wire,
                              "Sending Kaldor remote input settings update", "Remote input settings update",
                              kaldor::KaldorEndpoint::remoteInputSettings, &kaldor::KaldorDevice::setRemoteInputSettings);
}

CommandResult KaldorCommandRunner::setOutputPorts(const ResolvedDevice& device,
                                                  const std::vector<KaldorOutputPortUpdate>& ports) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    bool base = false;
    std::optional<std::vector<kaldor::OutputPort>> cached;
    std::optional<kaldor::OutputSource> cachedSource;
    readGatewayRecord(device, [&](const kaldor::KaldorDeviceInfo* info) {
        base = universeBase(info);
        if (!info) return;
        cached = info->outputPorts;
        cachedSource = info->outputSource;
    });
    json previous = json::array();
    if (cached) {
        for (const kaldor::OutputPort& port : *cached) {
            json shown = kaldor::toRest(port, cachedSource ? &*cachedSource : nullptr, base);
            if (!cachedSource) {  // no source known: both 0, not a universe shown one higher
                shown["protocol"] = 0;
                shown["universe"] = 0;
            }
            previous.push_back(std::move(shown));
        }
    }
    if (ports.empty()) return refused(DeviceError::InvalidParameter);
    FieldLayer layer;
    // Only the first element that names a protocol or universe counts for the one output source.
    std::optional<kaldor::OutputSource> source;
    for (const KaldorOutputPortUpdate& u : ports) {
        if (!u.protocolIsSet() && !u.universeIsSet()) continue;
        kaldor::OutputSource next = cachedSource.value_or(kaldor::OutputSource{0, 0});
        KALDOR_LAY(layer, u, Protocol, protocol, next.protocol);
        layer.put("universe", u.universeIsSet(), universeToGateway(u.getUniverse(), base && next.protocol != 2),
                  next.universe);
        source = next;
        break;
    }
    std::optional<std::pair<size_t, kaldor::OutputPort>> changed;
    for (size_t i = 0; i < ports.size(); ++i) {
        const KaldorOutputPortUpdate& u = ports[i];
        if (json(u).empty()) continue;
        if (changed) return refused(DeviceError::InvalidParameter);  // one port per write
        kaldor::OutputPort port = cached && i < cached->size() ? (*cached)[i] : kaldor::OutputPort{};
        KALDOR_LAY(layer, u, Mode, mode, port.mode);
        KALDOR_LAY(layer, u, SendValue, sendValue, port.sendValue);
        KALDOR_LAY(layer, u, DmxAddress, dmxAddress, port.dmxAddress);
        KALDOR_LAY(layer, u, DefaultLevel, defaultLevel, port.defaultLevel);
        KALDOR_LAY(layer, u, LimitLevel, limitLevel, port.limitLevel);
        KALDOR_LAY(layer, u, EmergencyMode, emergencyMode, port.emergencyMode);
        KALDOR_LAY(layer, u, EmergencyLevel, emergencyLevel, port.emergencyLevel);
        KALDOR_LAY(layer, u, CurveMode, curveMode, port.curveMode);
        changed.emplace(i, port);
    }
    if (!changed) return refused(DeviceError::InvalidParameter);
    if (layer.bad) {
        logRefusal(device.deviceId, "output ports update", *layer.bad);
        return refused(DeviceError::InvalidParameter);
    }
    const json expected = arrayOfUpdates(ports);
    Command c = makeKaldorCommand(device, DevicePropertyType::KaldorOutputPorts, std::move(previous), expected,
                                  kShortTimeoutSeconds, std::nullopt);
    c.send = [this, target = targetOf(device, c), gateway = device.kaldorDevice, position = changed->first,
              port = changed->second, source, expected] {
        NXLOG_INFO()
            .deviceId(target.deviceId)
            .kv("portIndex", position + 1)
            .message("Sending Kaldor output port update");
        const std::string ip = gateway->ipAddress();
        auto writePort = [this, target, weak = GatewayRef(gateway), ip, position, port, expected] {
            const auto device = weak.lock();
            if (!device) {
                finishSectionWrite(target, weak, ip, HttpResult::Unreachable, "output ports update",
                                   kaldor::KaldorEndpoint::outputPorts, expected, DevicePropertyType::KaldorOutputPorts);
                return;
            }
            device->setOutputPort(position, port, [this, target, weak, ip, expected](HttpResult r) {
                finishSectionWrite(target, weak, ip, r, "output ports update", kaldor::KaldorEndpoint::outputPorts,
                                   expected, DevicePropertyType::KaldorOutputPorts);
            });
        };
        if (!source) {
            writePort();
            return std::expected<void, CommandError>();
        }
        gateway->setOutputSource(*source, [this, target, ip, writePort](HttpResult r) {
            if (r == HttpResult::Success) {
                writePort();
                return;
            }
            NXLOG_WARNING().deviceId(target.deviceId).kv("ip", ip).message("Output source save failed");
            complete(target, CommandCheckResult::failure(httpResultToErrorMessage(r, "output source update")));
        });
        return std::expected<void, CommandError>();
    };
    return coordinator_.submit(withSendTimeVerdict(std::move(c)));
}

CommandResult KaldorCommandRunner::setEmergencyCue(const ResolvedDevice& device, const KaldorEmergencyCueUpdate& cue) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    kaldor::EmergencyCue wire;  // zeros where nothing is cached
    json previous = json::object();
    readGatewayRecord(device, [&](const kaldor::KaldorDeviceInfo* info) {
        if (!info || !info->emergencyCue) return;
        wire = *info->emergencyCue;  // a partial request must not zero the rest
        previous = json(kaldor::toRest(*info->emergencyCue));
    });
    FieldLayer layer;
    KALDOR_LAY(layer, cue, CueNumber, cueNumber, wire.cueNumber);
    KALDOR_LAY(layer, cue, Action, action, wire.action);
    KALDOR_LAY(layer, cue, SendValue, sendValue, wire.sendValue);
    KALDOR_LAY(layer, cue, FadeOffTime, fadeOffTime, wire.fadeOffTime);
    KALDOR_LAY(layer, cue, HoldTime, holdTime, wire.holdTime);
    return submitSectionWrite(device, DevicePropertyType::KaldorEmergencyCue, std::move(previous), json(cue), wire,
                              "Sending Kaldor emergency cue update", "Emergency cue update",
                              kaldor::KaldorEndpoint::emergencyCue, &kaldor::KaldorDevice::setEmergencyCue);
}

// --- switch network

CommandResult KaldorCommandRunner::setNetworkPorts(const ResolvedDevice& device,
                                                   const std::vector<KaldorNetworkPort>& ports) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    json previous = json::array();
    readGatewayRecord(device, [&](const kaldor::KaldorDeviceInfo* info) {
        if (info && info->networkPorts) previous = arrayOf(*info->networkPorts, [](const kaldor::NetworkPort& p) { return json(p); });
    });
    std::vector<kaldor::NetworkPort> wire;
    FieldLayer layer;
    for (const KaldorNetworkPort& u : ports) {
        kaldor::NetworkPort port;
        layer.put("ptNetPortActive", true, u.getPtNetPortActive(), port.active);
        port.name = u.getPtNetPortName();
        layer.put("ptNetPortRate", true, u.getPtNetPortRate(), port.rate);
        layer.put("ptNetPortDuplex", true, u.getPtNetPortDuplex(), port.duplex);
        layer.put("ptNetVlanTag", true, u.getPtNetVlanTag(), port.vlanTag);
        layer.put("ptNetPseSupply", true, u.getPtNetPseSupply(), port.pseSupply);
        layer.put("ptNetPseMode", true, u.getPtNetPseMode(), port.pseMode);
        port.pseMaxWatt = u.getPtNetPseMaxWatt();
        wire.push_back(std::move(port));
    }
    if (layer.bad) {
        logRefusal(device.deviceId, "network ports update", *layer.bad);
        return refused(DeviceError::InvalidParameter);
    }
    return submitSectionWrite(device, DevicePropertyType::KaldorNetworkPorts, std::move(previous),
                              arrayOfUpdates(ports), std::move(wire), "Sending Kaldor network ports update",
                              "Network ports update", kaldor::KaldorEndpoint::networkPorts,
                              &kaldor::KaldorDevice::setNetworkPorts);
}

CommandResult KaldorCommandRunner::setNetworkQoS(const ResolvedDevice& device, const KaldorNetworkQoS& qos) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    KaldorNetworkQoS shown;
    shown.setPtNetQosMode(0);
    readGatewayRecord(device, [&](const kaldor::KaldorDeviceInfo* info) {
        if (info && info->qosConfig) shown.setPtNetQosMode(info->qosConfig->qosMode);
    });
    kaldor::NetworkQoS wire;
    FieldLayer layer;
    layer.put("ptNetQosMode", true, qos.getPtNetQosMode(), wire.qosMode);
    if (layer.bad) {
        logRefusal(device.deviceId, "network QoS update", *layer.bad);
        return refused(DeviceError::InvalidParameter);
    }
    return submitSectionWrite(device, DevicePropertyType::KaldorNetworkQoS, json(shown), json(qos), wire,
                              "Sending Kaldor network QoS update", "Network QoS update",
                              kaldor::KaldorEndpoint::networkQoS, &kaldor::KaldorDevice::setNetworkQoS);
}

CommandResult KaldorCommandRunner::setNetworkVlan(const ResolvedDevice& device, const KaldorNetworkVlan& vlan) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    std::vector<kaldor::NetworkVlan> cached;
    readGatewayRecord(device, [&](const kaldor::KaldorDeviceInfo* info) {
        if (info && info->vlanConfigs) cached = *info->vlanConfigs;
    });
    // Which VLAN the write addresses: the request's idx; else the cached VLAN of the same id, else of the
    // same name; else none (posted without idx).
    std::optional<size_t> position;
    if (vlan.idxIsSet() && vlan.getIdx() > 0) {
        position = size_t(vlan.getIdx()) - 1;
    } else {
        for (size_t i = 0; i < cached.size() && !position; ++i)
            if (cached[i].vlanId == vlan.getPtNetVlanId()) position = i;
        for (size_t i = 0; i < cached.size() && !position; ++i)
            if (cached[i].name == vlan.getPtNetVlanName()) position = i;
    }
    kaldor::NetworkVlan wire;
    FieldLayer layer;
    if (position) wire.index = uint32_t(*position + 1);
    wire.vlanId = vlan.getPtNetVlanId();
    wire.name = vlan.getPtNetVlanName();
    layer.put("ptNetVlanColor", true, vlan.getPtNetVlanColor(), wire.color);
    layer.put("ptNetDhcpServerEn", true, vlan.getPtNetDhcpServerEn(), wire.dhcpServerEnabled);
    wire.dhcpStartIp = vlan.getPtNetDhcpStartIP();
    wire.dhcpEndIp = vlan.getPtNetDhcpEndIP();
    wire.dhcpSubnetMask = vlan.getPtNetDhcpSubMask();
    wire.dhcpGateway = vlan.getPtNetDhcpGateWay();
    layer.put("ptNetIgmpQueryEn", true, vlan.getPtNetIgmpQueryEn(), wire.igmpQueryEnabled);
    layer.put("ptNetIgmpSnoopEn", true, vlan.getPtNetIgmpSnoopEn(), wire.igmpSnoopEnabled);
    if (layer.bad) {
        logRefusal(device.deviceId, "network VLAN update", *layer.bad);
        return refused(DeviceError::InvalidParameter);
    }
    KaldorNetworkVlan before;
    if (position && *position < cached.size()) before = toModelNetworkVlan(cached[*position], *position);
    else if (position) before.setIdx(int32_t(*position + 1));
    KaldorNetworkVlan asked = vlan;
    if (position && !vlan.idxIsSet()) asked.setIdx(int32_t(*position + 1));
    return submitSectionWrite(device, DevicePropertyType::KaldorNetworkVlan, json(before), json(asked), std::move(wire),
                              "Sending Kaldor network VLAN update", "Network VLAN update",
                              kaldor::KaldorEndpoint::networkVlans, &kaldor::KaldorDevice::setNetworkVlan);
}

CommandResult KaldorCommandRunner::setNetworkIgmp(const ResolvedDevice& device, const KaldorNetworkIgmp& igmp) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    KaldorNetworkIgmp shown;
    shown.setPtNetQueryInterval(0);
    shown.setPtNetQueryMaxResponse(0);
    shown.setPtNetQueryLastInterval(0);
    shown.setPtNetQueryLastCount(0);
    shown.setPtNetQueryVersion(0);
    shown.setPtNetQueryIP("");
    shown.setPtNetIgmpSuppressEn(0);
    readGatewayRecord(device, [&](const kaldor::KaldorDeviceInfo* info) {
        if (!info || !info->igmpConfig) return;
        const kaldor::NetworkIgmp& known = *info->igmpConfig;
        if (known.autoConfig) shown.setPtNetIgmpAutoConfig(*known.autoConfig);
        shown.setPtNetQueryInterval(known.queryInterval);
        shown.setPtNetQueryMaxResponse(known.queryMaxResponse);
        shown.setPtNetQueryLastInterval(known.queryLastInterval);
        shown.setPtNetQueryLastCount(known.queryLastCount);
        shown.setPtNetQueryVersion(known.queryVersion);
        shown.setPtNetQueryIP(known.queryIp);
        shown.setPtNetIgmpSuppressEn(known.suppressEnabled);
    });
    kaldor::NetworkIgmp wire;
    FieldLayer layer;
    if (igmp.ptNetIgmpAutoConfigIsSet()) {
        uint8_t autoConfig = 0;
        layer.put("ptNetIgmpAutoConfig", true, igmp.getPtNetIgmpAutoConfig(), autoConfig);
        wire.autoConfig = autoConfig;
    }
    wire.queryInterval = igmp.getPtNetQueryInterval();
    wire.queryMaxResponse = igmp.getPtNetQueryMaxResponse();
    wire.queryLastInterval = igmp.getPtNetQueryLastInterval();
    wire.queryLastCount = igmp.getPtNetQueryLastCount();
    wire.queryVersion = igmp.getPtNetQueryVersion();
    wire.queryIp = igmp.getPtNetQueryIP();
    layer.put("ptNetIgmpSuppressEn", true, igmp.getPtNetIgmpSuppressEn(), wire.suppressEnabled);
    if (layer.bad) {
        logRefusal(device.deviceId, "network IGMP update", *layer.bad);
        return refused(DeviceError::InvalidParameter);
    }
    return submitSectionWrite(device, DevicePropertyType::KaldorNetworkIgmp, json(shown), json(igmp),
                              std::move(wire), "Sending Kaldor network IGMP update", "Network IGMP update",
                              kaldor::KaldorEndpoint::networkIgmp, &kaldor::KaldorDevice::setNetworkIgmp);
}

// --- cues, presets and the emergency-cue test

struct KaldorCommandRunner::ActionStep {
    std::string logMessage;
    std::vector<std::pair<std::string, std::string>> logKeys;
    bool inFlight = false;  // holds the manager's polling of the gateway off until the answer
    std::function<void(const kaldor::KaldorDevice&, const kaldor::KaldorDevice::ResultCallback&)> call;
    std::function<void(const Target&, const GatewayRef&, const std::string& gatewayIp, HttpResult)> answer;
};

CommandResult KaldorCommandRunner::submitAction(const ResolvedDevice& device, DevicePropertyType type, json expected,
                                                ActionStep step) {
    Command c = makeKaldorCommand(device, type, nullptr, std::move(expected), kShortTimeoutSeconds, std::nullopt);
    c.send = [this, target = targetOf(device, c), gateway = device.kaldorDevice, step = std::move(step)] {
        const std::string ip = gateway->ipAddress();
        {
            NXLogging::LogBuilder line(__FILE__, __func__, __LINE__);
            line.level(NXLogging::LogLevel::info).deviceId(target.deviceId).requestId(target.requestId);
            for (const auto& [key, value] : step.logKeys) line.kv(key, value);
            line.message(step.logMessage);
        }
        if (step.inFlight) gateway_.setCommandInFlight(ip, true);
        step.call(*gateway, [this, target, weak = GatewayRef(gateway), ip, inFlight = step.inFlight,
                             answer = step.answer](HttpResult r) {
            if (inFlight) gateway_.setCommandInFlight(ip, false);
            answer(target, weak, ip, r);
        });
        return std::expected<void, CommandError>();
    };
    return coordinator_.submit(withSendTimeVerdict(std::move(c)));
}

namespace {

// A cue or preset number as the gateway takes it (16 bits, and room for the offset the device adds to
// it); nothing when it does not fit, rather than the low bits naming another cue.
std::optional<uint16_t> gatewayNumber(int64_t value, int64_t offset = 0) {
    if (value < 0 || value + offset > 65535) return std::nullopt;
    return uint16_t(value);
}

CommandResult refuseNumber(const std::string& deviceId, const char* what, const char* field) {
    logRefusal(deviceId, what, field);
    return refused(DeviceError::InvalidParameter);
}

}  // namespace

CommandResult KaldorCommandRunner::runCue(const ResolvedDevice& device, const KaldorRunCue& cue) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    const auto number = gatewayNumber(cue.getCueNumber());
    if (!number) return refuseNumber(device.deviceId, "run cue", "cueNumber");
    const bool resend = cue.resendEthernetIsSet() && cue.isResendEthernet();
    ActionStep step;
    step.logMessage = "Running cue on Kaldor device";
    step.logKeys = {{"cueNumber", std::to_string(*number)}};
    step.inFlight = true;
    step.call = [n = *number, resend](const kaldor::KaldorDevice& d, const kaldor::KaldorDevice::ResultCallback& cb) {
        d.runCue(n, resend, cb);
    };
    step.answer = [this, n = *number](const Target& target, const GatewayRef&, const std::string&, HttpResult r) {
        if (r != HttpResult::Success) {
            complete(target, CommandCheckResult::failure(httpResultToErrorMessage(r, "Run cue")));
            return;
        }
        complete(target, {CommandCheckStatus::Success, json("Cue " + std::to_string(n) + " started"), nullptr,
                          "Update successful"});
    };
    return submitAction(device, DevicePropertyType::KaldorRunCue, json(cue), std::move(step));
}

CommandResult KaldorCommandRunner::saveCueSettings(const ResolvedDevice& device, const KaldorCueSettings& settings) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    const auto fadeOff = gatewayNumber(settings.fadeOffTimeIsSet() ? settings.getFadeOffTime() : 0);
    if (!fadeOff) return refuseNumber(device.deviceId, "cue settings update", "fadeOffTime");
    const auto priority = gatewayNumber(settings.resendPriorityIsSet() ? settings.getResendPriority() : 0);
    if (!priority) return refuseNumber(device.deviceId, "cue settings update", "resendPriority");
    const bool resend = settings.resendEthernetIsSet() && settings.isResendEthernet();
    const json expected = settings;
    ActionStep step;
    step.logMessage = "Saving cue settings on Kaldor device";
    step.inFlight = true;
    step.call = [resend, f = *fadeOff, p = *priority](const kaldor::KaldorDevice& d,
                                                      const kaldor::KaldorDevice::ResultCallback& cb) {
        d.saveCueSettings(resend, f, p, cb);
    };
    step.answer = [this, expected](const Target& target, const GatewayRef&, const std::string&, HttpResult r) {
        if (r != HttpResult::Success) {
            complete(target, CommandCheckResult::failure(httpResultToErrorMessage(r, "Save cue settings")));
            return;
        }
        complete(target, {CommandCheckStatus::Success, expected, nullptr, "Cue settings saved"});
    };
    return submitAction(device, DevicePropertyType::KaldorCueSettings, expected, std::move(step));
}

CommandResult KaldorCommandRunner::saveCue(const ResolvedDevice& device, const KaldorSaveCue& cue) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    const auto number = gatewayNumber(cue.getCueNumber());
    if (!number) return refuseNumber(device.deviceId, "save cue", "cueNumber");
    const json expected = cue;
    ActionStep step;
    step.logMessage = "Saving cue on Kaldor device";
    step.logKeys = {{"cueNumber", std::to_string(*number)}};
    step.inFlight = true;
    step.call = [n = *number](const kaldor::KaldorDevice& d, const kaldor::KaldorDevice::ResultCallback& cb) {
        d.saveCueNumber(n, cb);
    };
    step.answer = [this, expected](const Target& target, const GatewayRef&, const std::string& ip, HttpResult r) {
        gateway_.clearPollTime(ip, kaldor::KaldorEndpoint::cues);
        if (r == HttpResult::Success) {
            complete(target, {CommandCheckStatus::Success, expected, nullptr, "Cue saved"});
        } else if (r == HttpResult::Unreachable || r == HttpResult::Timeout) {
            // Sent, but nothing confirmed it was stored.
            complete(target, {CommandCheckStatus::PartialSuccess, expected, nullptr,
                              "Cue save sent; device confirmation was not available"});
        } else {
            complete(target, CommandCheckResult::failure(httpResultToErrorMessage(r, "Save cue")));
        }
    };
    return submitAction(device, DevicePropertyType::KaldorSaveCue, expected, std::move(step));
}

CommandResult KaldorCommandRunner::setCueOption(const ResolvedDevice& device, const KaldorCueOption& option) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    kaldor::Cue cue;
    FieldLayer layer;
    layer.put("cueNumber", true, option.getCueNumber(), cue.index);
    if (layer.bad) return refuseNumber(device.deviceId, "cue option update", "cueNumber");
    // The gateway's cue edit writes every option: what the request leaves out keeps the cached cue's.
    readGatewayRecord(device, [&](const kaldor::KaldorDeviceInfo* info) {
        if (!info || !info->cues) return;
        for (const kaldor::Cue& known : *info->cues)
            if (known.index == cue.index) cue = known;
    });
    if (option.nameIsSet()) cue.name = option.getName();
    KALDOR_LAY(layer, option, FadeTime, fadeTime, cue.fadeTime);
    KALDOR_LAY(layer, option, HoldTime, holdTime, cue.holdTime);
    KALDOR_LAY(layer, option, LinkCue, linkCue, cue.linkCue);
    if (layer.bad) return refuseNumber(device.deviceId, "cue option update", layer.bad->c_str());
    cue.dmxData.fill(0);
    const json expected = option;
    ActionStep step;
    step.logMessage = "Updating cue option on Kaldor device";
    step.logKeys = {{"cueIdx", std::to_string(cue.index)}};
    step.inFlight = true;
    step.call = [cue](const kaldor::KaldorDevice& d, const kaldor::KaldorDevice::ResultCallback& cb) {
        d.editCue(cue, cb);
    };
    step.answer = [this, expected](const Target& target, const GatewayRef& gateway, const std::string& ip,
                                   HttpResult r) {
        finishSectionWrite(target, gateway, ip, r, "Update cue option", kaldor::KaldorEndpoint::cues, expected,
                           DevicePropertyType::KaldorCueOption);
    };
    return submitAction(device, DevicePropertyType::KaldorCueOption, expected, std::move(step));
}

namespace {
constexpr int64_t kUserPresetLoadOffset = 99;   // the device posts user preset n as n + 99 ...
constexpr int64_t kUserPresetSaveOffset = 100;  // ... and saves it as n + 100
}  // namespace

// A preset load's answer. A lost connection is what a gateway that has just taken another address looks
// like: probably applied, but not confirmed.
void KaldorCommandRunner::presetLoaded(const Target& target, const std::string& ip, HttpResult r, bool user,
                                       uint16_t number) {
    const NXLogging::ScopedContext scope(asyncCallbackContext(target.deviceId, target.requestId,
                                                              "api.device.preset_load"));
    const std::string what = std::string(user ? "User preset " : "Factory preset ") + std::to_string(number);
    if (r == HttpResult::Unreachable) {
        NXLOG_INFO()
            .deviceId(target.deviceId)
            .kv(user ? "presetNumber" : "presetIdx", number)
            .message(user ? "Connection lost after user preset load \xEF\xBF\xBD treating as possible success "
                            "(device may have changed IP)"
                          : "Connection lost after factory preset load \xEF\xBF\xBD treating as possible success "
                            "(device may have changed IP)");
        if (callbacks_.onPresetConnectionLost) {
            UnifiedDevice* unified = nullptr;
            withUnifiedDevice(target, [&](UnifiedDevice& found, kaldor::KaldorDeviceInfo*) { unified = &found; });
            callbacks_.onPresetConnectionLost(target.deviceId, ip, unified);
        }
        const std::string text = what + " applied (device reconnecting)";
        complete(target, {CommandCheckStatus::PartialSuccess, json(text), nullptr, text});
        return;
    }
    if (r != HttpResult::Success) {
        complete(target, CommandCheckResult::failure(
                             httpResultToErrorMessage(r, user ? "Load user preset" : "Load factory preset")));
        return;
    }
    gateway_.clearAllPollTimes(ip);
    complete(target, {CommandCheckStatus::Success, json(what + " loaded"), nullptr, "Update successful"});
}

CommandResult KaldorCommandRunner::loadUserPreset(const ResolvedDevice& device, const KaldorLoadUserPreset& preset) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    const auto number = gatewayNumber(preset.getPresetNumber(), kUserPresetLoadOffset);
    if (!number) return refuseNumber(device.deviceId, "user preset load", "presetNumber");
    const bool withIp = preset.presetWithIpIsSet() ? preset.isPresetWithIp() : true;
    ActionStep step;
    step.logMessage = "Loading user preset on device";
    step.logKeys = {{"presetNumber", std::to_string(*number)}, {"presetWithIp", withIp ? "1" : "0"}};
    step.call = [n = *number, withIp](const kaldor::KaldorDevice& d, const kaldor::KaldorDevice::ResultCallback& cb) {
        d.loadUserPreset(n, withIp, cb);
    };
    step.answer = [this, n = *number](const Target& target, const GatewayRef&, const std::string& ip, HttpResult r) {
        presetLoaded(target, ip, r, true, n);
    };
    return submitAction(device, DevicePropertyType::KaldorLoadUserPreset, json(preset), std::move(step));
}

CommandResult KaldorCommandRunner::loadFactoryPreset(const ResolvedDevice& device,
                                                     const KaldorLoadFactoryPreset& preset) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    const auto index = gatewayNumber(preset.getPresetIndex());
    if (!index) return refuseNumber(device.deviceId, "factory preset load", "presetIndex");
    struct Universe {
        const char* name;
        bool set;
        int32_t value;
    };
    uint16_t u[5] = {};
    const Universe universes[5] = {
        {"startUniverse", preset.startUniverseIsSet(), preset.getStartUniverse()},
        {"universeA", preset.universeAIsSet(), preset.getUniverseA()},
        {"universeB", preset.universeBIsSet(), preset.getUniverseB()},
        {"universe2", preset.universe2IsSet(), preset.getUniverse2()},
        {"universe3", preset.universe3IsSet(), preset.getUniverse3()},
    };
    for (int i = 0; i < 5; ++i) {
        const auto value = gatewayNumber(universes[i].set ? universes[i].value : 0);
        if (!value) return refuseNumber(device.deviceId, "factory preset load", universes[i].name);
        u[i] = *value;
    }
    std::string model;  // only a settings page read names the model here
    readGatewayRecord(device, [&](const kaldor::KaldorDeviceInfo* info) {
        if (info && info->settings) model = info->settings->deviceType;
    });
    const uint16_t n = *index;
    ActionStep step;
    if (model == kTq10) {
        step.logMessage = "Loading TQ10 factory preset";
        step.logKeys = {{"presetIndex", std::to_string(n)}, {"universeA", std::to_string(u[1])},
                        {"universeB", std::to_string(u[2])}};
        step.call = [n, a = u[1], b = u[2]](const kaldor::KaldorDevice& d, const kaldor::KaldorDevice::ResultCallback& cb) {
            d.loadFactoryPresetTQ10(n, a, b, cb);
        };
    } else if (model == "KALDOR TZ12" && n == 15) {
        step.logMessage = "Loading TZ12 factory preset 15";
        step.logKeys = {{"universe", std::to_string(u[0])}, {"universe2", std::to_string(u[3])},
                        {"universe3", std::to_string(u[4])}};
        step.call = [n, s = u[0], u2 = u[3], u3 = u[4]](const kaldor::KaldorDevice& d,
                                                       const kaldor::KaldorDevice::ResultCallback& cb) {
            d.loadFactoryPresetTZ12Preset16(n, s, u2, u3, cb);
        };
    } else {
        step.logMessage = "Loading factory preset";
        step.logKeys = {{"presetIndex", std::to_string(n)}, {"startUniverse", std::to_string(u[0])}};
        step.call = [n, s = u[0]](const kaldor::KaldorDevice& d, const kaldor::KaldorDevice::ResultCallback& cb) {
            d.loadFactoryPreset(n, s, cb);
        };
    }
    step.answer = [this, n](const Target& target, const GatewayRef&, const std::string& ip, HttpResult r) {
        presetLoaded(target, ip, r, false, n);
    };
    return submitAction(device, DevicePropertyType::KaldorLoadFactoryPreset, json(preset), std::move(step));
}

CommandResult KaldorCommandRunner::saveUserPreset(const ResolvedDevice& device, const KaldorSaveUserPreset& preset) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    const auto number = gatewayNumber(preset.getPresetIndex(), kUserPresetSaveOffset);
    if (!number) return refuseNumber(device.deviceId, "user preset save", "presetIndex");
    const json expected = preset;
    ActionStep step;
    step.logMessage = "Saving user preset on device";
    step.logKeys = {{"presetIndex", std::to_string(*number)}, {"name", preset.getName()}};
    step.call = [n = *number, name = preset.getName()](const kaldor::KaldorDevice& d,
                                                       const kaldor::KaldorDevice::ResultCallback& cb) {
        d.saveUserPreset(n, name, cb);
    };
    step.answer = [this, expected](const Target& target, const GatewayRef& gateway, const std::string& ip,
                                   HttpResult r) {
        finishSectionWrite(target, gateway, ip, r, "Save user preset", kaldor::KaldorEndpoint::userPresets, expected,
                           DevicePropertyType::KaldorSaveUserPreset);
    };
    return submitAction(device, DevicePropertyType::KaldorSaveUserPreset, expected, std::move(step));
}

CommandResult KaldorCommandRunner::testEmergencyCue(const ResolvedDevice& device) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    ActionStep step;
    step.logMessage = "Sending emergency cue test";
    step.inFlight = true;
    step.call = [](const kaldor::KaldorDevice& d, const kaldor::KaldorDevice::ResultCallback& cb) {
        d.testEmergencyCue(cb);
    };
    step.answer = [this](const Target& target, const GatewayRef&, const std::string&, HttpResult r) {
        if (r != HttpResult::Success) {
            complete(target, CommandCheckResult::failure(httpResultToErrorMessage(r, "Emergency cue test")));
            return;
        }
        complete(target, {CommandCheckStatus::Success, nullptr, nullptr, "Emergency cue test triggered"});
        NXLOG_INFO().deviceId(target.deviceId).message("Emergency cue test triggered");
    };
    return submitAction(device, DevicePropertyType::KaldorTestEmergencyCue, nullptr, std::move(step));
}

// --- firmware and web-interface uploads

struct KaldorCommandRunner::UploadJob {
    DevicePropertyType type = DevicePropertyType::KaldorFirmwareUpdate;
    Target target;
    std::string commandId;
    std::string fileName;
    std::shared_ptr<const Bytes> bytes;                       // the bytes forms
    std::shared_ptr<const ks::core::KaldorUploadFile> file;  // the file forms: streamed from its path
    GatewayRef gateway;

    bool firmware() const { return type == DevicePropertyType::KaldorFirmwareUpdate; }
    const char* label() const { return firmware() ? "Firmware upload" : "Web interface upload"; }
    const char* kind() const { return firmware() ? "Firmware" : "Web interface"; }
    uint64_t size() const { return file ? file->size : bytes ? bytes->size() : 0; }
};

namespace {

// Why a spooled image cannot be streamed as the record describes it; nothing when it can.
std::optional<std::string> uploadFileRefusal(const ks::core::KaldorUploadFile* file) {
    if (!file || file->size == 0 || file->filename.empty()) return "no file, no name or no bytes";
    if (file->size > KaldorCommandRunner::kMaxFileImage) return "larger than 1 GiB";
    std::error_code error;
    const auto status = std::filesystem::status(file->path, error);
    if (error || !std::filesystem::is_regular_file(status)) return "not a regular file";
    const auto size = std::filesystem::file_size(file->path, error);
    if (error || size != file->size) return "its size differs from the upload's";
    return std::nullopt;
}

}  // namespace

CommandResult KaldorCommandRunner::submitUpload(const ResolvedDevice& device, UploadJob job,
                                                const std::optional<std::string>& requestId, Completion onComplete) {
    Command c = makeKaldorCommand(device, job.type, nullptr, json{{"filename", job.fileName}}, 180, requestId);
    if (onComplete) c.onComplete = std::move(onComplete);
    job.target = targetOf(device, c);
    job.commandId = c.commandId;
    job.gateway = device.kaldorDevice;
    // The send step hands the image over to the exchange: after the answer, or when the gateway's work
    // is cancelled, nothing keeps the spooled file any longer (the command may stay open for the
    // gateway's confirmation).
    // The command may wait 180 s for the gateway's confirmation: it holds the gateway weakly, so a removed
    // gateway (and the spooled file its cancelled work held) is freed at once.
    auto pending = std::make_shared<UploadJob>(std::move(job));
    c.send = [this, pending] {
        const auto running = std::make_shared<const UploadJob>(std::move(*pending));
        const auto gateway = running->gateway.lock();
        if (!gateway) {
            uploadDone(running, HttpResult::Unreachable, false);
            return std::expected<void, CommandError>();
        }
        const auto transferred = std::make_shared<std::atomic<bool>>(false);
        NXLOG_INFO()
            .deviceId(running->target.deviceId)
            .requestId(running->target.requestId)
            .message(std::string("Uploading ") + (running->firmware() ? "firmware" : "web interface") + " (" +
                     std::to_string(running->size()) + " bytes) to Kaldor device " + running->target.deviceId +
                     " at " + gateway->ipAddress());
        gateway->setTimeout(120000);
        auto progress = [this, target = running->target, kind = std::string(running->kind()),
                         transferred](uint64_t sent, uint64_t total) {
            NXLOG_DEBUG()
                .deviceId(target.deviceId)
                .requestId(target.requestId)
                .kv("bytesTransferred", sent)
                .kv("totalBytes", total)
                .message(kind + " upload progress");
            if (total >= 1 && sent >= total) transferred->store(true);
            if (callbacks_.onUploadProgress) callbacks_.onUploadProgress(target.requestId, sent, total);
        };
        auto done = [this, running, transferred](HttpResult r) { uploadDone(running, r, transferred->load()); };
        const bool firmware = running->firmware();
        if (running->file) {
            const std::string path = running->file->path.string();
            if (firmware) gateway->uploadFirmwareFile(path, running->fileName, progress, done);
            else gateway->uploadWebInterfaceFile(path, running->fileName, progress, done);
        } else if (firmware) {
            gateway->uploadFirmware(*running->bytes, running->fileName, progress, done);
        } else {
            gateway->uploadWebInterface(*running->bytes, running->fileName, progress, done);
        }
        return std::expected<void, CommandError>();
    };
    return coordinator_.submit(withSendTimeVerdict(std::move(c)));
}

void KaldorCommandRunner::uploadDone(const std::shared_ptr<const UploadJob>& job, HttpResult raw, bool transferred) {
    const Target& target = job->target;
    const NXLogging::ScopedContext scope(asyncCallbackContext(target.deviceId, target.requestId, operationName(job->type)));
    // Back to the manager's limit: the upload's long one would otherwise govern every later read.
    if (const auto gateway = job->gateway.lock()) gateway->setTimeout(uint32_t(gateway_.requestTimeout().count()));
    // A gateway that goes silent after taking every byte may be applying the image already.
    const HttpResult result = raw == HttpResult::Unreachable && transferred ? HttpResult::Timeout : raw;
    if (job->firmware()) {
        NXLOG_INFO()
            .deviceId(target.deviceId)
            .message("Firmware upload completion for " + target.deviceId + " filename='" + job->fileName +
                     "' rawResult=" + httpResultToErrorMessage(raw, "Firmware upload") +
                     " uploadCompleted=" + (transferred ? "true" : "false") +
                     " normalizedResult=" + httpResultToErrorMessage(result, "Firmware upload"));
    }
    if (result != HttpResult::Success && result != HttpResult::Timeout) {
        const std::string message = httpResultToErrorMessage(raw, job->label());
        NXLOG_WARNING()
            .deviceId(target.deviceId)
            .errorMessage(message)
            .message(std::string(job->kind()) + " upload failed");
        if (!keptDuringSend(job->commandId, CommandCheckResult::failure(message)))
            (void)coordinator_.completeById(job->commandId, CommandCheckResult::failure(message));
        return;
    }
    NXLOG_INFO()
        .deviceId(target.deviceId)
        .message(std::string(job->kind()) + " '" + job->fileName + "' " +
                 (result == HttpResult::Success ? "accepted" : "timed out after upload") + " for " + target.deviceId +
                 ", waiting for confirmation");
    if (callbacks_.onUploadAccepted) {
        callbacks_.onUploadAccepted(target.deviceId, job->type, target.requestId, job->commandId, result, job->fileName);
        return;  // the device controller completes the command once the gateway confirms
    }
    if (result == HttpResult::Timeout) {
        const CommandCheckResult verdict{CommandCheckStatus::Timeout, nullptr, nullptr,
                                         httpResultToErrorMessage(HttpResult::Timeout, job->label())};
        if (!keptDuringSend(job->commandId, verdict)) (void)coordinator_.completeById(job->commandId, verdict);
    }
}

namespace {

CommandResult refuseBytes(const std::string& deviceId, bool firmware, const std::vector<uint8_t>& data) {
    if (data.empty()) {
        NXLOG_WARNING().deviceId(deviceId).message(firmware ? "Empty firmware data" : "Empty web interface data");
        return refused(DeviceError::InvalidParameter);
    }
    NXLOG_WARNING()
        .deviceId(deviceId)
        .kv("bytes", uint64_t(data.size()))
        .message(firmware ? "Firmware image too large to send from memory"
                          : "Web interface image too large to send from memory");
    return refused(DeviceError::InvalidParameter);
}

}  // namespace

CommandResult KaldorCommandRunner::uploadFirmware(const ResolvedDevice& device, const Bytes& data,
                                                  const std::string& fileName,
                                                  const std::optional<std::string>& requestId) {
    return uploadFirmware(device, data, fileName, requestId, Completion{});
}

CommandResult KaldorCommandRunner::uploadWebInterface(const ResolvedDevice& device, const Bytes& data,
                                                      const std::string& fileName,
                                                      const std::optional<std::string>& requestId) {
    return uploadWebInterface(device, data, fileName, requestId, Completion{});
}

CommandResult KaldorCommandRunner::uploadFirmware(const ResolvedDevice& device, const Bytes& data,
                                                  const std::string& fileName,
                                                  const std::optional<std::string>& requestId, Completion onComplete) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    if (data.empty() || data.size() > kMaxBytesImage) return refuseBytes(device.deviceId, true, data);
    UploadJob job;
    job.type = DevicePropertyType::KaldorFirmwareUpdate;
    job.fileName = fileName;
    job.bytes = std::make_shared<const Bytes>(data);
    return submitUpload(device, std::move(job), requestId, std::move(onComplete));
}

CommandResult KaldorCommandRunner::uploadWebInterface(const ResolvedDevice& device, const Bytes& data,
                                                      const std::string& fileName,
                                                      const std::optional<std::string>& requestId,
                                                      Completion onComplete) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    if (data.empty() || data.size() > kMaxBytesImage) return refuseBytes(device.deviceId, false, data);
    UploadJob job;
    job.type = DevicePropertyType::KaldorWebInterfaceUpdate;
    job.fileName = fileName;
    job.bytes = std::make_shared<const Bytes>(data);
    return submitUpload(device, std::move(job), requestId, std::move(onComplete));
}

CommandResult KaldorCommandRunner::uploadFirmware(const ResolvedDevice& device,
                                                  std::shared_ptr<const ks::core::KaldorUploadFile> file,
                                                  const std::optional<std::string>& requestId) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    if (const auto why = uploadFileRefusal(file.get())) {
        NXLOG_WARNING().deviceId(device.deviceId).kv("reason", *why).message("Invalid firmware file for device " + device.deviceId);
        return refused(DeviceError::InvalidParameter);
    }
    UploadJob job;
    job.type = DevicePropertyType::KaldorFirmwareUpdate;
    job.fileName = file->filename;
    job.file = std::move(file);
    return submitUpload(device, std::move(job), requestId, Completion{});
}

CommandResult KaldorCommandRunner::uploadWebInterface(const ResolvedDevice& device,
                                                      std::shared_ptr<const ks::core::KaldorUploadFile> file,
                                                      const std::optional<std::string>& requestId) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    if (const auto why = uploadFileRefusal(file.get())) {
        NXLOG_WARNING()
            .deviceId(device.deviceId)
            .kv("reason", *why)
            .message("Invalid web interface file for device " + device.deviceId);
        return refused(DeviceError::InvalidParameter);
    }
    UploadJob job;
    job.type = DevicePropertyType::KaldorWebInterfaceUpdate;
    job.fileName = file->filename;
    job.file = std::move(file);
    return submitUpload(device, std::move(job), requestId, Completion{});
}

#undef KALDOR_LAY
