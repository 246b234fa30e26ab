// Level merge: priority then highest level per slot, source limit, sync, expiry and security.
#include "signet/LevelMergeReceiver.h"

#include <gtest/gtest.h>

#include "NodeTestSupport.h"
#include "signet/Dispatcher.h"
#include "signet/PacketBuilder.h"
#include "signet/Uri.h"

namespace signet {
namespace {

using namespace signet::test;
using namespace std::chrono_literals;
using TimePoint = LevelMergeReceiver::TimePoint;

// A packet source with its own identity, session and sequence. The fields are open so that a test
// can spoil one of them, such as the key or scope, and leave the rest valid.
struct Sender {
    Tuid tuid;
    std::uint32_t session = 1;
    std::uint32_t sequence = 0;
    SecurityMode mode = SecurityMode::Secure;
    Key32 key = role_key(KeyRole::Sender);
    std::string scope = "local";

    // Empty slots leave out the level part altogether, which gives a packet with priorities alone.
    // Setting priorityFirst to false writes the priorities after the levels, the order the
    // receiver refuses.
    BuiltPacket levels(std::uint16_t universe, std::vector<std::uint8_t> slots,
                       std::optional<std::vector<std::uint8_t>> priorities = std::nullopt, bool priorityFirst = true) {
        PacketBuffer payload;
        if (priorities && priorityFirst) encode_tlv(payload, TID_PRIORITY, *priorities);
        if (!slots.empty()) encode_tid_level(payload, slots);
        if (priorities && !priorityFirst) encode_tlv(payload, TID_PRIORITY, *priorities);
        return build(build_level_uri(universe, scope), payload);
    }
    BuiltPacket sync() {
        PacketBuffer payload;
        encode_tid_sync(payload);
        return build(build_sync_uri(scope), payload);
    }
    BuiltPacket build(const std::string& uri, const PacketBuffer& payload) {
        // The sequence is raised before use, so the first packet carries 1 and level and sync
        // packets share one count. The result is dereferenced unchecked, so the parameters must be
        // ones that build_packet accepts.
        return *build_packet(uri, PacketParameters{mode, make_sender_id(tuid, 1), session, ++sequence, 1},
                             payload.bytes(), key);
    }
};

Sender sender(std::uint8_t n) { return Sender{Tuid{0x7F, 0xF7, 0, 0, 0, n}}; }

// Calls the receiver directly and records its callbacks. The output keeps the last delivered
// levels, so a test that expects no delivery has to look at the delivery count.
class LevelMerge : public ::testing::Test {
protected:
    void SetUp() override {
        merge.configure(SecurityMode::Secure, {role_key(KeyRole::Sender)}, {"local"});
        ASSERT_TRUE(merge.subscribe(7));
        merge.onLevels = [this](std::uint16_t universe, Bytes levels) {
            ++deliveries;
            lastUniverse = universe;
            output = to_vector(levels);
        };
        merge.onUniverseLost = [this](std::uint16_t universe) { lost.push_back(universe); };
        merge.onSourceLimit = [this](IPv4 source) { refusedSources.push_back(source); };
    }

    // Skips the dispatcher and passes the test's own time. The result tells whether the receiver
    // accepted the packet, not whether it delivered anything.
    bool feed(const BuiltPacket& packet, IPv4 source = IPv4::fromOctets(10, 0, 0, 20)) {
        const auto parsedPacket = parse_packet(packet.datagram);
        const auto uri = parse_uri(parsedPacket->uri);
        ConnectionInfo connection;
        connection.sourceIp = source;
        const DispatchContext context{connection, packet.datagram, *parsedPacket, *uri};
        return merge.handlePacket(context, now);
    }

