// The controller side at scale. Targets: 1,000 nodes answering one poll cycle cost at most 200 ms of CPU
// (each ArtPollReply through the dispatcher, the node registry and the bridge into the unified device
// model); the Art-Net timeout pass at 1,000 nodes and 100,000 TOD entries at most 1 ms.
//
// Every node has one page of four output ports, is RDM capable and, where the case says so, lists 100
// RDM devices (25 per port): 100,000 TOD entries and as many unified devices in all. An ArtDmx from a
// known source that does not poll costs no more than a few microseconds.
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>

#include "artnet/ArtNetControllerManager.h"
#include "artnet/ArtNetDeviceInfoManager.h"
#include "devicemodel/TickMutex.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/NXSystemTimeInterface.h"
#include "net/NXSocketManager.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "support/NullUdpSockets.h"

namespace {

constexpr size_t kNodes = 1000;
constexpr size_t kUidsPerPort = 25;

// Sends nowhere; hands datagrams to the controller's receive callback as a receive thread would.
IPv4 nodeIp(size_t n) { return IPv4::fromOctets(10, 50, uint8_t(n >> 8), uint8_t(n & 0xFF)); }

std::vector<uint8_t> pollReply(size_t n) {
    ArtPollReplyMembers reply;
    reply.setIpAddress(nodeIp(n));
    reply.setStatus1(0xC2);
    reply.setEstaManufacturer(0x7A70);
    char name[18] = "Bench node";
    reply.setShortName(name);
    char longName[64] = "Bench node long name";
    reply.setLongName(longName);
    reply.setNumPorts(4);
    for (size_t i = 0; i < 4; ++i) {
        reply.setPortType(i, 0x80);
        reply.setSwOut(i, uint8_t(i));
    }
    reply.setMacAddress(MacAddress(0x02, 0x50, 0, 0, uint8_t(n >> 8), uint8_t(n & 0xFF)));
    reply.setBindIndex(1);
    return std::vector<uint8_t>(reply.bytes.begin(), reply.bytes.end());
}

std::vector<uint8_t> todData(size_t n, uint8_t port) {
    std::vector<uint8_t> bytes(28 + kUidsPerPort * 6, 0);
    artnet::writeHeader(bytes.data(), artnet::OpTodData);
    bytes[12] = 1;
    bytes[13] = port;
    bytes[20] = 1;
    bytes[23] = uint8_t(port - 1);
    artnet::writeBe16(&bytes[24], uint16_t(kUidsPerPort));
    bytes[27] = uint8_t(kUidsPerPort);
    for (size_t i = 0; i < kUidsPerPort; ++i) {
        const RdmUid uid(0x7A70, uint32_t((n << 12) | (size_t(port) << 8) | i));
        const auto wire = uid.toWire();
        std::copy(wire.begin(), wire.end(), bytes.begin() + 28 + 6 * i);
    }
    return bytes;
}

// The controller's own record, reporting ArtDmx senders that do not poll to the node registry as the
// controller core's does.
struct LocalDeviceInfo : ArtNetDeviceInfoManager {
    using ArtNetDeviceInfoManager::ArtNetDeviceInfoManager;
    void sourceOnlyArtNetDeviceObserved(IPv4 source, const ArtNetConnectionInfo& info, const char* reason) override {
        if (remote && reason) remote->observeSourceOnlyArtNetDevice(source, info, std::string(reason));
    }
    ArtNetRemoteDeviceManager* remote = nullptr;
};

// A controller with its device model, fed through its receive path under the tick mutex.
struct Controller {
    explicit Controller(bool withTod, bool prime = true) {
        controller.setTickMutex(&tick);
        controller.setRdmStore(&rdm);
        controller.setUnifiedDeviceManager(&devices);
        controller.init();
        local.remote = &controller.getRemoteDeviceManager();
        socket = factory.sockets.back().get();
        for (size_t n = 0; n < kNodes; ++n) replies.push_back(pollReply(n));
        if (!prime) return;
        pollCycle();
        if (withTod)
            for (size_t n = 0; n < kNodes; ++n)
                for (uint8_t port = 1; port <= 4; ++port) socket->deliver(todData(n, port), nodeIp(n), artnet::kPort);
    }
    ~Controller() { controller.setUnifiedDeviceManager(nullptr); }

    void pollCycle() {
        for (size_t n = 0; n < kNodes; ++n) socket->deliver(replies[n], nodeIp(n), artnet::kPort);
    }

