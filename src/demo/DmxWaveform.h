#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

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

// The frames of one waveform, evaluated once: every level of a period (a whole number of milliseconds
// apart) in a table, so that a frame is 512 look-ups. The same frames as evaluateDmxFrame; a waveform
// whose period is longer than kMaxTableMs keeps being evaluated slot by slot. Immutable once built.
class DmxFrameTable {
public:
    static constexpr int64_t kMaxTableMs = 120'000;
    explicit DmxFrameTable(const nlohmann::json& waveform);
    DmxFrameTable(const DmxFrameTable&) = delete;
    DmxFrameTable& operator=(const DmxFrameTable&) = delete;
    ~DmxFrameTable();
    std::array<uint8_t, 512> frame(int64_t t) const;

private:
    std::unique_ptr<nlohmann::json> waveform_;  // only for a period beyond the table
    std::vector<uint8_t> levels_;               // the level at each millisecond of the period; empty: none
    std::array<int64_t, 512> shifts_{};         // each slot's lead on slot 0, in milliseconds
    std::array<int64_t, 512> wrappedShifts_{};  // the same, less whole periods of the table
};

}  // namespace ks::demo
