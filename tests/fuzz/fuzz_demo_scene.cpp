// Fuzzes the venue scene check over whatever JSON the bytes hold: it answers or throws, never crashes.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "demo/VenueScene.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const nlohmann::json scene = nlohmann::json::parse(data, data + size, nullptr, false);
    if (scene.is_discarded()) return 0;
    try {
        ks::demo::validateVenueScene(scene);
    } catch (const std::exception&) {
        return 0;
    }
    // A scene that passed: its devices resolve by their stable ids.
    for (const nlohmann::json& device : scene.at("devices")) {
        try {
            const std::string id = ks::demo::stableIdForDevice(device);
            if (!ks::demo::resolveSceneDeviceId(scene, id)) __builtin_trap();
        } catch (const std::exception&) {
        }
    }
    return 0;
}
