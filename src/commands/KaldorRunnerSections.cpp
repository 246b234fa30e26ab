#include "commands/KaldorRunnerSupport.h"

using namespace kaldor_runner;

// --- the shared pieces of the section writes

namespace {

// A client universe as the gateway stores it: one lower when the offset applies and the value is not 0.
// A value outside 16 bits comes back as -1, which no gateway field takes.
int64_t universeToGateway(int64_t value, bool offsetApplies) {
    if (value < 0 || value > 65535) return -1;
    return offsetApplies && value != 0 ? value - 1 : value;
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
CommandResult KaldorCommandRunner::submitLaidWrite(const ResolvedDevice& device, DevicePropertyType type,
                                                   json previous, json expected, std::shared_ptr<KnownSections> known,
                                                   std::vector<kaldor::KaldorEndpoint> needs,
                                                   std::function<Record(const KnownSections&)> lay,
                                                   const char* logMessage, const char* action,
                                                   kaldor::KaldorEndpoint section, Write write) {
    Command c = makeKaldorCommand(device, type, std::move(previous), expected, kShortTimeoutSeconds, std::nullopt);
    c.send = [this, target = targetOf(device, c), gateway = device.kaldorDevice, known = std::move(known),
              needs = std::move(needs), lay = std::move(lay), expected, logMessage, action, section, type, write] {
        // Laid over the sections as they stand now: a write queued behind another keeps what it changed.
        *known = knownSections(target);
        readMissingSections(target, gateway, known, needs,
                            [this, target, weak = GatewayRef(gateway), known, lay, expected, logMessage, action,
                             section, type, write](HttpResult read, kaldor::KaldorEndpoint missing) {
            if (read != HttpResult::Success) {
                complete(target, sectionReadFailure(read, missing));
                return;
            }
            const auto gateway = weak.lock();
            if (!gateway) {
                finishSectionWrite(target, weak, {}, HttpResult::Unreachable, action, section, expected, type);
                return;
            }
            logSending(target, logMessage);
            ((*gateway).*write)(lay(*known), [this, target, weak, ip = gateway->ipAddress(), expected, action, section,
                                              type](HttpResult r) {
                finishSectionWrite(target, weak, ip, r, action, section, expected, type);
            });
        });
        return std::expected<void, CommandError>();
    };
    return submitCommand(device, std::move(c));
}

template <class Record, class Write>
CommandResult KaldorCommandRunner::submitSectionWrite(const ResolvedDevice& device, DevicePropertyType type,
                                                      json previous, json expected, Record wire,
                                                      const char* logMessage, const char* action,
                                                      kaldor::KaldorEndpoint section, Write write) {
    return submitLaidWrite<Record>(
        device, type, std::move(previous), std::move(expected), std::make_shared<KnownSections>(), {},
        [wire = std::move(wire)](const KnownSections&) { return wire; }, logMessage, action, section, write);
}

template <class Record>
CommandResult KaldorCommandRunner::submitLaidListWrite(
    const ResolvedDevice& device, DevicePropertyType type, json previous, json expected,
    std::shared_ptr<KnownSections> known, std::vector<kaldor::KaldorEndpoint> needs,
    std::function<std::vector<std::pair<uint64_t, Record>>(const KnownSections&)> lay, const char* logMessage,
    const char* action, kaldor::KaldorEndpoint section,
    void (kaldor::KaldorDevice::*post)(std::uint64_t, const Record&, const kaldor::KaldorDevice::ResultCallback&) const) {
    // A request that changes nothing needs nothing read.
    if (lay(*known).empty()) needs.clear();
    Command c = makeKaldorCommand(device, type, std::move(previous), expected, kShortTimeoutSeconds, std::nullopt);
    c.send = [this, target = targetOf(device, c), gateway = device.kaldorDevice, known = std::move(known),
              needs = std::move(needs), lay = std::move(lay), expected, logMessage, action, section, type, post] {
        // Laid over the sections as they stand now: a write queued behind another keeps what it changed.
        *known = knownSections(target);
        readMissingSections(target, gateway, known, needs,
                            [this, target, weak = GatewayRef(gateway), known, lay, expected, logMessage, action,
                             section, type, post](HttpResult read, kaldor::KaldorEndpoint missing) {
            if (read != HttpResult::Success) {
                complete(target, sectionReadFailure(read, missing));
                return;
            }
            const auto changed = std::make_shared<const std::vector<std::pair<uint64_t, Record>>>(lay(*known));
            if (changed->empty()) {
                complete(target, {CommandCheckStatus::Success, nullptr, nullptr, "Update successful"});
                return;
            }
            const auto gateway = weak.lock();
            if (!gateway) {
                finishSectionWrite(target, weak, {}, HttpResult::Unreachable, action, section, expected, type);
                return;
            }
            logSending(target, logMessage);
            postInTurn<Record>(weak, changed, 0, post,
                               [this, target, weak, ip = gateway->ipAddress(), expected, action, section,
                                type](HttpResult r) { finishSectionWrite(target, weak, ip, r, action, section, expected, type); });
        });
        return std::expected<void, CommandError>();
    };
    return submitCommand(device, std::move(c));
}

template <class Record>
CommandResult KaldorCommandRunner::submitListWrite(
    const ResolvedDevice& device, DevicePropertyType type, json previous, json expected,
    std::shared_ptr<const std::vector<std::pair<uint64_t, Record>>> changed, const char* logMessage,
    const char* action, kaldor::KaldorEndpoint section,
    void (kaldor::KaldorDevice::*post)(std::uint64_t, const Record&, const kaldor::KaldorDevice::ResultCallback&) const) {
    return submitLaidListWrite<Record>(
        device, type, std::move(previous), std::move(expected), std::make_shared<KnownSections>(), {},
        [changed = std::move(changed)](const KnownSections&) { return *changed; }, logMessage, action, section, post);
}

// --- DMX ports, inputs and merger

namespace {

using DmxPortPairs = std::vector<std::pair<uint64_t, kaldor::DmxPort>>;
using DmxInputPairs = std::vector<std::pair<uint64_t, kaldor::DmxInput>>;

// The changed ports laid over the known ones (start values where none is known).
DmxPortPairs layDmxPorts(const std::vector<org::openapitools::server::model::KaldorDmxPortUpdate>& ports,
                         const KnownSections& known, FieldLayer& layer) {
    const bool base = known.universeBase();
    const std::vector<kaldor::DmxPort> cached = known.dmxPorts.value_or(std::vector<kaldor::DmxPort>{});
    DmxPortPairs changed;
    for (size_t i = 0; i < ports.size(); ++i) {
        const auto& u = ports[i];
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
        changed.emplace_back(i, std::move(port));
    }
    return changed;
}

DmxInputPairs layDmxInputs(const std::vector<org::openapitools::server::model::KaldorDmxInputUpdate>& inputs,
                           const KnownSections& known, FieldLayer& layer) {
    const bool base = known.universeBase();
    const std::vector<kaldor::DmxInput> cached = known.dmxInputs.value_or(std::vector<kaldor::DmxInput>{});
    DmxInputPairs changed;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const auto& u = inputs[i];
        if (!ks::kaldor_model::hasAnyFieldSet(u)) continue;
        // Merged in the client's numbering (the known input shown one higher where the offset applies),
        // then lowered as a whole. The known priority is kept: the client record has none, and a write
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
        changed.emplace_back(i + 1, std::move(input));
    }
    return changed;
}

kaldor::DmxMerge layDmxMerge(const org::openapitools::server::model::KaldorDmxMergeUpdate& merge,
                             const KnownSections& known, FieldLayer& layer) {
    kaldor::DmxMerge wire = known.dmxMerge.value_or(kaldor::DmxMerge{});
    KALDOR_LAY(layer, merge, MergeMode, mergeMode, wire.mergeMode);
    KALDOR_LAY(layer, merge, BackupTime, backupTime, wire.backupTime);
    KALDOR_LAY(layer, merge, RestoreTime, restoreTime, wire.restoreTime);
    KALDOR_LAY(layer, merge, FrameRate, frameRate, wire.frameRate);
    KALDOR_LAY(layer, merge, OffsetAddr, offsetAddr, wire.offsetAddr);
    KALDOR_LAY(layer, merge, RangeFrom, rangeFrom, wire.rangeFrom);
    KALDOR_LAY(layer, merge, RangeTo, rangeTo, wire.rangeTo);
    return wire;
}

// Every input is sent whole, so it is laid over the known input of the same index: a request that names
// only the action must not zero the trigger source. The request's indexes were checked before.
std::vector<kaldor::RemoteInput> layRemoteInputs(
    const std::vector<org::openapitools::server::model::KaldorRemoteInputUpdate>& inputs, const KnownSections& known,
    FieldLayer& layer) {
    const bool base = known.universeBase();
    const bool sendLevelModel = known.deviceType().find("TW3305R") != std::string::npos;
    const std::vector<kaldor::RemoteInput> cached = known.remoteInputs.value_or(std::vector<kaldor::RemoteInput>{});
    std::vector<kaldor::RemoteInput> wire;
    for (const auto& u : inputs) {
        kaldor::RemoteInput input;
        for (const kaldor::RemoteInput& seen : cached)
            if (int64_t(seen.index) == int64_t(u.getIndex())) input = seen;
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
    return wire;
}

kaldor::RemoteInputSettings layRemoteInputSettings(
    const org::openapitools::server::model::KaldorRemoteInputSettingsUpdate& settings, const KnownSections& known,
    FieldLayer& layer) {
    kaldor::RemoteInputSettings wire = known.remoteInputSettings.value_or(kaldor::RemoteInputSettings{});
    KALDOR_LAY(layer, settings, InputPriority, inputPriority, wire.inputPriority);
    return wire;
}

kaldor::EmergencyCue layEmergencyCue(const org::openapitools::server::model::KaldorEmergencyCueUpdate& cue,
                                     const KnownSections& known, FieldLayer& layer) {
    kaldor::EmergencyCue wire = known.emergencyCue.value_or(kaldor::EmergencyCue{});  // a partial request keeps the rest
    KALDOR_LAY(layer, cue, CueNumber, cueNumber, wire.cueNumber);
    KALDOR_LAY(layer, cue, Action, action, wire.action);
    KALDOR_LAY(layer, cue, SendValue, sendValue, wire.sendValue);
    KALDOR_LAY(layer, cue, FadeOffTime, fadeOffTime, wire.fadeOffTime);
    KALDOR_LAY(layer, cue, HoldTime, holdTime, wire.holdTime);
    return wire;
}

// The one output source and the one changed port, laid over the known ones. Only the first element that
// names a protocol or universe counts for the source.
struct OutputPlan {
    std::optional<kaldor::OutputSource> source;
    size_t position = 0;
    kaldor::OutputPort port;
};
OutputPlan layOutputPorts(const std::vector<org::openapitools::server::model::KaldorOutputPortUpdate>& ports,
                          const KnownSections& known, FieldLayer& layer) {
    const bool base = known.universeBase();
    OutputPlan plan;
    for (const auto& u : ports) {
        if (!u.protocolIsSet() && !u.universeIsSet()) continue;
        kaldor::OutputSource next = known.outputSource.value_or(kaldor::OutputSource{0, 0});
        KALDOR_LAY(layer, u, Protocol, protocol, next.protocol);
        layer.put("universe", u.universeIsSet(), universeToGateway(u.getUniverse(), base && next.protocol != 2),
                  next.universe);
        plan.source = next;
        break;
    }
    for (size_t i = 0; i < ports.size(); ++i) {
        const auto& u = ports[i];
        if (json(u).empty()) continue;
        kaldor::OutputPort port = known.outputPorts && i < known.outputPorts->size() ? (*known.outputPorts)[i]
                                                                                     : kaldor::OutputPort{};
        KALDOR_LAY(layer, u, Mode, mode, port.mode);
        KALDOR_LAY(layer, u, SendValue, sendValue, port.sendValue);
        KALDOR_LAY(layer, u, DmxAddress, dmxAddress, port.dmxAddress);
        KALDOR_LAY(layer, u, DefaultLevel, defaultLevel, port.defaultLevel);
        KALDOR_LAY(layer, u, LimitLevel, limitLevel, port.limitLevel);
        KALDOR_LAY(layer, u, EmergencyMode, emergencyMode, port.emergencyMode);
        KALDOR_LAY(layer, u, EmergencyLevel, emergencyLevel, port.emergencyLevel);
        KALDOR_LAY(layer, u, CurveMode, curveMode, port.curveMode);
        plan.position = i;
        plan.port = port;
        break;
    }
    return plan;
}

// A lay run again over the sections as read: whether its values fit was decided when the write was
// submitted (it depends on the request alone).
template <class Lay>
auto laidAgain(Lay lay) {
    return [lay = std::move(lay)](const KnownSections& known) {
        FieldLayer layer;
        return lay(known, layer);
    };
}

}  // namespace

CommandResult KaldorCommandRunner::setDmxPorts(const ResolvedDevice& device,
                                               const std::vector<KaldorDmxPortUpdate>& ports) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    const auto known = std::make_shared<KnownSections>(knownSections(device));
    const bool base = known->universeBase();
    json previous = json::array();
    for (const kaldor::DmxPort& port : known->dmxPorts.value_or(std::vector<kaldor::DmxPort>{})) {
        json shown = kaldor::toRest(port, base);
        shown.erase("status");
        shown.erase("deviceCount");
        previous.push_back(std::move(shown));
    }
    FieldLayer layer;
    (void)layDmxPorts(ports, *known, layer);
    if (layer.bad) {
        logRefusal(device.deviceId, "DMX ports update", *layer.bad);
        return refused(DeviceError::InvalidParameter);
    }
    return submitLaidListWrite<kaldor::DmxPort>(
        device, DevicePropertyType::KaldorDmxPorts, std::move(previous), arrayOfUpdates(ports), known,
        {kaldor::KaldorEndpoint::settings, kaldor::KaldorEndpoint::dmxPorts},
        laidAgain([ports](const KnownSections& k, FieldLayer& l) { return layDmxPorts(ports, k, l); }),
        "Sending Kaldor DMX ports update", "DMX ports update", kaldor::KaldorEndpoint::dmxPorts,
        &kaldor::KaldorDevice::setDmxPort);
}

CommandResult KaldorCommandRunner::setDmxInputs(const ResolvedDevice& device,
                                                const std::vector<KaldorDmxInputUpdate>& inputs) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    const auto known = std::make_shared<KnownSections>(knownSections(device));
    const bool base = known->universeBase();
    json previous = json::array();
    for (const kaldor::DmxInput& input : known->dmxInputs.value_or(std::vector<kaldor::DmxInput>{})) {
        json shown = kaldor::toRest(input, base);
        shown["source"] = input.mode;
        previous.push_back(std::move(shown));
    }
    FieldLayer layer;
    (void)layDmxInputs(inputs, *known, layer);
    if (layer.bad) {
        logRefusal(device.deviceId, "DMX inputs update", *layer.bad);
        return refused(DeviceError::InvalidParameter);
    }
    return submitLaidListWrite<kaldor::DmxInput>(
        device, DevicePropertyType::KaldorDmxInputs, std::move(previous), arrayOfUpdates(inputs), known,
        {kaldor::KaldorEndpoint::settings, kaldor::KaldorEndpoint::dmxInputs},
        laidAgain([inputs](const KnownSections& k, FieldLayer& l) { return layDmxInputs(inputs, k, l); }),
        "Sending Kaldor DMX input update", "DMX inputs update", kaldor::KaldorEndpoint::dmxInputs,
        &kaldor::KaldorDevice::setDmxInput);
}

