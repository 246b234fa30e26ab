#include "sets/SnapshotBuild.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <utf8cpp/utf8.h>

#include "rest/UIDevice.h"
#include "sets/GatewayReads.h"
#include "sets/JsonValues.h"
#include "sets/SnapshotFields.h"
#include "sets/SortedTopology.h"
#include "sets/UniverseKeys.h"

namespace ks::sets {

namespace {

using nlohmann::json;
using NodeKind = org::openapitools::server::model::NodeType::eNodeType;

constexpr const char* kVolatileDisplayKeys[] = {"activityLogs", "identifying", "lastSeen",        "lastPolled",
                                                "updates",      "connectionStatus", "sensors", "slots"};
constexpr const char* kConfigurationKeys[] = {"deviceName", "rdmDeviceLabel", "artnetLongName",
                                              "ipConfig",   "ipAddress",      "subnetMask",
                                              "defaultGateway", "dmxAddress", "dmxPersonalityIndex"};
constexpr const char* kGatewayRuntimeKeys[] = {"cues",          "cueStatus",           "presets",   "userPresets",
                                               "logs",          "sensorValues",        "firmwareVersion",
                                               "webVersion",    "latestFirmwareVersion", "latestWebVersion",
                                               "hasUpgradeAvailable", "onTime",        "status"};
constexpr const char* kNotReadWhileIdentifying[] = {"rdmDeviceLabel", "dmxAddress", "dmxPersonalityIndex"};
// What the comparison says of a live device's model before it is read: its records may name a stand-in.
constexpr const char* kModelCoverage = "modelFingerprint";
// Universe keys of one device, by text form: the normalised, ordered form at every step.
using KeySet = std::map<std::string, json>;

void addKey(KeySet& keys, const json& key) { keys.emplace(universeKeyString(key), key); }

// addKey of makeUniverseKey(protocol, universe), the key made only when it is new: its text form is
// written straight from the two.
void addKey(KeySet& keys, std::string_view protocol, std::int64_t universe) {
    const auto [slot, added] = keys.try_emplace(normalizeProtocol(protocol) + ":" + std::to_string(universe));
    if (added) {
        slot->second = makeUniverseKey(protocol, universe);
    }
}

json keyArray(KeySet keys) {
    json result = json::array();
    for (auto& [text, key] : keys) {
        result.push_back(std::move(key));
    }
    return result;
}

struct PortTarget {
    std::string target;
    std::string protocol;
    std::int64_t universe = -1;
    std::int64_t index = 0;
};

// A device that took part in the identity pass.
struct Captured {
    const UIDevice* device = nullptr;
    std::optional<std::string> stableId;
    json summary;
    std::vector<PortTarget> ports;  // the summary's ports, read once
    std::string firstTarget;        // the first non-empty target among them
    KeySet keys;
};

std::vector<PortTarget> portTargets(const json& summary) {
    std::vector<PortTarget> ports;
    const auto list = summary.find("ports");
    if (list == summary.end() || !list->is_array()) {
        return ports;
    }
    for (const json& port : *list) {
        ports.push_back({json_values::textOr(port, "target", ""), json_values::textOr(port, "protocol", ""),
                         json_values::integerOr(port, "universe", -1), json_values::integerOr(port, "index", 0)});
    }
    return ports;
}

// A port that names a DMX universe. An RDM port only says where a responder hangs in its chain: its
// "universe" is the line's position, not a universe of a DMX protocol, and counted as one it would give
// every daisy-chained responder a second universe (and no patch in the plan form).
bool namesUniverse(const PortTarget& port) {
    return !port.protocol.empty() && port.universe >= 0 && normalizeProtocol(port.protocol) != "RDM";
}

std::string firstTarget(const std::vector<PortTarget>& ports) {
    for (const PortTarget& port : ports) {
        if (!port.target.empty()) {
            return port.target;
        }
    }
    return "";
}

bool reportsNothing(const UIDevice& device) {
    return device.getNodeType().getValue() == NodeKind::UNKNOWN && device.getRdmUid().empty() &&
           device.getDeviceName().empty() && device.getRdmDeviceLabel().empty() && device.getArtnetLongName().empty();
}

// Most texts are plain ASCII, which needs no decoding to be known valid.
bool validUtf8(const std::string& text) {
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return ascii || utf8::find_invalid(text.begin(), text.end()) == text.end();
}

void repairText(std::string& text) {
    if (validUtf8(text)) {
        return;
    }
    std::string repaired;
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(repaired), 0xFFFD);
    text = std::move(repaired);
}

// The member names of an object as valid UTF-8 (its members are left as they are).
void repairMemberNames(json& object) {
    bool badKey = false;
    for (auto it = object.begin(); it != object.end() && !badKey; ++it) {
        badKey = !validUtf8(it.key());
    }
    if (badKey) {
        json rebuilt = json::object();
        for (auto& [key, member] : object.items()) {
            std::string name = key;
            repairText(name);
            rebuilt[name] = std::move(member);
        }
        object = std::move(rebuilt);
    }
}

// Every text and member name of the value as valid UTF-8. The containers are walked directly, and an
// object's names are checked in the same pass as its members.
void repairTexts(json& value) {
    if (value.is_string()) {
        repairText(value.get_ref<std::string&>());
    } else if (value.is_array()) {
        for (json& element : value.get_ref<json::array_t&>()) {
            repairTexts(element);
        }
    } else if (value.is_object()) {
        bool badKey = false;
        for (auto& [key, member] : value.get_ref<json::object_t&>()) {
            repairTexts(member);
            badKey = badKey || !validUtf8(key);
        }
        if (badKey) {
            repairMemberNames(value);
        }
    }
}

// The entry of a captured device with its universe keys; its summary is used up.
// The read state of a device as the discovery progress gives it.
struct ReadState {
    bool identifying = false;  // its first round (DEVICE_INFO, DEVICE_LABEL) is not over
    bool modelUnread = false;  // its model texts are not read yet
};

json deviceEntry(Captured& captured, json universeKeys, const std::string& via, ReadState read) {
    const UIDevice& device = *captured.device;
    const std::string& stableId = *captured.stableId;
    json& summary = captured.summary;

    // The raw configuration first: the display then takes the summary over.
    json raw = json::object();
    for (const char* key : kConfigurationKeys) {
        const auto found = summary.find(key);
        if (found == summary.end() || found->is_null() ||
            (found->is_string() && found->get_ref<const std::string&>().empty())) {
            continue;
        }
        raw[key] = *found;
    }
    if (device.kaldorInfoIsSet()) {
        json gateway = device.getKaldorInfo();
        if (gateway.is_object()) {
            for (const char* key : kGatewayRuntimeKeys) {
                gateway.erase(key);
            }
            if (!gateway.empty()) {
                raw["kaldor"] = std::move(gateway);
            }
        }
    }

    json display = std::move(summary);
    for (const char* key : kVolatileDisplayKeys) {
        display.erase(key);
    }
    display["stableId"] = stableId;
    if (device.dmxFootprintIsSet()) {
        display["dmxFootprint"] = device.getDmxFootprint();
    }
    if (device.sharesParentIp) {
        display["borrowsParentNetwork"] = true;
    }
    if (!via.empty()) {
        display["via"] = via;
    }
    // The ports are sanitised straight from the display rather than copied into the raw configuration.
    json configuration = comparableConfiguration(std::move(raw), display);
    static const json noPorts = json::array();
    const auto ports = display.find("ports");
    // Both sides of the choice are references: a temporary on one side would copy the port list.
    configuration["ports"] = comparablePorts(ports != display.end() ? *ports : noPorts);

    const std::vector<std::string> unreadSections = unreadGatewaySections(device);
    // The device name is the first of the gateway's own name, the RDM label, … that the device has
    // reported: before the one that names it is read, the name shown is a stand-in (the model, the
    // Art-Net name), not the device's name.
    const bool labelUnread = read.identifying && !configuration.contains("rdmDeviceLabel");
    const bool gatewayNameUnread =
        std::find(unreadSections.begin(), unreadSections.end(), "settings") != unreadSections.end();
    const bool nameUnread = labelUnread || gatewayNameUnread;
    if (nameUnread) {
        configuration.erase("deviceName");
    }

    json coverage = json::object();
    forEachField(configuration, "", [&](const std::string& path, const json&) { coverage[path] = "captured"; });
    if (read.identifying) {
        for (const char* path : kNotReadWhileIdentifying) {
            if (!coverage.contains(path)) {
                coverage[path] = "notRead";
            }
        }
    }
    if (nameUnread) {
        coverage["deviceName"] = "notRead";
    }
    if (read.identifying || read.modelUnread) {
        coverage[kModelCoverage] = "notRead";
    }
    // A gateway's sections are read only on demand: one not read since the server started is not
    // reported yet, whatever the gateway holds. A section stands for every field under it.
    for (const std::string& section : unreadSections) {
        coverage["kaldor." + section] = "notRead";
    }

    json fingerprint = json::object();
    for (const char* key : {"manufacturerLabel", "modelId", "modelDescription"}) {
        fingerprint[key] = json_values::textOr(display, key, "");
    }
    // Member by member: a list of pairs would build a small array for each member first.
    json entry = json::object();
    entry["stableId"] = stableId;
    entry["sessionDeviceId"] = device.getId();
    entry["display"] = std::move(display);
    entry["configuration"] = std::move(configuration);
    entry["coverage"] = std::move(coverage);
    entry["universeKeys"] = std::move(universeKeys);
    entry["modelFingerprint"] = std::move(fingerprint);
    entry["readOnly"] = device.isReadOnly();
    return entry;
}

} // namespace

