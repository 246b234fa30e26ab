/*
 * Finds units that have likely taken the place of saved devices, and rewrites a stored snapshot so
 * that the new units take over the saved settings. suggestReassociations groups the unmatched
 * devices of both sides by model key and patch key, and pairs two groups when each holds exactly
 * one device. reassociate takes confirmed pairs, checks them against the snapshot and the live
 * devices, and then renames the ids in the devices, the topology and the members. Both ask
 * sameModel, which tolerates missing fields and so cannot serve as a grouping key.
 */
#include "sets/Reassociation.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <map>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/SetState.h"
#include "sets/JsonValues.h"
#include "sets/UniverseKeys.h"

namespace ks::sets {

namespace {

using json_values::textOr;

// Returns a reference either into `object` or to one shared empty object, so lookups can be
// chained without checks. The result lives only as long as `object`, so never keep it after
// passing a temporary. A member that exists is returned whatever its type, null included.
const nlohmann::json& memberOrEmpty(const nlohmann::json& object, const char* key) {
    static const nlohmann::json empty = nlohmann::json::object();
    if (!object.is_object()) {
        return empty;
    }
    const auto found = object.find(key);
    return found != object.end() ? *found : empty;
}

bool holds(const nlohmann::json& object, const std::string& key) {
    return object.is_object() && object.contains(key);
}

// Candidates of one side (keys the other side lacks) grouped by match key, ids in visiting order.
std::map<std::string, std::vector<std::string>> candidateGroups(const nlohmann::json& side,
                                                                const nlohmann::json& other) {
    std::map<std::string, std::vector<std::string>> groups;
    if (!side.is_object()) {
        return groups;
    }
    for (const auto& [id, entry] : side.items()) {
        // An id known to both sides needs no partner, so it cannot make a group ambiguous either.
        if (holds(other, id)) {
            continue;
        }
        const std::string model = modelKey(entry);
        const std::string patch = patchKey(entry);
        // Without this test, devices lacking a model or a patch would share a key and look alike.
        // Model "12|Spot" with patch "17|u1" goes under "12|Spot#17|u1".
        if (!model.empty() && !patch.empty()) {
            groups[model + "#" + patch].push_back(id);
        }
    }
    return groups;
}

void replaceMapped(nlohmann::json& value, const std::map<std::string, std::string>& mapping) {
    if (!value.is_string()) {
        return;
    }
    // One lookup per value; an id outside the mapping stays as it is.
    if (const auto found = mapping.find(value.get_ref<const std::string&>()); found != mapping.end()) {
        value = found->second;
    }
}

} // namespace

std::string modelKey(const nlohmann::json& deviceEntry) {
    const nlohmann::json& fingerprint = memberOrEmpty(deviceEntry, "modelFingerprint");
    const std::string modelId = textOr(fingerprint, "modelId", "");
    const std::string description = textOr(fingerprint, "modelDescription", "");
    // One filled field is enough and the separator stays: id "12" without a description gives
    // "12|".
    if (modelId.empty() && description.empty()) {
        return "";
    }
    return modelId + "|" + description;
}

std::string patchKey(const nlohmann::json& deviceEntry) {
    const nlohmann::json& configuration = memberOrEmpty(deviceEntry, "configuration");
    // The end iterator stands for a missing list and for an entry that is not an object, so one
    // comparison below guards the dereference of `keys`.
    const auto keys = deviceEntry.is_object() ? deviceEntry.find("universeKeys") : deviceEntry.end();
    if (!holds(configuration, "dmxAddress") || keys == deviceEntry.end() || !keys->is_array() || keys->empty()) {
        return "";
    }
    std::vector<std::string> texts;
    for (const nlohmann::json& key : *keys) {
        texts.push_back(universeKeyString(key));
    }
    // Sorted so that two entries listing the same universes in a different order get the same key.
    std::sort(texts.begin(), texts.end());
    // dump() gives the value as JSON text: the number 17 becomes "17" and a null becomes "null".
    std::string result = configuration.at("dmxAddress").dump();
    for (const std::string& text : texts) {
        result += "|" + text;
    }
    return result;
}

bool namesNoMaker(const std::string& text) {
    constexpr std::string_view prefix = "Unknown (0x";
    // The prefix has 11 characters, so a text needs at least 13: "Unknown (0x)" with its 12 holds
    // no digit and is refused. Without the length test all_of would get an empty range there and
    // return true.
    if (!text.starts_with(prefix) || !text.ends_with(')') || text.size() <= prefix.size() + 1) {
        return false;
    }
    return std::all_of(text.begin() + prefix.size(), text.end() - 1,
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

namespace {

// The maker id of an "Unknown (0x…)" text (namesNoMaker true): its hex digits without leading zeros, in
// lower case, so "0x07FF0" and "0x7ff0" name one id.
std::string placeholderMakerId(const std::string& text) {
    // Relies on namesNoMaker having accepted the text. "Unknown (0x07FF0)" has 17 characters, so
    // 17 - 11 - 1 = 5 digits are taken, and "07FF0" ends up as "7ff0".
    constexpr std::size_t kDigitsFrom = std::string_view("Unknown (0x").size();
    std::string digits = text.substr(kDigitsFrom, text.size() - kDigitsFrom - 1);
    std::transform(digits.begin(), digits.end(), digits.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    const std::size_t first = digits.find_first_not_of('0');
    // An id made of zeros has no other digit to start from and becomes "0".
    return first == std::string::npos ? std::string("0") : digits.substr(first);
}

} // namespace

// An empty field agrees with anything, so A may match B and B match C while A and C differ.
// Compare two devices directly, never through a third.
bool sameModel(const nlohmann::json& a, const nlohmann::json& b) {
    for (const char* key : {"manufacturerLabel", "modelId", "modelDescription"}) {
        std::string left = textOr(a, key, "");
        std::string right = textOr(b, key, "");
        if (std::string_view(key) == "manufacturerLabel") {
            // An id's placeholder text names no maker by name: the same device may name itself since. Two
            // placeholders still name their makers' ids, which must agree.
            const bool leftId = namesNoMaker(left);
            const bool rightId = namesNoMaker(right);
            if (leftId && rightId) {
                // Decided by id, and the text comparison below is skipped, because "0x07FF0" and
                // "0x7ff0" differ as texts.
                if (placeholderMakerId(left) != placeholderMakerId(right)) return false;
                continue;
            }
            if (leftId) left.clear();
            if (rightId) right.clear();
        }
        if (!left.empty() && !right.empty() && left != right) {
            return false;
        }
    }
    return true;
}

nlohmann::json suggestReassociations(const nlohmann::json& savedDevices, const nlohmann::json& liveDevices) {
    const auto saved = candidateGroups(savedDevices, liveDevices);
    const auto live = candidateGroups(liveDevices, savedDevices);
    nlohmann::json pairs = nlohmann::json::array();
    for (const auto& [key, savedIds] : saved) {
        const auto partner = live.find(key);
        // Two candidates on either side leave no way to tell which unit replaces which, so such a
        // key yields no pair. The model is compared as well because the key leaves the maker out.
        if (partner != live.end() && savedIds.size() == 1 && partner->second.size() == 1 &&
            sameModel(memberOrEmpty(savedDevices.at(savedIds.front()), "modelFingerprint"),
                      memberOrEmpty(liveDevices.at(partner->second.front()), "modelFingerprint"))) {
            pairs.push_back({{"savedStableId", savedIds.front()}, {"liveStableId", partner->second.front()}});
        }
    }
    return pairs;
}

nlohmann::json reassociate(nlohmann::json snapshot, const nlohmann::json& pairs, const nlohmann::json& liveDevices) {
    static const nlohmann::json empty = nlohmann::json::object();
    const auto devicesIt = snapshot.is_object() ? snapshot.find("devices") : snapshot.end();
    const nlohmann::json& devices = devicesIt != snapshot.end() ? *devicesIt : empty;
    std::map<std::string, std::string> mapping;
    std::set<std::string> acceptedLiveIds;
    // This loop changes nothing in the snapshot, so one bad pair rejects the whole request. Empty
    // `pairs` run it zero times.
    for (const nlohmann::json& pair : pairs) {
        // A pair that is not an object is a malformed request: the library's type error says so.
        static_cast<void>(pair.get_ref<const nlohmann::json::object_t&>());
        const std::string savedId = textOr(pair, "savedStableId", "");
        const std::string liveId = textOr(pair, "liveStableId", "");
        if (!holds(devices, savedId)) {
            throw NetworkSetNotFoundError("This saved device is no longer in the set. Compare again.");
        }
        if (!holds(liveDevices, liveId)) {
            throw NetworkSetConflictError(
                "The chosen device is no longer on the network. Compare again and choose another device.");
        }
        // Keeps the moves below from overwriting another entry; it also refuses a pair that names
        // one id on both sides.
        if (holds(devices, liveId) || acceptedLiveIds.contains(liveId)) {
            throw NetworkSetConflictError("The chosen device is already part of this set.");
        }
        if (!sameModel(memberOrEmpty(devices.at(savedId), "modelFingerprint"),
                       memberOrEmpty(liveDevices.at(liveId), "modelFingerprint"))) {
            throw NetworkSetConflictError("The chosen device is a different model from the saved one.");
        }
        mapping[savedId] = liveId;
        acceptedLiveIds.insert(liveId);
    }
    if (mapping.empty()) {
        return snapshot;
    }
    // A non-empty mapping proves that "devices" exists, so operator[] does not create it here.
    nlohmann::json& writable = snapshot["devices"];
    for (const auto& [savedId, liveId] : mapping) {
        // Copied first, because the erase destroys the original.
        nlohmann::json entry = writable.at(savedId);
        writable.erase(savedId);
        entry["stableId"] = liveId;
        nlohmann::json& display = entry["display"];
        display["stableId"] = liveId;
        const nlohmann::json& liveDisplay = memberOrEmpty(liveDevices.at(liveId), "display");
        // A text that the live display lacks leaves the saved one in place.
        for (const char* key : {"rdmUid", "macAddress"}) {
            if (liveDisplay.is_object() && liveDisplay.contains(key)) {
                display[key] = liveDisplay.at(key);
            }
        }
        entry.erase("sessionDeviceId");
        writable[liveId] = std::move(entry);
    }
    if (const auto topology = snapshot.find("topology"); topology != snapshot.end() && topology->is_array()) {
        for (nlohmann::json& port : *topology) {
            if (!port.is_object()) {
                continue;
            }
            if (const auto source = port.find("sourceStableId"); source != port.end()) {
                replaceMapped(*source, mapping);
            }
            if (const auto chain = port.find("stableDeviceIds"); chain != port.end() && chain->is_array()) {
                // Ids are replaced in place, so the saved order of the chain is kept.
                for (nlohmann::json& id : *chain) {
                    replaceMapped(id, mapping);
                }
            }
        }
    }
    // Members may be stored as an array or an object; the loop visits the values of either.
    if (const auto members = snapshot.find("members"); members != snapshot.end() && members->is_structured()) {
        for (nlohmann::json& member : *members) {
            if (member.is_object()) {
                if (const auto hardware = member.find("hardwareId"); hardware != member.end()) {
                    replaceMapped(*hardware, mapping);
                }
            }
        }
    }
    return snapshot;
}

} // namespace ks::sets
