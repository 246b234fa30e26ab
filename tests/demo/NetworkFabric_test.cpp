// The simulated network: who receives what (unicast, broadcast, multicast, offline links), the seeded
// loss and jitter, the latency on a manual steady clock, the queue order and the queue cap, and the
// Art-Net DMX that reaches a device only on its own universes.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "artnet/ArtNetPackets.h"
#include "demo/DemoNetworkLink.h"
#include "demo/NetworkFabric.h"

using namespace demo;

namespace {

// The text must be a valid address, because the parse result is dereferenced without a check. Use
// it with literals only.
IPv4 fabricIp(const char* text) { return *IPv4::tryParse(text); }

// Three bytes are too short to count as Art-Net DMX, so the universe filter does not affect the
// tests that send this.
const std::vector<uint8_t> kPayload{1, 2, 3};

class NetworkFabricTest : public ::testing::Test {
protected:
    NetworkFabricTest()
        : a("a", fabricIp("10.42.0.1"), fabricIp("255.255.255.0"), DemoNetworkLink::macForIndex(1), 1),
          b("b", fabricIp("10.42.0.2"), fabricIp("255.255.255.0"), DemoNetworkLink::macForIndex(2), 2),
          c("c", fabricIp("10.42.0.3"), fabricIp("255.255.255.0"), DemoNetworkLink::macForIndex(3), 3),
          noMask("d", fabricIp("10.42.0.4"), fabricIp("0.0.0.0"), DemoNetworkLink::macForIndex(4), 4),
          fabric(clock) {}

    // Returns the number of endpoints that queued the datagram, which is not yet the number that
    // were handed it: that takes a pump(). The source port stays 6454 whatever the destination
    // port.
    size_t send(NetworkEndpoint* from, const char* to, uint16_t port = 6454) {
        return fabric.deliver(from, from ? from->ipAddress() : IPv4{}, 6454, fabricIp(to), port, kPayload);
    }

