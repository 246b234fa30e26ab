// The packets of the venue's DMX generators: Art-Net and sACN byte by byte, Sig-Net through its parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "demo/DemoDmxPackets.h"
#include "signet/Datagram.h"
#include "signet/Multicast.h"
#include "signet/Payloads.h"
#include "signet/Tid.h"
#include "signet/Tlv.h"
#include "signet/Uri.h"

// Feeds known levels, sequence numbers and universes to the demo's packet builders and checks what
// comes out. The Art-Net and sACN tests compare single byte offsets with the published layouts,
// while the Sig-Net tests pass the datagram through the project's own parser and inspect the
// resulting fields. Universes at the edge of the valid range, or beyond it, are covered for each
// protocol. The tests share no state and need no running venue.
TEST(VenuePackets, ArtDmxHeaderAndPortAddress) {
    std::array<uint8_t, 512> levels{};
    levels[0] = 7;
    levels[511] = 9;
    std::array<uint8_t, ks::demo::kArtDmxPacketSize> out{};
    struct Case {
        uint16_t universe;
        uint8_t subUni, net;
    };
    // The port address splits into a low byte and a 7-bit net: 0x0123 gives 0x23 and 0x01. In
    // 0x8001 bit 15 lies outside the 15-bit address and must be dropped, which leaves net 0.
    for (Case c : {Case{0x0123, 0x23, 0x01}, Case{0x8001, 0x01, 0x00}, Case{5, 5, 0}}) {
        ASSERT_EQ(ks::demo::buildVenueArtDmx(out, 42, c.universe, levels), 530u);
        // The explicit length 8 keeps the terminating zero, which is part of the packet ID, in the
        // comparison.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), 8), std::string("Art-Net\0", 8));
        // The opcode 0x5000 is sent low byte first, while the version (14) and the length (512 =
        // 0x0200) go high byte first.
        EXPECT_EQ(out[8], 0x00);
        EXPECT_EQ(out[9], 0x50);
        EXPECT_EQ(out[10], 0x00);
        EXPECT_EQ(out[11], 14);
        EXPECT_EQ(out[12], 42);
        EXPECT_EQ(out[13], 0);
        EXPECT_EQ(out[14], c.subUni) << c.universe;
        EXPECT_EQ(out[15], c.net) << c.universe;
        EXPECT_EQ(out[16], 0x02);
        EXPECT_EQ(out[17], 0x00);
        EXPECT_EQ(out[18], 7);
        // Slot 512 sits at 18 + 511 = 529, the last byte of the 530, so a shifted or shortened
        // copy of the levels fails here.
        EXPECT_EQ(out[529], 9);
    }
}

TEST(VenuePackets, SacnDataLayoutAndDestination) {
    std::array<uint8_t, 512> levels{};
    levels[0] = 200;
    std::array<uint8_t, 16> cid{};
    cid[0] = 0xAB;
    std::array<uint8_t, ks::demo::kSacnDataPacketSize> out{};
    ASSERT_EQ(ks::demo::buildVenueSacnData(out, cid, 3, 0x0111, levels), 638u);
    // The three length fields count from their own layer to the end of the 638 bytes, under flag
    // nibble 7: 638 - 16 = 0x26E, 638 - 38 = 0x258 and 638 - 115 = 0x20B. The property count at
    // 123 is 513, the start code plus 512 levels, so the first level lands at 126.
    const std::vector<std::pair<size_t, uint8_t>> expected = {
        {0, 0x00},   {1, 0x10},   {4, 'A'},    {12, '7'},   {13, 0},     {16, 0x72},  {17, 0x6E},
        {21, 4},     {22, 0xAB},  {38, 0x72},  {39, 0x58},  {43, 2},     {44, 'K'},   {61, 'e'},
        {62, 0},     {108, 100},  {111, 3},    {112, 0},    {113, 0x01}, {114, 0x11}, {115, 0x72},
        {116, 0x0B}, {117, 0x02}, {118, 0xA1}, {122, 1},    {123, 0x02}, {124, 0x01}, {125, 0},
        {126, 200}};
    for (auto [offset, value] : expected) EXPECT_EQ(out[offset], value) << "offset " << offset;
    EXPECT_EQ(ks::demo::venueSacnDestination(1), IPv4::fromOctets(239, 255, 0, 1));
    // The universe fills the last two octets: 63999 = 249 * 256 + 255. Universes 0 and 64000 fall
    // just outside the sACN range and give the zero address.
    EXPECT_EQ(ks::demo::venueSacnDestination(63999), IPv4::fromOctets(239, 255, 249, 255));
    EXPECT_EQ(ks::demo::venueSacnDestination(0), IPv4{0});
    EXPECT_EQ(ks::demo::venueSacnDestination(64000), IPv4{0});
}

