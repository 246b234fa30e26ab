// The simulated network's hot paths: one broadcast reaching 20 endpoints (an ArtPoll or a DMX frame to
// the subnet), and a socket pump handing 100 due datagrams to its receive callback.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "demo/DemoNetworkLink.h"
#include "demo/DemoUdpSocket.h"
#include "demo/NetworkFabric.h"

using namespace demo;

namespace {

const IPv4 kMask = IPv4::fromOctets(255, 255, 255, 0);

std::vector<std::unique_ptr<DemoNetworkLink>> makeLinks(int count) {
    std::vector<std::unique_ptr<DemoNetworkLink>> links;
    for (int i = 0; i < count; ++i)
        links.push_back(std::make_unique<DemoNetworkLink>("link" + std::to_string(i), IPv4::fromOctets(10, 42, 0, uint8_t(i + 1)),
                                                          kMask, DemoNetworkLink::macForIndex(uint32_t(i + 1)), uint32_t(i + 1)));
    return links;
}

// A 530-byte datagram (an ArtDmx with 512 slots) to 255.255.255.255 from one endpoint to 20 others.
void BM_BroadcastTo20Endpoints(benchmark::State& state) {
    ManualSteadyTimeSource clock;
    NetworkFabric fabric(clock);
    auto links = makeLinks(21);
    std::vector<NetworkEndpoint*> endpoints;
    for (auto& link : links) endpoints.push_back(fabric.registerEndpoint(link.get(), 6454));
    const std::vector<uint8_t> payload(530, 0x42);
    const IPv4 broadcast{0xFFFFFFFF};
    size_t sent = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fabric.deliver(endpoints[0], links[0]->getIpAddress(), 6454, broadcast, 6454, payload));
        if (++sent % 1000 == 0) {
            state.PauseTiming();
            for (NetworkEndpoint* endpoint : endpoints) endpoint->pump();  // no receiver: discards
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_BroadcastTo20Endpoints);

// 100 due datagrams through a socket's pump into a callback that does nothing.
void BM_Pump100DueDatagrams(benchmark::State& state) {
    ManualSteadyTimeSource clock;
    NetworkFabric fabric(clock);
    auto links = makeLinks(2);
    DemoUdpSocket sender(fabric, links[0].get());
    DemoUdpSocket receiver(fabric, links[1].get());
    sender.open(6454);
    receiver.open(6454);
    size_t handled = 0;
    receiver.registerCallback([&](ConnectionInfo&, std::span<const uint8_t>) { ++handled; });
    const std::vector<uint8_t> payload(530, 0x42);
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 100; ++i) sender.sendPacket(links[1]->getIpAddress(), 6454, payload, nullptr);
        state.ResumeTiming();
        benchmark::DoNotOptimize(receiver.pump());
    }
    benchmark::DoNotOptimize(handled);
}
BENCHMARK(BM_Pump100DueDatagrams);

}  // namespace

BENCHMARK_MAIN();
