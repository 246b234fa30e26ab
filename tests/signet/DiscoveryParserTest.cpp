/*
 * Builds datagrams from hand-chosen TLVs and checks whether Manager::parseDiscoveryPacket turns
 * them into a DiscoveredNode, and with which fields. Each test passes a lambda that writes TLVs to
 * the fixture's parse(), which frames them for an endpoint, parses the datagram and hands the
 * packet to the manager as if it came from 10.0.0.2. An empty result means that nothing in the
 * packet was accepted. The last test runs a table of single-value rules through the same path.
 */
#include <gtest/gtest.h>

#include "ManagerTestSupport.h"

namespace signet::test {
namespace {

class DiscoveryParserTest : public ::testing::Test {
protected:
    std::optional<DiscoveredNode> parse(const std::function<void(PacketBuffer&)>& tlvs, std::uint16_t endpoint = 0) {
        // Kept in the fixture and not in a local, so the datagram's bytes outlive this function
        // whatever the parsed packet refers to. The next call overwrites them.
        built = maker.make(tlvs, endpoint);
        const auto packet = parse_packet(built.datagram);
        EXPECT_TRUE(packet.has_value());
        return manager.parseDiscoveryPacket(*packet, IPv4::fromOctets(10, 0, 0, 2), 5683);
    }

    // Declared before the manager, which takes it in its constructor: members are built in this
    // order and destroyed in reverse.
    NXManualSystemTime time{0, 1'000'000};
    Manager manager{manager_config(), time};
    NodePacketMaker maker;
    BuiltPacket built;
};

// Whether a TLV counts depends on the endpoint in the URI: a universe is refused on 0 and on
// 0xFF10 but accepted on 0xFFFF.
TEST_F(DiscoveryParserTest, EndpointFitOfEachTlv) {
    const auto universe = [](PacketBuffer& b) { encode_tid_ep_universe(b, 7); };
    EXPECT_FALSE(parse(universe, 0));
    const auto all = parse(universe, 0xFFFF);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->universe, 7);
    // The device label goes the other way: endpoint 3 refuses it, while the text test below gets
    // it accepted on endpoint 0.
    EXPECT_FALSE(parse([](PacketBuffer& b) { encode_tid_rt_device_label(b, "x"); }, 3));
    EXPECT_FALSE(parse(universe, 0xFF10));
}

TEST_F(DiscoveryParserTest, PollReplyMustNameTheUriTuid) {
    const auto node = parse([&](PacketBuffer& b) { maker.pollReply(b, 4); });
    ASSERT_TRUE(node);
    EXPECT_TRUE(node->hasIdentity && node->hasChangeCount);
    EXPECT_EQ(node->changeCount, 4);
    EXPECT_EQ(node->manufacturerCode, 0x7FF7);
    EXPECT_EQ(node->scope, "local");
    EXPECT_EQ(node->replyScope, "local");
    EXPECT_TRUE(node->scopeConfigured);
    EXPECT_EQ(node->uri, "/sig-net/v1/local/node/7FF7A1B2C3D4/0");
    EXPECT_EQ(node->sourceIp, IPv4::fromOctets(10, 0, 0, 2));
    // Shares the manufacturer bytes 7FF7 with the URI's 7FF7A1B2C3D4, so a match on the
    // manufacturer alone would wrongly let this reply through.
    const Tuid other = hex_array<6>("7ff700000099");
    EXPECT_FALSE(parse([&](PacketBuffer& b) { encode_tid_poll_reply(b, other, 0x7FF7, 1, 4); }));
}

TEST_F(DiscoveryParserTest, TextValuesAndTheirFallback) {
    const std::string seventy(70, 'a');
    // An overlong text is refused, not cut to fit, and as it is the sole TLV no node results.
    EXPECT_FALSE(parse([&](PacketBuffer& b) { encode_tlv(b, TID_RT_DEVICE_LABEL, as_bytes(seventy)); }));
    // The value holds just the ten characters, and they are taken as the label as they stand.
    const auto raw = parse([](PacketBuffer& b) { encode_tlv(b, TID_RT_DEVICE_LABEL, as_bytes("Stage left")); });
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->deviceLabel, "Stage left");
    const auto coded = parse([](PacketBuffer& b) { encode_tid_ep_label(b, "Truss"); }, 1);
    ASSERT_TRUE(coded);
    EXPECT_EQ(coded->endpointLabel, "Truss");
}

