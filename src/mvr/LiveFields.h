#pragma once
// Readers of device-snapshot and plan fields shared by the matcher and the plan changes (internal):
// absent keys read as their default, present keys of the wrong type raise the JSON library's type error.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace ks::mvr::fields {

// The object's value under `key`, or null when the object is null or lacks the key; a value that must
// be an object but is something else raises the library's type error.
inline const nlohmann::json& member(const nlohmann::json& object, const char* key) {
  static const nlohmann::json kNull;
  if (object.is_null()) return kNull;
  if (!object.is_object())
    throw nlohmann::json::type_error::create(306, std::string("cannot read '") + key + "' of a non-object", &object);
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

inline std::string text(const nlohmann::json& object, const char* key) {
  const nlohmann::json& value = member(object, key);
  return value.is_null() ? std::string() : value.get<std::string>();
}

// A numeric field as a 32-bit integer (fraction cut off, booleans 0/1); absent: `fallback`; a value
// beyond 32 bits reads as `fallback` too, never wrapped. Non-numeric values raise the type error.
std::int32_t integer(const nlohmann::json& object, const char* key, std::int32_t fallback);

// The current value of a device setting: `configuration`'s when it holds the key, else `display`'s.
inline const nlohmann::json& current(const nlohmann::json& device, const char* key) {
  const nlohmann::json& configuration = member(device, "configuration");
  if (configuration.is_object() && configuration.contains(key)) return configuration.at(key);
  return member(member(device, "display"), key);
}

// The patch point: the address entry with the smallest break (first on a tie); null without entries.
const nlohmann::json& patchPoint(const nlohmann::json& plan);

}  // namespace ks::mvr::fields
