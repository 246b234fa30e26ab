/*
 * Tests the datagram codec in both directions: the builder and option writer against exact bytes,
 * the parser against frames that keep or break its rules. One public datagram anchors both sides,
 * since it is parsed field by field and also rebuilt byte for byte. The remaining frames come
 * mostly from FrameWriter, which encodes ordered options and then lets a test add raw bytes the
 * encoder could not produce. The parser takes no key, so frames with a made-up HMAC are good
 * enough here: the shape is tested, not the signature.
 */
#include "signet/Datagram.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "SignetTestSupport.h"
#include "signet/PacketBuilder.h"
#include "signet/Uri.h"

namespace signet {
namespace {

using test::hex;

// The level packet of the public test vector, framed as a datagram (message id 1, no token).
constexpr std::string_view VECTOR_DATAGRAM =
    "50020001b77369672d6e6574027631056c6f63616c056c6576656c0131e1070400d813123456789abc0001d2130000d41300000005"
    "d413000000a2dd1313c7126005fb474564dc7ce4c122e3e60d4b13dedeb8c6ad1e8daa51e5c66a8225ff01010003ff8000";

// Writes a frame option by option so that tests can break one rule at a time.
struct FrameWriter {
    // The frame so far. Tests copy it out with buffer.vector() when they want the bytes instead of
    // a parse result.
    PacketBuffer buffer;
    // Number of the last option written. CoAP stores each option as the difference from the one
    // before, so this must follow the options exactly or later ones decode under wrong numbers.
    std::uint16_t previous = 0;

