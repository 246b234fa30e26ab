// The socket layer between network namespaces joined by veth pairs: every datagram's addresses and
// receiving link, interface changes, multicast beyond Linux's per-socket limit and refused sends.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "NetTestSupport.h"
#include "PcapTestSupport.h"
#include "foundation/NXConfig.h"
#include "foundation/NXSystemTimeInterface.h"
#include "net/BoostUdpSocket.h"
#include "net/NXSocketManager.h"
#include "net/PcapCapturingUdpSocket.h"
#include "net/SimplePcapReader.h"
#include "net/NXX86NetworkLinkManager.h"
#include "net/SendFailureMonitor.h"
#include "net/testbed/NetTestbed.h"
#include "support/Peers.h"

namespace {

using nettest::kPort;
using namespace std::chrono_literals;
using korvtest::NetNamespace;
using korvtest::NetTestbed;
using korvtest::VethLink;
using nettest::countContaining;
using nettest::Inbox;
using nettest::Received;

IPv4 ip(const std::string& text) { return *IPv4::tryParse(text); }

// The host view of one namespace's interface, for sockets that live there without a link manager.
std::unique_ptr<NXX86NetworkLink> hostLink(const NetNamespace& ns, const std::string& name) {
    std::unique_ptr<NXX86NetworkLink> found;
    ns.run([&] {
        for (auto& link : NXX86NetworkLinkManager::enumerateInterfacesPlatformPosix())
            if (link.interfaceName() == name) found = std::make_unique<NXX86NetworkLink>(link);
    });
    return found;
}

NXNetworkLinkInterface* managedLink(NXX86NetworkLinkManager& manager, const std::string& name) {
    for (auto* link : manager.snapshotNetworkLinks())
        if (link->getInterfaceName() == name) return link;
    return nullptr;
}

bool hasDatagram(Inbox& inbox, IPv4 destination, size_t size) {
    return inbox.waitUntil([&](const Received& r) { return r.info.destinationIp == destination && r.data.size() == size; });
}

Received find(Inbox& inbox, IPv4 destination, IPv4 source = IPv4{}) {
    for (const Received& r : inbox.items())
        if (r.info.destinationIp == destination && (source.value == 0 || r.info.sourceIp == source)) return r;
    return {};
}

class MultiLink : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string reason = NetTestbed::skipReason(); !reason.empty()) KORV_NEEDS_PEER(reason);
        bed = std::make_unique<NetTestbed>();
    }
    std::unique_ptr<NetTestbed> bed;
};

// The server side in namespace `ns`: the host link manager and a socket manager over host sockets.
struct ServerSide {
    // `capturePrefix` non-empty: the sockets come from a capturing factory over the host factory, as in
    // the server.
    explicit ServerSide(const NetNamespace& ns, const std::string& capturePrefix = {}) {
        auto inside = ns.enter();
        if (capturePrefix.empty())
            factory = std::make_unique<BoostUdpFactory>();
        else
            factory = std::make_unique<PcapCapturingUdpSocketFactory>(std::make_unique<BoostUdpFactory>(), capturePrefix);
        manager = std::make_unique<NXX86NetworkLinkManager>();
        manager->updateNetworkLinks();
        sockets = std::make_unique<NXSocketManager>(*factory, 0);
        socket = sockets->openUdpSocket(kPort);
        socket->registerCallback(inbox.callback());
    }
    ~ServerSide() {
        sockets.reset();
        manager.reset();
    }
    InterfaceAwareUdpSocket& aware() { return *sockets->interfaceAwareSockets().at(0); }

    Inbox inbox;
    std::unique_ptr<UdpSocketFactory> factory;
    std::unique_ptr<NXX86NetworkLinkManager> manager;
    std::unique_ptr<NXSocketManager> sockets;
    NXUdpSocket* socket = nullptr;
};

// A peer in namespace `ns`: one host socket bound to its veth end.
struct Peer {
    Peer(const NetNamespace& ns, const std::string& interface) : link(hostLink(ns, interface)) {
        auto inside = ns.enter();
        socket.registerCallback(inbox.callback());
        socket.open(kPort, link.get());
    }
    std::unique_ptr<NXX86NetworkLink> link;
    Inbox inbox;
    BoostUdpSocket socket;
};

