/*
 * Checks the encoders and parsers of single TLVs, mostly at the border between the last accepted
 * value and the first refused one. Encoders write a complete TLV (two bytes of type, two of
 * length, then the value), whereas parsers receive the value alone; expected strings for the two
 * sides therefore differ by those four header bytes. An encoder refuses by returning false with
 * nothing written, a parser by returning an empty optional. Several tests fix limits that differ
 * between writing and reading, so the two sides must not be assumed to mirror each other.
 */
#include "signet/DeviceStateTlv.h"

#include <gtest/gtest.h>

#include "SignetTestSupport.h"
#include "signet/Tid.h"

namespace signet {
namespace {

using test::hex;
using test::to_hex;

// Returns the TLV as hex, or "" when the encoder refused. The two cannot be confused, because a
// written TLV has at least its four header bytes. A refusal must also leave the buffer empty, so
// each comparison with "" checks for partial writes too.
template <typename F>
std::string encoded(F encode) {
    PacketBuffer buffer;
    if (!encode(buffer)) {
        EXPECT_EQ(buffer.size(), 0u) << "a refusing encoder wrote bytes";
        return "";
    }
    return to_hex(buffer.bytes());
}

TEST(SignetDeviceState, SingleByteRanges) {
    using Enc = bool (*)(PacketBuffer&, std::uint8_t);
    using Dec = std::optional<std::uint8_t> (*)(Bytes);
    // `max` is the highest value accepted by both functions of a row. The test adds 1 to it in
    // eight bits, so a new row needs a maximum below 255; otherwise the sum wraps to 0.
    const struct {
        const char* name;
        Enc enc;
        Dec dec;
        std::uint8_t max;
    } cases[] = {
        {"nw_ipv4_mode", encode_tid_nw_ipv4_mode, parse_tid_nw_ipv4_mode, 1},
        {"nw_ipv6_mode", encode_tid_nw_ipv6_mode, parse_tid_nw_ipv6_mode, 2},
        {"nw_ipv6_prefix", encode_tid_nw_ipv6_prefix, parse_tid_nw_ipv6_prefix, 128},
        {"rt_mult_override", encode_tid_rt_mult_override, parse_tid_rt_mult_override, 1},
        {"rt_identify", encode_tid_rt_identify, parse_tid_rt_identify, 4},
        {"ep_direction", encode_tid_ep_direction, parse_tid_ep_direction, 7},
        {"ep_protocol", encode_tid_ep_protocol, parse_tid_ep_protocol, 2},
        {"ep_identify", encode_tid_ep_identify, parse_tid_ep_identify, 2},
    };
    for (const auto& c : cases) {
        // Two separate buffers, so that the size check on `refused` is not disturbed by the TLV
        // written for the accepted value.
        PacketBuffer ok, refused;
        EXPECT_TRUE(c.enc(ok, c.max)) << c.name;
        EXPECT_FALSE(c.enc(refused, static_cast<std::uint8_t>(c.max + 1))) << c.name;
        EXPECT_EQ(refused.size(), 0u);
        const std::uint8_t max = c.max, over = static_cast<std::uint8_t>(c.max + 1);
        // Compares the optional itself: an empty one is unequal to any value and fails cleanly,
        // without being dereferenced.
        EXPECT_EQ(c.dec(Bytes(&max, 1)), c.max) << c.name;
        EXPECT_FALSE(c.dec(Bytes(&over, 1))) << c.name;
        // The value is exactly one byte long. No byte and two bytes are both refused, even though
        // 0000 holds valid numbers.
        EXPECT_FALSE(c.dec({})) << c.name;
        EXPECT_FALSE(c.dec(hex("0000"))) << c.name;
    }
    // Stands outside the table because the full byte range is valid here, which leaves no value
    // above the maximum to refuse.
    EXPECT_EQ(parse_tid_rt_protocol_version(hex("ff")), 0xFF);
}

TEST(SignetDeviceState, RefreshCapabilityIsStricterToWriteThanToRead) {
    // Writing starts at 44 (0x2c), yet a 10 from a peer is still read. The upper side is the same
    // for both, with 251 (0xfb) refused. Tightening the parser to the encoder's minimum would drop
    // values that this test wants accepted.
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_ep_refresh_capability(b, 43); }), "");
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_ep_refresh_capability(b, 44); }), "090a00012c");
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_ep_refresh_capability(b, 251); }), "");
    EXPECT_EQ(parse_tid_ep_refresh_capability(hex("0a")), 10);
    EXPECT_FALSE(parse_tid_ep_refresh_capability(hex("fb")));
}

