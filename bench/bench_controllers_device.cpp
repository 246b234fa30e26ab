// The device controller's hot paths: resolving a device among 10,000 (no contention for the tick
// lock), a tick with nothing pending, and submitting an identify through its transport chain.
#include <benchmark/benchmark.h>

#include <random>

#include "controllers/DeviceControllerFixture.h"

namespace {

using namespace dctest;

constexpr int kDevices = 10000;

UUIDv4 benchUuid(int n) {
    UUIDv4 uuid = uuidOf(uint8_t(n));
    uuid[1] = uint8_t(n >> 8);
    uuid[2] = uint8_t(n >> 16);
    return uuid;
}

// 10,000 devices: Art-Net nodes with an RDM fixture behind each, every other one also over LLRP.
struct BenchRig {
    Rig rig;
    std::vector<std::string> ids;
    BenchRig() {
        ids.reserve(kDevices);
        for (int n = 0; n < kDevices; ++n) {
            ids.push_back(rig.add(Rig::DeviceSpec{}
                                      .uuid(benchUuid(n))
                                      .ip(IPv4{uint32_t(0x0a000000 + n + 1)})
                                      .uid(RdmUid{0x7a70, uint32_t(n + 1)})
                                      .artNetRecord(true)
                                      .artNetNode(true)
                                      .rdmRecord(true)
                                      .llrpRecord(n % 2 == 0)
                                      .inTod(true)));
        }
    }
};

BenchRig& benchRig() {
    static BenchRig* rig = new BenchRig;
    return *rig;
}

void BM_ResolveDevice(benchmark::State& state) {
    BenchRig& b = benchRig();
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pick(0, kDevices - 1);
    for (auto _ : state) {
        ResolvedDevice d = b.rig.controller->resolveDevice(b.ids[pick(random)]);
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_ResolveDevice);

void BM_TickNothingPending(benchmark::State& state) {
    BenchRig& b = benchRig();
    for (auto _ : state) b.rig.controller->tick();
}
BENCHMARK(BM_TickNothingPending);

void BM_IdentifySubmission(benchmark::State& state) {
    BenchRig& b = benchRig();
    const ResolvedDevice d = b.rig.controller->resolveDevice(b.ids[42]);
    uint8_t value = 0;
    for (auto _ : state) {
        CommandResult result = b.rig.controller->identify(d, value ^= 1, std::nullopt);
        benchmark::DoNotOptimize(result);
        state.PauseTiming();
        b.rig.finishLast(CommandCheckStatus::Success);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_IdentifySubmission);

}  // namespace

BENCHMARK_MAIN();
