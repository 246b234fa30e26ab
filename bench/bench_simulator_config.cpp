// Loading the embedded default device configuration and evaluating one sensor waveform.
#include <benchmark/benchmark.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "simulator/DefaultConfigDocument.h"
#include "simulator/ResponderConfig.h"
#include "simulator/SensorSimulation.h"

namespace {

using SensorConfig = ResponderConfig::RdmDeviceConfig::SensorConfig;
using Type = ResponderConfig::RdmDeviceConfig::SensorSimulationType;

// Parse and load, as a device start does.
void BM_LoadEmbeddedDefault(benchmark::State& state) {
    for (auto _ : state) {
        const auto document = nlohmann::json::parse(responder::defaultConfigDocument());
        // A new stream per pass, so messages from one load cannot pile up in the next.
        std::ostringstream errors;
        auto config = ResponderConfig::loadFromJson(document, "default.json", errors);
        benchmark::DoNotOptimize(config);
    }
}
BENCHMARK(BM_LoadEmbeddedDefault)->Unit(benchmark::kMicrosecond);

// The load alone, over an already parsed document.
void BM_LoadParsedDefault(benchmark::State& state) {
    // Parsed once before timing. The gap between this figure and the one above is therefore about
    // the cost of parsing the JSON text.
    const auto document = nlohmann::json::parse(responder::defaultConfigDocument());
    for (auto _ : state) {
        std::ostringstream errors;
        auto config = ResponderConfig::loadFromJson(document, "default.json", errors);
        benchmark::DoNotOptimize(config);
    }
}
BENCHMARK(BM_LoadParsedDefault)->Unit(benchmark::kMicrosecond);

SensorConfig sensorOf(Type type) {
    SensorConfig s;
    s.range_min = -200;
    s.range_max = 850;
    s.simulation_type = type;
    s.offset = 300;
    s.amplitude = 40;
    s.period_ms = 60000;
    // The period is shortened to 30000 to match the last point's time. First and last points both
    // hold 260, so a repeated series joins without a jump.
    if (type == Type::series) {
        s.period_ms = 30000;
        s.points = {{0, 260}, {10000, 320}, {20000, 290}, {30000, 260}};
    }
    return s;
}

void BM_EvaluateSensor(benchmark::State& state) {
    // Turns the integer argument back into the enum; the registrations below pass the enum values
    // cast to int.
    const SensorConfig sensor = sensorOf(Type(state.range(0)));
    int64_t t = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(evaluateSensorSimulationValue(sensor, t));
        // 37 shares no factor with 60000 or 30000, so the steps reach every millisecond of the
        // period before a phase repeats, instead of timing a few favoured points.
        t += 37;
    }
}
BENCHMARK(BM_EvaluateSensor)
    ->ArgName("type")
    ->Arg(int(Type::constant))
    ->Arg(int(Type::series))
    ->Arg(int(Type::sine))
    ->Arg(int(Type::tangent))
    ->Arg(int(Type::saw));

}  // namespace

BENCHMARK_MAIN();
