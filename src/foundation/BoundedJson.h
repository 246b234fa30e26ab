#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// Strict JSON parsing of outside input with a cap on nesting. Dumping, comparing or walking a deeply
// nested value recurses, so a frame of a million '[' could exhaust the stack further on: a text nested
// deeper than the cap is refused before the JSON library sees it.
namespace ks::json {

inline constexpr std::size_t kMaxNestingDepth = 64;

// Depth of the deepest array or object in the text (strings skipped); stops counting once it exceeds
// `limit` and returns limit + 1. Works on any text, valid JSON or not.
std::size_t nestingDepth(std::string_view text, std::size_t limit = kMaxNestingDepth);

// Strict parse (no comments, no trailing commas, nothing but whitespace after the value) that never
// throws. False when the text does not parse or is nested deeper than `maxDepth`; `out` is then unchanged.
bool parseBounded(std::string_view text, nlohmann::json& out, std::size_t maxDepth = kMaxNestingDepth);

// The integer a client's JSON value holds, when it is a JSON integer within [min, max]. Nothing for
// anything else: a fraction (7.9), a float even if whole (7.0, 1e20), text ("7"), or an integer out of
// range (4294967303 for a 32-bit field). Reading such values with get<T>() would wrap or truncate them.
std::optional<std::int64_t> wholeNumberIn(const nlohmann::json& value, std::int64_t min, std::int64_t max);

} // namespace ks::json
