// The simulated device's gateway listener on 127.0.0.1: a 500 MiB firmware upload sent by curl
// (-F webUpgradeFile=@…, the gateway's own form), its throughput and the device process's RSS growth
// (targets ≥ 300 MB/s, < 10 MiB), and GET /index.json under wrk with one request per connection
// (-H 'Connection: close'; target ≥ 2k requests/s).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "BenchSimulatorHost.h"
#include "BenchWrk.h"
#include "support/RawHttpClient.h"

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kUploadBytes = 500ull << 20;

// Reads one number from the process status, in KiB: for "VmRSS:   10240 kB" strtol skips the
// blanks and stops at the unit, giving 10240. Returns -1 if the field is not found.
long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    // The colon makes the whole name match, so a longer field name with the same beginning is not
    // taken.
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    return -1;
}

// Runs a device with its gateway listener inside the benchmark process, with its files in a
// directory named after the process id. Check ready() before use, as the constructor reports no
// failure.
struct GatewayBench {
    benchsim::Host host;
    fs::path dir;
    uint16_t port = 0;
    std::unique_ptr<ResponderApp> app;

    GatewayBench() {
        dir = fs::temp_directory_path() / ("korv-bench-gateway-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        // The temporary stream closes at the end of this statement, so the script is complete
        // before the device is given its path. It stands in for shutdown, update and factory reset
        // and does nothing.
        std::ofstream(dir / "ok.sh") << "exit 0\n";
        port = korvtest::freeLoopbackPort();
        app = host.makeDevice([&](nlohmann::json& d) {
            d["protocols"]["kaldor"] = {{"enabled", true}, {"bind_address", "127.0.0.1"}, {"http_port", port}};
            d["integration"] = {{"ip_request_file_path", (dir / "ip").string()},
                                {"shutdown_script_path", (dir / "ok.sh").string()},
                                {"software_update_script_path", (dir / "ok.sh").string()},
                                {"factory_reset_script_path", (dir / "ok.sh").string()},
                                {"software_extraction_path", (dir / "update").string()}};
        });
        if (!app) return;
        app->startKaldorHttpServer();
        // Waits at most 500 * 10 ms = 5 s for the listener to report its port, then goes on
        // regardless; ready() tells the two outcomes apart.
        for (int i = 0; i < 500 && app->kaldorHttpPort() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~GatewayBench() {
        // The device goes before its directory is removed, so it is no longer running when its
        // files disappear.
        app.reset();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    bool ready() const { return app && app->kaldorHttpPort() == port; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

void BM_Upload500MiB(benchmark::State& state) {
    GatewayBench bench;
    if (!bench.ready()) {
        state.SkipWithError("gateway listener did not start");
        return;
    }
    const fs::path image = bench.dir / "image.bin";
    {
        std::FILE* f = std::fopen(image.c_str(), "wb");
        [[maybe_unused]] const int rc = ::ftruncate(::fileno(f), off_t(kUploadBytes));  // sparse: reads as zeros
        std::fclose(f);
    }
    // curl discards the response body and prints just the status code, which lets the output be
    // compared with "200" below.
    const std::string command = "curl -sS -o /dev/null -w '%{http_code}' -F 'webUpgradeFile=@" + image.string() +
                                "' -F 'uploadfile=Start Upgrade' " + bench.url("/upload.cgi");
    double seconds = 0;
    long growthKiB = 0;
    for (auto _ : state) {
        const long before = statusKiB("VmRSS");
        if (std::FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {  // VmHWM from the current RSS
            std::fputs("5", clear);
            std::fclose(clear);
        }
        const auto start = std::chrono::steady_clock::now();
        const std::string status = bench::runCommand(command);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Peak minus starting RSS also catches memory freed before the upload ends: 40000 KiB
        // before and a peak of 46000 give 6000. curl is a separate process and is not counted.
        growthKiB = statusKiB("VmHWM") - before;
        if (status != "200") state.SkipWithError(("upload answered " + status).c_str());
        state.PauseTiming();
        // Removes the extracted upload outside the timed part, so a further pass would start
        // without the previous one's files.
        fs::remove_all(bench.dir / "update");
        state.ResumeTiming();
    }
    // Decimal megabytes: the file is 524.288 MB, so an upload of 1.5 s gives about 349.5 MB/s.
    state.counters["MB_per_s"] = double(kUploadBytes) / 1e6 / seconds;
    state.counters["rss_growth_KiB"] = double(growthKiB);
}
// Real time is needed because the work happens in curl and the listener, not in the benchmark
// thread, whose CPU time would show little of it.
BENCHMARK(BM_Upload500MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IndexJsonOneRequestPerConnection(benchmark::State& state) {
    if (!bench::wrkInstalled()) {
        state.SkipWithError("wrk is not installed");
        return;
    }
    GatewayBench bench;
    if (!bench.ready()) {
        state.SkipWithError("gateway listener did not start");
        return;
    }
    bench::WrkFigures figures;
    // One iteration is a complete wrk run: 2 threads and 8 connections for 5 seconds. The useful
    // figures are the counters, as the iteration time is just the run length.
    for (auto _ : state) figures = bench::wrk("-t2 -c8 -d5s -H 'Connection: close' " + bench.url("/index.json"));
    // A run without requests, or with answers outside 2xx, becomes an error that carries wrk's own
    // output, so error pages cannot count as throughput.
    if (figures.requestsPerSecond <= 0 || figures.non2xx) state.SkipWithError(figures.output.c_str());
    state.counters["requests_per_s"] = figures.requestsPerSecond;
    state.counters["p99_ms"] = figures.p99;
}
BENCHMARK(BM_IndexJsonOneRequestPerConnection)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