TEST_F(MultiLink, UnicastBroadcastAndMulticastCarryTheirAddressesAndLinks) {
    NetNamespace& a = bed->addNamespace("a");
    NetNamespace& b = bed->addNamespace("b");
    const VethLink veth = bed->connect(a, b, 1);
    ServerSide server(a);
    Peer peer(b, veth.interfaceB);
    ASSERT_TRUE(peer.link);
    NXNetworkLinkInterface* serverLink = managedLink(*server.manager, veth.interfaceA);
    ASSERT_NE(serverLink, nullptr);
    {
        auto inside = a.enter();
        server.socket->subscribeMulticast(ip("239.255.1.1"), nullptr);
    }
    {
        auto inside = b.enter();
        peer.socket.subscribeMulticast(ip("239.255.1.2"), peer.link.get());
    }

    // Peer to server: unicast, broadcast, multicast, and the smallest and largest datagrams.
    const std::vector<std::pair<std::string, size_t>> toServer{
        {veth.addressA, 5}, {veth.broadcast, 6}, {"239.255.1.1", 7}, {veth.addressA, 0}, {veth.addressA, 65507}};
    for (const auto& [destination, size] : toServer)
        ASSERT_TRUE(peer.socket.sendPacket(ip(destination), kPort, nettest::bytes(size), peer.link.get()));
    for (const auto& [destination, size] : toServer) {
        ASSERT_TRUE(hasDatagram(server.inbox, ip(destination), size)) << destination << " " << size;
    }
    for (const Received& r : server.inbox.items()) {
        EXPECT_EQ(r.info.sourceIp, ip(veth.addressB));
        EXPECT_EQ(r.info.sourcePort, kPort);
        EXPECT_TRUE(r.info.hasDestinationIp);
        EXPECT_EQ(r.info.localPort, kPort);
        EXPECT_EQ(r.info.link, serverLink) << r.info.destinationIp.toString();
        EXPECT_EQ(r.data, nettest::bytes(r.data.size()));
    }

    // Server to peer: unicast through the named link, broadcast and multicast through every link.
    const uint8_t data[] = {1, 2, 3};
    {
        auto inside = a.enter();
        EXPECT_TRUE(server.socket->sendPacket(ip(veth.addressB), kPort, data, serverLink));
        EXPECT_TRUE(server.socket->sendPacket(ip(veth.broadcast), kPort, data, nullptr));
        EXPECT_TRUE(server.socket->sendPacketWithMulticastTtl(ip("239.255.1.2"), kPort, data, 1, nullptr));
    }
    // (The peer also hears its own broadcast from before: Linux loops broadcasts back to local sockets.)
    for (const std::string& destination : {veth.addressB, veth.broadcast, std::string("239.255.1.2")}) {
        ASSERT_TRUE(hasDatagram(peer.inbox, ip(destination), 3)) << destination;
        const Received r = find(peer.inbox, ip(destination), ip(veth.addressA));
        EXPECT_EQ(r.info.sourcePort, kPort);
        EXPECT_EQ(r.info.link, peer.link.get());
    }
}

