// Background RDM polling: the cost of asking every poller for its due request once per controller
// tick, of one poller's tick, and the memory one poller takes with its default fields.
//
// Goals: getPendingRequests for 1,000 UIDs ≤ 1 ms; a poller's tick ≤ 2 µs; ≤ 16 KB per poller. The poll
// part of a pass at the poller cap (the RDM store's, 20,000) is reported with the pollers counted.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "controller/NXPollManager.h"
#include "controller/NXRdmFieldPoller.h"
#include "rdm/RdmDeviceInfoManager.h"

namespace {

// Live heap bytes, counted by the replaced global allocation functions below.
std::atomic<int64_t> liveBytes{0};
constexpr size_t kHeader = alignof(std::max_align_t);

void* countedAlloc(size_t size) {
    void* block = std::malloc(size + kHeader);
    if (!block) throw std::bad_alloc();
    *static_cast<size_t*>(block) = size;
    liveBytes.fetch_add(int64_t(size), std::memory_order_relaxed);
    return static_cast<char*>(block) + kHeader;
}

void countedFree(void* pointer) noexcept {
    if (!pointer) return;
    void* block = static_cast<char*>(pointer) - kHeader;
    liveBytes.fetch_sub(int64_t(*static_cast<size_t*>(block)), std::memory_order_relaxed);
    std::free(block);
}

using namespace std::chrono_literals;
using Pid = rdm::RDMParameterID;
constexpr auto kStart = ControllerClock::at(1000s);

// Reads every due field of the poller once (answers at once, 50 ms apart) so that nothing is due at
// the returned time: the steady state of a known device between its intervals.
ControllerClock::time_point settle(NXRdmFieldPoller& poller, ControllerClock::time_point now) {
    for (int i = 0; i < 200; ++i) {
        const auto request = poller.tick(now);
        if (!request) break;
        poller.onRequestSent(request->transport, request->pid, now, request->index);
        const Pid answered = request->pid;
        poller.onResponseReceived(request->transport, answered, ResponseType::Ack, now, std::nullopt, request->index);
        now += 50ms;
    }
    poller.exitBurstMode();
    return now;
}

// A device as it looks after discovery: Art-Net RDM, DEVICE_INFO with 2 personalities and 4 sensors,
// one interface and 8 slots.
void discover(NXPollManager& manager, const RdmUid& uid) {
    manager.updateCapabilities(uid, true, false, std::nullopt, kStart);
    manager.onDeviceInfoReceived(uid, 2, 4, 0);
    manager.onListInterfacesReceived(uid, {1});
    manager.onSlotInfoReceived(uid, {0, 1, 2, 3, 4, 5, 6, 7});
}

void BM_GetPendingRequests_1000Uids_NothingDue(benchmark::State& state) {
    NXPollManager manager;
    ControllerClock::time_point latest = kStart;
    for (uint32_t i = 0; i < 1000; ++i) {
        const RdmUid uid(0x7A70, i + 1);
        discover(manager, uid);
    }
    // Settle each poller under the manager's mutex.
    for (uint32_t i = 0; i < 1000; ++i) {
        const RdmUid uid(0x7A70, i + 1);
        ControllerClock::time_point settled = kStart;
        manager.withPoller(uid, [&](NXRdmFieldPoller& poller) { settled = settle(poller, kStart); });
        latest = std::max(latest, settled);
    }
    const auto now = latest + 1s;
    for (auto _ : state) benchmark::DoNotOptimize(manager.getPendingRequests(now));
}
BENCHMARK(BM_GetPendingRequests_1000Uids_NothingDue)->Unit(benchmark::kMicrosecond);

void BM_GetPendingRequests_1000Uids_AllDue(benchmark::State& state) {
    NXPollManager manager;
    for (uint32_t i = 0; i < 1000; ++i) discover(manager, RdmUid(0x7A70, i + 1));
    for (auto _ : state) benchmark::DoNotOptimize(manager.getPendingRequests(kStart));
}
BENCHMARK(BM_GetPendingRequests_1000Uids_AllDue)->Unit(benchmark::kMicrosecond);

// The poll part of a controller pass (burst-mode check and the pending requests) with as many pollers
// as the RDM store keeps devices, nothing due; UIDs beyond the cap get no poller.
void BM_PollPass_AtThePollerCap_NothingDue(benchmark::State& state) {
    const size_t cap = RdmDeviceInfoManager::kDefaultMaxRemoteDevices;
    NXPollManager manager;
    manager.setMaxPollers(cap);
    for (uint32_t i = 0; i < cap + 1000; ++i) discover(manager, RdmUid(0x7A70, i + 1));
    ControllerClock::time_point latest = kStart;
    for (uint32_t i = 0; i < cap; ++i) {
        ControllerClock::time_point settled = kStart;
        manager.withPoller(RdmUid(0x7A70, i + 1), [&](NXRdmFieldPoller& poller) { settled = settle(poller, kStart); });
        latest = std::max(latest, settled);
    }
    const auto now = latest + 1s;
    for (auto _ : state) {
        manager.checkPollingMode(now);
        benchmark::DoNotOptimize(manager.getPendingRequests(now));
    }
    state.counters["pollers"] = double(manager.getPollerCount());
}
BENCHMARK(BM_PollPass_AtThePollerCap_NothingDue)->Unit(benchmark::kMicrosecond);

// What a request costs at the cap: one poller's request sent and answered (each queues the
// poller again at its next due time), then a pass with nothing due.
void BM_RequestAnswered_AtThePollerCap(benchmark::State& state) {
    const size_t cap = RdmDeviceInfoManager::kDefaultMaxRemoteDevices;
    NXPollManager manager;
    for (uint32_t i = 0; i < cap; ++i) discover(manager, RdmUid(0x7A70, i + 1));
    ControllerClock::time_point now = kStart;
    for (uint32_t i = 0; i < cap; ++i) {
        ControllerClock::time_point settled = kStart;
        manager.withPoller(RdmUid(0x7A70, i + 1), [&](NXRdmFieldPoller& poller) { settled = settle(poller, kStart); });
        now = std::max(now, settled);
    }
    now += 1s;  // nothing due; the answered poller then waits out its pacing gap
    uint32_t next = 0;
    for (auto _ : state) {
        const RdmUid uid(0x7A70, next + 1);
        next = (next + 1) % uint32_t(cap);
        manager.onRequestSent(uid, RdmTransport::ArtNet, Pid::DEVICE_LABEL, now);
        manager.onResponseReceived(uid, RdmTransport::ArtNet, Pid::DEVICE_LABEL, ResponseType::Ack, now);
        benchmark::DoNotOptimize(manager.getPendingRequests(now));
    }
}
BENCHMARK(BM_RequestAnswered_AtThePollerCap)->Unit(benchmark::kMicrosecond);

NXRdmFieldPoller discoveredPoller(ControllerClock::time_point& settledAt) {
    NXPollManager manager;
    const RdmUid uid(0x7A70, 1);
    discover(manager, uid);
    NXRdmFieldPoller copy(uid);
    manager.withPoller(uid, [&](NXRdmFieldPoller& poller) { copy = std::move(poller); });
    settledAt = settle(copy, kStart);
    return copy;
}

void BM_PollerTick_NothingDue(benchmark::State& state) {
    ControllerClock::time_point settledAt;
    NXRdmFieldPoller poller = discoveredPoller(settledAt);
    const auto now = settledAt + 1s;
    for (auto _ : state) benchmark::DoNotOptimize(poller.tick(now));
    state.counters["fields"] = double(poller.getRegisteredFields().size());
}
BENCHMARK(BM_PollerTick_NothingDue);

void BM_PollerTick_RecoveryProbeWalk(benchmark::State& state) {
    // Not Normal and past the 300 s wait with nothing due: the longest path (four walks).
    ControllerClock::time_point settledAt;
    NXRdmFieldPoller poller = discoveredPoller(settledAt);
    poller.setTransportSupport(RdmTransport::Llrp, true);
    poller.onTimeout(RdmTransport::ArtNet, Pid::DEVICE_LABEL, settledAt);
    poller.onTimeout(RdmTransport::ArtNet, Pid::DEVICE_LABEL, settledAt);
    const auto now = settledAt + 301s;
    for (auto _ : state) benchmark::DoNotOptimize(poller.tick(now));
}
BENCHMARK(BM_PollerTick_RecoveryProbeWalk);

void BM_PollerTick_InFlight(benchmark::State& state) {
    ControllerClock::time_point settledAt;
    NXRdmFieldPoller poller = discoveredPoller(settledAt);
    poller.onRequestSent(RdmTransport::ArtNet, Pid::DEVICE_LABEL, settledAt);
    for (auto _ : state) benchmark::DoNotOptimize(poller.tick(settledAt + 1ms));
}
BENCHMARK(BM_PollerTick_InFlight);

void BM_PollerMemory_DefaultFields(benchmark::State& state) {
    constexpr uint32_t kPollers = 1000;
    double perPoller = 0;
    for (auto _ : state) {
        NXPollManager manager;
        const int64_t before = liveBytes.load();
        for (uint32_t i = 0; i < kPollers; ++i)
            manager.updateCapabilities(RdmUid(0x7A70, i + 1), true, true, std::nullopt, kStart);
        perPoller = double(liveBytes.load() - before) / kPollers;
    }
    state.counters["bytes_per_poller"] = perPoller;
}
BENCHMARK(BM_PollerMemory_DefaultFields)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PollerMemory_Discovered(benchmark::State& state) {
    constexpr uint32_t kPollers = 1000;
    double perPoller = 0;
    for (auto _ : state) {
        NXPollManager manager;
        const int64_t before = liveBytes.load();
        for (uint32_t i = 0; i < kPollers; ++i) discover(manager, RdmUid(0x7A70, i + 1));
        perPoller = double(liveBytes.load() - before) / kPollers;
    }
    state.counters["bytes_per_poller"] = perPoller;
}
BENCHMARK(BM_PollerMemory_Discovered)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

void* operator new(size_t size) { return countedAlloc(size); }
void* operator new[](size_t size) { return countedAlloc(size); }
void operator delete(void* pointer) noexcept { countedFree(pointer); }
void operator delete[](void* pointer) noexcept { countedFree(pointer); }
void operator delete(void* pointer, size_t) noexcept { countedFree(pointer); }
void operator delete[](void* pointer, size_t) noexcept { countedFree(pointer); }

BENCHMARK_MAIN();