TEST_F(DiscoveryParserTest, ValueRules) {
    struct Case {
        const char* name;
        std::function<void(PacketBuffer&)> tlvs;
        std::uint16_t endpoint;
        bool parses;
        // Left null for the refused cases, which have no node to look at.
        std::function<void(const DiscoveredNode&)> check;
    };
    const std::vector<Case> cases = {
        {"refresh 30 kept as 44", [](PacketBuffer& b) { encode_tlv(b, TID_EP_REFRESH_CAPABILITY, std::vector<std::uint8_t>{30}); }, 1,
         true, [](const DiscoveredNode& n) { EXPECT_EQ(n.maximumRefresh, 44); }},
        {"refresh 45", [](PacketBuffer& b) { encode_tlv(b, TID_EP_REFRESH_CAPABILITY, std::vector<std::uint8_t>{45}); }, 1, true,
         [](const DiscoveredNode& n) { EXPECT_EQ(n.maximumRefresh, 45); }},
        {"one-byte capability 31", [](PacketBuffer& b) { encode_tlv(b, TID_EP_CAPABILITY, std::vector<std::uint8_t>{31}); }, 1, true,
         [](const DiscoveredNode& n) { EXPECT_EQ(n.endpointCapability, 31u); }},
        {"one-byte capability 32", [](PacketBuffer& b) { encode_tlv(b, TID_EP_CAPABILITY, std::vector<std::uint8_t>{32}); }, 1, false,
         nullptr},
        {"six-byte capability", [](PacketBuffer& b) { encode_tid_ep_capability(b, 0x05, 32); }, 1, true,
         [](const DiscoveredNode& n) {
             EXPECT_EQ(n.endpointCapability, 0x05u);
             // 32 is fine as a merge source count in the six-byte form, though the one-byte form
             // above refuses it as a capability.
             EXPECT_EQ(n.endpointMaxMergeSources, 32);
         }},
        {"two security events in order",
         [](PacketBuffer& b) {
             // Event 3 goes before event 1 so that a list sorted by number would fail the check.
             encode_tid_dg_security_event(b, SecurityEventInfo{.event = 3, .count = 1});
             encode_tid_dg_security_event(b, SecurityEventInfo{.event = 1, .count = 2});
         },
         0, true,
         [](const DiscoveredNode& n) {
             // Must be an ASSERT: the indexing below would run past the end of a shorter list.
             ASSERT_EQ(n.securityEvents.size(), 2u);
             EXPECT_EQ(n.securityEvents[0].event, 3);
             EXPECT_EQ(n.securityEvents[1].event, 1);
         }},
        {"vendor TID only", [](PacketBuffer& b) { encode_tlv(b, 0x8123, std::vector<std::uint8_t>{1, 2}); }, 0, false, nullptr},
        {"current addresses only",
         [](PacketBuffer& b) {
             encode_tid_nw_ipv4_current(b, IPv4::fromOctets(10, 0, 0, 2), IPv4::fromOctets(255, 0, 0, 0), IPv4{});
         },
         0, true,
         [](const DiscoveredNode& n) {
             EXPECT_TRUE(n.hasNetwork);
             // One bit for the one item received. The writable mask is the low ten bits without
             // that bit: 0x03FF - 0x0020 = 0x03DF.
             EXPECT_EQ(n.network.presentMask, 0x0020);
             EXPECT_EQ(n.network.writableMask, 0x03DF);
             EXPECT_EQ(n.network.ipv4CurrentAddress, IPv4::fromOctets(10, 0, 0, 2));
         }},
        {"repeated message: the later wins",
         [](PacketBuffer& b) {
             encode_tid_dg_message(b, "one");
             // A second message replaces the first, unlike security events, which accumulate.
             encode_tid_dg_message(b, "two");
         },
         0, true, [](const DiscoveredNode& n) { EXPECT_EQ(n.message, "two"); }},
        {"set reply change count", [](PacketBuffer& b) { encode_tid_set_reply(b, 0, 9); }, 0, true,
         [](const DiscoveredNode& n) {
             EXPECT_TRUE(n.hasChangeCount);
             // A set reply brings a change count but, unlike a poll reply, no identity.
             EXPECT_FALSE(n.hasIdentity);
             EXPECT_EQ(n.changeCount, 9);
         }},
        {"flow control", [](PacketBuffer& b) { encode_tid_rdm_flow_control(b, 4, 3); }, 1, true,
         [](const DiscoveredNode& n) {
             EXPECT_TRUE(n.hasRdmFlowControl);
             // Capacity and availability differ, 4 and 3, so swapped fields would show.
             EXPECT_EQ(n.rdmFifoCapacity, 4);
             EXPECT_EQ(n.rdmFifoAvailable, 3);
         }},
        {"bad universe value", [](PacketBuffer& b) { encode_tlv(b, TID_EP_UNIVERSE, std::vector<std::uint8_t>{1}); }, 1, false,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto node = parse(c.tlvs, c.endpoint);
        // A mismatch ends the whole test, so later cases do not run; the trace names the case that
        // failed.
        ASSERT_EQ(node.has_value(), c.parses);
        if (node && c.check) c.check(*node);
    }
}

}  // namespace
}  // namespace signet::test
