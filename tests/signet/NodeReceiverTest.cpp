// Node receiver: sequence numbers, TUID matching and the poll path.
#include <gtest/gtest.h>

#include "NodeReceiverFixture.h"
#include "signet/PacketSecurity.h"

namespace signet {
namespace {

using namespace signet::test;

using NodeReceiverPoll = NodeReceiverFixture;

// A TUID is compared as one big number, and both ends of the range belong to it.
TEST(SignetNodeMatcher, RangesAreInclusiveAndFirstByteMostSignificant) {
    const Tuid low = hex_array<6>("100000000000");
    const Tuid high = hex_array<6>("2000000000FF");
    // 1FFFFFFFFFFF is inside although most of its bytes exceed those of the upper end, which rules
    // out a comparison byte by byte. 0100000000FF is outside, but would count as inside if the
    // last byte were the most significant.
    struct Case {
        const char* tuid;
        bool inside;
    } cases[] = {{"100000000000", true},  {"2000000000FF", true},  {"0FFFFFFFFFFF", false},
                 {"200000000100", false}, {"1FFFFFFFFFFF", true}, {"0100000000FF", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(NodeMatcher::isTuidInRange(hex_array<6>(c.tuid), low, high), c.inside) << c.tuid;
    }
    NodeConfig config = standard_config();
    // Lower and upper end are both the node's TUID, so the range holds just this node. Endpoint
    // 0xFFFF matches the root and endpoint 1 alike.
    PollRequestInfo poll{MANAGER_TUID, 0, NODE_TUID, NODE_TUID, 0xFFFF, QueryLevel::Heartbeat};
    EXPECT_TRUE(NodeMatcher::shouldRespondToPoll(config, poll, 0));
    EXPECT_TRUE(NodeMatcher::shouldRespondToPoll(config, poll, 1));
    poll.endpoint = 1;
    EXPECT_FALSE(NodeMatcher::shouldRespondToPoll(config, poll, 0));
}

TEST_F(NodeReceiverPoll, ExactPollGetsRootThenEndpointReply) {
    const auto results = toPoll(manager.pollNode());
    ASSERT_EQ(results.size(), 2u);
    const auto root = parse_packet(results[0].packet.datagram);
    const auto ep = parse_packet(results[1].packet.datagram);
    EXPECT_EQ(root->uri, build_node_uri({NODE_TUID, 0}, "local"));
    EXPECT_EQ(ep->uri, build_node_uri({NODE_TUID, 1}, "local"));
    EXPECT_TRUE(verify_packet_hmac(*root, keys.citizen));
    EXPECT_EQ(root->security.sessionId, 5u);
    // The root reply takes 11 and the endpoint reply 12: one number for each packet, in sending
    // order.
    EXPECT_EQ(root->security.sequence, 11u);
    EXPECT_EQ(ep->security.sequence, 12u);
    EXPECT_EQ(results[0].request.tuid_low, NODE_TUID);
}

TEST_F(NodeReceiverPoll, EndpointSelection) {
    EXPECT_TRUE(toPoll(manager.pollNode(5)).empty());
    EXPECT_EQ(toPoll(manager.pollNode(0)).size(), 1u);
    EXPECT_EQ(toPoll(manager.pollNode(1)).size(), 1u);
    // The range starts at zero, so no answer means that the node's TUID lies above its upper end.
    // The full range on the next line gets both replies.
    EXPECT_TRUE(toPoll(manager.poll(hex_array<6>("000000000000"), hex_array<6>("7FF7A1B2C3D3"))).empty());
    EXPECT_EQ(toPoll(manager.poll(hex_array<6>("000000000000"), hex_array<6>("FFFFFFFFFFFF"))).size(), 2u);

    auto root = standard_root();
    // With this role alone the endpoint has no reply of its own, and a poll for all endpoints gets
    // the root reply.
    root.roleCapability = ROLE_VISUALISER;
    makeReceiver(standard_config(), root);
    const auto results = toPoll(manager.pollNode());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].packet.uri, build_node_uri({NODE_TUID, 0}, "local"));
}

TEST_F(NodeReceiverPoll, ForgedAndReplayedPollsRaiseSecurityEvents) {
    auto forged = manager.pollNode();
    forged.datagram[forged.datagram.size() - 1] ^= 0x01;  // the payload no longer matches the HMAC
    EXPECT_TRUE(toPoll(forged).empty());
    EXPECT_EQ(receiver->securityEventCount(SECURITY_EVENT_HMAC_FAILURE), 1u);

    // The same datagram is delivered twice. Its HMAC is valid both times, so the second refusal
    // comes from the sequence number.
    const auto poll = manager.pollNode();
    EXPECT_EQ(toPoll(poll).size(), 2u);
    EXPECT_TRUE(toPoll(poll).empty());
    EXPECT_EQ(receiver->securityEventCount(SECURITY_EVENT_REPLAYED_SEQUENCE), 1u);

    // Going back to session 0 is reported under its own code, apart from a replay within a
    // session.
    manager.session = 0;
    EXPECT_TRUE(toPoll(manager.pollNode()).empty());
    EXPECT_EQ(receiver->securityEventCount(SECURITY_EVENT_STALE_SESSION), 1u);

    // The clock stands still in this test, yet all three reports go out, as each has a different
    // code.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].second.event, SECURITY_EVENT_HMAC_FAILURE);
    EXPECT_EQ(events[1].second.event, SECURITY_EVENT_REPLAYED_SEQUENCE);
    const auto report = parse_packet(events[1].first.datagram);
    EXPECT_TRUE(verify_packet_hmac(*report, keys.citizen));
    const auto info = parse_tid_dg_security_event(report->tlvs.at(0).value);
    EXPECT_EQ(info->address_family, ADDRESS_FAMILY_IPV4);
    EXPECT_EQ(info->address[0], 10);
    EXPECT_EQ(info->address[3], 9);
}

TEST_F(NodeReceiverPoll, SecurityModeMustMatch) {
    manager.mode = SecurityMode::Open;
    // The receiver is in secure mode and drops an open poll; further down it is the other way
    // round.
    EXPECT_TRUE(toPoll(manager.pollNode()).empty());
    auto config = standard_config();
    config.securityMode = SecurityMode::Open;
    makeReceiver(config);
    EXPECT_EQ(toPoll(manager.pollNode()).size(), 2u);
    // In open mode replies carry sequence 0, even on the second poll.
    EXPECT_EQ(toPoll(manager.pollNode()).front().packet.security.sequence, 0u);
    manager.mode = SecurityMode::Secure;
    EXPECT_TRUE(toPoll(manager.pollNode()).empty());
    // A mode mismatch is not taken for a failed HMAC. The count belongs to the receiver made above
    // for open mode.
    EXPECT_EQ(receiver->securityEventCount(SECURITY_EVENT_HMAC_FAILURE), 0u);
}

TEST_F(NodeReceiverPoll, SequenceExhaustionAdvancesTheSession) {
    auto config = standard_config();
    // The last 32-bit value, so the next number needs a new session.
    config.sequenceNumber = 0xFFFFFFFF;
    makeReceiver(config);
    std::vector<std::uint32_t> stored;
    receiver->persistSessionId = [&](std::uint32_t session) {
        stored.push_back(session);
        return true;
    };
    // The count starts again at 1, not 0, and the session goes from 5 to 6. The new id is passed
    // to the store, so that a restart does not use it again.
    EXPECT_EQ(receiver->nextSequenceNumber(), 1u);
    EXPECT_EQ(receiver->config.sessionId, 6u);
    EXPECT_EQ(stored, std::vector<std::uint32_t>{6});

    config.sequenceNumber = 0xFFFFFFFF;
    makeReceiver(config);
    // If the new session id cannot be stored, the node stays in session 5 and gives out no number.
    // It then keeps silent, since a packet with a reused number would look like a replay.
    receiver->persistSessionId = [](std::uint32_t) { return false; };
    EXPECT_FALSE(receiver->nextSequenceNumber());
    EXPECT_TRUE(toPoll(manager.pollNode()).empty()) << "no sequence number, no packet";
    EXPECT_EQ(receiver->config.sessionId, 5u);

    // Session and sequence are both at their highest value, and no number is given out.
    config.sessionId = 0xFFFFFFFF;
    makeReceiver(config);
    EXPECT_FALSE(receiver->nextSequenceNumber());
}

TEST_F(NodeReceiverPoll, UnicastPollOnTheNewAddressConfirmsANetworkChange) {
    // Apply a static address change through a SET and its completion.
    const IPv4 newAddress = IPv4::fromOctets(10, 0, 0, 50);
    const auto result = toManager(manager.command({{TID_NW_IPV4_MODE, {0}},
                                                   set_ipv4(TID_NW_IPV4_ADDRESS, newAddress),
                                                   set_ipv4(TID_NW_IPV4_NETMASK, IPv4::fromOctets(255, 255, 255, 0)),
                                                   set_ipv4(TID_NW_IPV4_GATEWAY, IPv4::fromOctets(10, 0, 0, 1))}));
    ASSERT_TRUE(result);
    ASSERT_TRUE(receiver->completeManagerReply(*result, true));
    // Completion applies the address but leaves the change pending. From here a poll has to show
    // that the node can be reached there.
    ASSERT_TRUE(receiver->pendingNetworkConfiguration);
    EXPECT_EQ(receiver->pendingNetworkConfiguration->expectedAddress, newAddress);
    // Compared below to show that the confirmation, and none of the polls before it, writes to the
    // store.
    const int before = persisted;

    // Multicast or the old address: not confirmed (the replies still go out).
    EXPECT_EQ(toPoll(manager.pollNode()).size(), 2u);
    EXPECT_EQ(toPoll(manager.pollNode(), IPv4::fromOctets(10, 0, 0, 2)).size(), 2u);
    EXPECT_TRUE(receiver->pendingNetworkConfiguration);
    // A range poll on the new address: not for exactly this node.
    toPoll(manager.poll(hex_array<6>("000000000000"), hex_array<6>("FFFFFFFFFFFF")), newAddress);
    EXPECT_TRUE(receiver->pendingNetworkConfiguration);

    // Both conditions hold now: the poll is for exactly this TUID and it arrived on the new
    // unicast address. That proves a manager can reach the node there, so the change is stored and
    // no longer pending.
    EXPECT_EQ(toPoll(manager.pollNode(), newAddress).size(), 2u);
    EXPECT_FALSE(receiver->pendingNetworkConfiguration);
    EXPECT_EQ(persisted, before + 1);
    EXPECT_EQ(receiver->root.network->ipv4CurrentAddress, newAddress);
}

TEST_F(NodeReceiverPoll, ConfirmationThatCannotBePersistedRollsBack) {
    const IPv4 newAddress = IPv4::fromOctets(10, 0, 0, 50);
    const auto result = toManager(manager.command({{TID_NW_IPV4_MODE, {0}},
                                                   set_ipv4(TID_NW_IPV4_ADDRESS, newAddress),
                                                   set_ipv4(TID_NW_IPV4_NETMASK, IPv4::fromOctets(255, 255, 255, 0)),
                                                   set_ipv4(TID_NW_IPV4_GATEWAY, IPv4::fromOctets(10, 0, 0, 1))}));
    ASSERT_TRUE(result && receiver->completeManagerReply(*result, true));
    // Switched off after the change was applied, so the first store to fail is the one made by the
    // confirming poll.
    persistAccepts = false;
    toPoll(manager.pollNode(), newAddress);
    // The change does not stay pending for another try. An address that cannot be stored would be
    // lost at a restart, so the node gives it up at once.
    EXPECT_FALSE(receiver->pendingNetworkConfiguration);
    EXPECT_EQ(receiver->root.network->ipv4Address, IPv4::fromOctets(10, 0, 0, 2));
    // The hook is called again with the old address, so the interface goes back together with the
    // state.
    EXPECT_EQ(applied.back().ipv4Address, IPv4::fromOctets(10, 0, 0, 2));
}

}  // namespace
}  // namespace signet