TEST_F(MultiLink, ReceivingLinkAndSendingLinkAmongSeveralLinks) {
    NetNamespace& a = bed->addNamespace("a");
    NetNamespace& b = bed->addNamespace("b");
    NetNamespace& c = bed->addNamespace("c");
    const VethLink toB = bed->connect(a, b, 2);
    const VethLink toC = bed->connect(a, c, 3);
    ASSERT_EQ(b.ip({"route", "add", "10.201.3.0/24", "via", toB.addressA}).exitCode, 0);
    ServerSide server(a);
    Peer peerB(b, toB.interfaceB);
    Peer peerC(c, toC.interfaceB);
    NXNetworkLinkInterface* linkB = managedLink(*server.manager, toB.interfaceA);
    NXNetworkLinkInterface* linkC = managedLink(*server.manager, toC.interfaceA);
    ASSERT_TRUE(linkB && linkC);
    EXPECT_EQ(server.aware().boundLinks().size(), 3u);  // lo and both veths

    // B sends to the server's address on the C side; it arrives on the B side but names link C.
    const uint8_t data[] = {4};
    ASSERT_TRUE(peerB.socket.sendPacket(ip(toC.addressA), kPort, data, peerB.link.get()));
    ASSERT_TRUE(peerC.socket.sendPacket(ip(toC.addressA), kPort, data, peerC.link.get()));
    ASSERT_TRUE(server.inbox.waitFor(2).size() == 2);
    for (const Received& r : server.inbox.items()) {
        EXPECT_EQ(r.info.destinationIp, ip(toC.addressA));
        EXPECT_EQ(r.info.link, linkC) << r.info.sourceIp.toString();
    }

    // A broadcast through link C reaches C only.
    {
        auto inside = a.enter();
        EXPECT_TRUE(server.socket->sendPacket(ip(toC.broadcast), kPort, data, linkC));
        const NXX86NetworkLink unbound("nolink0");
        EXPECT_FALSE(server.socket->sendPacket(ip(toC.broadcast), kPort, data, const_cast<NXX86NetworkLink*>(&unbound)));
    }
    ASSERT_TRUE(hasDatagram(peerC.inbox, ip(toC.broadcast), 1));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(peerB.inbox.items().empty());
}

TEST_F(MultiLink, DeletedInterfaceIsReportedAndItsBindingClosed) {
    CapturedLog log;
    NetNamespace& a = bed->addNamespace("a");
    NetNamespace& b = bed->addNamespace("b");
    const VethLink veth = bed->connect(a, b, 4);
    ServerSide server(a);
    Peer peer(b, veth.interfaceB);
    NXNetworkLinkInterface* vethLink = managedLink(*server.manager, veth.interfaceA);
    NXNetworkLinkInterface* loopback = managedLink(*server.manager, "lo");
    ASSERT_TRUE(vethLink && loopback);

    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread traffic([&] {
        const auto payload = nettest::bytes(200);
        while (!stop) {
            if (peer.socket.sendPacket(ip(veth.addressA), kPort, payload, peer.link.get())) ++sent;
            std::this_thread::sleep_for(1ms);
        }
    });
    ASSERT_TRUE(server.inbox.waitFor(20).size() >= 20);
    NetTestbed::removeLink(veth);
    std::this_thread::sleep_for(50ms);
    {
        auto inside = a.enter();
        server.manager->updateNetworkLinks();
        server.aware().refreshBindings();
        EXPECT_EQ(server.aware().boundLinks(), (std::vector<NXNetworkLinkInterface*>{loopback}));
    }
    stop = true;
    traffic.join();
    EXPECT_EQ(countContaining(log.lines(), "Interface " + veth.interfaceA + " disappeared"), 1u);
    EXPECT_FALSE(server.manager->isNetworkLinkEnabled(vethLink));

    // The port still works through what is left.
    server.inbox.clear();
    BoostUdpSocket local;
    {
        auto inside = a.enter();
        local.open(0);
    }
    const uint8_t data[] = {8};
    ASSERT_TRUE(local.sendPacket(ip("127.0.0.1"), kPort, data, nullptr));
    ASSERT_TRUE(hasDatagram(server.inbox, ip("127.0.0.1"), 1));
    EXPECT_EQ(find(server.inbox, ip("127.0.0.1")).info.link, loopback);
}

