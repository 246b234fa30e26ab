// The alerts benchmarks' live network document: as the live network service writes it, with `devices`
// records (every 50th disconnected), ten groups of 100 and the metadata the frame reads.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace bench {

inline nlohmann::json alertLiveDocument(int devices, bool allOffline = false) {
    using nlohmann::json;
    json list = json::array();
    for (int i = 0; i < devices; ++i)
        list.push_back({{"id", "dev-" + std::to_string(i)}, {"stableId", "rdm:7FF7:" + std::to_string(10000000 + i)},
                        {"deviceName", "Spot " + std::to_string(i)}, {"rdmUid", "7ff7:" + std::to_string(10000000 + i)},
                        {"sensorCount", 3},
                        {"connectionStatus", allOffline || i % 50 == 0 ? "disconnected" : "connected"},
                        {"wrongSubnet", false}});
    json groups = json::array();
    for (int g = 0; g * 100 < devices; ++g) {
        json members = json::array();
        for (int i = g * 100; i < g * 100 + 100 && i < devices; ++i)
            members.push_back("dev-" + std::to_string(i));
        groups.push_back({{"id", "group-" + std::to_string(g)}, {"deviceIds", members}});
    }
    return {{"data", {{"devices", list}, {"disconnected", json::array()}, {"groups", groups},
                      {"metadata", {{"discovery", {{"isDiscovering", false}}}, {"externalControllers", {{"hasAny", false}}},
                                    {"protocolErrors", json::array()}, {"portConflicts", json::array()}}}}}};
}

} // namespace bench
