// Node records and the node responder: what a node puts on the wire.
#include "signet/NodeResponder.h"

#include <gtest/gtest.h>

#include "NodeTestSupport.h"
#include "signet/Multicast.h"
#include "signet/PacketSecurity.h"
#include "signet/Payloads.h"
#include "signet/TlvValidation.h"

namespace signet {
namespace {

using namespace signet::test;

// The types come back in wire order, so a test can pin both the set and the order with one
// comparison. A datagram that does not parse gives an empty list, which then fails against the
// expected one.
std::vector<std::uint16_t> tlv_types(const BuiltPacket& packet) {
    const auto parsed = parse_packet(packet.datagram);
    std::vector<std::uint16_t> types;
    if (!parsed) return types;
    for (const ParsedTlv& tlv : parsed->tlvs) types.push_back(tlv.type);
    return types;
}

// Returns the first TLV of the type; a later duplicate would go unnoticed. The value is a view
// into the datagram the packet was parsed from, not a copy, so the BuiltPacket has to outlive
// every use of the result.
std::optional<Bytes> tlv_of(const ParsedPacket& packet, std::uint16_t type) {
    for (const ParsedTlv& tlv : packet.tlvs) {
        if (tlv.type == type) return tlv.value;
    }
    return std::nullopt;
}

// gtest builds a new fixture for each test, so nextSequence starts at 100 every time. Within one
// test it keeps counting across calls, and the split test relies on that.
class NodeResponderTest : public ::testing::Test {
protected:
    // Returns a request by value, so a test can bend one field (roles, foldback, set reply)
    // without touching the next request. Message id 77 differs from the 12 used by poll(), and the
    // tests look for these numbers again in the parsed packets.
    NodeResponder::QueryResponseRequest query(std::vector<std::uint16_t> tids, std::uint16_t endpoint) const {
        NodeResponder::QueryResponseRequest r;
        r.config = standard_config();
        r.root = standard_root();
        r.endpointData = standard_endpoint();
        r.requestedTids = std::move(tids);
        r.endpoint = endpoint;
        r.messageId = 77;
        return r;
    }
    NodeResponder::PollReplyRequest poll(std::uint16_t endpoint, QueryLevel level) const {
        NodeResponder::PollReplyRequest r;
        r.config = standard_config();
        r.root = standard_root();
        r.endpointData = standard_endpoint();
        r.endpoint = endpoint;
        r.queryLevel = level;
        r.messageId = 12;
        return r;
    }
    // A config provider that hands out sequence numbers 100, 101, ...
    NodeResponder::ConfigProvider counting() {
        // The lambda holds the fixture pointer and raises the shared counter on each call. The
        // number handed out therefore also tells how many times the responder has asked for a
        // configuration before.
        return [this]() -> std::optional<NodeConfig> {
            NodeConfig c = standard_config();
            c.sequenceNumber = nextSequence++;
            return c;
        };
    }