SnapshotBuild buildSnapshotOf(const std::vector<UIDevice>& devices, DiscoveryProgress progress,
                              const json& requested, const std::string& capturedAt) {
    const std::unordered_set<std::string> identifying(progress.identifyingDeviceIds.begin(),
                                                      progress.identifyingDeviceIds.end());
    const std::unordered_set<std::string> modelUnread(progress.modelUnreadDeviceIds.begin(),
                                                      progress.modelUnreadDeviceIds.end());
    bool incomplete = false;
    json skipped = json::array();

    // Identity.
    std::vector<Captured> list;
    list.reserve(devices.size());
    std::unordered_map<std::string, std::size_t> byId;  // remembered devices, the later one of an id wins
    for (const UIDevice& device : devices) {
        const NodeKind kind = device.getNodeType().getValue();
        if (kind == NodeKind::CONTROLLER || kind == NodeKind::EXTERNAL_CONTROLLER) {
            continue;
        }
        if (reportsNothing(device)) {
            skipped.push_back({{"sessionDeviceId", device.getId()}, {"reason", "Reported no identity or configuration"}});
            continue;
        }
        Captured captured;
        captured.device = &device;
        captured.stableId = ks::network::canonicalStableId(device);
        byId[device.getId()] = list.size();
        if (!captured.stableId) {
            skipped.push_back({{"sessionDeviceId", device.getId()}, {"reason", "No hardware-derived stable identity"}});
            incomplete = true;
            list.push_back(std::move(captured));
            continue;
        }
        captured.summary = device.toSummaryJson();
        captured.ports = portTargets(captured.summary);
        captured.firstTarget = firstTarget(captured.ports);
        for (const PortTarget& port : captured.ports) {
            if (namesUniverse(port)) {
                addKey(captured.keys, port.protocol, port.universe);
            }
        }
        list.push_back(std::move(captured));
    }
    const auto rememberedWithStableId = [&](const std::string& id) -> Captured* {
        const auto found = byId.find(id);
        return found != byId.end() && list[found->second].stableId ? &list[found->second] : nullptr;
    };

    // Port chains.
    struct Chain {
        std::size_t source;
        std::vector<std::string> visited;
    };
    std::vector<Chain> chains;
    json topology = json::array();
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!list[i].stableId) {
            continue;
        }
        for (const PortTarget& port : list[i].ports) {
            if (port.target.empty() || !namesUniverse(port)) {
                continue;
            }
            const json key = makeUniverseKey(port.protocol, port.universe);
            json stableIds = json::array();
            std::vector<std::string> visited;
            std::unordered_set<std::string> seen;
            std::string current = port.target;
            while (!current.empty() && seen.insert(current).second) {
                visited.push_back(current);
                Captured* next = rememberedWithStableId(current);
                if (!next) {
                    break;
                }
                stableIds.push_back(*next->stableId);
                addKey(next->keys, key);
                current = next->firstTarget;
            }
            addKey(list[i].keys, key);
            chains.push_back({i, std::move(visited)});
            topology.push_back({{"sourceStableId", *list[i].stableId},
                                {"portIndex", port.index},
                                {"universeKey", key},
                                {"stableDeviceIds", std::move(stableIds)}});
        }
    }

    // Root names: a chain's devices are reached through its source unless the source hangs off a port
    // itself.
    std::unordered_set<std::string> downstream;
    for (const Chain& chain : chains) {
        downstream.insert(chain.visited.begin(), chain.visited.end());
    }
    std::unordered_map<std::string, std::string> via;
    for (const Chain& chain : chains) {
        const UIDevice& source = *list[chain.source].device;
        if (downstream.contains(source.getId())) {
            continue;
        }
        for (const std::string& id : chain.visited) {
            via[id] = source.getDeviceName();
        }
    }

    // Scope.
    json selected = normalizedUniverseKeys(requested);
    if (selected.empty()) {
        KeySet all;
        for (const Captured& captured : list) {
            for (const auto& [text, key] : captured.keys) {
                all.emplace(text, key);
            }
        }
        selected = keyArray(std::move(all));
    }
    UniverseScope scope;
    for (const json& key : selected) {
        scope.insert(universeKeyString(key));
    }
    const bool scopeExplicit = requested.is_array() && !requested.empty();

    json captured = json::object();
    for (Captured& device : list) {
        if (!device.stableId) {
            continue;
        }
        json keys = keyArray(std::move(device.keys));
        if (scopeExplicit && !intersectsScope(keys, scope)) {
            continue;
        }
        const bool stillIdentifying = identifying.contains(device.device->getId());
        const auto name = via.find(device.device->getId());
        const ReadState read{.identifying = stillIdentifying,
                             .modelUnread = modelUnread.contains(device.device->getId())};
        json entry = deviceEntry(device, std::move(keys), name != via.end() ? name->second : "", read);
        // Repaired while the entry is fresh in the cache: a walk over the whole snapshot at the end
        // would fetch every node of it again.
        repairTexts(entry);
        captured[*device.stableId] = std::move(entry);
        incomplete = incomplete || stillIdentifying;
    }

    json kept = json::array();
    for (json& entry : topology) {
        if (intersectsScope(json::array({entry["universeKey"]}), scope)) {
            kept.push_back(std::move(entry));
        }
    }

    json snapshot = {
        {"version", 2},
        {"capturedAt", capturedAt},
        {"selectedUniverseKeys", std::move(selected)},
        {"scopeExplicit", scopeExplicit},
        {"topology", std::move(kept)},
        {"capture",
         {{"skippedDevices", std::move(skipped)},
          {"identifyingDevices", static_cast<std::uint64_t>(progress.identifyingDeviceIds.size())}}},
    };
    repairTexts(snapshot);
    repairMemberNames(captured);
    snapshot["devices"] = std::move(captured);
    return {std::move(snapshot), incomplete ? "incomplete" : "complete", std::move(progress)};
}

