#pragma once
#include <array>
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

// The level patterns of the venue's DMX generators, from a scene generator's `waveform` object (keys
// `type` "sine", "saw" or anything else for constant, `offset`, `amplitude`, `value`, `periodMs`,
// `periodSeconds`; all optional). Live frames and the seeded universe history use the same formulas, so
// they join up. Stateless; any thread. A key of the wrong type gives the JSON library's type error.
namespace ks::demo {

// The level at `t` milliseconds, as a real number.
double evaluateWaveform(const nlohmann::json& waveform, int64_t t);
// The level rounded to the nearest integer (halves away from zero) and clamped to 0..255.
uint8_t evaluateDmxWaveform(const nlohmann::json& waveform, int64_t t);
// 512 slots, slot 1 first; slot i runs i/512 of a period ahead of slot 0.
std::array<uint8_t, 512> evaluateDmxFrame(const nlohmann::json& waveform, int64_t t);

}  // namespace ks::demo
