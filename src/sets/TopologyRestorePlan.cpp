/*
 * Pairs the saved and the live device chain of each port and works out whether the saved order can
 * be put back. Both topologies are merged into one map ordered by node and port index, which also
 * fixes the order of the plan. All chained device ids are then gathered, and a last pass writes
 * entries only for saved nodes that sit in no chain themselves. Whether a device can be changed is
 * asked of the caller's isChangeable.
 */
#include "sets/TopologyRestorePlan.h"

#include <climits>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "sets/JsonValues.h"

namespace ks::sets {

namespace {

// A side stays null when its topology does not list the port, and is an empty array when the port
// is listed without a chain.
struct PortRecord {
    nlohmann::json saved;
    nlohmann::json current;
    nlohmann::json universeKey;
};

using PortIndex = std::map<std::pair<std::string, std::int64_t>, PortRecord>;

void addTopology(PortIndex& ports, const nlohmann::json& topology, bool saved) {
    if (!topology.is_array()) {
        return;
    }
    for (const nlohmann::json& entry : topology) {
        const std::string source = json_values::textOr(entry, "sourceStableId", "");
        const std::int64_t portIndex = json_values::integerOr(entry, "portIndex", 0);
        // A missing index counts as 0; 2147483648 throws, which abandons the whole plan.
        if (portIndex < INT32_MIN || portIndex > INT32_MAX) {
            throw std::invalid_argument("A port number in the Set is out of range.");
        }
        PortRecord& port = ports[{source, portIndex}];
        const auto chain = entry.find("stableDeviceIds");
        (saved ? port.saved : port.current) = chain != entry.end() ? *chain : nlohmann::json::array();
        const auto key = entry.find("universeKey");
        // The live topology is added second, so its key replaces the saved one on ports listed in
        // both.
        port.universeKey = key != entry.end() ? *key : nlohmann::json::object();
    }
}

bool isEmptyList(const nlohmann::json& list) {
    return list.is_null() || ((list.is_array() || list.is_object()) && list.empty());
}

std::size_t listSize(const nlohmann::json& list) {
    if (list.is_null()) {
        return 0;
    }
    return list.is_structured() ? list.size() : 1;
}

// With "was" and "were", a list of two gives "2 were", a list of one "1 was" and null "0 were".
std::string countPhrase(const nlohmann::json& list, const char* singular, const char* plural) {
    const std::size_t size = listSize(list);
    return std::to_string(size) + " " + (size == 1 ? singular : plural);
}

std::set<std::string> idsOf(const nlohmann::json& list) {
    std::set<std::string> ids;
    if (list.is_array()) {
        for (const nlohmann::json& id : list) {
            ids.insert(id.get<std::string>());
        }
    }
    return ids;
}

// Gives the first obstacle found, or nullopt when there is none. Both empty cases come first, so
// the id comparison only sees chains that hold something.
std::optional<std::string> restoreReason(const std::string& node, const nlohmann::json& saved,
                                         const nlohmann::json& current,
                                         const std::function<bool(const std::string&)>& isChangeable) {
    if (isEmptyList(saved)) {
        return countPhrase(current, "device is", "devices are") +
               " connected to this port now, but none were when the set was saved.";
    }
    if (isEmptyList(current)) {
        return "No devices are connected to this port now, but " + countPhrase(saved, "was", "were") +
               " when the set was saved.";
    }
    if (!isChangeable(node)) {
        return "The node for this port is not connected or cannot be changed from this Rig.";
    }
    // Sets ignore order: saved [A, B] against live [B, A] passes, while [A, C] is refused. Once
    // they match, checking the saved ids below covers the live ones too.
    if (idsOf(saved) != idsOf(current)) {
        return "Different devices are connected to this port now, so the saved order cannot be applied.";
    }
    if (saved.is_array()) {
        for (const nlohmann::json& id : saved) {
            if (!isChangeable(id.get<std::string>())) {
                return "Some devices on this port cannot be changed from this Rig.";
            }
        }
    }
    return std::nullopt;
}

} // namespace

nlohmann::json planTopologyRestore(const nlohmann::json& savedTopology, const nlohmann::json& liveTopology,
                                   const nlohmann::json& savedDevices,
                                   const std::function<bool(const std::string&)>& isChangeable) {
    PortIndex ports;
    addTopology(ports, savedTopology, true);
    addTopology(ports, liveTopology, false);

    // Must be complete before the next loop, since a node may be chained to a port that comes
    // later in the map.
    std::set<std::string> chained;
    for (const auto& [key, port] : ports) {
        for (const nlohmann::json* list : {&port.saved, &port.current}) {
            if (list->is_array()) {
                for (const nlohmann::json& id : *list) {
                    chained.insert(id.get<std::string>());
                }
            }
        }
    }

    nlohmann::json chains = nlohmann::json::array();
    for (const auto& [key, port] : ports) {
        const auto& [node, portIndex] = key;
        if (!savedDevices.is_object() || !savedDevices.contains(node) || chained.contains(node)) {
            continue;
        }
        nlohmann::json entry = {
            {"sourceStableId", node},     {"portIndex", portIndex}, {"universeKey", port.universeKey},
            {"saved", port.saved},        {"current", port.current},
        };
        // This comparison does heed order, so [A, B] against [B, A] is a change.
        if (port.saved == port.current) {
            entry["status"] = "unchanged";
            chains.push_back(std::move(entry));
            continue;
        }
        entry["status"] = "changed";
        // Such a port is left out of the plan, so the node message of restoreReason only appears
        // for ports with a live chain.
        if (isEmptyList(port.current) && !isChangeable(node)) {
            continue;
        }
        const auto reason = restoreReason(node, port.saved, port.current, isChangeable);
        entry["restore"] = reason ? nlohmann::json{{"possible", false}, {"reason", *reason}}
                                  : nlohmann::json{{"possible", true}};
        chains.push_back(std::move(entry));
    }
    return chains;
}

} // namespace ks::sets
