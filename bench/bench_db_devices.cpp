// The device, server-state, activity and history repositories and the sensor sampler on a migrated store.
// - saveServerState / loadServerState of a 1,000-device rig (targets: save <= 150 ms, load <= 100 ms);
// - UniverseHistoryRepository::insertMany, rows per second (target: >= 200k rows/s);
// - ActivityLogRepository::getEntriesForDevice over 50,000 rows of one device (target: <= 100 ms);
// - SensorHistorySampler::observe of an unchanged, already written reading (target: < 1 us).
//
// The scripts are read from the copy the build places beside the server program
// (<build>/apps/korvset-server/data/db), or from $KORV_DB_SCRIPTS.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <SQLiteCpp/Database.h>

#include "BenchStore.h"

#include "db/DeviceTestRig.h"
#include "db/ActivityLogRepository.h"
#include "db/SensorHistoryRepository.h"
#include "db/SensorHistorySampler.h"
#include "db/ServerStateRepository.h"
#include "db/StoreTransaction.h"
#include "db/UniverseHistoryRepository.h"
#include "rest/model/ActivityLogEntry.h"

namespace fs = std::filesystem;

namespace {

using bench::BenchStore;
using bench::scriptsDirectory;

// A macro rather than a function, because its return has to leave the calling benchmark:
// SkipWithError only marks the run as failed and does not stop the code after it. It expands to a
// bare if, so use it as a statement of its own, ahead of the BenchStore.
#define REQUIRE_SCRIPTS(state)                                                                         \
    if (!BenchStore::available()) {                                                                    \
        (state).SkipWithError(("no database scripts at " + scriptsDirectory().string()).c_str());       \
        return;                                                                                        \
    }

// The rig is built and first saved before the loop, where the timer is not yet running, so the
// figure holds the repeated save alone.
void BM_SaveServerState1000(benchmark::State& state) {
    REQUIRE_SCRIPTS(state);
    BenchStore bench("korv-bench-devices");
    ServerStateRepository repository(bench.store());
    const ServerState rig = dbtest::makeServerState(1000, 1);
    repository.saveServerState("rig-a", rig, "USER"); // the usual case: the rows exist and are updated
    for (auto _ : state) {
        if (!repository.saveServerState("rig-a", rig, "AUTO_SAVE")) {
            state.SkipWithError("save failed");
            return;
        }
    }
}
// A fixed count also keeps the library from calling the function again with growing counts to fill
// its minimum time, which would repeat the setup with each call.
BENCHMARK(BM_SaveServerState1000)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_LoadServerState1000(benchmark::State& state) {
    REQUIRE_SCRIPTS(state);
    BenchStore bench("korv-bench-devices");
    ServerStateRepository repository(bench.store());
    repository.saveServerState("rig-a", dbtest::makeServerState(1000, 1), "USER");
    for (auto _ : state) {
        // Declared inside the loop so that each load starts from an empty optional: a load that
        // reported success without filling it is caught by the check below. Freeing the previous
        // state is therefore part of the timed work.
        std::optional<ServerState> loaded;
        if (!repository.loadServerState("rig-a", loaded) || !loaded || loaded->devices.size() != 1000) {
            state.SkipWithError("load failed");
            return;
        }
        benchmark::DoNotOptimize(loaded);
    }
}
BENCHMARK(BM_LoadServerState1000)->Unit(benchmark::kMillisecond)->Iterations(30);

// A batch of `rows` samples a call: 10,000 at once, and the few a pass of the universe monitor hands over.
void BM_UniverseInsertMany(benchmark::State& state) {
    REQUIRE_SCRIPTS(state);
    BenchStore bench("korv-bench-devices");
    UniverseHistoryRepository repository(bench.store());
    std::vector<UniverseSample> batch;
    for (int i = 0; i < state.range(0); ++i) {
        // Index 1000 gives 1000 / 512 = 1, 1000 % 512 = 488, a time 1,000 ms after the base and
        // the value 1000 % 256 = 232. A batch of 10,000 thus spreads over the numbers 0 to 19,
        // while batches of 70 and 8 stay within number 0.
        batch.push_back(UniverseSample{"artnet", i / 512, i % 512, 1'709'647'629'000 + i, i % 256});
    }
    for (auto _ : state) {
        // The same samples go in on each iteration, times included, so the run relies on
        // insertMany accepting rows it has been given before.
        if (!repository.insertMany("rig-a", batch)) {
            state.SkipWithError("insertMany failed");
            return;
        }
    }
    // Turns the result into rows per second: 100 iterations of a 10,000-row batch count as
    // 1,000,000 items.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch.size()));
}
BENCHMARK(BM_UniverseInsertMany)->ArgName("rows")->Arg(10000)->Arg(70)->Arg(8)->Unit(benchmark::kMicrosecond);

void BM_ActivityEntriesOf50k(benchmark::State& state) {
    REQUIRE_SCRIPTS(state);
    BenchStore bench("korv-bench-devices");
    {
        // The block ends the transaction before the repository starts to read, and commit comes
        // first so that the rows are there to be read.
        StoreTransaction transaction(bench.store());
        // One recursive statement makes all the rows inside SQLite. Row n = 1 gets the id 'e-1'
        // and the time 1709647630000, and each further row lies one second later, so no two share
        // an id or a time.
        transaction.database().exec(
            "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 50000) "
            "INSERT INTO device_activity_log (id, rigId, deviceId, ts, type, priority, summary, source, metadata) "
            "SELECT 'e-' || n, 'rig-a', 'dev-1', 1709647629000 + n * 1000, 'CONFIGURATION_CHANGE', 'INFO', "
            "'DMX address changed', 'user', '{\"newValue\":\"' || n || '\",\"propertyName\":\"dmxAddress\"}' FROM c");
        transaction.commit();
    }
    ActivityLogRepository repository(bench.store());
    for (auto _ : state) {
        auto entries = repository.getEntriesForDevice("rig-a", "dev-1");
        // A result cut short would make the time look better than it is, so the full count is
        // checked on each iteration.
        if (entries.size() != 50000) {
            state.SkipWithError("wrong entry count");
            return;
        }
        benchmark::DoNotOptimize(entries);
    }
}
BENCHMARK(BM_ActivityEntriesOf50k)->Unit(benchmark::kMillisecond)->Iterations(10);

// Reports each insert as successful without storing anything, so the sampler benchmark measures
// the sampler's own work with no database behind it.
class NoRepository : public ISensorHistoryRepository {
public:
    bool insert(const std::string&, const SensorSample&) override { return true; }
};

void BM_SamplerObserveWithoutWrite(benchmark::State& state) {
    NoRepository repository;
    SensorHistorySampler sampler(repository, std::chrono::milliseconds(10000), [] { return std::string("rig-a"); });
    std::vector<std::string> devices;
    for (int i = 0; i < 1000; ++i) {
        devices.push_back(dbtest::deviceIdOf(i));
    }
    const SensorHistorySampler::WallTime t0(std::chrono::seconds(1'709'647'629));
    for (const std::string& device : devices) { // every sensor settled and written
        // The two observations lie 10 s apart, exactly the 10,000 ms handed to the sampler's
        // constructor, and carry the same values.
        sampler.observe(device, 0, 21.5, 215, t0);
        sampler.observe(device, 0, 21.5, 215, t0 + std::chrono::seconds(10));
    }
    std::size_t i = 0;
    for (auto _ : state) {
        // The time stays at t0 + 20 s and the values never change, so no iteration brings a new
        // reading. Going round the 1,000 devices makes consecutive calls name different ones, so a
        // lookup by device does not keep hitting the same key.
        sampler.observe(devices[i % devices.size()], 0, 21.5, 215, t0 + std::chrono::seconds(20));
        ++i;
    }
}
BENCHMARK(BM_SamplerObserveWithoutWrite)->Unit(benchmark::kNanosecond);

} // namespace

BENCHMARK_MAIN();
