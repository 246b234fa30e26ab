#pragma once
#include <string>

#include <nlohmann/json.hpp>

// Shared by the alerts tests: a minimal valid rule document to vary.
namespace alerttest {

inline nlohmann::json offlineRule() {
    return nlohmann::json::parse(R"({
        "version": 1,
        "name": "Offline",
        "expression": {"op": "compare", "signal": "device.offline", "comparison": "eq", "value": true},
        "scope": {"all": true}
    })");
}

inline nlohmann::json compareNode(const std::string& signal = "device.offline") {
    return {{"op", "compare"}, {"signal", signal}, {"comparison", "eq"}, {"value", true}};
}

} // namespace alerttest
