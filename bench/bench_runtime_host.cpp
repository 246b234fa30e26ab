// The runtime host's hot paths: a handle on the running bundle (uncontended, and nested on a thread that
// already holds one) and a call forwarded through a facade (targets: handle ≤ 100 ns, nested ≤ 30 ns,
// forwarded facade call ≤ 150 ns).
#include <memory>

#include <benchmark/benchmark.h>

#include "support/NullNetworkManagers.h"
#include "runtime/KorvSetRuntimeHost.h"
#include "runtime/LazyNetworkManagers.h"

namespace {

class CountingManagers : public NullNetworkManagers {
public:
    bool isKaldorEnabled() override { return ++calls > 0; }
    long calls = 0;
};

struct Runtime {
    KorvSetRuntimeHost host{[] {
        auto services = std::make_shared<KorvSetRuntimeServices>();
        services->networkManagers = std::make_shared<CountingManagers>();
        return services;
    }};
    Runtime() { host.ensureStarted(); }
    ~Runtime() { host.stop("benchmark finished"); }
};

void BM_HandleUncontended(benchmark::State& state) {
    Runtime runtime;
    for (auto _ : state) {
        RuntimeHandle handle = runtime.host.acquire();
        benchmark::DoNotOptimize(handle.get());
    }
}
BENCHMARK(BM_HandleUncontended);

void BM_HandleNested(benchmark::State& state) {
    Runtime runtime;
    const auto services = runtime.host.runtime();
    RuntimeHandle outer = runtime.host.acquire();
    for (auto _ : state) {
        RuntimeHandle handle(services, false);
        benchmark::DoNotOptimize(handle.get());
    }
}
BENCHMARK(BM_HandleNested);

void BM_FacadeForwardedCall(benchmark::State& state) {
    Runtime runtime;
    LazyNetworkManagers managers(runtime.host);
    for (auto _ : state) benchmark::DoNotOptimize(managers.isKaldorEnabled());
}
BENCHMARK(BM_FacadeForwardedCall);

void BM_FacadeForwardedCallEightThreads(benchmark::State& state) {
    static Runtime* runtime = nullptr;
    static LazyNetworkManagers* managers = nullptr;
    if (state.thread_index() == 0) {
        runtime = new Runtime;
        managers = new LazyNetworkManagers(runtime->host);
    }
    for (auto _ : state) benchmark::DoNotOptimize(managers->isPausedForReset());
    if (state.thread_index() == 0) {
        delete managers;
        delete runtime;
    }
}
BENCHMARK(BM_FacadeForwardedCallEightThreads)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
