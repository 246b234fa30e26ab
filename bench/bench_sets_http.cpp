// The Set and Set exchange routes on a real HttpServer (one I/O thread) over the real services and a store
// on a fresh root, with a session user set and a runtime reported active, measured with wrk -t1 on
// 127.0.0.1:
//   BM_WrkListSets50       GET /api/sets with 50 Sets of 5 MB each (each listing reads every snapshot)
//   BM_WrkListSets13At32   GET /api/sets with 13 Sets of 40 fixtures each (about the demo venue's) from 32
//                          connections at once: lists run side by side (no set lock across their work)
//   BM_WrkListSets427WithOthers
//                          GET /api/sets with 427 Sets of 40 fixtures each from 8 connections, while one
//                          more connection asks GET /api/sets/{id} of one of them: the list's rate and the
//                          other Set route's wait (others_p50_ms, others_p99_ms) beside it
//   BM_WrkGetLargeSet      GET /api/sets/{id} of a 10 MB Set
//   BM_PreviewDuringWrk    POST /api/sets/mvr/preview of a 20,000-fixture file, one after another, while wrk
//                          asks GET /api/rig/runtime (answered on the I/O thread as the runtime routes do)
//                          for the p99 that the uploads leave it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "BenchMvr.h"
#include "BenchSetsNetwork.h"
#include "BenchStore.h"
#include "BenchHttpServer.h"
#include "BenchWrk.h"
#include "BenchWrkStore.h"
#include "api/INetworkLiveProvider.h"
#include "db/NetworkSetRepository.h"
#include "foundation/SessionContext.h"
#include "http/ApiResponse.h"
#include "http/HttpServer.h"
#include "mvr/SetExchangeService.h"
#include "sets/NetworkSetService.h"
#include "sets/SetRoutes.h"
#include "support/IdleNetworkController.h"

namespace {

using nlohmann::json;

class RunningNetwork : public korvtest::IdleNetworkController {
public:
    ServerStatusType getServerStatus() const override { return ServerStatusType::RUNNING; }
};

// The store, both Set services and a server with both Set groups, serving from a thread.
struct SetsHttpServer {
    bench::BenchStore base{"korv-bench-sets-http"};
    NetworkSetRepository repository{base.store()};
    RunningNetwork network;
    std::shared_ptr<NetworkSetService> sets = std::make_shared<NetworkSetService>(
        repository, network, nullptr, [] { return true; }, [] { return std::string("rig"); },
        [] { return std::string("bench:guest"); });
    std::shared_ptr<SetExchangeService> exchange = std::make_shared<SetExchangeService>(
        base.store(), repository, [] { return std::string("rig"); }, [] { return std::string("bench:guest"); });
    std::unique_ptr<ks::http::HttpServer> server;
    bench::ServingThread serving;  // after the server: stopped before it goes
    std::uint16_t port = 0;