    // The order matters: members are built from top to bottom and destroyed in reverse. The clock
    // must exist before the fabric that is built on it, and the fabric goes before the links its
    // endpoints were registered with.
    DemoNetworkLink a, b, c, noMask;
    ManualSteadyTimeSource clock;
    NetworkFabric fabric;
};

TEST_F(NetworkFabricTest, SamePortAndAddressIsInUse) {
    // A different link object with the address of link a: the clash is decided by address and
    // port, not by the identity of the link.
    DemoNetworkLink twin("twin", fabricIp("10.42.0.1"), fabricIp("255.255.255.0"), DemoNetworkLink::macForIndex(9), 9);
    ASSERT_NE(fabric.registerEndpoint(&a, 6454), nullptr);
    EXPECT_EQ(fabric.registerEndpoint(&twin, 6454), nullptr);
    EXPECT_NE(fabric.registerEndpoint(&twin, 6455), nullptr);
    // An endpoint may have no link. It does not clash with link a on the same port, but a second
    // one without a link on that port does.
    EXPECT_NE(fabric.registerEndpoint(nullptr, 6454), nullptr);
    EXPECT_EQ(fabric.registerEndpoint(nullptr, 6454), nullptr);
    // Refused registrations leave nothing behind. The three that count are a on 6454, twin on 6455
    // and the one without a link on 6454.
    EXPECT_EQ(fabric.endpointCount(), 3u);
}

TEST_F(NetworkFabricTest, UnicastAndBroadcastTargets) {
    NetworkEndpoint* ea = fabric.registerEndpoint(&a, 6454);
    NetworkEndpoint* eb = fabric.registerEndpoint(&b, 6454);
    NetworkEndpoint* ec = fabric.registerEndpoint(&c, 6454);
    NetworkEndpoint* ed = fabric.registerEndpoint(&noMask, 6454);
    // Same link as eb but another port. Each send below goes to port 6454, so this endpoint must
    // stay empty even when link b is addressed.
    NetworkEndpoint* otherPort = fabric.registerEndpoint(&b, 5568);

    struct Case {
        const char* destination;
        std::vector<NetworkEndpoint*> receivers;
    };
    const std::vector<Case> cases = {
        {"10.42.0.1", {ea}},               // to itself
        {"10.42.0.2", {eb}},               // unicast
        {"255.255.255.255", {eb, ec, ed}}, // limited broadcast: everyone but the sender
        {"10.42.0.255", {eb, ec}},         // directed broadcast: not the sender, not a link with mask 0
        {"10.42.0.77", {}},                // nobody
    };
    for (const Case& test : cases) {
        for (NetworkEndpoint* e : {ea, eb, ec, ed, otherPort}) {
            // With no receiver, pump() throws the due datagrams away, so each case starts with
            // empty queues. The loop ends because there is no latency here: a datagram not yet due
            // would stay pending for good, as nothing moves the manual clock.
            e->setReceiver({});
            while (e->pending()) e->pump();
        }
        const size_t queued = send(ea, test.destination);
        EXPECT_EQ(queued, test.receivers.size()) << test.destination;
        for (NetworkEndpoint* e : {ea, eb, ec, ed, otherPort}) {
            // Checking each endpoint, and not just the total, catches a datagram that went to the
            // right number of wrong receivers.
            const bool expected = std::find(test.receivers.begin(), test.receivers.end(), e) != test.receivers.end();
            EXPECT_EQ(e->pending(), expected ? 1u : 0u) << test.destination << " at " << e->ipAddress().toString();
        }
    }
}

TEST_F(NetworkFabricTest, MulticastReachesExactlyTheMembersSenderIncluded) {
    const IPv4 group = fabricIp("239.255.0.1");
    NetworkEndpoint* ea = fabric.registerEndpoint(&a, 5568);
    NetworkEndpoint* eb = fabric.registerEndpoint(&b, 5568);
    NetworkEndpoint* ec = fabric.registerEndpoint(&c, 5568);
    ea->subscribeMulticast(group);
    eb->subscribeMulticast(group);
    eb->subscribeMulticast(group);  // idempotent
    // The sender is a member and gets its own copy, unlike with a broadcast. Subscribing b twice
    // still gives it one copy, so the total is 2.
    EXPECT_EQ(fabric.deliver(ea, a.getIpAddress(), 5568, group, 5568, kPayload), 2u);
    EXPECT_EQ(ea->pending(), 1u);
    EXPECT_EQ(eb->pending(), 1u);
    EXPECT_EQ(ec->pending(), 0u);
    eb->unsubscribeMulticast(group);
    EXPECT_FALSE(eb->isSubscribed(group));
    // Link c is not a member, yet it can send to the group. After b has left, only a receives.
    EXPECT_EQ(fabric.deliver(ec, c.getIpAddress(), 5568, group, 5568, kPayload), 1u);
}

TEST_F(NetworkFabricTest, OfflineLinkNeitherSendsNorReceives) {
    NetworkEndpoint* ea = fabric.registerEndpoint(&a, 6454);
    NetworkEndpoint* eb = fabric.registerEndpoint(&b, 6454);
    // The state belongs to the link, not to an endpoint, and works in both directions: b can
    // neither send to a nor be reached by unicast or broadcast.
    fabric.setLinkOffline(&b, true);
    EXPECT_TRUE(fabric.isLinkOffline(&b));
    EXPECT_FALSE(fabric.isLinkOffline(nullptr));
    EXPECT_EQ(send(eb, "10.42.0.1"), 0u);
    EXPECT_EQ(send(ea, "10.42.0.2"), 0u);
    EXPECT_EQ(send(ea, "255.255.255.255"), 0u);
    // Datagrams sent while the link is down are not kept for later, so the sends after it comes
    // back deliver only themselves.
    EXPECT_EQ(ea->pending() + eb->pending(), 0u);
    fabric.setLinkOffline(&b, false);
    EXPECT_EQ(send(eb, "10.42.0.1"), 1u);
    EXPECT_EQ(send(ea, "10.42.0.2"), 1u);
}

TEST_F(NetworkFabricTest, LatencyHoldsDatagramsOnTheSteadyClock) {
    NetworkEndpoint* ea = fabric.registerEndpoint(&a, 6454);
    NetworkEndpoint* eb = fabric.registerEndpoint(&b, 6454);
    std::vector<Datagram> received;
    // The receiver gets a mutable reference and may move the datagram out of it.
    eb->setReceiver([&](Datagram& datagram) { received.push_back(std::move(datagram)); });
    // The fields are latency and jitter in microseconds, then the loss ratio: here 5 ms with no
    // jitter and no loss.
    fabric.setConditions({5000, 0, 0});
    ASSERT_EQ(send(ea, "10.42.0.2"), 1u);
    // One microsecond before the due time nothing is handed over. At exactly 5000 the datagram is
    // due, so the comparison includes the due time itself.
    clock.advance(std::chrono::microseconds(4999));
    EXPECT_EQ(eb->pump(), 0u);
    clock.advance(std::chrono::microseconds(1));
    EXPECT_EQ(eb->pump(), 1u);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].sourceIp, a.getIpAddress());
    EXPECT_EQ(received[0].destinationIp, b.getIpAddress());
    EXPECT_EQ(received[0].sourcePort, 6454);
    EXPECT_EQ(received[0].destinationPort, 6454);
    EXPECT_EQ(received[0].payload, kPayload);
}

