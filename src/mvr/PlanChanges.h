#pragma once
// The mode, address and label changes that would bring one matched live device in line with its planned
// fixture, and the notes on what is left alone and why. Universes are never changed here.

#include <nlohmann/json_fwd.hpp>

namespace ks::mvr {

// {"changes": [...], "notes": [...]}; raises only the JSON library's errors on malformed input.
nlohmann::json planChanges(const nlohmann::json& plan, const nlohmann::json& device, bool writeLabels);

}  // namespace ks::mvr
