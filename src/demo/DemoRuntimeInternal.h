#pragma once
// What the files of ks::demo::DemoRuntime share (DemoRuntime.cpp: the venue, pause and reset;
// DemoRuntimeFleet.cpp: its fleet of devices; DemoRuntimeGenerators.cpp: the DMX generators). Not for
// other files.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace ks::demo::runtime_detail {

// At most 16 sockets on one simulated link (the server's, a device's, a generator's).
inline constexpr size_t kMaxSocketsPerLink = 16;
// The generators send at most this often (venue µs).
inline constexpr uint64_t kGeneratorIntervalUs = 50000;

inline std::string textOr(const nlohmann::json& object, const char* key, const std::string& fallback) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

}  // namespace ks::demo::runtime_detail
