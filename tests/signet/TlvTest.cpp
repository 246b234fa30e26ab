/*
 * Pins the exact bytes that the TLV encoders write and the limits at which encoders and parsers
 * refuse. Most tests go both ways: an encoder runs on a fresh buffer through tlvEncoded and its
 * output is compared as hex, then the matching parser gets literal bytes, good ones and some with
 * a single defect. Expected bytes are written out by hand, so an encoder and a parser that share
 * the same mistake cannot confirm each other. The tests share only constants and can run in any
 * order.
 */
#include "signet/Tlv.h"

#include <gtest/gtest.h>

#include "SignetTestSupport.h"

namespace signet {
namespace {

using test::hex;
using test::to_hex;

// Runs an encoder on a fresh buffer; "" when it refused (and then must have written nothing).
template <typename F>
std::string tlvEncoded(F encode) {
    PacketBuffer buffer;
    // The empty string cannot be confused with a success, since even a TLV without a value has a
    // four-byte header and gives eight hex digits.
    if (!encode(buffer)) {
        EXPECT_EQ(buffer.size(), 0u) << "a refusing encoder wrote bytes";
        return "";
    }
    return to_hex(buffer.bytes());
}

// Three different values, so that swapping two of the six-byte fields in a poll changes the
// result. At namespace scope they can be used in lambdas that capture nothing.
const Tuid A = test::hex_array<6>("0a0b0c0d0e0f");
const Tuid B = test::hex_array<6>("111111111111");
const Tuid C = test::hex_array<6>("222222222222");

TEST(SignetTlv, CatalogueLookup) {
    EXPECT_FALSE(tid_metadata(0x060C));
    EXPECT_FALSE(tid_metadata(0x8001));
    EXPECT_FALSE(tid_metadata(0xFF04));
    const auto reboot = tid_metadata(0x060A);
    ASSERT_TRUE(reboot);
    EXPECT_EQ(reboot->scope, TidScope::Root);
    EXPECT_FALSE(reboot->queryable);
    EXPECT_EQ(reboot->name, "rt_reboot");
    // The catalogue must stay in rising TID order, so a new entry has to go in its place and not
    // at the end.
    EXPECT_TRUE(std::is_sorted(TID_METADATA.begin(), TID_METADATA.end(),
                               [](const TidMetadata& a, const TidMetadata& b) { return a.tid < b.tid; }));
    // Each entry must be found again under its own TID. If two entries with different names shared
    // a TID, the lookup could return only one of them and the other would fail here.
    for (const auto& entry : TID_METADATA) EXPECT_EQ(tid_metadata(entry.tid)->name, entry.name);
    EXPECT_TRUE(is_manufacturer_tid(0x8000));
    // The manufacturer range includes 0xFF00 and ends there: 0xFF01 is already outside.
    EXPECT_TRUE(is_manufacturer_tid(0xFF00));
    EXPECT_FALSE(is_manufacturer_tid(0xFF01));
}

TEST(SignetTlv, FramingHelpers) {
    // The frame is the TID, then the length, then the value, with the high byte first: 8001, 0002,
    // 0102.
    EXPECT_EQ(tlvEncoded([](auto& b) { return encode_tlv(b, 0x8001, hex("0102")); }), "800100020102");
    // A get request is the bare header with length 0.
    EXPECT_EQ(tlvEncoded([](auto& b) { return encode_tid_get_request(b, TID_RT_DEVICE_LABEL); }), "06050000");
    // 65536 is one more than the 16-bit length field can hold; cut to 16 bits it would announce 0
    // bytes.
    const std::vector<std::uint8_t> tooLong(65536, 0);
    EXPECT_EQ(tlvEncoded([&](auto& b) { return encode_tlv(b, 1, tooLong); }), "");
}

TEST(SignetTlv, Poll) {
    // The length 0x19 is 25: 6 + 2 + 2 + 6 + 6 + 2 + 1 bytes.
    EXPECT_EQ(tlvEncoded([](auto& b) { return encode_tid_poll(b, A, 0x7FF7, 0x0102, B, C, 0xFFFF, QueryLevel::Full); }),
              "00010019" "0a0b0c0d0e0f" "7ff70102" "111111111111" "222222222222" "ffff" "02");
    // 3 is the highest query level, as the parser check below shows with Extended, so 4 must be
    // refused when writing as well as when reading.
    EXPECT_EQ(tlvEncoded([](auto& b) { return encode_tid_poll(b, A, 0, 0, B, C, 0, static_cast<QueryLevel>(4)); }), "");
    const auto value = hex("0a0b0c0d0e0f7ff70102111111111111222222222222ffff03");
    const auto poll = parse_tid_poll(value);
    ASSERT_TRUE(poll);
    EXPECT_EQ(*poll, (PollRequestInfo{A, 0x7FF70102, B, C, 0xFFFF, QueryLevel::Extended}));
    EXPECT_FALSE(parse_tid_poll(Bytes(value.data(), 24)));
    auto badLevel = value;
    // Index 24 is the last of the 25 bytes and holds the query level. The rest stays valid, so
    // only the level can cause the refusal.
    badLevel[24] = 4;
    EXPECT_FALSE(parse_tid_poll(badLevel));
}

TEST(SignetTlv, PollReplyAndSetReply) {
    EXPECT_EQ(tlvEncoded([](auto& b) { return encode_tid_poll_reply(b, A, 0x7FF7, 2, 300); }),
              "0002000c0a0b0c0d0e0f7ff70002012c");
    EXPECT_EQ(*parse_tid_poll_reply(hex("0a0b0c0d0e0f7ff70002012c")), (PollReplyInfo{A, 0x7FF70002, 300}));
    // One byte too many is refused as well: the value must be exactly 12 bytes.
    EXPECT_FALSE(parse_tid_poll_reply(hex("0a0b0c0d0e0f7ff70002012c00")));

    EXPECT_EQ(tlvEncoded([](auto& b) { return encode_tid_set_reply(b, 0, 5); }), "00030003000005");
    // The encoder refuses any first byte it is given here other than 0, while the parser below
    // tolerates one from a peer.
    EXPECT_EQ(tlvEncoded([](auto& b) { return encode_tid_set_reply(b, 1, 5); }), "");
    EXPECT_EQ(*parse_tid_set_reply(hex("000005")), (SetReplyInfo{0, 5}));
    // The first byte carries reserved flags: a peer's non-zero flags do not make the reply unreadable.
    const auto flagged = parse_tid_set_reply(hex("800007"));
    ASSERT_TRUE(flagged);
    EXPECT_EQ(flagged->change_count, 7);
    EXPECT_FALSE(parse_tid_set_reply(hex("0000")));
}

TEST(SignetTlv, LevelAndSync) {
    const std::vector<std::uint8_t> full(512, 0x7F);
    EXPECT_EQ(tlvEncoded([](auto& b) { return encode_tid_level(b, {}); }), "");
    EXPECT_EQ(tlvEncoded([](auto& b) { return encode_tid_level(b, std::vector<std::uint8_t>(513, 0)); }), "");
    const std::string levels = tlvEncoded([&](auto& b) { return encode_tid_level(b, full); });
    // TID 0x0101 and length 0x0200, which is 512, the largest number of levels. Both 0 and 513 are
    // refused on either side.
    EXPECT_EQ(levels.substr(0, 8), "01010200");
    EXPECT_EQ(levels.size(), 2 * (4 + 512u));
    EXPECT_TRUE(parse_tid_level(full));
    EXPECT_FALSE(parse_tid_level({}));
    EXPECT_FALSE(parse_tid_level(std::vector<std::uint8_t>(513, 0)));
    EXPECT_EQ(tlvEncoded([](auto& b) { return encode_tid_sync(b); }), "02010000");
    EXPECT_TRUE(parse_tid_sync({}));
    EXPECT_FALSE(parse_tid_sync(hex("00")));
}

TEST(SignetTlv, Timecode) {
    EXPECT_TRUE(is_valid_timecode({23, 59, 59, 29, 3}));
    // The highest frame number depends on the last field: 29 is the limit for 3, while 10 allows
    // 119. The value 11 is refused even with all other fields at zero.
    EXPECT_FALSE(is_valid_timecode({23, 59, 59, 30, 3}));
    EXPECT_FALSE(is_valid_timecode({0, 0, 0, 0, 11}));
    EXPECT_FALSE(is_valid_timecode({24, 0, 0, 0, 0}));
    EXPECT_FALSE(is_valid_timecode({0, 60, 0, 0, 0}));
    EXPECT_FALSE(is_valid_timecode({0, 0, 60, 0, 0}));
    EXPECT_TRUE(is_valid_timecode({0, 0, 0, 119, 10}));
    EXPECT_EQ(tlvEncoded([](auto& b) { return encode_tid_timecode(b, {23, 59, 59, 29, 3}); }), "02020005173b3b1d03");
    EXPECT_EQ(tlvEncoded([](auto& b) { return encode_tid_timecode(b, {23, 59, 59, 30, 3}); }), "");
    EXPECT_EQ(*parse_tid_timecode(hex("173b3b1d03")), (TimecodeInfo{23, 59, 59, 29, 3}));
    // 0x1e is frame 30, one more than this type allows, so the parser applies the same rule as the
    // encoder.
    EXPECT_FALSE(parse_tid_timecode(hex("173b3b1e03")));
    EXPECT_FALSE(parse_tid_timecode(hex("173b3b1d")));
}

TEST(SignetTlv, UniverseAnnouncement) {
    const auto enc = [](UniverseAnnouncementInfo info) {
        return tlvEncoded([&](auto& b) { return encode_tid_universe(b, info); });
    };
    EXPECT_EQ(enc({1, 1, IPv4{}, 1}), "02030009" "000101000000000001");
    // All fields sit at their upper ends at once. The refusals that follow each move one field
    // just outside its range, such as 64000 or 65281.
    EXPECT_NE(enc({63999, 2, IPv4::fromOctets(239, 255, 0, 1), 65280}), "");
    EXPECT_EQ(enc({0, 1, IPv4{}, 1}), "");
    EXPECT_EQ(enc({64000, 1, IPv4{}, 1}), "");
    EXPECT_EQ(enc({1, 0, IPv4{}, 1}), "");
    EXPECT_EQ(enc({1, 3, IPv4{}, 1}), "");
    EXPECT_EQ(enc({1, 1, IPv4{}, 0}), "");
    EXPECT_EQ(enc({1, 1, IPv4{}, 65281}), "");
    EXPECT_EQ(enc({1, 1, IPv4::fromOctets(192, 168, 1, 1), 1}), "");
    EXPECT_EQ(*parse_tid_universe(hex("000101000000000001")), (UniverseAnnouncementInfo{1, 1, IPv4{}, 1}));
    EXPECT_EQ(parse_tid_universe(hex("fa0001000000000001")), std::nullopt);  // 64000
    EXPECT_EQ(parse_tid_universe(hex("000101c0a80101 0001")), std::nullopt);
    EXPECT_EQ(parse_tid_universe(hex("0001010000000000")), std::nullopt);
}

TEST(SignetTlv, OscMessages) {
    // Each row is a whole message in hex, split at the 4-byte boundaries that OSC requires. Most
    // invalid rows differ from a valid one in a single point, so the reason for a refusal stays
    // clear.
    const struct {
        const char* hex;
        bool valid;
    } cases[] = {
        {"2f610000" "2c000000", true},                       // "/a" ","
        {"2f610000" "2c690000" "00000001", true},            // "/a" ",i" 1
        {"2f610000" "2c690000" "000001", false},             // int cut short
        {"2f610000" "2c5b0000", false},                      // "[" never closed
        {"2f610000" "2c5b5d00", true},                       // "[]"
        {"2f610000" "2c5d0000", false},                      // "]" without "["
        {"2f610000" "2c730000" "68690000", true},            // ",s" "hi"
        {"2f610000" "2c730000" "68696869", false},           // string without NUL
        {"2f610000" "2c620000" "00000002" "abcd0000", true}, // blob of 2, padded
        {"2f610000" "2c620000" "00000002" "abcd0100", false},  // blob padding not zero
        {"2f610000" "2c620000" "ffffffff", false},           // blob larger than the message
        {"2f610000" "2c540000", true},                       // ",T"
        {"2f610000" "2c7a0000", false},                      // unknown tag
        {"2f610000" "2c000000" "00000000", false},           // bytes after the last argument
        {"2f610001" "2c000000", false},                      // address padding not zero
        {"61610000" "2c000000", false},                      // no leading slash
        {"2f610000", false},                                 // no type tags
        {"2f610000" "69000000", false},                      // type tags without ','
        {"2f", false},
        {"2f61626364", false},                               // address without NUL
        {"2f610000" "2c6400000000000000000001", true},       // ",d" 8 bytes
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_osc_message(hex(c.hex)), c.valid) << c.hex;
    // 0xf4 is 244, so the message has 12 + 244 = 256 bytes. It is well formed and padded, which
    // leaves its total size as the reason for the refusal. With 0xf0, or 240, the total is 252 and
    // the message passes.
    std::vector<std::uint8_t> big = hex("2f610000" "2c620000" "000000f4");
    big.resize(256, 0);  // a 244-byte blob: 256 bytes in all
    EXPECT_FALSE(is_valid_osc_message(big));
    big = hex("2f610000" "2c620000" "000000f0");
    big.resize(252, 0);
    EXPECT_TRUE(is_valid_osc_message(big));
    EXPECT_EQ(tlvEncoded([](auto& b) { return encode_tid_osc(b, hex("2f6100002c000000")); }), "020400082f6100002c000000");
    EXPECT_EQ(tlvEncoded([](auto& b) { return encode_tid_osc(b, hex("2f61")); }), "");
}

TEST(SignetTlv, RdmTodAndFlowControl) {
    EXPECT_EQ(tlvEncoded([](auto& b) { return encode_tid_rdm_tod_control(b, 1); }), "0303000101");
    EXPECT_EQ(tlvEncoded([](auto& b) { return encode_tid_rdm_tod_control(b, 2); }), "");
    EXPECT_FALSE(parse_tid_rdm_tod_control(hex("02")));

    const std::vector<RdmUidBytes> two = {test::hex_array<6>("7ff700000001"), test::hex_array<6>("7ff700000002")};
    EXPECT_EQ(tlvEncoded([&](auto& b) { return encode_tid_rdm_tod_data(b, 1, 2, two); }),
              "0304000e" "0102" "7ff700000001" "7ff700000002");
    // The first number counts from 1 to the second, so 0 of 2 and 3 of 2 are both refused.
    EXPECT_EQ(tlvEncoded([&](auto& b) { return encode_tid_rdm_tod_data(b, 0, 2, two); }), "");
    EXPECT_EQ(tlvEncoded([&](auto& b) { return encode_tid_rdm_tod_data(b, 3, 2, two); }), "");
    // A list without any UID is valid and consists of the two counters alone.
    const auto tod = parse_tid_rdm_tod_data(hex("0101"));
    ASSERT_TRUE(tod);
    EXPECT_EQ(*tod, (RdmTodDataInfo{1, 1, {}}));
    EXPECT_FALSE(parse_tid_rdm_tod_data(hex("0001")));
    EXPECT_FALSE(parse_tid_rdm_tod_data(hex("0201")));
    // Two bytes follow the counters, which is no whole UID, so the value is refused instead of
    // being cut.
    EXPECT_FALSE(parse_tid_rdm_tod_data(hex("01017ff7")));

    EXPECT_EQ(tlvEncoded([](auto& b) { return encode_tid_rdm_ep_config(b, 3); }), "0305000103");
    EXPECT_EQ(tlvEncoded([](auto& b) { return encode_tid_rdm_ep_config(b, 4); }), "");
    EXPECT_EQ(tlvEncoded([](auto& b) { return encode_tid_rdm_flow_control(b, 5, 5); }), "030600020505");
    // The pair 4 and 5 is refused when writing and when reading, while 5 and 5 passes both ways.
    EXPECT_EQ(tlvEncoded([](auto& b) { return encode_tid_rdm_flow_control(b, 4, 5); }), "");
    EXPECT_FALSE(parse_tid_rdm_flow_control(hex("0405")));
    EXPECT_EQ(*parse_tid_rdm_flow_control(hex("0505")), (RdmFlowControlInfo{5, 5}));
}

// What we write stays within 1200 value bytes; what we read may be as long as a datagram allows.
TEST(SignetTlv, TodDataLimitsDifferBySide) {
    const std::vector<RdmUidBytes> uids199(199), uids200(200);
    PacketBuffer buffer;
    EXPECT_TRUE(encode_tid_rdm_tod_data(buffer, 1, 1, uids199));
    // 4 header bytes, 2 counters and 199 UIDs of 6 bytes make 1200, with a value of 1196. One more
    // UID would bring the value to 1202.
    EXPECT_EQ(buffer.size(), 4 + 2 + 6 * 199u);
    EXPECT_LE(buffer.size() - 4, MAX_APPLICATION_PAYLOAD);
    PacketBuffer refused;
    EXPECT_FALSE(encode_tid_rdm_tod_data(refused, 1, 1, uids200));

    std::vector<std::uint8_t> value(2 + 6 * 225, 0);
    // The counters must be set, as a first byte of 0 is refused and would hide the effect of the
    // size.
    value[0] = value[1] = 1;
    EXPECT_TRUE(parse_tid_rdm_tod_data(value));
    EXPECT_EQ(parse_tid_rdm_tod_data(value)->uids.size(), 225u);
    // 226 UIDs make 1358 bytes. The shape is still right and resize() keeps the counters, so only
    // the upper limit can refuse it.
    value.resize(2 + 6 * 226);
    EXPECT_FALSE(parse_tid_rdm_tod_data(value));
    value.resize(1358);
    EXPECT_FALSE(parse_tid_rdm_tod_data(value));
}

TEST(SignetTlv, OffboardAndReboot) {
    EXPECT_EQ(tlvEncoded([](auto& b) { return encode_tid_rt_offboard(b); }), "0401000457495045");
    EXPECT_TRUE(is_offboard_command(hex("57495045")));
    EXPECT_FALSE(is_offboard_command(hex("59525259")));  // "YRRY" is not the public magic
    // The command must match in length too: the right four bytes followed by a zero are not
    // accepted.
    EXPECT_FALSE(is_offboard_command(hex("5749504500")));

    // The kind comes first, ff for a hardware reset and fe for a warm reboot, and the ASCII bytes
    // of "BOOT" follow.
    EXPECT_EQ(tlvEncoded([](auto& b) { return encode_tid_rt_reboot(b, RebootKind::HardwareReset); }), "060a0005ff424f4f54");
    EXPECT_EQ(tlvEncoded([](auto& b) { return encode_tid_rt_reboot(b, RebootKind::WarmReboot); }), "060a0005fe424f4f54");
    // The cast makes a kind that is neither of the two, and the encoder has to refuse it instead
    // of writing the byte.
    EXPECT_EQ(tlvEncoded([](auto& b) { return encode_tid_rt_reboot(b, static_cast<RebootKind>(1)); }), "");
    EXPECT_EQ(parse_tid_rt_reboot(hex("fe424f4f54")), RebootKind::WarmReboot);
    EXPECT_FALSE(parse_tid_rt_reboot(hex("fd424f4f54")));
    // The kind is valid here but the last letter of the magic word is wrong, so both parts must
    // match.
    EXPECT_FALSE(parse_tid_rt_reboot(hex("ff424f4f53")));
    EXPECT_FALSE(parse_tid_rt_reboot(hex("ff424f4f")));
}

TEST(SignetTlv, Utf8TextRule) {
    EXPECT_TRUE(is_valid_utf8_text({}));
    EXPECT_TRUE(is_valid_utf8_text(hex("e282ac")));
    EXPECT_TRUE(is_valid_utf8_text(hex("f09f9880")));
    // This is U+10FFFF, the highest code point. The next one up, f4908080, is in the list of bad
    // sequences.
    EXPECT_TRUE(is_valid_utf8_text(hex("f48fbfbf")));
    // The list covers overlong forms (c080, c1bf, e08080), a surrogate (eda080), values beyond the
    // Unicode range, a lone continuation byte, a sequence cut short, and NUL bytes.
    for (const char* bad : {"c080", "eda080", "f4908080", "80", "00", "41004", "e282", "c1bf", "f5808080", "e08080"}) {
        std::string digits = bad;
        // Completes an odd number of digits: "41004" becomes "410041", which is an 'A', a NUL and
        // another 'A'.
        if (digits.size() % 2) digits += "1";
        EXPECT_FALSE(is_valid_utf8_text(hex(digits))) << bad;
    }
}

}  // namespace
}  // namespace signet
