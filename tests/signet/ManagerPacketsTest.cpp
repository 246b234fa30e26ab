#include "signet/ManagerPackets.h"

#include <gtest/gtest.h>

#include "SignetTestSupport.h"
#include "signet/KeyDerivation.h"
#include "signet/Multicast.h"
#include "signet/PacketBuilder.h"
#include "signet/PacketSecurity.h"
#include "signet/Payloads.h"
#include "signet/Uri.h"

namespace signet {
namespace {

using test::hex;

const Tuid MANAGER = test::hex_array<6>("7ff700000001");
const Tuid NODE = test::hex_array<6>("123456789abc");
const Key32 K0 = test::hex_array<32>("06577c606a72282988c7919752b72a52380b57ff49118091dea5815dc148d3e3");

Key32 role_key(KeyRole role, const Tuid* tuid = nullptr) {
    Key32 key{};
    EXPECT_TRUE(derive_role_key(K0, role, key, tuid));
    return key;
}

TEST(SignetMulticast, UniverseMap) {
    EXPECT_EQ(universe_to_multicast_ip(1), IPv4::fromOctets(239, 254, 0, 1));
    EXPECT_EQ(universe_to_multicast_ip(109), IPv4::fromOctets(239, 254, 0, 109));
    EXPECT_EQ(universe_to_multicast_ip(110), IPv4::fromOctets(239, 254, 0, 1));
    EXPECT_EQ(universe_to_multicast_ip(63999), IPv4::fromOctets(239, 254, 0, 16));
    EXPECT_FALSE(universe_to_multicast_ip(0));
    EXPECT_FALSE(universe_to_multicast_ip(64000));
    EXPECT_FALSE(universe_to_multicast_ip(65535));
    EXPECT_EQ(universe_to_multicast_ip_string(110), "239.254.0.1");
    EXPECT_FALSE(universe_to_multicast_ip_string(0));
    EXPECT_EQ(preview_multicast_ip(), IPv4::fromOctets(239, 254, 255, 249));
    EXPECT_EQ(node_send_multicast_ip(), IPv4::fromOctets(239, 254, 255, 253));
}

TEST(SignetMulticast, GroupByUriClass) {
    const EndpointAddress node{NODE, 1};
    const struct {
        std::string uri;
        std::optional<IPv4> group;
    } cases[] = {
        {build_level_uri(300, "local"), IPv4::fromOctets(239, 254, 0, 82)},
        {build_preview_uri(1, "local"), IPv4::fromOctets(239, 254, 255, 249)},
        {build_sync_uri("local"), IPv4::fromOctets(239, 254, 255, 250)},
        {build_timecode_uri(1, "local"), IPv4::fromOctets(239, 254, 255, 250)},
        {build_auxiliary_uri(node, "local"), IPv4::fromOctets(239, 254, 255, 248)},
        {build_poll_uri("local"), IPv4::fromOctets(239, 254, 255, 252)},
        {build_manager_uri(node, "local"), IPv4::fromOctets(239, 254, 255, 251)},
        {build_node_uri(node, "local"), IPv4::fromOctets(239, 254, 255, 253)},
        {build_node_beacon_uri(NODE), IPv4::fromOctets(239, 254, 255, 255)},
        {build_node_lost_uri(NODE, "local"), IPv4::fromOctets(239, 254, 255, 254)},
        {"/sig-net/v1/local/node/123456789abc/1", std::nullopt},  // lower-case TUID
        {"/sig-net/v1/local/level/0", std::nullopt},
        {"/not/a/sig-net/uri", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(multicast_ip_for_uri(c.uri), c.group) << c.uri;
}

TEST(SignetManagerPackets, PollIsSignedWithTheManagerGlobalKey) {
    PollRequest request;
    request.managerTuid = MANAGER;
    request.manufacturerCode = 0x7FF7;
    request.productVariantId = 3;
    request.tuidLow = Tuid{};
    request.tuidHigh = Tuid{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    request.queryLevel = QueryLevel::Config;
    request.sessionId = 11;
    request.sequence = 12;
    request.messageId = 0xBEEF;
    const Key32 key = role_key(KeyRole::ManagerGlobal);
    const auto built = build_poll_packet(request, key);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->uri, "/sig-net/v1/local/poll");
    EXPECT_EQ(multicast_ip_for_uri(built->uri), IPv4::fromOctets(239, 254, 255, 252));

    const auto parsed = parse_packet(built->datagram);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->messageId, 0xBEEF);
    EXPECT_EQ(parsed->security, built->security);
    EXPECT_EQ(parsed->security.senderId, make_sender_id(MANAGER, 0));
    EXPECT_TRUE(verify_packet_hmac(*parsed, key));
    EXPECT_FALSE(verify_packet_hmac(*parsed, role_key(KeyRole::Citizen)));
    const auto poll = parse_poll_request_packet(*parsed);
    ASSERT_TRUE(poll);
    EXPECT_EQ(poll->manager_tuid, MANAGER);
    EXPECT_EQ(poll->soem, 0x7FF70003u);
    EXPECT_EQ(poll->endpoint, 0xFFFF);
    EXPECT_EQ(poll->query_level, QueryLevel::Config);
}

TEST(SignetManagerPackets, OpenPollCarriesNoCounters) {
    PollRequest request;
    request.managerTuid = MANAGER;
    request.sessionId = 11;
    request.sequence = 12;
    request.securityMode = SecurityMode::Open;
    const auto open = build_poll_packet(request, Key32{});
    request.securityMode = SecurityMode::Secure;
    const auto secure = build_poll_packet(request, Key32{});
    ASSERT_TRUE(open && secure);
    EXPECT_EQ(open->security.sessionId, 0u);
    EXPECT_EQ(open->security.sequence, 0u);
    EXPECT_EQ(open->security.hmacLength, 0u);
    EXPECT_EQ(secure->datagram.size() - open->datagram.size(), 65u - 32u);
    const auto parsed = parse_packet(open->datagram);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->security.mode, SecurityMode::Open);
}

TEST(SignetManagerPackets, RefusesBadRequests) {
    PollRequest poll;
    poll.scope = "";
    EXPECT_FALSE(build_poll_packet(poll, Key32{}));
    poll.scope = "bad scope";
    EXPECT_FALSE(build_poll_packet(poll, Key32{}));
    poll.scope = "local";
    poll.queryLevel = static_cast<QueryLevel>(4);
    EXPECT_FALSE(build_poll_packet(poll, Key32{}));
    poll.queryLevel = QueryLevel::Heartbeat;
    poll.securityMode = SecurityMode::Offboarded;
    EXPECT_FALSE(build_poll_packet(poll, Key32{}));

    ManagerQueryRequest query;
    EXPECT_FALSE(build_manager_query_packet(query, Key32{}));
    ManagerCommandRequest command;
    EXPECT_FALSE(build_manager_command_packet(command, Key32{}));
    command.tlvs.push_back({TID_RT_IDENTIFY, {1}});
    command.scope = std::string(33, 'a');
    EXPECT_FALSE(build_manager_command_packet(command, Key32{}));
}

TEST(SignetManagerPackets, QueryAsksForPollReplyFirst) {
    ManagerQueryRequest request;
    request.managerTuid = MANAGER;
    request.targetTuid = NODE;
    request.targetEndpoint = 2;
    request.tids = {TID_EP_UNIVERSE, TID_POLL_REPLY, TID_EP_LABEL};
    const Key32 key = role_key(KeyRole::ManagerLocal, &NODE);
    const auto built = build_manager_query_packet(request, key);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->uri, "/sig-net/v1/local/manager/123456789ABC/2");
    EXPECT_EQ(test::to_hex(built->payload), "00020000" "09010000" "09020000");
    const auto parsed = parse_packet(built->datagram);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->uri, built->uri);
    EXPECT_TRUE(verify_packet_hmac(*parsed, key));

