// Per sender id, the sequence numbers a receiver sees rise strictly: the manager's after a configuration
// change made while no service ran, the node's when a packet it sends at once meets replies still waiting
// for their slots. Every case feeds what was sent, in sending order, through one replay tracker.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "ManagerTestSupport.h"
#include "foundation/NXSystemTimeInterface.h"
#include "signet/Dispatcher.h"
#include "signet/NodeService.h"
#include "signet/ReplayTracker.h"
#include "signet/manager/ProtocolManager.h"

namespace signet::test {
namespace {

using namespace std::chrono_literals;

// As TUIDs these are the lowest and the highest value, so a poll from one to the other covers the
// node under test whatever its TUID is.
const Tuid ALL_LOW{};
const Tuid ALL_HIGH{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A protocol manager with the default key set, ticking on a manual clock.
struct ManagerSide {
    ManagerSide() {
        pm.setManagerConfig(manager_config());
        pm.setKeySets(sets());
    }
    // Built anew on every call, because one case clears the key sets and later hands the same set
    // back.
    static std::vector<DiscoveryKeySet> sets() {
        std::vector<DiscoveryKeySet> out;
        out.push_back(key_set("default", "Default"));
        return out;
    }
    // Differs from the constructor's configuration in the device label alone, so handing it over
    // is a real change.
    static ManagerConfig relabelled() {
        ManagerConfig config = manager_config();
        config.deviceLabel = "Renamed";
        return config;
    }
    // The clock moves before each tick, in steps of 10 ms, so 15 s are 1500 ticks. A span between
    // two steps is rounded up: 15 ms would give two ticks.
    void tickFor(std::chrono::milliseconds span) {
        const auto end = time.getMonotonicTimeInMicroseconds() + span.count() * 1000;
        while (time.getMonotonicTimeInMicroseconds() < end) {
            time.advance(10ms);
            pm.tick();
        }
    }
    // Each member is built from those above it (the dispatcher from the socket, the manager from
    // clock and dispatcher), so the order of declaration must stay.
    NXManualSystemTime time{0, 1'000'000};
    FakeSocket socket;
    std::shared_ptr<Dispatcher> dispatcher = std::make_shared<Dispatcher>(&socket);
    ProtocolManager pm{time, nullptr, dispatcher};
};

// A node whose range-poll replies wait for their slots when the case sends something at once.
struct NodeSide {
    NodeSide() {
        receiver.persistConfiguration = [](const NodeConfig&, const NodeRootData&, const NodeEndpointData&) {
            return true;
        };
        receiver.applyNetworkConfiguration = [](const NodeNetworkData&) { return true; };
        receiver.setRdmCommandHandler([](Bytes, std::uint16_t) { return std::optional<std::vector<std::uint8_t>>(); });
        service.bind(1, nullptr);
        time.advance(3s);  // past the start-up guard
    }
    // At least one task must be queued, otherwise the case has nothing to overtake. The assertion
    // ends this helper alone; the calling case goes on with the failure recorded.
    void rangePoll() {
        socket.deliver(manager.poll(ALL_LOW, ALL_HIGH).datagram);
        ASSERT_GT(service.pendingTasks(), 0u) << "a reply waits for its slot";
    }
    // Steps of 1 ms let waiting replies leave as their slots come up instead of all in one late
    // tick.
    void run(std::chrono::milliseconds span) {
        for (auto t = 0ms; t < span; t += 1ms) {
            time.advance(1ms);
            service.tick();
        }
    }
    NXManualSystemTime time{0, 10'000'000};
    FakeSocket socket;
    Dispatcher dispatcher{&socket};
    NodeKeys keys;
    TestManager manager;
    NodeReceiver receiver{standard_config(), standard_root(), standard_endpoint(), &time};
    NodeService service{receiver, dispatcher, keys.poll, keys.manager, keys.citizen, &time};
};

struct SequenceCase {
    const char* name;
    // Runs the case; returns every datagram the side under test sent, in sending order.
    std::function<std::vector<FakeSocket::Sent>()> run;
};

TEST(SequenceOrder, NoPacketIsRefusedAsAReplay) {
    const SequenceCase cases[] = {
        {"manager: disabled, configuration changed, enabled",
         [] {
             ManagerSide m;
             m.tickFor(15s);
             m.pm.setMode(ProtocolMode::Disabled);
             // The change arrives while the manager is disabled. If numbering restarted below the
             // numbers already sent, within the same session, the tracker would refuse the packets
             // that follow.
             m.pm.setManagerConfig(ManagerSide::relabelled());
             m.pm.setMode(ProtocolMode::Active);
             m.tickFor(15s);
             return m.socket.sent;
         }},
        {"manager: key set removed, configuration changed, key set back",
         [] {
             ManagerSide m;
             m.tickFor(15s);
             m.pm.setKeySets({});
             m.tickFor(1s);
             m.pm.setManagerConfig(ManagerSide::relabelled());
             m.pm.setKeySets(ManagerSide::sets());
             m.tickFor(15s);
             return m.socket.sent;
         }},
        {"node: a state change while a range reply waits",
         [] {
             NodeSide n;
             n.rangePoll();
             n.receiver.endpointData.status = EP_STATUS_ACTIVE;
             const std::uint16_t tids[] = {TID_EP_STATUS};
             // The status is sent ahead of the waiting reply. Had the reply been numbered when it
             // was queued, say 5, and the status 6, the receiver would see 6 and then 5 and refuse
             // the reply as a replay.
             EXPECT_TRUE(n.service.publishState(tids, 1));
             n.run(1100ms);
             return n.socket.sent;
         }},
        {"node: an RDM response while a range reply waits",
         [] {
             NodeSide n;
             n.rangePoll();
             EXPECT_TRUE(n.service.sendRdmResponse(rdm_frame(26), 5));
             n.run(1100ms);
             return n.socket.sent;
         }},
        {"node: a security event while a range reply waits",
         [] {
             NodeSide n;
             n.rangePoll();
             TestManager forger;
             forger.local = role_key(KeyRole::ManagerLocal, &MANAGER_TUID);  // wrong key: HMAC failure
             n.socket.deliver(forger.query({TID_RT_DEVICE_LABEL}).datagram);
             EXPECT_EQ(n.receiver.securityEventCount(SECURITY_EVENT_HMAC_FAILURE), 1u);
             n.run(1100ms);
             return n.socket.sent;
         }},
        {"node: a rollback notice while a range reply waits",
         [] {
             NodeSide n;
             n.socket.deliver(n.manager.command({{TID_NW_IPV4_MODE, {0}},
                                                 set_ipv4(TID_NW_IPV4_ADDRESS, IPv4::fromOctets(10, 0, 0, 50)),
                                                 set_ipv4(TID_NW_IPV4_NETMASK, IPv4::fromOctets(255, 255, 255, 0)),
                                                 set_ipv4(TID_NW_IPV4_GATEWAY, IPv4::fromOctets(10, 0, 0, 1))})
                                  ->datagram);
             EXPECT_TRUE(n.receiver.pendingNetworkConfiguration);
             // The clock jumps without a tick, so the rollback is due but has not run when the
             // poll arrives. The single tick after the poll then rolls back while the reply is
             // still waiting; a tick before the poll would leave nothing to overtake.
             n.time.advance(std::chrono::microseconds(NODE_NETWORK_ROLLBACK_US));
             n.rangePoll();
             n.service.tick();
             EXPECT_FALSE(n.receiver.pendingNetworkConfiguration) << "rolled back";
             n.run(1100ms);
             return n.socket.sent;
         }},
    };
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<FakeSocket::Sent> sent = c.run();
        // A new tracker for each case: sequences and sessions remembered from one manager case
        // could make the packets of the next look like replays.
        NXManualSystemTime clock{0, 1'000'000};
        ReplayTracker tracker(&clock);
        std::size_t signedPackets = 0;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const auto packet = parse_packet(sent[i].data);
            ASSERT_TRUE(packet) << i;
            if (packet->security.mode != SecurityMode::Secure) continue;
            ++signedPackets;
            EXPECT_EQ(tracker.evaluate(packet->security), ReplayVerdict::Accepted)
                << "datagram " << i << " sequence " << packet->security.sequence;
        }
        // At least three signed packets, so a case that sent next to nothing cannot pass
        // unnoticed.
        EXPECT_GT(signedPackets, 2u);
    }
}

}  // namespace
}  // namespace signet::test
