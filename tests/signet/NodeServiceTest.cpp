// Node service: reply timing, lost mode, status limit, network rollback, offboarding, levels.
#include "signet/NodeService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "NodeTestSupport.h"
#include "controller/TickPacing.h"
#include "foundation/NXSystemTimeInterface.h"
#include "signet/Multicast.h"
#include "signet/PacketBuilder.h"
#include "signet/PacketSecurity.h"
#include "signet/Payloads.h"

namespace signet {
namespace {

using namespace signet::test;
using namespace std::chrono_literals;

// Everything runs on one thread against a manual clock and a recording socket. Packets enter
// through socket.deliver, timers fire when tick() is called, and what the node did is read back
// from socket.sent, applied and levelOutput.
class NodeServiceTest : public ::testing::Test {
protected:
    void SetUp() override { build(); }

    // SetUp calls this with the defaults, and a test may call it again for another configuration.
    // The old service is released first because it works on the receiver by reference; replacing
    // the receiver under a living service would leave that reference dangling.
    void build(bool withTime = true, NodeConfig config = standard_config(), NodeEndpointData ep = standard_endpoint()) {
        service.reset();
        // The receiver gets the clock in any case. withTime takes it away from the service alone,
        // so the tests without a time source are about the service's timers.
        receiver = std::make_unique<NodeReceiver>(config, standard_root(), ep, &time);
        receiver->persistConfiguration = [](const NodeConfig&, const NodeRootData&, const NodeEndpointData&) {
            return true;
        };
        // Records every network configuration handed over and reports success. The tests read the
        // count as a history: 1 is the change itself, 2 the rollback, and so on.
        receiver->applyNetworkConfiguration = [this](const NodeNetworkData& n) {
            applied.push_back(n);
            return true;
        };
        service = std::make_unique<NodeService>(*receiver, dispatcher, keys.poll, keys.manager, keys.citizen,
                                                withTime ? &time : nullptr);
        // Clears the packets of an earlier service, so counts start from zero. Anything obtained
        // from sentTo() before a rebuild is invalid from here on, since those packets are views
        // into this record.
        socket.sent.clear();
    }
    // Moves the clock without a tick. Tests can thus stop just short of a deadline, or deliver a
    // packet after the time has passed but before the service notices.
    void advance(std::chrono::microseconds step) { time.advance(step); }
    // Advances in 1 ms steps, ticking each time.
    void run(std::chrono::milliseconds span) {
        // The clock moves before the tick, so run(1ms) is exactly one tick at one millisecond
        // later, and the last tick falls on the end of the span.
        for (auto t = 0ms; t < span; t += 1ms) {
            time.advance(1ms);
            service->tick();
        }
    }
    // Parsed in place: the packets point into the socket's record, valid until it is cleared.
    std::vector<ParsedPacket> sentTo(IPv4 group) {
        std::vector<ParsedPacket> out;
        for (const auto& s : socket.sent) {
            if (s.ip == group) out.push_back(*parse_packet(s.data));
        }
        return out;
    }
    // Accepts level packets signed with the sender key in scope "local". The callback gets a view
    // of the levels, so it copies them before it returns. The tests call this before bind(), and
    // universe 7 is the one the standard endpoint listens to.
    bool configureLevels() {
        return service->configureLevelReception({keys.sender}, {"local"}, [this](std::uint16_t universe, Bytes levels) {
            levelOutput.push_back({universe, to_vector(levels)});
        });
    }

