// Throughput of the HTTP server through every hook (Host/Origin, preflight, gate, pre-sending with its log
// check), one I/O thread, measured with wrk -t2 -c32 on 127.0.0.1:
//   BM_WrkJsonRoute  a JSON route (runtime control state) with the gate open   (goal: >= 20k req/s, p99 < 2 ms)
//   BM_WrkGate503    the gate's 503 for an API path while no rig runs          (same goal)
#include "BenchHttpServer.h"
#include "BenchWrk.h"
#include "api/INetworkLiveProvider.h"
#include "controllers/INetworkController.h"
#include "support/IdleNetworkController.h"
#include "http/HttpServer.h"
#include "rest/UIDevice.h"
#include "rest/model/HostNetworkInterface.h"
#include "rest/model/LiveDataResponse.h"
#include "rest/model/RdmDeviceChain.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <string>
#include <thread>

namespace {

using nlohmann::json;

using IdleController = korvtest::IdleNetworkController;
using EmptyLive = korvtest::EmptyLiveProvider;

struct BenchServer {
    IdleController controller;
    std::unique_ptr<ks::http::HttpServer> server;
    bench::ServingThread serving;  // after the server: stopped before it goes
    std::uint16_t port = 0;

    explicit BenchServer(bool runtimeActive) {
        ks::http::HttpServer::Services services;
        services.liveProvider = std::make_shared<EmptyLive>();
        server = std::make_unique<ks::http::HttpServer>(services, controller, ks::http::HttpServer::WsPayloadLogOptions{},
                                                        [runtimeActive] { return runtimeActive; },
                                                        ks::http::HttpServer::RigServices{});
        ks::RuntimeControlHandlers handlers;
        handlers.state = [] { return json{{"paused", false}, {"responderCount", 42}, {"state", "running"}}; };
        server->setRuntimeControls(handlers);
        serving.start(*server);
        port = serving.port;
    }
};

void wrkAgainst(benchmark::State& state, bool runtimeActive, const std::string& path, bool expect2xx) {
    if (!bench::wrkInstalled()) {
        state.SkipWithError("wrk is not installed (scripts/install-deps)");
        return;
    }
    BenchServer server(runtimeActive);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + path;
    bench::WrkFigures f;
    for (auto _ : state) {
        f = bench::wrk("-t2 -c32 -d5s " + url);
        if (f.requestsPerSecond == 0 || f.non2xx == expect2xx)
            state.SkipWithError(("wrk failed: " + f.output).c_str());
    }
    state.counters["req_per_s"] = f.requestsPerSecond;
    state.counters["p50_ms"] = f.p50;
    state.counters["p99_ms"] = f.p99;
}

void BM_WrkJsonRoute(benchmark::State& state) { wrkAgainst(state, true, "/api/server/state", true); }
BENCHMARK(BM_WrkJsonRoute)->Iterations(1)->Unit(benchmark::kSecond);

void BM_WrkGate503(benchmark::State& state) { wrkAgainst(state, false, "/api/network/live", false); }
BENCHMARK(BM_WrkGate503)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
