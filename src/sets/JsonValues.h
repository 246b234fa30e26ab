#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

// Reading members of stored and requested set JSON. A member of the wrong type raises the JSON
// library's type error; a number that is not whole or does not fit 64 bits is refused with
// std::invalid_argument, never wrapped.
namespace ks::sets::json_values {

// The member as text, or `fallback` when the object lacks it (or is not an object) or it is null.
std::string textOr(const nlohmann::json& object, const char* key, const std::string& fallback);
// The member as a whole number, or `fallback` as textOr.
std::int64_t integerOr(const nlohmann::json& object, const char* key, std::int64_t fallback);
// A whole number read from a JSON number (5.0 counts as 5).
std::int64_t wholeNumber(const nlohmann::json& value);
// The member itself, or `fallback` when the object lacks it (or is not an object) or it is null.
const nlohmann::json& memberOr(const nlohmann::json& object, const char* key, const nlohmann::json& fallback);
// Shared empty values, for fallbacks that outlive the call.
const nlohmann::json& emptyObject();
const nlohmann::json& emptyArray();

// About what a value holds in memory: its nodes, the object members' keys and tree links, array slots
// and the text of strings (a short string's text lives in its node). An estimate for bounding what is
// kept, walked without recursion (any depth).
std::size_t heldBytes(const nlohmann::json& value);
// The same for a string kept beside such values.
std::size_t heldBytes(const std::string& text);

} // namespace ks::sets::json_values
