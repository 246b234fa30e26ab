// Unified device manager at its cap of 20,000 devices, each a child of the root device (as the bridges
// link top-level nodes; once each behind a port of its own, once all behind port 0 with the root's
// children cache filled): the time to remove 1,000 of them, spread over the store, one deleteDevice each
// (a mass time-out). Goal: 1,000 removals in at most 5 ms in all. Only the removals are timed (manual
// time): building and dropping a store of 20,000 devices each iteration costs far more than they do.
#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "devicemodel/UnifiedDeviceManager.h"

namespace {

constexpr int kDevices = 20000;
constexpr int kRemoved = 1000;

struct NodeRecord : util::DeviceInfoBase {};

UUIDv4 uuidFor(int i) {
    std::mt19937 random(static_cast<unsigned>(i) * 2654435761u + 1);
    UUIDv4 uuid;
    for (auto& byte : uuid)
        byte = static_cast<uint8_t>(random());
    return uuid;
}
IPv4 ipFor(int i) { return IPv4{0x0A000000u + 0x10000u + static_cast<uint32_t>(i) * 7}; }
RdmUid uidFor(int i) { return RdmUid(0x7ff7, 0x1000u + static_cast<uint32_t>(i) * 13); }

// onePort: every device behind the root's port 0, as the Art-Net and LLRP bridges link top-level
// devices (the removal must not walk the other entries of that port); else a port of its own each.
void removeThousand(benchmark::State& state, bool onePort) {
    NodeRecord record;
    std::vector<int> victims;
    for (int i = 0; i < kRemoved; ++i)
        victims.push_back(i * (kDevices / kRemoved) + 7);
    for (auto _ : state) {
        auto manager = std::make_unique<UnifiedDeviceManager>(kDevices);
        UnifiedDevice& root = manager->getRootDevice();
        for (int i = 0; i < kDevices; ++i) {
            UnifiedDevice device(UnifiedDeviceId(uuidFor(i), ipFor(i), uidFor(i), AcnCid::invalid()));
            device.addDevice(UnifiedDevice::ARTNET, &record);
            manager->addDevice(device);
            UnifiedDevice* stored = manager->findDeviceByUuid(uuidFor(i));
            if (onePort) {
                // What addChild(0, …) leaves, without its search of the port for a free entry.
                UnifiedDevice::PortInformation entry;
                entry.setOwnerDevice(&root);
                entry.setTargetDevice(stored);
                root.portsForUpdate().emplace_hint(root.getPorts().end(), PortNumber(0), entry);
                stored->setParent(&root);
            } else {
                root.addChild(PortNumber(i), stored);
            }
        }
        if (onePort)
            root.getChildren();  // the status report fills the root's children cache
        std::vector<UnifiedDevice*> targets;
        for (int i : victims)
            targets.push_back(manager->findDeviceByUuid(uuidFor(i)));
        manager->deleteDevice(nullptr, manager->findDeviceByUuid(uuidFor(1)));  // re-reads the root's links
        const auto start = std::chrono::steady_clock::now();
        for (UnifiedDevice* device : targets)
            manager->deleteDevice(nullptr, device);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (manager->getDeviceCount() != size_t(kDevices - kRemoved - 1) || root.getChildCount() != size_t(kDevices - kRemoved - 1))
            state.SkipWithError("removal missed");
    }
}

void BM_RemoveThousandOfTwentyThousand(benchmark::State& state) { removeThousand(state, false); }
void BM_RemoveThousandOfTwentyThousandOnOnePort(benchmark::State& state) { removeThousand(state, true); }
BENCHMARK(BM_RemoveThousandOfTwentyThousand)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_RemoveThousandOfTwentyThousandOnOnePort)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