    SetsHttpServer() {
        SessionContext::packetCaptureEnabledBeforeInitialization = false;
        SessionContext::currentSession().setGuest(true);
        ks::http::HttpServer::Services services;
        services.liveProvider = std::make_shared<korvtest::EmptyLiveProvider>();
        server = std::make_unique<ks::http::HttpServer>(services, network, ks::http::HttpServer::WsPayloadLogOptions{},
                                                        [] { return true; }, ks::http::HttpServer::RigServices{});
        server->setRouteHandlers(ks::http::RouteGroup::NetworkSets, ks::sets::makeNetworkSetRouteHandlers(*server, sets, {}));
        server->setSetExchangeRegistrar(ks::sets::makeSetExchangeRegistrar(*server, exchange, {}));
        // The runtime state as its route gives it: a small reply written on the I/O thread.
        ks::http::RouteHandlerSet runtime;
        for (std::size_t i = 0; i < ks::http::routeTable(ks::http::RouteGroup::RigRuntime).size(); ++i) {
            runtime.push_back([](const web::HttpRequestPtr&, web::ResponseCallback&& callback) {
                static const json state = {{"activeRigId", "rig"}, {"mode", "active"}, {"runtimeState", "running"}};
                response::json(std::move(callback), 200, state);
            });
        }
        server->setRouteHandlers(ks::http::RouteGroup::RigRuntime, std::move(runtime));
        serving.start(*server);
        port = serving.port;
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

bool ready(benchmark::State& state) { return bench::wrkAndStoreReady(state); }

void report(benchmark::State& state, const bench::WrkFigures& f) {
    if (f.requestsPerSecond == 0 || f.non2xx) state.SkipWithError(("wrk failed: " + f.output).c_str());
    state.counters["req_per_s"] = f.requestsPerSecond;
    state.counters["p50_ms"] = f.p50;
    state.counters["p99_ms"] = f.p99;
}

void BM_WrkListSets50(benchmark::State& state) {
    if (!ready(state)) return;
    SetsHttpServer bench;
    const json snapshot = bench::setsSnapshotOfSize(5u << 20, true);
    for (int i = 0; i < 50; ++i) bench.repository.createSet("rig", "Set " + std::to_string(i), 2, "complete", snapshot);
    bench::WrkFigures f;
    for (auto _ : state) f = bench::wrk("-t1 -c2 -d10s --timeout 30s " + bench.url("/api/sets"));
    report(state, f);
    state.counters["snapshot_MB"] = static_cast<double>(snapshot.dump().size()) / 1e6;
}
BENCHMARK(BM_WrkListSets50)->Iterations(1)->Unit(benchmark::kSecond);

void BM_WrkListSets13At32(benchmark::State& state) {
    if (!ready(state)) return;
    SetsHttpServer bench;
    // 40 fixtures each, with their plan members, as a capture stores them.
    const json snapshot = SetExchangeService::upgrade(
        ks::sets::buildSnapshotOf(bench::setsNetwork(40, [](int i) { return "device-" + std::to_string(i); }, 1, 7, true),
                                  {true, {}, {}}, json::array(), "t")
            .snapshot,
        "bench-set");
    for (int i = 0; i < 13; ++i) bench.repository.createSet("rig", "Set " + std::to_string(i), 2, "complete", snapshot);
    bench::WrkFigures f;
    for (auto _ : state) f = bench::wrk("-t2 -c32 -d10s --timeout 30s " + bench.url("/api/sets"));
    report(state, f);
    state.counters["snapshot_MB"] = static_cast<double>(snapshot.dump().size()) / 1e6;
}
BENCHMARK(BM_WrkListSets13At32)->Iterations(1)->Unit(benchmark::kSecond);

void BM_WrkListSets427WithOthers(benchmark::State& state) {
    if (!ready(state)) return;
    SetsHttpServer bench;
    const json snapshot = SetExchangeService::upgrade(
        ks::sets::buildSnapshotOf(bench::setsNetwork(40, [](int i) { return "device-" + std::to_string(i); }, 1, 7, true),
                                  {true, {}, {}}, json::array(), "t")
            .snapshot,
        "bench-set");
    std::string id;
    for (int i = 0; i < 427; ++i) {
        id = (*bench.repository.createSet("rig", "Set " + std::to_string(i), 2, "complete", snapshot))["id"];
    }
    bench::WrkFigures f;
    bench::WrkFigures others;
    for (auto _ : state) {
        auto other = std::async(std::launch::async, [&] {
            return bench::wrk("-t1 -c1 -d10s --timeout 30s " + bench.url("/api/sets/" + id));
        });
        f = bench::wrk("-t2 -c8 -d10s --timeout 30s " + bench.url("/api/sets"));
        others = other.get();
    }
    report(state, f);
    if (others.requestsPerSecond == 0 || others.non2xx) state.SkipWithError(("wrk failed: " + others.output).c_str());
    state.counters["others_req_per_s"] = others.requestsPerSecond;
    state.counters["others_p50_ms"] = others.p50;
    state.counters["others_p99_ms"] = others.p99;
    state.counters["snapshot_MB"] = static_cast<double>(snapshot.dump().size()) / 1e6;
}
BENCHMARK(BM_WrkListSets427WithOthers)->Iterations(1)->Unit(benchmark::kSecond);

void BM_WrkGetLargeSet(benchmark::State& state) {
    if (!ready(state)) return;
    SetsHttpServer bench;
    const json snapshot = bench::setsSnapshotOfSize(10u << 20, true);
    const std::string id = (*bench.repository.createSet("rig", "Large", 2, "complete", snapshot))["id"];
    bench::WrkFigures f;
    for (auto _ : state) f = bench::wrk("-t1 -c4 -d10s --timeout 30s " + bench.url("/api/sets/" + id));
    report(state, f);
    state.counters["snapshot_MB"] = static_cast<double>(snapshot.dump().size()) / 1e6;
}
BENCHMARK(BM_WrkGetLargeSet)->Iterations(1)->Unit(benchmark::kSecond);

void BM_PreviewDuringWrk(benchmark::State& state) {
    if (!ready(state)) return;
    SetsHttpServer bench;
    const std::string file = bench::largeMvr(20000);
    const std::string path = "/tmp/korv-bench-preview-" + std::to_string(::getpid()) + ".mvr";
    {
        std::ofstream(path, std::ios::binary) << file;
    }
    // Previews back to back for the whole wrk run; each one's time from curl.
    std::ofstream(path + ".sh") << "end=$((SECONDS + 12)); while [ $SECONDS -lt $end ]; do curl -s -o /dev/null "
                                   "-w '%{http_code} %{time_total}\\n' -H 'Content-Type: application/octet-stream' "
                                   "--data-binary @" << path << " " << bench.url("/api/sets/mvr/preview") << "; done\n";
    bench::WrkFigures f;
    std::string times;
    for (auto _ : state) {
        auto uploads = std::async(std::launch::async, [&] { return bench::runCommand("bash " + path + ".sh"); });
        f = bench::wrk("-t1 -c4 -d10s " + bench.url("/api/rig/runtime"));
        times = uploads.get();
    }
    std::remove(path.c_str());
    std::remove((path + ".sh").c_str());
    report(state, f);
    double total = 0;
    int count = 0, failed = 0;
    std::istringstream lines(times);
    for (std::string code, seconds; lines >> code >> seconds;) {
        if (code != "200") {
            ++failed;
            continue;
        }
        total += std::stod(seconds);
        ++count;
    }
    if (count == 0 || failed > 0) state.SkipWithError(("previews failed: " + times).c_str());
    state.counters["previews"] = count;
    state.counters["preview_mean_ms"] = count ? total * 1000 / count : 0;
    state.counters["file_MB"] = static_cast<double>(file.size()) / 1e6;
}
BENCHMARK(BM_PreviewDuringWrk)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
