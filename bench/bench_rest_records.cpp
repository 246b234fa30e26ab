// Speed of the generated REST records: one Device round trip (to_json + from_json), and writing a
// live snapshot of 1,000 devices, through the JSON tree (to_json, then dump) and as direct text
// (writeJsonText, the same bytes without the tree). BM_ResponderRepublish is what each refresh pass
// does with every device: copy the published version, give the copy the pass's times, and later
// destroy the version it replaced.
//
// Targets: >= 50,000 Device round trips per second on one core; the 1,000-device snapshot written
// in <= 40 ms.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "BenchDevice.h"
#include "rest/UIDevice.h"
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

// An RDM responder behind a node as the catalogue publishes it: labels, one personality, one slot,
// product details, RDM and Art-Net protocol states, one port; no gateway data.
UIDevice makeResponder(int n)
{
    UIDevice device("7f1c2a9e-5b7d-4e21-9c1a-" + std::to_string(100000000000 + n));
    device.setRdmUid("7a70:" + std::to_string(10000000 + n));
    device.setDeviceName("Dummy Dimmer " + std::to_string(n));
    device.setRdmDeviceLabel("Dummy Dimmer");
    device.setIpConfig("static");
    device.setIpAddress("10.0.0.20");
    device.setSubnetMask("255.0.0.0");
    device.setDmxAddress(1 + n);
    device.setModelDescription("Dummy Dimmer");
    device.setModelId("6");
    device.setManufacturerLabel("Open Lighting Project");
    device.setDmxFootprint(1);
    device.setDmxPersonalityLabel("Dimmer");
    device.setDmxPersonalityIndex(1.0);
    device.setDmxPersonalityCount(1);
    model::DmxPersonality personality;
    personality.setIndex(1);
    personality.setLabel("Dimmer");
    personality.setDmxFootprint(1);
    device.setDmxPersonalities({personality});
    model::SlotInfo slot;
    slot.setSlotOffset(0);
    slot.setDescription("Intensity");
    device.setSlots({slot});
    device.setSubDeviceCount(4);
    device.setSoftwareLabel("Dummy Software Version");
    device.setProductCategory("Dimmer");
    device.setProductDetails({"Test data", "Other"});
    device.setAvailableLanguages({"en"});
    model::NodeType node;
    node.setValue(model::NodeType::eNodeType::FIXTURE);
    device.setNodeType(node);
    model::Port port;
    port.setIndex(0);
    port.setTotal(1);
    port.setProtocol("DMX");
    port.setUniverse(1);
    port.setTarget("3f0c2a9e-5b7d-4e21-9c1a-100000000000");
    device.setPorts({port});
    device.extractedPorts = {port};
    device.setConnectionStatus("connected");
    std::vector<model::ProtocolStatus> protocols;
    for (const char* name : {"RDM", "ARTNET"}) {
        model::ProtocolStatus status;
        status.setProtocol(name);
        status.setConnectionState("connected");
        protocols.push_back(status);
    }
    device.setProtocols(protocols);
    device.setLastSeen("2026-12-21T08:00:00Z");
    device.setLastPolled("2026-12-21T08:00:00Z");
    device.stableId = "rdm:7a70:" + std::to_string(10000000 + n);
    return device;
}

// One republished version per iteration: the copy of the current one with new times, then the
// destruction of the one before (held as the device record saver holds it until its next look).
void BM_ResponderRepublish(benchmark::State& state)
{
    auto current = std::make_shared<const UIDevice>(makeResponder(7));
    const std::string passTime = "2026-12-21T08:00:01Z";
    for (auto _ : state) {
        auto next = std::make_shared<UIDevice>(*current);
        next->Device::setLastPolled(passTime);
        next->Device::setLastSeen(passTime);
        current = std::move(next);
        benchmark::DoNotOptimize(current.get());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResponderRepublish);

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