TEST(SignetDeviceState, Failover) {
    // The value is a mode byte followed by a 16-bit number. Mode 3 needs a number other than 0, so
    // 03 0000 is refused in both directions while 03 0009 is read. Mode 2 may carry 0, and mode 5
    // is out of range whatever the number.
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_ep_failover(b, 3, 0); }), "");
    EXPECT_FALSE(parse_tid_ep_failover(hex("030000")));
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_ep_failover(b, 2, 0); }), "09080003020000");
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_ep_failover(b, 4, 7); }), "09080003040007");
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_ep_failover(b, 5, 7); }), "");
    EXPECT_EQ(*parse_tid_ep_failover(hex("030009")), (FailoverInfo{3, 9}));
}

TEST(SignetDeviceState, MulticastOverride) {
    // EXPECT_NE with "" means the encoder accepted it: a default-constructed address may be sent
    // although addresses given explicitly must be multicast.
    EXPECT_NE(encoded([](auto& b) { return encode_tid_ep_mult_override(b, IPv4{}); }), "");
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_ep_mult_override(b, IPv4::fromOctets(239, 1, 2, 3)); }), "09030004ef010203");
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_ep_mult_override(b, IPv4::fromOctets(240, 0, 0, 1)); }), "");
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_ep_mult_override(b, IPv4::fromOctets(10, 0, 0, 1)); }), "");
    EXPECT_EQ(parse_tid_ep_mult_override(hex("e0000001")), IPv4::fromOctets(224, 0, 0, 1));
    EXPECT_FALSE(parse_tid_ep_mult_override(hex("f0000001")));
}

TEST(SignetDeviceState, InputPriority) {
    // A value of one byte stands for all slots, so 0x40 fills the whole array with 64. With more
    // than one byte the values go to the slots in order and the rest become 0: 0a141e gives 10,
    // 20, 30, 0 and so on.
    const auto one = parse_tid_ep_input_priority(hex("40"));
    ASSERT_TRUE(one);
    EXPECT_TRUE(std::all_of(one->begin(), one->end(), [](std::uint8_t p) { return p == 64; }));
    const auto three = parse_tid_ep_input_priority(hex("0a141e"));
    ASSERT_TRUE(three);
    EXPECT_EQ((*three)[0], 10);
    EXPECT_EQ((*three)[1], 20);
    EXPECT_EQ((*three)[2], 30);
    EXPECT_TRUE(std::all_of(three->begin() + 3, three->end(), [](std::uint8_t p) { return p == 0; }));
    // The highest priority is 200. 0xc9 is 201, and one such byte in the middle makes the parser
    // refuse the whole list, not just that slot.
    EXPECT_FALSE(parse_tid_ep_input_priority(hex("0ac914")));
    EXPECT_FALSE(parse_tid_ep_input_priority({}));
    // 513 bytes of a valid priority, so the length is what gets refused.
    EXPECT_FALSE(parse_tid_ep_input_priority(std::vector<std::uint8_t>(513, 1)));
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_ep_input_priority(b, hex("c9")); }), "");
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_ep_input_priority(b, hex("c8")); }), "09060001c8");
}