    // The default 0x50 is binary 01 01 0000: version 1, type 1 (non-confirmable), token length 0.
    // Code 0x02 is POST. Other values let a test break one header field, such as 0x90 for version
    // 2 or 0x10 for version 0.
    explicit FrameWriter(std::uint8_t headerByte = 0x50, std::uint8_t code = 0x02) {
        buffer.writeUInt8(headerByte);
        buffer.writeUInt8(code);
        buffer.writeUInt16(0x1234);
    }
    // Hands `previous` on to append_uri_path, which has to leave it at 11 (Uri-Path) for the next
    // option's delta to be right. Call it before security(), whose option numbers are higher.
    FrameWriter& path(std::initializer_list<std::string_view> segments) {
        const std::vector<std::string_view> list(segments);
        EXPECT_TRUE(append_uri_path(buffer, list, previous));
        return *this;
    }
    // Numbers must not go down from one call to the next, as the encoder refuses a negative delta.
    // Repeating a number is fine and gives delta 0. A refusal is reported as a test failure but
    // does not stop the chain.
    FrameWriter& option(std::uint16_t number, std::vector<std::uint8_t> value) {
        EXPECT_TRUE(encode_coap_option(buffer, number, previous, value));
        previous = number;
        return *this;
    }
    // The six security options with the given overrides.
    FrameWriter& security(std::uint8_t mode = 0, std::size_t hmacLength = 32, std::uint32_t session = 5,
                          std::uint32_t sequence = 9) {
        // The options go in ascending order, from 2076 for the mode up to 2236 for the HMAC. The
        // session and sequence are split by hand into four big-endian bytes, so 9 becomes 00 00 00
        // 09.
        option(OPTION_SECURITY_MODE, {mode});
        option(OPTION_SENDER_ID, hex("123456789abc0001"));
        option(OPTION_MANUFACTURER_CODE, {0, 0});
        option(OPTION_SESSION_ID, {std::uint8_t(session >> 24), std::uint8_t(session >> 16), std::uint8_t(session >> 8),
                                   std::uint8_t(session)});
        option(OPTION_SEQUENCE, {std::uint8_t(sequence >> 24), std::uint8_t(sequence >> 16),
                                 std::uint8_t(sequence >> 8), std::uint8_t(sequence)});
        // Filler bytes, not a computed HMAC. The length is a parameter so that tests can try 0, 31
        // and 33 bytes.
        option(OPTION_HMAC, std::vector<std::uint8_t>(hmacLength, 0xAB));
        return *this;
    }
    // Appends bytes without touching `previous`. It serves for what is not an option, namely a
    // token (directly after the header, before path()), the payload marker and payload, and for
    // option bytes that are broken on purpose.
    FrameWriter& raw(std::vector<std::uint8_t> bytes) {
        buffer.writeBytes(bytes);
        return *this;
    }
    std::optional<ParsedPacket> parse() const { return parse_packet(buffer.bytes()); }
};

TEST(SignetDatagram, ParsesThePublicVectorDatagram) {
    const auto bytes = hex(VECTOR_DATAGRAM);
    const auto packet = parse_packet(bytes);
    ASSERT_TRUE(packet);
    // The first byte, 0x50, gives version 1 in the top two bits, type 1 in the next two and token
    // length 0 in the rest.
    EXPECT_EQ(packet->version, 1);
    EXPECT_EQ(packet->type, 1);
    EXPECT_EQ(packet->code, 2);
    EXPECT_EQ(packet->messageId, 1);
    EXPECT_EQ(packet->uri, "/sig-net/v1/local/level/1");
    EXPECT_EQ(packet->security.mode, SecurityMode::Secure);
    EXPECT_EQ(test::to_hex(packet->security.senderId), "123456789abc0001");
    EXPECT_EQ(packet->security.manufacturerCode, 0);
    EXPECT_EQ(packet->security.sessionId, 5u);
    EXPECT_EQ(packet->security.sequence, 0xA2u);
    EXPECT_EQ(packet->security.hmacLength, 32u);
    EXPECT_EQ(test::to_hex(packet->security.hmac), "c7126005fb474564dc7ce4c122e3e60d4b13dedeb8c6ad1e8daa51e5c66a8225");
    EXPECT_EQ(test::to_hex(packet->payload), "01010003ff8000");
    // The payload 0101 0003 ff8000 is one TLV: two bytes of type, two bytes of length (3), then
    // three bytes of value. Seven bytes in all, so nothing is left over for a second TLV.
    ASSERT_EQ(packet->tlvs.size(), 1u);
    EXPECT_EQ(packet->tlvs[0].type, 0x0101);
    EXPECT_EQ(test::to_hex(packet->tlvs[0].value), "ff8000");
}

TEST(SignetDatagram, BuildsThePublicVectorDatagramByteForByte) {
    const auto key = hex("23ffd543990f2253c884af7fc6c47255aa1606a4f2f30e082381bb17c9a6c242");
    const auto payload = hex("01010003ff8000");
    // The values in order: mode, sender id, session 5, sequence 0xA2, message id 1. The session
    // and sequence are covered by the HMAC, so swapping them would change the signature as well as
    // the two options.
    PacketParameters parameters{SecurityMode::Secure, test::hex_array<8>("123456789abc0001"), 5, 0xA2, 1};
    const auto built = build_packet("/sig-net/v1/local/level/1", parameters, payload, key);
    ASSERT_TRUE(built);
    EXPECT_EQ(test::to_hex(built->datagram), VECTOR_DATAGRAM);
    // 102 bytes are 4 of header, 25 of path options, 65 of security options, 1 marker and 7 of
    // payload.
    EXPECT_EQ(built->datagram.size(), 102u);
}

TEST(SignetDatagram, SecurityBlockHasFixedEncoding) {
    SecurityOptions security;
    security.senderId = test::hex_array<8>("0102030405060708");
    PacketBuffer secure;
    ASSERT_TRUE(append_security_options_complete(secure, security));
    // The sum of six options: 4 (mode), 10 (sender), 4 (manufacturer), 6 (session), 6 (sequence)
    // and 35 (HMAC, 3 of them header).
    ASSERT_EQ(secure.size(), 65u);
    const auto& b = secure.vector();
    // e1 0704 means delta 269 + 0x0704 = 2065 with length 1. As 2076 - 2065 = 11, the block is
    // written to follow directly after a Uri-Path option.
    EXPECT_EQ(test::to_hex(Bytes(b.data(), 3)), "e10704");
    EXPECT_EQ(test::to_hex(Bytes(b.data() + 4, 2)), "d813");
    // dd 13 13 extends both nibbles: delta 13 + 19 = 32 and length 13 + 19 = 32.
    EXPECT_EQ(test::to_hex(Bytes(b.data() + 30, 3)), "dd1313");

    security.mode = SecurityMode::Open;
    security.hmacLength = 0;
    PacketBuffer open;
    ASSERT_TRUE(append_security_options_complete(open, security));
    // The first 30 bytes keep their layout; the HMAC option shrinks to the two bytes d0 13, which
    // is delta 32 and length 0. An unsigned block therefore still carries the option, but empty.
    ASSERT_EQ(open.size(), 32u);
    EXPECT_EQ(test::to_hex(Bytes(open.data() + 30, 2)), "d013");

    // One byte more than a SHA-256 digest holds.
    security.hmacLength = 33;
    PacketBuffer refused;
    EXPECT_FALSE(append_security_options_complete(refused, security));
}

TEST(SignetDatagram, OptionEncodingUsesExtendedDeltasAndLengths) {
    struct Case {
        std::uint16_t number, previous;
        std::size_t length;
        std::string_view prefix;
    };
    // A nibble holds 0 to 12 directly. 13 announces one more byte holding the value less 13 (up to
    // 268), and 14 announces two more bytes holding the value less 269. For a length of 300 this
    // gives 300 - 269 = 31, hence 0e 001f. The rows sit on both sides of these borders.
    const Case cases[] = {
        {11, 0, 7, "b7"},          // small delta and length fit the nibbles
        {13, 0, 0, "d000"},        // delta 13: nibble 13, extension 0
        {268, 0, 0, "d0ff"},       // largest one-byte extension
        {269, 0, 0, "e00000"},     // delta 269: nibble 14, extension 0x0000
        {2076, 11, 1, "e10704"},   // the mode option after Uri-Path
        {11, 11, 13, "0d00"},      // length 13
        {11, 11, 269, "0e0000"},   // length 269
        {11, 11, 300, "0e001f"},
    };
    for (const Case& c : cases) {
        PacketBuffer buffer;
        const std::vector<std::uint8_t> value(c.length, 0x41);
        ASSERT_TRUE(encode_coap_option(buffer, c.number, c.previous, value)) << c.number;
        EXPECT_EQ(test::to_hex(Bytes(buffer.data(), c.prefix.size() / 2)), c.prefix) << c.number;
        // The total length shows that nothing is written between or after the option header and
        // the value.
        EXPECT_EQ(buffer.size(), c.prefix.size() / 2 + c.length);
    }
}

TEST(SignetDatagram, OptionWriterRefusesDecreasingNumbersAndHugeValues) {
    PacketBuffer buffer;
    EXPECT_FALSE(encode_coap_option(buffer, 11, 2076, {}));
    // 65536 is one more than a 16-bit length can hold. The two-byte extension could express it,
    // since it reaches 65535 + 269, so this limit is the writer's own.
    const std::vector<std::uint8_t> huge(65536, 0);
    EXPECT_FALSE(encode_coap_option(buffer, 11, 11, huge));
    // Both refusals leave the buffer untouched, so a caller never has to remove half an option.
    EXPECT_EQ(buffer.size(), 0u);
}

TEST(SignetDatagram, AcceptsFramesWithinTheRules) {
    // A confirmable header with a three-byte token: the token is skipped.
    auto token = FrameWriter(0x43).raw({0xAA, 0xBB, 0xCC}).path({"sig-net", "v1"}).security().parse();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->type, 0);
    EXPECT_EQ(token->tokenLength, 3);
    EXPECT_EQ(token->uri, "/sig-net/v1");

