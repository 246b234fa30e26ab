// One controller pass on fake sockets with an unchanged link list: the discovery coordinator, the seven
// protocol phases, the poll pass and the statistics tick, with a number of RDM responders known to the
// poll manager (goal: at most 200 µs per pass), a pass over an RDM device table of a given size whose
// records all answer in turn (one reply per pass, as a polled table does), and the tick thread's wake
// with RDM responders behind one Art-Net node: a pass, then the next wake time; and ArtDmx received
// while the tick thread sleeps.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "artnet/ArtNetPackets.h"
#include "controller/NXController.h"
#include "dmx/UniverseManager.h"
#include "foundation/NXSystemTimeInterface.h"
#include "net/InterfaceAwareUdpSocket.h"
#include "net/NXSocketManager.h"
#include "net/NXX86NetworkLink.h"
#include "net/NXX86NetworkLinkManager.h"
#include "support/NullUdpSockets.h"
#include "BenchController.h"

namespace {

using namespace bench;

// range(0): responders known to the poll manager; range(1): 1 for interface-aware sockets over two
// unchanged host links (every socket's bindings are refreshed once per pass), 0 for raw sockets.
void BM_ControllerPass(benchmark::State& state) {
    std::unique_ptr<NXX86NetworkLinkManager> links;
    if (state.range(1)) links = twoHostLinks();
    BenchClock clock;
    korvtest::NullUdpSocketFactory<> factory;
    const NXControllerPlatform platform = benchPlatform(clock, factory, state.range(1) ? 0 : 1);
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
    const NXControllerPlatform platform = benchPlatform(clock, factory, 1);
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
// Counts what it sends (all sockets together).
struct CountingSocket : korvtest::NullUdpSocket {
    static inline int64_t sent = 0;
    bool sendPacket(IPv4, uint16_t, std::span<const uint8_t>, NXNetworkLinkInterface*) override {
        ++sent;
        return true;
    }
};

// Delivers, through `binding`, the poll reply of an Art-Net node at 10.0.1.50 with four output ports and
// one ArtTodData per port, `count` RDM responders spread over them.
void announceArtNetNode(korvtest::NullUdpSocket& binding, uint32_t count) {
    const IPv4 node = IPv4::fromOctets(10, 0, 1, 50);
    ArtPollReplyMembers reply;
    reply.setIpAddress(node);
    reply.setStatus1(0xC2);
    reply.setEstaManufacturer(0x7A70);
    char name[18] = "Bench node";
    reply.setShortName(name);
    reply.setNumPorts(4);
    for (size_t i = 0; i < 4; ++i) {
        reply.setPortType(i, 0x80);
        reply.setSwOut(i, uint8_t(i));
    }
    reply.setBindIndex(1);
    binding.deliver(reply.bytes, node, artnet::kPort);
    for (uint8_t port = 1; port <= 4; ++port) {
        // The responders spread over the four ports, one ArtTodData each.
        const uint32_t first = count * (port - 1) / 4, end = count * port / 4;
        std::vector<uint8_t> tod(28 + (end - first) * 6, 0);
        artnet::writeHeader(tod.data(), artnet::OpTodData);
        tod[12] = 1;
        tod[13] = port;
        tod[20] = 1;
        tod[23] = uint8_t(port - 1);
        artnet::writeBe16(&tod[24], uint16_t(end - first));
        tod[27] = uint8_t(end - first);
        for (uint32_t i = first; i < end; ++i) {
            const auto wire = RdmUid(0x7A70, i + 1).toWire();
            std::copy(wire.begin(), wire.end(), tod.begin() + 28 + 6 * (i - first));
        }
        binding.deliver(tod, node, artnet::kPort);
    }
}

// A controller on interface-aware sockets over two unchanged host links (twoHostLinks) that has heard
// the node of announceArtNetNode with `responders` RDM responders; `binding` null when it has no
// Art-Net binding.
template <class Socket>
struct NodeRig {
    explicit NodeRig(uint32_t responders) : links(twoHostLinks()), controller(benchPlatform(clock, factory, 0)) {
        controller.setOwnRdmUid(RdmUid(0x7FF7, 1));
        binding = artNetBinding(controller);
        if (binding) announceArtNetNode(*binding, responders);
    }
    std::unique_ptr<NXX86NetworkLinkManager> links;
    BenchClock clock;
    korvtest::NullUdpSocketFactory<Socket> factory;
    NXController controller;
    korvtest::NullUdpSocket* binding = nullptr;
};

// range(0): RDM responders in the TOD of one Art-Net node (10.0.1.50, four ports), over interface-aware
// sockets on two unchanged host links. The node answered its poll and sent its TOD; its responders are
// polled with ArtRdm (sent nowhere, never answered) and nothing else arrives. Each wake is a pass at the
// next 10 ms tick, then the next wake time, as the tick loop asks it.
void BM_ControllerWakeArtNetResponders(benchmark::State& state) {
    NodeRig<CountingSocket> rig(uint32_t(state.range(0)));
    if (!rig.binding) {
        state.SkipWithError("no Art-Net binding");
        return;
    }
    BenchClock& clock = rig.clock;
    NXController& controller = rig.controller;
    const int64_t sentBefore = CountingSocket::sent;
    for (auto _ : state) {
        clock.monotonic += 10'000;  // a 10 ms tick cycle
        controller.tick();
        benchmark::DoNotOptimize(controller.nextDueTime());
    }
    state.counters["sendsPerWake"] = double(CountingSocket::sent - sentBefore) / double(state.iterations());
    state.counters["todEntries"] =
        double(controller.getArtNetControllerManager()->getRemoteDeviceManager().getTodEntries()->size());
}
BENCHMARK(BM_ControllerWakeArtNetResponders)->Arg(250)->Unit(benchmark::kMicrosecond);

// A tap on a monitored universe: counts the slots it is handed.
class CountingTap : public UniverseGraphNode {
public:
    void handleChangedData(const DataChangeInfo* info) override { sum += info->view.length; }
    uint64_t sum = 0;
};

// ArtDmx intake while the tick thread sleeps on a planned pass 10 ms ahead: range(0) RDM responders
// behind the node of BM_ControllerWakeArtNetResponders, range(1) Art-Net universes sent by a console at
// 10.0.1.5 in turn, the first seven of them monitored (every free monitor slot). Each iteration is one
// datagram from the socket through the handlers to the tick-mutex release.
void BM_ControllerArtDmxIntake(benchmark::State& state) {
    NodeRig<korvtest::NullUdpSocket> rig(uint32_t(state.range(0)));
    if (!rig.binding) {
        state.SkipWithError("no Art-Net binding");
        return;
    }
    BenchClock& clock = rig.clock;
    NXController& controller = rig.controller;
    korvtest::NullUdpSocket* binding = rig.binding;
    const auto universes = uint16_t(state.range(1));
    CountingTap tap;
    for (uint16_t u = 0; u < std::min<uint16_t>(universes, NXController::kArtNetMonitorSlots); ++u)
        if (!controller.connectUniverseOutput(UniverseAddress::artNet(uint16_t(u + 1)), &tap)) {
            state.SkipWithError("no monitor slot");
            return;
        }
    controller.tick();
    std::vector<uint8_t> data(512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    std::vector<std::vector<uint8_t>> packets;
    for (uint16_t u = 0; u < universes; ++u)
        for (uint8_t sequence = 1; sequence <= 4; ++sequence) {
            const ArtDmxMembers record(sequence, 0, uint16_t(u + 1), data);
            packets.emplace_back(record.bytes.begin(), record.bytes.begin() + record.wireLength());
        }
    const IPv4 console = IPv4::fromOctets(10, 0, 1, 5);
    // The console's first round, and the pass it wakes: the universes are live and the console is known
    // as a source-only device.
    for (uint16_t u = 0; u < universes; ++u) binding->deliver(packets[size_t(u) * 4], console, artnet::kPort);
    clock.monotonic += 10'000;
    controller.tick();
    size_t next = 0;
    for (auto _ : state) {
        // The plan a sleeping tick thread publishes (refreshed every 10 ms of traffic, as its passes do).
        if (next % universes == 0) {
            clock.monotonic += 10'000 / 44;
            controller.publishPlannedTickDue(ControllerClock::now(clock) + std::chrono::milliseconds(10));
        }
        binding->deliver(packets[next], console, artnet::kPort);
        if (++next == packets.size()) next = 0;
    }
    controller.publishPlannedTickDue(std::nullopt);
    for (uint16_t u = 0; u < std::min<uint16_t>(universes, NXController::kArtNetMonitorSlots); ++u)
        controller.disconnectUniverseOutput(UniverseAddress::artNet(uint16_t(u + 1)), &tap);
    state.SetItemsProcessed(state.iterations());
    benchmark::DoNotOptimize(tap.sum);
}
BENCHMARK(BM_ControllerArtDmxIntake)->Args({0, 16})->Args({250, 16})->Args({250, 64});

BENCHMARK(BM_ControllerPassRdmTable)->Arg(250)->Arg(2000)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_ControllerPass)->Args({0, 0})->Args({100, 0})->Args({0, 1})->Args({100, 1})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