TEST_F(MultiLink, TwentyFiveGroupsOnOnePortAreAllReceived) {
    NetNamespace& a = bed->addNamespace("a");
    NetNamespace& b = bed->addNamespace("b");
    const VethLink veth = bed->connect(a, b, 5);
    ServerSide server(a);
    Peer peer(b, veth.interfaceB);
    std::vector<IPv4> groups;
    for (int i = 1; i <= 25; ++i) groups.push_back(IPv4::fromOctets(239, 255, 0, uint8_t(i)));
    {
        CapturedLog log;
        auto inside = a.enter();
        for (IPv4 group : groups) server.socket->subscribeMulticast(group, nullptr);
        EXPECT_EQ(countContaining(log.lines(), "Failed to join multicast group"), 0u);
    }
    NXNetworkLinkInterface* vethLink = managedLink(*server.manager, veth.interfaceA);
    BoostUdpSocket* bound = nullptr;
    const auto links = server.aware().boundLinks();
    const auto sockets = server.aware().boundSockets();
    for (size_t i = 0; i < links.size(); ++i)
        if (links[i] == vethLink) bound = dynamic_cast<BoostUdpSocket*>(sockets[i]);
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(bound->subscriptions().size(), 25u);
    EXPECT_EQ(bound->membershipSocketCount(), 1u);  // 20 on the receiving socket, 5 on one extra

    const uint8_t data[] = {5, 5};
    for (IPv4 group : groups) ASSERT_TRUE(peer.socket.sendPacket(group, kPort, data, peer.link.get()));
    for (IPv4 group : groups) EXPECT_TRUE(hasDatagram(server.inbox, group, 2)) << group.toString();

    // Leaving a group held by the extra socket works, and a reopen joins all again.
    {
        auto inside = a.enter();
        server.socket->unsubscribeMulticast(groups.back(), nullptr);
        server.socket->close();
        server.socket->open(kPort);
    }
    server.inbox.clear();
    for (IPv4 group : groups) ASSERT_TRUE(peer.socket.sendPacket(group, kPort, data, peer.link.get()));
    for (size_t i = 0; i + 1 < groups.size(); ++i) EXPECT_TRUE(hasDatagram(server.inbox, groups[i], 2));
}

TEST_F(MultiLink, TheServersSocketRoadCapturesPerLink) {
    nettest::TempDir dir;
    NXConfig::instance()->configurePacketCapture(true, dir.path().c_str(), "road");
    NetNamespace& a = bed->addNamespace("a");
    NetNamespace& b = bed->addNamespace("b");
    const VethLink veth = bed->connect(a, b, 10);
    {
        ServerSide server(a, "korvset_udp");
        Peer peer(b, veth.interfaceB);
        const uint8_t poll[] = {'A', 'r', 't'};
        ASSERT_TRUE(peer.socket.sendPacket(ip(veth.addressA), kPort, poll, peer.link.get()));
        ASSERT_TRUE(hasDatagram(server.inbox, ip(veth.addressA), 3));
        EXPECT_EQ(server.inbox.items()[0].info.link, managedLink(*server.manager, veth.interfaceA));
        auto inside = a.enter();
        EXPECT_TRUE(server.socket->sendPacket(ip(veth.addressB), kPort, poll, managedLink(*server.manager, veth.interfaceA)));
    }
    NXConfig::instance()->configurePacketCapture(false, "", "");
    std::vector<PcapPacket> packets;
    const std::string file = dir.file("korvset_udp-road_port6454_link" + veth.addressA + ".pcap");
    ASSERT_TRUE(SimplePcapReader::parseCapture(nettest::readFile(file), packets)) << file;
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].sourceAddress, ip(veth.addressB));
    EXPECT_EQ(packets[0].destinationAddress, ip(veth.addressA));
    EXPECT_EQ(packets[1].sourceAddress, ip(veth.addressA));
    EXPECT_EQ(packets[1].destinationAddress, ip(veth.addressB));
    EXPECT_TRUE(std::filesystem::exists(dir.file("korvset_udp-road_port6454_link127.0.0.1.pcap")));
}

