// The packets of the venue's DMX generators, byte by byte.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "demo/DemoDmxPackets.h"

TEST(VenuePackets, ArtDmxHeaderAndPortAddress) {
    std::array<uint8_t, 512> levels{};
    levels[0] = 7;
    levels[511] = 9;
    std::array<uint8_t, ks::demo::kArtDmxPacketSize> out{};
    struct Case {
        uint16_t universe;
        uint8_t subUni, net;
    };
    for (Case c : {Case{0x0123, 0x23, 0x01}, Case{0x8001, 0x01, 0x00}, Case{5, 5, 0}}) {
        ASSERT_EQ(ks::demo::buildVenueArtDmx(out, 42, c.universe, levels), 530u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), 8), std::string("Art-Net\0", 8));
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
    const std::vector<std::pair<size_t, uint8_t>> expected = {
        {0, 0x00},   {1, 0x10},   {4, 'A'},    {12, '7'},   {13, 0},     {16, 0x72},  {17, 0x6E},
        {21, 4},     {22, 0xAB},  {38, 0x72},  {39, 0x58},  {43, 2},     {44, 'K'},   {61, 'e'},
        {62, 0},     {108, 100},  {111, 3},    {112, 0},    {113, 0x01}, {114, 0x11}, {115, 0x72},
        {116, 0x0B}, {117, 0x02}, {118, 0xA1}, {122, 1},    {123, 0x02}, {124, 0x01}, {125, 0},
        {126, 200}};
    for (auto [offset, value] : expected) EXPECT_EQ(out[offset], value) << "offset " << offset;
    EXPECT_EQ(ks::demo::venueSacnDestination(1), IPv4::fromOctets(239, 255, 0, 1));
    EXPECT_EQ(ks::demo::venueSacnDestination(63999), IPv4::fromOctets(239, 255, 249, 255));
    EXPECT_EQ(ks::demo::venueSacnDestination(0), IPv4{0});
    EXPECT_EQ(ks::demo::venueSacnDestination(64000), IPv4{0});
}