    NXManualSystemTime time{0, 1'000'000};
    korvtest::NullUdpSocketFactory<> factory;
    NXSocketManager sockets{factory, NXSocketManager::kRawSocketMode};
    TickMutex tick;
    UnifiedDeviceManager devices{200'000};
    RdmDeviceInfoManager rdm{200'000};
    LocalDeviceInfo local{ArtNetDeviceInfo::makeLocal()};
    ArtNetControllerManager controller{local, time, sockets};
    korvtest::NullUdpSocket* socket = nullptr;
    std::vector<std::vector<uint8_t>> replies;
};

// The first cycle: every node is new (record, unified device, ports, TOD request).
void BM_PollCycleNewNodes(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto controller = std::make_unique<Controller>(false, false);
        state.ResumeTiming();
        controller->pollCycle();
        state.PauseTiming();
        controller.reset();
        state.ResumeTiming();
    }
    state.counters["nodes"] = double(kNodes);
}
BENCHMARK(BM_PollCycleNewNodes)->Unit(benchmark::kMillisecond)->Iterations(5);

// Every later cycle: known nodes answer again (and get TOD packets on their own schedule).
void BM_PollCycleKnownNodes(benchmark::State& state) {
    Controller controller(state.range(0) != 0);
    for (auto _ : state) {
        controller.time.advance(std::chrono::milliseconds(2900));
        controller.pollCycle();
        std::lock_guard guard(controller.tick);
        controller.controller.tick();  // sends what the cycle queued
    }
    state.counters["nodes"] = double(kNodes);
    state.counters["todEntries"] = double(controller.controller.getRemoteDeviceManager().getTodEntries()->size());
}
BENCHMARK(BM_PollCycleKnownNodes)->Arg(0)->Arg(1)->ArgName("withTod")->Unit(benchmark::kMillisecond)->Iterations(20);

// The timeout pass on every tick while everything is alive.
void BM_TimeoutPass(benchmark::State& state) {
    Controller controller(true);
    const auto now = controller.time.getMonotonicTime();
    for (auto _ : state) controller.controller.removeTimeoutedDevices(now);
    state.counters["nodes"] = double(kNodes);
    state.counters["todEntries"] = double(controller.controller.getRemoteDeviceManager().getTodEntries()->size());
    state.counters["advertisers"] = double(controller.controller.getRemoteDeviceManager().getTodManager().advertiserCount());
}
BENCHMARK(BM_TimeoutPass)->Unit(benchmark::kMicrosecond);

// The pass in which one node has fallen silent: it is marked, its 100 routes expire and the bridge
// updates their devices.
void BM_TimeoutPassOneNodeSilent(benchmark::State& state) {
    Controller controller(true);
    auto& remote = controller.controller.getRemoteDeviceManager();
    size_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Node n stops answering: its reply time goes back past the timeout; it answers again after.
        ArtNetRemoteDeviceInfo* record = remote.getRemoteDevice(ArtNetDeviceIdentifier(nodeIp(n)));
        record->info.lastSeen -= 20'000'000;
        state.ResumeTiming();
        controller.controller.removeTimeoutedDevices(controller.time.getMonotonicTime());
        state.PauseTiming();
        controller.socket->deliver(controller.replies[n], nodeIp(n), artnet::kPort);
        for (uint8_t port = 1; port <= 4; ++port) controller.socket->deliver(todData(n, port), nodeIp(n), artnet::kPort);
        n = (n + 1) % kNodes;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TimeoutPassOneNodeSilent)->Unit(benchmark::kMicrosecond)->Iterations(200);

// One ArtDmx from a source that never answers ArtPoll (a pixel mapper sending 100 universes), once its
// source-only record exists: the per-datagram cost on the receive path.
void BM_ArtDmxFromASourceThatDoesNotPoll(benchmark::State& state) {
    Controller bench(false, false);
    std::vector<uint8_t> data(512, 0x55);
    std::vector<std::vector<uint8_t>> packets;
    for (uint16_t universe = 0; universe < 100; ++universe) {
        const ArtDmxMembers packet(uint8_t(universe + 1), 0, universe, data);
        packets.emplace_back(packet.bytes.begin(), packet.bytes.begin() + packet.wireLength());
    }
    const IPv4 source = IPv4::fromOctets(10, 60, 0, 1);
    bench.socket->deliver(packets[0], source, artnet::kPort);
    size_t next = 0;
    for (auto _ : state) {
        bench.socket->deliver(packets[next], source, artnet::kPort);
        if (++next == packets.size()) next = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["records"] = double(bench.controller.getRemoteDeviceManager().remoteDeviceCount());
    state.counters["devices"] = double(bench.devices.getDeviceCount());
}
BENCHMARK(BM_ArtDmxFromASourceThatDoesNotPoll);

}  // namespace

BENCHMARK_MAIN();
