// Network sets: building the snapshot of a large network, reading a large Set (parse, revision, plan
// form) and listing many large Sets (each snapshot parsed for its device count).
//
// Goals: buildSnapshot of 2,000 devices with 8 ports each <= 150 ms; getSet of a 10 MB Set <= 80 ms;
// listSets of 50 Sets of 5 MB each is measured.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BenchStore.h"
#include "db/NetworkSetRepository.h"
#include "mvr/CompactText.h"
#include "rest/UIDevice.h"
#include "sets/NetworkSetService.h"
#include "sets/SnapshotBuild.h"
#include "support/IdleNetworkController.h"

namespace {

using nlohmann::json;

constexpr int kPortsPerDevice = 8;
constexpr int kChainLength = 10;  // each device's first port leads to the next, in runs of ten

// `count` fixtures with RDM identities and eight Art-Net ports each; the first port of each device
// targets the next one within its run.
std::vector<UIDevice> network(int count) {
    std::vector<UIDevice> devices;
    devices.reserve(count);
    for (int i = 0; i < count; ++i) {
        UIDevice device("device-" + std::to_string(i));
        org::openapitools::server::model::NodeType type;
        type.setValue(org::openapitools::server::model::NodeType::eNodeType::FIXTURE);
        device.setNodeType(type);
        device.setRdmUid("7a70:" + std::to_string(i + 1));
        device.setDeviceName("Fixture " + std::to_string(i));
        device.setRdmDeviceLabel("Fixture " + std::to_string(i));
        device.setDmxAddress(1 + (i * 7) % 500);
        device.setDmxPersonalityIndex(1);
        device.setModelId("257");
        device.setModelDescription("Bench Spot");
        device.setManufacturerLabel("Korv");
        device.setDmxFootprint(16);
        std::vector<UIDevice::Port> ports;
        for (int p = 0; p < kPortsPerDevice; ++p) {
            UIDevice::Port port;
            port.setIndex(p);
            port.setTotal(kPortsPerDevice);
            port.setProtocol("Art-Net");
            port.setUniverse((i / kChainLength) % 64 + p);
            port.setIsOutput(true);
            port.setPortName("Port " + std::to_string(p + 1));
            port.setTarget(p == 0 && i % kChainLength != kChainLength - 1 ? "device-" + std::to_string(i + 1) : "");
            ports.push_back(port);
        }
        device.setPorts(ports);
        devices.push_back(std::move(device));
    }
    return devices;
}

void BM_BuildSnapshot(benchmark::State& state) {
    const std::vector<UIDevice> devices = network(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto build = ks::sets::buildSnapshotOf(devices, {true, {}}, json::array(), "2024-03-05T14:07:09Z");
        benchmark::DoNotOptimize(build);
    }
}
// Several iterations: the first of a fresh process also pays for the heap's first growth.
BENCHMARK(BM_BuildSnapshot)->Arg(2000)->Unit(benchmark::kMillisecond)->MinTime(3);

// A captured snapshot of at least `bytes` of compact text, with its plan members.
json snapshotOfSize(std::size_t bytes) {
    int count = 500;
    while (true) {
        json snapshot = ks::sets::buildSnapshotOf(network(count), {true, {}}, json::array(), "t").snapshot;
        const std::size_t size = snapshot.dump().size();
        if (size >= bytes) return snapshot;
        count = static_cast<int>(count * (static_cast<double>(bytes) / size) * 1.05) + 1;
    }
}

struct SetsFixture {
    bench::BenchStore store{"korv-bench-sets"};
    NetworkSetRepository repository{store.store()};
    korvtest::IdleNetworkController controller;
    NetworkSetService service{repository, controller, nullptr, [] { return true; }, [] { return std::string("rig"); },
                              [] { return std::string("bench:"); }};
};

void BM_GetSet(benchmark::State& state) {
    if (!bench::BenchStore::available()) {
        state.SkipWithError("no database scripts");
        return;
    }
    SetsFixture sets;
    const json snapshot = snapshotOfSize(static_cast<std::size_t>(state.range(0)) << 20);
    const std::string id = (*sets.repository.createSet("rig", "Large", 2, "complete", snapshot))["id"];
    for (auto _ : state) {
        json set = sets.service.getSet(id);
        benchmark::DoNotOptimize(set);
    }
    state.counters["snapshotBytes"] = static_cast<double>(snapshot.dump().size());
    // 1 when the stored text is the compact dump, so that the revision hashes it without dumping again.
    state.counters["storedIsDump"] = ks::mvr::isCompactDump(snapshot.dump()) ? 1 : 0;
}
BENCHMARK(BM_GetSet)->Arg(10)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_ListSets(benchmark::State& state) {
    if (!bench::BenchStore::available()) {
        state.SkipWithError("no database scripts");
        return;
    }
    SetsFixture sets;
    const json snapshot = snapshotOfSize(5u << 20);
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

BENCHMARK_MAIN();
