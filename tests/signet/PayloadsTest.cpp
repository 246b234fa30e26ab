/*
 * Checks the payload builders byte by byte and the rules by which whole packets are accepted as
 * poll, beacon or node-lost. Most tests encode a payload, pass it through make(), which builds a
 * real datagram and parses it, and give the parse to the checker. The refusal cases start from an
 * accepted packet and alter one part, in the URI, the sender id, the security options or the TLVs.
 * Where a builder would not produce the bad value, it is encoded by hand or set on the parsed
 * copy.
 */
#include "signet/Payloads.h"

#include <gtest/gtest.h>

#include "SignetTestSupport.h"
#include "signet/PacketBuilder.h"
#include "signet/Uri.h"

namespace signet {
namespace {

using test::hex;

const Tuid PAYLOAD_NODE = test::hex_array<6>("7ff712345678");
const Tuid PAYLOAD_MANAGER = test::hex_array<6>("7ff700000001");
const Key32 PAYLOAD_KEY{};

// A built datagram and its parse, kept together because the parse points into the datagram (a moved
// vector keeps its bytes where they are).
struct Packet {
    BuiltPacket built;
    ParsedPacket parsed;
};

// Session and sequence are both 0 in what this builds, so a test that needs another value sets it
// on the parsed copy. The URI and payload must be ones that build and parse, since both results
// are used after the checks.
Packet make(std::string_view uri, SecurityMode mode, const SenderId& sender, const PacketBuffer& payload) {
    auto built = build_packet(uri, PacketParameters{mode, sender, 0, 0, 7}, payload.bytes(), PAYLOAD_KEY);
    EXPECT_TRUE(built) << uri;
    // The datagram is moved to its final owner before it is parsed. Parsing the local built
    // instead would leave the parse pointing at bytes that are gone after the return.
    Packet p{*built, {}};
    auto parsed = parse_packet(p.built.datagram);
    EXPECT_TRUE(parsed);
    p.parsed = *parsed;
    return p;
}

TEST(SignetPayloads, PollRequestPacket) {
    PacketBuffer payload;
    // The codes 0x7FF7 and 1 go in apart and come back from the parser as one number, 0x7FF70001.
    ASSERT_TRUE(build_poll_payload(payload, PAYLOAD_MANAGER, 0x7FF7, 1, PAYLOAD_NODE, PAYLOAD_NODE, 0xFFFF, QueryLevel::Full));
    const Packet good = make(build_poll_uri("local"), SecurityMode::Open, make_sender_id(PAYLOAD_MANAGER, 0), payload);
    const auto poll = parse_poll_request_packet(good.parsed);
    ASSERT_TRUE(poll);
    EXPECT_EQ(*poll, (PollRequestInfo{PAYLOAD_MANAGER, 0x7FF70001, PAYLOAD_NODE, PAYLOAD_NODE, 0xFFFF, QueryLevel::Full}));

    // The payload stays the same and the sender id alone names endpoint 1; a poll must come from
    // endpoint 0.
    const Packet endpointOne = make(build_poll_uri("local"), SecurityMode::Open, make_sender_id(PAYLOAD_MANAGER, 1), payload);
    EXPECT_FALSE(parse_poll_request_packet(endpointOne.parsed));
    // The manager named in the payload must also be the one in the sender id.
    const Packet otherSender = make(build_poll_uri("local"), SecurityMode::Open, make_sender_id(PAYLOAD_NODE, 0), payload);
    EXPECT_FALSE(parse_poll_request_packet(otherSender.parsed));
    PacketBuffer two = payload;
    // The poll must stand alone: even a well-formed TLV after it makes the packet refused.
    encode_tid_sync(two);
    const Packet secondTlv = make(build_poll_uri("local"), SecurityMode::Open, make_sender_id(PAYLOAD_MANAGER, 0), two);
    EXPECT_FALSE(parse_poll_request_packet(secondTlv.parsed));
    ParsedPacket foreignCode = good.parsed;
    foreignCode.security.manufacturerCode = 0x1234;
    EXPECT_FALSE(parse_poll_request_packet(foreignCode));

    PacketBuffer refused;
    EXPECT_FALSE(build_poll_payload(refused, PAYLOAD_MANAGER, 0, 0, PAYLOAD_NODE, PAYLOAD_NODE, 0, static_cast<QueryLevel>(4)));
}

TEST(SignetPayloads, ManufacturerCodeRule) {
    // The TLVs below hold views of this byte, so it has to live as long as p.
    const std::uint8_t byte = 1;
    ParsedPacket p;
    // A code other than 0 is acceptable until a known standard TID appears. With 0x1234, no TLVs
    // or just 0x8001 pass, and adding TID_LEVEL beside it fails.
    p.security.manufacturerCode = 0x1234;
    EXPECT_TRUE(uses_standard_manufacturer_code(p));
    p.tlvs = {{0x8001, Bytes(&byte, 1)}};
    EXPECT_TRUE(uses_standard_manufacturer_code(p));
    p.tlvs.push_back({TID_LEVEL, Bytes(&byte, 1)});
    EXPECT_FALSE(uses_standard_manufacturer_code(p));
    p.tlvs = {{0xFF04, Bytes(&byte, 1)}, {0x8001, {}}};  // unknown standard and manufacturer TIDs are skipped
    EXPECT_TRUE(uses_standard_manufacturer_code(p));
    p.tlvs = {{TID_DG_MESSAGE, Bytes(&byte, 1)}};
    EXPECT_FALSE(uses_standard_manufacturer_code(p));
    // The same TLV that failed with 0x1234 passes with code 0.
    p.security.manufacturerCode = 0;
    EXPECT_TRUE(uses_standard_manufacturer_code(p));
}

TEST(SignetPayloads, LifecyclePayloads) {
    PacketBuffer announce;
    // Neither 0xDEADBEEF nor the text reaches the payload. The change count, 5, is the last
    // argument but sits at the end of the first TLV.
    ASSERT_TRUE(build_startup_announce_payload(announce, PAYLOAD_NODE, 0x7FF7, 2, 0xDEADBEEF, "ignored", 1, 0x03, 4, 0,
                                               OtwCapabilityInfo{69, 1}, 5));
    // The first TLV has length 0x0c: six bytes of TUID, four of 7ff70002 and two of change count.
    // Then follow version 1, role 3 in four bytes, endpoint count 4, override 0, and 69 as 0045
    // with 01 after it.
    EXPECT_EQ(test::to_hex(announce.bytes()),
              "0002000c7ff7123456787ff700020005" "0603000101" "0609000400000003" "060200020004" "0606000100"
              "060d0003004501");
    PacketBuffer lost;
    ASSERT_TRUE(build_lost_mode_payload(lost, PAYLOAD_NODE, 0x7FF7, 2, 1, 0x03, 4, 0, OtwCapabilityInfo{69, 1}, 5));
    // The two builders must give the same bytes when their common arguments agree.
    EXPECT_EQ(lost.vector(), announce.vector());

    PacketBuffer b;
    // Each of the four calls has one value out of range: role 0x10, endpoint count 0xFF01,
    // override 2, then 32 as the second OTW number.
    EXPECT_FALSE(build_lost_mode_payload(b, PAYLOAD_NODE, 0, 0, 1, 0x10, 4, 0, std::nullopt, 0));
    EXPECT_FALSE(build_lost_mode_payload(b, PAYLOAD_NODE, 0, 0, 1, 0x01, 0xFF01, 0, std::nullopt, 0));
    EXPECT_FALSE(build_lost_mode_payload(b, PAYLOAD_NODE, 0, 0, 1, 0x01, 4, 2, std::nullopt, 0));
    EXPECT_FALSE(build_lost_mode_payload(b, PAYLOAD_NODE, 0, 0, 1, 0x01, 4, 0, OtwCapabilityInfo{1, 32}, 0));
    EXPECT_TRUE(build_lost_mode_payload(b, PAYLOAD_NODE, 0, 0, 1, 0x01, 4, 0, std::nullopt, 0));
    // Each TLV adds a four-byte header: 4+12, 4+1, 4+4, 4+2 and 4+1 make 40. The total also shows
    // that the four refused calls left nothing in b, and that no OTW TLV is written for nullopt.
    EXPECT_EQ(b.size(), 16u + 5 + 8 + 6 + 5);

    PacketBuffer level;
    EXPECT_TRUE(build_dmx_level_payload(level, hex("ff00")));
    EXPECT_EQ(test::to_hex(level.bytes()), "01010002ff00");
    // An empty level list is refused rather than sent as a TLV of length 0.
    EXPECT_FALSE(build_dmx_level_payload(level, {}));
}

// The TLVs are in the order a beacon needs, with the OTW one optional and last. tuid and
// changeCount are parameters so that tests can make them disagree with the rest of the packet.
PacketBuffer beacon_payload(const Tuid& tuid, std::uint16_t changeCount, bool otw) {
    PacketBuffer p;
    encode_tid_poll_reply(p, tuid, 0x7FF7, 1, changeCount);
    encode_tid_rt_device_label(p, "Offboarded node");
    encode_tid_rt_role_capability(p, 0x01);
    encode_tid_rt_endpoint_count(p, 2);
    if (otw) encode_tid_rt_otw_capability(p, {69, 3});
    return p;
}

TEST(SignetPayloads, OffboardedBeacon) {
    const SenderId sender = make_sender_id(PAYLOAD_NODE, 0);
    // The form without the endpoint at the end, which must be accepted as well.
    const std::string shortUri = "/sig-net/v1/local/node_beacon/7FF712345678";
    for (const std::string& uri : {build_node_beacon_uri(PAYLOAD_NODE), shortUri}) {
        for (bool otw : {false, true}) {
            const Packet p = make(uri, SecurityMode::Offboarded, sender, beacon_payload(PAYLOAD_NODE, 0, otw));
            EXPECT_TRUE(is_valid_offboarded_beacon_packet(p.parsed)) << uri << otw;
        }
    }
    const auto refused = [&](std::string_view uri, SecurityMode mode, const SenderId& id, const PacketBuffer& payload) {
        const Packet p = make(uri, mode, id, payload);
        // True means the checker said no, so the cases below expect true.
        return !is_valid_offboarded_beacon_packet(p.parsed);
    };
    const auto good = beacon_payload(PAYLOAD_NODE, 0, false);
    // A beacon must carry change count 0.
    EXPECT_TRUE(refused(build_node_beacon_uri(PAYLOAD_NODE), SecurityMode::Offboarded, sender, beacon_payload(PAYLOAD_NODE, 1, false)));
    EXPECT_TRUE(refused("/sig-net/v1/venue/node_beacon/7FF712345678/0", SecurityMode::Offboarded, sender, good));
    // The TUID in the URI has to be in upper case.
    EXPECT_TRUE(refused("/sig-net/v1/local/node_beacon/7ff712345678/0", SecurityMode::Offboarded, sender, good));
    EXPECT_TRUE(refused("/sig-net/v1/local/node_beacon/7FF712345678/1", SecurityMode::Offboarded, sender, good));
    EXPECT_TRUE(refused(build_node_beacon_uri(PAYLOAD_NODE), SecurityMode::Open, sender, good));
    // The node's TUID stands in the URI, the sender id and the poll reply, and all three must
    // agree. This case and the next two upset the sender's endpoint, the sender's TUID and the
    // payload's TUID in turn.
    EXPECT_TRUE(refused(build_node_beacon_uri(PAYLOAD_NODE), SecurityMode::Offboarded, make_sender_id(PAYLOAD_NODE, 1), good));
    EXPECT_TRUE(refused(build_node_beacon_uri(PAYLOAD_NODE), SecurityMode::Offboarded, make_sender_id(PAYLOAD_MANAGER, 0), good));
    EXPECT_TRUE(refused(build_node_beacon_uri(PAYLOAD_NODE), SecurityMode::Offboarded, sender, beacon_payload(PAYLOAD_MANAGER, 0, false)));
    PacketBuffer extra = beacon_payload(PAYLOAD_NODE, 0, true);
    // Nothing may follow the OTW TLV.
    encode_tid_sync(extra);
    EXPECT_TRUE(refused(build_node_beacon_uri(PAYLOAD_NODE), SecurityMode::Offboarded, sender, extra));
    PacketBuffer badLabel;
    encode_tid_poll_reply(badLabel, PAYLOAD_NODE, 0, 0, 0);
    // Written through encode_tlv to put raw bytes in the label, a control character 01 and then
    // the letter A. The other TLVs keep the kinds and order of beacon_payload().
    encode_tlv(badLabel, TID_RT_DEVICE_LABEL, hex("0141"));
    encode_tid_rt_role_capability(badLabel, 1);
    encode_tid_rt_endpoint_count(badLabel, 1);
    EXPECT_TRUE(refused(build_node_beacon_uri(PAYLOAD_NODE), SecurityMode::Offboarded, sender, badLabel));

    // The same URI and payload were accepted in the first loop, so the refusals below come from
    // the one field changed. valid must outlive both copies, which point into its datagram.
    const Packet valid = make(build_node_beacon_uri(PAYLOAD_NODE), SecurityMode::Offboarded, sender, good);
    ParsedPacket session = valid.parsed;
    session.security.sessionId = 1;
    EXPECT_FALSE(is_valid_offboarded_beacon_packet(session));
    ParsedPacket code = valid.parsed;
    code.security.manufacturerCode = 1;
    EXPECT_FALSE(is_valid_offboarded_beacon_packet(code));
}

TEST(SignetPayloads, NodeLost) {
    PacketBuffer payload;
    // Override 1 is allowed as well as 0, and unlike in a beacon the change count may be something
    // other than 0.
    ASSERT_TRUE(build_lost_mode_payload(payload, PAYLOAD_NODE, 0x7FF7, 1, 1, 0x03, 4, 1, std::nullopt, 42));
    PacketBuffer withOtw;
    ASSERT_TRUE(build_lost_mode_payload(withOtw, PAYLOAD_NODE, 0x7FF7, 1, 1, 0x03, 4, 1, OtwCapabilityInfo{1, 2}, 42));
    const SenderId sender = make_sender_id(PAYLOAD_NODE, 0);
    for (const std::string& uri : {build_node_lost_uri(PAYLOAD_NODE, "venue"), std::string("/sig-net/v1/venue/node_lost/7FF712345678")}) {
        // Secure and Open are both accepted, with and without the endpoint in the URI. The HMAC is
        // not checked here.
        EXPECT_TRUE(is_valid_node_lost_packet(make(uri, SecurityMode::Secure, sender, payload).parsed)) << uri;
        EXPECT_TRUE(is_valid_node_lost_packet(make(uri, SecurityMode::Open, sender, withOtw).parsed)) << uri;
    }
    EXPECT_FALSE(is_valid_node_lost_packet(
        make("/sig-net/v1/venue/node_lost/7ff712345678/0", SecurityMode::Secure, sender, payload).parsed));
    // A good payload under the node's ordinary URI is not a lost message.
    EXPECT_FALSE(is_valid_node_lost_packet(
        make(build_node_uri({PAYLOAD_NODE, 0}, "venue"), SecurityMode::Secure, sender, payload).parsed));
    // The TUID in the URI differs from the one in the sender id and the payload.
    EXPECT_FALSE(is_valid_node_lost_packet(
        make(build_node_lost_uri(PAYLOAD_MANAGER, "venue"), SecurityMode::Secure, sender, payload).parsed));
    PacketBuffer badMult;
    encode_tid_poll_reply(badMult, PAYLOAD_NODE, 0, 0, 0);
    encode_tid_rt_protocol_version(badMult, 1);
    encode_tid_rt_role_capability(badMult, 1);
    encode_tid_rt_endpoint_count(badMult, 1);
    // The builder refuses an override of 2, so the TLV is encoded by hand to reach the check on
    // the receiving side.
    encode_tlv(badMult, TID_RT_MULT_OVERRIDE, hex("02"));
    EXPECT_FALSE(is_valid_node_lost_packet(make(build_node_lost_uri(PAYLOAD_NODE, "v"), SecurityMode::Open, sender, badMult).parsed));
    // Has a label where a lost payload has its protocol version, and lacks the override, so one
    // kind cannot pass for the other.
    PacketBuffer beacon = beacon_payload(PAYLOAD_NODE, 0, false);
    EXPECT_FALSE(is_valid_node_lost_packet(make(build_node_lost_uri(PAYLOAD_NODE, "v"), SecurityMode::Open, sender, beacon).parsed));
}

}  // namespace
}  // namespace signet
