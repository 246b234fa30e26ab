#pragma once
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace ks::sets {

// Sets the saved and the live topology side by side per (node stable id, port index) and tells, for
// each port of a saved node that is not itself chained behind another port, whether its chain is
// "unchanged" or "changed" and, when changed, whether the saved order can be put back (`restore`:
// `possible`, and the `reason` when not). `isChangeable` says whether a stable id names a device this
// Rig can change; it must be set. A chain element that is not a string raises the JSON library's type
// error. Pure; any thread.
nlohmann::json planTopologyRestore(const nlohmann::json& savedTopology, const nlohmann::json& liveTopology,
                                   const nlohmann::json& savedDevices,
                                   const std::function<bool(const std::string&)>& isChangeable);

} // namespace ks::sets
