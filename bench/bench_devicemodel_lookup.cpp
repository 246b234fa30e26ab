// Unified device manager at 10,000 devices: find by IP, RDM UID, CID and UUID (target: at most 200 ns
// each, lock included), and the heap memory one stored device costs the manager (device, list node,
// index entries, record and port entries; the protocol records themselves belong to their stores).
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "devicemodel/UnifiedDeviceManager.h"

// --- Heap accounting: every allocation of the process, by usable size. (g++ takes the free() of the
// replaced operator delete for a mismatch with operator new.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<long long> gHeapBytes{0};
}  // namespace

void* operator new(std::size_t size) {
    void* pointer = std::malloc(size ? size : 1);
    if (!pointer)
        throw std::bad_alloc();
    gHeapBytes.fetch_add(static_cast<long long>(malloc_usable_size(pointer)), std::memory_order_relaxed);
    return pointer;
}
void operator delete(void* pointer) noexcept {
    if (!pointer)
        return;
    gHeapBytes.fetch_sub(static_cast<long long>(malloc_usable_size(pointer)), std::memory_order_relaxed);
    std::free(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }

namespace {

constexpr int kDevices = 10000;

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
AcnCid cidFor(int i) {
    std::array<uint8_t, 16> bytes = uuidFor(i + kDevices);
    return AcnCid(bytes);
}

struct Fleet {
    NodeRecord record;
    UnifiedDeviceManager manager{kDevices + 1};
    std::vector<int> order;  // lookup order: shuffled, so each lookup walks a different path

    Fleet() {
        for (int i = 0; i < kDevices; ++i) {
            UnifiedDevice device(UnifiedDeviceId(uuidFor(i), ipFor(i), uidFor(i), cidFor(i)));
            device.addDevice(UnifiedDevice::ARTNET, &record);
            manager.addDevice(device);
        }
        order.resize(kDevices);
        for (int i = 0; i < kDevices; ++i)
            order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(42));
    }
};

Fleet& fleet() {
    static Fleet instance;
    return instance;
}

template <class Key, class Find>
void runLookups(benchmark::State& state, Key (*keyFor)(int), Find find) {
    Fleet& f = fleet();
    std::vector<Key> keys;
    keys.reserve(kDevices);
    for (int i : f.order)
        keys.push_back(keyFor(i));
    size_t next = 0;
    for (auto _ : state) {
        UnifiedDevice* device = find(f.manager, keys[next]);
        benchmark::DoNotOptimize(device);
        if (++next == keys.size())
            next = 0;
    }
    if (!find(f.manager, keys[0]))
        state.SkipWithError("lookup missed");
}

void BM_FindByIp(benchmark::State& state) {
    runLookups(state, ipFor, [](UnifiedDeviceManager& m, const IPv4& k) { return m.findDeviceByIp(k); });
}
void BM_FindByRdmUid(benchmark::State& state) {
    runLookups(state, uidFor, [](UnifiedDeviceManager& m, const RdmUid& k) { return m.findDeviceByRdmUid(k); });
}
void BM_FindByCid(benchmark::State& state) {
    runLookups(state, cidFor, [](UnifiedDeviceManager& m, const AcnCid& k) { return m.findDeviceByCid(k); });
}
void BM_FindByUuid(benchmark::State& state) {
    runLookups(state, uuidFor, [](UnifiedDeviceManager& m, const UUIDv4& k) { return m.findDeviceByUuid(k); });
}
BENCHMARK(BM_FindByIp);
BENCHMARK(BM_FindByRdmUid);
BENCHMARK(BM_FindByCid);
BENCHMARK(BM_FindByUuid);

// Heap bytes per stored device: a node with an IP, RDM UID and CID and one record (ports: 0), and the
// same with 8 port entries (ports: 8).
void BM_MemoryPerDevice(benchmark::State& state) {
    const int ports = static_cast<int>(state.range(0));
    NodeRecord record;
    double perDevice = 0;
    for (auto _ : state) {
        auto manager = std::make_unique<UnifiedDeviceManager>(kDevices + 1);
        const long long before = gHeapBytes.load();
        for (int i = 0; i < kDevices; ++i) {
            UnifiedDevice device(UnifiedDeviceId(uuidFor(i), ipFor(i), uidFor(i), cidFor(i)));
            device.addDevice(UnifiedDevice::ARTNET, &record);
            for (int port = 0; port < ports; ++port) {
                UnifiedDevice::PortInformation info;
                info.name = "Port " + std::to_string(port);
                info.universe = static_cast<uint16_t>(port);
                device.addPort(static_cast<PortNumber>(port), info);
            }
            manager->addDevice(device);
        }
        perDevice = static_cast<double>(gHeapBytes.load() - before) / kDevices;
        state.PauseTiming();
        manager.reset();
        state.ResumeTiming();
    }
    state.counters["bytes_per_device"] = perDevice;
    state.counters["sizeof_UnifiedDevice"] = static_cast<double>(sizeof(UnifiedDevice));
}
BENCHMARK(BM_MemoryPerDevice)->Arg(0)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