    NodeResponder responder;
    NodeKeys keys;
    std::uint32_t nextSequence = 100;
};

TEST(SignetNodeData, Defaults) {
    const NodeConfig config;
    EXPECT_EQ(config.scope, "local");
    EXPECT_EQ(config.endpointCount, 1);
    EXPECT_EQ(config.changeCount, 0);
    EXPECT_EQ(config.sessionId, 1u);
    EXPECT_EQ(config.sequenceNumber, 1u);
    EXPECT_EQ(config.securityMode, SecurityMode::Secure);
    const NodeEndpointData ep;
    EXPECT_EQ(ep.rdmEpConfig, 3);
    EXPECT_EQ(ep.rdmFifoCapacity, 1);
    EXPECT_EQ(ep.rdmFifoAvailable, 1);
    EXPECT_EQ(ep.levelFoldback, std::vector<std::uint8_t>{0});
    const NodeRootData root;
    EXPECT_EQ(root.protocolVersion, 1);
    // The optional parts of the root start out absent. The three are joined in one condition, so a
    // failure says that one of them is set but not which.
    EXPECT_FALSE(root.otwCapability || root.network || root.diagnosticMessage);
    NodeNetworkData a, b;
    EXPECT_EQ(a.writableMask, 0x03DF);
    EXPECT_EQ(a, b);
    // The two objects differ in presentMask alone, so the inequality shows that the mask takes
    // part in the comparison: the same addresses with another mask count as different network
    // data.
    b.presentMask = 1;
    EXPECT_NE(a, b);
}

TEST_F(NodeResponderTest, PollRepliesByLevelAreSignedAndValid) {
    // Endpoint 0 is the root and 1 a data endpoint. With four levels that makes eight replies, all
    // held to the same rules: URI and sender id name the answering endpoint, the citizen key
    // verifies the HMAC, and poll_reply comes first.
    for (std::uint16_t endpoint : {0, 1}) {
        for (auto level : {QueryLevel::Heartbeat, QueryLevel::Config, QueryLevel::Full, QueryLevel::Extended}) {
            SCOPED_TRACE(std::to_string(endpoint) + "/" + std::to_string(static_cast<int>(level)));
            const auto packet = responder.buildPollReplyPacket(poll(endpoint, level), keys.citizen);
            ASSERT_TRUE(packet);
            const auto parsed = parse_packet(packet->datagram);
            ASSERT_TRUE(parsed);
            EXPECT_EQ(parsed->uri, build_node_uri({NODE_TUID, endpoint}, "local"));
            EXPECT_EQ(parsed->messageId, 12);
            EXPECT_EQ(parsed->security.senderId, make_sender_id(NODE_TUID, endpoint));
            EXPECT_TRUE(verify_packet_hmac(*parsed, keys.citizen));
            ASSERT_FALSE(parsed->tlvs.empty());
            EXPECT_EQ(parsed->tlvs.front().type, TID_POLL_REPLY);
            for (const ParsedTlv& tlv : parsed->tlvs) EXPECT_TRUE(is_valid_tlv_value(tlv.type, tlv.value)) << tlv.type;
        }
    }
    // The two exact lists pin what a level adds and in which order. A heartbeat of the root holds
    // just two TLVs after poll_reply, while a full reply of endpoint 1 carries endpoint TLVs and
    // none of the root's.
    const auto heartbeat = tlv_types(*responder.buildPollReplyPacket(poll(0, QueryLevel::Heartbeat), keys.citizen));
    EXPECT_EQ(heartbeat, (std::vector<std::uint16_t>{TID_POLL_REPLY, TID_RT_ENDPOINT_COUNT, TID_RT_MULT_OVERRIDE}));
    const auto endpointFull = tlv_types(*responder.buildPollReplyPacket(poll(1, QueryLevel::Full), keys.citizen));
    EXPECT_EQ(endpointFull, (std::vector<std::uint16_t>{TID_POLL_REPLY, TID_EP_UNIVERSE, TID_EP_LABEL, TID_EP_CAPABILITY,
                                                        TID_EP_DIRECTION, TID_EP_STATUS, TID_EP_FAILOVER}));
}

TEST_F(NodeResponderTest, EndpointCapabilityCarriesMergeSourcesAndPriorityBit) {
    const auto packet = responder.buildPollReplyPacket(poll(1, QueryLevel::Config), keys.citizen);
    const auto parsed = parse_packet(packet->datagram);
    const auto value = tlv_of(*parsed, TID_EP_CAPABILITY);
    ASSERT_TRUE(value);
    // Size and presence are asserted rather than expected, because the parsed capability is
    // dereferenced right after. With a wrong length the test stops here instead of reading an
    // empty result.
    ASSERT_EQ(value->size(), 6u);
    const auto capability = parse_tid_ep_capability(*value);
    EXPECT_EQ(capability->capability, EP_CAPABILITY_CONSUMES_LEVEL | EP_CAPABILITY_CONSUMES_RDM | EP_CAPABILITY_BIT5);
    EXPECT_EQ(capability->max_merge_sources, 32);
}

TEST_F(NodeResponderTest, OpenModeCarriesNoHmacAndMarksRoleAndStatus) {
    auto request = poll(0, QueryLevel::Full);
    // The citizen key is still passed in, yet the mode in the configuration decides: HMAC length,
    // session id and sequence all go out as zero. The reply also says so in its content, through
    // the open-mode bits in role and status.
    request.config.securityMode = SecurityMode::Open;
    const auto packet = responder.buildPollReplyPacket(request, keys.citizen);
    ASSERT_TRUE(packet);
    const auto parsed = parse_packet(packet->datagram);
    EXPECT_EQ(parsed->security.mode, SecurityMode::Open);
    EXPECT_EQ(parsed->security.hmacLength, 0u);
    EXPECT_EQ(parsed->security.sessionId, 0u);
    EXPECT_EQ(parsed->security.sequence, 0u);
    EXPECT_EQ(*parse_tid_rt_role_capability(*tlv_of(*parsed, TID_RT_ROLE_CAPABILITY)), ROLE_NODE | ROLE_OPEN_MODE);
    EXPECT_EQ(*parse_tid_rt_status(*tlv_of(*parsed, TID_RT_STATUS)), RT_STATUS_OPEN_MODE);

    // The same request in offboarded mode yields no packet at all. Callers must therefore check
    // the result before they send it.
    request.config.securityMode = SecurityMode::Offboarded;
    EXPECT_FALSE(responder.buildPollReplyPacket(request, keys.citizen));
}

TEST_F(NodeResponderTest, VisualiserOnlyNodeHasNoEndpoints) {
    auto request = poll(0, QueryLevel::Heartbeat);
    // Replacing the role drops ROLE_NODE, and with it the data endpoints. The root still answers
    // but reports a count of 0, while a poll or a query aimed at endpoint 1 gets no packet.
    request.root.roleCapability = ROLE_VISUALISER;
    const auto packet = responder.buildPollReplyPacket(request, keys.citizen);
    EXPECT_EQ(*parse_tid_rt_endpoint_count(*tlv_of(*parse_packet(packet->datagram), TID_RT_ENDPOINT_COUNT)), 0);
    request.endpoint = 1;
    EXPECT_FALSE(responder.buildPollReplyPacket(request, keys.citizen));
    auto q = query({TID_EP_UNIVERSE}, 1);
    q.root.roleCapability = ROLE_VISUALISER;
    EXPECT_FALSE(responder.buildQueryResponsePacket(q, keys.citizen));
}

TEST_F(NodeResponderTest, QueryScopeByEndpoint) {
    // The list mixes the kinds on purpose: poll_reply fits anywhere, the RT label belongs to the
    // root, and the EP universe and the level foldback belong to an endpoint. One list sent to
    // four addresses shows what the filter keeps, with the order of the request preserved.
    const std::vector<std::uint16_t> tids = {TID_POLL_REPLY, TID_RT_DEVICE_LABEL, TID_EP_UNIVERSE, TID_DG_LEVEL_FOLDBACK};
    EXPECT_EQ(tlv_types(*responder.buildQueryResponsePacket(query(tids, 0), keys.citizen)),
              (std::vector<std::uint16_t>{TID_POLL_REPLY, TID_RT_DEVICE_LABEL}));
    EXPECT_EQ(tlv_types(*responder.buildQueryResponsePacket(query(tids, 1), keys.citizen)),
              (std::vector<std::uint16_t>{TID_POLL_REPLY, TID_EP_UNIVERSE, TID_DG_LEVEL_FOLDBACK}));
    EXPECT_EQ(tlv_types(*responder.buildQueryResponsePacket(query(tids, 0xFFFF), keys.citizen)), tids);
    // 0xFFFF above addresses root and endpoint together and gets all four TLVs. 0xFF01 counts as
    // neither, so just the poll_reply survives the filter.
    EXPECT_EQ(tlv_types(*responder.buildQueryResponsePacket(query(tids, 0xFF01), keys.citizen)),
              (std::vector<std::uint16_t>{TID_POLL_REPLY}));

    auto noFoldback = query({TID_DG_LEVEL_FOLDBACK}, 1);
    // An empty foldback does not produce an empty TLV: the value on the wire is a single zero
    // byte, the same as the default of NodeEndpointData.
    noFoldback.endpointData.levelFoldback.clear();
    const auto foldback = responder.buildQueryResponsePacket(noFoldback, keys.citizen);
    const auto parsed = parse_packet(foldback->datagram);
    EXPECT_EQ(to_vector(*tlv_of(*parsed, TID_DG_LEVEL_FOLDBACK)), std::vector<std::uint8_t>{0});

    auto withSet = query({TID_RT_DEVICE_LABEL}, 0);
    // The set_reply TLV was not among the requested tids. Setting the change count is enough to
    // add it to the reply.
    withSet.setReplyChangeCount = 9;
    const auto built = responder.buildQueryResponsePacket(withSet, keys.citizen);
    const auto reply = parse_packet(built->datagram);
    EXPECT_EQ(parse_tid_set_reply(*tlv_of(*reply, TID_SET_REPLY))->change_count, 9);
}

TEST_F(NodeResponderTest, SupportedTidsFollowFlags) {
    NodeResponder::SupportedTidsInput in;
    in.hasEndpoints = true;
    NodeEndpointData ep = standard_endpoint();
    // The input holds a plain pointer, so ep has to stay alive for both calls of
    // supportedNodeTids.
    in.endpointData = &ep;
    auto tids = NodeResponder::supportedNodeTids(in);
    EXPECT_TRUE(std::is_sorted(tids.begin(), tids.end()));
    // The lambda captures tids by reference. After the list is rebuilt further down, the same
    // lambda searches the new list, not the one it was written beside.
    const auto has = [&](std::uint16_t tid) { return std::find(tids.begin(), tids.end(), tid) != tids.end(); };
    EXPECT_TRUE(has(TID_EP_FAILOVER));
    EXPECT_FALSE(has(TID_RT_REBOOT));
    EXPECT_FALSE(has(TID_RT_OFFBOARD));
    EXPECT_FALSE(has(TID_RDM_COMMAND));
    in.reboot = in.offboard = in.rdm = in.tod = true;
    tids = NodeResponder::supportedNodeTids(in);
    EXPECT_TRUE(has(TID_RT_REBOOT) && has(TID_RT_OFFBOARD) && has(TID_RDM_COMMAND) && has(TID_RDM_TOD_DATA));
}

// poll_reply (16 bytes) followed by RDM responses of the given frame lengths (each TLV = length + 4).
NodeResponder::QueryResponseRequest rdm_query(const NodeResponder::QueryResponseRequest& base,
                                              std::vector<std::size_t> frameLengths) {
    // Works on a copy, so the one base request serves all the size cases and no frames pile up
    // from one case to the next.
    auto r = base;
    for (std::size_t length : frameLengths) r.rdmResponses.push_back(rdm_frame(length));
    return r;
}

TEST_F(NodeResponderTest, RepliesSplitAtTheApplicationPayloadLimit) {
    const auto base = query({TID_POLL_REPLY}, 1);
    // 16 + 4 * 261 + 140 = 1200 bytes of payload: one datagram.
    const auto exact = responder.buildQueryResponsePackets(rdm_query(base, {257, 257, 257, 257, 136}), keys.citizen,
                                                           counting());
    ASSERT_EQ(exact.size(), 1u);
    EXPECT_EQ(exact[0].payload.size(), 1200u);
    EXPECT_LE(exact[0].datagram.size(), MAX_DATAGRAM_SIZE);

    // One byte more: two datagrams, each headed by poll_reply, same message id, own sequence numbers.
    const auto split = responder.buildQueryResponsePackets(rdm_query(base, {257, 257, 257, 257, 137}), keys.citizen,
                                                           counting());
    ASSERT_EQ(split.size(), 2u);
    std::size_t responses = 0;
    for (const BuiltPacket& part : split) {
        const auto parsed = parse_packet(part.datagram);
        ASSERT_TRUE(parsed);
        EXPECT_LE(part.payload.size(), MAX_APPLICATION_PAYLOAD);
        EXPECT_EQ(parsed->tlvs.front().type, TID_POLL_REPLY);
        EXPECT_EQ(parsed->messageId, 77);
        EXPECT_TRUE(verify_packet_hmac(*parsed, keys.citizen));
        // Adds 1 for each RDM response and 0 for anything else, over both datagrams. The total of
        // 5 proves that the split neither dropped a response at the boundary nor sent one twice.
        for (const ParsedTlv& tlv : parsed->tlvs) responses += tlv.type == TID_RDM_RESPONSE;
    }
    EXPECT_EQ(responses, 5u);
    // The first datagram takes its sequence number from the request's own configuration; the
    // provider is asked from the second one on. That this second one gets 100, the first number of
    // the counter, also shows that the single-datagram case above never called the provider.
    EXPECT_EQ(split[0].security.sequence, standard_config().sequenceNumber);
    EXPECT_EQ(split[1].security.sequence, 100u);

    // A provider that has nothing for the second part: nothing at all.
    const auto refused = responder.buildQueryResponsePackets(rdm_query(base, {257, 257, 257, 257, 137}), keys.citizen,
                                                             [] { return std::optional<NodeConfig>{}; });
    // The reply is all or nothing. The first part already had its number and could have been
    // built, but it is withheld too, so a caller never holds half a reply.
    EXPECT_TRUE(refused.empty());
}

TEST_F(NodeResponderTest, LifecyclePacketsFollowThePublicForms) {
    NodeResponder::LifecycleRequest request;
    request.config = standard_config();
    // A scope other than the default tells the two lifecycle forms apart: the lost packet carries
    // "venue" in its URI, while the beacon goes out under "local" although the request still says
    // "venue".
    request.config.scope = "venue";
    request.roleCapability = ROLE_NODE;
    request.deviceLabel = "Needs keys";
    request.messageId = 4;
    request.lost = true;
    const auto lost = responder.buildLifecyclePacket(request, keys.citizen);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->uri, "/sig-net/v1/venue/node_lost/7FF7A1B2C3D4/0");
    EXPECT_TRUE(is_valid_node_lost_packet(*parse_packet(lost->datagram)));
    EXPECT_TRUE(verify_packet_hmac(*parse_packet(lost->datagram), keys.citizen));