CommandResult KaldorCommandRunner::setDmxMerge(const ResolvedDevice& device, const KaldorDmxMergeUpdate& merge) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    const auto known = std::make_shared<KnownSections>(knownSections(device));
    const json previous = known->dmxMerge ? json(kaldor::toRest(*known->dmxMerge)) : json::object();
    FieldLayer layer;
    (void)layDmxMerge(merge, *known, layer);
    if (layer.bad) {
        logRefusal(device.deviceId, "DMX merge update", *layer.bad);
        return refused(DeviceError::InvalidParameter);
    }
    return submitLaidWrite<kaldor::DmxMerge>(
        device, DevicePropertyType::KaldorDmxMerge, previous, json(merge), known, {kaldor::KaldorEndpoint::dmxMerge},
        laidAgain([merge](const KnownSections& k, FieldLayer& l) { return layDmxMerge(merge, k, l); }),
        "Sending Kaldor DMX merge update", "DMX merge update", kaldor::KaldorEndpoint::dmxMerge,
        &kaldor::KaldorDevice::setDmxMerge);
}

// --- remote inputs, output ports, emergency cue

CommandResult KaldorCommandRunner::setRemoteInputs(const ResolvedDevice& device,
                                                   const std::vector<KaldorRemoteInputUpdate>& inputs) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    // Without an index there is no input to lay a request over.
    for (const KaldorRemoteInputUpdate& u : inputs) {
        if (!u.indexIsSet()) {
            logRefusal(device.deviceId, "remote inputs update", "index");
            return refused(DeviceError::InvalidParameter);
        }
    }
    const auto known = std::make_shared<KnownSections>(knownSections(device));
    const bool base = known->universeBase();
    const json previous = arrayOf(known->remoteInputs.value_or(std::vector<kaldor::RemoteInput>{}),
                                  [base](const kaldor::RemoteInput& i) { return json(kaldor::toRest(i, base)); });
    FieldLayer layer;
    (void)layRemoteInputs(inputs, *known, layer);
    if (layer.bad) {
        logRefusal(device.deviceId, "remote inputs update", *layer.bad);
        return refused(DeviceError::InvalidParameter);
    }
    return submitLaidWrite<std::vector<kaldor::RemoteInput>>(
        device, DevicePropertyType::KaldorRemoteInputs, previous, arrayOfUpdates(inputs), known,
        {kaldor::KaldorEndpoint::settings, kaldor::KaldorEndpoint::remoteInputs},
        laidAgain([inputs](const KnownSections& k, FieldLayer& l) { return layRemoteInputs(inputs, k, l); }),
        "Sending Kaldor remote inputs update", "Remote inputs update", kaldor::KaldorEndpoint::remoteInputs,
        &kaldor::KaldorDevice::setRemoteInputs);
}

