// Manager-side Sig-Net figures: building one signed broadcast poll, the intake of node packets (poll
// replies of 256 nodes, each checked, verified, replay-checked, parsed and merged into the node table),
// one bridge update into a unified device manager that holds 256 Sig-Net nodes, and the protocol
// manager: a tick with 256 nodes x 4 endpoints and nothing due, one routed RDM send, and one drain pass
// of 512 node replies (the controller's per-phase budget is 4 ms).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/ConnectionInfo.h"
#include "foundation/NXSystemTimeInterface.h"
#include "signet/KeyDerivation.h"
#include "signet/PacketBuilder.h"
#include "signet/Uri.h"
#include "net/NXUdpSocket.h"
#include "signet/Dispatcher.h"
#include "signet/manager/Manager.h"
#include "signet/manager/ProtocolManager.h"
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

// A socket that sends nowhere.
class NullSocket : public NXUdpSocket {
public:
    void open(std::uint16_t) override {}
    void close() override {}
    bool sendPacket(IPv4, std::uint16_t, std::span<const std::uint8_t>, NXNetworkLinkInterface*) override { return true; }
    void subscribeMulticast(IPv4, NXNetworkLinkInterface*) override {}
    void unsubscribeMulticast(IPv4, NXNetworkLinkInterface*) override {}
};

// A running protocol manager with 256 nodes of 4 RDM endpoints each, one UID routed per endpoint.
struct ProtocolManagerRig {
    NXManualSystemTime time{0, 1'000'000};
    NullSocket socket;
    std::shared_ptr<Dispatcher> dispatcher = std::make_shared<Dispatcher>(&socket);
    ProtocolManager pm{time, nullptr, dispatcher};

    ProtocolManagerRig() {
        pm.setManagerConfig(manager_config());
        pm.setKeySets({key_set()});
        pm.tick();
        for (std::size_t i = 0; i < NODES; ++i) {
            for (std::uint16_t ep = 1; ep <= 4; ++ep) {
                DiscoveryUpdate u;
                u.kind = DiscoveryUpdateKind::Discovered;
                u.node.tuid = node_tuid(i);
                u.node.endpoint = ep;
                u.node.replyScope = "local";
                u.node.keySetId = "default";
                u.node.hasDirection = true;
                u.node.direction = 0x05;
                u.node.endpointCapability = 0x05;
                u.node.hasRdmFlowControl = true;
                u.node.rdmFifoCapacity = 255;
                u.node.rdmFifoAvailable = 255;
                u.node.deviceLabel = "Node";
                u.node.modelName = "Model";
                u.node.protocolVersion = 1;
                u.node.roleCapability = 1;
                u.node.universe = ep;
                u.node.endpointLabel = "Truss";
                u.node.state = NODE_STATE_ONLINE;
                pm.service()->manager().nodeTable().ingestNode(u.node);
                pm.handleRdmTodUpdate(RdmTodUpdate{u.node.tuid, ep, {uid(i, ep)}, {}});
            }
        }
        pm.tick();
    }
    static RdmUidBytes uid(std::size_t node, std::uint16_t ep) {
        return {0x12, 0x34, std::uint8_t(node >> 8), std::uint8_t(node), 0, std::uint8_t(ep)};
    }
};

void BM_ProtocolManagerTickNothingDue(benchmark::State& state) {
    ProtocolManagerRig rig;
    for (auto _ : state) rig.pm.tick();
}
BENCHMARK(BM_ProtocolManagerTickNothingDue);

void BM_ProtocolManagerRdmSend(benchmark::State& state) {
    ProtocolManagerRig rig;
    const RdmUidBytes target = ProtocolManagerRig::uid(100, 2);
    std::vector<std::uint8_t> get{0xCC, 0x01, 24};
    get.insert(get.end(), target.begin(), target.end());
    get.insert(get.end(), {0x7F, 0xF7, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0x20, 0x00, 0x82, 0});
    std::uint16_t sum = 0;
    for (std::uint8_t b : get) sum = static_cast<std::uint16_t>(sum + b);
    get.push_back(std::uint8_t(sum >> 8));
    get.push_back(std::uint8_t(sum));
    std::size_t sent = 0;
    std::uint16_t messageId = 0;
    for (auto _ : state) {
        if (!rig.pm.sendRdmCommand(target, get, ++messageId)) {
            state.PauseTiming();
            rig.pm.handleRdmResponseUpdate(RdmResponseUpdate{node_tuid(100), 2, 0, {}, std::uint8_t{255},
                                                             std::uint8_t{255}, {}});
            state.ResumeTiming();
            continue;
        }
        ++sent;
    }
    if (sent == 0) state.SkipWithError("nothing was sent");
}
BENCHMARK(BM_ProtocolManagerRdmSend);

void BM_ProtocolManagerDrain512Replies(benchmark::State& state) {
    ProtocolManagerRig rig;
    const DiscoveryKeySet set = key_set();
    ConnectionInfo connection;
    connection.sourceIp = IPv4::fromOctets(10, 0, 0, 2);
    connection.sourcePort = SIGNET_UDP_PORT;
    std::uint32_t sequence = 1;
    for (auto _ : state) {
        state.PauseTiming();
        ++sequence;
        for (std::size_t i = 0; i < 512; ++i)
            rig.pm.inbox()->push(connection, endpoint_reply(i % NODES, sequence * 2 + std::uint32_t(i / NODES),
                                                            set.citizenKey.array()));
        state.ResumeTiming();
        rig.pm.tick();
    }
    if (rig.pm.inbox()->size() != 0) state.SkipWithError("the inbox was not drained");
}
BENCHMARK(BM_ProtocolManagerDrain512Replies)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
