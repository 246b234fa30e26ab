// The Sig-Net DMX monitor's figures: level packets verified and merged on the receive path (two secure
// senders of 512 slots through the dispatcher) and one monitor tick that writes the frames of 64 watched
// universes into their inputs. Its merge is the node's (bench_signet_node: BM_MergeSources/4).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "dmx/ObservedDmxUniverseMonitor.h"
#include "dmx/UniverseOwner.h"
#include "foundation/ConnectionInfo.h"
#include "foundation/NXSystemTimeInterface.h"
#include "signet/Dispatcher.h"
#include "signet/KeyDerivation.h"
#include "signet/PacketBuilder.h"
#include "signet/Tlv.h"
#include "signet/Uri.h"
#include "signet/manager/DmxMonitorService.h"
#include "signet/NodeTestSupport.h"

namespace {

using namespace signet;
using signet_monitor::Service;

constexpr std::size_t MONITOR_PACKETS_PER_SENDER = 4096;

Key32 monitor_sender_key() {
    Key32 k0{};
    for (std::size_t i = 0; i < k0.size(); ++i) k0[i] = static_cast<std::uint8_t>(i * 5 + 3);
    Key32 key{};
    derive_role_key(k0, KeyRole::Sender, key);
    return key;
}

std::vector<std::uint8_t> level_datagram(SecurityMode mode, std::uint8_t senderNumber, std::uint32_t sequence,
                                         std::uint16_t universe, const Key32& key) {
    std::vector<std::uint8_t> levels(512);
    for (std::size_t i = 0; i < levels.size(); ++i) levels[i] = static_cast<std::uint8_t>(i + sequence + senderNumber);
    PacketBuffer payload;
    encode_tid_level(payload, levels);
    const Tuid tuid{0x7F, 0xF7, 0, 0, 1, senderNumber};
    return build_packet(build_level_uri(universe, "local"),
                        PacketParameters{mode, make_sender_id(tuid, 1), 1, sequence, 1}, payload.bytes(), key)
        ->datagram;
}

struct MonitorBench {
    NXManualSystemTime time{0, 10'000'000};
    signet::test::FakeSocket socket;  // takes the group joins
    std::shared_ptr<Dispatcher> dispatcher = std::make_shared<Dispatcher>(&socket);
    ObservedDmxUniverseMonitor observed{&time};
    Service monitor{dispatcher, time, observed};
    ConnectionInfo connection;

    MonitorBench() { connection.sourceIp = IPv4::fromOctets(10, 0, 0, 9); }
};

// Two secure senders, interleaved, through the dispatcher: check, HMAC, replay, merge, frame kept.
void BM_MonitorVerifyAndMergeTwoSenders(benchmark::State& state) {
    const Key32 key = monitor_sender_key();
    std::vector<std::vector<std::uint8_t>> a, b;
    for (std::uint32_t s = 1; s <= MONITOR_PACKETS_PER_SENDER; ++s) {
        a.push_back(level_datagram(SecurityMode::Secure, 1, s, 1, key));
        b.push_back(level_datagram(SecurityMode::Secure, 2, s, 1, key));
    }
    MonitorBench bench;
    bench.monitor.configureSecurity({key}, {}, {"local"}, 0);
    UniverseInput input;
    bench.monitor.subscribeToUniverse(1, input);
    std::size_t index = 0;
    for (auto _ : state) {
        const auto& packets = index % 2 == 0 ? a : b;
        bench.dispatcher->handlePacket(bench.connection, packets[(index / 2) % MONITOR_PACKETS_PER_SENDER]);
        if (++index == 2 * MONITOR_PACKETS_PER_SENDER) {
            // Both streams used up: fresh replay state.
            state.PauseTiming();
            bench.monitor.configureSecurity({key}, {}, {"local"}, 0);
            index = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MonitorVerifyAndMergeTwoSenders);

// One tick with 64 watched universes, each with a new 512-slot frame to write into its input.
void BM_MonitorTick64Universes(benchmark::State& state) {
    constexpr std::uint16_t UNIVERSES = 64;
    MonitorBench bench;
    bench.monitor.configureSecurity({}, {}, {"local"}, Service::SECURITY_MODE_OPEN);
    std::vector<std::unique_ptr<UniverseInput>> inputs;
    std::vector<std::vector<std::uint8_t>> packets;
    for (std::uint16_t u = 1; u <= UNIVERSES; ++u) {
        inputs.push_back(std::make_unique<UniverseInput>());
        bench.monitor.subscribeToUniverse(u, *inputs.back());
        packets.push_back(level_datagram(SecurityMode::Open, 1, 0, u, Key32{}));
    }
    const Service::TimePoint now = std::chrono::seconds(10);
    for (auto _ : state) {
        state.PauseTiming();
        for (const auto& packet : packets) bench.dispatcher->handlePacket(bench.connection, packet);
        state.ResumeTiming();
        bench.monitor.tick(now);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MonitorTick64Universes);

}  // namespace

BENCHMARK_MAIN();
