#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// Reading the venue scene for the demo data, and the rules its stored texts keep. Shared by the demo seed
// and its documents. Stateless; any thread.
namespace ks::demo {

// Every row of the demo data belongs to this rig.
inline constexpr const char* kDemoRigId = "demo";

// `object[key]` when it is a text; otherwise std::runtime_error "Demo venue scene <where> needs a text
// <key>" (missing member or another type).
const std::string& sceneText(const nlohmann::json& object, std::string_view key, std::string_view where);

// `object[key]` when it is a JSON integer within the 64-bit signed range (a whole float such as 5.0
// counts); otherwise std::runtime_error "Demo venue scene <where> needs an integer <key>".
std::int64_t sceneInteger(const nlohmann::json& object, std::string_view key, std::string_view where);

// `object[key]`, or std::runtime_error "Demo venue scene <where> has no <key>" when the member is missing
// or `object` is no object.
const nlohmann::json& sceneMember(const nlohmann::json& object, std::string_view key, std::string_view where);

// The stored form of a JSON value: compact, object members in byte order of their keys. Invalid UTF-8
// throws the JSON library's error (never replaced: any change of the scene must show in what is stored).
std::string storedJson(const nlohmann::json& value);

// The process time source's wall clock in milliseconds since the Unix epoch (the demo clock in the demo).
std::int64_t wallClockMs();

}  // namespace ks::demo