TEST_F(NetworkFabricTest, LaterDueDatagramInFrontHoldsBackTheQueue) {
    NetworkEndpoint* eb = fabric.registerEndpoint(&b, 6454);
    int received = 0;
    eb->setReceiver([&](Datagram&) { ++received; });
    const auto now = clock.now();
    // The first datagram is due at 10 ms, the second at 1 ms. At 5 ms the second is due, but
    // pump() stops at the front of the queue, which is not. At 10 ms both leave, in the order they
    // were queued.
    eb->enqueue(Datagram{}, now + std::chrono::milliseconds(10));
    eb->enqueue(Datagram{}, now + std::chrono::milliseconds(1));
    clock.advance(std::chrono::milliseconds(5));
    EXPECT_EQ(eb->pump(), 0u);
    clock.advance(std::chrono::milliseconds(5));
    EXPECT_EQ(eb->pump(), 2u);
    EXPECT_EQ(received, 2);
}

TEST_F(NetworkFabricTest, PumpWithoutReceiverDiscardsDueDatagrams) {
    NetworkEndpoint* ea = fabric.registerEndpoint(&a, 6454);
    NetworkEndpoint* eb = fabric.registerEndpoint(&b, 6454);
    send(ea, "10.42.0.2");
    send(ea, "10.42.0.2");
    // The return value counts only datagrams handed to a receiver. Discarded ones leave the queue
    // but add nothing, so code that drains a queue must look at pending() and not at this result.
    EXPECT_EQ(eb->pump(), 0u);
    EXPECT_EQ(eb->pending(), 0u);
}

