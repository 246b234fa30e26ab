#pragma once
// The small scenes and the scratch folder of the venue runtime's tests.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace demo_runtime_test {

using nlohmann::json;
namespace fs = std::filesystem;

// A scene the runtime builds (the runtime does not validate): no devices, no generators.
inline json baseScene() {
    return json{{"version", 2},
                {"id", "venue"},
                {"network",
                 {{"serverIp", "10.42.0.1"},
                  {"mask", "255.255.255.0"},
                  {"conditions", {{"latencyMs", 0}, {"jitterMs", 0}, {"lossRatio", 0}}}}},
                {"devices", json::array()},
                {"dmxGenerators", json::array()}};
}

inline json generator(const std::string& protocol, int universe, const std::string& sourceIp, json waveform) {
    return json{{"protocol", protocol}, {"universe", universe}, {"sourceIp", sourceIp}, {"waveform", waveform}};
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "korv-venue-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
};

}  // namespace demo_runtime_test
