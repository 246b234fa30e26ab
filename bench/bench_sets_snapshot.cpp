// Network sets: building the snapshot of a large network, reading a large Set (parse, revision, plan
// form) and listing many large Sets (each snapshot parsed for its device count).
//
// Goals: buildSnapshot of 2,000 devices with 8 ports each <= 150 ms; getSet of a 10 MB Set <= 80 ms (the
// reply the route sends, BM_GetSet/10/1/1; /0 at the end measures the tree the service gives in-process);
// listSets of 50 Sets of 5 MB each is measured.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BenchServerHeap.h"
#include "BenchSetsNetwork.h"
#include "BenchStore.h"
#include "db/NetworkSetRepository.h"
#include "mvr/CompactText.h"
#include "rest/UIDevice.h"
#include "sets/NetworkSetService.h"
#include "sets/SnapshotBuild.h"
#include "support/IdleNetworkController.h"

namespace {

using nlohmann::json;

// `count` fixtures with eight Art-Net ports each, chained in runs of ten.
std::vector<UIDevice> network(int count) {
    return bench::setsNetwork(
        count, [](int i) { return "device-" + std::to_string(i); }, 1, 7, true);
}

void BM_BuildSnapshot(benchmark::State& state) {
    const std::vector<UIDevice> devices = network(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto build = ks::sets::buildSnapshotOf(devices, {true, {}, {}}, json::array(), "2024-03-05T14:07:09Z");
        benchmark::DoNotOptimize(build);
    }
}
// Several iterations: the first of a fresh process also pays for the heap's first growth.
BENCHMARK(BM_BuildSnapshot)->Arg(2000)->Unit(benchmark::kMillisecond)->MinTime(3);

struct SetsFixture {
    bench::BenchStore store{"korv-bench-sets"};
    NetworkSetRepository repository{store.store()};
    korvtest::IdleNetworkController controller;
    NetworkSetService service{repository, controller, nullptr, [] { return true; }, [] { return std::string("rig"); },
                              [] { return std::string("bench:"); }};
};

// Third argument 0: the Set as a tree, as the service gives it in-process; 1: the reply text the route
// sends.
void BM_GetSet(benchmark::State& state) {
    if (!bench::BenchStore::available()) {
        state.SkipWithError("no database scripts");
        return;
    }
    SetsFixture sets;
    const json snapshot = bench::setsSnapshotOfSize(static_cast<std::size_t>(state.range(0)) << 20, state.range(1) != 0);
    const std::string id = (*sets.repository.createSet("rig", "Large", 2, "complete", snapshot))["id"];
    const bool reply = state.range(2) != 0;
    for (auto _ : state) {
        if (reply) {
            std::string text = sets.service.getSetReply(id);
            benchmark::DoNotOptimize(text);
        } else {
            json set = sets.service.getSet(id);
            benchmark::DoNotOptimize(set);
        }
    }
    state.counters["snapshotBytes"] = static_cast<double>(snapshot.dump().size());
    // 1 when the stored text is the compact dump, so that the revision hashes it without dumping again.
    state.counters["storedIsDump"] = ks::mvr::isCompactDump(snapshot.dump()) ? 1 : 0;
}
// Second argument 1: the Set as a capture stores it, with its plan members; 0: an older snapshot without
// them, which every read upgrades. All read a Set the service keeps parsed after the first read.
BENCHMARK(BM_GetSet)
    ->Args({10, 1, 0})
    ->Args({10, 0, 0})
    ->Args({10, 1, 1})
    ->Args({10, 0, 1})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

void BM_ListSets(benchmark::State& state) {
    if (!bench::BenchStore::available()) {
        state.SkipWithError("no database scripts");
        return;
    }
    SetsFixture sets;
    const json snapshot = bench::setsSnapshotOfSize(5u << 20, true);
    for (int i = 0; i < 50; ++i) sets.repository.createSet("rig", "Set " + std::to_string(i), 2, "complete", snapshot);
    for (auto _ : state) {
        json list = sets.service.listSets();
        benchmark::DoNotOptimize(list);
    }
    state.counters["sets"] = 50;
    state.counters["snapshotBytes"] = static_cast<double>(snapshot.dump().size());
}
BENCHMARK(BM_ListSets)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return bench::runWithServerHeap(argc, argv); }
