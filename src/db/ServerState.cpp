/*
 * Turns a server state into JSON: each device is written into a local array first, which then
 * moves into the object without a copy.
 */
#include "db/ServerState.h"

#include <nlohmann/json.hpp>

void to_json(nlohmann::json& j, const ServerState& state) {
    nlohmann::json devices = nlohmann::json::array();
    for (const UIDevice& device : state.devices) {
        to_json(devices.emplace_back(), device);
    }
    j = nlohmann::json::object();
    j["devices"] = std::move(devices);
    j["universeMap"] = state.universeMap;
    j["lastUpdateTimestamp"] = formatUtcSeconds(state.lastUpdateTimestamp);
}
