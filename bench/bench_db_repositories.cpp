// The repositories on a migrated store: what one REST call costs.
// - formatRigTime: one alert time text (a new ICU formatter and zone per call).
// - NetworkSetRepository::listSets of a rig with 200 sets (summaries parsed from every snapshot).
// - NetworkSetRepository::createSet in a rig with 500 sets (the name-key check reads every name of the rig).
// - GroupRepository::updateGroup (one write transaction) and RigRepository::list of 50 rigs.
// - SettingsRepository::load of an unchanged settings document and GroupRepository::loadGroups of a rig's
//   10 unchanged groups, as each live snapshot build loads them.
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

#include "db/GroupRepository.h"
#include "db/NetworkSetRepository.h"
#include "db/RigDateTime.h"
#include "db/RigRepository.h"
#include "db/SettingsRepository.h"

namespace fs = std::filesystem;

namespace {

using bench::BenchStore;
using bench::scriptsDirectory;

// Builds a set's snapshot with the given number of devices; device-0 gets dmxAddress 1, device-19
// gets 20. The "devices" key comes into being with the first device, so a count of 0 yields a
// snapshot without it.
nlohmann::json snapshotOf(int devices) {
    nlohmann::json snapshot = {{"origin", "capture"}, {"selectedUniverseKeys", {"artnet:0", "artnet:1"}}};
    for (int i = 0; i < devices; ++i) {
        snapshot["devices"]["device-" + std::to_string(i)] = {{"dmxAddress", i + 1}, {"label", "Fixture"}};
    }
    return snapshot;
}

void BM_FormatRigTime(benchmark::State& state) {
    const nlohmann::json settings = {{"timeZone", "Europe/Berlin"}, {"dateFormat", "european"}, {"hourCycle", "12"}};
    std::int64_t ms = 1711846800000;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ks::formatRigTime(ms, settings));
        // Moves on by one minute a call, so no two calls format the same time.
        ms += 60'000;
    }
}
BENCHMARK(BM_FormatRigTime)->Unit(benchmark::kMicrosecond);

void BM_ListSets200(benchmark::State& state) {
    if (!BenchStore::available()) {
        state.SkipWithError("no database scripts");
        return;
    }
    BenchStore bench("korv-bench-repo");
    NetworkSetRepository sets(bench.store());
    for (int i = 0; i < 200; ++i) {
        // Each set carries 20 devices, so a listing has 200 × 20 = 4,000 device entries lying in
        // the snapshots behind it.
        sets.createSet("rig", "Set " + std::to_string(i), 1, "complete", snapshotOf(20));
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(sets.listSets("rig"));
    }
}
BENCHMARK(BM_ListSets200)->Unit(benchmark::kMillisecond);