// The loss and jitter draws follow one mt19937 seeded 0x4B4F5256: per target the loss draw (two 32-bit
// outputs), then the jitter draw.
TEST_F(NetworkFabricTest, LossAndJitterFollowTheSeededDraws) {
    NetworkEndpoint* ea = fabric.registerEndpoint(&a, 6454);
    NetworkEndpoint* eb = fabric.registerEndpoint(&b, 6454);
    std::vector<int64_t> delays;
    // The clock stands still during all 200 sends, so this one start time serves for every delay.
    const auto sent = clock.now();
    eb->setReceiver([&](Datagram&) {
        delays.push_back(std::chrono::duration_cast<std::chrono::microseconds>(clock.now() - sent).count());
    });
    const NetworkConditions conditions{100, 50, 0.5};
    fabric.setConditions(conditions);
    EXPECT_EQ(fabric.conditions().jitter, 50);

    // This generator has to use up the same outputs in the same order as the fabric. One draw too
    // many or too few would shift every later result.
    std::mt19937 reference(0x4B4F5256);
    std::vector<int64_t> expected;
    size_t queued = 0;
    for (int i = 0; i < 200; ++i) {
        queued += send(ea, "10.42.0.2");
        // The two outputs are taken in separate statements because the order of two calls inside
        // one expression is not fixed. The first is the low half. Dividing the 64-bit number by
        // 2^64 scales it to the range from 0 to 1.
        const uint64_t low = reference();
        const uint64_t high = reference();
        const double u = double((high << 32) | low) / 18446744073709551616.0;
        // A datagram is lost when the draw is below the ratio: with 0.5, a draw of 0.3 loses it
        // and 0.7 lets it pass. A lost one makes no jitter draw, so the skip must come before the
        // distribution is used.
        if (conditions.lossRatio > u) continue;
        // The same distribution over int64_t as in the fabric is needed, since the standard does
        // not fix how many outputs it takes or how it maps them. Both ends count, so delays run
        // from 100 to 150.
        expected.push_back(100 + std::uniform_int_distribution<int64_t>(0, 50)(reference));
    }
    EXPECT_EQ(queued, expected.size());
    // About 100 of the 200 should pass. The wide bounds make sure that loss really happened and
    // did not take everything.
    EXPECT_GT(queued, 50u);
    EXPECT_LT(queued, 150u);
    // Step the clock a microsecond at a time; the queue keeps sending order, so a datagram is handed over
    // once it and every one before it are due.
    std::vector<int64_t> expectedHandover;
    int64_t latest = 0;
    // A running maximum: delays of 120, 105 and 140 are handed over at 120, 120 and 140, because
    // the second waits behind the first.
    for (int64_t delay : expected) expectedHandover.push_back(latest = std::max(latest, delay));
    // The pump comes before the advance, so step equals the microseconds since sending. The last
    // step, 150, is the longest possible delay, 100 + 50, so no datagram is left in the queue.
    for (int step = 0; step <= 150; ++step) {
        eb->pump();
        clock.advance(std::chrono::microseconds(1));
    }
    EXPECT_EQ(delays, expectedHandover);
}

TEST_F(NetworkFabricTest, TotalLossDeliversNothingAndZeroLossDrawsNothing) {
    NetworkEndpoint* ea = fabric.registerEndpoint(&a, 6454);
    fabric.registerEndpoint(&b, 6454);
    // Draws lie below 1, so a ratio of 1.0 loses every datagram.
    fabric.setConditions({0, 0, 1.0});
    for (int i = 0; i < 50; ++i) EXPECT_EQ(send(ea, "10.42.0.2"), 0u);

    // With no loss and no jitter the generator is untouched: the first lossy delivery afterwards makes the
    // very first draws of the seed.
    NetworkFabric fresh(clock);
    // Links a and b are already registered with the other fabric. Each fabric keeps its own
    // endpoints and its own generator, so this is not a clash and the seed starts afresh.
    NetworkEndpoint* fa = fresh.registerEndpoint(&a, 6454);
    NetworkEndpoint* fb = fresh.registerEndpoint(&b, 6454);
    // If any of these 20 deliveries made a draw, the first output of the seed would be gone before
    // the lossy delivery below.
    for (int i = 0; i < 20; ++i) fresh.deliver(fa, a.getIpAddress(), 6454, b.getIpAddress(), 6454, kPayload);
    EXPECT_EQ(fb->pending(), 20u);
    std::mt19937 reference(0x4B4F5256);
    const uint64_t low = reference();
    const uint64_t high = reference();
    const double u = double((high << 32) | low) / 18446744073709551616.0;
    // The ratio lies just above u, the value computed from the first two outputs of the seed, so a
    // fabric that makes that same draw loses the datagram.
    fresh.setConditions({0, 0, u + 1e-9});  // drops exactly when the draw is the seed's first
    EXPECT_EQ(fresh.deliver(fa, a.getIpAddress(), 6454, b.getIpAddress(), 6454, kPayload), 0u);
}

