#include "demo/DmxWaveform.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include <nlohmann/json.hpp>

namespace ks::demo {

namespace {

using nlohmann::json;

double number(const json& waveform, const char* key, double fallback) { return waveform.value(key, fallback); }

double waveformPeriodMs(const json& waveform) {
    if (waveform.contains("periodMs")) return waveform.at("periodMs").get<double>();
    return number(waveform, "periodSeconds", 1.0) * 1000.0;
}

// A waveform's members, read once: a frame evaluates it for 512 slots every 50 ms.
struct WaveShape {
    enum class Kind { sine, saw, constant } kind = Kind::constant;
    double offset = 0.0;
    double amplitude = 0.0;
    double value = 0.0;
};

WaveShape readShape(const json& waveform) {
    WaveShape shape;
    shape.offset = number(waveform, "offset", 0.0);
    shape.amplitude = number(waveform, "amplitude", 0.0);
    const std::string type = waveform.value("type", std::string("constant"));
    shape.kind = type == "sine" ? WaveShape::Kind::sine : type == "saw" ? WaveShape::Kind::saw : WaveShape::Kind::constant;
    if (shape.kind == WaveShape::Kind::constant) shape.value = number(waveform, "value", shape.offset);
    return shape;
}

// Level for a known period (> 0).
double evaluateWithPeriod(const WaveShape& shape, double t, double period) {
    // A period below 1 ms would leave no whole millisecond to take the remainder with: it counts as 1 ms.
    period = std::max(period, 1.0);
    const double phase = std::fmod(std::max(t, 0.0), std::trunc(period)) / period;
    switch (shape.kind) {
    case WaveShape::Kind::sine:
        return shape.offset + shape.amplitude * std::sin(2.0 * std::numbers::pi * phase);
    case WaveShape::Kind::saw:
        return shape.offset + shape.amplitude * phase;
    case WaveShape::Kind::constant:
        break;
    }
    return shape.value;
}

uint8_t toDmxLevel(double level) {
    if (std::isnan(level)) return 0;
    return uint8_t(std::clamp(std::round(level), 0.0, 255.0));
}

}  // namespace

double evaluateWaveform(const json& waveform, int64_t t) {
    const double period = waveformPeriodMs(waveform);
    if (!(period > 0)) return number(waveform, "offset", 0.0);
    return evaluateWithPeriod(readShape(waveform), double(t), period);
}

uint8_t evaluateDmxWaveform(const json& waveform, int64_t t) { return toDmxLevel(evaluateWaveform(waveform, t)); }

std::array<uint8_t, 512> evaluateDmxFrame(const json& waveform, int64_t t) {
    std::array<uint8_t, 512> frame{};
    const double period = waveformPeriodMs(waveform);
    if (!(period > 0)) {
        frame.fill(toDmxLevel(evaluateWaveform(waveform, t)));
        return frame;
    }
    const WaveShape shape = readShape(waveform);
    for (size_t slot = 0; slot < frame.size(); ++slot) {
        // In doubles: a huge period must not overflow the time.
        const double shift = std::round(double(slot) * period / 512.0);
        frame[slot] = toDmxLevel(evaluateWithPeriod(shape, double(t) + shift, period));
    }
    return frame;
}

DmxFrameTable::DmxFrameTable(const json& waveform) {
    const double period = waveformPeriodMs(waveform);
    if (!(period > 0)) {
        levels_.assign(1, toDmxLevel(evaluateWaveform(waveform, 0)));
        return;
    }
    // As evaluateWithPeriod: the time runs over a whole number of milliseconds of the period; the time of a
    // slot is a whole number of milliseconds too, so its remainder is one of the table's entries.
    const double whole = std::trunc(std::max(period, 1.0));
    if (whole > double(kMaxTableMs)) {
        waveform_ = std::make_unique<json>(waveform);
        return;
    }
    const WaveShape shape = readShape(waveform);
    levels_.resize(size_t(whole));
    for (size_t ms = 0; ms < levels_.size(); ++ms)
        levels_[ms] = toDmxLevel(evaluateWithPeriod(shape, double(ms), period));
    for (size_t slot = 0; slot < shifts_.size(); ++slot) {
        shifts_[slot] = int64_t(std::round(double(slot) * period / 512.0));
        wrappedShifts_[slot] = shifts_[slot] % int64_t(levels_.size());
    }
}

DmxFrameTable::~DmxFrameTable() = default;

std::array<uint8_t, 512> DmxFrameTable::frame(int64_t t) const {
    if (levels_.empty())
        return evaluateDmxFrame(*waveform_, t);
    std::array<uint8_t, 512> frame{};
    const auto size = int64_t(levels_.size());
    if (t < 0) {
        for (size_t slot = 0; slot < frame.size(); ++slot)
            frame[slot] = levels_[size_t(std::max<int64_t>(t + shifts_[slot], 0) % size)];
        return frame;
    }
    // One division a frame: each slot's lead is already within the period.
    const int64_t base = t % size;
    for (size_t slot = 0; slot < frame.size(); ++slot) {
        int64_t at = base + wrappedShifts_[slot];
        if (at >= size) at -= size;
        frame[slot] = levels_[size_t(at)];
    }
    return frame;
}

}  // namespace ks::demo
