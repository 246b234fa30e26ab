// Comparison of a saved Set with the live network: the field entries and restore marks of each device,
// the review kept under its token, and the wait for gateway sections not read yet.
#include "sets/NetworkSetService.h"

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <set>
#include <string>
#include <utility>

#include "controllers/IDeviceController.h"
#include "controllers/INetworkController.h"
#include "db/TimeUtils.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/StringFunctions.h"
#include "llrp/ResolvedDevice.h"
#include "rest/UIDevice.h"
#include "sets/GatewayReads.h"
#include "sets/JsonValues.h"
#include "sets/Reassociation.h"
#include "sets/RecallRules.h"
#include "sets/SortedTopology.h"
#include "sets/TopologyRestorePlan.h"

using ks::sets::NetworkSetConflictError;
using nlohmann::json;
namespace jv = ks::sets::json_values;

namespace {

using jv::emptyArray;
using jv::emptyObject;
using jv::memberOr;
using SetLock = std::unique_lock<std::recursive_mutex>;

// A snapshot's device entries, or `none` when it has none.
template <class Json>
Json& devicesOf(Json& snapshot, Json& none) {
    if (snapshot.is_object()) {
        const auto found = snapshot.find("devices");
        if (found != snapshot.end() && !found->is_null()) {
            return *found;
        }
    }
    return none;
}

// A saved device entry's display, copied: the saved Set is shared with the service's cache.
json savedDisplayOf(const json& entry) {
    if (entry.is_object()) {
        const auto found = entry.find("display");
        if (found != entry.end() && !found->is_null()) {
            return *found;
        }
    }
    return json::object();
}

// A device entry's display, moved out of the entry: a comparison is the last reader of the displays of
// the Set and the live snapshot it compares, and copying them would double the work of a large Set.
json takeDisplay(json& entry) {
    if (entry.is_object()) {
        const auto found = entry.find("display");
        if (found != entry.end() && !found->is_null()) {
            return std::move(*found);
        }
    }
    return json::object();
}

// One device entry's field entries and status for a saved/live pair, without their live values, which
// takeCurrentValues adds once the restore marks have read them. `unavailable` is set when one of them is
// "unavailable".
// Whether the live device's coverage says it has not reported the path yet: the path itself, or a
// section above it ("kaldor.ipConfig" for "kaldor.ipConfig.ipAddress"), is marked "notRead".
bool notReadYet(const json& coverage, const std::string& path) {
    if (!coverage.is_object() || coverage.empty()) {
        return false;
    }
    for (std::size_t end = path.size(); end != 0 && end != std::string::npos; end = path.rfind('.', end - 1)) {
        const auto found = coverage.find(path.substr(0, end));
        if (found != coverage.end() && found->is_string() && found->get_ref<const std::string&>() == "notRead") {
            return true;
        }
    }
    return false;
}

// `modelUnread`: the device's model is not read yet and may differ from the saved one, so none of its
// fields is judged (each is "unavailable", not read).
json fieldEntries(const ks::sets::FieldMap& saved, const ks::sets::FieldMap& live, const std::string& deviceStatus,
                  const json& coverage, bool modelUnread, bool& unavailable) {
    const auto ipConfig = live.find("ipConfig");
    const bool liveDhcp = ipConfig != live.end() && ipConfig->second == "dhcp";
    const bool writable = deviceStatus != "read-only" && deviceStatus != "incompatible";
    json fields = json::array();
    auto& list = fields.get_ref<json::array_t&>();
    list.reserve(saved.size());
    for (const auto& [path, value] : saved) {
        json& entry = list.emplace_back(json::value_t::object);
        entry["path"] = path;
        entry["saved"] = value;
        const auto current = live.find(path);
        if (modelUnread) {
            entry["status"] = "unavailable";
            entry["notRead"] = true;
            unavailable = true;
        } else if (current != live.end()) {
            entry["status"] = !writable ? deviceStatus : current->second == value ? "unchanged" : "changed";
        } else if (writable && liveDhcp &&
                   std::find_if(ks::sets::kNetworkFields.begin(), ks::sets::kNetworkFields.end(),
                                [&](const char* field) { return path == field; }) != ks::sets::kNetworkFields.end()) {
            entry["status"] = "changed";
        } else {
            entry["status"] = "unavailable";
            unavailable = true;
            if (notReadYet(coverage, path)) {
                entry["notRead"] = true;
            }
        }
    }
    return fields;
}

// Gives each of a device's field entries its live value as "current", moved out of `live`, which the
// caller is done with.
void takeCurrentValues(json& fields, ks::sets::FieldMap& live) {
    for (json& entry : fields) {
        const auto current = live.find(entry.at("path").get_ref<const std::string&>());
        if (current != live.end()) {
            entry["current"] = std::move(current->second);
        }
    }
}

// What a recall reads of a comparison, kept under its token: each device's status and field marks and the
// topology's status and chains, as compact JSON text. The displays, the saved and current values and the
// sorted topologies are for the reviewer only; leaving them out keeps the stored copy, which every
// comparison makes, small, and writing text instead of a tree of copies saves most of the time. The
// device entries are written one by one as the comparison makes them, while they are fresh in the cache.
class RecallText {
public:
    RecallText() = default;
    RecallText(const RecallText&) = delete;
    RecallText& operator=(const RecallText&) = delete;