TEST(SignetDeviceState, TextTlvs) {
    // The text is preceded by one byte that must be 0. Here it is 01, so the value is refused
    // although the "A" after it is fine.
    EXPECT_FALSE(parse_tid_text(hex("0141")));
    // The leading byte alone is a valid empty text, whereas a value with no bytes at all is
    // refused further down.
    EXPECT_EQ(parse_tid_text(hex("00")), "");
    EXPECT_EQ(parse_tid_text(hex("00e282ac")), "\xE2\x82\xAC");
    EXPECT_FALSE(parse_tid_text(std::vector<std::uint8_t>(66, 0x41)));
    // 65 bytes are the longest value: the leading 0 and 64 bytes of text. The result leaves the
    // leading byte out.
    std::vector<std::uint8_t> sixtyFive(65, 0x41);
    sixtyFive[0] = 0;
    EXPECT_EQ(parse_tid_text(sixtyFive), std::string(64, 'A'));
    // A zero byte inside the text is refused, even at its end.
    EXPECT_FALSE(parse_tid_text(hex("004100")));
    EXPECT_FALSE(parse_tid_text({}));
    // The limit of 64 applies to the text without the leading byte that the encoder adds.
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_rt_device_label(b, std::string(65, 'x')); }), "");
    EXPECT_NE(encoded([](auto& b) { return encode_tid_rt_device_label(b, std::string(64, 'x')); }), "");
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_ep_label(b, "Hi"); }), "090200030048" "69");
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_rt_model_name(b, ""); }), "060b000100");
    // C0 80 is an overlong form of the zero character and not valid UTF-8, so the encoder refuses
    // it.
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_rt_model_name(b, "\xC0\x80"); }), "");
}

TEST(SignetDeviceState, FirmwareVersion) {
    // A four-byte number, then the version text without the leading 0 byte that the other text
    // TLVs have. The text may be missing, which gives an empty string.
    const auto bare = parse_tid_rt_firmware_version(hex("00010203"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(*bare, (FirmwareVersionInfo{0x00010203, ""}));
    EXPECT_FALSE(parse_tid_rt_firmware_version(hex("000102")));
    // 69 bytes are 4 for the number and 65 of text, one more than the 64 allowed.
    EXPECT_FALSE(parse_tid_rt_firmware_version(std::vector<std::uint8_t>(69, 0x41)));
    EXPECT_FALSE(parse_tid_rt_firmware_version(hex("0001020300")));
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_rt_firmware_version(b, 7, "v1"); }), "060400060000000776" "31");
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_rt_firmware_version(b, 7, std::string(65, 'a')); }), "");
}

TEST(SignetDeviceState, BitFields) {
    // Accepted bits lie within 0xCF. 0x10 falls in the gap between the low four bits and the top
    // two, so a plain check against a maximum would wrongly let it through.
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_rt_role_capability(b, 0x10); }), "");
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_rt_role_capability(b, 0xCF); }), "06090004000000cf");
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_rt_role_capability(b, 0x80); }), "0609000400000080");
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_rt_role_capability(b, 0x100); }), "");
    EXPECT_FALSE(parse_tid_rt_role_capability(hex("00000010")));
    // 0x180 combines the valid 0x80 with the invalid 0x100. One unknown bit is enough to refuse
    // the value; it is not masked away.
    EXPECT_FALSE(parse_tid_rt_role_capability(hex("00000180")));
    EXPECT_EQ(parse_tid_rt_role_capability(hex("000000cf")), 0xCFu);

    // The device status has four bits (15 is the highest value) and the endpoint status seven
    // (127). The next number up sets the first undefined bit.
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_rt_status(b, 15); }), "060800040000000f");
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_rt_status(b, 16); }), "");
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_ep_status(b, 127); }), "090700040000007f");
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_ep_status(b, 128); }), "");
    EXPECT_FALSE(parse_tid_ep_status(hex("00000080")));
}

// The public layout: capability bits (bit 5 included), then the most merged sources; the short form of
// older peers is still read.
TEST(SignetDeviceState, EndpointCapability) {
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_ep_capability(b, 0x3F, 4); }), "09040006" "0000003f" "0004");
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_ep_capability(b, 0x40, 4); }), "");
    EXPECT_EQ(*parse_tid_ep_capability(hex("000000250008")), (EpCapabilityInfo{0x25, 8}));
    // The four-byte form holds the bits alone, and the number of sources is then reported as 0.
    // Five bytes fit neither form and are refused.
    EXPECT_EQ(*parse_tid_ep_capability(hex("0000001f")), (EpCapabilityInfo{0x1F, 0}));
    EXPECT_FALSE(parse_tid_ep_capability(hex("000000400008")));
    EXPECT_FALSE(parse_tid_ep_capability(hex("0000001f00")));
}

