// The venue's tick-thread work: one generator send of the committed venue's five DMX generators (five
// 512-slot frames and packets), and a venue pass that only pumps the server's sockets.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "demo/DemoRuntime.h"
#include "demo/DemoUdpSocket.h"
#include "demo/VenueScene.h"

namespace {

std::unique_ptr<ks::demo::DemoRuntime> venue(demo::ManualSteadyTimeSource& steady) {
    const auto scene = ks::demo::loadVenueScene(std::filesystem::path(KORV_VENUE_SCENE));
    auto runtime = std::make_unique<ks::demo::DemoRuntime>(scene, std::filesystem::temp_directory_path() / "korv-bench-venue",
                                                           steady, 1'700'000'000'000'000);
    auto& artnet = runtime->serverUdpFactory().createSocket();
    artnet.open(6454);
    artnet.registerCallback([](ConnectionInfo&, std::span<const uint8_t> data) { benchmark::DoNotOptimize(data.data()); });
    return runtime;
}

void BM_VenueGeneratorSend(benchmark::State& state) {
    demo::ManualSteadyTimeSource steady;
    auto runtime = venue(steady);
    runtime->setSimulationEpoch(0);
    for (auto _ : state) {
        steady.advance(std::chrono::milliseconds(50));
        runtime->pumpNetwork();
    }
}
BENCHMARK(BM_VenueGeneratorSend);

void BM_VenuePumpOnly(benchmark::State& state) {
    demo::ManualSteadyTimeSource steady;
    auto runtime = venue(steady);
    runtime->pumpNetwork();
    for (auto _ : state) runtime->pumpNetwork();
}
BENCHMARK(BM_VenuePumpOnly);

}  // namespace

BENCHMARK_MAIN();
