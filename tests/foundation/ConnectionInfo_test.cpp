#include "foundation/ConnectionInfo.h"

#include <gtest/gtest.h>

namespace {

TEST(ConnectionInfo, DefaultsAndEqualityIncludeTheLink) {
    const ConnectionInfo empty;
    EXPECT_EQ(empty.sourceIp, IPv4{});
    EXPECT_EQ(empty.destinationIp, IPv4{});
    EXPECT_FALSE(empty.hasDestinationIp);
    EXPECT_EQ(empty.sourcePort, 0);
    EXPECT_EQ(empty.localPort, 0);
    EXPECT_EQ(empty.link, nullptr);

    ConnectionInfo a;
    a.sourceIp = IPv4::fromOctets(10, 0, 0, 5);
    a.destinationIp = IPv4::fromOctets(10, 255, 255, 255);
    a.hasDestinationIp = true;
    a.sourcePort = 6454;
    a.localPort = 6454;
    ConnectionInfo b = a;
    EXPECT_EQ(a, b);

    // Only the identity of the link matters; the pointers are never dereferenced here.
    int linkA = 0, linkB = 0;
    a.link = reinterpret_cast<NXNetworkLinkInterface*>(&linkA);
    b.link = reinterpret_cast<NXNetworkLinkInterface*>(&linkB);
    EXPECT_NE(a, b);
    b.link = a.link;
    EXPECT_EQ(a, b);
    b.hasDestinationIp = false;
    EXPECT_NE(a, b);
}

}  // namespace
