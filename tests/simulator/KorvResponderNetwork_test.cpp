// Link selection and the Art-Net port helpers of a simulated device.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "artnet/ArtNetDeviceInfo.h"
#include "net/NXX86NetworkLink.h"
#include "simulator/KorvResponderNetwork.h"

namespace {

// The raw pointers are what selectLink takes, in the order of the add calls, and that order
// decides ties. Each link lives on the heap, so its pointer stays valid when the owned vector
// grows and moves its unique_ptrs.
struct Links {
    std::vector<std::unique_ptr<NXX86NetworkLink>> owned;
    std::vector<NXNetworkLinkInterface*> pointers;
    NXX86NetworkLink* add(const char* name, const char* ip, const char* gateway = nullptr) {
        auto link = std::make_unique<NXX86NetworkLink>(name);
        link->setIpAddress(*IPv4::tryParse(ip));
        link->setSubnetMask(IPv4::fromOctets(255, 255, 255, 0));
        if (gateway) link->setIpv4Gateway(*IPv4::tryParse(gateway));
        owned.push_back(std::move(link));
        pointers.push_back(owned.back().get());
        return owned.back().get();
    }
};

TEST(KorvResponderNetwork, LinkSelection) {
    ResponderConfig::NetworkSelection none;
    {
        Links links;  // only virtual links: the second pass takes one
        links.add("lo", "127.0.0.1");
        auto* docker = links.add("docker0", "172.17.0.1");
        links.add("br-x", "172.18.0.1");
        // Loopback is passed over although it was added first, and docker0 beats br-x by order.
        EXPECT_EQ(KorvResponderNetwork::selectLink(none, links.pointers), docker);
    }
    {
        Links links;  // the link with a gateway wins; of two with gateways the first
        links.add("eth0", "10.0.0.2");
        auto* second = links.add("eth1", "10.0.1.2", "10.0.1.1");
        links.add("eth2", "10.0.2.2", "10.0.2.1");
        EXPECT_EQ(KorvResponderNetwork::selectLink(none, links.pointers), second);

        // No link is called "nope", so the address decides and picks eth2.
        ResponderConfig::NetworkSelection named{"nope", "10.0.2.2", 0};
        EXPECT_EQ(KorvResponderNetwork::selectLink(named, links.pointers), links.pointers[2]);
        named.ip = "10.9.9.9";
        // A configured selection that matches nothing gives null, with no fallback to the gateway
        // rule that would have picked eth1.
        EXPECT_EQ(KorvResponderNetwork::selectLink(named, links.pointers), nullptr);
        named.name = "eth0";
        EXPECT_EQ(KorvResponderNetwork::selectLink(named, links.pointers), links.pointers[0]);
    }
    ResponderConfig config;
    config.web.bind_address = "0.0.0.0";
    // The wildcard is matched as text, so this spelling with one more zero must survive the
    // resolving below.
    config.kaldor.bind_address = "0.0.0.00";
    Links links;
    auto* link = links.add("eth0", "10.0.0.2");
    KorvResponderNetwork::resolveWildcardBindAddressesToSelectedInterface(config, link);
    EXPECT_EQ(config.web.bind_address, "0.0.0.0");  // nothing configured: unchanged
    config.network.name = "eth0";
    KorvResponderNetwork::resolveWildcardBindAddressesToSelectedInterface(config, link);
    EXPECT_EQ(config.web.bind_address, "10.0.0.2");
    EXPECT_EQ(config.kaldor.bind_address, "0.0.0.00");
}

TEST(KorvResponderNetwork, PortAddresses) {
    ResponderConfig::ArtNetDeviceConfig artnet;
    artnet.net = 1;
    artnet.subnet = 2;
    // Net, subnet and universe join as 1 << 8 | 2 << 4 | 3 = 0x123. A universe above 15, as in the
    // next check, is taken as the whole port address.
    EXPECT_EQ(KorvResponderNetwork::portAddressOf(artnet, 3), 0x123);
    EXPECT_EQ(KorvResponderNetwork::portAddressOf(artnet, 0x0456), 0x0456);

    artnet.ports.resize(2);
    artnet.ports[1].direction = "INPUT";
    // Ports count from 1 here, so port 1 is ports[0]. Address 0x125 lies in net 1, subnet 2, and
    // only its low nibble 5 is stored.
    EXPECT_TRUE(KorvResponderNetwork::applyArtNetPortAddress(artnet, 1, 0x125));
    EXPECT_EQ(artnet.ports[0].universe, 5);
    // 0x0335 means net 3, subnet 3, which this device does not have. The next two calls fail on
    // the port number, as 0 and 3 lie outside 1..2.
    EXPECT_FALSE(KorvResponderNetwork::applyArtNetPortAddress(artnet, 1, 0x0335));
    EXPECT_FALSE(KorvResponderNetwork::applyArtNetPortAddress(artnet, 0, 0x125));
    EXPECT_FALSE(KorvResponderNetwork::applyArtNetPortAddress(artnet, 3, 0x125));
    artnet.net = 0;
    artnet.subnet = 0;
    // With net and subnet both 0 the full address goes into the universe field, the form
    // portAddressOf returns unchanged.
    EXPECT_TRUE(KorvResponderNetwork::applyArtNetPortAddress(artnet, 2, 0x0335));
    EXPECT_EQ(artnet.ports[1].universe, 0x0335);

    ArtNetDeviceInfo info;
    KorvResponderNetwork::addConfiguredArtNetPorts(info, artnet);
    ASSERT_TRUE(info.findPage(1));
    ASSERT_TRUE(info.findPage(2));
    // In the Art-Net port type, bit 7 marks an output and bit 6 an input. Each port gets a page of
    // its own, numbered from 1.
    EXPECT_EQ(info.findPage(1)->portType(0), 0x80);
    EXPECT_EQ(info.findPage(2)->portType(0), 0x40);  // "INPUT" in any case

    // Four full groups of 16 bits make 64. The mask in the next check has a gap in its ones and so
    // has no prefix length.
    EXPECT_EQ(KorvResponderNetwork::ipv6PrefixFromMask("ffff:ffff:ffff:ffff::"), 64);
    EXPECT_FALSE(KorvResponderNetwork::ipv6PrefixFromMask("ffff:0:ffff::"));
    EXPECT_FALSE(KorvResponderNetwork::parseIpv6Bytes(""));
    EXPECT_TRUE(KorvResponderNetwork::isValidStaticIpv4Netmask(IPv4::fromOctets(255, 255, 255, 0)));
    EXPECT_FALSE(KorvResponderNetwork::isValidStaticIpv4Netmask(IPv4{}));
}

}  // namespace
