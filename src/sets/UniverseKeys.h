#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// Universe keys of network sets: {"protocol": normalised name, "universeId": number}. The text form
// ("ARTNET:0") is a universe's identity everywhere: scopes are sets of text forms, and Art-Net and
// ARTNET ports of one universe are one universe. Pure functions; any thread.
namespace ks::sets {

using UniverseScope = std::set<std::string>;

// Upper-cased; "ART-NET" becomes "ARTNET" and "SACN_E131" becomes "SACN".
std::string normalizeProtocol(std::string_view protocol);
// Not validated: a negative universe stays as given.
nlohmann::json makeUniverseKey(std::string_view protocol, std::int64_t universeId);
// "<normalised protocol>:<universeId>"; a missing protocol reads as empty, a missing id as -1.
std::string universeKeyString(const nlohmann::json& key);
// Valid keys of the value rebuilt and normalised, duplicates (same text) collapsed, ordered by text.
// Anything but an array gives an empty array; elements without both members are dropped.
nlohmann::json normalizedUniverseKeys(const nlohmann::json& value);
// True when the scope is empty; otherwise when some key of the array is in the scope.
bool intersectsScope(const nlohmann::json& keys, const UniverseScope& scope);

} // namespace ks::sets
