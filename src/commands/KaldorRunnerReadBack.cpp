// The read-back of written sections: what a write lays itself over (`knownSections`, the missing sections
// read first) and the one table of the sections a write reads back, each fetched, stored in the gateway
// record and judged as the client records show it; the sections read again after a write through the
// gateway's Art-Net face (`readSections`).
#include "commands/KaldorRunnerSupport.h"

#include <algorithm>
#include <tuple>

namespace kaldor_runner {

// Renders settings in the client's shape. The switch areas come from the gateway record and not
// from the settings, which is why a record has to be passed along.
json settingsActual(const kaldor::DeviceSettings& settings, const kaldor::KaldorDeviceInfo& info) {
    return json(kaldor::toRest(settings, kaldor::switchAreasOf(info)));
}

// The words of one section's read-back; the mismatch log line is the verdict's text without
// " after update".
struct ReadBackTexts {
    // Logged before the read starts. Of the other texts, `failed` is logged when the read does not
    // succeed, `verified` on a match, and `mismatch` serves both the verdict and a shortened log
    // line.
    const char* fetch;
    const char* failed;
    const char* mismatch;
    const char* verified;
};

using Completer = std::function<void(const CommandCheckResult&)>;
struct Judged {
    // What the client is shown as the value read back, reported for a match and a mismatch alike.
    json actual;
    bool matched = false;
    std::optional<json> expected;  // what a mismatch reports as expected, when not the write's own value
};
// Stores the read section in the record (when there is one) and judges it.
template <class Record>
using Judge = std::function<Judged(const Record&, kaldor::KaldorDeviceInfo*)>;
// A pointer to one of the device's const read methods, which lets the same read-back code serve
// every section whatever its record type.
template <class Record>
using Fetch = void (kaldor::KaldorDevice::*)(const kaldor::KaldorDevice::ReadCallback<Record>&) const;

// No record gives false. A record without settings still asks universeBaseApplies, with a null
// pointer, so the rule for unknown settings stays in that function.
bool universeBase(const kaldor::KaldorDeviceInfo* info) {
    return info && kaldor::universeBaseApplies(info->settings ? &*info->settings : nullptr);
}

// Tells whether a section still has to be read before a write. Output ports count as held only
// with both the source and the ports: with the ports cached but no source, the answer is false.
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

// Wraps the device in a target with an empty request id, since looking up the record needs only
// the device id and the network managers.
KnownSections knownSections(const ResolvedDevice& device) {
    return knownSections(Target{device.deviceId, {}, device.networkManagers, {}});
}

// Copies the sections out of the gateway record in one visit, so the caller works on a snapshot
// that later reads do not change. A missing manager, device or record leaves the sections empty,
// which holds() reports as still to be read.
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

// Names the read for the error text of sectionReadFailure. A section added to readMissingSections
// needs its own case here, or its failure is reported under the general name.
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
        // A failed read changes neither `known` nor the record, and `next` still runs with the
        // result, so the chain of reads cannot stall on an error.
        if (r == HttpResult::Success) {
            (*known).*knownField = read;
            // The copy in `known` is set before this and does not depend on it: if the device or
            // its record has gone meanwhile, the pending write still gets the section it asked
            // for.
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

// Reads the needed sections one at a time, in list order, each callback calling this method again
// with the rest. With needs of settings and cues and the settings already known, the settings are
// dropped, the cues are read, and the next round finds the list empty and reports success. The
// order matters where one read depends on another, as the DMX inputs do on the settings.
void readMissingSections(const Target& target, const std::weak_ptr<kaldor::KaldorDevice>& gateway,
                         std::shared_ptr<KnownSections> known, std::vector<kaldor::KaldorEndpoint> needs,
                         std::function<void(HttpResult, kaldor::KaldorEndpoint)> done) {
    using E = kaldor::KaldorEndpoint;
    while (!needs.empty() && known->holds(needs.front())) needs.erase(needs.begin());
    // The section passed with a success is only a filler; it names the section concerned when the
    // result is a failure.
    if (needs.empty()) {
        done(HttpResult::Success, E::settings);
        return;
    }
    const E section = needs.front();
    needs.erase(needs.begin());
    // The strong reference lasts for this step alone. Between reads only the weak one is kept, so
    // a gateway removed halfway ends the chain as unreachable.
    const auto device = gateway.lock();
    if (!device) {
        done(HttpResult::Unreachable, section);
        return;
    }
    // Captures the list after the current section was taken off, so the next round goes on with
    // the following one. The first failure ends the chain: later sections are not read, and `done`
    // gets the section that failed.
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
            // Locked again because this may run from the callback of the source read, when the
            // reference taken at the start of the step is gone.
            const auto again = gateway.lock();
            if (r != HttpResult::Success || !again) {
                next(r != HttpResult::Success ? r : HttpResult::Unreachable);
                return;
            }
            readSectionInto(target, *again, &kaldor::KaldorDevice::getOutputPorts, &K::outputPorts, &R::outputPorts,
                            known, next);
        };
        // With the source cached only the ports are fetched. With the ports cached but no source,
        // both are read, as the step always ends with the ports.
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
    // A section without a reader here is passed over and the rest of the list goes on; `needs` no
    // longer contains it, so the call cannot loop.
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

// Judges a successful read and completes the command. Storing and judging happen inside
// withUnifiedDevice, on the same record; completing and logging happen after it has returned.
template <class Record>
void judgeAndComplete(const Target& target, const json& expected, const ReadBackTexts& texts, const Record& read,
                      const Judge<Record>& judge, const Completer& complete) {
    Judged verdict;
    // Tells whether the device was found, not whether it has a gateway record: the judge may be
    // given a null `info` on this path as well.
    const bool found = withUnifiedDevice(target, [&](UnifiedDevice&, kaldor::KaldorDeviceInfo* info) {
        verdict = judge(read, info);
    });
    if (!found) verdict = judge(read, nullptr);  // the device went: judged, nothing stored
    if (verdict.matched) {
        complete({CommandCheckStatus::Success, verdict.actual, nullptr, "Update successful"});
        NXLOG_INFO().deviceId(target.deviceId).message(texts.verified);
        return;
    }
    // Partial success, because the write itself was accepted and only the value read back differs.
    // The judge's own expected value, if it set one, goes ahead of the write's.
    complete({CommandCheckStatus::PartialSuccess, verdict.actual, verdict.expected ? *verdict.expected : expected,
              texts.mismatch});
    std::string_view line = texts.mismatch;
    // "Settings verification mismatch after update" is logged as "Settings verification mismatch".
    // A text without that ending is logged whole.
    if (line.ends_with(" after update")) line.remove_suffix(std::string_view(" after update").size());
    NXLOG_WARNING().deviceId(target.deviceId).message(line);
}

// Starts the read of one section and hands its result to judgeAndComplete. The command is
// completed on each path: gateway gone, read failed, or section judged.
template <class Record>
void readBack(const Target& target, const std::shared_ptr<kaldor::KaldorDevice>& device, const json& expected,
              const char* origin, const ReadBackTexts& texts, Fetch<Record> fetch, Judge<Record> judge,
              Completer complete) {
    const NXLogging::ScopedContext scope(asyncCallbackContext(target.deviceId, target.requestId, origin));
    NXLOG_INFO().deviceId(target.deviceId).message(texts.fetch);
    auto onRead = [target, expected, origin, texts, judge = std::move(judge), complete = std::move(complete)](
                      HttpResult r, const Record& read) {
        // The outer scope ends when readBack returns, which can be before the answer arrives, so
        // the callback opens a scope of its own for its log lines.
        const NXLogging::ScopedContext inner(asyncCallbackContext(target.deviceId, target.requestId, origin));
        if (r != HttpResult::Success) {
            NXLOG_WARNING().deviceId(target.deviceId).message(texts.failed);
            // The judge is not called on this path, so the gateway record keeps the section it had
            // before.
            complete(verificationFetchFailureResult(r, expected));
            return;
        }
        judgeAndComplete(target, expected, texts, read, judge, complete);
    };
    if (!device) {
        // Goes through the same handler as a real answer, so a missing gateway gets the same log
        // line and verdict as a failed read. The empty record is not looked at, because the result
        // is not a success.
        onRead(HttpResult::Unreachable, Record{});
        return;
    }
    ((*device).*fetch)(onRead);
}

// How one section's read-back is judged: the client's view of the read record (`info` the gateway record
// it was just stored in, or null when the device went) and whether `expected` holds in it.
template <class Record>
using Matcher = Judged (*)(const json& expected, const Record& read, const kaldor::KaldorDeviceInfo* info);

// One row of the read-back table: the section, its texts, how it is fetched, where the gateway record keeps
// it and how it is matched.
template <class Record>
struct SectionReadBack {
    // The key verifySectionUpdate and readSections search by. verifySectionUpdate takes the first
    // row that has it, so a second row for the same section would not be used there.
    kaldor::KaldorEndpoint section;
    ReadBackTexts texts;
    Fetch<Record> fetch;
    // Points to the optional in the gateway record that this section fills; a read is assigned
    // through it whole, replacing what was cached.
    std::optional<Record> kaldor::KaldorDeviceInfo::*stored;
    // A plain function pointer, so a row's matcher cannot capture anything: whatever it needs
    // beyond the read section has to come from `info`.
    Matcher<Record> match;
    // That model keeps the section on another page (judged by the record's settings; before they are
    // known, the usual page); null: no model does.
    Fetch<Record> fetchTq10 = nullptr;
    // Logged under the write's own operation rather than the property change (the cue option).
    bool underOperation = false;
    // The ports show the output source's protocol and universe: the source is read (and stored) first, so
    // a changed source is not judged from a stale copy; a failed source read keeps the cached one.
    bool sourceFirst = false;
};

// A judgement whose mismatch reports the write's own value as expected.
Judged judged(json actual, bool matched) {
    return Judged{std::move(actual), matched, std::nullopt};
}

using kaldor::KaldorDevice;
using kaldor::KaldorDeviceInfo;

// Every section a write reads back. A section not listed is completed as not supported.
const auto kSectionReadBacks = std::make_tuple(
    SectionReadBack<kaldor::DeviceSettings>{
        kaldor::KaldorEndpoint::settings,
        {"Fetching settings to verify update", "Failed to verify settings, but set command succeeded",
         "Settings verification mismatch after update", "Settings verified"},
        &KaldorDevice::getSettings, &KaldorDeviceInfo::settings,
        [](const json& expected, const kaldor::DeviceSettings& read, const KaldorDeviceInfo* info) {
            // When the device has gone there are no switch areas to take from a record, so the
            // settings are rendered with empty ones and still compared.
            json actual = info ? settingsActual(read, *info) : json(kaldor::toRest(read, kaldor::SwitchAreas{}));
            // Worked out before the return, because `actual` is moved into the verdict there. The
            // other matchers keep the same order.
            const bool matched = KaldorJsonMatcher::jsonMatchesExpected(expected, actual);
            return judged(std::move(actual), matched);
        }},
    SectionReadBack<std::vector<kaldor::DmxPort>>{
        kaldor::KaldorEndpoint::dmxPorts,
        {"Fetching DMX ports to verify update", "Failed to verify DMX ports, but set command succeeded",
         "DMX ports verification mismatch after update", "DMX ports verified"},
        &KaldorDevice::getDmxPorts, &KaldorDeviceInfo::dmxPorts,
        [](const json& expected, const std::vector<kaldor::DmxPort>& read, const KaldorDeviceInfo* info) {
            // The write's values are in the client's numbering, so the read ports are rendered
            // with the same universe base before the two are compared.
            const bool base = universeBase(info);
            json actual = arrayOf(read, [base](const kaldor::DmxPort& p) { return json(kaldor::toRest(p, base)); });
            const bool matched = prefixOrFull(expected, actual);
            return judged(std::move(actual), matched);
        }},
    SectionReadBack<std::vector<kaldor::DmxInput>>{
        kaldor::KaldorEndpoint::dmxInputs,
        {"Fetching DMX inputs to verify update", "Failed to verify DMX inputs, but set command succeeded",
         "DMX inputs verification mismatch after update", "DMX inputs verified"},
        &KaldorDevice::getDmxInputs, &KaldorDeviceInfo::dmxInputs,
        [](const json& expected, const std::vector<kaldor::DmxInput>& read, const KaldorDeviceInfo* info) {
            // Taken from the settings cached in the record, which this read-back does not refresh;
            // a model whose settings are not known yet is rendered by the rule for missing
            // settings.
            const bool base = universeBase(info);
            json actual = arrayOf(read, [base](const kaldor::DmxInput& i) { return json(kaldor::toRest(i, base)); });
            const bool matched = prefixOrFull(expected, actual);
            return judged(std::move(actual), matched);
        },
        &KaldorDevice::getDmxInputsTQ10},
    SectionReadBack<kaldor::DmxMerge>{
        kaldor::KaldorEndpoint::dmxMerge,
        {"Fetching DMX merge to verify update", "Failed to verify DMX merge, but set command succeeded",
         "DMX merge verification mismatch after update", "DMX merge verified"},
        &KaldorDevice::getDmxMerge, &KaldorDeviceInfo::dmxMerge,
        [](const json& expected, const kaldor::DmxMerge& read, const KaldorDeviceInfo*) {
            json actual = kaldor::toRest(read);
            const bool matched = KaldorJsonMatcher::jsonMatchesExpected(expected, actual);
            return judged(std::move(actual), matched);
        }},
    SectionReadBack<std::vector<kaldor::NetworkPort>>{
        kaldor::KaldorEndpoint::networkPorts,
        {"Fetching network ports to verify update", "Failed to verify network ports, but set command succeeded",
         "Network ports verification mismatch after update", "Network ports verified"},
        &KaldorDevice::getNetworkPorts, &KaldorDeviceInfo::networkPorts,
        [](const json& expected, const std::vector<kaldor::NetworkPort>& read, const KaldorDeviceInfo*) {
            json actual = arrayOf(read, [](const kaldor::NetworkPort& p) { return json(p); });
            const bool matched = prefixOrFull(expected, actual);
            return judged(std::move(actual), matched);
        }},
    SectionReadBack<kaldor::NetworkQoS>{
        kaldor::KaldorEndpoint::networkQoS,
        {"Fetching network QoS to verify update", "Failed to verify network QoS, but set command succeeded",
         "Network QoS verification mismatch after update", "Network QoS verified"},
        &KaldorDevice::getNetworkQoS, &KaldorDeviceInfo::qosConfig,
        [](const json& expected, const kaldor::NetworkQoS& read, const KaldorDeviceInfo*) {
            json actual = read;
            const bool matched = KaldorJsonMatcher::jsonMatchesExpected(expected, actual);
            return judged(std::move(actual), matched);
        }},
    SectionReadBack<std::vector<kaldor::NetworkVlan>>{
        kaldor::KaldorEndpoint::networkVlans,
        {"Fetching network VLANs to verify update", "Failed to verify network VLANs, but set command succeeded",
         "Network VLAN verification mismatch after update", "Network VLANs verified"},
        &KaldorDevice::getNetworkVlans, &KaldorDeviceInfo::vlanConfigs,
        [](const json& expected, const std::vector<kaldor::NetworkVlan>& read, const KaldorDeviceInfo*) {
            json actual = json::array();
            // The position in the read list is passed along because the client's form of a VLAN is
            // built from both the entry and its place.
            for (size_t i = 0; i < read.size(); ++i) actual.push_back(json(toModelNetworkVlan(read[i], i)));
            // A VLAN write names one entry, which is looked up by its "idx" and not by its
            // position. An expected value that is no object, or has no "idx", is a mismatch and
            // not a match by default.
            const bool matched = expected.is_object() && expected.contains("idx") &&
                                 KaldorJsonMatcher::jsonMatchesExpectedByKey(expected, actual, "idx");
            return judged(std::move(actual), matched);
        }},
    SectionReadBack<kaldor::NetworkIgmp>{
        kaldor::KaldorEndpoint::networkIgmp,
        {"Fetching network IGMP to verify update", "Failed to verify network IGMP, but set command succeeded",
         "Network IGMP verification mismatch after update", "Network IGMP verified"},
        &KaldorDevice::getNetworkIgmp, &KaldorDeviceInfo::igmpConfig,
        [](const json& expected, const kaldor::NetworkIgmp& read, const KaldorDeviceInfo*) {
            json actual = read;
            const bool matched = KaldorJsonMatcher::jsonMatchesExpected(expected, actual);
            return judged(std::move(actual), matched);
        }},
    // The one cue write read back is the cue option: its cue, found by number, compared field by field.
    SectionReadBack<std::vector<kaldor::Cue>>{
        kaldor::KaldorEndpoint::cues,
        {"Fetching cues to verify update", "Failed to verify cues, but set command succeeded",
         "Cue verification mismatch after update", "Cues verified"},
        &KaldorDevice::getCues, &KaldorDeviceInfo::cues,
        [](const json& expected, const std::vector<kaldor::Cue>& read, const KaldorDeviceInfo*) {
            // Looked up only in an object; for anything else the end iterator stands in, and the
            // test below checks the type again before it is used.
            const auto number = expected.is_object() ? expected.find("cueNumber") : expected.end();
            const kaldor::Cue* cue = nullptr;
            // A cue number that is not an integer finds no cue. The loop does not stop at a hit,
            // so if two cues carried the same number the later one would be compared.
            if (expected.is_object() && number != expected.end() && number->is_number_integer())
                for (const auto& candidate : read)
                    if (json(candidate.index) == *number) cue = &candidate;
            // No such cue (none named, or one the gateway does not list): a mismatch with a null actual
            // value on either path, never an empty object.
            if (!cue) return Judged{nullptr, false, std::nullopt};
            // The name is sanitized on both sides, so a name with invalid UTF-8 is not a mismatch
            // merely because one side was cleaned. This copy is also what a mismatch reports as
            // expected, so the client sees the two values in the same form.
            json normalised = expected;
            if (normalised.contains("name") && normalised["name"].is_string())
                normalised["name"] = StringFunctions::sanitize_utf8(normalised["name"].get<std::string>());
            json actual = {{"cueNumber", cue->index},
                           {"name", StringFunctions::sanitize_utf8(cue->name)},
                           {"fadeTime", cue->fadeTime},
                           {"holdTime", cue->holdTime},
                           {"linkCue", cue->linkCue}};
            // Compared before the return, since both values are moved into the verdict on the next
            // line.
            const bool matched = KaldorJsonMatcher::jsonMatchesExpected(normalised, actual);
            return Judged{std::move(actual), matched, std::move(normalised)};
        },
        nullptr, true},
    SectionReadBack<std::vector<kaldor::UserPreset>>{
        kaldor::KaldorEndpoint::userPresets,
        {"Fetching user presets to verify update", "Failed to verify user presets, but set command succeeded",
         "User preset verification mismatch after update", "User presets verified"},
        &KaldorDevice::getUserPresets, &KaldorDeviceInfo::userPresets,
        [](const json& expected, const std::vector<kaldor::UserPreset>& read, const KaldorDeviceInfo*) {
            // Reduced to index and name, the two fields the comparison below uses and the client
            // is shown.
            json actual = arrayOf(read, [](const kaldor::UserPreset& p) {
                return json{{"index", p.index}, {"name", p.name}};
            });
            // A write that names no preset has nothing to compare, so a successful read is enough
            // to count as verified.
            if (!expected.is_object() || !expected.contains("presetIndex"))
                return judged(std::move(actual), true);
            // Stays false when the preset is not listed. For an expected presetIndex of 3 and name
            // "Dim", the entry with index 3 must be called "Dim"; without a name in the write, it
            // is enough that index 3 exists.
            bool matched = false;
            for (const auto& preset : actual)
                if (preset["index"] == expected["presetIndex"])
                    matched = !expected.contains("name") || preset["name"] == expected["name"];
            return judged(std::move(actual), matched);
        }},
    SectionReadBack<std::vector<kaldor::RemoteInput>>{
        kaldor::KaldorEndpoint::remoteInputs,
        {"Fetching remote inputs to verify update", "Failed to verify remote inputs, but set command succeeded",
         "Remote inputs verification mismatch after update", "Remote inputs verified"},
        &KaldorDevice::getRemoteInputs, &KaldorDeviceInfo::remoteInputs,
        [](const json& expected, const std::vector<kaldor::RemoteInput>& read, const KaldorDeviceInfo* info) {
            const bool base = universeBase(info);
            json actual = arrayOf(read, [base](const kaldor::RemoteInput& i) { return json(kaldor::toRest(i, base)); });
            // An array is matched by each entry's "index" and not by position, unlike the DMX
            // ports, so a write may name just some inputs. A single record is compared as a whole.
            const bool matched = expected.is_array()
                                     ? KaldorJsonMatcher::jsonMatchesExpectedSparseArrayByKey(expected, actual, "index")
                                     : KaldorJsonMatcher::jsonMatchesExpected(expected, actual);
            return judged(std::move(actual), matched);
        }},
    SectionReadBack<kaldor::RemoteInputSettings>{
        kaldor::KaldorEndpoint::remoteInputSettings,
        {"Fetching remote input settings to verify update",
         "Failed to verify remote input settings, but set command succeeded",
         "Remote input settings verification mismatch after update", "Remote input settings verified"},
        &KaldorDevice::getRemoteInputSettings, &KaldorDeviceInfo::remoteInputSettings,
        [](const json& expected, const kaldor::RemoteInputSettings& read, const KaldorDeviceInfo*) {
            json actual = kaldor::toRest(read);
            const bool matched = KaldorJsonMatcher::jsonMatchesExpected(expected, actual);
            return judged(std::move(actual), matched);
        }},
    SectionReadBack<kaldor::EmergencyCue>{
        kaldor::KaldorEndpoint::emergencyCue,
        {"Fetching emergency cue to verify update", "Failed to verify emergency cue, but set command succeeded",
         "Emergency cue verification mismatch after update", "Emergency cue verified"},
        &KaldorDevice::getEmergencyCue, &KaldorDeviceInfo::emergencyCue,
        [](const json& expected, const kaldor::EmergencyCue& read, const KaldorDeviceInfo*) {
            json actual = kaldor::toRest(read);
            const bool matched = KaldorJsonMatcher::jsonMatchesExpected(expected, actual);
            return judged(std::move(actual), matched);
        }},
    SectionReadBack<std::vector<kaldor::OutputPort>>{
        kaldor::KaldorEndpoint::outputPorts,
        {"Fetching output ports to verify update", "Failed to verify output ports, but set command succeeded",
         "Output ports verification mismatch after update", "Output ports verified"},
        &KaldorDevice::getOutputPorts, &KaldorDeviceInfo::outputPorts,
        [](const json& expected, const std::vector<kaldor::OutputPort>& read, const KaldorDeviceInfo* info) {
            const bool base = universeBase(info);
            // Null when the device has gone or no source was ever read; the ports are then
            // rendered without one. The row's sourceFirst flag has the source read just before, so
            // this is normally the current one.
            const kaldor::OutputSource* source = info && info->outputSource ? &*info->outputSource : nullptr;
            json actual = arrayOf(read, [&](const kaldor::OutputPort& p) { return json(kaldor::toRest(p, source, base)); });
            const bool matched = prefixOrFull(expected, actual);
            return judged(std::move(actual), matched);
        },
        nullptr, false, true});

// How the row's section is fetched from this gateway: the page of its model (judged by the record's
// settings; before they are known, the usual page).
template <class Record>
Fetch<Record> fetchOf(const SectionReadBack<Record>& row, const Target& target) {
    // Rows with one page for every model skip the visit to the record.
    if (!row.fetchTq10) return row.fetch;
    bool tq10 = false;
    withUnifiedDevice(target, [&](UnifiedDevice&, KaldorDeviceInfo* info) {
        // Stays false when the device, its record or its settings are missing, which selects the
        // usual page.
        tq10 = info && info->settings && info->settings->deviceType == kTq10;
    });
    return tq10 ? row.fetchTq10 : row.fetch;
}

// The read-back of one table row: the record stored, then judged by the row's matcher.
template <class Record>
void readBackRow(const SectionReadBack<Record>& row, const Target& target,
                 const std::shared_ptr<KaldorDevice>& gateway, const json& expected, DevicePropertyType type,
                 const Completer& done) {
    // Names the log context: the write's own operation for the cue option, the general property
    // change for the other rows.
    const char* origin = row.underOperation ? operationName(type) : kPropertyChange;
    Fetch<Record> fetch = fetchOf(row, target);
    // The section is stored first, so the matcher sees a record that already contains it. The
    // row's pointers are copied into the judge, which outlives this call when the answer comes
    // later.
    Judge<Record> judge = [expected, stored = row.stored, match = row.match](const Record& read, KaldorDeviceInfo* info) {
        if (info) (*info).*stored = read;
        return match(expected, read, info);
    };
    // Returns right after moving the judge away; the code below uses it again and is reached only
    // when it was not moved.
    if (!row.sourceFirst) {
        readBack<Record>(target, gateway, expected, origin, row.texts, fetch, std::move(judge), done);
        return;
    }
    // Queued on the gateway's own device object: held weakly, or the device would keep itself.
    auto readSection = [target, weak = std::weak_ptr<KaldorDevice>(gateway), expected, origin, texts = row.texts,
                        fetch, judge, done] {
        readBack<Record>(target, weak.lock(), expected, origin, texts, fetch, judge, done);
    };
    // With no device object the source cannot be read. The section read is run anyway, because its
    // null gateway leads to the unreachable verdict that completes the command.
    if (!gateway) {
        readSection();
        return;
    }
    // The ports are asked for only from this callback, so the source is in the record before they
    // are judged. Sending both reads at once would lose that order.
    gateway->getOutputSource([target, readSection](HttpResult r, const kaldor::OutputSource& source) {
        if (r == HttpResult::Success) {
            withUnifiedDevice(target, [&](UnifiedDevice&, KaldorDeviceInfo* info) {
                if (info) info->outputSource = source;
            });
        }
        // Runs after a failed source read too; otherwise the command would never be completed.
        readSection();
    });
}

// One row's section read again for the other face's write: stored, or dropped when the read fails.
template <class Record>
std::function<void(std::function<void()>)> sectionRefresh(const SectionReadBack<Record>& row, const Target& target,
                                                          const std::shared_ptr<KaldorDevice>& gateway) {
    // Chosen when the refresh is built and not when it runs, so a device type learned in between
    // does not change the page.
    Fetch<Record> fetch = fetchOf(row, target);
    // Queued on the gateway's own device object: held weakly, or the device would keep itself.
    return [target, weak = std::weak_ptr<KaldorDevice>(gateway), fetch, stored = row.stored](
               std::function<void()> finished) {
        const std::shared_ptr<KaldorDevice> device = weak.lock();
        // A gateway that has gone still reports as finished: readSections counts these calls and
        // would otherwise never reach its end. The record is left as it was.
        if (!device) {
            finished();
            return;
        }
        ((*device).*fetch)([target, stored, finished](HttpResult r, const Record& read) {
            withUnifiedDevice(target, [&](UnifiedDevice&, KaldorDeviceInfo* info) {
                if (!info) return;
                // Unlike the read-back of a write, a failed read here empties the section. The
                // write came through the other face, so the cached copy may no longer be true, and
                // an empty section is read again by the next write that needs it.
                if (r == HttpResult::Success)
                    (*info).*stored = read;
                else
                    (*info).*stored = std::nullopt;
            });
            if (r != HttpResult::Success) {
                NXLOG_INFO()
                    .deviceId(target.deviceId)
                    .message("Gateway section not read again after an Art-Net write: shown as not read");
            }
            finished();
        });
    };
}

}  // namespace kaldor_runner

using namespace kaldor_runner;

// Refreshes the given sections and calls `done` once, after the last of them has finished, whether
// the reads succeeded or not. The reads are started together, without waiting for each other. A
// section with no row in the table is ignored.
void KaldorCommandRunner::readSections(const ResolvedDevice& device,
                                       const std::vector<kaldor::KaldorEndpoint>& sections,
                                       std::function<void()> done) {
    // No request id, as these reads belong to no command and complete none.
    const Target target{device.deviceId, {}, device.networkManagers, {}};
    std::vector<std::function<void(std::function<void()>)>> reads;
    if (device.kaldorDevice) {
        // The rows have different record types, so they cannot be walked with a plain loop; the
        // fold visits each row and collects the wanted ones behind one common function type.
        std::apply(
            [&](const auto&... rows) {
                ((std::find(sections.begin(), sections.end(), rows.section) != sections.end()
                      ? reads.push_back(sectionRefresh(rows, target, device.kaldorDevice))
                      : void()),
                 ...);
            },
            kSectionReadBacks);
    }
    // With nothing to read no countdown would ever run, so `done` is called at once. This covers a
    // device without a transport, an empty list and a list with only unknown sections.
    if (reads.empty()) {
        done();
        return;
    }
    // Set to the full number before the first read starts. Counting up while starting them could
    // let a read that finishes at once bring the count to zero and call `done` too early.
    auto left = std::make_shared<std::atomic<std::size_t>>(reads.size());
    for (const auto& read : reads) {
        read([left, done] {
            // fetch_sub returns the value before the subtraction. With three reads the calls see
            // 3, 2 and 1, and only the one that sees 1 calls `done`, whatever thread or order they
            // arrive in.
            if (left->fetch_sub(1) == 1) done();
        });
    }
}

// The weak reference is resolved here. An expired one passes on a null gateway, which still
// completes the command, with an unreachable result.
void KaldorCommandRunner::verifySettingsUpdate(const Target& target, const GatewayRef& gateway,
                                               const json& expected) {
    verifySectionUpdate(kaldor::KaldorEndpoint::settings, target, gateway.lock(), expected);
}

// Finds the section's row and starts its read-back; `type` matters only for a row logged under its
// own operation. The verdict reaches the command through `done`, possibly after this method has
// returned.
void KaldorCommandRunner::verifySectionUpdate(kaldor::KaldorEndpoint section, const Target& target,
                                              const std::shared_ptr<kaldor::KaldorDevice>& gateway,
                                              const json& expected, DevicePropertyType type) {
    // Holds `this` and a copy of the target, so the runner has to outlive the read-back while the
    // caller's target need not.
    Completer done = [this, target](const CommandCheckResult& verdict) { complete(target, verdict); };
    // Stops the search after the first matching row, so one command is not completed twice, and
    // afterwards tells whether the section was in the table at all.
    bool listed = false;
    std::apply(
        [&](const auto&... rows) {
            ((!listed && rows.section == section
                  ? (listed = true, readBackRow(rows, target, gateway, expected, type, done))
                  : void()),
             ...);
        },
        kSectionReadBacks);
    if (!listed)
        complete(target, CommandCheckResult::failure(httpResultToErrorMessage(HttpResult::NotFound, "Verification")));
}
