// DeviceMacAddress::lookupCached sits on the device-record paths (tick and API requests): it must cost a
// hash lookup under one mutex and never wait for a resolution.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/DeviceMacAddress.h"

namespace {

std::vector<std::string> warmAddresses(int count) {
    DeviceMacAddress::setResolverOverride(
        [](const std::string&) -> std::optional<std::string> { return "AA:BB:CC:DD:EE:FF"; });
    std::vector<std::string> addresses;
    for (int i = 0; i < count; ++i) {
        addresses.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
        DeviceMacAddress::resolveForIp(addresses.back());
    }
    return addresses;
}

void BM_LookupCachedHit(benchmark::State& state) {
    static const std::vector<std::string> addresses = warmAddresses(1000);
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
    for (auto _ : state) {
        benchmark::DoNotOptimize(DeviceMacAddress::lookupCached(addresses[i++ % addresses.size()]));
    }
}
BENCHMARK(BM_LookupCachedHit)->Threads(1)->Threads(4);

void BM_NormalizeMacText(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(DeviceMacAddress::normalize("00:1a:2b:3c:4d:5e"));
    }
}
BENCHMARK(BM_NormalizeMacText);

} // namespace

BENCHMARK_MAIN();