    request.lost = false;
    request.config.securityMode = SecurityMode::Secure;  // the beacon is keyless whatever the mode
    const auto beacon = responder.buildLifecyclePacket(request, keys.citizen);
    ASSERT_TRUE(beacon);
    const auto parsed = parse_packet(beacon->datagram);
    EXPECT_EQ(parsed->uri, "/sig-net/v1/local/node_beacon/7FF7A1B2C3D4/0");
    EXPECT_EQ(parsed->security.mode, SecurityMode::Offboarded);
    EXPECT_TRUE(is_valid_offboarded_beacon_packet(*parsed));

    FakeSocket socket;
    NodeSender sender(&socket);
    // A lost packet has its own send method. The general one refuses it and leaves the socket
    // untouched, which keeps lifecycle packets off the ordinary node group.
    EXPECT_FALSE(sender.sendNodePacket(*lost, nullptr));
    EXPECT_TRUE(socket.sent.empty());
    EXPECT_TRUE(sender.sendNodeLost(*lost, nullptr));
    EXPECT_TRUE(sender.sendNodeBeacon(*beacon, nullptr));
    ASSERT_EQ(socket.sent.size(), 2u);
    EXPECT_EQ(socket.sent[0].ip, NODE_LOST_MULTICAST_IP);
    EXPECT_EQ(socket.sent[1].ip, NODE_BEACON_MULTICAST_IP);
    EXPECT_EQ(socket.sent[1].ttl, NODE_MULTICAST_TTL);
    EXPECT_EQ(socket.sent[1].port, SIGNET_UDP_PORT);
}

TEST_F(NodeResponderTest, TodBlocksAndSecurityEvents) {
    // A uid has six bytes, so 199 of them take 1194 and leave 6 of the 1200 payload bytes for the
    // TLV header and the block's own fields. With 200 the uids alone would fill 1200 bytes, so the
    // builder returns nothing rather than an oversized packet.
    const std::vector<RdmUidBytes> uids(199, RdmUidBytes{0x7F, 0xF7, 0, 0, 0, 1});
    const auto block = responder.buildRdmTodDataPacket(standard_config(), 1, 1, 1, uids, 3, keys.citizen);
    ASSERT_TRUE(block);
    EXPECT_LE(block->payload.size(), MAX_APPLICATION_PAYLOAD);
    const std::vector<RdmUidBytes> tooMany(200, RdmUidBytes{});
    EXPECT_FALSE(responder.buildRdmTodDataPacket(standard_config(), 1, 1, 1, tooMany, 3, keys.citizen));
    // Differs from the accepted call in the second argument alone: 0 instead of 1 is refused, with
    // the same uids that fitted before.
    EXPECT_FALSE(responder.buildRdmTodDataPacket(standard_config(), 0, 1, 1, uids, 3, keys.citizen));

    NodeResponder::SecurityEventRequest event{standard_config(), {7, 2, ADDRESS_FAMILY_IPV4, {10, 0, 0, 9}, 4}, 5};
    const auto report = responder.buildSecurityEventPacket(event, keys.citizen);
    ASSERT_TRUE(report);
    // The event travels alone. Unlike the poll and query replies, this packet is not headed by a
    // poll_reply.
    EXPECT_EQ(tlv_types(*report), std::vector<std::uint16_t>{TID_DG_SECURITY_EVENT});
    EXPECT_EQ(parse_packet(report->datagram)->tlvs[0].value.size(), 11u);
}

}  // namespace
}  // namespace signet
