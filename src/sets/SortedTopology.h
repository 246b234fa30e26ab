#pragma once
#include <nlohmann/json_fwd.hpp>

namespace ks::sets {

// The topology entries ordered by their compact JSON text (byte-wise; a prefix sorts first), so that two
// topologies with the same entries compare equal whatever order the chains were followed in. Anything
// but an array gives an empty array. Pure; any thread.
nlohmann::json sortedTopology(const nlohmann::json& topology);

} // namespace ks::sets
