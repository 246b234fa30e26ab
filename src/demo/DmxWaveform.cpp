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

// Level for a known period (> 0).
double evaluateWithPeriod(const json& waveform, double t, double period) {
    const double offset = number(waveform, "offset", 0.0);
    const double amplitude = number(waveform, "amplitude", 0.0);
    // A period below 1 ms would leave no whole millisecond to take the remainder with: it counts as 1 ms.
    period = std::max(period, 1.0);
    const double phase = std::fmod(std::max(t, 0.0), std::trunc(period)) / period;
    const std::string type = waveform.value("type", std::string("constant"));
    if (type == "sine") return offset + amplitude * std::sin(2.0 * std::numbers::pi * phase);
    if (type == "saw") return offset + amplitude * phase;
    return number(waveform, "value", offset);
}

uint8_t toDmxLevel(double level) {
    if (std::isnan(level)) return 0;
    return uint8_t(std::clamp(std::round(level), 0.0, 255.0));
}

}  // namespace

double evaluateWaveform(const json& waveform, int64_t t) {
    const double period = waveformPeriodMs(waveform);
    if (!(period > 0)) return number(waveform, "offset", 0.0);
    return evaluateWithPeriod(waveform, double(t), period);
}

uint8_t evaluateDmxWaveform(const json& waveform, int64_t t) { return toDmxLevel(evaluateWaveform(waveform, t)); }

std::array<uint8_t, 512> evaluateDmxFrame(const json& waveform, int64_t t) {
    std::array<uint8_t, 512> frame{};
    const double period = waveformPeriodMs(waveform);
    if (!(period > 0)) {
        frame.fill(toDmxLevel(evaluateWaveform(waveform, t)));
        return frame;
    }
    for (size_t slot = 0; slot < frame.size(); ++slot) {
        // In doubles: a huge period must not overflow the time.
        const double shift = std::round(double(slot) * period / 512.0);
        frame[slot] = toDmxLevel(evaluateWithPeriod(waveform, double(t) + shift, period));
    }
    return frame;
}

}  // namespace ks::demo
