// The simulated device's web UI: the asset lookup (goal ≤ 1 µs per call) and an asset served by the
// device's one-connection server under wrk, one request per connection (goal ≥ 2,000 requests/s with
// -c1 -H 'Connection: close').
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "BenchWrk.h"
#include "simulator/WebServer.h"
#include "simulator/WebUiAssets.h"

namespace {

void BM_FindWebAsset(benchmark::State& state) {
    // The index page, the last entry of the index, an application route (falls back to the index page)
    // and a miss.
    const std::string targets[] = {"/", "/korvresponder-wordmark.svg", "/device/7FF7:00000001?x=1", "/missing.png"};
    size_t i = 0;
    for (auto _ : state) {
        auto asset = korvresponder_webui::findWebAsset(targets[i++ & 3]);
        benchmark::DoNotOptimize(asset);
    }
}
BENCHMARK(BM_FindWebAsset);

void BM_AssetUnderWrk(benchmark::State& state) {
    if (!bench::wrkInstalled()) {
        state.SkipWithError("wrk is not installed");
        return;
    }
    WebServer::RouteConfig routes;
    routes.serveWebAssets = true;
    routes.enforceLimits = true;
    routes.checkHostAndOrigin = true;
    WebServer server("127.0.0.1", 0, {}, {}, {}, {}, {}, {}, routes, "bench web UI");
    server.start();
    for (int i = 0; i < 500 && server.boundPort() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string url = "http://127.0.0.1:" + std::to_string(server.boundPort()) + "/assets/app.js";
    bench::WrkFigures figures;
    for (auto _ : state) figures = bench::wrk("-t1 -c1 -d5s -H 'Connection: close' " + url);
    state.counters["requests_per_s"] = figures.requestsPerSecond;
    state.counters["p99_ms"] = figures.p99;
    if (figures.non2xx || figures.requestsPerSecond == 0) state.SkipWithError(figures.output.c_str());
    server.stop();
}
BENCHMARK(BM_AssetUnderWrk)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
