// The rig routes on a real HttpServer (one I/O thread) over the real rig service and a store on a fresh
// root, with a session user set, measured with wrk -t2 -c32 on 127.0.0.1:
//   BM_WrkRigGet            GET /api/rigs/{id}                 (goal: >= 10k req/s, p99 < 2 ms)
//   BM_WrkRigList100        GET /api/rigs with 100 rigs        (goal: >= 3k req/s, p99 < 5 ms)
//   BM_RigListBody100 / BM_RigListText100 / BM_RigListTextAfterWrite100: that body without HTTP, as a json
//                            value dumped, as the list text kept between writes, and written after a write.
//   BM_RigArchiveMillionRows GET /api/rigs/{id}/archive of a rig with 1,000,000 sensor-history rows: time,
//                            peak RSS growth of the process, and wrk's p99 of GET /api/rigs meanwhile.
// The scripts come from $KORV_DB_SCRIPTS, else from the source tree.
#include "BenchStore.h"
#include "BenchHttpServer.h"
#include "BenchWrk.h"
#include "BenchWrkStore.h"
#include "api/INetworkLiveProvider.h"
#include "controllers/INetworkController.h"
#include "db/RigRepository.h"
#include "foundation/SessionContext.h"
#include "support/IdleNetworkController.h"
#include "http/HttpServer.h"
#include "http/RigRoutes.h"
#include "rest/UIDevice.h"
#include "rest/model/HostNetworkInterface.h"
#include "rest/model/LiveDataResponse.h"
#include "rest/model/RdmDeviceChain.h"
#include "runtime/RigService.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace {

using nlohmann::json;

using IdleController = korvtest::IdleNetworkController;
using EmptyLive = korvtest::EmptyLiveProvider;

// The store, the rig service and a server with the rig routes, serving from a thread.
struct RigBenchServer {
    bench::BenchStore base{"korv-bench-rigs"};
    RigRepository repository{base.store()};
    std::shared_ptr<RigService> rigs =
        std::make_shared<RigService>(repository, [] { return true; }, [] { return std::string(); });
    IdleController controller;
    std::unique_ptr<ks::http::HttpServer> server;
    bench::ServingThread serving;  // after the server: stopped before it goes
    std::uint16_t port = 0;