TEST_F(NetworkFabricTest, FullQueueDropsAndCounts) {
    NetworkEndpoint* ea = fabric.registerEndpoint(&a, 6454);
    NetworkEndpoint* eb = fabric.registerEndpoint(&b, 6454);
    // Nothing is pumped in this loop, so the queue fills up to its limit and each send is still
    // accepted.
    for (size_t i = 0; i < NetworkEndpoint::kQueueLimit; ++i) ASSERT_EQ(send(ea, "10.42.0.2"), 1u);
    // A full queue refuses the new datagram and keeps the old ones. The sender sees 0, and the
    // receiving endpoint counts the refusal.
    EXPECT_EQ(send(ea, "10.42.0.2"), 0u);
    EXPECT_EQ(send(ea, "10.42.0.2"), 0u);
    EXPECT_EQ(eb->pending(), NetworkEndpoint::kQueueLimit);
    EXPECT_EQ(eb->droppedCount(), 2u);
    // Without a receiver this discards everything that is due, which makes room for the next send.
    eb->pump();
    EXPECT_EQ(send(ea, "10.42.0.2"), 1u);
}

TEST_F(NetworkFabricTest, TapSeesEachDeliveredDatagramOnce) {
    NetworkEndpoint* ea = fabric.registerEndpoint(&a, 6454);
    fabric.registerEndpoint(&b, 6454);
    fabric.registerEndpoint(&c, 6454);
    std::vector<Datagram> tapped;
    // The tap is called during the delivery, without any pump, and once per send instead of once
    // per receiver. It sees the destination as it was sent, here the broadcast address and not
    // that of a receiver.
    fabric.setTap([&](const Datagram& datagram) { tapped.push_back(datagram); });
    send(ea, "255.255.255.255");   // two copies, one tap call
    send(ea, "10.42.0.99");        // nobody: not tapped
    ASSERT_EQ(tapped.size(), 1u);
    EXPECT_EQ(tapped[0].destinationIp, fabricIp("255.255.255.255"));
    EXPECT_EQ(tapped[0].payload, kPayload);
}

TEST_F(NetworkFabricTest, ABroadcastCopiesItsBytesOncePerSend) {
    // A venue's broadcast reaches hundreds of endpoints: each target (and the tap) shares the one copy
    // the send made, which outlives the sender's buffer.
    NetworkEndpoint* ea = fabric.registerEndpoint(&a, 6454);
    NetworkEndpoint* eb = fabric.registerEndpoint(&b, 6454);
    NetworkEndpoint* ec = fabric.registerEndpoint(&c, 6454);
    std::vector<Datagram> received, tapped;
    // Copying a Datagram copies a handle to the bytes and not the bytes themselves. The pointer
    // comparisons below depend on this.
    eb->setReceiver([&](Datagram& datagram) { received.push_back(datagram); });
    ec->setReceiver([&](Datagram& datagram) { received.push_back(datagram); });
    fabric.setTap([&](const Datagram& datagram) { tapped.push_back(datagram); });
    {
        std::vector<uint8_t> sent = kPayload;
        ASSERT_EQ(fabric.deliver(ea, a.getIpAddress(), 6454, fabricIp("10.42.0.255"), 6454, sent), 2u);
        // Overwriting the buffer after the send, and then leaving its scope, shows that the queued
        // datagrams no longer refer to it.
        std::fill(sent.begin(), sent.end(), uint8_t{0});
    }
    ASSERT_EQ(eb->pump() + ec->pump(), 2u);
    ASSERT_EQ(received.size(), 2u);
    ASSERT_EQ(tapped.size(), 1u);
    EXPECT_EQ(received[0].payload, kPayload);
    // Equal addresses and not just equal contents: both receivers and the tap hold the same single
    // copy.
    EXPECT_EQ(received[0].payload.data(), received[1].payload.data());
    EXPECT_EQ(received[0].payload.data(), tapped[0].payload.data());
    // A later send has its own bytes.
    ASSERT_EQ(send(ea, "10.42.0.2"), 1u);
    ASSERT_EQ(eb->pump(), 1u);
    ASSERT_EQ(received.size(), 3u);
    // The earlier datagrams are still held in received, so their memory cannot have been reused
    // and a different address really means a separate copy.
    EXPECT_NE(received[2].payload.data(), received[0].payload.data());
}

