// sACN reception in process, from the datagram to the consumer of the merged universe:
// - ParseToMerge: 16 watched universes of full 512-slot packets through the dispatcher, the data handler,
//   the observed-universe registry, the tick mutex, the input port, its slot and merger, to a consumer.
//   Goal: at least 300k packets/s on one core.
// - ThousandUniverses: 1,000 universes as a busy network carries them, 16 of them watched (merged by
//   ports), the rest only parsed and recorded in the registry. The counter cpu_per_traffic_second is the
//   CPU time that one second of 1,000 universes at 44 Hz (44,000 packets) takes, i.e. the share of one core
//   (shown as a time: 250ms would be 25 %). Goal: under 250 ms.
// - Parse: the packet parser alone.
#include <array>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "devicemodel/TickMutex.h"
#include "dmx/ObservedDmxUniverseMonitor.h"
#include "dmx/SacnInputPort.h"
#include "dmx/SacnPacket.h"
#include "dmx/SacnSubscriberManager.h"
#include "dmx/UniverseManager.h"
#include "foundation/NXSystemTimeInterface.h"
#include "net/NXNetworkLinkInterface.h"
#include "net/NXNetworkLinkManagerInterface.h"

namespace {

constexpr size_t kWatched = 16;

AcnCid cidOf(uint8_t seed) {
    std::array<uint8_t, 16> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(seed * 31 + i + 1);
    return AcnCid(bytes);
}

// A host with three interfaces, so the registry's own-address filter does its real work.
class Host : public NXNetworkLinkManagerInterface {
public:
    Host() {
        for (size_t i = 0; i < storage.size(); ++i) {
            storage[i].setIpAddress(IPv4::fromOctets(10, uint8_t(i), 0, 1));
            links.push_back(&storage[i]);
        }
        setInstance(this);
    }
    ~Host() override { setInstance(nullptr); }
    const std::vector<NXNetworkLinkInterface*>& getNetworkLinks() override { return links; }
    std::vector<NXNetworkLinkInterface*> snapshotNetworkLinks() override { return links; }
    std::vector<NXNetworkLinkInterface*> snapshotEnabledNetworkLinks() override { return links; }
    bool setNetworkLinkEnabled(NXNetworkLinkInterface*, bool) override { return true; }
    bool isNetworkLinkEnabled(NXNetworkLinkInterface*) const override { return true; }
    void updateNetworkLinks() override {}

    std::array<NXBasicNetworkLink, 3> storage;
    std::vector<NXNetworkLinkInterface*> links;
};

class CountingConsumer : public UniverseGraphNode {
public:
    void handleChangedData(const DataChangeInfo* info) override { bytes += info->view.length; }
    uint64_t bytes = 0;
};

// The receive side as the controller wires it.
struct Receiver {
    explicit Receiver(size_t universes) {
        subscriber.setTickMutex(&tickMutex);
        SacnSubscriberManager::globalSacnSubscriberManager = &subscriber;
        for (size_t i = 0; i < kWatched; ++i) {
            ports[i].setUniverseAddress(UniverseAddress::sacn(uint16_t(i + 1)));
            manager.addOwner(&ports[i]);
            manager.addProcessingEdge(&ports[i], &consumer);
        }
        connection.sourceIp = IPv4::fromOctets(10, 0, 0, 50);
        connection.destinationIp = IPv4::fromOctets(239, 255, 0, 1);
        connection.link = host.links[0];
        for (size_t u = 1; u <= universes; ++u) {
            NX::ACN::DataPacketFields fields;
            fields.cid = cidOf(1);
            fields.sourceName = "bench console";
            fields.universe = uint16_t(u);
            fields.slots.assign(512, uint8_t(u));
            packets.push_back(NX::ACN::buildDataPacket(fields));
        }
    }
    ~Receiver() {
        for (auto& port : ports) manager.removeOwner(&port);
        SacnSubscriberManager::globalSacnSubscriberManager = nullptr;
    }

    // One pass over every universe; each packet gets the next sequence number and changed slot values.
    void sendRound(uint8_t sequence) {
        for (auto& packet : packets) {
            packet[111] = sequence;
            packet[126] = sequence;
            subscriber.receivedPacket(connection, packet);
        }
    }

    Host host;
    NXManualSystemTime time{0, 1'000'000'000};
    UniverseManager manager{time};
    ObservedDmxUniverseMonitor observed{&time};
    TickMutex tickMutex;
    SacnSubscriberManager subscriber{nullptr, time, observed};
    std::array<SacnInputPort, kWatched> ports;
    CountingConsumer consumer;
    ConnectionInfo connection;
    std::vector<std::vector<uint8_t>> packets;
};

void BM_ParseToMerge(benchmark::State& state) {
    Receiver receiver(kWatched);
    uint8_t sequence = 0;
    for (auto _ : state) receiver.sendRound(++sequence);
    state.SetItemsProcessed(int64_t(state.iterations() * kWatched));
    if (receiver.consumer.bytes == 0) state.SkipWithError("no data reached the consumer");
}
BENCHMARK(BM_ParseToMerge);

void BM_ThousandUniverses(benchmark::State& state) {
    constexpr size_t kUniverses = 1000;
    Receiver receiver(kUniverses);
    uint8_t sequence = 0;
    for (auto _ : state) {
        receiver.sendRound(++sequence);
        receiver.time.advance(std::chrono::microseconds(22'727));  // one 44 Hz frame
        std::lock_guard lock(receiver.tickMutex);
        receiver.manager.checkTimeout();
    }
    const double packets = double(state.iterations() * kUniverses);
    state.SetItemsProcessed(int64_t(packets));
    // Seconds spent per 44,000 packets: the share of one core that 1,000 universes at 44 Hz need.
    state.counters["cpu_per_traffic_second"] =
        benchmark::Counter(packets / 44'000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (receiver.observed.snapshot(20).sacn.size() != kUniverses) state.SkipWithError("registry missed universes");
}
BENCHMARK(BM_ThousandUniverses)->Unit(benchmark::kMillisecond);

void BM_Parse(benchmark::State& state) {
    NX::ACN::DataPacketFields fields;
    fields.cid = cidOf(2);
    fields.slots.assign(512, 1);
    const auto packet = NX::ACN::buildDataPacket(fields);
    for (auto _ : state) {
        auto framing = NX::ACN::parseFramingLayer(packet);
        auto data = NX::ACN::parseDataPacket(*framing);
        benchmark::DoNotOptimize(data);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_Parse);

}  // namespace

BENCHMARK_MAIN();
