/*
 * Builds the network half of a monitoring frame from the live JSON document and keeps a reused
 * working frame in step with it at little cost. Device records are read before groups, because
 * group members are resolved through the id map the records fill. The input comparison mirrors
 * what the builder reads, so that an unchanged document needs only new sample times instead of a
 * rebuild. Refilling relies on the marks in `writes`: a write to a working frame that is not
 * marked would survive the next partial refill.
 */
#include "alerts/MonitoringFrame.h"

#include <climits>
#include <compare>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/BoundedJson.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/StringFunctions.h"

namespace ks::alerts {
namespace {

using nlohmann::json;

// An absent member yields a shared empty array, so callers can loop without a check or a copy. A
// member that is present but null is not treated as absent: it raises the type error. The returned
// reference is valid only as long as `object` is.
const json::array_t& arrayMember(const json& object, const char* key) {
    static const json::array_t kEmpty;
    const auto found = object.find(key);
    // A member of another JSON type raises the library's type_error (no silent reading of an object's
    // values as records).
    return found == object.end() ? kEmpty : found->get_ref<const json::array_t&>();
}

// The server hands the frame of each record only the members its live monitoring document keeps
// (kMonitoredDeviceKeys of the network service): a member read here is added there.
void addRecords(MonitoringFrame& frame, const json& records, bool disconnectedList, std::int64_t observedAt,
                std::map<std::string, std::string>& targetOfRecord) {
    for (const json& record : records.get_ref<const json::array_t&>()) {
        // The default covers a missing key only; a member of another type raises the library's
        // error and so ends the whole build.
        const std::string nodeType = record.value("nodeType", std::string());
        // Skipped before the id is read, so controllers need no id, never become targets and do
        // not enter the id map.
        if (nodeType == "Controller" || nodeType == "ExternalController")
            continue;
        const std::string id = record.at("id").get<std::string>();
        const std::string stableId = record.value("stableId", std::string());
        std::string deviceName = record.value("deviceName", std::string());
        const std::string label = record.value("rdmDeviceLabel", std::string());
        const std::string rdmUid = record.value("rdmUid", std::string());
        const std::string connectionStatus = record.value("connectionStatus", std::string());
        const bool wrongSubnet = record.value("wrongSubnet", false);

        // Ids and names come from devices; they end up in stored incident documents, which must serialise.
        const std::string target = StringFunctions::utf8Safe(stableId.empty() ? id : stableId);
        // Keyed by the raw id, since group members are looked up by their raw text, while the
        // value is the cleaned target id. A record with id "7" and stable id "S1" maps "7" to
        // "S1".
        targetOfRecord[id] = target;
        frame.targets.insert(target);
        frame.targetNames[target] = StringFunctions::utf8Safe(deviceName.empty() ? label : deviceName);
        frame.deviceIds[target] = id;
        if (!rdmUid.empty())
            frame.rdmTargets.insert(target);
        // A count outside 0 … INT32_MAX is ignored like a non-integer, never wrapped.
        if (const auto count = record.find("sensorCount"); count != record.end())
            if (const auto whole = ks::json::wholeNumberIn(*count, 0, INT_MAX))
                frame.sensorCounts[target] = static_cast<int>(*whole);
        const bool offline = disconnectedList || connectionStatus == "disconnected";
        // Records that share a target id share this entry, and the later record overwrites both
        // signals.
        SignalSamples& samples = frame.samples[target];
        samples["device.offline"] = Sample{offline, observedAt};
        samples["device.wrongSubnet"] = Sample{wrongSubnet, observedAt};
        // Marks membership of the disconnected list only. A record in the device list whose status
        // is "disconnected" is offline but does not enter this set.
        if (disconnectedList)
            frame.disconnectedTargets.insert(target);
    }
}

// A member of an object; null when absent, or when `object` is null or no object.
const json* memberOf(const json* object, const char* key) {
    // Accepting null lets lookups be chained through nested members without a check at each level.
    if (object == nullptr || !object->is_object())
        return nullptr;
    const auto found = object->find(key);
    return found == object->end() ? nullptr : &*found;
}

const json* objectOrNull(const json* value) { return value != nullptr && value->is_object() ? value : nullptr; }

// Both absent, or both present and equal.
bool sameValue(const json* first, const json* second) {
    // When at least one pointer is null, comparing the pointers is true only if both are.
    return first == nullptr || second == nullptr ? first == second : *first == *second;
}

// The live document's "data", when it is an object (else the document has no usable data).
const json* dataOf(const json& liveDocument) { return objectOrNull(memberOf(&liveDocument, "data")); }

// Present and not empty: a non-empty array or object, or any other non-null value.
bool reported(const json& metadata, const char* key) {
    const json* found = memberOf(&metadata, key);
    // Only null and empty containers count as empty here, so a member holding false or 0 is
    // reported.
    return found != nullptr && !found->empty();
}

// `to = from` keeping the entries of `to` whose keys `from` holds (maps and sets byte-wise ordered).
template <class Value>
void refill(Value& to, const Value& from) {
    // Plain assignment for values that are neither sets nor maps; it ends the recursion of nested
    // maps.
    to = from;
}

// Walks both ordered sets once. With `to` {a, c, d} and `from` {b, c}: a is erased, b is inserted
// before c, c keeps its node, and d is erased as the remainder.
template <class Key>
void refill(std::set<Key>& to, const std::set<Key>& from) {
    auto out = to.begin();
    for (const Key& key : from) {
        auto order = std::strong_ordering::greater;  // equal only when the entry at `out` has `key`
        while (out != to.end() && (order = *out <=> key) < 0)
            out = to.erase(out);
        if (order == 0)
            ++out;
        else
            to.emplace_hint(out, key);
    }
    to.erase(out, to.end());
}

// Has to stay below the other two overloads. The nested call finds these helpers by ordinary
// lookup at this point, so a set overload declared later would be missed and nested sets would be
// copied whole.
template <class Key, class Value>
void refill(std::map<Key, Value>& to, const std::map<Key, Value>& from) {
    auto out = to.begin();
    for (const auto& [key, value] : from) {
        auto order = std::strong_ordering::greater;
        while (out != to.end() && (order = out->first <=> key) < 0)
            out = to.erase(out);
        if (order == 0) {
            // Descends into the value instead of assigning it, so the nodes of inner maps and sets
            // survive as well.
            refill(out->second, value);
            ++out;
        } else {
            to.emplace_hint(out, key, value);
        }
    }
    to.erase(out, to.end());
}

} // namespace

bool refillFrame(MonitoringFrame& frame, const MonitoringFrame& source) {
    // Takes only the identity and time of the source; the marks start out clear, because after
    // this call nothing has been written on top of it.
    FrameWrites fresh;
    fresh.source = source.writes.source;
    fresh.stampedAt = source.writes.stampedAt;
    // The old marks are still needed below to decide what to bring back, while the frame must
    // already carry the new ones.
    const FrameWrites written = std::exchange(frame.writes, std::move(fresh));
    // These two have no mark, so they are copied on either path.
    frame.available = source.available;
    frame.discovering = source.discovering;
    // Build 0 means none. Without the first test, two frames without a build number would pass for
    // the same one, and the differences between them would remain.
    if (written.source != 0 && written.source == source.writes.source) {
        // The members nothing marked still hold what the same build gave them: only the marked ones, and the
        // sample times, can differ from it.
        for (const std::string& target : written.samples) {
            // A marked target the source does not know was added after the last refill, so its
            // whole entry goes. Otherwise the subscript also restores an entry that was removed in
            // the meantime.
            const auto from = source.samples.find(target);
            if (from == source.samples.end())
                frame.samples.erase(target);
            else
                refill(frame.samples[target], from->second);
        }
        // Runs after the marked samples are restored, so that it touches only samples that come
        // from the source. With an equal time there is nothing to move.
        if (written.stampedAt != source.writes.stampedAt)
            restampNetworkFrame(frame, source.writes.stampedAt);
        if (written.signalTargets)
            refill(frame.signalTargets, source.signalTargets);
        // One mark stands for three members, which networkMonitoringFrame leaves empty; writing to
        // any of them must set it.
        if (written.readings) {
            refill(frame.unsupportedSignals, source.unsupportedSignals);
            refill(frame.configurationChangedAt, source.configurationChangedAt);
            refill(frame.configurationSequence, source.configurationSequence);
        }
        return false;
    }
    // Different or unknown origin: the marks say nothing about the differences, so the containers
    // are all merged.
    refill(frame.samples, source.samples);
    refill(frame.targets, source.targets);
    refill(frame.groups, source.groups);
    refill(frame.signalTargets, source.signalTargets);
    refill(frame.deviceIds, source.deviceIds);
    refill(frame.rdmTargets, source.rdmTargets);
    refill(frame.configurationChangedAt, source.configurationChangedAt);
    refill(frame.configurationSequence, source.configurationSequence);
    refill(frame.sensorCounts, source.sensorCounts);
    refill(frame.unsupportedSignals, source.unsupportedSignals);
    refill(frame.disconnectedTargets, source.disconnectedTargets);
    refill(frame.targetNames, source.targetNames);
    return true;
}

// Compares what networkMonitoringFrame reads: a member read there is compared here.
bool sameNetworkFrameInputs(const json& first, const json& second) {
    const json* a = dataOf(first);
    const json* b = dataOf(second);
    // Two documents without usable data count as the same, since both give an unavailable frame;
    // one with and one without do not.
    if (a == nullptr || b == nullptr)
        return a == b;
    for (const char* key : {"devices", "disconnected", "groups"})
        if (!sameValue(memberOf(a, key), memberOf(b, key)))
            return false;
    // Metadata that is not an object is treated like missing metadata, as the builder does: a
    // number there and no member at all give the same frame.
    const json* metadataA = objectOrNull(memberOf(a, "metadata"));
    const json* metadataB = objectOrNull(memberOf(b, "metadata"));
    if (metadataA == nullptr || metadataB == nullptr)
        return metadataA == metadataB;
    // metadata[outer][inner], read only where metadata[outer] is an object.
    const auto sameFlag = [&](const char* outer, const char* inner) {
        return sameValue(memberOf(memberOf(metadataA, outer), inner), memberOf(memberOf(metadataB, outer), inner));
    };
    // The two error members are compared only by whether they report something, because that is
    // what the frame keeps. Going from three protocol errors to four leaves the documents the
    // same; going from one to none does not.
    return sameFlag("discovery", "isDiscovering") && sameFlag("externalControllers", "hasAny") &&
           reported(*metadataA, "protocolErrors") == reported(*metadataB, "protocolErrors") &&
           reported(*metadataA, "portConflicts") == reported(*metadataB, "portConflicts");
}

// Overwrites the time of all samples in the frame, whoever wrote them. On a working frame the
// samples added by readings must be replaced first, as refillFrame does.
void restampNetworkFrame(MonitoringFrame& frame, std::int64_t observedAt) {
    frame.writes.stampedAt = observedAt;
    for (auto& [target, samples] : frame.samples)
        for (auto& [signal, sample] : samples)
            sample.at = observedAt;
}

MonitoringFrame networkMonitoringFrame(const json& liveDocument, std::int64_t observedAt) {
    MonitoringFrame frame;
    frame.writes.stampedAt = observedAt;
    // The bare subscripts create empty sets, so both signals are listed even if the function
    // returns early without data.
    frame.signalTargets["device.offline"];
    frame.signalTargets["device.wrongSubnet"];
    frame.signalTargets["controller.present"] = {kServerTarget};
    frame.signalTargets["network.error"] = {kServerTarget};

    const json* dataFound = dataOf(liveDocument);
    if (dataFound == nullptr) {
        frame.available = false;
        return frame;
    }
    const json& data = *dataFound;

    std::map<std::string, std::string> targetOfRecord;  // record "id" -> target id, for group members
    // The order matters: a device found in both lists gets its samples from the disconnected one
    // and ends up offline.
    for (const bool disconnectedList : {false, true}) {
        const char* list = disconnectedList ? "disconnected" : "devices";
        if (const auto records = data.find(list); records != data.end())
            addRecords(frame, *records, disconnectedList, observedAt, targetOfRecord);
    }
    // Only now are the targets of both lists complete; a copy taken earlier would miss devices.
    frame.signalTargets["device.offline"] = frame.targets;
    frame.signalTargets["device.wrongSubnet"] = frame.targets;

    for (const json& group : arrayMember(data, "groups")) {
        // The subscript creates the group even if it has no members, and group records with the
        // same id are merged into one set.
        TargetSet& members = frame.groups[StringFunctions::utf8Safe(group.at("id").get<std::string>())];
        for (const char* key : {"stableDeviceIds", "deviceIds"}) {
            for (const json& entry : arrayMember(group, key)) {
                const std::string member = entry.get<std::string>();
                // With id "7" mapped to "S1", a member "7" is stored as "S1". A member without a
                // record is kept under its own cleaned text, so a group can name devices that are
                // not targets. Both key lists fill one set, so a device named in both appears
                // once.
                const auto known = targetOfRecord.find(member);
                members.insert(known != targetOfRecord.end() ? known->second : StringFunctions::utf8Safe(member));
            }
        }
    }

    const auto metadataFound = data.find("metadata");
    // The frame stays available with its devices and groups, but `discovering` stays empty and the
    // server signals get no samples.
    if (metadataFound == data.end() || !metadataFound->is_object())
        return frame;
    const json& metadata = *metadataFound;
    // Absence leaves `discovering` empty, which is distinct from false. A flag that is not a
    // boolean raises the library's error.
    if (const auto discovery = metadata.find("discovery"); discovery != metadata.end() && discovery->is_object())
        if (const auto flag = discovery->find("isDiscovering"); flag != discovery->end())
            frame.discovering = flag->get<bool>();
    // The server gets samples but is not added to `targets`, so it is not among the devices listed
    // there.
    SignalSamples& server = frame.samples[kServerTarget];
    // Without "hasAny" no sample is written, so an unknown controller state is not reported as
    // false.
    if (const auto controllers = metadata.find("externalControllers");
        controllers != metadata.end() && controllers->is_object())
        if (const auto hasAny = controllers->find("hasAny"); hasAny != controllers->end())
            server["controller.present"] = Sample{hasAny->get<bool>(), observedAt};
    // Written whenever metadata is an object: with neither errors nor conflicts reported, the
    // sample is false rather than missing.
    server["network.error"] =
        Sample{reported(metadata, "protocolErrors") || reported(metadata, "portConflicts"), observedAt};
    return frame;
}

std::int64_t runningAgeMs(std::int64_t fromWallMs, std::int64_t toWallMs, std::int64_t wallAgeMs) {
    // The largest magnitude in milliseconds that can be multiplied by 1000 without overflow. Times
    // at or beyond it, on either side of zero, fall back to the plain difference.
    constexpr std::int64_t kMicrosLimitMs = std::numeric_limits<std::int64_t>::max() / 1000;
    if (fromWallMs <= -kMicrosLimitMs || fromWallMs >= kMicrosLimitMs || toWallMs <= -kMicrosLimitMs ||
        toWallMs >= kMicrosLimitMs)
        return wallAgeMs;
    // The time source works in microseconds, hence the scaling both ways. The division drops the
    // fraction: a span of 1999 microseconds is an age of 1 ms.
    return NXSystemTimeInterface::current().monotonicSpanBetween(fromWallMs * 1000, toWallMs * 1000) / 1000;
}

} // namespace ks::alerts