TEST_F(NetworkFabricTest, AUnicastLooksOnlyAtTheEndpointsOfItsAddress) {
    // A venue has hundreds of endpoints on one port; a unicast (a reply to the server) must not walk
    // them all, and must still follow a link whose address moves.
    NetworkEndpoint* ea = fabric.registerEndpoint(&a, 6454);
    NetworkEndpoint* eb = fabric.registerEndpoint(&b, 6454);
    // Endpoints are registered with a pointer to their link. Holding the links by unique_ptr keeps
    // those pointers valid while the vector grows.
    std::vector<std::unique_ptr<DemoNetworkLink>> crowd;
    for (uint32_t i = 0; i < 50; ++i) {
        crowd.push_back(std::make_unique<DemoNetworkLink>("n" + std::to_string(i), IPv4{fabricIp("10.42.0.100").value + i},
                                                          fabricIp("255.255.255.0"), DemoNetworkLink::macForIndex(20 + i),
                                                          20 + i));
        ASSERT_NE(fabric.registerEndpoint(crowd.back().get(), 6454), nullptr);
    }
    // The counter only adds up, so the test compares the difference over two sends. Looking at one
    // endpoint per send allows 2, whereas a walk over all 52 would give more than 100.
    const uint64_t before = fabric.endpointsLookedAt();
    EXPECT_EQ(send(ea, "10.42.0.2"), 1u);
    EXPECT_EQ(send(ea, "10.42.0.200"), 0u);
    EXPECT_LE(fabric.endpointsLookedAt() - before, 2u);
    EXPECT_EQ(eb->pending(), 1u);

    // The address changes after registration, and the lookup must follow: the old address reaches
    // nobody and the new one reaches b. The datagram queued before the move stays, so 2 are
    // pending.
    b.setIpAddress(fabricIp("10.42.0.77"));
    EXPECT_EQ(send(ea, "10.42.0.2"), 0u);
    EXPECT_EQ(send(ea, "10.42.0.77"), 1u);
    EXPECT_EQ(eb->pending(), 2u);
    // The directed broadcast still reaches every other endpoint of the subnet (not the sender).
    EXPECT_EQ(send(ea, "10.42.0.255"), 51u);
    b.setSubnetMask(fabricIp("255.255.0.0"));
    EXPECT_EQ(send(ea, "10.42.0.255"), 50u);
    EXPECT_EQ(send(ea, "10.42.255.255"), 1u);
}

TEST_F(NetworkFabricTest, UnregisterDropsQueueAndIgnoresUnknown) {
    NetworkEndpoint* ea = fabric.registerEndpoint(&a, 6454);
    NetworkEndpoint* eb = fabric.registerEndpoint(&b, 6454);
    send(ea, "10.42.0.2");
    fabric.unregisterEndpoint(eb);
    // Built directly and never registered with the fabric. Unregistering it must change nothing,
    // so the count stays at 1 for ea.
    NetworkEndpoint stray(&c, 6454);
    fabric.unregisterEndpoint(&stray);
    EXPECT_EQ(fabric.endpointCount(), 1u);
    // Link b still exists and has its address, but without a registered endpoint nobody receives
    // there.
    EXPECT_EQ(send(ea, "10.42.0.2"), 0u);
}

// Copies only the first wireLength() bytes, the part that goes on the network, and not the whole
// buffer of the packet.
template <class Packet>
std::vector<uint8_t> wireOf(const Packet& packet) {
    return std::vector<uint8_t>(packet.bytes.begin(), packet.bytes.begin() + packet.wireLength());
}

// A full ArtDmx for one Port-Address with 512 equal levels. The levels do not matter here, since
// the filter looks at the address.
std::vector<uint8_t> artDmx(uint16_t portAddress) {
    const std::vector<uint8_t> levels(512, 9);
    return wireOf(ArtDmxMembers(1, 0, portAddress, levels));
}

