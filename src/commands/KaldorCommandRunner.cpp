#include "commands/KaldorRunnerSupport.h"

#include "commands/ArtNetCompletion.h"
#include "foundation/NXSystemTimeInterface.h"
#include "kaldor/ExchangeDeadline.h"

namespace kaldor_runner {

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

namespace {

bool isUpload(DevicePropertyType type) {
    return type == DevicePropertyType::KaldorFirmwareUpdate || type == DevicePropertyType::KaldorWebInterfaceUpdate;
}

}  // namespace

Command makeKaldorCommand(const ResolvedDevice& device, DevicePropertyType type, json previous, json expected,
                          int timeoutSeconds, const std::optional<std::string>& requestId) {
    Command c;
    // One gateway's commands in turn (an upload's long wait for the gateway's confirmation excepted).
    if (!isUpload(type)) c.dispatchKey = "kaldor:" + device.deviceId;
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
    // The command's exchanges end by its deadline, which starts with the send: the coordinator stamps the
    // same one from the same time source. An upload's exchanges keep their own limits: its command also
    // waits for the gateway's confirmation, which the device controller times.
    std::optional<int64_t> limitUs;
    if (!isUpload(c.propertyType)) limitUs = c.timeout * 1000;
    c.send = [send = std::move(c.send), slot, requestId = c.requestId, commandId = c.commandId, limitUs] {
        std::optional<int64_t> deadline;
        if (limitUs) deadline = NXSystemTimeInterface::current().getMonotonicTimeInMicroseconds() + *limitUs;
        const kaldor::ExchangeDeadlineScope scope(deadline);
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

// The gateway runner's writes that can change what the gateway's Art-Net node reports.
bool changesArtNetFace(DevicePropertyType type) {
    switch (type) {
    case DevicePropertyType::KaldorSettings:
    case DevicePropertyType::KaldorDmxPorts:
    case DevicePropertyType::KaldorDmxInputs:
    case DevicePropertyType::KaldorDmxMerge:
    case DevicePropertyType::KaldorOutputPorts:
    case DevicePropertyType::KaldorLoadUserPreset:
    case DevicePropertyType::KaldorLoadFactoryPreset:
        return true;
    default:
        return false;
    }
}

// The verdict of a command held for the Art-Net face: the one kept during the send when the command
// starts, else the one complete() handed over, offered on every hook.
struct HandedVerdict final : CommandCompletionPolicy {
    HandedVerdict(std::unique_ptr<CommandCompletionPolicy> sendTime,
                  std::shared_ptr<std::optional<CommandCheckResult>> slot)
        : sendTime(std::move(sendTime)), slot(std::move(slot)) {}
    std::optional<CommandCheckResult> onStart() override {
        auto kept = sendTime->onStart();
        return kept ? kept : *slot;
    }
    std::optional<CommandCheckResult> onArtPollReply(const ArtPollReplyMembers&) override { return *slot; }
    std::optional<CommandCheckResult> onTick(std::chrono::microseconds) override { return *slot; }
    std::optional<CommandCheckResult> onTimeout() override { return *slot; }
    std::unique_ptr<CommandCompletionPolicy> sendTime;
    std::shared_ptr<std::optional<CommandCheckResult>> slot;
};

Target targetOf(const ResolvedDevice& device, const Command& c) {
    return Target{c.deviceId, c.requestId, device.networkManagers, c.commandId};
}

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

void logRefusal(const std::string& deviceId, const char* what, const std::string& field) {
    NXLOG_WARNING()
        .event(kPropertyChange)
        .status(ks::logging::Status::rejected)
        .deviceId(deviceId)
        .kv("field", field)
        .message(std::string("Kaldor ") + what + " refused: value outside the gateway's field");
}

}  // namespace kaldor_runner

using namespace kaldor_runner;

void KaldorCommandRunner::complete(const Target& target, const CommandCheckResult& verdict) {
    const std::string& id = target.commandId.empty() ? target.requestId : target.commandId;
    // A step runs under its command's deadline. Past it the verdict is the command's own time-out, as the
    // coordinator gives it at its next pass: an exchange cut at the limit, or one not sent after it,
    // is not the gateway's answer.
    static const CommandCheckResult kTimedOut{CommandCheckStatus::Timeout, nullptr, nullptr, "Command timed out"};
    CommandCheckResult final = kaldor::exchangeDeadlinePassed() ? kTimedOut : verdict;
    if (target.previousRead && *target.previousRead && !final.previous) final.previous = **target.previousRead;
    if (keptDuringSend(id, final)) return;
    std::shared_ptr<std::optional<CommandCheckResult>> held;
    {
        const std::lock_guard lock(heldMutex_);
        if (const auto found = heldVerdicts_.find(id); found != heldVerdicts_.end()) held = found->second.lock();
    }
    if (held) {
        // Handed on by the command's policy at the coordinator's next pass, which asks the Art-Net face.
        if (!*held) *held = final;
        return;
    }
    // False when the coordinator already ended the command (its time-out): nothing more to do.
    (void)coordinator_.completeById(id, final);
}
CommandResult KaldorCommandRunner::submitCommand(const ResolvedDevice& device, Command c) {
    c = withSendTimeVerdict(std::move(c));
    std::optional<IPv4> node;
    if (changesArtNetFace(c.propertyType)) {
        withUnifiedDevice(targetOf(device, c), [&](UnifiedDevice& unified, kaldor::KaldorDeviceInfo*) {
            if (unified.supportsProtocol(UnifiedDevice::ARTNET) && unified.getId().getIp() != IPv4{})
                node = unified.getId().getIp();
        });
    }
    if (!node) return coordinator_.submit(std::move(c));
    auto slot = std::make_shared<std::optional<CommandCheckResult>>();
    OtherFaceRefreshCompletion::Refresh refresh = [this, deviceId = c.deviceId,
                                                   requestId = c.requestId](std::function<void()> done) {
        // Looked up when the verdict is in: whoever installed the callbacks may have taken them back since.
        if (!callbacks_.askArtNetFace || !callbacks_.askArtNetFace(deviceId, requestId)) done();
    };
    c.completion = std::make_unique<OtherFaceRefreshCompletion>(
        std::make_unique<HandedVerdict>(std::move(c.completion), slot), std::move(refresh),
        std::chrono::milliseconds(kArtNetFaceRefreshLimitMs), true);
    c.artNetTarget = node;
    const std::string commandId = c.commandId;
    c.onComplete = [this, commandId, then = std::move(c.onComplete)](const CommandCheckResult& verdict) {
        {
            const std::lock_guard lock(heldMutex_);
            heldVerdicts_.erase(commandId);
        }
        if (then) then(verdict);
    };
    {
        const std::lock_guard lock(heldMutex_);
        heldVerdicts_[commandId] = slot;
    }
    CommandResult submitted = coordinator_.submit(std::move(c));
    if (!submitted) {
        const std::lock_guard lock(heldMutex_);
        heldVerdicts_.erase(commandId);
    }
    return submitted;
}

// --- settings

CommandResult KaldorCommandRunner::setSettings(const ResolvedDevice& device, const KaldorDeviceSettingsUpdate& update,
                                               const std::optional<std::string>& requestId) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    const auto known = std::make_shared<KnownSections>(knownSections(device));
    // The form carries every setting: what the request leaves out keeps the gateway's value, read first
    // when the record has none (the form of the model that carries the PIN also follows that page).
    kaldor::DeviceSettings probe = known->settings.value_or(kaldor::DeviceSettings{});
    if (const auto bad = laySettings(update, probe)) {
        NXLOG_WARNING()
            .event(kPropertyChange)
            .status(ks::logging::Status::rejected)
            .deviceId(device.deviceId)
            .kv("field", *bad)
            .message("Kaldor settings update refused: value outside the gateway's field");
        return refused(DeviceError::InvalidParameter);
    }
    // The activity entry shows both values in the API's keys (the request's): the settings alone, without
    // the switch areas the client record also carries.
    const auto restSettings = [](const kaldor::DeviceSettings& settings) {
        json rest = kaldor::toRest(settings, kaldor::SwitchAreas{});
        rest.erase("tk8");
        return rest;
    };
    // Unread settings have no previous value yet: the one the gateway serves is read before the write and
    // reported then, never the defaults.
    const bool unread = !known->settings;
    json previous = unread ? json(nullptr) : restSettings(*known->settings);
    json expected = update;
    Command c = makeKaldorCommand(device, DevicePropertyType::KaldorSettings, std::move(previous), expected,
                                  kShortTimeoutSeconds, requestId);
    Target commandTarget = targetOf(device, c);
    if (unread) commandTarget.previousRead = std::make_shared<std::optional<json>>();
    c.send = [this, target = commandTarget, gateway = device.kaldorDevice, known, update, expected, restSettings] {
        // Laid over the sections as they stand now: a write queued behind another keeps what it changed.
        *known = knownSections(target);
        readMissingSections(target, gateway, known, {kaldor::KaldorEndpoint::settings},
                            [this, target, weak = GatewayRef(gateway), known, update, expected, restSettings](
                                HttpResult read, kaldor::KaldorEndpoint section) {
            if (read != HttpResult::Success) {
                complete(target, sectionReadFailure(read, section));
                return;
            }
            const auto gateway = weak.lock();
            if (!gateway) {
                complete(target, CommandCheckResult::failure(httpResultToErrorMessage(HttpResult::Unreachable,
                                                                                      "Settings update")));
                return;
            }
            if (target.previousRead && !*target.previousRead) *target.previousRead = restSettings(*known->settings);
            kaldor::DeviceSettings wire = *known->settings;
            (void)laySettings(update, wire);  // its values were checked when the write was submitted
            json readBackExpected = expected;
            if (readBackExpected.is_object() && wire.deviceType != kTq10) {
                // Only that model serves its PIN on the settings page: the others would never read back equal.
                readBackExpected.erase("pinMode");
                readBackExpected.erase("pinNumber");
            }
            NXLOG_INFO()
                .event(kPropertyChange)
                .status(ks::logging::Status::requested)
                .deviceId(target.deviceId)
                .requestId(target.requestId)
                .message("Sending Kaldor settings update");
            const std::string gatewayIp = gateway->ipAddress();
            gateway->setSettings(wire, [this, target, weak, gatewayIp, readBackExpected](HttpResult r) {
                if (r != HttpResult::Success) {
                    complete(target, CommandCheckResult::failure(httpResultToErrorMessage(r, "Settings update")));
                    return;
                }
                gateway_.clearPollTime(gatewayIp, kaldor::KaldorEndpoint::settings);
                verifySettingsUpdate(target, weak, readBackExpected);
            });
        });
        return std::expected<void, CommandError>();
    };
    return submitCommand(device, std::move(c));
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