    // Appends the recall part of the comparison's next device entry.
    void addDevice(const json& device) {
        devices += devices.empty() ? "{\"fields\":[" : ",{\"fields\":[";
        bool firstField = true;
        for (const json& field : memberOr(device, "fields", emptyArray())) {
            devices += firstField ? "{" : ",{";
            firstField = false;
            members(devices, devicesWriter, field, {"path", "status", "restore", "notRead"}, true);
            devices += '}';
        }
        devices += ']';
        members(devices, devicesWriter, device, {"stableDeviceId", "sessionDeviceId", "status"}, false);
        devices += '}';
    }

    // The whole text of `comparison`, whose device entries were added in order.
    std::string finish(const json& comparison) const {
        std::string text;
        Writer writer(nlohmann::detail::output_adapter<char>(text), ' ', json::error_handler_t::replace);
        text += '{';
        bool first = true;
        for (const auto& [key, value] : comparison.items()) {
            if (key != "devices" && key != "topology" && key != "suggestedPairs") {
                text += first ? "" : ",";
                writer.dump(json(key), false, false, 0);
                text += ':';
                writer.dump(value, false, false, 0);
                first = false;
            }
        }
        text += first ? "\"devices\":[" : ",\"devices\":[";
        text += devices;
        text += "],\"topology\":{";
        members(text, writer, memberOr(comparison, "topology", emptyObject()), {"status", "chains"}, true);
        text += "}}";
        return text;
    }

private:
    using Writer = nlohmann::detail::serializer<json>;

    // The members of `object` named in `keys` (those it has), as the members of an object being written.
    static bool members(std::string& text, Writer& writer, const json& object, std::initializer_list<const char*> keys,
                        bool first) {
        for (const char* key : keys) {
            if (const auto found = object.find(key); found != object.end()) {
                text += first ? "\"" : ",\"";
                text += key;
                text += "\":";
                writer.dump(*found, false, false, 0);
                first = false;
            }
        }
        return first;
    }

    std::string devices;
    Writer devicesWriter{nlohmann::detail::output_adapter<char>(devices), ' ', json::error_handler_t::replace};
};

} // namespace

struct NetworkSetService::ReviewParts {
    SavedFields& savedFields;
    RecallText recall;
    // Counts what savedFields gains, when it belongs to a kept Set.
    std::atomic<std::size_t>* savedFieldBytes = nullptr;
};

namespace {

// What one saved device's comparable fields hold, keyed by its stable id.
std::size_t fieldMapBytes(const std::string& stableId, const ks::sets::FieldMap& fields) {
    // The links of a map node beside its key and value.
    constexpr std::size_t kMapNodeLinks = 32;
    std::size_t bytes = kMapNodeLinks + jv::heldBytes(stableId) + sizeof(ks::sets::FieldMap);
    for (const auto& [path, value] : fields) {
        bytes += kMapNodeLinks + jv::heldBytes(path) + jv::heldBytes(value);
    }
    return bytes;
}

} // namespace