    // A marker as the last byte: empty payload, no TLVs.
    auto marker = FrameWriter().path({"a"}).security().raw({0xFF}).parse();
    ASSERT_TRUE(marker);
    EXPECT_TRUE(marker->payload.empty());
    EXPECT_TRUE(marker->tlvs.empty());

    // No Uri-Path at all gives "/"; the security options still count.
    FrameWriter bare;
    // Without a path the first delta counts from 0, not from 11, and the mode option still has to
    // come out as 2076. Mode 1 goes with a zero session, a zero sequence and an empty HMAC, which
    // Open packets require.
    bare.option(OPTION_SECURITY_MODE, {1}).option(OPTION_SENDER_ID, std::vector<std::uint8_t>(8, 1));
    bare.option(OPTION_MANUFACTURER_CODE, {0, 0}).option(OPTION_SESSION_ID, {0, 0, 0, 0});
    bare.option(OPTION_SEQUENCE, {0, 0, 0, 0}).option(OPTION_HMAC, {});
    auto root = bare.parse();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->uri, "/");
    EXPECT_EQ(root->security.mode, SecurityMode::Open);

    // Unknown options are framed and ignored; a repeated security option overwrites the first.
    FrameWriter repeated;
    // Option 60 lies between Uri-Path (11) and the first security option (2076), so the order
    // stays ascending.
    repeated.path({"x"}).option(60, {1, 2, 3});
    repeated.option(OPTION_SECURITY_MODE, {0}).option(OPTION_SECURITY_MODE, {1});
    repeated.option(OPTION_SENDER_ID, std::vector<std::uint8_t>(8, 1)).option(OPTION_MANUFACTURER_CODE, {0x12, 0x34});
    repeated.option(OPTION_SESSION_ID, {0, 0, 0, 0}).option(OPTION_SEQUENCE, {0, 0, 0, 0}).option(OPTION_HMAC, {});
    auto overwritten = repeated.parse();
    ASSERT_TRUE(overwritten);
    EXPECT_EQ(overwritten->security.mode, SecurityMode::Open);
    EXPECT_EQ(overwritten->security.manufacturerCode, 0x1234);
}

