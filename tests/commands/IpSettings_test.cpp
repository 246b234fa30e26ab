// The one check of requested IP settings.
#include <gtest/gtest.h>

#include "commands/IpSettings.h"

namespace {

// The parse result is dereferenced unchecked, so pass only literals that are well-formed
// addresses.
IPv4 ip(const char* text) { return *IPv4::tryParse(text); }

TEST(IpSettings, PrefixLengthOnlyForContiguousMasks) {
    EXPECT_EQ(ipPrefixLength(ip("255.255.255.0")), 24);
    EXPECT_EQ(ipPrefixLength(ip("255.255.255.255")), 32);
    EXPECT_EQ(ipPrefixLength(ip("0.0.0.0")), 0);
    EXPECT_EQ(ipPrefixLength(ip("128.0.0.0")), 1);
    EXPECT_FALSE(ipPrefixLength(ip("255.0.255.0")));
    EXPECT_FALSE(ipPrefixLength(ip("0.0.0.255")));
}

TEST(IpSettings, AcceptsUsableSettingsAndRefusesTheRest) {
    struct Case {
        const char* address;
        const char* mask;
        const char* gateway;  // null: none
        bool accepted;
    };
    const Case cases[] = {
        {"10.0.0.20", "255.0.0.0", nullptr, true},
        {"192.168.1.20", "255.255.255.0", "192.168.1.1", true},
        {"192.168.1.20", "255.255.255.255", nullptr, true},  // /32: no network or broadcast address
        {"192.168.1.1", "255.255.255.254", nullptr, true},    // /31: both addresses are hosts
        {"192.168.1.20", "0.0.0.0", nullptr, false},          // /0 is unreachable
        {"192.168.1.20", "255.0.255.0", nullptr, false},      // not contiguous
        {"0.0.0.0", "255.255.255.0", nullptr, false},
        {"127.0.0.5", "255.0.0.0", nullptr, false},
        {"239.1.2.3", "255.255.255.0", nullptr, false},
        {"255.255.255.255", "255.255.255.0", nullptr, false},
        {"192.168.1.0", "255.255.255.0", nullptr, false},     // network address
        {"192.168.1.255", "255.255.255.0", nullptr, false},   // broadcast address
        {"192.168.1.20", "255.255.255.0", "192.168.2.1", false},   // gateway outside the subnet
        {"192.168.1.20", "255.255.255.0", "192.168.1.255", false}, // gateway is the broadcast address
        {"192.168.1.20", "255.255.255.0", "224.0.0.1", false},
    };
    for (const Case& c : cases) {
        // Stays empty for a null entry, which means no gateway and skips the gateway checks.
        std::optional<IPv4> gateway;
        if (c.gateway) gateway = ip(c.gateway);
        const auto result = validateIpSettings(ip(c.address), ip(c.mask), gateway);
        EXPECT_EQ(result.has_value(), c.accepted) << c.address << "/" << c.mask << " gw " << (c.gateway ? c.gateway : "-");
    }
    // An accepted result carries the prefix length of the mask, here 16 for 255.255.0.0.
    EXPECT_EQ(validateIpSettings(ip("10.1.2.3"), ip("255.255.0.0"), std::nullopt), 16);
}

}  // namespace
