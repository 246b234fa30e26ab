/*
 * Checks a 48-bit identifier built from a 16-bit manufacturer and a 32-bit device number: its
 * ordering, its packed number, its six wire bytes and its text. Conversions are tested in both
 * directions where both exist, and the text form is the same in strings, streams and log fields.
 */
#include "foundation/RdmUid.h"

#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/NXLogging.h"

namespace {

TEST(RdmUid, OrderingIsManufacturerFirst) {
    EXPECT_LT(RdmUid(0, 0xFFFFFFFF), RdmUid(1, 0));
    EXPECT_LT(RdmUid(1, 0), RdmUid(1, 1));
    EXPECT_LT(RdmUid(0x7FFF, 0xFFFFFFFF), RdmUid(0x8000, 0));  // unsigned
    EXPECT_EQ(RdmUid(0x1234, 0xAB), RdmUid(0x1234, 0xAB));
    EXPECT_NE(RdmUid(0x1234, 0xAB), RdmUid(0x1235, 0xAB));

    std::map<RdmUid, int> byUid{{RdmUid(1, 0), 1}, {RdmUid(0, 0xFFFFFFFF), 0}, {RdmUid(0, 5), 0}};
    // The last key has the highest manufacturer, although another key has a far larger device
    // number.
    EXPECT_EQ(byUid.rbegin()->first, RdmUid(1, 0));
}

TEST(RdmUid, EmptyBroadcastAndNumber) {
    EXPECT_TRUE(RdmUid().isEmpty());
    EXPECT_FALSE(RdmUid(0, 1).isEmpty());
    EXPECT_FALSE(RdmUid(1, 0).isEmpty());
    EXPECT_TRUE(RdmUid(0xFFFF, 0xFFFFFFFF).isBroadcast());
    // The manufacturer part need not be all ones for a broadcast.
    EXPECT_TRUE(RdmUid(0x7FF7, 0xFFFFFFFF).isBroadcast());
    static_assert(RdmUid(0x1234, 0xAB).toNumber() == 0x1234000000ABull);
    // Bits above the lower 48 are dropped, here the leading 0xFFFF.
    static_assert(RdmUid::fromNumber(0xFFFF1234000000ABull) == RdmUid(0x1234, 0xAB));
}

TEST(RdmUid, WireBytesAreBigEndian) {
    const RdmUid uid(0x1234, 0xAB);
    const std::array<uint8_t, 6> wire{0x12, 0x34, 0x00, 0x00, 0x00, 0xAB};
    EXPECT_EQ(uid.toWire(), wire);
    EXPECT_EQ(RdmUid::fromWire(wire), uid);
    // Bytes of 0x80 and above would expose sign extension while the parts are put together.
    const std::array<uint8_t, 6> high{0xFF, 0xFE, 0x80, 0x01, 0x02, 0x03};
    EXPECT_EQ(RdmUid::fromWire(high), RdmUid(0xFFFE, 0x80010203));
    EXPECT_EQ(RdmUid::fromWire(high).toWire(), high);
}

TEST(RdmUid, TextForm) {
    EXPECT_EQ(RdmUid(0x1234, 0xAB).toString(), "1234:ab");
    // Hexadecimal without padding, so a zero part still prints one digit.
    EXPECT_EQ(RdmUid().toString(), "0:0");
    EXPECT_EQ(RdmUid(0xFFFF, 0xFFFFFFFF).toString(), "ffff:ffffffff");
    EXPECT_EQ(toLogString(RdmUid(0x7A70, 1)), "7a70:1");
    std::ostringstream out;
    // The trailing 10 would print as "a" if the operator left the stream in hexadecimal mode.
    out << RdmUid(0xA1, 0x2F) << ' ' << 10;
    EXPECT_EQ(out.str(), "a1:2f 10");
}

TEST(RdmUid, IsALogField) {
    const std::string line = NXLogging::LogBuilder(__FILE__, __func__, __LINE__).kv("uid", RdmUid(0x7A70, 1)).buildLine("");
    EXPECT_THAT(line, testing::HasSubstr(R"("uid":"7a70:1")"));
}

}  // namespace
