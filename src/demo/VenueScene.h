#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <unordered_map>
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
// One walk of the scene: callers that ask often hold a SceneDeviceIndex.
std::optional<std::string> resolveSceneDeviceId(const nlohmann::json& scene, std::string_view stableId);

// The scene's devices by stable id, built once from a validated scene. The record saver and the refresh
// pass ask for a device's id every pass (every device of a venue ten times the size, every second), so a
// lookup is one hash, not a walk of the scene that builds a text per device. Immutable: any thread may read.
class SceneDeviceIndex {
public:
    // Throws as stableIdForDevice does for a device without a usable rdmUid.
    explicit SceneDeviceIndex(const nlohmann::json& scene);
    // The same answer as resolveSceneDeviceId over the scene the index was built from.
    std::optional<std::string> deviceId(std::string_view stableId) const;
    std::size_t size() const { return byStableId_.size(); }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, std::string, Hash, std::equal_to<>> byStableId_;
};

}  // namespace ks::demo