TEST(SignetDatagram, UnsignedPacketsMayLeaveOutTheEmptyHmacOption) {
    // 1 is Open; 255 is the other mode the parser takes without an HMAC, while mode 2 is refused
    // in the test below.
    for (std::uint8_t mode : {1, 255}) {
        FrameWriter writer;
        writer.path({"p"}).option(OPTION_SECURITY_MODE, {mode}).option(OPTION_SENDER_ID, std::vector<std::uint8_t>(8, 2));
        writer.option(OPTION_MANUFACTURER_CODE, {0, 0}).option(OPTION_SESSION_ID, {0, 0, 0, 0});
        writer.option(OPTION_SEQUENCE, {0, 0, 0, 0});
        const auto packet = writer.parse();
        // Cast to int because a std::uint8_t would be printed as a character.
        ASSERT_TRUE(packet) << int(mode);
        EXPECT_EQ(packet->security.hmacLength, 0u);
        // With the option left out, the digest stays all zeros and its length 0, the same as for
        // an option sent empty.
        EXPECT_EQ(packet->security.hmac, Digest32{});
    }
    // A signed packet without its HMAC is not acceptable.
    FrameWriter secure;
    secure.path({"p"}).option(OPTION_SECURITY_MODE, {0}).option(OPTION_SENDER_ID, std::vector<std::uint8_t>(8, 2));
    secure.option(OPTION_MANUFACTURER_CODE, {0, 0}).option(OPTION_SESSION_ID, {0, 0, 0, 1});
    secure.option(OPTION_SEQUENCE, {0, 0, 0, 1});
    EXPECT_FALSE(secure.parse());
}