TEST(SignetDeviceState, SecurityEvent) {
    // The value is a 16-bit code, a 32-bit number, a family byte and then the address. With no
    // address that makes 2 + 4 + 1 = 7 bytes, with IPv4 11 (0x0b) and with IPv6 23 (0x17), which
    // are the lengths seen in the expected TLVs.
    SecurityEventInfo none{6, 3, ADDRESS_FAMILY_NONE, {}, 0};
    EXPECT_EQ(encoded([&](auto& b) { return encode_tid_dg_security_event(b, none); }), "ff010007" "0006" "00000003" "00");
    // The address array has room for IPv6; an IPv4 address uses its first four bytes, and
    // address_length tells how many count.
    SecurityEventInfo v4{1, 0x01020304, ADDRESS_FAMILY_IPV4, {10, 0, 0, 7}, 4};
    EXPECT_EQ(encoded([&](auto& b) { return encode_tid_dg_security_event(b, v4); }),
              "ff01000b" "0001" "01020304" "01" "0a000007");
    SecurityEventInfo v6{8, 1, ADDRESS_FAMILY_IPV6, {}, 16};
    v6.address[15] = 1;
    const std::string v6hex = encoded([&](auto& b) { return encode_tid_dg_security_event(b, v6); });
    EXPECT_EQ(v6hex.substr(0, 8), "ff010017");

    // One broken rule per entry: code 0, code 9, unknown family 3, IPv4 with 16 address bytes,
    // IPv6 with 4. Codes therefore run from 1 to 8, and the address length must match the family.
    for (const auto& bad : {SecurityEventInfo{0, 1, 0, {}, 0}, SecurityEventInfo{9, 1, 0, {}, 0},
                            SecurityEventInfo{1, 1, 3, {}, 0}, SecurityEventInfo{1, 1, 1, {}, 16},
                            SecurityEventInfo{1, 1, 2, {}, 4}}) {
        EXPECT_EQ(encoded([&](auto& b) { return encode_tid_dg_security_event(b, bad); }), "");
    }

    EXPECT_EQ(*parse_tid_dg_security_event(hex("00060000000300")), none);
    EXPECT_EQ(*parse_tid_dg_security_event(hex("000100000001 01 0a000007")),
              (SecurityEventInfo{1, 1, 1, {10, 0, 0, 7}, 4}));
    // Skips eight hex digits, which are the four bytes of type and length, because the parser
    // expects the value alone.
    EXPECT_EQ(*parse_tid_dg_security_event(test::hex(v6hex.substr(8))), v6);
    // The 11-byte form without an address is still read.
    const auto padded = parse_tid_dg_security_event(hex("000600000003 00 00000000"));
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->address_length, 0);
    EXPECT_FALSE(parse_tid_dg_security_event(hex("00060000000301")));  // IPv4 without address
    EXPECT_FALSE(parse_tid_dg_security_event(std::vector<std::uint8_t>{0, 1, 0, 0, 0, 1, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9,
                                                                       10, 11, 12, 13, 14, 15, 16}));  // 23 bytes, family 1
    EXPECT_FALSE(parse_tid_dg_security_event(hex("000900000003 00")));
    EXPECT_FALSE(parse_tid_dg_security_event(hex("000100000003 03 00000000")));
    // Family 0 with one extra byte: eight bytes match neither the seven-byte form nor the padded
    // form of eleven.
    EXPECT_FALSE(parse_tid_dg_security_event(hex("0001000000030000")));
}

TEST(SignetDeviceState, MessagesAndFoldback) {
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_dg_message(b, "ok"); }), "ff0200026f6b");
    // Unlike the labels, a message must not be empty; it also has no leading byte, so "ok" takes
    // exactly two bytes. The upper limit is again 64 bytes.
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_dg_message(b, ""); }), "");
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_dg_message(b, std::string(65, 'm')); }), "");
    EXPECT_FALSE(parse_tid_dg_message({}));
    EXPECT_EQ(parse_tid_dg_message(hex("6f6b")), "ok");

    // An empty list is not sent as an empty value but as a single 0 byte. This matches the parser,
    // which refuses an empty value and accepts 00.
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_dg_level_foldback(b, {}); }), "ff03000100");
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_dg_level_foldback(b, std::vector<std::uint8_t>(513, 0)); }), "");
    EXPECT_FALSE(parse_tid_dg_level_foldback({}));
    EXPECT_TRUE(parse_tid_dg_level_foldback(hex("00")));
}

