// Art-Net receive and send paths: ArtDmx from the datagram to the processors of the universe graph
// (link filter, dispatch, observed-universe report, controller check, sequence test, universe write),
// and the send queue: filling it with 100 packets and one send pass that empties it.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

#include "artnet/ArtNetDeviceInfoManager.h"
#include "artnet/ArtNetInput.h"
#include "artnet/ArtNetNodeManager.h"
#include "artnet/ArtNetPackets.h"
#include "devicemodel/ExternalControllerMonitor.h"
#include "dmx/ObservedDmxUniverseMonitor.h"
#include "dmx/UniverseManager.h"
#include "foundation/NXSystemTimeInterface.h"
#include "net/NXSocketManager.h"
#include "support/NullUdpSockets.h"

namespace {

// Last node of the graph. It adds up the length of each view it is handed, so delivery has a
// result that the benchmark reads after its loop.
class CountingProcessor : public UniverseGraphNode {
public:
    void handleChangedData(const DataChangeInfo* info) override { sum += info->view.length; }
    uint64_t sum = 0;
};

// The whole path is wired once before the loop, so an iteration times one call of
// instanceReceivedPacket on a ready datagram. Building the packets is not part of the measurement,
// and the manual clock is not advanced here.
void BM_ArtDmxReceiveToUniverseGraph(benchmark::State& state) {
    NXManualSystemTime time{0, 1'000'000};
    UniverseManager universes{time};
    ArtNetInput input{UniverseAddress::artNet(0x0001)};
    universes.addOwner(&input);
    CountingProcessor processor;
    universes.addProcessingEdge(&input, &processor);
    korvtest::NullUdpSocketFactory<> factory;
    NXSocketManager sockets{factory, NXSocketManager::kRawSocketMode};
    ArtNetDeviceInfoManager deviceInfo;
    ArtNetNodeManager node{deviceInfo, time, sockets};
    ExternalControllerMonitor controllers{&time, [] { return std::vector<IPv4>{}; }};
    ObservedDmxUniverseMonitor observed{&time};
    node.dmxHandler.controllerMonitor = &controllers;
    node.dmxHandler.universeMonitor = &observed;
    // This is the same address as info.sourceIp below, so the ArtDmx packets come from a sender
    // that the controller monitor has already seen.
    controllers.observeArtPoll(IPv4::fromOctets(10, 0, 0, 5), IPv4{}, 0, 0);  // a console, polling

    // A full universe of 512 slots. The cast wraps, so slot 255 holds 255, slot 256 holds 0 and
    // slot 511 holds 255 again.
    std::vector<uint8_t> data(512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    // One packet for each usable sequence number: index 0 carries 1 and index 254 carries 255.
    // Zero is left out because in Art-Net it turns sequence checking off.
    std::array<std::vector<uint8_t>, 255> packets;
    for (size_t i = 0; i < packets.size(); ++i) {
        const ArtDmxMembers record(uint8_t(i + 1), 0, 0x0001, data);
        // Only the first wireLength() bytes of the record go into the datagram, so its size is the
        // one a sender would transmit.
        packets[i].assign(record.bytes.begin(), record.bytes.begin() + record.wireLength());
    }
    ArtNetConnectionInfo info;
    info.sourceIp = IPv4::fromOctets(10, 0, 0, 5);
    info.destinationIp = IPv4::fromOctets(10, 0, 0, 255);
    size_t next = 0;
    for (auto _ : state) {
        node.instanceReceivedPacket(info, packets[next]);
        // After index 254 the index returns to 0, so the sequence runs from 255 to 1, the way an
        // Art-Net sender counts. A packet is therefore never sent twice in a row.
        if (++next == packets.size()) next = 0;
    }
    state.SetItemsProcessed(state.iterations());
    // Reported beside the rate because packets dropped by the input still count as items
    // processed.
    state.counters["dropped"] = double(input.droppedPackets());
    benchmark::DoNotOptimize(processor.sum);
    // The manager is declared before the input and the processor and so is destroyed after them.
    // The pointers it was given are withdrawn here while both objects still exist.
    universes.removeProcessingEdgesToNode(&processor);
    universes.removeOwner(&input);
}
BENCHMARK(BM_ArtDmxReceiveToUniverseGraph);

// Smallest RDM message as carried in ArtRdm, without the 0xCC start code. The length byte of 24
// counts that start code but not the two checksum bytes, hence 24 - 1 + 2 = 25 bytes.
std::vector<uint8_t> rdmMessage() {
    std::vector<uint8_t> rdm(25, 0);
    rdm[0] = 0x01;
    rdm[1] = 24;
    return rdm;
}

// 100 ArtRdm packets into the queue (range(0): 1 = one destination each, paced at 15 ms; 0 = unpaced),
// then one send pass at the time the last one is due.
constexpr uint32_t kFillPackets = 100;

void fillQueue(ArtNetScheduler& scheduler, const std::vector<uint8_t>& rdm, uint64_t now) {
    for (uint32_t i = 0; i < kFillPackets; ++i)
        benchmark::DoNotOptimize(scheduler.addDerivedPacketAt<ArtRdmMembers>(
            now, IPv4::fromOctets(10, 0, uint8_t(i / 250), uint8_t(1 + i % 250)), nullptr, uint8_t(0), uint8_t(1), rdm));
}

void BM_SendQueueFill100(benchmark::State& state) {
    NXManualSystemTime time{0, 1'000'000};
    korvtest::NullUdpSocketFactory<> factory;
    NXSocketManager sockets{factory, NXSocketManager::kRawSocketMode};
    sockets.openUdpSocket(artnet::kPort);
    ArtNetScheduler scheduler{time, &sockets};
    if (state.range(0)) scheduler.setMinimumPerIpDelay(15'000);
    const auto rdm = rdmMessage();
    for (auto _ : state) {
        fillQueue(scheduler, rdm, 1'000'000);
        // Emptying the queue is kept out of the timing. Without this pass the queue would grow by
        // 100 packets per iteration and later fills would meet a longer one.
        state.PauseTiming();
        scheduler.checkAndSend();
        // The step is longer than the 15 ms spacing per address, so the pacing of one round has
        // run out before the next.
        time.advance(std::chrono::milliseconds(100));
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kFillPackets);
}
BENCHMARK(BM_SendQueueFill100)->Arg(0)->Arg(1);

// Mirror image of the fill benchmark: here filling is untimed and only checkAndSend is measured.
void BM_SendQueuePass100(benchmark::State& state) {
    NXManualSystemTime time{0, 1'000'000};
    korvtest::NullUdpSocketFactory<> factory;
    NXSocketManager sockets{factory, NXSocketManager::kRawSocketMode};
    sockets.openUdpSocket(artnet::kPort);
    ArtNetScheduler scheduler{time, &sockets};
    if (state.range(0)) scheduler.setMinimumPerIpDelay(15'000);
    const auto rdm = rdmMessage();
    for (auto _ : state) {
        state.PauseTiming();
        time.advance(std::chrono::milliseconds(100));
        // The fill reads the clock after it has been advanced, so the packets are due at the very
        // time of the pass that follows.
        fillQueue(scheduler, rdm, uint64_t(time.getMonotonicTimeInMicroseconds()));
        state.ResumeTiming();
        scheduler.checkAndSend();
    }
    // Checked once, after the last iteration. Packets left over would make the item count below
    // too high, so the run is reported as an error instead.
    if (scheduler.queuedCount() != 0) state.SkipWithError("queue not emptied");
    state.SetItemsProcessed(state.iterations() * kFillPackets);
}
BENCHMARK(BM_SendQueuePass100)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
