// Network sets: comparing a large saved Set with the live network, recalling it onto every device with
// the recording device controller, and reviewing a large imported plan against the live network.
//
// Goals: compareSet of 2,000 devices with 8 ports each <= 300 ms; recallSet of 2,000 changed devices and
// reviewMvrApply of 10,000 planned fixtures against 2,000 devices are measured.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BenchServerHeap.h"
#include "BenchSetsNetwork.h"
#include "BenchStore.h"
#include "db/NetworkSetRepository.h"
#include "rest/UIDevice.h"
#include "sets/NetworkSetService.h"
#include "support/FakeDeviceController.h"
#include "support/IdleNetworkController.h"

namespace {

using nlohmann::json;

constexpr int kDevices = 2000;

std::string deviceId(int i) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", i);
    return text;
}

// The fixtures at `address` and on: a second call with another address changes every device.
std::vector<UIDevice> network(int count, int address) { return bench::setsNetwork(count, deviceId, address, 1, false); }

// The live network with look-ups by stable id as the real controller keeps them.
class BenchNetwork : public korvtest::IdleNetworkController {
public:
    ServerStatusType getServerStatus() const override { return ServerStatusType::RUNNING; }
    std::vector<UIDevice> getConnectedDevices() const override { return connected; }
    std::vector<UIDevice> getDisconnectedDevices() const override { return {}; }
    DiscoveryProgress getDiscoveryProgress() const override { return {true, {}, {}}; }
    std::shared_ptr<const UIDevice> getDeviceByStableId(const std::string& stableId) override {
        const auto found = byStableId.find(stableId);
        return found != byStableId.end() ? found->second : nullptr;
    }
    void set(std::vector<UIDevice> devices) {
        connected = std::move(devices);
        byStableId.clear();
        for (const UIDevice& device : connected) {
            byStableId[ks::network::canonicalStableId(device).value_or("")] = std::make_shared<UIDevice>(device);
        }
    }

    std::vector<UIDevice> connected;
    std::map<std::string, std::shared_ptr<const UIDevice>> byStableId;
};

struct RecallFixture {
    RecallFixture() {
        for (int i = 0; i < kDevices; ++i) {
            controller.addDevice(deviceId(i), {.rdm = true, .artNet = true});
        }
        live.set(network(kDevices, 1));
        setId = service.captureSet("Show", json::array(), false, false)["id"];
        // Every device moved ten channels on: 2,000 changed devices.
        live.set(network(kDevices, 11));
    }

    bench::BenchStore store{"korv-bench-recall"};
    NetworkSetRepository repository{store.store()};
    BenchNetwork live;
    korvtest::FakeNetworkManagers managers{kDevices};
    korvtest::FakeDeviceController controller{managers};
    NetworkSetService service{repository, live, &controller, [] { return true; }, [] { return std::string("rig"); },
                              [] { return std::string("bench:"); }};
    std::string setId;
};

void BM_CompareSet(benchmark::State& state) {
    if (!bench::BenchStore::available()) {
        state.SkipWithError("no database scripts");
        return;
    }
    RecallFixture fixture;
    for (auto _ : state) {
        json comparison = fixture.service.compareSet(fixture.setId);
        benchmark::DoNotOptimize(comparison);
    }
    state.counters["devices"] = kDevices;
}
BENCHMARK(BM_CompareSet)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_RecallSet(benchmark::State& state) {
    if (!bench::BenchStore::available()) {
        state.SkipWithError("no database scripts");
        return;
    }
    RecallFixture fixture;
    std::size_t outcomes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const json comparison = fixture.service.compareSet(fixture.setId);
        fixture.controller.calls.clear();
        state.ResumeTiming();
        json record = fixture.service.recallSet(fixture.setId, comparison["comparisonToken"], false, nullptr);
        outcomes = record["outcomes"].size();
        benchmark::DoNotOptimize(record);
    }
    state.counters["outcomes"] = static_cast<double>(outcomes);
}
BENCHMARK(BM_RecallSet)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_ReviewMvrApply(benchmark::State& state) {
    if (!bench::BenchStore::available()) {
        state.SkipWithError("no database scripts");
        return;
    }
    RecallFixture fixture;
    json members = json::object();
    for (int i = 0; i < 10'000; ++i) {
        const std::string id = "m" + std::to_string(i);
        // The first 2,000 name a live device by its label; the rest are planned on universes no device uses.
        const bool live = i < kDevices;
        members[id] = {{"memberId", id},
                       {"plan",
                        {{"label", (live ? "Fixture " : "Plan ") + std::to_string(i)},
                         {"fixtureId", std::to_string(i)},
                         {"gdtfMode", "Std"},
                         {"definitionKind", "gdtf"},
                         {"definition", {{"rdm", {{"manufacturerId", 0x7A70}, {"deviceModelId", 257}}}}},
                         {"addresses", json::array({{{"break", 1}, {"universe", live ? 1 : 200 + i % 64}, {"address", 1 + i % 400}}})}}}};
    }
    const std::string planId = (*fixture.repository.createSet(
        "rig", "Plan", 2, "complete", {{"origin", "mvr"}, {"devices", json::object()}, {"members", members}}))["id"];
    json review;
    for (auto _ : state) {
        review = fixture.service.reviewMvrApply(planId, true);
        benchmark::DoNotOptimize(review);
    }
    state.counters["members"] = 10'000;
    state.counters["matched"] = static_cast<double>(review["devices"].size());
}
BENCHMARK(BM_ReviewMvrApply)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) { return bench::runWithServerHeap(argc, argv); }
