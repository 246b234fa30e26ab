#include "net/NXX86NetworkLinkManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "NetTestSupport.h"
#include "foundation/NXSystemTimeInterface.h"
#include "net/NXNetworkLinkInterface.h"
#include "net/testbed/NetTestbed.h"
#include "support/Eventually.h"
#include "support/Peers.h"

namespace {

using nettest::kMask24;
using nettest::countContaining;

NXX86NetworkLink makeLink(const std::string& name, IPv4 address, IPv4 mask, uint32_t index = 1) {
    NXX86NetworkLink link(name);
    link.setIpAddress(address);
    link.setSubnetMask(mask);
    link.setInterfaceIndex(index);
    return link;
}

// A manager over a list the test changes.
struct ScriptedHost {
    std::vector<NXX86NetworkLink> links;
    int enumerations = 0;
    NXX86NetworkLinkManager::Enumerator enumerator() {
        return [this] {
            ++enumerations;
            return links;
        };
    }
};

std::vector<std::string> names(const std::vector<NXNetworkLinkInterface*>& links) {
    std::vector<std::string> result;
    for (auto* link : links) result.push_back(link->getInterfaceName());
    return result;
}

TEST(NXX86NetworkLinkManager, PublishesUsableLinksInNameOrder) {
    ScriptedHost host;
    host.links = {makeLink("en2", IPv4::fromOctets(10, 0, 2, 1), kMask24, 3),
                  makeLink("en10", IPv4::fromOctets(10, 0, 10, 1), kMask24, 2),
                  makeLink("lo0", IPv4::fromOctets(127, 0, 0, 1), IPv4::fromOctets(255, 0, 0, 0), 1),
                  makeLink("noaddr", IPv4{}, kMask24), makeLink("bcast", IPv4{0xFFFFFFFFu}, kMask24),
                  makeLink("nomask", IPv4::fromOctets(10, 0, 3, 1), IPv4{})};
    NXX86NetworkLinkManager manager(host.enumerator());
    EXPECT_EQ(NXNetworkLinkManagerInterface::instance(), &manager);
    EXPECT_EQ(names(manager.snapshotNetworkLinks()), (std::vector<std::string>{"en10", "en2", "lo0"}));
    EXPECT_EQ(names(manager.getNetworkLinks()), (std::vector<std::string>{"en10", "en2", "lo0"}));
    EXPECT_EQ(host.enumerations, 1);  // the first read enumerates once, later reads do not
    NXNetworkLinkInterface* en2 = manager.snapshotNetworkLinks()[1];
    EXPECT_EQ(en2->getBroadcastAddress(), IPv4::fromOctets(10, 0, 2, 255));
    EXPECT_EQ(en2->getMacAddress(), NXBasicNetworkLink::placeholderMac());
}

TEST(NXX86NetworkLinkManager, FollowsChangesKeepingLinkObjects) {
    CapturedLog log;
    ScriptedHost host;
    host.links = {makeLink("eth0", IPv4::fromOctets(192, 168, 1, 10), kMask24),
                  makeLink("eth1", IPv4::fromOctets(10, 0, 0, 5), kMask24)};
    NXX86NetworkLinkManager manager(host.enumerator());
    manager.updateNetworkLinks();
    NXNetworkLinkInterface* eth0 = manager.snapshotNetworkLinks()[0];

    // An unchanged update neither logs nor republishes.
    const size_t linesBefore = log.lines().size();
    manager.updateNetworkLinks();
    EXPECT_EQ(log.lines().size(), linesBefore);

    // eth0 loses its address: disappeared once, unpublished, still valid, treated as disabled.
    host.links[0].setIpAddress(IPv4{});
    manager.updateNetworkLinks();
    manager.updateNetworkLinks();
    EXPECT_EQ(countContaining(log.lines(), "Interface eth0 disappeared"), 1u);
    EXPECT_EQ(names(manager.snapshotNetworkLinks()), (std::vector<std::string>{"eth1"}));
    EXPECT_FALSE(manager.isNetworkLinkEnabled(eth0));
    EXPECT_EQ(eth0->getIpAddress(), IPv4::fromOctets(192, 168, 1, 10));

    // It comes back with another address and MAC: the change is logged against the old values, then
    // "New interface", and the same object is published again.
    host.links[0].setIpAddress(IPv4::fromOctets(192, 168, 1, 11));
    host.links[0].setMacAddress(MacAddress(0x00, 0x11, 0x22, 0x33, 0x44, 0x55));
    host.links[0].setIpv4Gateway(IPv4::fromOctets(192, 168, 1, 1));
    manager.updateNetworkLinks();
    const auto lines = log.lines();
    EXPECT_EQ(countContaining(lines, "Interface eth0 changed IP address from 192.168.1.10 to 192.168.1.11"), 1u);
    EXPECT_EQ(countContaining(lines, "Interface eth0 changed MAC address from 01:02:03:04:05:06 to 00:11:22:33:44:55"), 1u);
    EXPECT_EQ(countContaining(lines, "Interface eth0 changed IPv4 gateway from 0.0.0.0 to 192.168.1.1"), 1u);
    EXPECT_EQ(countContaining(lines, "New interface eth0 eth0 IP 192.168.1.11 Subnet 255.255.255.0 Mac 00:11:22:33:44:55"), 1u);
    EXPECT_EQ(manager.snapshotNetworkLinks()[0], eth0);
    EXPECT_EQ(eth0->getIpAddress(), IPv4::fromOctets(192, 168, 1, 11));
    EXPECT_TRUE(manager.isNetworkLinkEnabled(eth0));

    // Everything gone: the list empties, the objects remain.
    host.links.clear();
    manager.updateNetworkLinks();
    EXPECT_TRUE(manager.snapshotNetworkLinks().empty());
    EXPECT_EQ(countContaining(log.lines(), "Interface eth1 disappeared"), 1u);
}

// The receive threads ask for every datagram whether its source is this host; the answers follow every
// update of the links, also an address changed in place.
TEST(NXX86NetworkLinkManager, HostAddressAnswersFollowTheLinks) {
    ScriptedHost host;
    const IPv4 first = IPv4::fromOctets(10, 0, 0, 5), second = IPv4::fromOctets(10, 0, 0, 6),
               third = IPv4::fromOctets(10, 0, 1, 7);
    host.links = {makeLink("eth0", first, kMask24)};
    NXX86NetworkLinkManager manager(host.enumerator());
    struct Step {
        const char* change;
        std::function<void()> apply;
        std::vector<IPv4> hostAddresses;
    };
    const std::vector<Step> steps = {
        {"first enumeration", [] {}, {first}},
        {"eth0 changes its address", [&] { host.links[0].setIpAddress(second); }, {second}},
        {"eth1 appears", [&] { host.links.push_back(makeLink("eth1", third, kMask24, 2)); }, {second, third}},
        {"every link goes", [&] { host.links.clear(); }, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.change);
        step.apply();
        manager.updateNetworkLinks();
        for (int round = 0; round < 2; ++round)  // the second round is answered from what the first found
            for (const IPv4 address : {first, second, third}) {
                const bool expected = std::find(step.hostAddresses.begin(), step.hostAddresses.end(), address) !=
                                      step.hostAddresses.end();
                EXPECT_EQ(NXNetworkLinkManagerInterface::isHostLinkAddress(address), expected) << address.toString();
            }
    }
}

TEST(NXX86NetworkLinkManager, DisabledNames) {
    ScriptedHost host;
    host.links = {makeLink("eth0", IPv4::fromOctets(192, 168, 1, 10), kMask24),
                  makeLink("wlan0", IPv4::fromOctets(10, 0, 0, 5), kMask24)};
    NXX86NetworkLinkManager manager(host.enumerator());
    manager.loadDisabledInterfaceNames({"wlan0", "", "zz9"});
    EXPECT_EQ(manager.getDisabledInterfaceNames(), (std::vector<std::string>{"wlan0", "zz9"}));
    EXPECT_EQ(names(manager.snapshotEnabledNetworkLinks()), (std::vector<std::string>{"eth0"}));

    NXNetworkLinkInterface* wlan0 = manager.snapshotNetworkLinks()[1];
    EXPECT_TRUE(manager.setNetworkLinkEnabled(wlan0, true));
    NXNetworkLinkInterface* eth0 = manager.snapshotNetworkLinks()[0];
    EXPECT_TRUE(manager.setNetworkLinkEnabled(eth0, false));
    EXPECT_EQ(manager.getDisabledInterfaceNames(), (std::vector<std::string>{"eth0", "zz9"}));
    EXPECT_EQ(names(manager.snapshotEnabledNetworkLinks()), (std::vector<std::string>{"wlan0"}));

    NXBasicNetworkLink otherClass;
    NXX86NetworkLink unnamed;
    EXPECT_FALSE(manager.setNetworkLinkEnabled(nullptr, false));
    EXPECT_FALSE(manager.setNetworkLinkEnabled(&otherClass, false));
    EXPECT_FALSE(manager.setNetworkLinkEnabled(&unnamed, false));
    EXPECT_TRUE(manager.isNetworkLinkEnabled(nullptr));
    EXPECT_TRUE(manager.isNetworkLinkEnabled(&otherClass));
    EXPECT_TRUE(manager.isNetworkLinkEnabled(&unnamed));
}

TEST(NXX86NetworkLinkManager, EmptyEnumerationFromAnEnumeratorIsKept) {
    CapturedLog log;
    ScriptedHost host;
    NXX86NetworkLinkManager manager(host.enumerator());
    EXPECT_TRUE(manager.snapshotNetworkLinks().empty());
    EXPECT_TRUE(manager.snapshotNetworkLinks().empty());
    EXPECT_EQ(host.enumerations, 2);  // nothing ever present: each read enumerates again
    EXPECT_EQ(countContaining(log.lines(), "hwinfo"), 0u);
}

// A watch the test tells what to report.
struct ScriptedWatch final : NXX86NetworkLinkManager::ChangeWatch {
    explicit ScriptedWatch(bool& changed) : changed_(changed) {}
    bool changedSinceLastCall() override { return std::exchange(changed_, false); }
    bool& changed_;
};

// A watched manager reads the host again only for a reported change or once the full-read interval has
// passed since its last read.
TEST(NXX86NetworkLinkManager, AWatchedManagerReadsOnlyWhatIsDue) {
    NXManualSystemTime clock{0, 1'000'000'000};
    ScriptedHost host;
    host.links = {makeLink("eth0", IPv4::fromOctets(10, 0, 0, 5), kMask24)};
    bool changed = true;  // a watch's first call cannot tell
    NXX86NetworkLinkManager manager(host.enumerator(), std::make_unique<ScriptedWatch>(changed));
    manager.updateNetworkLinks();
    ASSERT_EQ(host.enumerations, 1);
    const uint64_t version = manager.linksVersion();

    // Nothing reported: the host is not read, also when it changed unseen, until the interval is over.
    host.links[0].setIpAddress(IPv4::fromOctets(10, 0, 0, 6));
    for (int i = 0; i < 5; ++i) {
        clock.advance(NXX86NetworkLinkManager::kFullReadInterval / 6);
        manager.updateNetworkLinks();
    }
    EXPECT_EQ(host.enumerations, 1);
    EXPECT_EQ(manager.linksVersion(), version);
    clock.advance(NXX86NetworkLinkManager::kFullReadInterval / 6);
    manager.updateNetworkLinks();
    EXPECT_EQ(host.enumerations, 2);
    EXPECT_EQ(manager.snapshotNetworkLinks()[0]->getIpAddress(), IPv4::fromOctets(10, 0, 0, 6));

    // A reported change is read at the next update, and starts the interval again.
    changed = true;
    manager.updateNetworkLinks();
    manager.updateNetworkLinks();
    EXPECT_EQ(host.enumerations, 3);
    clock.advance(NXX86NetworkLinkManager::kFullReadInterval - std::chrono::microseconds(1));
    manager.updateNetworkLinks();
    EXPECT_EQ(host.enumerations, 3);
}

// The host's watch in a namespace of its own: an address added there is seen at the next update through
// its event, with the clock standing still (no fallback read is ever due); with nothing changed the host
// is not read.
TEST(NXX86NetworkLinkManager, TheHostWatchSeesALinkChangeThroughItsEvent) {
    if (const std::string reason = korvtest::NetTestbed::skipReason(); !reason.empty()) KORV_NEEDS_PEER(reason);
    korvtest::NetTestbed bed;
    korvtest::NetNamespace& ns = bed.addNamespace("watch");
    NXManualSystemTime clock{0, 1'000'000'000};
    auto inside = ns.enter();
    ASSERT_EQ(ns.ip({"link", "set", "lo", "up"}).exitCode, 0);
    int enumerations = 0;
    NXX86NetworkLinkManager manager(
        [&] {
            ++enumerations;
            return NXX86NetworkLinkManager::enumerateInterfacesPlatformPosix();
        },
        NXX86NetworkLinkManager::makeHostChangeWatch());
    manager.updateNetworkLinks();
    ASSERT_EQ(names(manager.snapshotNetworkLinks()), (std::vector<std::string>{"lo"}));
    const int read = enumerations;
    for (int i = 0; i < 3; ++i) manager.updateNetworkLinks();
    EXPECT_EQ(enumerations, read);

    ASSERT_EQ(ns.ip({"link", "add", "wa", "type", "veth", "peer", "name", "wb"}).exitCode, 0);
    ASSERT_EQ(ns.ip({"addr", "add", "10.77.0.1/24", "dev", "wa"}).exitCode, 0);
    EXPECT_TRUE(korvtest::eventually([&] {
        manager.updateNetworkLinks();
        return names(manager.snapshotNetworkLinks()) == std::vector<std::string>{"lo", "wa"};
    }));
    EXPECT_GT(enumerations, read);
}

TEST(NXX86NetworkLinkManager, RegistrationIsClearedOnDestruction) {
    {
        NXX86NetworkLinkManager manager;
        EXPECT_EQ(NXNetworkLinkManagerInterface::instance(), &manager);
        NXNetworkLinkManagerInterface::setInstance(&manager);  // the same again is harmless
    }
    EXPECT_EQ(NXNetworkLinkManagerInterface::instance(), nullptr);
    NXX86NetworkLinkManager next;
    EXPECT_EQ(NXNetworkLinkManagerInterface::instance(), &next);
}

TEST(NXX86NetworkLinkManagerDeathTest, ASecondManagerEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            NXX86NetworkLinkManager first;
            NXX86NetworkLinkManager second;
        },
        ::testing::ExitedWithCode(10), "");
}

TEST(DefaultGateways, OnlyDefaultRoutesThroughAGateway) {
    const char* route =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
        "eth1\t0000000A\t0100000A\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n"
        "eth2\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
        "bad\tzzzz\n";
    const auto v4 = NXX86NetworkLinkManager::parseIpv4DefaultGateways(route);
    EXPECT_EQ(v4, (std::unordered_map<std::string, std::string>{{"eth0", "192.168.1.1"}}));

    const char* route6 =
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 00000400 00000001 00000000 00450003     eth0\n"
        "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n"
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";
    const auto v6 = NXX86NetworkLinkManager::parseIpv6DefaultGateways(route6);
    EXPECT_EQ(v6, (std::unordered_map<std::string, std::string>{{"eth0", "fe80::1"}}));
}

}  // namespace