json NetworkSetService::buildComparison(const json& set, const SnapshotBuild& live, const std::string& token) const {
    SnapshotBuild liveCopy = live;
    return compare(set, set.at("snapshot"), liveCopy, token, nullptr);
}

json NetworkSetService::compare(const json& set, const json& savedSnapshot, SnapshotBuild& live,
                                const std::string& token, ReviewParts* review) const {
    const json noSavedDevices = json::object();
    json noLiveDevices = json::object();
    const json& savedDevices = devicesOf(savedSnapshot, noSavedDevices);
    json& liveDevices = devicesOf(live.snapshot, noLiveDevices);
    std::int64_t unchanged = 0, changed = 0, missing = 0, extra = 0, blocked = 0, notRead = 0;
    // A missing, read-only or incompatible device, or a field the device does not report.
    bool hasBlockingItems = false;
    json devices = json::array();
    for (const auto& [stableId, saved] : savedDevices.items()) {
        const auto partner = liveDevices.find(stableId);
        if (partner == liveDevices.end()) {
            devices.push_back(json::object({{"stableDeviceId", stableId},
                                            {"status", "missing"},
                                            {"savedDisplay", savedDisplayOf(saved)},
                                            {"fields", json::array()}}));
            if (review) {
                review->recall.addDevice(devices.back());
            }
            ++missing;
            ++blocked;
            hasBlockingItems = true;
            continue;
        }
        json& current = *partner;
        ks::sets::FieldMap ownSavedFields;
        const ks::sets::FieldMap* savedEntry = &ownSavedFields;
        if (review) {
            auto found = review->savedFields.find(stableId);
            if (found == review->savedFields.end()) {
                found = review->savedFields.emplace(stableId, ks::sets::comparableFields(saved)).first;
                if (review->savedFieldBytes) {
                    *review->savedFieldBytes += fieldMapBytes(stableId, found->second);
                }
            }
            savedEntry = &found->second;
        } else {
            ownSavedFields = ks::sets::comparableFields(saved);
        }
        const ks::sets::FieldMap& savedFieldMap = *savedEntry;
        // The live entry's configuration is not read again (the fingerprint was taken before): its
        // values are moved into the fields rather than copied. compareSet's live snapshot is one
        // buildSnapshotOf made, comparable already; one handed to buildComparison is taken as it comes.
        ks::sets::FieldMap liveFields =
            review ? ks::sets::takeFieldsOfComparable(current) : ks::sets::takeComparableFields(current);
        const json& coverage = memberOr(current, "coverage", emptyObject());
        std::string status;
        // A model not read yet is no other model: the device is "notRead" until it names its own.
        bool modelUnread = false;
        if (memberOr(current, "readOnly", json(false)).get<bool>()) {
            status = "read-only";
        } else if (!ks::sets::sameModel(memberOr(saved, "modelFingerprint", emptyObject()),
                                        memberOr(current, "modelFingerprint", emptyObject()))) {
            modelUnread = notReadYet(coverage, "modelFingerprint");
            status = modelUnread ? "notRead" : "incompatible";
        } else {
            // A field the device has not reported tells nothing about it: it neither changes the device
            // nor leaves it unchanged. A device with nothing else that differs is "notRead".
            bool differs = false;
            bool unread = false;
            for (const auto& [path, value] : savedFieldMap) {
                const auto found = liveFields.find(path);
                if (found != liveFields.end()) {
                    differs = differs || found->second != value;
                } else if (notReadYet(coverage, path)) {
                    unread = true;
                } else {
                    differs = true;
                }
            }
            status = differs ? "changed" : unread ? "notRead" : "unchanged";
        }
        if (status == "unchanged") {
            ++unchanged;
        } else if (status == "changed") {
            ++changed;
        } else if (status == "notRead") {
            ++notRead;
        } else {
            ++blocked;
        }
        json entry = json::object();
        entry["stableDeviceId"] = stableId;
        entry["sessionDeviceId"] = jv::textOr(current, "sessionDeviceId", "");
        entry["fields"] = fieldEntries(savedFieldMap, liveFields, status, coverage, modelUnread, hasBlockingItems);
        hasBlockingItems = hasBlockingItems || (status != "unchanged" && status != "changed");
        entry["status"] = std::move(status);
        entry["savedDisplay"] = savedDisplayOf(saved);
        entry["currentDisplay"] = takeDisplay(current);
        if (review) {
            addRestoreMarks(entry, stableId, savedFieldMap, liveFields);
        }
        takeCurrentValues(entry["fields"], liveFields);
        if (review) {
            review->recall.addDevice(entry);
        }
        devices.push_back(std::move(entry));
    }
    for (auto& [stableId, current] : liveDevices.items()) {
        if (savedDevices.contains(stableId)) {
            continue;
        }
        devices.push_back(json::object({{"stableDeviceId", stableId},
                                        {"sessionDeviceId", jv::textOr(current, "sessionDeviceId", "")},
                                        {"status", "extra"},
                                        {"currentDisplay", takeDisplay(current)},
                                        {"fields", json::array()}}));
        if (review) {
            review->recall.addDevice(devices.back());
        }
        ++extra;
    }

    const json& savedTopology = memberOr(savedSnapshot, "topology", emptyArray());
    const json& liveTopology = memberOr(live.snapshot, "topology", emptyArray());
    json chains = ks::sets::planTopologyRestore(savedTopology, liveTopology, savedDevices, [this](const std::string& id) {
        const std::shared_ptr<const UIDevice> device = networkController.getDeviceByStableId(id);
        return device && !device->isReadOnly();
    });
    const bool topologyChanged = std::any_of(chains.begin(), chains.end(), [](const json& chain) {
        return jv::textOr(chain, "status", "") == "changed";
    });
    if (topologyChanged) {
        ++changed;
    }
    json comparison = {
        {"setId", set.at("id")},
        {"setUpdatedAt", set.contains("updatedAt") ? set.at("updatedAt") : json()},
        {"comparisonToken", token},
        {"reviewedAt", nowIso8601()},
        {"expiresInSeconds", kReviewLifetime.count() / 1'000'000},
        {"summary",
         {{"unchanged", unchanged},
          {"changed", changed},
          {"missing", missing},
          {"extra", extra},
          {"blocked", blocked},
          {"notRead", notRead}}},
        {"topology",
         {{"status", topologyChanged ? "changed" : "unchanged"},
          {"saved", ks::sets::sortedTopology(savedTopology)},
          {"current", ks::sets::sortedTopology(liveTopology)},
          {"chains", std::move(chains)}}},
        {"hasBlockingItems", hasBlockingItems},
        {"discovery", ks::sets::discoveryJson(live.discovery)},
        {"suggestedPairs", ks::sets::suggestReassociations(savedDevices, liveDevices)},
    };
    comparison["devices"] = std::move(devices);
    return comparison;
}