// The Sig-Net generator's frame as a Sig-Net receiver parses it: an open level packet of the universe in
// scope "local" from endpoint 1 of the generator's TUID, one level TLV of the 512 levels.
TEST(VenuePackets, SignetLevelsParseAsAnOpenLevelPacket) {
    std::array<uint8_t, 512> levels{};
    // The cast wraps at 256, so slot 37 holds 259 - 256 = 3. Neighbouring slots always differ,
    // which makes a shift by one slot visible.
    for (size_t i = 0; i < levels.size(); ++i) levels[i] = uint8_t(i * 7);
    const std::vector<uint8_t> datagram = ks::demo::buildVenueSignetLevels(9, 0x0102, levels);
    const auto packet = signet::parse_packet(datagram);
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(packet->messageId, 9);
    const auto uri = signet::parse_uri(packet->uri);
    ASSERT_TRUE(uri.has_value()) << packet->uri;
    EXPECT_EQ(uri->uri_class, signet::UriClass::Level);
    EXPECT_EQ(uri->universe, std::optional<uint16_t>(0x0102));
    EXPECT_EQ(uri->scope, "local");
    EXPECT_EQ(packet->security.mode, signet::SecurityMode::Open);
    EXPECT_EQ(signet::sender_endpoint(packet->security.senderId), 1);
    EXPECT_EQ(signet::sender_tuid(packet->security.senderId), (signet::Tuid{0x7F, 0xF0, 0x00, 0x00, 0x01, 0x02}));
    EXPECT_TRUE(signet::uses_standard_manufacturer_code(*packet));
    ASSERT_EQ(packet->tlvs.size(), 1u);
    EXPECT_EQ(packet->tlvs[0].type, signet::TID_LEVEL);
    const auto parsed = signet::parse_tid_level(packet->tlvs[0].value);
    ASSERT_TRUE(parsed.has_value());
    // The four-iterator form also compares lengths, so a level block with fewer than 512 slots
    // fails.
    EXPECT_TRUE(std::equal(parsed->begin(), parsed->end(), levels.begin(), levels.end()));
    // Worked through: 0x0102 is 258, 257 % 109 is 39, and the group address becomes 239.254.0.40.
    EXPECT_EQ(signet::universe_to_multicast_ip(0x0102), IPv4::fromOctets(239, 254, 0, 1 + (0x0102 - 1) % 109));
    // These lie one step outside 1 to 63999. Both builders answer with an empty datagram, so a
    // caller has to check for that before sending.
    for (const uint16_t outside : {uint16_t(0), uint16_t(64000)}) {
        EXPECT_TRUE(ks::demo::buildVenueSignetLevels(1, outside, levels).empty()) << outside;
        EXPECT_TRUE(ks::demo::buildVenueSignetAnnouncement(1, outside).empty()) << outside;
    }
}

// Its announcement: an open node packet of the console's root in scope "local", one universe TLV.
TEST(VenuePackets, SignetAnnouncementNamesTheUniverse) {
    // The parsed packet points into the datagram, which must outlive it.
    const std::vector<uint8_t> datagram = ks::demo::buildVenueSignetAnnouncement(3, 0x0102);
    const auto packet = signet::parse_packet(datagram);
    ASSERT_TRUE(packet.has_value());
    const auto uri = signet::parse_uri(packet->uri);
    ASSERT_TRUE(uri.has_value()) << packet->uri;
    EXPECT_EQ(uri->uri_class, signet::UriClass::Node);
    EXPECT_EQ(uri->scope, "local");
    const signet::Tuid console{0x7F, 0xF0, 0x00, 0x00, 0x01, 0x02};
    ASSERT_TRUE(uri->endpoint_address.has_value());
    EXPECT_EQ(uri->endpoint_address->tuid, console);
    EXPECT_EQ(uri->endpoint_address->endpoint, 0);
    EXPECT_EQ(packet->security.mode, signet::SecurityMode::Open);
    // The sender ID has to name the same TUID and endpoint 0 as the URI does.
    EXPECT_EQ(packet->security.senderId, signet::make_sender_id(console, 0));
    ASSERT_EQ(packet->tlvs.size(), 1u);
    EXPECT_EQ(packet->tlvs[0].type, signet::TID_UNIVERSE);
    EXPECT_EQ(signet::parse_tid_universe(packet->tlvs[0].value),
              (std::optional<signet::UniverseAnnouncementInfo>(
                  signet::UniverseAnnouncementInfo{0x0102, signet::UNIVERSE_STATE_ANNOUNCE, IPv4{}, 1})));
}
