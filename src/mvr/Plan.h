#pragma once
// The fixture plan record of a planned fixture (label, scene identifiers, GDTF file and mode, DMX patch
// per break, footprint per break) and the validation every plan passes before it is stored.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace ks::mvr {

inline constexpr std::size_t kMaxPlanText = 1024;   // bytes of a label, fixture id, GDTF file or mode
inline constexpr std::size_t kMaxPlanAddresses = 512;
inline constexpr std::int32_t kMaxPlanUniverse = 4194304;
inline constexpr const char* kInvalidPatchMessage =
    "A fixture has an invalid patch or footprint. Correct it and try again.";

// The rules: texts of at most kMaxPlanText bytes, at most kMaxPlanAddresses patch points with distinct breaks
// 0..512, universe 1..kMaxPlanUniverse, address 1..512, and footprints that fit.
// Throws std::invalid_argument with the user's message when the record breaks a rule; the JSON library's
// own errors for missing keys inside address entries and non-numeric values. Never changes the record.
void validatePlan(const nlohmann::json& plan);

// The whole text as a base-10 32-bit integer within [min, max] (optional leading "-", leading zeros
// allowed, nothing else), else std::invalid_argument "A fixture has an invalid patch or footprint. ...".
std::int32_t number(std::string_view text, std::int32_t min, std::int32_t max);

// A plan's numeric field as an integer: fractions cut off, booleans 0 and 1, values beyond the 64-bit
// range saturated (every range check refuses them); other types raise the JSON library's type error.
std::int64_t planInteger(const nlohmann::json& value);

// Footprints are keyed by GDTF break, which counts from 1; MVR counts a fixture's breaks from 0. A plan whose
// `addresses` patch a break 0 counts from 0, and its break n takes the key n + 1; a plan whose breaks start
// at 1 (as some writers number them) takes the key n. Two breaks of one plan never share a key.
bool breaksFromZero(const nlohmann::json& addresses);
std::string footprintKey(std::int64_t breakNumber, bool fromZero);

}  // namespace ks::mvr
