// The device record saver's look at 1,000 devices, as it runs once a second on its own thread: every
// device republished with new live state only (the common case: nothing to write), and the same with one
// device renamed, written to an in-memory repository.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "BenchDevice.h"
#include "controllers/DeviceRecordSaver.h"
#include "controllers/NetworkController.h"
#include "db/DeviceRepository.h"

namespace {

constexpr int kSaverDevices = 1000;

class CountingDeviceRepository final : public IDeviceRepository {
public:
    bool upsertDevices(const std::string&, const std::vector<UIDevice>& devices) override {
        written += devices.size();
        return true;
    }
    bool loadDevices(const std::string&, std::vector<UIDevice>&) const override { return true; }
    bool markDevicesDeleted(const std::string&) override { return true; }
    std::size_t written = 0;
};

// The lists with every device published anew, its last-seen time moved on by `pass`.
std::shared_ptr<const DeviceListSnapshot> republished(int pass, int renamed = -1) {
    auto lists = std::make_shared<DeviceListSnapshot>();
    for (int n = 0; n < kSaverDevices; ++n) {
        UIDevice device;
        static_cast<org::openapitools::server::model::Device&>(device) = benchdata::makeDevice(n);
        device.setLastSeen("2026-12-17T14:00:" + std::to_string(10 + pass % 50) + "Z");
        if (n == renamed) device.setDeviceName("Renamed " + std::to_string(pass));
        lists->connected.push_back(std::make_shared<const UIDevice>(std::move(device)));
    }
    return lists;
}

void runSaverLooks(benchmark::State& state, bool renameOne) {
    auto owned = std::make_unique<CountingDeviceRepository>();
    CountingDeviceRepository* repository = owned.get();
    // Two generations of lists alternate, so every look meets new pointers.
    const std::shared_ptr<const DeviceListSnapshot> generations[2] = {republished(0, renameOne ? 7 : -1),
                                                                      republished(1, renameOne ? 7 : -1)};
    int pass = 0;
    DeviceRecordSaver saver(std::move(owned), "rig-bench", [&] { return generations[pass % 2]; },
                            DeviceRecordSaver::Timing{{}, std::chrono::milliseconds(0), {}, {}});
    saver.adoptCurrentLists();
    for (auto _ : state) {
        ++pass;
        saver.checkOnce(std::chrono::seconds(pass));
    }
    state.counters["written"] = benchmark::Counter(double(repository->written), benchmark::Counter::kAvgIterations);
}

void BM_SaverLookNothingToWrite1000(benchmark::State& state) { runSaverLooks(state, false); }
BENCHMARK(BM_SaverLookNothingToWrite1000)->Unit(benchmark::kMillisecond);

void BM_SaverLookOneRenamed1000(benchmark::State& state) { runSaverLooks(state, true); }
BENCHMARK(BM_SaverLookOneRenamed1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