    request.tids = {0x0101, 0x0002};
    EXPECT_EQ(test::to_hex(build_manager_query_packet(request, key)->payload), "00020000" "01010000");
}

TEST(SignetManagerPackets, CommandPayloadLimit) {
    ManagerCommandRequest request;
    request.managerTuid = MANAGER;
    request.targetTuid = NODE;
    request.tlvs = {{TID_RT_DEVICE_LABEL, hex("004869")}, {TID_RT_IDENTIFY, {1}}};
    const auto built = build_manager_command_packet(request, Key32{});
    ASSERT_TRUE(built);
    EXPECT_EQ(test::to_hex(built->payload), "0605000300486906070001" "01");

    // The TLV payload may be 1200 bytes, not one more, although the datagram could hold it.
    request.tlvs = {{0x8001, std::vector<std::uint8_t>(1196, 0)}};
    const auto largest = build_manager_command_packet(request, Key32{});
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->payload.size(), MAX_APPLICATION_PAYLOAD);
    EXPECT_LE(largest->datagram.size(), MAX_DATAGRAM_SIZE);
    EXPECT_TRUE(parse_packet(largest->datagram));
    request.tlvs = {{0x8001, std::vector<std::uint8_t>(1197, 0)}};
    EXPECT_FALSE(build_manager_command_packet(request, Key32{}));
    request.tlvs = {{0x8001, std::vector<std::uint8_t>(600, 0)}, {0x8002, std::vector<std::uint8_t>(600, 0)}};
    EXPECT_FALSE(build_manager_command_packet(request, Key32{}));
}

TEST(SignetManagerPackets, ReceiversAcceptDatagramsUpTo1400Bytes) {
    // A peer may send a larger payload than we would: parse what fits in 1400 bytes.
    auto built = build_packet(build_node_uri({NODE, 0}, "local"), PacketParameters{}, {}, Key32{});
    ASSERT_TRUE(built);
    std::vector<std::uint8_t> datagram = built->datagram;
    const std::size_t tlvLength = MAX_DATAGRAM_SIZE - datagram.size() - 1 - 4;
    datagram.push_back(0xFF);
    datagram.push_back(0x80);
    datagram.push_back(0x01);
    datagram.push_back(static_cast<std::uint8_t>(tlvLength >> 8));
    datagram.push_back(static_cast<std::uint8_t>(tlvLength));
    datagram.resize(MAX_DATAGRAM_SIZE, 0);
    const auto parsed = parse_packet(datagram);
    ASSERT_TRUE(parsed);
    EXPECT_GT(parsed->payload.size(), MAX_APPLICATION_PAYLOAD);
}

TEST(SignetRdmFrame, Validation) {
    EXPECT_TRUE(is_valid_rdm_packet(test::rdm_frame(26)));
    EXPECT_TRUE(is_valid_rdm_packet(test::rdm_frame(257)));
    auto frame = test::rdm_frame(30);
    EXPECT_FALSE(is_valid_rdm_packet(Bytes(frame.data(), 25)));
    frame.back() += 1;
    EXPECT_FALSE(is_valid_rdm_packet(frame));
    frame = test::rdm_frame(30);
    frame[23] = 3;  // PDL no longer matches the message length
    EXPECT_FALSE(is_valid_rdm_packet(frame));
    frame = test::rdm_frame(30);
    frame[0] = 0xCD;
    EXPECT_FALSE(is_valid_rdm_packet(frame));
    frame = test::rdm_frame(30);
    frame.push_back(0);
    EXPECT_FALSE(is_valid_rdm_packet(frame));
}

}  // namespace
}  // namespace signet