TEST(SignetDatagram, RefusesMalformedFrames) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    // Each row is a name and a complete frame. In the stray-byte rows a valid TLV (0101 0001 aa)
    // is followed by one to three bytes, fewer than the four a TLV header needs; the parser must
    // refuse the packet instead of ignoring the rest. In the token row 0x58 promises eight token
    // bytes where one follows.
    std::vector<Case> cases = {
        {"empty", {}},
        {"three bytes", hex("500200")},
        {"header only, no security options", hex("50021234")},
        {"version 2", FrameWriter(0x90).path({"a"}).security().buffer.vector()},
        {"version 0", FrameWriter(0x10).path({"a"}).security().buffer.vector()},
        {"code GET", FrameWriter(0x50, 0x01).path({"a"}).security().buffer.vector()},
        {"token past the end", hex("5802123401")},
        {"mode option of 2 bytes", FrameWriter().path({"a"}).option(OPTION_SECURITY_MODE, {0, 0}).buffer.vector()},
        {"sender of 7 bytes",
         FrameWriter().path({"a"}).option(OPTION_SECURITY_MODE, {0}).option(OPTION_SENDER_ID, std::vector<std::uint8_t>(7, 1)).buffer.vector()},
        {"HMAC of 33 bytes", FrameWriter().path({"a"}).security(0, 33).buffer.vector()},
        {"Secure with a 31-byte HMAC", FrameWriter().path({"a"}).security(0, 31).buffer.vector()},
        {"Open with session 1", FrameWriter().path({"a"}).security(1, 0, 1, 0).buffer.vector()},
        {"Open with sequence 1", FrameWriter().path({"a"}).security(1, 0, 0, 1).buffer.vector()},
        {"Open with an HMAC", FrameWriter().path({"a"}).security(1, 32, 0, 0).buffer.vector()},
        {"mode 2", FrameWriter().path({"a"}).security(2, 32).buffer.vector()},
        {"delta nibble 15", FrameWriter().raw({0xF0}).buffer.vector()},
        {"length nibble 15", FrameWriter().raw({0xBF}).buffer.vector()},
        {"option byte 0xFE", FrameWriter().raw({0xFE}).buffer.vector()},
        {"one-byte delta extension cut off", FrameWriter().raw({0xD0}).buffer.vector()},
        {"two-byte length extension cut off", FrameWriter().raw({0x0E, 0x00}).buffer.vector()},
        {"option value past the end", FrameWriter().raw({0xB5, 's', 'i'}).buffer.vector()},
        {"one stray payload byte", FrameWriter().path({"a"}).security().raw(hex("ff01010001aa" "01")).buffer.vector()},
        {"two stray payload bytes", FrameWriter().path({"a"}).security().raw(hex("ff01010001aa" "0101")).buffer.vector()},
        {"three stray payload bytes", FrameWriter().path({"a"}).security().raw(hex("ff01010001aa" "010100")).buffer.vector()},
        {"TLV past the payload", FrameWriter().path({"a"}).security().raw(hex("ff01010003aabb")).buffer.vector()},
    };
    // The running option number must not wrap: 2236 + (65535 + 269) would land on 2235 in 16 bits.
    auto wrapped = FrameWriter().path({"a"}).security().buffer.vector();
    for (std::uint8_t b : hex("e0ffff")) wrapped.push_back(b);
    cases.push_back({"option number beyond 65535", wrapped});
    // A sum of deltas that reaches 65536 + 11 must not turn into a Uri-Path option.
    FrameWriter forged;
    forged.path({"sig-net"}).security();
    // Written raw because encode_coap_option takes a 16-bit number and cannot express this sum.
    // With a wrapped sum the value "x" would be taken as one more path segment, changing the URI
    // after the security options had been read.
    forged.raw(hex("e1f642")).raw({'x'});  // delta 269 + 0xF642 = 63311; 2236 + 63311 = 65536 + 11
    cases.push_back({"forged wrap onto Uri-Path", forged.buffer.vector()});

    // All frames run even after a failure, and the printed name tells which one was wrongly
    // accepted.
    for (const Case& c : cases) EXPECT_FALSE(parse_packet(c.bytes)) << c.what;
}

}  // namespace
}  // namespace signet
