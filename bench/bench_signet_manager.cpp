// Manager-side Sig-Net figures: building one signed broadcast poll, the intake of node packets (poll
// replies of 256 nodes, each checked, verified, replay-checked, parsed and merged into the node table),
// and one bridge update into a unified device manager that holds 256 Sig-Net nodes.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/ConnectionInfo.h"
#include "foundation/NXSystemTimeInterface.h"
#include "signet/KeyDerivation.h"
#include "signet/PacketBuilder.h"
#include "signet/Uri.h"
#include "signet/manager/Manager.h"
#include "signet/manager/UnifiedDeviceHelper.h"

namespace {

using namespace signet;

constexpr std::size_t NODES = 256;
constexpr std::uint32_t PACKETS_PER_NODE = 64;

Key32 root_key() {
    Key32 k0{};
    for (std::size_t i = 0; i < k0.size(); ++i) k0[i] = static_cast<std::uint8_t>(i * 11 + 3);
    return k0;
}

DiscoveryKeySet key_set() {
    DiscoveryKeySet set;
    set.id = "default";
    set.name = "Default";
    const Key32 k0 = root_key();
    set.k0.assign(k0);
    Key32 key{};
    derive_role_key(k0, KeyRole::ManagerGlobal, key);
    set.managerGlobalKey.assign(key);
    derive_role_key(k0, KeyRole::Citizen, key);
    set.citizenKey.assign(key);
    return set;
}

ManagerConfig manager_config() {
    ManagerConfig c;
    c.managerTuid = {0x7F, 0xF7, 0, 0, 0, 1};
    c.manufacturerCode = 0x7FF7;
    c.productVariantId = 1;
    return c;
}

Tuid node_tuid(std::size_t i) { return {0x7F, 0xF7, 0xA0, 0, std::uint8_t(i >> 8), std::uint8_t(i)}; }

// An endpoint reply as a node sends it after a poll: poll_reply, universe, label, capability, direction.
std::vector<std::uint8_t> endpoint_reply(std::size_t node, std::uint32_t sequence, const Key32& citizen) {
    const Tuid tuid = node_tuid(node);
    PacketBuffer payload;
    encode_tid_poll_reply(payload, tuid, 0x7FF7, 1, 1);
    encode_tid_ep_universe(payload, static_cast<std::uint16_t>(node + 1));
    encode_tid_ep_label(payload, "Truss");
    encode_tid_ep_capability(payload, 0x05, 32);
    encode_tid_ep_direction(payload, 0x05);
    const PacketParameters parameters{SecurityMode::Secure, make_sender_id(tuid, 1), 1, sequence, 9};
    return build_packet(build_node_uri({tuid, 1}, "local"), parameters, payload.bytes(), citizen)->datagram;
}

void BM_SignedBroadcastPollBuild(benchmark::State& state) {
    NXManualSystemTime time(0, 1'000'000);
    Manager manager(manager_config(), time);
    const DiscoveryKeySet set = key_set();
    std::uint16_t messageId = 0;
    for (auto _ : state) {
        auto packet = manager.buildBroadcastPollPacket(set.managerGlobalKey.array(), QueryLevel::Full, 0xFFFF, ++messageId);
        benchmark::DoNotOptimize(packet);
    }
}
BENCHMARK(BM_SignedBroadcastPollBuild);

void BM_IntakeNodePackets(benchmark::State& state) {
    NXManualSystemTime time(0, 1'000'000);
    const std::vector<DiscoveryKeySet> sets{key_set()};
    std::vector<std::vector<std::uint8_t>> packets;
    packets.reserve(NODES * PACKETS_PER_NODE);
    for (std::uint32_t sequence = 1; sequence <= PACKETS_PER_NODE; ++sequence) {
        for (std::size_t node = 0; node < NODES; ++node)
            packets.push_back(endpoint_reply(node, sequence, sets[0].citizenKey.array()));
    }
    ConnectionInfo connection;
    connection.sourceIp = IPv4::fromOctets(10, 0, 0, 2);
    connection.sourcePort = SIGNET_UDP_PORT;
    auto manager = std::make_unique<Manager>(manager_config(), time);
    std::size_t next = 0;
    std::size_t accepted = 0;
    for (auto _ : state) {
        if (next == packets.size()) {
            // Every packet was taken once: a fresh manager (and replay table) takes them again.
            state.PauseTiming();
            manager = std::make_unique<Manager>(manager_config(), time);
            next = 0;
            state.ResumeTiming();
        }
        accepted += manager->handleIncomingPacket(connection, packets[next++], sets).has_value();
    }
    if (accepted == 0) state.SkipWithError("no packet was accepted");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_IntakeNodePackets);

void BM_BridgeUpdateWith256Nodes(benchmark::State& state) {
    UnifiedDeviceManager devices(1000);
    UnifiedDeviceHelper bridge(&devices);
    std::vector<DiscoveryUpdate> updates(NODES);
    for (std::size_t i = 0; i < NODES; ++i) {
        DiscoveryUpdate& u = updates[i];
        u.kind = DiscoveryUpdateKind::Discovered;
        u.node.tuid = node_tuid(i);
        u.node.endpoint = 1;
        u.node.endpointLabel = "Truss";
        u.node.universe = static_cast<std::uint16_t>(i + 1);
        u.node.sourceIp = IPv4::fromOctets(10, 0, std::uint8_t(i >> 8), std::uint8_t(i + 1));
        u.node.deviceLabel = "Node";
        u.node.supportedTids = std::vector<std::uint16_t>(40, 0x0605);
        u.node.state = NODE_STATE_ONLINE;
        bridge.applyDiscoveryUpdate(u);
        u.kind = DiscoveryUpdateKind::Changed;
    }
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bridge.applyDiscoveryUpdate(updates[i]));
        i = (i + 1) % NODES;
    }
}
BENCHMARK(BM_BridgeUpdateWith256Nodes);

}  // namespace

BENCHMARK_MAIN();