    LevelMergeReceiver merge;
    TimePoint now = 100s;
    int deliveries = 0;
    std::uint16_t lastUniverse = 0;
    std::vector<std::uint8_t> output;
    std::vector<std::uint16_t> lost;
    std::vector<IPv4> refusedSources;
};

TEST_F(LevelMerge, HighestPriorityThenHighestLevel) {
    auto a = sender(1), b = sender(2), c = sender(3);
    ASSERT_TRUE(feed(a.levels(7, {10})));
    ASSERT_TRUE(feed(b.levels(7, {20})));
    EXPECT_EQ(output, std::vector<std::uint8_t>{20});
    EXPECT_EQ(lastUniverse, 7);
    // Level 5 replaces 20 because priority 150 beats the default 100; levels are compared only
    // between equal priorities. That leaves c as the sole winner.
    ASSERT_TRUE(feed(c.levels(7, {5}, std::vector<std::uint8_t>{150})));
    EXPECT_EQ(output, std::vector<std::uint8_t>{5});
    EXPECT_EQ(merge.sourceCount(7), 3u);
    EXPECT_EQ(merge.universe(7)->winners, std::set<SenderId>{make_sender_id(c.tuid, 1)});
}

TEST_F(LevelMerge, OutputIsAsLongAsTheLongestSource) {
    auto a = sender(1), b = sender(2);
    feed(a.levels(7, std::vector<std::uint8_t>(12, 200)));
    std::vector<std::uint8_t> longer(24, 0);
    for (std::size_t i = 0; i < 24; ++i) longer[i] = static_cast<std::uint8_t>(i);
    feed(b.levels(7, longer));
    ASSERT_EQ(output.size(), 24u);
    // Slots 0 to 11 go to a, whose 200 beats b's 0 to 11. From slot 12 on only b has data, so its
    // own values 12 to 23 come through.
    EXPECT_EQ(output[11], 200);
    EXPECT_EQ(output[12], 12);
    EXPECT_EQ(output[23], 23);
}

TEST_F(LevelMerge, PriorityRules) {
    auto a = sender(1), b = sender(2);
    ASSERT_TRUE(feed(a.levels(7, {10, 10, 10}, std::vector<std::uint8_t>{50})));
    ASSERT_TRUE(feed(b.levels(7, {1, 1, 1}, std::vector<std::uint8_t>{60, 40})));
    // Slot 0: b (60 > 50); slot 1: a (50 > 40); slot 2: b, whose unset priorities are 100.
    EXPECT_EQ(output, (std::vector<std::uint8_t>{1, 10, 1}));

    EXPECT_FALSE(feed(a.levels(7, {10}, std::vector<std::uint8_t>{201})));
    EXPECT_FALSE(feed(a.levels(7, {10}, std::vector<std::uint8_t>{50}, false))) << "priority after level";

    // Priorities alone from a new source: accepted, nothing merged until it sends levels.
    auto c = sender(3);
    const int before = deliveries;
    EXPECT_TRUE(feed(c.levels(7, {}, std::vector<std::uint8_t>{200})));
    EXPECT_EQ(deliveries, before);
    // This packet carries no priorities, yet c wins slot 0 with level 3 over 10 and 1. The 200
    // from its earlier packet is kept for as long as the session lasts.
    EXPECT_TRUE(feed(c.levels(7, {3})));
    EXPECT_EQ(output[0], 3);
}

TEST_F(LevelMerge, ThirtyThirdSourceIsRefusedAndReported) {
    std::vector<Sender> senders;
    for (std::uint8_t i = 1; i <= 33; ++i) senders.push_back(sender(i));
    for (std::size_t i = 0; i < 32; ++i) ASSERT_TRUE(feed(senders[i].levels(7, {static_cast<std::uint8_t>(i)})));
    EXPECT_FALSE(feed(senders[32].levels(7, {255}), IPv4::fromOctets(10, 0, 0, 33)));
    // The callback gets the network address of the refused sender, which is why that packet was
    // fed from an address of its own.
    EXPECT_EQ(refusedSources, std::vector<IPv4>{IPv4::fromOctets(10, 0, 0, 33)});
    EXPECT_EQ(merge.sourceCount(7), 32u);
    // A full universe still takes updates from sources it already knows.
    EXPECT_TRUE(feed(senders[0].levels(7, {250})));
    EXPECT_EQ(output[0], 250);
}

TEST_F(LevelMerge, SyncHoldsMergesUntilTheNextSyncOrTimeout) {
    auto a = sender(1), other = sender(9);
    feed(a.levels(7, {10}));
    EXPECT_EQ(deliveries, 1);
    // Source 9 has sent no levels and so wins no slot. Were its sync accepted, a stranger could
    // hold back the output.
    EXPECT_FALSE(feed(other.sync())) << "not a winner";
    EXPECT_TRUE(feed(a.sync()));  // switches to synchronised output
    feed(a.levels(7, {20}));
    EXPECT_EQ(deliveries, 1) << "held for the next sync";
    now += 10ms;
    EXPECT_TRUE(feed(a.sync()));
    EXPECT_EQ(deliveries, 2);
    EXPECT_EQ(output[0], 20);

    feed(a.levels(7, {30}));
    // Counting from the last sync, 249 ms is still within the hold and the next millisecond
    // reaches the 250 ms limit, so the levels of 30 are released by a tick and not by a packet.
    now += 249ms;
    merge.tick(now);
    EXPECT_EQ(deliveries, 2);
    now += 1ms;
    merge.tick(now);
    EXPECT_EQ(deliveries, 3) << "250 ms without a sync releases the held merge";
    feed(a.levels(7, {40}));
    EXPECT_EQ(deliveries, 4) << "unsynchronised again";
}

TEST_F(LevelMerge, SilentSourcesExpire) {
    auto a = sender(1), b = sender(2);
    feed(a.levels(7, {10}));
    now += 1s;
    feed(b.levels(7, {20}));
    // The clock stands at 103 s: a was last heard at 100 s and expires at exactly 3 s, while b
    // from 101 s stays. The tick returns the number of sources it removed and delivers the new
    // merge.
    now += 2s;
    EXPECT_EQ(merge.tick(now), 1u);
    EXPECT_EQ(output, std::vector<std::uint8_t>{20});
    EXPECT_TRUE(lost.empty());
    now += 1s;
    EXPECT_EQ(merge.tick(now), 1u);
    EXPECT_EQ(lost, std::vector<std::uint16_t>{7});
    // Nothing is left to expire, and the loss of universe 7 must not be reported a second time.
    EXPECT_EQ(merge.tick(now + 10s), 0u);
    EXPECT_EQ(lost.size(), 1u);
}

TEST_F(LevelMerge, SecurityAndScope) {
    auto open = sender(1);
    open.mode = SecurityMode::Open;
    EXPECT_FALSE(feed(open.levels(7, {1})));
    auto wrongKey = sender(2);
    wrongKey.key = role_key(KeyRole::Citizen);
    EXPECT_FALSE(feed(wrongKey.levels(7, {1})));
    auto otherScope = sender(3);
    otherScope.scope = "stage";
    EXPECT_FALSE(feed(otherScope.levels(7, {1})));
    auto replayed = sender(4);
    const auto packet = replayed.levels(7, {1});
    // The same datagram is accepted once and refused the second time, so a failed repeat is due to
    // replay protection and not to the packet's content.
    EXPECT_TRUE(feed(packet));
    EXPECT_FALSE(feed(packet));
    EXPECT_FALSE(feed(sender(5).levels(8, {1}))) << "not subscribed";

    merge.configure(SecurityMode::Open, {}, {"local"});
    EXPECT_EQ(merge.sourceCount(7), 0u) << "reconfiguring drops the sources";
    EXPECT_TRUE(feed(open.levels(7, {1})));
    // A properly keyed secure packet is still refused once the receiver is in open mode.
    EXPECT_FALSE(feed(sender(6).levels(7, {1})));

    merge.configure(SecurityMode::Open, {}, {});
    EXPECT_FALSE(feed(open.levels(7, {1}))) << "no scopes, nothing accepted";
}

TEST_F(LevelMerge, SubscriptionRangeAndSessionRestart) {
    EXPECT_FALSE(merge.subscribe(0));
    EXPECT_FALSE(merge.subscribe(64000));
    // The accepted range ends at 63999; 0 and 64000 are just outside it.
    EXPECT_TRUE(merge.subscribe(63999));

    auto a = sender(1);
    feed(a.levels(7, {10, 10}, std::vector<std::uint8_t>{150}));
    auto b = sender(2);
    feed(b.levels(7, {20, 20}));
    EXPECT_EQ(output, (std::vector<std::uint8_t>{10, 10}));
    // At priority 150 a would keep slot 0 with its new level 5. Back at 100 it loses to b's 20
    // there, and slot 1 is b's too, since a's new session sent one slot only.
    a.session = 2;
    a.sequence = 0;
    feed(a.levels(7, {5}));  // new session: priorities back to 100, levels from scratch
    EXPECT_EQ(output, (std::vector<std::uint8_t>{20, 20}));
    EXPECT_TRUE(merge.unsubscribe(7));
    EXPECT_FALSE(merge.unsubscribe(7));
}

}  // namespace
}  // namespace signet
