// One controller pass on fake sockets with an unchanged link list: the discovery coordinator, the seven
// protocol phases, the poll pass and the statistics tick, with a number of RDM responders known to the
// poll manager (goal: at most 200 µs per pass), and a pass over an RDM device table of a given size whose
// records all answer in turn (one reply per pass, as a polled table does).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "controller/NXController.h"
#include "foundation/NXSystemTimeInterface.h"
#include "net/NXX86NetworkLink.h"
#include "net/NXX86NetworkLinkManager.h"
#include "support/NullUdpSockets.h"

namespace {

struct BenchClock : NXSystemTimeInterface {
    BenchClock() : NXSystemTimeInterface(Unregistered{}) {}
    int64_t getCurrentTimeInMicroseconds() const override { return 1'700'000'000'000'000 + monotonic; }
    int64_t getMonotonicTimeInMicroseconds() const override { return monotonic; }
    int64_t monotonic = 1'000'000'000;
};

std::unique_ptr<kaldor::IHttpClient> noClient() { return nullptr; }

// range(0): responders known to the poll manager; range(1): 1 for interface-aware sockets over two
// unchanged host links (every socket's bindings are refreshed once per pass), 0 for raw sockets.
void BM_ControllerPass(benchmark::State& state) {
    std::unique_ptr<NXX86NetworkLinkManager> links;
    if (state.range(1)) {
        links = std::make_unique<NXX86NetworkLinkManager>([] {
            std::vector<NXX86NetworkLink> list;
            for (uint8_t i = 1; i <= 2; ++i) {
                NXX86NetworkLink link("veth" + std::to_string(i));
                link.setIpAddress(IPv4::fromOctets(10, 0, i, 1));
                link.setSubnetMask(IPv4::fromOctets(255, 255, 255, 0));
                list.push_back(link);
            }
            return list;
        });
        links->updateNetworkLinks();
    }
    BenchClock clock;
    korvtest::NullUdpSocketFactory<> factory;
    NXControllerPlatform platform;
    platform.timeInterface = &clock;
    platform.udpFactory = &factory;
    platform.socketMode = state.range(1) ? 0 : 1;
    platform.kaldorHttpClientFactory = &noClient;
    platform.llrpCid.bytes[0] = 1;
    NXController controller(platform);
    controller.setOwnRdmUid(RdmUid(0x7FF7, 1));
    // Responders known over LLRP only: they are polled, and every request is dropped for lack of a
    // target record, so the pass does all its bookkeeping without sending.
    for (int64_t i = 0; i < state.range(0); ++i)
        controller.getPollManager()->updateCapabilities(RdmUid(0x4C41, uint32_t(i + 1)), false, true, std::nullopt,
                                                        ControllerClock::now(clock));
    for (auto _ : state) {
        clock.monotonic += 10'000;  // a 10 ms tick cycle
        controller.tick();
    }
}
// range(0): records in the RDM device table, each seen within the time-out; one of them answers per
// pass, then the pass runs and the next wake time is asked for, as the tick loop does.
void BM_ControllerPassRdmTable(benchmark::State& state) {
    BenchClock clock;
    korvtest::NullUdpSocketFactory<> factory;
    NXControllerPlatform platform;
    platform.timeInterface = &clock;
    platform.udpFactory = &factory;
    platform.socketMode = 1;
    platform.kaldorHttpClientFactory = &noClient;
    platform.llrpCid.bytes[0] = 1;
    NXController controller(platform);
    controller.setOwnRdmUid(RdmUid(0x7FF7, 1));
    RdmDeviceInfoManager& store = *controller.getRdmDeviceInfoManager();
    const auto count = uint32_t(state.range(0));
    std::vector<RdmDevice*> records;
    for (uint32_t i = 0; i < count; ++i)
        if (RdmDevice* record = store.getOrCreateRemoteDevice(RdmUid(0x4C41, i + 1), false)) {
            store.markSeen(*record, clock.monotonic);
            records.push_back(record);
        }
    size_t next = 0;
    for (auto _ : state) {
        clock.monotonic += 10'000;  // a 10 ms tick cycle
        store.markSeen(*records[next], clock.monotonic);
        next = (next + 1) % records.size();
        controller.tick();
        benchmark::DoNotOptimize(controller.nextDueTime());
    }
}
BENCHMARK(BM_ControllerPassRdmTable)->Arg(250)->Arg(2000)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_ControllerPass)->Args({0, 0})->Args({100, 0})->Args({0, 1})->Args({100, 1})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