bool NetworkSetService::readUnreadGatewaySections(SetLock& setLock, const json& savedSnapshot,
                                                  const SnapshotBuild& live) {
    if (!deviceController) {
        return false;
    }
    const std::vector<ks::sets::GatewayRead> reads = ks::sets::wantedGatewayReads(savedSnapshot, live.snapshot);
    if (reads.empty()) {
        return false;
    }
    // Waited for without the Set lock (it comes first in the lock order, and the reads run on the tick
    // thread and never take it); taken again however the wait ends.
    setLock.unlock();
    struct Relock {
        SetLock& lock;
        ~Relock() { lock.lock(); }
    } relock{setLock};
    return ks::sets::readGatewaySections(reads, networkController, *deviceController);
}

void NetworkSetService::addRestoreMarks(json& device, const std::string& stableId, const FieldValues& saved,
                                        const FieldValues& live) const {
    const std::string& status = device.at("status").get_ref<const std::string&>();
    // An unchanged device is marked too: its fields not reported yet say so.
    if (status == "extra" || status == "missing") {
        return;
    }
    std::optional<ResolvedDevice> reachable;
    if (status == "changed" && deviceController) {
        if (const std::shared_ptr<const UIDevice> liveDevice = networkController.getDeviceByStableId(stableId)) {
            ResolvedDevice resolved = deviceController->resolveDevice(liveDevice->getId());
            if (resolved.unifiedDevice) {
                reachable = std::move(resolved);
            }
        }
    }
    // The device's ways of being written are read once for all its fields.
    std::optional<ks::sets::RecallFacts> facts;
    if (reachable) {
        facts = ks::sets::recallFacts(*reachable);
    }
    for (json& field : device.at("fields")) {
        const std::string& fieldStatus = field.at("status").get_ref<const std::string&>();
        if (fieldStatus == "unchanged") {
            continue;
        }
        const std::string& path = field.at("path").get_ref<const std::string&>();
        std::optional<std::string> reason;
        if (status == "read-only") {
            reason = "This device is read-only.";
        } else if (status == "incompatible") {
            reason = "This device now reports a different model than the one saved in this set.";
        } else if (fieldStatus != "unavailable") {
            reason = facts ? ks::sets::recallBlocker(*facts, path, saved, live)
                           : std::optional<std::string>("The device cannot be reached right now.");
        } else {
            reason = field.value("notRead", false)
                         ? "The device had not reported this setting yet. Compare again in a moment."
                         : "The device does not report this setting.";
        }
        std::string group = ks::sets::restoreGroup(path);
        if (path == "deviceName") {
            if (const auto followed = ks::sets::nameFollows(saved, live)) {
                group = ks::sets::restoreGroup(*followed);
            }
        }
        json restore = json::object();
        restore["group"] = std::move(group);
        restore["possible"] = !reason;
        if (reason) {
            restore["reason"] = std::move(*reason);
        }
        field["restore"] = std::move(restore);
    }
}

