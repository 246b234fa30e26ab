// The gateway runner's costs on the caller's and the tick thread: one settings submission (record laid
// over the cached section, command built and started, the gateway request queued) with its end, and one
// settings read-back compare (the read section converted to the client record and matched against the
// request). Goals: a submission within 50 µs, a compare within 100 µs.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "commands/CommandCoordinator.h"
#include "commands/KaldorCommandOutcomes.h"
#include "commands/KaldorCommandRunner.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "kaldor/IKaldorGateway.h"
#include "kaldor/KaldorDevice.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "kaldor/KaldorRestConversion.h"
#include "llrp/ResolvedDevice.h"
#include "rest/model/KaldorDeviceSettings.h"
#include "rest/model/KaldorDeviceSettingsUpdate.h"
#include "support/NullNetworkManagers.h"
#include "support/ScriptedGatewayClient.h"

namespace {

struct BenchNetwork : NullNetworkManagers {
    UnifiedDeviceManager devices{16};
    UnifiedDeviceManager* unifiedDeviceManager() override { return &devices; }
};

struct QuietGateway : kaldor::IKaldorGateway {
    void clearPollTime(const std::string&, kaldor::KaldorEndpoint) override {}
    void clearAllPollTimes(const std::string&) override {}
    void suppressPolling(const std::string&, std::chrono::milliseconds) override {}
    void setCommandInFlight(const std::string&, bool) override {}
};

kaldor::DeviceSettings sampleSettings() {
    kaldor::DeviceSettings s;
    s.deviceName = "Stage left";
    s.deviceType = "KALDOR TZ12";
    s.displayBrightness = 3;
    return s;
}

void BM_SettingsSubmitAndEnd(benchmark::State& state) {
    korvtest::ManagerWire wire;
    korvtest::gManagerWire = &wire;
    kaldor::setHttpClientFactory(&korvtest::makeManagerWireClient);
    BenchNetwork network;
    const TickLock held = network.lockTickExecution();
    int64_t wall = 1'700'000'000'000'000, steady = 1'000'000'000;
    CommandCoordinator coordinator{&network.mutex, [&] { return wall; }, [&] { return steady; }};
    QuietGateway adapter;
    KaldorCommandRunner runner(adapter, coordinator);
    kaldor::KaldorDeviceInfo info;
    info.settings = sampleSettings();
    UnifiedDevice device;
    UUIDv4 uuid{};
    uuid[0] = 1;
    device.setUuid(uuid);
    device.addDevice(UnifiedDevice::KALDOR, &info);
    network.devices.addDevice(device);
    auto gateway = std::make_shared<kaldor::KaldorDevice>("127.0.0.1", 80, "");
    ResolvedDevice resolved;
    resolved.unifiedDevice = network.devices.findDeviceByUuid(uuid);
    resolved.deviceId = resolved.unifiedDevice->getIdAsString();
    resolved.networkManagers = &network;
    resolved.kaldorDevice = gateway;
    org::openapitools::server::model::KaldorDeviceSettingsUpdate update;
    update.setDeviceName("Stage right");
    update.setDisplayBrightness(4);
    for (auto _ : state) {
        benchmark::DoNotOptimize(runner.setSettings(resolved, update, std::nullopt));
        wire.answer(wire.exchanges.size() - 1, kaldor::HttpResult::AuthenticationRequired);
        gateway->processPendingCallbacks();
        wire.exchanges.clear();
    }
    gateway.reset();
    resolved.kaldorDevice.reset();
    kaldor::setHttpClientFactory(nullptr);
    korvtest::gManagerWire = nullptr;
}
BENCHMARK(BM_SettingsSubmitAndEnd);

void BM_SettingsReadBackCompare(benchmark::State& state) {
    const kaldor::DeviceSettings read = sampleSettings();
    org::openapitools::server::model::KaldorDeviceSettingsUpdate update;
    update.setDeviceName("Stage left");
    update.setDisplayBrightness(3);
    const nlohmann::json expected = update;
    for (auto _ : state) {
        const nlohmann::json actual = kaldor::toRest(read, kaldor::SwitchAreas{});
        benchmark::DoNotOptimize(KaldorJsonMatcher::jsonMatchesExpected(expected, actual));
    }
}
BENCHMARK(BM_SettingsReadBackCompare);

}  // namespace

BENCHMARK_MAIN();
