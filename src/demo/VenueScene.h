#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// The venue scene: the one JSON document that describes the simulated venue (network, devices with their
// simulator configurations, groups, DMX generators, demo Set recipes). It is read and validated once at
// start and then only read.
namespace ks::demo {

// Reads one strict JSON value from the start of the file, validates it and returns it. Throws
// std::runtime_error "Unable to open demo venue scene: <path>" when the file cannot be opened, the JSON
// library's parse error for text that is not JSON, and what validateVenueScene throws.
// `copies` above 1 (a measuring seam, 1 unless asked for) accepts a scene of that many copies of the
// venue in the same subnet (see validateVenueScene).
nlohmann::json loadVenueScene(const std::filesystem::path& path, size_t copies = 1);

// Returns when the scene has the venue's layout; otherwise throws one std::runtime_error that says what is
// wrong (or the JSON library's type error for a value of the wrong type). No other effect. With `copies`
// above 1 every count of the layout (devices by role, downstream devices, groups, generators) is that many
// times the venue's, with every identity and address still unique and inside the venue subnet.
void validateVenueScene(const nlohmann::json& scene, size_t copies = 1);

// "rdm:" and the device's rdmUid in upper case. Throws std::runtime_error "Invalid demo RDM UID" for a
// UID text without a colon, and the JSON library's errors when rdmUid is missing or not a text.
std::string stableIdForDevice(const nlohmann::json& device);

// The uiUuid of the first scene device whose stable id is exactly `stableId`; none when no device has it.
std::optional<std::string> resolveSceneDeviceId(const nlohmann::json& scene, std::string_view stableId);

}  // namespace ks::demo
