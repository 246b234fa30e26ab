/*
 * Checks the signing step of sending and the verifying step of receiving against each other and
 * against a fixed digest. prepare_packet_security fills the options for one packet; build_packet
 * and parse_packet then carry them through a real datagram to verify_packet_hmac. The last test
 * starts from one packet that verifies and alters one thing at a time, so each failure points at a
 * single covered field.
 */
#include "signet/PacketSecurity.h"

#include <gtest/gtest.h>

#include "SignetTestSupport.h"
#include "signet/PacketBuilder.h"

namespace signet {
namespace {

const Key32 KEY = test::hex_array<32>("23ffd543990f2253c884af7fc6c47255aa1606a4f2f30e082381bb17c9a6c242");
const SenderId SENDER = test::hex_array<8>("123456789abc0001");

TEST(SignetPacketSecurity, OpenModeCarriesNoCountersAndNoHmac) {
    SecurityOptions security;
    const auto payload = test::hex("01010001ff");
    // Session 7 and sequence 9 are passed in yet must come out as 0: Open mode keeps the sender id
    // and drops the counters.
    ASSERT_TRUE(prepare_packet_security(security, SecurityMode::Open, SENDER, 7, 9, "/sig-net/v1/local/level/1",
                                        payload, KEY));
    EXPECT_EQ(security.mode, SecurityMode::Open);
    EXPECT_EQ(security.senderId, SENDER);
    EXPECT_EQ(security.sessionId, 0u);
    EXPECT_EQ(security.sequence, 0u);
    EXPECT_EQ(security.hmacLength, 0u);
    EXPECT_EQ(security.hmac, Digest32{});
}

TEST(SignetPacketSecurity, OnlySecureAndOpenArePrepared) {
    SecurityOptions security;
    // A value other than the default, so the comparison below would notice a refused call that had
    // cleared or partly filled the options.
    security.sessionId = 42;
    const SecurityOptions before = security;
    EXPECT_FALSE(prepare_packet_security(security, SecurityMode::Offboarded, SENDER, 1, 1, "/x", {}, KEY));
    // The cast makes a mode value outside the two that can be prepared.
    EXPECT_FALSE(prepare_packet_security(security, static_cast<SecurityMode>(2), SENDER, 1, 1, "/x", {}, KEY));
    EXPECT_EQ(security, before);
}

TEST(SignetPacketSecurity, SecureModeSignsWhatTheReceiverVerifies) {
    SecurityOptions security;
    const auto payload = test::hex("01010003ff8000");
    ASSERT_TRUE(prepare_packet_security(security, SecurityMode::Secure, SENDER, 5, 0xA2, "/sig-net/v1/local/level/1",
                                        payload, KEY));
    EXPECT_EQ(security.sessionId, 5u);
    EXPECT_EQ(security.sequence, 0xA2u);
    EXPECT_EQ(security.manufacturerCode, 0);
    // A fixed digest pins the exact input of the HMAC. A change made to signing and verifying
    // alike would still pass a round trip, but not this.
    EXPECT_EQ(test::to_hex(security.hmac), "c7126005fb474564dc7ce4c122e3e60d4b13dedeb8c6ad1e8daa51e5c66a8225");
}

// Every covered byte matters; the HMAC option's length does not.
TEST(SignetPacketSecurity, VerifyFailsWhenAnyCoveredByteChanges) {
    // Two TLVs, 11 bytes: type 0101 with three bytes of value, then type 0205 with length 0.
    const auto payloadBytes = test::hex("01010003ff800002050000");
    const auto built = build_packet("/sig-net/v1/local/level/1",
                                    PacketParameters{SecurityMode::Secure, SENDER, 5, 0xA2, 1}, payloadBytes, KEY);
    ASSERT_TRUE(built);
    // The parse points into built->datagram, so built must outlive it and keep its bytes; the
    // payload loop below works on a copy for that reason.
    const auto original = parse_packet(built->datagram);
    ASSERT_TRUE(original);
    ASSERT_TRUE(verify_packet_hmac(*original, KEY));

    Key32 otherKey = KEY;
    // One bit of the last byte, to show that the whole length of the key counts.
    otherKey[31] ^= 1;
    EXPECT_FALSE(verify_packet_hmac(*original, otherKey));

    for (std::size_t i = 0; i < original->uri.size(); ++i) {
        ParsedPacket p = *original;
        // Flips the case of a letter, l to L for example, so this also shows that URI case is
        // covered.
        p.uri[i] ^= 0x20;
        EXPECT_FALSE(verify_packet_hmac(p, KEY)) << "uri byte " << i;
    }
    for (std::size_t i = 0; i < 8; ++i) {
        ParsedPacket p = *original;
        p.security.senderId[i] ^= 0x01;
        EXPECT_FALSE(verify_packet_hmac(p, KEY)) << "sender byte " << i;
    }
    const auto mutate = [&](auto change) {
        // A fresh copy for each call, so changes do not add up.
        ParsedPacket p = *original;
        change(p.security);
        return verify_packet_hmac(p, KEY);
    };
    EXPECT_FALSE(mutate([](SecurityOptions& s) { s.mode = SecurityMode::Open; }));
    EXPECT_FALSE(mutate([](SecurityOptions& s) { s.manufacturerCode = 1; }));
    // Turns session 5 into 0x01000005, which would slip through if the top byte were left out.
    EXPECT_FALSE(mutate([](SecurityOptions& s) { s.sessionId ^= 0x01000000; }));
    EXPECT_FALSE(mutate([](SecurityOptions& s) { s.sequence += 1; }));
    EXPECT_FALSE(mutate([](SecurityOptions& s) { s.hmac[31] ^= 0x80; }));
    EXPECT_TRUE(mutate([](SecurityOptions& s) { s.hmacLength = 3; }));

    std::vector<std::uint8_t> copy = built->datagram;
    // The payload is the tail of the datagram, here its last 11 bytes.
    const std::size_t payloadStart = copy.size() - payloadBytes.size();
    for (std::size_t i = payloadStart; i < copy.size(); ++i) {
        copy[i] ^= 0x01;
        auto p = parse_packet(copy);
        // Altering a type or length byte may make the packet unreadable, 0003 becoming 0002 for
        // example. A refused parse is as good as a failed HMAC, so there is no assertion on it.
        if (p) {
            EXPECT_FALSE(verify_packet_hmac(*p, KEY)) << "payload byte " << i - payloadStart;
        }
        // The same XOR again restores the byte, so each round changes one byte.
        copy[i] ^= 0x01;
    }
}

}  // namespace
}  // namespace signet
