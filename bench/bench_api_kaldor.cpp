// The gateway firmware services.
//
// BM_FirmwareBatchTwentyGateways: a batch of 20 gateways whose catalogue images are 200 MB sparse files,
//   checked, prepared and handed to a real device controller (quiet session, registration, session
//   tables) whose gateway runner takes the files; counter rss_growth_MiB = peak RSS over the run less
//   RSS before it (goal < 20 MiB: the images are never read into memory).
// BM_ConfirmationPass100: one confirmation pass of the device controller with 100 accepted uploads
//   under confirmation (goal <= 50 us).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <fcntl.h>

#include "api/ApiTestSupport.h"
#include "api/ServerApiNX.h"
#include "controllers/DeviceControllerFixture.h"
#include "controllers/FirmwareCatalog.h"
#include "db/SettingsRepository.h"
#include "kaldor/HttpResult.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "rest/model/FirmwareUpdateBatchStartRequest.h"
#include "rest/model/FirmwareUpdateBatchStartResponse.h"
#include "support/FilesAndWaits.h"

using namespace apitest;
using org::openapitools::server::model::FirmwareUpdateBatchStartRequest;
using org::openapitools::server::model::FirmwareUpdateBatchStartResponse;

namespace {

// The batch reads no settings.
class NoSettings final : public ISettingsRepository {
public:
    bool save(SettingsField, const nlohmann::json&) override { return true; }
    bool load(SettingsField, std::optional<nlohmann::json>& out) const override {
        out.reset();
        return true;
    }
};

long statusKiBOf(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    return 0;
}

bool makeSparse(const std::filesystem::path& path, off_t bytes) {
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (fd < 0) return false;
    const bool ok = ::ftruncate(fd, bytes) == 0;
    ::close(fd);
    return ok;
}

// A rig of `count` gateways of one model, with a device controller whose runner accepts every upload.
struct GatewayBench {
    dctest::Rig rig;
    dctest::KaldorRunnerFake runner;
    DeviceController controller{rig.managers, rig.network, rig.profiles, rig.coordinator, rig.tracker, rig.tracker,
                                rig.artNetRunner, rig.rdmRunner, &runner, std::chrono::seconds(480),
                                [this] { return rig.now; }};
    std::vector<std::string> ids;

    explicit GatewayBench(int count) {
        for (int n = 1; n <= count; ++n) {
            ids.push_back(rig.add(dctest::Rig::DeviceSpec{}.n(uint8_t(n)).ip(IPv4::fromOctets(10, 0, 1, uint8_t(n)))
                                      .gatewayRecord(true)));
            const TickLock lock = rig.tickLock();
            auto* record = dynamic_cast<kaldor::KaldorDeviceInfo*>(
                rig.unified.findDeviceByUuid(dctest::uuidOf(uint8_t(n)))->getDeviceInfo(UnifiedDevice::KALDOR));
            record->deviceType = "Gate 8";
            record->firmwareVersion = "1.0";
            record->webVersion = "1.0";
        }
    }
};

void BM_FirmwareBatchTwentyGateways(benchmark::State& state) {
    korvtest::PrivateTempDir dir;
    constexpr off_t kImage = 200LL * 1000 * 1000;
    if (!makeSparse(dir.path() / "g8.bin", kImage) || !makeSparse(dir.path() / "w8.bin", kImage)) {
        state.SkipWithError("cannot make the sparse images");
        return;
    }
    std::ofstream(dir.path() / "config.json") << R"([{"DeviceType": "Gate 8", "FirmwareFile": "g8.bin",
        "FirmwareVersion": "2.0", "WebImageFile": "w8.bin", "WebImageVersion": "2.0"}])";
    FirmwareCatalog catalog((dir.path() / "config.json").string());
    if (!catalog.load().loaded) {
        state.SkipWithError("catalogue not loaded");
        return;
    }
    GatewayBench bench(20);
    NoSettings settings;
    FakeLinkManager links;
    FakeManagers managers;
    FakeNetworkController network;
    ServerApiNX api(settings, links, managers, network, bench.controller, &catalog, nullptr, nullptr, nullptr, nullptr,
                    nullptr);
    FirmwareUpdateBatchStartRequest request;
    request.setDeviceIds(bench.ids);
    // The peak counts from here (the rig's own set-up is not the batch's).
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = statusKiBOf("VmRSS");
    size_t accepted = 0;
    for (auto _ : state) {
        const FirmwareUpdateBatchStartResponse response = api.serverKaldorFirmwareUpdateBatchPost(request);
        accepted = response.getAccepted().size();
        state.PauseTiming();
        bench.controller.abortQuietFirmwareUpdateSession(response.getBatchId());
        state.ResumeTiming();
    }
    state.counters["rss_growth_MiB"] = double(statusKiBOf("VmHWM") - before) / 1024.0;
    state.counters["accepted"] = double(accepted);
}
BENCHMARK(BM_FirmwareBatchTwentyGateways)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ConfirmationPass100(benchmark::State& state) {
    GatewayBench bench(100);
    for (const std::string& id : bench.ids) {
        const CommandResult result = bench.controller.kaldorUploadFirmware(bench.controller.resolveDevice(id), {1}, "fw.bin");
        if (!result) {
            state.SkipWithError("upload refused");
            return;
        }
        const TickLock lock = bench.rig.tickLock();
        bench.controller.handleUploadAccepted(id, DevicePropertyType::KaldorFirmwareUpdate,
                                              commandResultRequestId(*result), "cmd", kaldor::HttpResult::Success);
    }
    for (auto _ : state) bench.controller.completePendingUploadConfirmations(bench.rig.now);
    state.counters["pending"] = double(bench.controller.pendingUploadConfirmationCount());
}
BENCHMARK(BM_ConfirmationPass100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