TEST_F(MultiLink, HostSocketKeepsItsSubscriptionsAcrossReopen) {
    CapturedLog log;
    NetNamespace& a = bed->addNamespace("a");
    NetNamespace& b = bed->addNamespace("b");
    const VethLink veth = bed->connect(a, b, 8);
    auto link = hostLink(a, veth.interfaceA);
    Peer peer(b, veth.interfaceB);
    const IPv4 group = ip("239.255.8.1");
    const uint8_t data[] = {3};
    Inbox inbox;
    BoostUdpSocket socket;
    socket.registerCallback(inbox.callback());
    auto inside = a.enter();
    socket.open(kPort, link.get());
    socket.subscribeMulticast(group, link.get());
    socket.subscribeMulticast(group, link.get());
    EXPECT_EQ(socket.subscriptions().size(), 1u);

    // Closed: the subscription stays for the next open.
    socket.close();
    EXPECT_EQ(socket.subscriptions().size(), 1u);

    // Opened on another port, the group is joined again.
    socket.open(kPort + 1, link.get());
    ASSERT_TRUE(peer.socket.sendPacket(group, kPort + 1, data, peer.link.get()));
    ASSERT_TRUE(hasDatagram(inbox, group, 1));
    EXPECT_EQ(find(inbox, group).info.localPort, kPort + 1);

    // Left while open: removed, and no more datagrams of the group arrive.
    socket.unsubscribeMulticast(group, link.get());
    EXPECT_TRUE(socket.subscriptions().empty());
    inbox.clear();
    ASSERT_TRUE(peer.socket.sendPacket(group, kPort + 1, data, peer.link.get()));
    ASSERT_TRUE(peer.socket.sendPacket(ip(veth.addressA), kPort + 1, data, peer.link.get()));
    ASSERT_TRUE(hasDatagram(inbox, ip(veth.addressA), 1));
    EXPECT_FALSE(find(inbox, group).info.hasDestinationIp);

    // Left while closed: forgotten, quietly, and not joined again by the next open.
    socket.subscribeMulticast(group, link.get());
    socket.close();
    socket.unsubscribeMulticast(group, link.get());
    EXPECT_TRUE(socket.subscriptions().empty());
    EXPECT_EQ(countContaining(log.lines(), "Failed to leave multicast group 239.255.8.1: "), 0u);
    socket.open(kPort + 1, link.get());
    inbox.clear();
    ASSERT_TRUE(peer.socket.sendPacket(group, kPort + 1, data, peer.link.get()));
    ASSERT_TRUE(peer.socket.sendPacket(ip(veth.addressA), kPort + 1, data, peer.link.get()));
    ASSERT_TRUE(hasDatagram(inbox, ip(veth.addressA), 1));
    EXPECT_FALSE(find(inbox, group).info.hasDestinationIp) << "the group left while closed was joined again";
}

TEST_F(MultiLink, EnumeratesTheNamespaceInterfaces) {
    CapturedLog log;
    NetNamespace& a = bed->addNamespace("a");
    NetNamespace& b = bed->addNamespace("b");
    const VethLink veth = bed->connect(a, b, 6);
    ASSERT_EQ(a.ip({"route", "add", "default", "via", veth.addressB}).exitCode, 0);
    const auto show = a.ip({"link", "show", veth.interfaceA});
    const size_t at = show.output.find("link/ether ");
    ASSERT_NE(at, std::string::npos);
    const MacAddress mac = *MacAddress::tryParse(show.output.substr(at + 11, 17));

    auto inside = a.enter();
    NXX86NetworkLinkManager manager;
    manager.updateNetworkLinks();
    auto* lo = dynamic_cast<NXX86NetworkLink*>(managedLink(manager, "lo"));
    auto* vethLink = dynamic_cast<NXX86NetworkLink*>(managedLink(manager, veth.interfaceA));
    ASSERT_TRUE(lo && vethLink);
    EXPECT_EQ(lo->getIpAddress(), ip("127.0.0.1"));
    EXPECT_EQ(lo->getSubnetMask(), ip("255.0.0.0"));
    EXPECT_EQ(vethLink->getIpAddress(), ip(veth.addressA));
    EXPECT_EQ(vethLink->getSubnetMask(), ip("255.255.255.0"));
    EXPECT_EQ(vethLink->getBroadcastAddress(), ip(veth.broadcast));
    EXPECT_EQ(vethLink->getMacAddress(), mac);
    EXPECT_EQ(vethLink->getIpv4Gateway(), ip(veth.addressB));
    EXPECT_EQ(lo->getIpv4Gateway(), IPv4{});
    EXPECT_NE(vethLink->getInterfaceIndex(), 0u);

    // A new address is followed in place; an interface that is down keeps counting while it has one.
    ASSERT_EQ(a.ip({"addr", "del", veth.addressA + "/24", "dev", veth.interfaceA}).exitCode, 0);
    ASSERT_EQ(a.ip({"addr", "add", "10.201.6.7/24", "brd", "+", "dev", veth.interfaceA}).exitCode, 0);
    ASSERT_EQ(a.ip({"link", "set", veth.interfaceA, "down"}).exitCode, 0);
    manager.updateNetworkLinks();
    EXPECT_EQ(vethLink->getIpAddress(), ip("10.201.6.7"));
    EXPECT_EQ(managedLink(manager, veth.interfaceA), vethLink);
    EXPECT_EQ(countContaining(log.lines(), "Interface " + veth.interfaceA + " changed IP address from " + veth.addressA +
                                               " to 10.201.6.7"),
              1u);
}

