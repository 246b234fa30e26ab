// Cost of log statements: a statement below the level (target: under 20 ns with an event and one kv)
// and a whole line written to the JSON-lines file (target: under 5 µs).
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "foundation/LogInit.h"
#include "foundation/NXLogging.h"
#include "foundation/RequestScope.h"

namespace fs = std::filesystem;

namespace {

// Set once by main before the benchmarks run; initFileLogging joins each log file name onto it, so
// it must hold an existing directory by then.
fs::path gDir;

// Called at the start of each benchmark that writes to or filters against a file. The library may
// call a benchmark function several times while it settles on an iteration count, so the same name
// can be set up repeatedly; the shutdown first ends the previous setup.
void initFileLogging(NXLogging::LogLevel level, const char* name) {
    NXLogging::shutdown();
    NXLogging::LogContext global;
    global.sessionId = "2026-03-05T07-07-58Z";
    NXLogging::setGlobalContext(global);
    const std::string path = (gDir / name).string();
    // The production settings: 5 MiB per file, so rolling is part of the measured cost.
    NXLogging::init({.level = level,
                     .console = false,
                     .file = true,
                     .filePath = path.c_str(),
                     .maxFileSize = 5 * 1024 * 1024,
                     .maxFiles = 3});
}

void BM_FilteredStatement(benchmark::State& state) {
    initFileLogging(NXLogging::LogLevel::info, "filtered.log");
    int port = 6454;
    for (auto _ : state) {
        // Debug is below the info level set above, so the loop times a statement that is dropped,
        // including its event and kv calls.
        NXLOG_DEBUG().event("net.socket.bind_failed").kv("port", port).message("Bind failed");
        // Makes the compiler treat port as used and possibly changed, so it can't fold the value
        // into the loop as a constant.
        benchmark::DoNotOptimize(port);
        benchmark::ClobberMemory();
    }
    NXLogging::shutdown();
}
BENCHMARK(BM_FilteredStatement);

void BM_StructuredLineToFile(benchmark::State& state) {
    initFileLogging(NXLogging::LogLevel::info, "structured.log");
    int port = 6454;
    for (auto _ : state) {
        NXLOG_INFO().event("net.socket.bind_failed").kv("port", port).kv("link", "10.0.0.1").message("Bind failed");
        // Gives each line a different number to format: 6454, then 6455 and so on.
        ++port;
    }
    NXLogging::shutdown();
}
BENCHMARK(BM_StructuredLineToFile);

void BM_StructuredLineInRequestContext(benchmark::State& state) {
    initFileLogging(NXLogging::LogLevel::info, "context.log");
    NXLogging::LogContext request;
    request.requestId = "0f8e3c52-1a47-4b4e-9d0c-2a9b7c1e5d33";
    request.event = "api.device.read";
    request.origin = "api.device.read";
    request.deviceId = "6a1c0f2e-52b4-4c77-8e61-0d5f3b9a7c12";
    // Built once before the loop, so the timing covers lines logged inside the context but not
    // entering or leaving it.
    NXLogging::ScopedContext scope(request);
    for (auto _ : state)
        NXLOG_INFO().status(ks::logging::Status::succeeded).durationMs(12).kv("property", "dmx_address").message("Done");
    NXLogging::shutdown();
}
BENCHMARK(BM_StructuredLineInRequestContext);

// A request scope with a fresh request id, as each live snapshot build makes one.
void BM_RequestScopeWithFreshId(benchmark::State& state) {
    for (auto _ : state) {
        // Constructed and destroyed in each iteration, so both ends of the scope are timed.
        ks::logging::RequestScope scope("api.network.read", std::nullopt, "", "session-1");
        benchmark::DoNotOptimize(scope.requestId().data());
    }
}
BENCHMARK(BM_RequestScopeWithFreshId);

void BM_PlainLineToFile(benchmark::State& state) {
    initFileLogging(NXLogging::LogLevel::info, "plain.log");
    for (auto _ : state)
        NXLogging::logPlain(NXLogging::LogLevel::warning, "BoostUdpSocket::sendPacket failed sending 10.0.0.2:6454");
    NXLogging::shutdown();
}
BENCHMARK(BM_PlainLineToFile);

void BM_BuildLineOnly(benchmark::State& state) {
    // One builder serves all iterations: the event and kv are added once, and only buildLine is
    // timed, with no log file set up here.
    NXLogging::LogBuilder builder(__FILE__, __func__, __LINE__);
    builder.event("net.socket.bind_failed").kv("port", 6454);
    for (auto _ : state)
        benchmark::DoNotOptimize(builder.buildLine("Bind failed"));
}
BENCHMARK(BM_BuildLineOnly);

} // namespace

// Written out instead of BENCHMARK_MAIN because the temporary directory must exist before the
// first benchmark and go after the last.
int main(int argc, char** argv) {
    std::string pattern = (fs::temp_directory_path() / "korv-bench-logging-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer; on failure
    // the program exits with 1 before any benchmark runs.
    if (!mkdtemp(pattern.data()))
        return 1;
    gDir = pattern;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(gDir);
    return 0;
}
