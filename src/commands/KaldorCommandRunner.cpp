#include "commands/KaldorRunnerSupport.h"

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

Target targetOf(const ResolvedDevice& device, const Command& c) {
    return Target{c.deviceId, c.requestId, device.networkManagers, c.commandId};
}

json settingsActual(const kaldor::DeviceSettings& settings, const kaldor::KaldorDeviceInfo& info) {
    return json(kaldor::toRest(settings, kaldor::switchAreasOf(info)));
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

bool KnownSections::holds(kaldor::KaldorEndpoint section) const {
    using E = kaldor::KaldorEndpoint;
    switch (section) {
    case E::settings: return settings.has_value();
    case E::dmxPorts: return dmxPorts.has_value();
    case E::dmxInputs: return dmxInputs.has_value();
    case E::dmxMerge: return dmxMerge.has_value();
    case E::cues: return cues.has_value();
    case E::remoteInputs: return remoteInputs.has_value();
    case E::remoteInputSettings: return remoteInputSettings.has_value();
    case E::outputPorts: return outputSource.has_value() && outputPorts.has_value();
    case E::emergencyCue: return emergencyCue.has_value();
    default: return true;  // no write lays itself over any other section
    }
}

KnownSections knownSections(const ResolvedDevice& device) {
    return knownSections(Target{device.deviceId, {}, device.networkManagers, {}});
}

KnownSections knownSections(const Target& target) {
    KnownSections known;
    if (!target.managers) return known;
    withUnifiedDevice(target, [&](UnifiedDevice&, kaldor::KaldorDeviceInfo* info) {
        if (!info) return;
        known.settings = info->settings;
        known.dmxPorts = info->dmxPorts;
        known.dmxInputs = info->dmxInputs;
        known.dmxMerge = info->dmxMerge;
        known.cues = info->cues;
        known.remoteInputs = info->remoteInputs;
        known.remoteInputSettings = info->remoteInputSettings;
        known.outputSource = info->outputSource;
        known.outputPorts = info->outputPorts;
        known.emergencyCue = info->emergencyCue;
        known.recordDeviceType = info->deviceType;
    });
    return known;
}

namespace {

const char* sectionReadName(kaldor::KaldorEndpoint section) {
    using E = kaldor::KaldorEndpoint;
    switch (section) {
    case E::settings: return "Settings read";
    case E::dmxPorts: return "DMX ports read";
    case E::dmxInputs: return "DMX inputs read";
    case E::dmxMerge: return "DMX merge read";
    case E::cues: return "Cues read";
    case E::remoteInputs: return "Remote inputs read";
    case E::remoteInputSettings: return "Remote input settings read";
    case E::outputPorts: return "Output ports read";
    case E::emergencyCue: return "Emergency cue read";
    default: return "Section read";
    }
}

// One section read into `known` and the record, then `next` with its result.
template <class Record>
void readSectionInto(const Target& target, const kaldor::KaldorDevice& device, Fetch<Record> fetch,
                     std::optional<Record> KnownSections::*knownField,
                     std::optional<Record> kaldor::KaldorDeviceInfo::*recordField,
                     const std::shared_ptr<KnownSections>& known, std::function<void(HttpResult)> next) {
    (device.*fetch)([target, knownField, recordField, known, next = std::move(next)](HttpResult r, const Record& read) {
        if (r == HttpResult::Success) {
            (*known).*knownField = read;
            withUnifiedDevice(target, [&](UnifiedDevice&, kaldor::KaldorDeviceInfo* info) {
                if (info) (*info).*recordField = read;
            });
        }
        next(r);
    });
}

}  // namespace

CommandCheckResult sectionReadFailure(HttpResult result, kaldor::KaldorEndpoint section) {
    return CommandCheckResult::failure(httpResultToErrorMessage(result, sectionReadName(section)));
}

void readMissingSections(const Target& target, const std::weak_ptr<kaldor::KaldorDevice>& gateway,
                         std::shared_ptr<KnownSections> known, std::vector<kaldor::KaldorEndpoint> needs,
                         std::function<void(HttpResult, kaldor::KaldorEndpoint)> done) {
    using E = kaldor::KaldorEndpoint;
    while (!needs.empty() && known->holds(needs.front())) needs.erase(needs.begin());
    if (needs.empty()) {
        done(HttpResult::Success, E::settings);
        return;
    }
    const E section = needs.front();
    needs.erase(needs.begin());
    const auto device = gateway.lock();
    if (!device) {
        done(HttpResult::Unreachable, section);
        return;
    }
    auto next = [target, gateway, known, needs, done, section](HttpResult r) {
        if (r != HttpResult::Success) {
            done(r, section);
            return;
        }
        readMissingSections(target, gateway, known, needs, done);
    };
    using K = KnownSections;
    using R = kaldor::KaldorDeviceInfo;
    switch (section) {
    case E::settings:
        readSectionInto(target, *device, &kaldor::KaldorDevice::getSettings, &K::settings, &R::settings, known, next);
        return;
    case E::dmxPorts:
        readSectionInto(target, *device, &kaldor::KaldorDevice::getDmxPorts, &K::dmxPorts, &R::dmxPorts, known, next);
        return;
    case E::dmxInputs:
        // That model keeps its inputs on another page (its settings, when needed too, are read first).
        readSectionInto(target, *device,
                        known->deviceType() == kTq10 ? &kaldor::KaldorDevice::getDmxInputsTQ10
                                                     : &kaldor::KaldorDevice::getDmxInputs,
                        &K::dmxInputs, &R::dmxInputs, known, next);
        return;
    case E::dmxMerge:
        readSectionInto(target, *device, &kaldor::KaldorDevice::getDmxMerge, &K::dmxMerge, &R::dmxMerge, known, next);
        return;
    case E::cues:
        readSectionInto(target, *device, &kaldor::KaldorDevice::getCues, &K::cues, &R::cues, known, next);
        return;
    case E::remoteInputs:
        readSectionInto(target, *device, &kaldor::KaldorDevice::getRemoteInputs, &K::remoteInputs, &R::remoteInputs,
                        known, next);
        return;
    case E::remoteInputSettings:
        readSectionInto(target, *device, &kaldor::KaldorDevice::getRemoteInputSettings, &K::remoteInputSettings,
                        &R::remoteInputSettings, known, next);
        return;
    case E::outputPorts: {
        // The source first, then the ports: a port write may carry either.
        auto ports = [target, gateway, known, next](HttpResult r) {
            const auto again = gateway.lock();
            if (r != HttpResult::Success || !again) {
                next(r != HttpResult::Success ? r : HttpResult::Unreachable);
                return;
            }
            readSectionInto(target, *again, &kaldor::KaldorDevice::getOutputPorts, &K::outputPorts, &R::outputPorts,
                            known, next);
        };
        if (known->outputSource) {
            ports(HttpResult::Success);
            return;
        }
        readSectionInto(target, *device, &kaldor::KaldorDevice::getOutputSource, &K::outputSource, &R::outputSource,
                        known, ports);
        return;
    }
    case E::emergencyCue:
        readSectionInto(target, *device, &kaldor::KaldorDevice::getEmergencyCue, &K::emergencyCue, &R::emergencyCue,
                        known, next);
        return;
    default:
        readMissingSections(target, gateway, known, needs, done);
        return;
    }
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
    // False when the coordinator already ended the command (its time-out): nothing more to do.
    (void)coordinator_.completeById(id, final);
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
            // Past the command's limit a retry is not sent, and the coordinator has ended the command
            // with its time-out: nothing is tried again, and nothing is logged as if the gateway failed.
            if ((r == HttpResult::Unreachable || r == HttpResult::Timeout) && retriesLeft >= 1 &&
                !kaldor::exchangeDeadlinePassed()) {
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
                // No such cue (none named, or one the gateway does not list): a mismatch with a null actual
                // value on either path, never an empty object.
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
        // Released by its id: the gateway answers from, and is tracked at, its new address by then.
        const std::uint64_t mark = gateway_.markCommandInFlight(oldIp, std::chrono::seconds(kShortTimeoutSeconds));
        gateway->setRequestId(target.requestId);
        gateway->setIpConfig(wire, [this, target, oldIp, mark, newIp = wire.ipAddress, config](HttpResult r) {
            const NXLogging::ScopedContext scope(asyncCallbackContext(target.deviceId, target.requestId,
                                                                      kPropertyChange));
            gateway_.releaseCommandMark(mark);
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