TEST(SignetDeviceState, SupportedTidsLimitsDifferBySide) {
    // 600 entries are the most the encoder writes, and one more is refused. The parser goes
    // further and reads 1356 bytes, which are 678 entries.
    std::vector<std::uint16_t> tids(600, TID_LEVEL);
    PacketBuffer ok;
    EXPECT_TRUE(encode_tid_rt_supported_tids(ok, tids));
    tids.push_back(TID_SYNC);
    EXPECT_EQ(encoded([&](auto& b) { return encode_tid_rt_supported_tids(b, tids); }), "");
    EXPECT_EQ(encoded([&](auto& b) { return encode_tid_rt_supported_tids(b, std::vector<std::uint16_t>(679, 1)); }), "");
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_rt_supported_tids(b, {}); }), "");
    // The entries keep the caller's order and are not sorted: 0101 stays in front of 0002 when
    // written and when read.
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_rt_supported_tids(b, std::vector<std::uint16_t>{0x0101, 0x0002}); }),
              "0601000401010002");

    EXPECT_TRUE(parse_tid_rt_supported_tids(std::vector<std::uint8_t>(1356, 1)));
    // 1358 bytes are 679 entries, one too many. The odd length below is refused because an entry
    // takes two bytes.
    EXPECT_FALSE(parse_tid_rt_supported_tids(std::vector<std::uint8_t>(1358, 1)));
    EXPECT_FALSE(parse_tid_rt_supported_tids(hex("010203")));
    EXPECT_FALSE(parse_tid_rt_supported_tids({}));
    EXPECT_EQ(*parse_tid_rt_supported_tids(hex("01010002")), (std::vector<std::uint16_t>{0x0101, 0x0002}));
}

TEST(SignetDeviceState, NetworkValues) {
    // Three IPv4 addresses in a row, 12 bytes (0x0c) in the order of the arguments.
    EXPECT_EQ(encoded([](auto& b) {
                  return encode_tid_nw_ipv4_current(b, IPv4::fromOctets(10, 0, 0, 2), IPv4::fromOctets(255, 255, 255, 0),
                                                    IPv4::fromOctets(10, 0, 0, 1));
              }),
              "0506000c0a000002ffffff000a000001");
    EXPECT_EQ(*parse_tid_nw_ipv4_current(hex("0a000002ffffff000a000001")),
              (Ipv4CurrentInfo{IPv4::fromOctets(10, 0, 0, 2), IPv4::fromOctets(255, 255, 255, 0), IPv4::fromOctets(10, 0, 0, 1)}));
    const Ipv6Bytes address = test::hex_array<16>("20010db8000000000000000000000001");
    EXPECT_EQ(encoded([&](auto& b) { return encode_tid_nw_ipv6_current(b, address, 129, address); }), "");
    auto v6 = hex("20010db8000000000000000000000001" "40" "20010db8000000000000000000000001");
    EXPECT_EQ(*parse_tid_nw_ipv6_current(v6), (Ipv6CurrentInfo{address, 64, address}));
    // Index 16 is the prefix length, between the two 16-byte addresses. 129 is one more than an
    // IPv6 address has bits, and the encoder refuses it too.
    v6[16] = 129;
    EXPECT_FALSE(parse_tid_nw_ipv6_current(v6));
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_rt_endpoint_count(b, 0xFF01); }), "");
    EXPECT_FALSE(parse_tid_rt_endpoint_count(hex("ff01")));
    // 64000 is refused when writing, while 0 is a valid number to read.
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_ep_universe(b, 64000); }), "");
    EXPECT_EQ(parse_tid_ep_universe(hex("0000")), 0);
    // The second field goes up to 31: 32 is refused, and 1f901f reads back as 0x1f90 = 8080 and
    // 0x1f = 31.
    EXPECT_EQ(encoded([](auto& b) { return encode_tid_rt_otw_capability(b, {8080, 32}); }), "");
    EXPECT_EQ(*parse_tid_rt_otw_capability(hex("1f901f")), (OtwCapabilityInfo{8080, 31}));
}

}  // namespace
}  // namespace signet