    // Members are destroyed in reverse order, so the service goes before the receiver, and both
    // before the keys, dispatcher, socket and clock they work with. Keep that order when adding
    // members.
    NXManualSystemTime time{0, 10'000'000};
    FakeSocket socket;
    Dispatcher dispatcher{&socket};
    NodeKeys keys;
    TestManager manager;
    std::unique_ptr<NodeReceiver> receiver;
    std::unique_ptr<NodeService> service;
    std::vector<NodeNetworkData> applied;
    std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> levelOutput;
};

TEST_F(NodeServiceTest, BindJoinsGroupsAndAnswersAnExactPollAtOnce) {
    ASSERT_TRUE(configureLevels());
    service->bind(1, nullptr);
    EXPECT_TRUE(socket.groups.contains(POLL_MULTICAST_IP));
    EXPECT_TRUE(socket.groups.contains(MANAGER_MULTICAST_IP));
    EXPECT_TRUE(socket.groups.contains(SYNC_MULTICAST_IP));
    EXPECT_TRUE(socket.groups.contains(*universe_to_multicast_ip(7)));

    // The manager addresses this one node, so no delay is needed to keep many nodes from answering
    // together. The root reply leaves inside deliver(), before any tick, and the endpoint reply
    // waits for the tick one millisecond later.
    socket.deliver(manager.pollNode().datagram);
    const auto replies = sentTo(NODE_SEND_MULTICAST_IP);
    ASSERT_EQ(replies.size(), 1u) << "the root reply at once, the endpoint reply a millisecond later";
    run(1ms);
    ASSERT_EQ(sentTo(NODE_SEND_MULTICAST_IP).size(), 2u);
    EXPECT_EQ(socket.sent.front().ttl, NODE_MULTICAST_TTL);
}

TEST_F(NodeServiceTest, RangePollsAreSpreadAndNeverOverlap) {
    service->bind(1, nullptr);
    // The range from all zeros to all 0xFF covers any node, so the replies are delayed instead of
    // sent at once.
    const auto first = manager.poll(Tuid{}, Tuid{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    const auto second = manager.poll(Tuid{}, Tuid{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    socket.deliver(first.datagram);
    socket.deliver(second.datagram);
    run(2100ms);
    const auto replies = sentTo(NODE_SEND_MULTICAST_IP);
    // Two polls times two replies (root and endpoint) make four. The message ids show the order:
    // both replies to the first poll are out before the first reply to the second one leaves.
    ASSERT_EQ(replies.size(), 4u);
    const std::uint16_t firstId = parse_packet(first.datagram)->messageId;
    EXPECT_EQ(replies[0].messageId, firstId);
    EXPECT_EQ(replies[1].messageId, firstId);
    EXPECT_NE(replies[2].messageId, firstId);
}

TEST_F(NodeServiceTest, ReplyQueueHasACap) {
    service->bind(1, nullptr);
    // With two replies to a poll, 400 polls would queue 800 datagrams. The clock stands still and
    // nothing ticks, so no reply can drain and the queue has to be held down by its cap.
    for (int i = 0; i < 400; ++i) socket.deliver(manager.poll(Tuid{}, Tuid{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}).datagram);
    EXPECT_LE(service->pendingTasks(), NODE_MAX_PENDING_REPLY_DATAGRAMS);
}

TEST_F(NodeServiceTest, LostModeAfterNineSecondsUntilAPoll) {
    service->bind(1, nullptr);
    // The two steps bracket the limit: no packet at 8999 ms, the first at exactly 9000 ms. The
    // repeat is bracketed the same way, none 2999 ms later and one at 3000 ms.
    advance(8999ms);
    service->tick();
    EXPECT_TRUE(sentTo(NODE_LOST_MULTICAST_IP).empty());
    advance(1ms);
    service->tick();
    ASSERT_EQ(sentTo(NODE_LOST_MULTICAST_IP).size(), 1u);
    EXPECT_TRUE(service->inLostMode());
    advance(2999ms);
    service->tick();
    EXPECT_EQ(sentTo(NODE_LOST_MULTICAST_IP).size(), 1u);
    advance(1ms);
    service->tick();
    EXPECT_EQ(sentTo(NODE_LOST_MULTICAST_IP).size(), 2u);
    const auto lost = sentTo(NODE_LOST_MULTICAST_IP).front();
    EXPECT_TRUE(is_valid_node_lost_packet(lost));
    EXPECT_TRUE(verify_packet_hmac(lost, keys.citizen));

    // Lost mode ends within the delivery itself; no tick is needed.
    socket.deliver(manager.pollNode().datagram);
    EXPECT_FALSE(service->inLostMode());
    // Eight seconds is past the three-second repeat but short of a new nine-second silence. An
    // unchanged count therefore shows both that the repeat has stopped and that the silence is
    // measured from the poll.
    advance(8s);
    service->tick();
    EXPECT_EQ(sentTo(NODE_LOST_MULTICAST_IP).size(), 2u);
}

TEST_F(NodeServiceTest, WithoutATimeSourceEverythingGoesOutAtOnce) {
    // Without a clock a delay could never run out, so even a range poll gets both replies inside
    // deliver(). Lost mode cannot be timed either: twenty seconds pass on the fixture's clock and
    // the service stays quiet.
    build(false);
    service->bind(1, nullptr);
    socket.deliver(manager.poll(Tuid{}, Tuid{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}).datagram);
    EXPECT_EQ(sentTo(NODE_SEND_MULTICAST_IP).size(), 2u);
    advance(20s);
    service->tick();
    EXPECT_TRUE(sentTo(NODE_LOST_MULTICAST_IP).empty());
}

TEST_F(NodeServiceTest, StatusChangesAreLimitedToOnePerSecond) {
    service->bind(1, nullptr);
    const std::uint16_t status[] = {TID_EP_STATUS};
    // Three changes in the same instant. publishState returns true for the held-back ones too, so
    // true means accepted, not sent.
    for (std::uint32_t bits : {0x01u, 0x03u, 0x07u}) {
        receiver->endpointData.status = bits;
        EXPECT_TRUE(service->publishState(status, 1));
    }
    ASSERT_EQ(sentTo(NODE_SEND_MULTICAST_IP).size(), 1u);
    advance(999ms);
    service->tick();
    EXPECT_EQ(sentTo(NODE_SEND_MULTICAST_IP).size(), 1u);
    advance(1ms);
    service->tick();
    const auto packets = sentTo(NODE_SEND_MULTICAST_IP);
    ASSERT_EQ(packets.size(), 2u);
    // One second after the first status, a single packet follows with the newest bits, 0x07. The
    // value 0x03 in between never reaches the wire, because the status is read when it is sent and
    // not when it is published.
    EXPECT_EQ(*parse_tid_ep_status(packets[1].tlvs.at(0).value), 0x07u);
    // TID_LEVEL is not part of the node's state, so publishing it is refused.
    const std::uint16_t foreign[] = {TID_LEVEL};
    EXPECT_FALSE(service->publishState(foreign, 1));
}

TEST_F(NodeServiceTest, ManagerPacketsForAnotherEndpointAreIgnored) {
    service->bind(1, nullptr);
    socket.deliver(manager.query({TID_EP_UNIVERSE}, 2).datagram);
    EXPECT_TRUE(socket.sent.empty());
    socket.deliver(manager.query({TID_RT_DEVICE_LABEL}, 0).datagram);
    EXPECT_EQ(sentTo(NODE_SEND_MULTICAST_IP).size(), 1u);
    // 0xFFFF reaches the root and endpoint 1, which answer separately: the one packet from before
    // plus two makes three. The second of them needs the tick, as with an exact poll.
    socket.deliver(manager.query({TID_RT_DEVICE_LABEL, TID_EP_LABEL}, 0xFFFF).datagram);
    run(1ms);
    EXPECT_EQ(sentTo(NODE_SEND_MULTICAST_IP).size(), 3u);
}

// The four settings travel in one command. The last octet tells the commands of a test apart, so
// that applied shows which one took effect.
std::vector<ManagerCommandTlv> service_static_ipv4(std::uint8_t last) {
    return {{TID_NW_IPV4_MODE, {0}},
            set_ipv4(TID_NW_IPV4_ADDRESS, IPv4::fromOctets(10, 0, 0, last)),
            set_ipv4(TID_NW_IPV4_NETMASK, IPv4::fromOctets(255, 255, 255, 0)),
            set_ipv4(TID_NW_IPV4_GATEWAY, IPv4::fromOctets(10, 0, 0, 1))};
}

TEST_F(NodeServiceTest, NetworkChangeIsAppliedAfterTheReplyAndRolledBackAfterSixtySeconds) {
    service->bind(1, nullptr);
    advance(3s);
    socket.accept = false;  // the reply cannot be sent: nothing is applied
    socket.deliver(manager.command(service_static_ipv4(50))->datagram);
    EXPECT_TRUE(applied.empty());
    EXPECT_FALSE(receiver->pendingNetworkConfiguration);

    socket.accept = true;
    // The same change is accepted now, which also shows that the failed attempt left nothing
    // pending behind it.
    socket.deliver(manager.command(service_static_ipv4(50))->datagram);
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_TRUE(receiver->pendingNetworkConfiguration);
    socket.sent.clear();

    // Polls keep the node out of lost mode but do not confirm the change (multicast destination).
    for (int i = 0; i < 6; ++i) {
        // 9.9 s is longer than the nine seconds that lead to lost mode, so the poll has to be
        // delivered before the tick. The other way round, the tick would find the node silent for
        // too long. Six rounds add up to 59.4 s.
        advance(9900ms);
        socket.deliver(manager.pollNode().datagram);
        service->tick();
    }
    EXPECT_TRUE(receiver->pendingNetworkConfiguration) << "59.4 s";
    advance(600ms);
    service->tick();
    EXPECT_FALSE(receiver->pendingNetworkConfiguration);
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied.back().ipv4Address, IPv4::fromOctets(10, 0, 0, 2));
    const auto notices = sentTo(NODE_SEND_MULTICAST_IP);
    ASSERT_FALSE(notices.empty());
    // After the rollback the node reports unasked: the restored network settings, closed by a
    // set_reply.
    const ParsedPacket& notice = notices.back();
    EXPECT_EQ(notice.tlvs.at(0).type, TID_NW_IPV4_MODE);
    EXPECT_EQ(notice.tlvs.back().type, TID_SET_REPLY);
}

TEST_F(NodeServiceTest, ARollbackWhoseApplyFailedIsTriedAgain) {
    service->bind(1, nullptr);
    advance(3s);
    socket.deliver(manager.command(service_static_ipv4(50))->datagram);
    ASSERT_TRUE(receiver->pendingNetworkConfiguration);
    int failures = 1;
    // Replaces the handler after the change itself was applied, so the failure hits the rollback.
    // failures goes 1, 0, -1: the first call compares 1 <= 0 and fails, the later ones succeed.
    receiver->applyNetworkConfiguration = [&](const NodeNetworkData& n) {
        applied.push_back(n);
        return failures-- <= 0;
    };
    advance(std::chrono::microseconds(NODE_NETWORK_ROLLBACK_US));
    socket.deliver(manager.pollNode().datagram);  // keeps the node out of lost mode, confirms nothing
    service->tick();
    ASSERT_EQ(applied.size(), 2u) << "the rollback was tried";
    EXPECT_TRUE(receiver->pendingNetworkConfiguration) << "and failed";

    // The retry constant is in microseconds, hence the division by 1000. The extra millisecond
    // makes up for any remainder the division cuts off, so the span surely covers the retry.
    run(std::chrono::milliseconds(NODE_NETWORK_ROLLBACK_RETRY_US / 1000 + 1));
    ASSERT_EQ(applied.size(), 3u) << "tried again";
    EXPECT_FALSE(receiver->pendingNetworkConfiguration);
    EXPECT_EQ(receiver->root.network->ipv4Address, IPv4::fromOctets(10, 0, 0, 2));
    EXPECT_EQ(applied.back().ipv4Address, IPv4::fromOctets(10, 0, 0, 2));

    // A later network change goes through once the rollback has succeeded, so the pending state
    // was really released and does not block the node for good.
    socket.deliver(manager.command(service_static_ipv4(60))->datagram);
    EXPECT_TRUE(receiver->pendingNetworkConfiguration) << "a network SET is accepted again";
    EXPECT_EQ(applied.back().ipv4Address, IPv4::fromOctets(10, 0, 0, 60));
}

TEST_F(NodeServiceTest, OffboardingWipesKeysLeavesLevelsAndBeacons) {
    receiver->setOffboardHandler([] { return true; });
    ASSERT_TRUE(configureLevels());
    service->bind(1, nullptr);
    advance(3s);
    // All that follows happens within this delivery: the mode changes, the level and sync groups
    // are left, and the first beacon goes out without a tick.
    socket.deliver(manager.command({{TID_RT_OFFBOARD, {'W', 'I', 'P', 'E'}}})->datagram);
    EXPECT_EQ(receiver->config.securityMode, SecurityMode::Offboarded);
    EXPECT_EQ(service->replyKey(), Key32{});
    EXPECT_FALSE(socket.groups.contains(*universe_to_multicast_ip(7)));
    EXPECT_FALSE(socket.groups.contains(SYNC_MULTICAST_IP));
    ASSERT_EQ(sentTo(NODE_BEACON_MULTICAST_IP).size(), 1u);
    EXPECT_TRUE(is_valid_offboarded_beacon_packet(sentTo(NODE_BEACON_MULTICAST_IP)[0]));
    // The beacon repeats after five seconds: nothing at 4999 ms, the second one at 5000 ms.
    advance(4999ms);
    service->tick();
    EXPECT_EQ(sentTo(NODE_BEACON_MULTICAST_IP).size(), 1u);
    advance(1ms);
    service->tick();
    EXPECT_EQ(sentTo(NODE_BEACON_MULTICAST_IP).size(), 2u);
    advance(20s);
    service->tick();
    EXPECT_TRUE(sentTo(NODE_LOST_MULTICAST_IP).empty()) << "an offboarded node is not lost";
    socket.deliver(manager.pollNode().datagram);
    // The record was never cleared in this test, so this covers more than the last poll: the
    // offboard command got no reply on this group either.
    EXPECT_TRUE(sentTo(NODE_SEND_MULTICAST_IP).empty());
}

TEST_F(NodeServiceTest, RebootRunsAfterTheAcknowledgementWentOut) {
    std::vector<std::size_t> sentAtReboot;
    receiver->setRebootHandler([&](RebootKind) {
        // Notes how many packets were out at the moment the handler ran. A count of 1 means the
        // acknowledgement had already left; 0 would mean that a device rebooting here would never
        // answer.
        sentAtReboot.push_back(socket.sent.size());
        return true;
    });
    service->bind(1, nullptr);
    advance(3s);
    socket.deliver(manager.command({{TID_RT_REBOOT, {0xFF, 'B', 'O', 'O', 'T'}}})->datagram);
    ASSERT_EQ(sentAtReboot.size(), 1u);
    EXPECT_EQ(sentAtReboot[0], 1u);
}

// Builds a level packet for universe 7 as sent from endpoint 1 of the given node. The key is a
// parameter so that a test can sign with the wrong one, and a source that sends again must raise
// its sequence.
BuiltPacket level_packet(Tuid tuid, std::uint32_t sequence, std::vector<std::uint8_t> slots, const Key32& key) {
    PacketBuffer payload;
    encode_tid_level(payload, slots);
    return *build_packet(build_level_uri(7, "local"),
                         PacketParameters{SecurityMode::Secure, make_sender_id(tuid, 1), 1, sequence, 1},
                         payload.bytes(), key);
}

TEST_F(NodeServiceTest, LevelsAreMergedAndStatusFollowsTheSources) {
    auto ep = standard_endpoint();
    ep.failoverMode = 1;  // blackout
    build(true, standard_config(), ep);
    ASSERT_TRUE(configureLevels());
    service->bind(1, nullptr);
    const Tuid a{0x7F, 0xF7, 0, 0, 0, 1}, b{0x7F, 0xF7, 0, 0, 0, 2};
    // Two sources with different ids and addresses. The output takes the higher value slot by
    // slot: {10, 200} and {20, 100} give {20, 200}, which neither source sent by itself.
    socket.deliver(level_packet(a, 1, {10, 200}, keys.sender).datagram, IPv4::fromOctets(10, 0, 0, 31),
                   *universe_to_multicast_ip(7));
    socket.deliver(level_packet(b, 1, {20, 100}, keys.sender).datagram, IPv4::fromOctets(10, 0, 0, 32),
                   *universe_to_multicast_ip(7));
    ASSERT_EQ(levelOutput.size(), 2u);
    EXPECT_EQ(levelOutput.back().second, (std::vector<std::uint8_t>{20, 200}));
    EXPECT_EQ(receiver->endpointData.status, EP_STATUS_ACTIVE | EP_STATUS_RECEIVING_LEVEL | EP_STATUS_MULTIPLE_STREAMS);
    EXPECT_FALSE(sentTo(NODE_SEND_MULTICAST_IP).empty()) << "ep_status published";

    // A forged stream is refused.
    socket.deliver(level_packet(Tuid{0x7F, 0xF7, 0, 0, 0, 3}, 1, {255}, keys.citizen).datagram);
    // That packet was signed with the citizen key instead of the sender key. The value 255 would
    // have won the merge, so an unchanged output count shows that it never got that far.
    EXPECT_EQ(levelOutput.size(), 2u);

    // After three silent seconds both sources have expired. With failover mode 1 the output is a
    // full universe of 512 zeros, not just the two slots the sources had used, and the status bits
    // are cleared.
    advance(3s);
    service->tick();
    EXPECT_EQ(levelOutput.back().second, std::vector<std::uint8_t>(512, 0)) << "failover: blackout";
    EXPECT_EQ(receiver->endpointData.status, 0u);
}

TEST_F(NodeServiceTest, LevelReceptionNeedsKeysInSecureMode) {
    // Two separate refusals: first no key at all, then a key but an empty callback.
    EXPECT_FALSE(service->configureLevelReception({}, {"local"}, [](std::uint16_t, Bytes) {}));
    EXPECT_FALSE(service->configureLevelReception({keys.sender}, {"local"}, {}));
}

// The announce takes its sequence number when it is scheduled; a poll answered while it waits must not
// overtake it, or a manager refuses the announce's lower number as a replay.
TEST_F(NodeServiceTest, AnnounceAndRepliesLeaveInSequenceOrder) {
    service->bind(1, nullptr);
    ASSERT_TRUE(service->scheduleAnnounce(nullptr));
    socket.deliver(manager.pollNode().datagram);
    // An exact poll is normally answered at once, but here its replies wait behind the announce.
    // 1001 ms covers the announce's delay of up to a second and the replies after it.
    run(1001ms);
    const auto sent = sentTo(NODE_SEND_MULTICAST_IP);
    ASSERT_EQ(sent.size(), 3u) << "the announce and the two poll replies";
    for (std::size_t i = 1; i < sent.size(); ++i)
        EXPECT_GT(sent[i].security.sequence, sent[i - 1].security.sequence) << i;
}

TEST_F(NodeServiceTest, AnnounceGoesOutWithinASecond) {
    service->bind(1, nullptr);
    ASSERT_TRUE(service->scheduleAnnounce(nullptr));
    run(1001ms);
    const auto announces = sentTo(NODE_SEND_MULTICAST_IP);
    ASSERT_EQ(announces.size(), 1u);
    // An announce has the form of a poll reply nobody asked for: it starts with poll_reply and is
    // signed with the citizen key.
    EXPECT_EQ(announces[0].tlvs.at(0).type, TID_POLL_REPLY);
    EXPECT_TRUE(verify_packet_hmac(announces[0], keys.citizen));
}

// What reaches the node between passes, at times on the 10 ms grid: manager polls (then silence, so the
// node goes lost and repeats it), a query, two level sources that fall silent at different times, status
// changes faster than one a second, a network SET that is rolled back after a minute, and offboarding
// with its beacons.
class NodeServiceDueTest : public NodeServiceTest {
protected:
    // The time counts from the start of the run, not from the clock's zero. A step receives the
    // fixture as an argument instead of capturing it.
    struct NodeDueStep {
        std::chrono::milliseconds at;
        std::function<void(NodeServiceDueTest&)> run;
    };
    enum class Pacing { EveryInterval, AtDueTimes };
    static constexpr auto kInterval = 10ms;
    // Offboarding comes at 70 s and beacons repeat every five seconds, so an 80 s run leaves room
    // for the first beacon and its repeats.
    static constexpr auto kRunLength = 80s;

    std::vector<NodeDueStep> script() {
        const Tuid a{0x7F, 0xF7, 0, 0, 0, 1}, b{0x7F, 0xF7, 0, 0, 0, 2};
        // Both lambdas capture by value, because the inner one is stored in a step and outlives
        // this function.
        const auto level = [a, b](bool first, std::uint32_t sequence, std::uint8_t value) {
            return [=](NodeServiceDueTest& t) {
                t.socket.deliver(level_packet(first ? a : b, sequence, {value, 7}, t.keys.sender).datagram,
                                 IPv4::fromOctets(10, 0, 0, first ? 31 : 32), *universe_to_multicast_ip(7));
            };
        };
        const auto status = [](std::uint32_t bits) {
            return [bits](NodeServiceDueTest& t) {
                const std::uint16_t tids[] = {TID_EP_STATUS};
                t.receiver->endpointData.status = bits;
                t.service->publishState(tids, 1);
            };
        };
        const auto poll = [](NodeServiceDueTest& t) { t.socket.deliver(t.manager.pollNode().datagram); };
        // The times are chosen to keep the timers apart. From the command at 5 s to the poll at 25
        // s there are 20 s of silence, well past the nine-second limit. The network change of 5 s
        // rolls back at 65 s, before the offboarding at 70 s. The three status changes lie within
        // 300 ms.
        std::vector<NodeDueStep> s{
            {1000ms, poll},
            {1500ms, [](NodeServiceDueTest& t) { t.socket.deliver(t.manager.query({TID_RT_DEVICE_LABEL}, 0).datagram); }},
            {2000ms, level(true, 1, 10)},
            {2000ms, level(false, 1, 20)},
            {2500ms, level(true, 2, 30)},
            {4000ms, status(0x01)},
            {4200ms, status(0x03)},
            {4300ms, status(0x07)},
            {5000ms, [](NodeServiceDueTest& t) { t.socket.deliver(t.manager.command(service_static_ipv4(50))->datagram); }},
            {8000ms, level(true, 3, 40)},
            {25000ms, poll},
            {70000ms, [](NodeServiceDueTest& t) {
                 t.socket.deliver(t.manager.command({{TID_RT_OFFBOARD, {'W', 'I', 'P', 'E'}}})->datagram);
             }},
        };
        // Stable, so steps with the same time, such as the two level packets at 2000 ms, stay in
        // the order they are written. The run loop needs ascending times because it looks only at
        // the next step.
        std::stable_sort(s.begin(), s.end(), [](const NodeDueStep& x, const NodeDueStep& y) { return x.at < y.at; });
        return s;
    }

    struct Run {
        std::vector<std::string> trace;
        std::chrono::nanoseconds longestWait{};
    };

    // The script ticked every 10 ms, or as the device's thread paces the node: at its due times rounded up
    // to the interval grid, and at once after a datagram or a call from outside.
    Run runScript(Pacing pacing) {
        // Each run from the same start: a new node, a new manager, nothing applied yet.
        manager = TestManager{};
        applied.clear();
        build();
        receiver->setOffboardHandler([] { return true; });
        EXPECT_TRUE(configureLevels());
        service->bind(1, nullptr);
        // The trace indexes below start at zero, so the list has to be emptied here; it still
        // holds the output of the run before.
        levelOutput.clear();
        Run run;
        std::size_t sent = 0, levels = 0;
        std::string lastState;
        // The fixture's clock is not reset between runs, so the second one starts later than the
        // first. Stamps and step times are taken relative to this start, or the two traces could
        // never match.
        const std::int64_t startUs = time.getMonotonicTimeInMicroseconds();
        const auto start = ControllerClock::now(time);
        const auto record = [&] {
            const std::string stamp = std::to_string((time.getMonotonicTimeInMicroseconds() - startUs) / 1000) + " ms ";
            for (; sent < socket.sent.size(); ++sent)
                run.trace.push_back(stamp + "> " + socket.sent[sent].ip.toString() + " " + to_hex(socket.sent[sent].data));
            for (; levels < levelOutput.size(); ++levels)
                run.trace.push_back(stamp + "levels " + std::to_string(levelOutput[levels].second.front()));
            const std::string state = "lost " + std::to_string(service->inLostMode()) + " pending network " +
                                      std::to_string(receiver->pendingNetworkConfiguration.has_value()) + " applied " +
                                      std::to_string(applied.size()) + " status " +
                                      std::to_string(receiver->endpointData.status) + " sources " +
                                      std::to_string(service->levels().sourceCount(7));
            // The state is written only when it changes. The two pacings make very different
            // numbers of passes, and a line for each pass would make the traces differ even when
            // the node behaves the same.
            if (state != lastState) run.trace.push_back(stamp + state);
            lastState = state;
        };
        const std::vector<NodeDueStep> steps = script();
        std::size_t next = 0;
        auto planned = start;
        while (true) {
            // A step due before or at the planned pass goes first. Since no pass runs beyond a
            // waiting step, the clock never has to move backwards in either branch.
            if (next < steps.size() && start + steps[next].at <= planned) {
                const auto at = start + steps[next].at;
                time.advance(std::chrono::duration_cast<std::chrono::microseconds>(at - ControllerClock::now(time)));
                // Runs all steps of this instant before the one tick that follows, so both level
                // sources at 2000 ms are in place when the pass is made.
                for (; next < steps.size() && start + steps[next].at == at; ++next) steps[next].run(*this);
                record();  // what the delivery did at once; a datagram wakes the device for a pass
            } else {
                // A pass planned for exactly 80 s still runs, because the loop ends only beyond
                // it.
                if (planned > start + kRunLength) break;
                time.advance(std::chrono::duration_cast<std::chrono::microseconds>(planned - ControllerClock::now(time)));
            }
            service->tick();
            record();
            const auto now = ControllerClock::now(time);
            if (pacing == Pacing::EveryInterval) {
                // The steps lie on multiples of 10 ms, so counting from now keeps the passes on
                // the same grid even after a step.
                planned = now + kInterval;
            } else {
                // Asked anew after each pass, since a delivered packet or the tick itself may have
                // set or cleared a timer. Without a due time the run length is what limits the
                // wait.
                const auto due = service->nextTickDue();
                planned = nextTickPassAt(now, kInterval,
                                         due ? std::optional(ControllerClock::at(std::chrono::microseconds(*due)))
                                             : std::nullopt,
                                         kRunLength);
                // Measures the wait as planned, even if a script step cuts it short.
                run.longestWait = std::max(run.longestWait, std::chrono::nanoseconds(planned - now));
            }
        }
        return run;
    }
};

TEST_F(NodeServiceDueTest, PassesAtTheDueTimesKeepEverySendAndChange) {
    // The run with a pass every 10 ms is the reference. The coverage check searches its trace, so
    // that an equal result cannot come from two runs in which hardly anything happened.
    const std::vector<std::string> everyInterval = runScript(Pacing::EveryInterval).trace;
    const Run paced = runScript(Pacing::AtDueTimes);
    const auto has = [&](const std::string& text) {
        return std::any_of(everyInterval.begin(), everyInterval.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    // The script reaches every timer: lost mode and its repeat, the held-back status, the sources' expiry,
    // the rollback and the beacons.
    for (const std::string& text : std::vector<std::string>{"lost 1", "pending network 1", "applied 2", "sources 1", "sources 0",
                                   "> " + NODE_LOST_MULTICAST_IP.toString(), "> " + NODE_BEACON_MULTICAST_IP.toString()})
        EXPECT_TRUE(has(text)) << "the script covers " << text;
    // Compares time stamps, destinations, the bytes of each packet and the state changes. A due
    // time reported too late shows up as a later stamp or a missing line.
    EXPECT_EQ(paced.trace, everyInterval);
    EXPECT_GT(paced.longestWait, 2s) << "between its timers the node lets its thread wait";
}

}  // namespace
}  // namespace signet