json NetworkSetService::compareSet(const std::string& setId) {
    SetLock lock(ks::sets::setStateMutex());
    // The first pass may wait for gateway sections with the lock let go: the second reads everything
    // again under the lock and waits no more.
    for (bool mayWait = true;; mayWait = false) {
        requireActiveRig();
        const LoadedSet set = loadSet(setId);
        const json& savedSnapshot = *set.snapshot;
        if (jv::textOr(savedSnapshot, "origin", "capture") == "mvr") {
            throw NetworkSetConflictError(
                "Planned fixtures must be associated with devices before recall is available.");
        }
        SnapshotBuild live = buildSnapshot(ks::sets::comparisonScope(savedSnapshot), false);
        if (mayWait && readUnreadGatewaySections(lock, savedSnapshot, live)) {
            continue;
        }
        const std::string token = StringFunctions::generateRandomId();
        // Read before the comparison uses the live entries up (it moves their displays and configuration
        // values out).
        std::string fingerprint = ks::sets::snapshotFingerprint(live.snapshot);
        std::string revision = jv::textOr(set.record, "revision", "");
        // The saved side's fields are worked out once per kept Set.
        SavedFields ownSavedFields;
        ReviewParts parts{.savedFields = set.cached ? set.cached->savedFields : ownSavedFields,
                          .recall = {},
                          .savedFieldBytes = set.cached ? &set.cached->addedBytes : nullptr};
        json comparison = compare(set.record, savedSnapshot, live, token, &parts);
        trimKeptSets();
        ReviewedComparison review{.rigId = requireRigId(),
                                  .sessionKey = currentSessionKey(),
                                  .setId = setId,
                                  .revision = std::move(revision),
                                  .fingerprint = std::move(fingerprint),
                                  .createdAt = NXSystemTimeInterface::current().getMonotonicTime(),
                                  .recallText = std::make_shared<const std::string>(parts.recall.finish(comparison))};
        storeReview(token, std::move(review));
        return comparison;
    }
}