json discoveryJson(const DiscoveryProgress& progress) {
    return {{"settled", progress.settled},
            {"identifyingDevices", static_cast<std::uint64_t>(progress.identifyingDeviceIds.size())},
            {"identifyingDeviceIds", progress.identifyingDeviceIds}};
}

namespace {

// A 64-bit FNV-1a hash of a walk over JSON values: each value's type, then its bytes (texts and containers
// led by their sizes, object members in key order), so that two values hash alike only when they are the
// same. Cheaper than writing their compact text to hash it, which a comparison of a large Set would do for
// every device.
class TreeHash {
public:
    void bytes(const void* data, std::size_t size) {
        const auto* byte = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            state = (state ^ byte[i]) * 1099511628211ULL;
        }
    }
    void tag(char kind) { bytes(&kind, 1); }
    void size(std::size_t count) {
        const std::uint64_t value = count;
        bytes(&value, sizeof value);
    }
    void text(std::string_view value) {
        size(value.size());
        bytes(value.data(), value.size());
    }
    void value(const json& node) {
        switch (node.type()) {
        case json::value_t::object:
            tag('{');
            size(node.size());
            for (auto it = node.begin(); it != node.end(); ++it) {
                text(it.key());
                value(it.value());
            }
            break;
        case json::value_t::array:
            tag('[');
            size(node.size());
            for (const json& element : node) {
                value(element);
            }
            break;
        case json::value_t::string:
            tag('s');
            text(node.get_ref<const std::string&>());
            break;
        case json::value_t::boolean:
            tag(node.get<bool>() ? 't' : 'f');
            break;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: {
            // The same number hashes alike whichever of the two types holds it.
            const bool negative = node.is_number_integer() && node.get<std::int64_t>() < 0;
            tag(negative ? '-' : '+');
            const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(node.get<std::int64_t>())
                                                     : node.get<std::uint64_t>();
            bytes(&magnitude, sizeof magnitude);
            break;
        }
        case json::value_t::number_float: {
            tag('d');
            const double number = node.get<double>();
            bytes(&number, sizeof number);
            break;
        }
        default:
            tag('n');
            break;
        }
    }
    std::uint64_t result() const { return state; }

private:
    std::uint64_t state = 14695981039346656037ULL;
};

} // namespace

