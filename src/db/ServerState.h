#pragma once
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "rest/UIDevice.h"

// What the network controller saves of a rig: its devices, the RDM chain order by port and the time of
// the last network update. A plain movable value; no lock.
struct ServerState {
    std::vector<UIDevice> devices;
    // Port key ("<IPv4>:<port>") to the RDM device ids on that port in chain order; opaque texts here.
    std::map<std::string, std::vector<std::string>> universeMap;
    // Wall clock; stored and read back with whole-second precision.
    std::chrono::sys_time<std::chrono::microseconds> lastUpdateTimestamp{};
};

// {"devices": [device JSON…], "universeMap": {…}, "lastUpdateTimestamp": "%Y-%m-%dT%H:%M:%SZ"}
void to_json(nlohmann::json& j, const ServerState& state);