// A device link told its Port-Addresses gets each ArtDmx of those and none of any other; a link never
// told gets every one; other Art-Net datagrams, and what is too short to be DMX, reach everyone as
// before. A new list applies to the next datagram, and a cleared link gets everything again.
TEST_F(NetworkFabricTest, ArtDmxReachesOnlyTheLinksOfItsUniverse) {
    NetworkEndpoint* server = fabric.registerEndpoint(&a, 6454);
    NetworkEndpoint* nodeB = fabric.registerEndpoint(&b, 6454);
    NetworkEndpoint* nodeC = fabric.registerEndpoint(&c, 6454);
    NetworkEndpoint* open = fabric.registerEndpoint(&noMask, 6454);
    // This endpoint is on link b, whose list lacks universe 6, yet the row with another port
    // expects it to get universe 6: the filter applies to the Art-Net port 6454 only.
    NetworkEndpoint* otherPortB = fabric.registerEndpoint(&b, 6455);
    const std::vector<NetworkEndpoint*> all{server, nodeB, nodeC, open, otherPortB};
    // 0x0123 lies in net 1, sub-net 2, universe 3. The filter must compare the whole Port-Address,
    // not just its low byte.
    const std::vector<uint16_t> portsB{5, 0x0123}, portsC{6}, movedC{7};
    // Only b and c are given a list. noMask has none and so stays open to every universe.
    fabric.setArtDmxUniverses(&b, portsB);
    fabric.setArtDmxUniverses(&c, portsC);

    std::vector<uint8_t> shortDmx = artDmx(6);
    // One byte short of the header. The datagram still starts like an ArtDmx for universe 6, but
    // it must go to b and c alike, as if it were not DMX.
    shortDmx.resize(ArtDmxMembers::kHeaderSize - 1);
    // The rows depend on their order: what a before step changes stays in force for the rows after
    // it. Link c moves to universe 7 in one row, and the next relies on it no longer getting
    // universe 6.
    struct Case {
        const char* what;
        std::function<void()> before;
        std::vector<uint8_t> payload;
        const char* destination;
        uint16_t port;
        std::vector<NetworkEndpoint*> receivers;
    };
    const std::vector<Case> cases = {
        {"own universe", {}, artDmx(5), "255.255.255.255", 6454, {nodeB, open}},
        {"own universe in another net", {}, artDmx(0x0123), "255.255.255.255", 6454, {nodeB, open}},
        {"the other node's universe", {}, artDmx(6), "255.255.255.255", 6454, {nodeC, open}},
        {"nobody's universe", {}, artDmx(7), "255.255.255.255", 6454, {open}},
        {"unicast off the universe", {}, artDmx(6), "10.42.0.2", 6454, {}},
        {"unicast on the universe", {}, artDmx(5), "10.42.0.2", 6454, {nodeB}},
        {"not DMX", {}, wireOf(ArtPollMembers()), "255.255.255.255", 6454, {nodeB, nodeC, open}},
        {"too short for DMX", {}, shortDmx, "255.255.255.255", 6454, {nodeB, nodeC, open}},
        {"another port", {}, artDmx(6), "255.255.255.255", 6455, {otherPortB}},
        {"moved", [&] { fabric.setArtDmxUniverses(&c, movedC); }, artDmx(7), "255.255.255.255", 6454, {nodeC, open}},
        {"moved away", {}, artDmx(6), "255.255.255.255", 6454, {open}},
        {"cleared", [&] { fabric.clearArtDmxUniverses(&b); }, artDmx(6), "255.255.255.255", 6454, {nodeB, open}},
    };
    // Each row sends three times, so the first datagram after a change and the ones that follow
    // must be filtered alike.
    constexpr size_t kRepeats = 3;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // Most rows leave the step empty, and calling an empty std::function throws.
        if (test.before) test.before();
        for (NetworkEndpoint* e : all) {
            e->setReceiver({});
            while (e->pending()) e->pump();
        }
        for (size_t i = 0; i < kRepeats; ++i)
            EXPECT_EQ(fabric.deliver(server, server->ipAddress(), 6454, fabricIp(test.destination), test.port,
                                     test.payload),
                      test.receivers.size());
        for (NetworkEndpoint* e : all) {
            const bool expected = std::find(test.receivers.begin(), test.receivers.end(), e) != test.receivers.end();
            // A receiver must hold all three copies and everyone else none. The port is printed as
            // well because two of the endpoints share the address of link b.
            EXPECT_EQ(e->pending(), expected ? kRepeats : 0u) << e->ipAddress().toString() << ":" << e->port();
        }
    }
}

}  // namespace