TEST_F(MultiLink, RefusedSendsAreCountedAndTheirLogLinesLimited) {
    NXManualSystemTime clock(0, 1'000'000'000);
    ASSERT_EQ(NXSystemTimeInterface::getInstance(), &clock);
    NetNamespace& a = bed->addNamespace("a");
    NetNamespace& b = bed->addNamespace("b");
    const VethLink veth = bed->connect(a, b, 7);
    // Inside the link's subnet one host is unreachable; outside it a whole network.
    ASSERT_EQ(a.ip({"route", "add", "unreachable", "10.201.7.77/32"}).exitCode, 0);
    ASSERT_EQ(a.ip({"route", "add", "unreachable", "10.202.0.0/16"}).exitCode, 0);
    auto link = hostLink(a, veth.interfaceA);
    CapturedLog log;
    auto inside = a.enter();
    BoostUdpSocket socket;
    socket.open(kPort, link.get());
    BoostUdpSocket unbound;
    unbound.open(7000);
    auto& monitor = SendFailureMonitor::instance();
    const auto now = [&] { return clock.getMonotonicTime(); };
    monitor.snapshot(now() + 1h);  // forget whatever earlier tests left
    const uint8_t data[] = {1};

    // A network with no route at all, from a socket without a link: 100 failures, one line of each kind.
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(unbound.sendPacket(ip("10.99.0.1"), 7001, data, nullptr));
    const std::string plain = "BoostUdpSocket::sendPacket failed sending 10.99.0.1:7001 via link 0.0.0.0 from bound link 0.0.0.0:7000: ";
    EXPECT_EQ(countContaining(log.lines(), plain), 1u);
    EXPECT_EQ(countContaining(log.lines(), "\"network.socket.send_error\""), 1u);
    clock.advance(61s);
    EXPECT_FALSE(unbound.sendPacket(ip("10.99.0.1"), 7001, data, nullptr));
    EXPECT_EQ(countContaining(log.lines(), "(99 similar warnings suppressed)"), 1u);
    EXPECT_EQ(countContaining(log.lines(), "\"suppressedRepeats\":\"99\""), 1u);
    EXPECT_FALSE(unbound.sendPacket(ip("10.99.0.1"), 7002, data, nullptr));  // another port: its own line
    EXPECT_EQ(countContaining(log.lines(), "failed sending 10.99.0.1:7002"), 1u);
    EXPECT_TRUE(monitor.snapshot(now()).networkUnreachable);
    monitor.snapshot(now() + 1h);

    // Host unreachable on the link's own subnet: the local network is blocked. (A socket bound to its
    // device never hears these errors on Linux: with an output device the kernel treats a destination
    // without a route as on-link. A socket without a device binding, sending for a link, does.)
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(unbound.sendPacket(ip("10.201.7.77"), kPort, data, link.get()));
        clock.advance(3s);
    }
    SendFailureSnapshot state = monitor.snapshot(now());
    EXPECT_TRUE(state.localNetworkBlocked);
    EXPECT_FALSE(state.networkUnreachable);
    // A success to that network through the link ends the streak.
    EXPECT_TRUE(socket.sendPacket(ip(veth.addressB), kPort, data, link.get()));
    EXPECT_FALSE(monitor.snapshot(now()).localNetworkBlocked);

    // Host unreachable off the subnet counts as an unreachable network.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(unbound.sendPacket(ip("10.202.1.1"), kPort, data, link.get()));
        clock.advance(3s);
    }
    state = monitor.snapshot(now());
    EXPECT_FALSE(state.localNetworkBlocked);
    EXPECT_TRUE(state.networkUnreachable);
    monitor.snapshot(now() + 1h);
}

}  // namespace
