// The network controller with 1,000 devices over fake managers (tests/controllers' fakes): a refresh pass
// whose updater republishes every device, a quiet pass (snapshot publish and bookkeeping only), the
// snapshot read, the connected list, a server-state save into a real store, and a firmware catalogue of
// 500 models.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "controllers/FirmwareCatalog.h"
#include "controllers/NetworkControllerTestSupport.h"
#include "db/Rideduvez.h"
#include "db/ServerStateRepository.h"

namespace {

namespace fs = std::filesystem;
using namespace nctest;

constexpr int kDevices = 1000;

std::shared_ptr<const UIDevice> benchDevice(int n) {
    auto device = std::make_shared<UIDevice>("3f0c2a9e-5b7d-4e21-9c1a-" + std::to_string(100000000000 + n));
    device->setRdmUid("7ff7:" + std::to_string(10000 + n));
    device->stableId = "rdm:7ff7:" + std::to_string(10000 + n);
    device->setDeviceName("Stage left wash " + std::to_string(n));
    device->setIpAddress("10.0." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1));
    device->setModelDescription("Four-port Art-Net node");
    device->setConnectionStatus("connected");
    std::vector<UIDevice::Port> ports(4);
    for (int p = 0; p < 4; ++p) {
        ports[p].setIndex(p);
        ports[p].setUniverse(n * 4 + p);
        ports[p].setProtocol("artnet");
    }
    device->setPorts(ports);
    return device;
}

struct Setup {
    explicit Setup(bool republish, std::unique_ptr<IServerStateRepository> states = nullptr) {
        NetworkControllerDependencies deps = makeDependencies(managers, parts);
        if (states)
            deps.serverStateRepository = std::move(states);
        for (int n = 0; n < kDevices; ++n)
            parts.registry->addDevice(benchDevice(n));
        if (republish) {
            parts.updater->setEveryPass([](IDeviceRegistry& registry) {
                for (const auto& device : registry.getAllDevices()) {
                    if (device->getId() == "controller") continue;
                    auto next = std::make_shared<UIDevice>(*device);
                    next->setLastSeen("2026-12-17T14:00:00Z");
                    registry.replaceDevice(std::move(next));
                }
            });
        }
        controller = std::make_shared<NetworkController>(managers, std::nullopt, std::move(deps));
    }
    FakeManagers managers;
    Parts parts;
    std::shared_ptr<NetworkController> controller;
};

void BM_RefreshPassRepublishing1000(benchmark::State& state) {
    RigScope noRig("");
    Setup setup(true);
    for (auto _ : state) setup.controller->refreshNetwork();
}
BENCHMARK(BM_RefreshPassRepublishing1000)->Unit(benchmark::kMillisecond);

void BM_QuietRefreshPass1000(benchmark::State& state) {
    RigScope noRig("");
    Setup setup(false);
    for (auto _ : state) setup.controller->refreshNetwork();
}
BENCHMARK(BM_QuietRefreshPass1000)->Unit(benchmark::kMicrosecond);

void BM_GetDeviceListSnapshot(benchmark::State& state) {
    Setup setup(false);
    for (auto _ : state) benchmark::DoNotOptimize(setup.controller->getDeviceListSnapshot());
}
BENCHMARK(BM_GetDeviceListSnapshot);

void BM_GetConnectedDevices1000(benchmark::State& state) {
    Setup setup(false);
    for (auto _ : state) benchmark::DoNotOptimize(setup.controller->getConnectedDevices());
}
BENCHMARK(BM_GetConnectedDevices1000)->Unit(benchmark::kMillisecond);

void BM_SaveServerState1000(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("korv-bench-nc-" + std::to_string(::getpid()));
    fs::create_directories(dir / "root");
    ::setenv("KORVSET_WRITABLE_ROOT", (dir / "root").c_str(), 1);
    {
        Rideduvez store((dir / "rideduvez.db").string(), KORV_DB_SCRIPTS "/init.sql", KORV_DB_SCRIPTS "/migrations");
        RigScope rig("bench-rig");
        Setup setup(false, std::make_unique<ServerStateRepository>(store));
        for (auto _ : state) setup.controller->saveServerState(SaveReason::USER);
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_SaveServerState1000)->Unit(benchmark::kMillisecond);

void BM_FirmwareCatalogLoad500(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("korv-bench-fw-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    nlohmann::json records = nlohmann::json::array();
    for (int n = 0; n < 500; ++n) {
        const std::string model = "Gate " + std::to_string(n) + " mk2";
        records.push_back({{"DeviceType", model},
                           {"FirmwareFile", "fw/gate" + std::to_string(n) + ".bin"},
                           {"FirmwareVersion", "1." + std::to_string(n)},
                           {"WebImageFile", "web/gate" + std::to_string(n) + ".bin"},
                           {"WebImageVersion", "3." + std::to_string(n)}});
    }
    std::ofstream(dir / "config.json") << records.dump(2);
    FirmwareCatalog catalog((dir / "config.json").string());
    for (auto _ : state) benchmark::DoNotOptimize(catalog.load());
    if (!catalog.state().loaded || catalog.state().entryCount != 500) state.SkipWithError("catalogue did not load");
    fs::remove_all(dir);
}
BENCHMARK(BM_FirmwareCatalogLoad500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