    RigBenchServer() {
        SessionContext::packetCaptureEnabledBeforeInitialization = false;
        ks::http::HttpServer::Services services;
        services.liveProvider = std::make_shared<EmptyLive>();
        server = std::make_unique<ks::http::HttpServer>(services, controller,
                                                        ks::http::HttpServer::WsPayloadLogOptions{}, [] { return false; },
                                                        ks::http::HttpServer::RigServices{});
        ks::http::RigRouteOptions options;
        options.store = [this]() -> Rideduvez& { return base.store(); };
        server->setRouteHandlers(ks::http::RouteGroup::Rigs, ks::http::makeRigRouteHandlers(*server, rigs, options));
        serving.start(*server);
        port = serving.port;
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    std::string createRig(const std::string& name) {
        return (*repository.create(name, "selected", {1, 2, 3}))["id"].get<std::string>();
    }
};

bool ready(benchmark::State& state) { return bench::wrkAndStoreReady(state); }

void wrkRigs(benchmark::State& state, int rigCount, bool one) {
    if (!ready(state))
        return;
    RigBenchServer bench;
    SessionContext::currentSession().setGuest(true);
    std::string id;
    for (int i = 0; i < rigCount; ++i)
        id = bench.createRig("Rig " + std::to_string(i));
    const std::string url = bench.url(one ? "/api/rigs/" + id : "/api/rigs");
    bench::WrkFigures f;
    for (auto _ : state) {
        f = bench::wrk("-t2 -c32 -d5s " + url);
        if (f.requestsPerSecond == 0 || f.non2xx)
            state.SkipWithError(("wrk failed: " + f.output).c_str());
    }
    state.counters["req_per_s"] = f.requestsPerSecond;
    state.counters["p50_ms"] = f.p50;
    state.counters["p99_ms"] = f.p99;
}

void BM_WrkRigGet(benchmark::State& state) { wrkRigs(state, 1, true); }
BENCHMARK(BM_WrkRigGet)->Iterations(1)->Unit(benchmark::kSecond);

void BM_WrkRigList100(benchmark::State& state) { wrkRigs(state, 100, false); }
BENCHMARK(BM_WrkRigList100)->Iterations(1)->Unit(benchmark::kSecond);

// The work of one GET /api/rigs without the HTTP side: the service's list and its compact text.
void BM_RigListBody100(benchmark::State& state) {
#ifdef KORV_DB_SCRIPTS
    ::setenv("KORV_DB_SCRIPTS", KORV_DB_SCRIPTS, 0);
#endif
    if (!bench::BenchStore::available()) {
        state.SkipWithError("no database scripts (set KORV_DB_SCRIPTS)");
        return;
    }
    bench::BenchStore base("korv-bench-rig-list");
    RigRepository repository(base.store());
    RigService rigs(repository, [] { return true; }, [] { return std::string(); });
    for (int i = 0; i < 100; ++i)
        repository.create("Rig " + std::to_string(i), "selected", {1, 2, 3});
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = rigs.list().dump();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RigListBody100)->Unit(benchmark::kMicrosecond);

// The body GET /api/rigs sends: the repository's list text, kept while nothing changes (first), and
// written again from the rows after a write (second; the write itself is not timed).
void rigListText(benchmark::State& state, bool afterWrite) {
#ifdef KORV_DB_SCRIPTS
    ::setenv("KORV_DB_SCRIPTS", KORV_DB_SCRIPTS, 0);
#endif
    if (!bench::BenchStore::available()) {
        state.SkipWithError("no database scripts (set KORV_DB_SCRIPTS)");
        return;
    }
    bench::BenchStore base("korv-bench-rig-list-text");
    RigRepository repository(base.store());
    RigService rigs(repository, [] { return true; }, [] { return std::string(); });
    std::string first;
    for (int i = 0; i < 100; ++i) {
        const std::string id = (*repository.create("Rig " + std::to_string(i), "selected", {1, 2, 3}))["id"];
        if (i == 0) first = id;
    }
    std::size_t bytes = 0;
    int round = 0;
    for (auto _ : state) {
        if (afterWrite) {
            state.PauseTiming();
            repository.markOpened(first, (++round % 2) ? "2024-01-01T00:00:00Z" : "2024-01-02T00:00:00Z");
            state.ResumeTiming();
        }
        const std::string text = rigs.listText();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["body_bytes"] = static_cast<double>(bytes);
}
void BM_RigListText100(benchmark::State& state) { rigListText(state, false); }
BENCHMARK(BM_RigListText100)->Unit(benchmark::kMicrosecond);
void BM_RigListTextAfterWrite100(benchmark::State& state) { rigListText(state, true); }
BENCHMARK(BM_RigListTextAfterWrite100)->Unit(benchmark::kMicrosecond);

long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            return std::atol(line.c_str() + prefix.size());
    return 0;
}

void BM_RigArchiveMillionRows(benchmark::State& state) {
    if (!ready(state))
        return;
    constexpr int kRows = 1000000;
    RigBenchServer bench;
    for (int i = 0; i < 20; ++i)
        bench.createRig("Rig " + std::to_string(i));
    const std::string id = bench.createRig("Archive");
    {
        const StoreLock lock = bench.base.store().lock();
        SQLite::Database& db = bench.base.store().database();
        db.exec("BEGIN");
        SQLite::Statement insert(db, "INSERT INTO sensor_history (rigId, deviceId, sensorId, ts, value, rawValue) "
                                     "VALUES (?, ?, ?, ?, ?, ?)");
        for (int i = 0; i < kRows; ++i) {
            insert.bind(1, id);
            insert.bind(2, "device-" + std::to_string(i % 50));
            insert.bind(3, i % 8);
            insert.bind(4, static_cast<std::int64_t>(1700000000000LL + i * 1000LL));
            insert.bind(5, 20.0 + (i % 100) / 10.0);
            insert.bind(6, i % 1000);
            insert.exec();
            insert.reset();
        }
        db.exec("COMMIT");
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    SessionContext::currentSession().setUser("u1", "", "");
    SessionContext::currentSession().setRigId(id);
    const std::string archiveUrl = bench.url("/api/rigs/" + id + "/archive");
    const std::string out = (std::filesystem::temp_directory_path() / "korv-bench-rig-archive.gz").string();
    const auto fetch = [&] {
        return bench::runCommand("curl -s -o " + out + " -w '%{http_code} %{time_total}' " + archiveUrl);
    };
    // Once alone, for the time and the memory.
    double seconds = 0, secondsUnderLoad = 0;
    long peakGrowthKiB = 0;
    bench::WrkFigures during;
    for (auto _ : state) {
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = statusKiB("VmRSS");
        const std::string alone = fetch();
        peakGrowthKiB = statusKiB("VmHWM") - before;
        if (alone.rfind("200 ", 0) != 0) {
            state.SkipWithError(("archive failed: " + alone).c_str());
            return;
        }
        seconds = std::stod(alone.substr(4));
        // Again, with wrk on the rig list for as long as the export takes.
        const int wrkSeconds = std::max(1, static_cast<int>(seconds));
        auto load = std::async(std::launch::async,
                               [&] { return bench::wrk("-t1 -c4 -d" + std::to_string(wrkSeconds) + "s " + bench.url("/api/rigs")); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string loaded = fetch();
        during = load.get();
        if (loaded.rfind("200 ", 0) == 0)
            secondsUnderLoad = std::stod(loaded.substr(4));
    }
    state.counters["archive_s"] = seconds;
    state.counters["archive_under_load_s"] = secondsUnderLoad;
    state.counters["archive_MiB"] = static_cast<double>(std::filesystem::file_size(out)) / (1024.0 * 1024.0);
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(peakGrowthKiB) / 1024.0;
    state.counters["list_req_per_s_during"] = during.requestsPerSecond;
    state.counters["list_p99_ms_during"] = during.p99;
    std::filesystem::remove(out);
}
BENCHMARK(BM_RigArchiveMillionRows)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
