// Speed of the network and server services: a live snapshot build of 1,000 connected and 100
// disconnected devices with 20 groups, a cache hit, the observed-DMX signature of 1,024 universes, the
// checks of a 1 MiB dashboard workspace, and one password verification (a cost, no goal).
// Targets: build <= 30 ms; cache hit <= 3 ms; signature <= 50 us; workspace checks <= 20 ms.
#include "api/ApiTestSupport.h"
#include "api/NullDeviceController.h"

#include "BenchDevice.h"
#include "api/NetworkApiNX.h"
#include "api/ServerApiNX.h"
#include "api/auth/OfflineAuth.h"
#include "db/DashboardWorkspaceRepository.h"
#include "db/GroupRepository.h"
#include "db/SettingsRepository.h"
#include "devicemodel/ExternalControllerMonitor.h"
#include "foundation/SessionContext.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

namespace {

using json = nlohmann::json;
using namespace apitest;

class MemorySettings final : public ISettingsRepository {
public:
    bool save(SettingsField, const json&) override { return true; }
    bool load(SettingsField field, std::optional<json>& out) const override {
        out.reset();
        if (field == SettingsField::KorvsetSettings) out = json{{"server", {{"sensorPolling", {{"mode", "interval"}, {"intervalSeconds", 60}}}}}};
        return true;
    }
};

class MemoryGroups final : public IGroupRepository {
public:
    json groups = json::array();
    json loadGroups(const std::string&) const override { return groups; }
    json createGroup(const std::string&, const std::string&, const std::optional<std::string>&) const override { return nullptr; }
    bool updateGroup(const std::string&, const std::string&, const json&) const override { return false; }
    bool deleteGroup(const std::string&, const std::string&) const override { return false; }
};

class MemoryWorkspaces final : public IDashboardWorkspaceRepository {
public:
    bool load(const std::string&, std::optional<DashboardWorkspaceRecord>& out) const override {
        out.reset();
        return true;
    }
    DashboardWorkspaceSaveResult save(const std::string&, std::int64_t expectedRevision, std::int32_t schemaVersion,
                                      const json&) override {
        // The stored document is not copied back: only the service's checks are measured.
        return {DashboardWorkspaceSaveStatus::Saved, DashboardWorkspaceRecord{schemaVersion, expectedRevision + 1, json::array()}};
    }
};

void useTemporaryRoot() {
    static const std::string root = [] {
        auto path = std::filesystem::temp_directory_path() / ("korv-bench-api-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        ::setenv("KORVSET_WRITABLE_ROOT", path.c_str(), 1);
        return path.string();
    }();
    SessionContext::currentSession().setRigId("rig-bench");
}

struct LiveFixture {
    explicit LiveFixture(int connectedCount = 1000, int disconnectedCount = 100) {
        useTemporaryRoot();
        std::vector<UIDevice> connected, disconnected;
        for (int n = 0; n < connectedCount + disconnectedCount; ++n) {
            UIDevice device;
            static_cast<org::openapitools::server::model::Device&>(device) = benchdata::makeDevice(n);
            device.stableId = "stable-" + std::to_string(n);
            (n < connectedCount ? connected : disconnected).push_back(std::move(device));
        }
        stamped = connected;
        gone = disconnected;
        for (int g = 0; g < 20; ++g) {
            json members = json::array();
            for (int i = 0; i < 30; ++i) members.push_back("stable-" + std::to_string(g * 50 + i));
            groups.groups.push_back(json{{"id", "g" + std::to_string(g)}, {"name", "Group"}, {"deviceIds", members}});
        }
        controller.setDevices(std::move(connected), std::move(disconnected));
        api = std::make_unique<NetworkApiNX>(controller, managers, settings, groups);
        api->observedDmxMonitor = &dmx;
        api->externalControllerMonitor = &controllers;
    }
    FakeNetworkController controller;
    FakeManagers managers;
    MemorySettings settings;
    MemoryGroups groups;
    ObservedDmxUniverseMonitor dmx;
    ExternalControllerMonitor controllers{nullptr, [] { return std::vector<IPv4>{}; }};
    std::unique_ptr<NetworkApiNX> api;
    std::vector<UIDevice> stamped, gone;
    int second = 0;

    // What a refresh pass changes when nothing else did: every connected device seen again, one second later.
    void stampNextSecond() {
        ++second;
        const std::string time = "2026-12-17T14:" + std::to_string(10 + second / 60 % 50) + ":" + std::to_string(10 + second % 50) + "Z";
        for (UIDevice& device : stamped) {
            device.Device::setLastSeen(time);
            device.Device::setLastPolled(time);
        }
        controller.setDevices(stamped, gone);
    }
};

void BM_SnapshotBuild(benchmark::State& state) {
    LiveFixture fixture;
    for (auto _ : state) benchmark::DoNotOptimize(fixture.api->refreshNetworkLiveData());
}
BENCHMARK(BM_SnapshotBuild)->Unit(benchmark::kMillisecond);

// The 1 s live pass with nothing changed but the times seen: the snapshot build, the alert monitor's
// document of it (the server's refresh hook) and the push text, over N connected and N/10 disconnected
// devices.
void BM_LivePass(benchmark::State& state) {
    LiveFixture fixture(int(state.range(0)), int(state.range(0) / 10));
    std::size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fixture.stampNextSecond();
        state.ResumeTiming();
        benchmark::DoNotOptimize(liveMonitoringDocument(*fixture.api->refreshNetworkLiveRecord()));
        bytes = fixture.api->getNetworkLiveText()->size();
    }
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_LivePass)->Arg(250)->Arg(2000)->ArgName("devices")->Unit(benchmark::kMillisecond);

// The server's 1 s pass with no client connected and nothing changed but the times seen: the snapshot
// build and the alert monitor's document (kept while the monitored records stay), the previous snapshot
// released; over N connected and N/10 disconnected devices.
void BM_MonitoringPass(benchmark::State& state) {
    LiveFixture fixture(int(state.range(0)), int(state.range(0) / 10));
    for (auto _ : state) {
        state.PauseTiming();
        fixture.stampNextSecond();
        state.ResumeTiming();
        benchmark::DoNotOptimize(fixture.api->refreshNetworkMonitoring());
    }
}
BENCHMARK(BM_MonitoringPass)->Arg(250)->Arg(2000)->ArgName("devices")->Unit(benchmark::kMillisecond);

// One "network/live" request between two passes: the text of the cached snapshot (written by the pass's
// first reader) in the reply's envelope.
void BM_LiveRequest(benchmark::State& state) {
    LiveFixture fixture(int(state.range(0)), int(state.range(0) / 10));
    fixture.api->refreshNetworkLiveData();
    fixture.api->getNetworkLiveText();
    for (auto _ : state) {
        const std::shared_ptr<const std::string> text = fixture.api->getNetworkLiveText();
        std::string reply = "{\"id\":\"r\",\"op\":\"network/live\",\"payload\":";
        reply += *text;
        reply += ",\"type\":\"response\"}";
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_LiveRequest)->Arg(250)->Arg(2000)->ArgName("devices")->Unit(benchmark::kMillisecond);

void BM_CacheHit(benchmark::State& state) {
    LiveFixture fixture;
    fixture.api->refreshNetworkLiveData();
    for (auto _ : state) benchmark::DoNotOptimize(fixture.api->getNetworkLiveData());
}
BENCHMARK(BM_CacheHit)->Unit(benchmark::kMillisecond);

void BM_ObservedDmxSignature1024(benchmark::State& state) {
    ObservedDmxUniverseMonitor::Snapshot snapshot;
    for (std::uint16_t u = 0; u < 512; ++u) snapshot.artNet.push_back({u, 512, 0, {}});
    for (std::uint16_t u = 1; u <= 512; ++u) snapshot.sacn.push_back({u, 512, 0, {}});
    for (auto _ : state) benchmark::DoNotOptimize(observedDmxSignature(snapshot));
}
BENCHMARK(BM_ObservedDmxSignature1024)->Unit(benchmark::kMicrosecond);

void BM_WorkspaceChecks1MiB(benchmark::State& state) {
    useTemporaryRoot();
    MemorySettings settings;
    FakeLinkManager links;
    FakeManagers managers;
    FakeNetworkController controller;
    NullDeviceController devices;
    MemoryWorkspaces workspaces;
    ServerApiNX api(settings, links, managers, controller, devices, nullptr, nullptr, nullptr, &workspaces, nullptr, nullptr);
    // Widgets padded so that the compact workspace comes just under the 1 MiB limit.
    auto build = [](std::size_t pad) {
    json dashboards = json::array();
    for (int d = 0; d < 50; ++d) {
        json widgets = json::array();
        for (int w = 0; w < 100; ++w) {
            widgets.push_back(json{{"id", "w" + std::to_string(w)}, {"type", "sensor"},
                                   {"config", {{"deviceId", "3f0c2a9e-5b7d-4e21-9c1a-" + std::to_string(w)}, {"pad", std::string(pad, 'x')}}},
                                   {"layout", {{"column", w % 12}, {"row", w / 12}, {"width", 2}, {"height", 1.5}}},
                                   {"order", w}});
        }
        dashboards.push_back(json{{"id", "d" + std::to_string(d)}, {"name", "Dashboard"}, {"widgets", widgets}});
    }
    return dashboards;
    };
    const std::size_t bare = json{{"schemaVersion", 1}, {"dashboards", build(0)}}.dump().size();
    const json dashboards = build((ServerApiNX::kMaxDashboardWorkspaceBytes - bare) / 5000);
    const json body = {{"expectedRevision", 0}, {"workspace", {{"schemaVersion", 1}, {"dashboards", dashboards}}}};
    state.counters["bytes"] = static_cast<double>(body["workspace"].dump().size());
    for (auto _ : state) benchmark::DoNotOptimize(api.dashboardWorkspacePut(body));
}
BENCHMARK(BM_WorkspaceChecks1MiB)->Unit(benchmark::kMillisecond);

void BM_VerifyPassword(benchmark::State& state) {
    const ks::auth::PasswordCredential credential = ks::auth::derivePassword("correct horse battery staple");
    for (auto _ : state) benchmark::DoNotOptimize(ks::auth::verifyPassword("correct horse battery staple", credential));
}
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
