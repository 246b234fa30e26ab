#include "foundation/IPv4.h"

#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/NXLogging.h"

namespace {

constexpr IPv4 ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return IPv4::fromOctets(a, b, c, d); }

TEST(IPv4, HostOrderNumberAndNumericOrder) {
    static_assert(ip(192, 168, 1, 10).value == 0xC0A8010A);
    static_assert(ip(192, 168, 1, 10).octet(0) == 192 && ip(192, 168, 1, 10).octet(3) == 10);
    EXPECT_LT(ip(10, 0, 0, 2), ip(10, 0, 0, 10));
    EXPECT_GT(ip(192, 168, 0, 1), ip(10, 255, 255, 255));
    EXPECT_LT(ip(127, 255, 255, 255), ip(128, 0, 0, 0));  // unsigned, not signed
    const std::set<IPv4> ordered{ip(192, 168, 0, 1), ip(10, 0, 0, 10), ip(10, 0, 0, 2)};
    EXPECT_EQ(*ordered.begin(), ip(10, 0, 0, 2));
    EXPECT_EQ(IPv4{}, IPv4{0});
}

TEST(IPv4, BroadcastAndNetmask) {
    EXPECT_EQ(calculateBroadcastIP(ip(192, 168, 1, 10), ip(255, 255, 255, 0)), ip(192, 168, 1, 255));
    EXPECT_EQ(calculateBroadcastIP(ip(10, 1, 2, 3), ip(255, 0, 0, 0)), ip(10, 255, 255, 255));

    struct Case {
        IPv4 a, b, expected;
    };
    const Case cases[] = {
        {ip(192, 168, 1, 10), ip(192, 168, 1, 20), ip(255, 255, 255, 224)},
        {ip(192, 168, 1, 2), ip(192, 168, 1, 3), ip(255, 255, 255, 254)},
        {ip(10, 0, 0, 1), ip(192, 168, 0, 1), ip(0, 0, 0, 0)},
        {ip(10, 0, 0, 1), ip(10, 0, 0, 1), ip(255, 255, 255, 255)},
        {ip(0, 0, 0, 0), ip(0, 0, 0, 1), ip(255, 255, 255, 254)},
    };
    for (const auto& [a, b, expected] : cases) {
        EXPECT_EQ(calculateNetmask(a, b), expected) << a << " " << b;
        EXPECT_EQ(calculateNetmask(b, a), expected) << a << " " << b;
    }
}

TEST(IPv4, TextForms) {
    EXPECT_EQ(ip(192, 168, 1, 10).toString(), "192.168.1.10");
    EXPECT_EQ(IPv4{}.toString(), "0.0.0.0");
    EXPECT_EQ(ip(255, 255, 255, 255).toString(), "255.255.255.255");
    EXPECT_EQ(toLogString(ip(10, 0, 0, 5)), "10.0.0.5");
    std::ostringstream out;
    out << std::hex << ip(10, 0, 0, 15) << ' ' << 255;
    EXPECT_EQ(out.str(), "10.0.0.15 ff");

    EXPECT_EQ(IPv4::tryParse("10.0.0.1"), ip(10, 0, 0, 1));
    EXPECT_EQ(IPv4::tryParse("255.255.255.255"), ip(255, 255, 255, 255));
    EXPECT_EQ(IPv4::tryParse("0.0.0.0"), IPv4{});
    for (const char* bad : {"", "10.0.0", "10.0.0.256", " 10.0.0.1", "10.0.0.1 ", "10.0.0.1.1", "a.b.c.d",
                            "1.2.3.-4", "::1", "10.0.0.01x", "4294967295"}) {
        EXPECT_FALSE(IPv4::tryParse(bad).has_value()) << '"' << bad << '"';
    }
    EXPECT_FALSE(IPv4::tryParse(std::string_view("10.0.0.1\0", 9)).has_value());
}

TEST(IPv4, IsALogField) {
    const std::string line = NXLogging::LogBuilder(__FILE__, __func__, __LINE__).kv("ip", IPv4::fromOctets(10, 0, 0, 5)).buildLine("");
    EXPECT_THAT(line, testing::HasSubstr(R"("ip":"10.0.0.5")"));
}

}  // namespace
