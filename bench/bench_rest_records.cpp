// Speed of the generated REST records: one Device round trip (to_json + from_json), and writing a
// live snapshot of 1,000 devices, through the JSON tree (to_json, then dump) and as direct text
// (writeJsonText, the same bytes without the tree).
//
// Targets: >= 50,000 Device round trips per second on one core; the 1,000-device snapshot written
// in <= 40 ms.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "BenchDevice.h"
#include "rest/model/Device.h"
#include "rest/model/DeviceSummary.h"
#include "rest/model/LiveData.h"
#include "rest/model/LiveDataResponse.h"
#include "rest/model/ServerStatus.h"

namespace {

namespace model = org::openapitools::server::model;

using benchdata::makeDevice;

void BM_DeviceRoundTrip(benchmark::State& state)
{
    const auto device = makeDevice(7);
    for (auto _ : state) {
        const nlohmann::json written = device;
        auto back = written.get<model::Device>();
        benchmark::DoNotOptimize(back);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeviceRoundTrip);

void BM_DeviceToJson(benchmark::State& state)
{
    const auto device = makeDevice(7);
    for (auto _ : state) {
        nlohmann::json written = device;
        benchmark::DoNotOptimize(written);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeviceToJson);

void BM_DeviceFromJson(benchmark::State& state)
{
    const nlohmann::json written = makeDevice(7);
    for (auto _ : state) {
        auto back = written.get<model::Device>();
        benchmark::DoNotOptimize(back);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeviceFromJson);

void BM_DeviceWriteJsonText(benchmark::State& state)
{
    const auto device = makeDevice(7);
    for (auto _ : state) {
        std::string text;
        writeJsonText(text, device);
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeviceWriteJsonText);

model::LiveDataResponse makeSnapshot(int devices)
{
    std::vector<model::DeviceSummary> summaries;
    summaries.reserve(static_cast<std::size_t>(devices));
    for (int n = 0; n < devices; ++n) {
        // The summary is read from the device's JSON, as the live data service does; unknown keys drop.
        summaries.push_back(nlohmann::json(makeDevice(n)).get<model::DeviceSummary>());
    }
    model::LiveData data = nlohmann::json::parse(R"({"devices": [], "disconnected": [], "networkInterfaces": [],
        "metadata": {"isValidGraph": true, "protocols": [], "protocolModes": [],
                     "discovery": {"startupDurationSeconds": 60}}})")
                               .get<model::LiveData>();
    data.setDevices(summaries);
    model::LiveDataResponse response;
    response.setData(data);
    model::ServerStatus status;
    status.setValue(model::ServerStatus::eServerStatus::RUNNING);
    response.setStatus(status);
    response.setSessionId("session-1");
    return response;
}

// What the live publisher does with a snapshot: to_json, then the text.
void BM_LiveSnapshotSerialise(benchmark::State& state)
{
    const auto snapshot = makeSnapshot(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        const nlohmann::json written = snapshot;
        auto text = written.dump();
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LiveSnapshotSerialise)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_LiveSnapshotToJson(benchmark::State& state)
{
    const auto snapshot = makeSnapshot(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        nlohmann::json written = snapshot;
        benchmark::DoNotOptimize(written);
    }
}
BENCHMARK(BM_LiveSnapshotToJson)->Arg(1000)->Unit(benchmark::kMillisecond);

// The same text without the JSON tree.
void BM_LiveSnapshotWriteJsonText(benchmark::State& state)
{
    const auto snapshot = makeSnapshot(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text;
        writeJsonText(text, snapshot);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LiveSnapshotWriteJsonText)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