CommandResult KaldorCommandRunner::setRemoteInputSettings(const ResolvedDevice& device,
                                                          const KaldorRemoteInputSettingsUpdate& settings) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    const auto known = std::make_shared<KnownSections>(knownSections(device));
    const json previous =
        known->remoteInputSettings ? json(kaldor::toRest(*known->remoteInputSettings)) : json::object();
    FieldLayer layer;
    (void)layRemoteInputSettings(settings, *known, layer);
    if (layer.bad) {
        logRefusal(device.deviceId, "remote input settings update", *layer.bad);
        return refused(DeviceError::InvalidParameter);
    }
    return submitLaidWrite<kaldor::RemoteInputSettings>(
        device, DevicePropertyType::KaldorRemoteInputs, previous, json(settings), known,
        {kaldor::KaldorEndpoint::remoteInputSettings},
        laidAgain([settings](const KnownSections& k, FieldLayer& l) { return layRemoteInputSettings(settings, k, l); }),
        "Sending Kaldor remote input settings update", "Remote input settings update",
        kaldor::KaldorEndpoint::remoteInputSettings, &kaldor::KaldorDevice::setRemoteInputSettings);
}

CommandResult KaldorCommandRunner::setOutputPorts(const ResolvedDevice& device,
                                                  const std::vector<KaldorOutputPortUpdate>& ports) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    const auto known = std::make_shared<KnownSections>(knownSections(device));
    const bool base = known->universeBase();
    json previous = json::array();
    if (known->outputPorts) {
        for (const kaldor::OutputPort& port : *known->outputPorts) {
            json shown = kaldor::toRest(port, known->outputSource ? &*known->outputSource : nullptr, base);
            if (!known->outputSource) {  // no source known: both 0, not a universe shown one higher
                shown["protocol"] = 0;
                shown["universe"] = 0;
            }
            previous.push_back(std::move(shown));
        }
    }
    if (ports.empty()) return refused(DeviceError::InvalidParameter);
    size_t changedPorts = 0;
    for (const KaldorOutputPortUpdate& u : ports) changedPorts += !json(u).empty();
    if (changedPorts != 1) return refused(DeviceError::InvalidParameter);  // one port per write
    FieldLayer layer;
    (void)layOutputPorts(ports, *known, layer);
    if (layer.bad) {
        logRefusal(device.deviceId, "output ports update", *layer.bad);
        return refused(DeviceError::InvalidParameter);
    }
    const json expected = arrayOfUpdates(ports);
    Command c = makeKaldorCommand(device, DevicePropertyType::KaldorOutputPorts, std::move(previous), expected,
                                  kShortTimeoutSeconds, std::nullopt);
    c.send = [this, target = targetOf(device, c), gateway = device.kaldorDevice, known, ports, expected] {
        // Laid over the sections as they stand now: a write queued behind another keeps what it changed.
        *known = knownSections(target);
        readMissingSections(target, gateway, known, {kaldor::KaldorEndpoint::settings, kaldor::KaldorEndpoint::outputPorts},
                            [this, target, weak = GatewayRef(gateway), known, ports, expected](
                                HttpResult read, kaldor::KaldorEndpoint missing) {
            if (read != HttpResult::Success) {
                complete(target, sectionReadFailure(read, missing));
                return;
            }
            const auto gateway = weak.lock();
            if (!gateway) {
                finishSectionWrite(target, weak, {}, HttpResult::Unreachable, "output ports update",
                                   kaldor::KaldorEndpoint::outputPorts, expected, DevicePropertyType::KaldorOutputPorts);
                return;
            }
            FieldLayer again;
            const OutputPlan plan = layOutputPorts(ports, *known, again);
            NXLOG_INFO()
                .deviceId(target.deviceId)
                .kv("portIndex", plan.position + 1)
                .message("Sending Kaldor output port update");
            const std::string ip = gateway->ipAddress();
            auto writePort = [this, target, weak, ip, position = plan.position, port = plan.port, expected] {
                const auto device = weak.lock();
                if (!device) {
                    finishSectionWrite(target, weak, ip, HttpResult::Unreachable, "output ports update",
                                       kaldor::KaldorEndpoint::outputPorts, expected,
                                       DevicePropertyType::KaldorOutputPorts);
                    return;
                }
                device->setOutputPort(position, port, [this, target, weak, ip, expected](HttpResult r) {
                    finishSectionWrite(target, weak, ip, r, "output ports update", kaldor::KaldorEndpoint::outputPorts,
                                       expected, DevicePropertyType::KaldorOutputPorts);
                });
            };
            if (!plan.source) {
                writePort();
                return;
            }
            gateway->setOutputSource(*plan.source, [this, target, ip, writePort](HttpResult r) {
                if (r == HttpResult::Success) {
                    writePort();
                    return;
                }
                NXLOG_WARNING().deviceId(target.deviceId).kv("ip", ip).message("Output source save failed");
                complete(target, CommandCheckResult::failure(httpResultToErrorMessage(r, "output source update")));
            });
        });
        return std::expected<void, CommandError>();
    };
    return submitCommand(device, std::move(c));
}

CommandResult KaldorCommandRunner::setEmergencyCue(const ResolvedDevice& device, const KaldorEmergencyCueUpdate& cue) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    const auto known = std::make_shared<KnownSections>(knownSections(device));
    const json previous = known->emergencyCue ? json(kaldor::toRest(*known->emergencyCue)) : json::object();
    return submitLaidWrite<kaldor::EmergencyCue>(
        device, DevicePropertyType::KaldorEmergencyCue, previous, json(cue), known,
        {kaldor::KaldorEndpoint::emergencyCue},
        laidAgain([cue](const KnownSections& k, FieldLayer& l) { return layEmergencyCue(cue, k, l); }),
        "Sending Kaldor emergency cue update", "Emergency cue update", kaldor::KaldorEndpoint::emergencyCue,
        &kaldor::KaldorDevice::setEmergencyCue);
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
