// The demo Sets of the committed venue scene, built from its committed baseline (194 devices, 20 port
// chains, four recipes) on the seeder's worker (target: at most 50 ms).
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "demo/DemoSets.h"
#include "demo/VenueScene.h"

namespace {

void BM_BuildDemoSets(benchmark::State& state) {
    const nlohmann::json scene = ks::demo::loadVenueScene(KORV_SOURCE_DIR "/data/demo/venue.json");
    std::ifstream file(KORV_SOURCE_DIR "/tests/demo/data/venue-baseline.json");
    const nlohmann::json baseline = nlohmann::json::parse(file);
    for (auto _ : state) benchmark::DoNotOptimize(ks::demo::buildDemoSets(baseline, scene));
}
BENCHMARK(BM_BuildDemoSets)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