void BM_CreateSetAmong500(benchmark::State& state) {
    if (!BenchStore::available()) {
        state.SkipWithError("no database scripts");
        return;
    }
    BenchStore bench("korv-bench-repo");
    NetworkSetRepository sets(bench.store());
    for (int i = 0; i < 500; ++i) {
        // The ß puts a non-ASCII letter into each stored name for the name-key check to deal with.
        // The snapshots are empty objects, which keeps their size out of the comparison.
        sets.createSet("rig", "Straße " + std::to_string(i), 1, "complete", nlohmann::json::object());
    }
    int n = 0;
    for (auto _ : state) {
        // The counter gives each new set a name not used before, and "New set" cannot clash with
        // the 500 stored names. The result is dereferenced below without a check, so the benchmark
        // depends on the creation succeeding.
        const auto set = sets.createSet("rig", "New set " + std::to_string(n++), 1, "complete", nlohmann::json::object());
        state.PauseTiming();
        // Deleting the new set, outside the timing, holds the rig at 500 sets. Without it the
        // check would read one name more with each iteration and the time would depend on the
        // iteration count.
        sets.deleteSet("rig", (*set)["id"]);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CreateSetAmong500)->Unit(benchmark::kMillisecond);

void BM_UpdateGroup(benchmark::State& state) {
    if (!BenchStore::available()) {
        state.SkipWithError("no database scripts");
        return;
    }
    BenchStore bench("korv-bench-repo");
    GroupRepository groups(bench.store());
    // Copied into a string because the JSON object returned by createGroup is gone at the end of
    // this statement. The conversion throws if the id is not a string.
    const std::string id = groups.createGroup("rig", "Truss", std::nullopt)["id"];
    int n = 0;
    for (auto _ : state) {
        // The device name changes with each call, so no update repeats the content the group
        // already has.
        benchmark::DoNotOptimize(groups.updateGroup("rig", id, {{"deviceIds", {"device-" + std::to_string(n++)}}}));
    }
}
BENCHMARK(BM_UpdateGroup)->Unit(benchmark::kMicrosecond);

void BM_ListRigs50(benchmark::State& state) {
    if (!BenchStore::available()) {
        state.SkipWithError("no database scripts");
        return;
    }
    BenchStore bench("korv-bench-repo");
    RigRepository rigs(bench.store());
    for (int i = 0; i < 50; ++i) {
        rigs.create("Rig " + std::to_string(i), "selected", {0, 1, 2, 3});
    }
    // Nothing is written once the loop starts, so each call lists the same 50 rigs.
    for (auto _ : state) {
        benchmark::DoNotOptimize(rigs.list());
    }
}
BENCHMARK(BM_ListRigs50)->Unit(benchmark::kMicrosecond);

void BM_LoadUnchangedSettings(benchmark::State& state) {
    if (!BenchStore::available()) {
        state.SkipWithError("no database scripts");
        return;
    }
    BenchStore bench("korv-bench-repo");
    SettingsRepository settings(bench.store());
    nlohmann::json document = {{"client", {{"theme", "dark"}, {"language", "de"}}},
                               {"server", {{"sensorPolling", {{"mode", "interval"}, {"intervalSeconds", 60}}}}}};
    // Adds 20 more keys, so that the document is larger than its few named settings.
    for (int i = 0; i < 20; ++i) document["discovery"]["option" + std::to_string(i)] = i;
    settings.save(SettingsField::KorvsetSettings, document);
    // Kept across iterations, so from the second load on it already holds a document that the load
    // meets. Unlike the server-state benchmark, this one does not check the result.
    std::optional<nlohmann::json> out;
    for (auto _ : state) {
        // The only save lies before the loop, so each load finds the stored document unchanged.
        // Whatever a first load costs more is spread over all iterations.
        settings.load(SettingsField::KorvsetSettings, out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_LoadUnchangedSettings)->Unit(benchmark::kMicrosecond);

void BM_LoadUnchangedGroups(benchmark::State& state) {
    if (!BenchStore::available()) {
        state.SkipWithError("no database scripts");
        return;
    }
    BenchStore bench("korv-bench-repo");
    GroupRepository groups(bench.store());
    for (int i = 0; i < 10; ++i) {
        const std::string id = groups.createGroup("rig", "Group " + std::to_string(i), std::string("#E57373"))["id"];
        // Made an array explicitly, so a group without members would store [] rather than null.
        nlohmann::json members = nlohmann::json::array();
        // Numbers run on from group to group: group 3 gets device-24 to device-31. The ten groups
        // hold 80 different devices and share none.
        for (int m = 0; m < 8; ++m) members.push_back("device-" + std::to_string(i * 8 + m));
        // Members are set in a second step because the update needs the id that createGroup has
        // just returned.
        groups.updateGroup("rig", id, {{"deviceIds", members}});
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(groups.loadGroups("rig"));
    }
}
BENCHMARK(BM_LoadUnchangedGroups)->Unit(benchmark::kMicrosecond);

} // namespace

// Supplies main. The BENCHMARK lines register their functions during static initialization, so a
// new benchmark needs only such a line to be run.
BENCHMARK_MAIN();
