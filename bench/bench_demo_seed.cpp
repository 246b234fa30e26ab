// The demo seed of the committed venue scene (15 devices, 5 generators: 57,600 history rows and the rest of
// the demo rig) in one transaction.
//
// - Fresh database (target: at most 500 ms): the first start of the demo.
// - Forced seed over an earlier one: a demo reset, which also wipes the old rows. The store lock is held
//   for the whole seed, so this figure bounds how long other repository calls wait during a reset.
//
// The scripts are read from the copy the build places beside the server program, or $KORV_DB_SCRIPTS.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "BenchStore.h"
#include "demo/DemoSeeder.h"
#include "demo/VenueScene.h"

namespace {

const nlohmann::json& benchScene() {
    static const nlohmann::json scene = ks::demo::loadVenueScene(KORV_SOURCE_DIR "/data/demo/venue.json");
    return scene;
}

void BM_DemoSeedFreshDatabase(benchmark::State& state) {
    if (!bench::BenchStore::available()) {
        state.SkipWithError("no database scripts");
        return;
    }
    const nlohmann::json& scene = benchScene();
    for (auto _ : state) {
        state.PauseTiming();
        auto store = std::make_unique<bench::BenchStore>("korv-bench-demo-seed");
        state.ResumeTiming();
        if (!ks::demo::DemoSeeder::seed(store->store(), scene, false)) state.SkipWithError("seed skipped");
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DemoSeedFreshDatabase)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_DemoSeedForcedOverEarlierSeed(benchmark::State& state) {
    if (!bench::BenchStore::available()) {
        state.SkipWithError("no database scripts");
        return;
    }
    const nlohmann::json& scene = benchScene();
    bench::BenchStore store("korv-bench-demo-reseed");
    ks::demo::DemoSeeder::seed(store.store(), scene, false);
    for (auto _ : state) benchmark::DoNotOptimize(ks::demo::DemoSeeder::seed(store.store(), scene, true));
}
BENCHMARK(BM_DemoSeedForcedOverEarlierSeed)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