std::string snapshotFingerprint(const json& snapshot) {
    // The hash of {"devices": {id: {configuration, modelFingerprint, readOnly, universeKeys}}, "topology":
    // sorted topology}, taken piece by piece straight from the snapshot instead of copying the pieces
    // into a new tree.
    TreeHash hash;
    static const json emptyObject = json::object();
    static const json emptyArray = json::array();
    static const json notReadOnly = false;
    std::vector<std::pair<std::string, const json*>> entries;
    const auto devices = snapshot.find("devices");
    if (devices != snapshot.end() && devices->is_structured()) {
        entries.reserve(devices->size());
        std::size_t position = 0;
        for (auto it = devices->begin(); it != devices->end(); ++it, ++position) {
            entries.emplace_back(devices->is_object() ? it.key() : std::to_string(position), &it.value());
        }
        if (!devices->is_object()) {
            std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            entries.erase(std::unique(entries.begin(), entries.end(),
                                      [](const auto& a, const auto& b) { return a.first == b.first; }),
                          entries.end());
        }
    }
    hash.size(entries.size());
    for (const auto& [key, entry] : entries) {
        const auto member = [&](const char* name, const json& fallback) -> const json& {
            if (entry->is_object()) {
                if (const auto found = entry->find(name); found != entry->end()) {
                    return *found;
                }
            }
            return fallback;
        };
        hash.text(key);
        hash.value(member("configuration", emptyObject));
        hash.value(member("modelFingerprint", emptyObject));
        hash.value(member("readOnly", notReadOnly));
        hash.value(member("universeKeys", emptyArray));
    }
    const auto topology = snapshot.find("topology");
    hash.value(sortedTopology(topology != snapshot.end() ? *topology : emptyArray));
    return fmt::format("{:x}", hash.result());
}

json comparisonScope(const json& snapshot) {
    const auto explicitScope = snapshot.find("scopeExplicit");
    if (explicitScope == snapshot.end() || !explicitScope->is_boolean() || !explicitScope->get<bool>()) {
        return json::array();
    }
    return snapshot.value("selectedUniverseKeys", json::array());
}

} // namespace ks::sets
