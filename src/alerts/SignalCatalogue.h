#pragma once
#include <nlohmann/json_fwd.hpp>

namespace ks::alerts {

// The signals a rule can test, for clients: a JSON array of {"id", "label", "type", "scope"} in a fixed
// order. Descriptive only: the parser accepts other ids too. A new array on every call.
nlohmann::json signalCatalogue();

} // namespace ks::alerts
