/*
 * Checks how a MacAddress is built, printed and parsed. Two text parsers are compared: the
 * constructor from std::string, which takes loose spellings, gives the zero address for some
 * malformed texts and throws for others, and tryParse, which answers a bad text with nullopt. The
 * last test sends an address through the log builder to show that it can be a field there.
 */
#include "foundation/MacAddress.h"

#include <sstream>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/NXLogging.h"

namespace {

using Bytes = std::array<uint8_t, 6>;

TEST(MacAddress, Construction) {
    EXPECT_EQ(MacAddress().getBytes(), Bytes{});
    EXPECT_TRUE(MacAddress().isZero());
    EXPECT_EQ(MacAddress(Bytes{1, 2, 3, 4, 5, 6}), MacAddress(1, 2, 3, 4, 5, 6));
    EXPECT_FALSE(MacAddress(0, 0, 0, 0, 0, 1).isZero());
}

TEST(MacAddress, TextForm) {
    const MacAddress mac(0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e);
    EXPECT_EQ(mac.toString(), "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(MacAddress(5, 0, 0xff, 0x0a, 0, 0).toString(), "05:00:ff:0a:00:00");
    EXPECT_EQ(toLogString(mac), "00:1a:2b:3c:4d:5e");
    std::ostringstream out;
    out << mac;
    EXPECT_EQ(out.str(), "00:1a:2b:3c:4d:5e");
}

TEST(MacAddress, LenientTextConstructor) {
    struct Case {
        const char* text;
        Bytes expected;
    };
    // Apart from the two rows marked with 11 and 18 characters, the texts are exactly 17
    // characters long, so their results come from how the parts are split and converted, not from
    // the length.
    const Case cases[] = {
        {"00:1A:2b:3C:4d:5E", {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
        {"0:1:2:3:4:5", {}},               // 11 characters
        {"00-1a-2b-3c-4d-5e", {}},         // one part, read as 0
        {"1:2:3:4:5:6:7:8:9", {}},         // nine parts
        {"00:1a:2b:3c:4d:5e ", {}},        // 18 characters
        {" 1:2:3:4:5:0x1234", {1, 2, 3, 4, 5, 0x34}},  // white space, 0x and the low eight bits
        {"aa:bb:cc:dd:ee:f:", {}},         // a separator after the sixth part
        {"00000000000000:1a", {0, 0x1a}},  // text ends after two parts
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(MacAddress(std::string(text)).getBytes(), expected) << text;
    }
    EXPECT_THROW(MacAddress(std::string("zz:1a:2b:3c:4d:5e")), std::invalid_argument);
    EXPECT_THROW(MacAddress(std::string("::::::::::::::::x")), std::invalid_argument);
    // Without a separator the whole text is one part of 17 hex digits, 68 bits, so the number
    // conversion overflows before the low eight bits can be taken.
    EXPECT_THROW(MacAddress(std::string("fffffffffffffffff")), std::out_of_range);
}

TEST(MacAddress, StrictTryParseNeverThrows) {
    EXPECT_EQ(MacAddress::tryParse("00:1A:2b:3C:4d:5E"), MacAddress(0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e));
    EXPECT_EQ(MacAddress::tryParse("ff:ff:ff:ff:ff:ff"), MacAddress(255, 255, 255, 255, 255, 255));
    // Several of these have the right length of 17 and fail on a single character, such as the
    // leading space or the x.
    for (const char* bad : {"", "zz:1a:2b:3c:4d:5e", "00-1a-2b-3c-4d-5e", "0:1:2:3:4:5", "00:1a:2b:3c:4d:5e:",
                            " 0:1a:2b:3c:4d:5e", "0x:1a:2b:3c:4d:5e", "00:1a:2b:3c:4d:5", "fffffffffffffffff",
                            "00:1a:2b:3c:4d:5e:6f"}) {
        EXPECT_EQ(MacAddress::tryParse(bad), std::nullopt) << '"' << bad << '"';
    }
}

TEST(MacAddress, IsALogField) {
    const std::string line = NXLogging::LogBuilder(__FILE__, __func__, __LINE__).kv("mac", MacAddress(0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e)).buildLine("");
    EXPECT_THAT(line, testing::HasSubstr(R"("mac":"00:1a:2b:3c:4d:5e")"));
}

}  // namespace
