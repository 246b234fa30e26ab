/*
 * Sorts pointers paired with each entry's text, so an entry is serialised once and copied only
 * into the result.
 */
#include "sets/SortedTopology.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ks::sets {

nlohmann::json sortedTopology(const nlohmann::json& topology) {
    nlohmann::json result = nlohmann::json::array();
    if (!topology.is_array()) {
        return result;
    }
    std::vector<std::pair<std::string, const nlohmann::json*>> entries;
    entries.reserve(topology.size());
    for (const nlohmann::json& entry : topology) {
        // dump() throws on a string that is not valid UTF-8.
        entries.emplace_back(entry.dump(), &entry);
    }
    // Entries with equal text all stay, so a repeated chain still counts in a comparison.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [text, entry] : entries) {
        result.push_back(*entry);
    }
    return result;
}

} // namespace ks::sets
