// The device activity logger under a first discovery: a burst of 1,000 events, the cost of each log()
// call on the producer's thread (the tick thread in the server) and the time until the whole burst is in
// the activity table of a real store (WAL database in a temporary writable root).
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "commands/DeviceActivityLogger.h"
#include "db/ActivityLogRepository.h"
#include "db/Rideduvez.h"
#include "foundation/SessionContext.h"
#include "rest/model/ActivityLogEntry.h"

namespace {

using Clock = std::chrono::steady_clock;  // measurement only

struct Store {
    std::filesystem::path root;
    std::unique_ptr<Rideduvez> store;
    std::unique_ptr<ActivityLogRepository> repository;

    Store() {
        char pattern[] = "/tmp/bench-activity-XXXXXX";
        root = mkdtemp(pattern);
        std::filesystem::create_directories(root / "data");
        std::filesystem::create_directories(root / "logs");
        ::setenv("KORVSET_WRITABLE_ROOT", root.c_str(), 1);
        store = std::make_unique<Rideduvez>((root / "data" / "rideduvez.db").string(),
                                            std::string(KORV_DB_SCRIPTS) + "/init.sql",
                                            std::string(KORV_DB_SCRIPTS) + "/migrations");
        repository = std::make_unique<ActivityLogRepository>(*store);
        SessionContext::currentSession().setRigId("bench-rig");
    }
    ~Store() {
        repository.reset();
        store.reset();
        std::filesystem::remove_all(root);
    }
};

void BM_ActivityBurst1000(benchmark::State& state) {
    Store store;
    double worstLogUs = 0, totalLogUs = 0, worstDrainMs = 0;
    size_t calls = 0;
    for (auto _ : state) {
        DeviceActivityLogger logger(*store.repository, store.store.get());
        const auto start = Clock::now();
        for (int i = 0; i < 1000; ++i) {
            const auto before = Clock::now();
            logger.log(DeviceDiscoveredEvent{"device-" + std::to_string(i)});
            const double us = std::chrono::duration<double, std::micro>(Clock::now() - before).count();
            worstLogUs = std::max(worstLogUs, us);
            totalLogUs += us;
            ++calls;
        }
        if (!logger.flush(std::chrono::seconds(10))) state.SkipWithError("burst not written within 10 s");
        worstDrainMs = std::max(worstDrainMs, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    state.counters["logMeanUs"] = totalLogUs / double(calls);
    state.counters["logWorstUs"] = worstLogUs;
    state.counters["inTableWorstMs"] = worstDrainMs;
}
BENCHMARK(BM_ActivityBurst1000)->Unit(benchmark::kMillisecond)->Iterations(10);

// The writer's share: building the entries, and inserting them in one transaction.
void BM_BuildEntries1000(benchmark::State& state) {
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i)
            benchmark::DoNotOptimize(DeviceActivityLogger::buildEntry(DeviceDiscoveredEvent{"device"}, 1797510000000000));
    }
}
BENCHMARK(BM_BuildEntries1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
