/*
 * Exercises BoostUdpSocket and its factory over the kernel's real loopback interface: delivery,
 * callback changes, close and reopen, refused sends, multicast and socket ownership. A typical
 * test opens a receiver on port 0, so that the kernel picks a free port, reads the number with
 * boundPort and sends to it from a second socket. The receiver's callback fills an Inbox from the
 * receive thread, and the test waits on that Inbox before it compares anything. Where order
 * matters, the test first waits for one delivery and only then changes the callback.
 */
#include "net/BoostUdpSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "NetTestSupport.h"
#include "support/Eventually.h"
#include "net/NXX86NetworkLink.h"

namespace {

using nettest::kLoopback;
using namespace std::chrono_literals;
using nettest::Inbox;

std::unique_ptr<NXX86NetworkLink> loopbackLink() {
    auto link = std::make_unique<NXX86NetworkLink>("lo");
    link->setIpAddress(kLoopback);
    link->setSubnetMask(IPv4::fromOctets(255, 0, 0, 0));
    return link;
}

class BoostUdpSocketLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        // Registered before open, so the first datagram already finds a callback.
        receiver.registerCallback(inbox.callback());
        receiver.open(0);
        sender.open(0);
    }
    BoostUdpSocket receiver;
    BoostUdpSocket sender;
    Inbox inbox;
};

TEST_F(BoostUdpSocketLoopback, DeliversDatagramsOfEverySizeWithTheirAddresses) {
    // 0 bytes and the largest IPv4 datagram (65507 bytes) included.
    const std::vector<size_t> sizes{0, 1, 1472, 9000, 65507};
    // 65507 is the 65535 bytes of the largest IPv4 packet less 20 for the IP header and 8 for the
    // UDP header.
    for (size_t size : sizes) {
        // The second argument is the size cut to one byte, for example 192 for 1472 and 40 for
        // 9000. The comparison below has to build its expected bytes with the same value.
        const auto payload = nettest::bytes(size, uint8_t(size));
        ASSERT_TRUE(sender.sendPacket(kLoopback, receiver.boundPort(), payload, nullptr)) << size;
    }
    const auto received = inbox.waitFor(sizes.size());
    ASSERT_EQ(received.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(received[i].data, nettest::bytes(sizes[i], uint8_t(sizes[i]))) << sizes[i];
        const ConnectionInfo& info = received[i].info;
        EXPECT_EQ(info.sourceIp, kLoopback);
        EXPECT_EQ(info.sourcePort, sender.boundPort());
        // The receiver is bound to no particular address, so the destination must come with each
        // datagram; the flag tells whether it did.
        EXPECT_TRUE(info.hasDestinationIp);
        EXPECT_EQ(info.destinationIp, kLoopback);
        EXPECT_EQ(info.localPort, receiver.boundPort());
        // The receiver was opened without a link, so it reports none, although the datagram came
        // in through loopback.
        EXPECT_EQ(info.link, nullptr);
    }
}

TEST_F(BoostUdpSocketLoopback, EmptyDatagramAtTheHeadOfTheQueueDoesNotStopReception) {
    // Queue both before the receive thread may look, by sending from a plain socket in a burst.
    for (int round = 0; round < 3; ++round) {
        // A read of length 0 means end of data on a stream, but in UDP it is a datagram like any
        // other. It must be delivered empty, and reading must go on to the one behind it.
        ASSERT_TRUE(sender.sendPacket(kLoopback, receiver.boundPort(), {}, nullptr));
        const uint8_t data[] = {1, 2, 3};
        ASSERT_TRUE(sender.sendPacket(kLoopback, receiver.boundPort(), data, nullptr));
    }
    const auto received = inbox.waitFor(6);
    ASSERT_EQ(received.size(), 6u);
    // Three rounds of two give indexes 0 to 5, so 4 is the last empty datagram and 5 the last with
    // data.
    EXPECT_TRUE(received[4].data.empty());
    EXPECT_EQ(received[5].data, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(BoostUdpSocket, DatagramsWaitForALateCallback) {
    BoostUdpSocket receiver;
    receiver.open(0);
    BoostUdpSocket sender;
    sender.open(0);
    const uint8_t data[] = {42};
    ASSERT_TRUE(sender.sendPacket(kLoopback, receiver.boundPort(), data, nullptr));
    std::this_thread::sleep_for(50ms); // a window in which the datagram arrives before there is a callback
    Inbox inbox;
    // Until now the socket had to leave the datagram unread. Had the thread read it without a
    // callback, it would be lost and this wait would end with no items.
    receiver.registerCallback(inbox.callback());
    EXPECT_EQ(inbox.waitFor(1).size(), 1u);
}

TEST(BoostUdpSocket, ReplacingTheCallbackWhileRunningSwitchesDelivery) {
    BoostUdpSocket receiver;
    Inbox first, second;
    receiver.registerCallback(first.callback());
    receiver.open(0);
    BoostUdpSocket sender;
    sender.open(0);
    const uint8_t data[] = {1};
    ASSERT_TRUE(sender.sendPacket(kLoopback, receiver.boundPort(), data, nullptr));
    // The switch must wait for this delivery. Otherwise the first datagram could still be queued
    // when the callback changes and would go to the second Inbox.
    ASSERT_EQ(first.waitFor(1).size(), 1u);
    receiver.registerCallback(second.callback());
    ASSERT_TRUE(sender.sendPacket(kLoopback, receiver.boundPort(), data, nullptr));
    EXPECT_EQ(second.waitFor(1).size(), 1u);
    EXPECT_EQ(first.items().size(), 1u);
}

TEST(BoostUdpSocket, CloseIsPromptAndReopenWorks) {
    BoostUdpSocket socket;
    Inbox inbox;
    socket.registerCallback(inbox.callback());
    socket.open(0);
    const korvtest::Stopwatch watch;
    socket.close();
    EXPECT_LT(watch.elapsed(), korvtest::kAtOnce);  // the receive thread's wait has no time-out: it is woken
    EXPECT_FALSE(socket.isOpen());

    // The callback is not registered again: it has to survive the close. The port may differ from
    // before, because the kernel chooses anew.
    socket.open(0);
    EXPECT_NE(socket.boundPort(), 0);
    BoostUdpSocket sender;
    sender.open(0);
    const uint8_t data[] = {7};
    ASSERT_TRUE(sender.sendPacket(kLoopback, socket.boundPort(), data, nullptr));
    EXPECT_EQ(inbox.waitFor(1).size(), 1u);
}

TEST(BoostUdpSocket, OpenFailuresThrowAndLeaveTheSocketClosed) {
    BoostUdpSocket socket;
    socket.open(0);
    // The try block is needed because the message is checked too: it names the step that failed,
    // open here and bind further down.
    try {
        socket.open(0);
        FAIL() << "second open did not throw";
    } catch (const std::system_error& error) {
        EXPECT_NE(std::string(error.what()).find("BoostUdpSocket::open"), std::string::npos);
    }
    socket.close();

    // A port held by a socket without address reuse cannot be shared.
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    // The holder was bound to port 0, so the kernel's choice has to be read back. The port is in
    // network byte order, hence ntohs below.
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    try {
        socket.open(ntohs(address.sin_port));
        FAIL() << "bind to a taken port did not throw";
    } catch (const std::system_error& error) {
        EXPECT_NE(std::string(error.what()).find("BoostUdpSocket::bind"), std::string::npos);
    }
    // A failed bind must undo what open had already set up. If the socket still counted as open,
    // the next open would be refused as a second one.
    EXPECT_FALSE(socket.isOpen());
    ::close(holder);
    socket.open(0);  // still usable
    EXPECT_TRUE(socket.isOpen());
}

TEST(BoostUdpSocket, RefusesSendsItMustNotMake) {
    CapturedLog log;
    auto linkA = loopbackLink();
    NXX86NetworkLink linkB("other0");
    linkB.setIpAddress(IPv4::fromOctets(127, 0, 0, 2));
    linkB.setSubnetMask(IPv4::fromOctets(255, 0, 0, 0));

    BoostUdpSocket receiver;
    Inbox inbox;
    receiver.registerCallback(inbox.callback());
    receiver.open(0);

    BoostUdpSocket onLink;
    onLink.open(0, linkA.get());
    const uint8_t data[] = {1, 2};
    EXPECT_FALSE(onLink.sendPacket(IPv4{}, receiver.boundPort(), data, nullptr));
    EXPECT_FALSE(onLink.sendPacket(kLoopback, receiver.boundPort(), data, &linkB));
    // A null link stands for the link the socket was opened on, so null and linkA are both
    // accepted where linkB was not.
    EXPECT_TRUE(onLink.sendPacket(kLoopback, receiver.boundPort(), data, nullptr));
    EXPECT_TRUE(onLink.sendPacket(kLoopback, receiver.boundPort(), data, linkA.get()));

    BoostUdpSocket anyLink;
    anyLink.open(0);
    // A socket opened without a link is tied to none, so the same linkB is accepted here.
    EXPECT_TRUE(anyLink.sendPacket(kLoopback, receiver.boundPort(), data, &linkB));
    // Of five sends two were refused, so three arrive: two from onLink and one from anyLink.
    EXPECT_EQ(inbox.waitFor(3).size(), 3u);

    const auto lines = log.lines();
    EXPECT_EQ(nettest::countContaining(lines, "BoostUdp::sendPacket refusing to send packet to0.0.0.0 port "), 1u);
    EXPECT_EQ(nettest::countContaining(lines, "BoostUdpSocket::sendPacket requested link 127.0.0.2 on socket bound to 127.0.0.1"), 1u);
}

TEST(BoostUdpSocket, MulticastThroughALinkWithoutMulticastIsSkippedAndWarnedOnce) {
    CapturedLog log;
    NXX86NetworkLink link("nomc0");
    link.setIpAddress(IPv4::fromOctets(127, 0, 0, 3));
    link.setSubnetMask(IPv4::fromOctets(255, 0, 0, 0));
    link.setMulticastSupported(false);
    BoostUdpSocket socket;
    socket.open(0);
    const uint8_t data[] = {1};
    // Two rounds of five make ten refused sends and a single warning. The close and reopen between
    // the rounds must not reset whatever remembers that the warning was given.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 5; ++i) EXPECT_FALSE(socket.sendPacket(IPv4::fromOctets(239, 255, 0, 1), 5568, data, &link));
        socket.close();
        socket.open(0);
    }
    EXPECT_EQ(nettest::countContaining(log.lines(), "Skipping multicast send: interface does not support multicast"), 1u);
}

TEST(BoostUdpSocket, BoundToTheLoopbackLinkReportsItsLink) {
    auto link = loopbackLink();
    BoostUdpSocket receiver;
    Inbox inbox;
    receiver.registerCallback(inbox.callback());
    receiver.open(0, link.get());
    // Binding to a device can need privileges, so the interface index is demanded only under root.
    // The link and the destination address below must be right either way.
    if (geteuid() == 0) {
        EXPECT_NE(receiver.boundInterfaceIndex(), 0u);  // SO_BINDTODEVICE worked
    }
    BoostUdpSocket sender;
    sender.open(0);
    const uint8_t data[] = {9};
    ASSERT_TRUE(sender.sendPacket(kLoopback, receiver.boundPort(), data, nullptr));
    const auto received = inbox.waitFor(1);
    ASSERT_EQ(received.size(), 1u);
    // The link given to open comes back as the same pointer, where a socket opened without one
    // reports null.
    EXPECT_EQ(received[0].info.link, link.get());
    EXPECT_EQ(received[0].info.destinationIp, kLoopback);
}

// The owner unregisters while the callback is inside a delivery and then destroys what the callback
// uses: registerCallback({}) must wait for that delivery, and no later datagram of the burst may reach
// the old callback.
TEST(BoostUdpSocket, CoalescingDeliversTheFirstDatagramAtOnceAndHoldsTheRestUntilAWake) {
    // A window far longer than any wait below: what arrives within it is held until the window ends or
    // something wakes the thread (a callback change, a close).
    BoostUdpSocket receiver;
    receiver.setReceiveCoalescing(60s);
    Inbox first, second;
    receiver.registerCallback(first.callback());
    receiver.open(0);
    BoostUdpSocket sender;
    sender.open(0);
    const uint8_t a[] = {1}, b[] = {2};
    ASSERT_TRUE(sender.sendPacket(kLoopback, receiver.boundPort(), a, nullptr));
    ASSERT_EQ(first.waitFor(1, 10s).size(), 1u) << "the first datagram after a quiet spell comes at once";
    // The thread now pauses: b waits in the queue, and the callback change that wakes it takes b.
    ASSERT_TRUE(sender.sendPacket(kLoopback, receiver.boundPort(), b, nullptr));
    // This call both wakes the pausing thread and decides who gets b. The new callback must be in
    // place before the thread reads the queue, or b would go to the first Inbox and its count
    // below would be 2.
    receiver.registerCallback(second.callback());
    const auto taken = second.waitFor(1, 10s);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].data, std::vector<uint8_t>{2});
    EXPECT_EQ(first.items().size(), 1u);

    // Having delivered b, the thread pauses again: a close then returns at once, and the window applies
    // again after a reopen.
    const auto closing = std::chrono::steady_clock::now();
    receiver.close();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 10s);
    receiver.open(0);
    ASSERT_TRUE(sender.sendPacket(kLoopback, receiver.boundPort(), a, nullptr));
    // The second Inbox still holds the earlier b, so the a sent after the reopen is its second
    // item. The last b then raises the first Inbox from 1 to 2.
    ASSERT_EQ(second.waitFor(2, 10s).size(), 2u);
    ASSERT_TRUE(sender.sendPacket(kLoopback, receiver.boundPort(), b, nullptr));
    receiver.registerCallback(first.callback());
    EXPECT_EQ(first.waitFor(2, 10s).size(), 2u);
    EXPECT_EQ(second.items().size(), 2u);
}

TEST(BoostUdpSocket, CoalescingKeepsEveryDatagramOfBurstsInOrder) {
    BoostUdpSocket receiver;
    receiver.setReceiveCoalescing(2ms);
    Inbox inbox;
    receiver.registerCallback(inbox.callback());
    receiver.open(0);
    BoostUdpSocket sender;
    sender.open(0);
    // Bursts smaller and larger than one receive batch, with room for the pause between them.
    size_t sent = 0;
    // The bursts add up to 64 datagrams. Number i is 100 + i bytes long, so lengths run from 100
    // to 163 and a lost or swapped datagram shows at its index.
    for (size_t burst : {3u, 20u, 1u, 40u}) {
        for (size_t i = 0; i < burst; ++i, ++sent) {
            const auto payload = nettest::bytes(100 + sent, uint8_t(sent));
            ASSERT_TRUE(sender.sendPacket(kLoopback, receiver.boundPort(), payload, nullptr));
        }
        // The Inbox is not emptied between bursts, so the wait takes the running total: 3, 23, 24,
        // then 64. Waiting here also keeps the next burst from merging with this one.
        ASSERT_EQ(inbox.waitFor(sent).size(), sent);
    }
    const auto received = inbox.items();
    ASSERT_EQ(received.size(), sent);
    for (size_t i = 0; i < sent; ++i) EXPECT_EQ(received[i].data, nettest::bytes(100 + i, uint8_t(i))) << i;
}

TEST(BoostUdpSocket, UnregisteringWaitsForTheDeliveryInProgress) {
    // Kept on the heap so that the reset below really frees what the callback writes to; a late
    // call then touches freed memory, which a sanitizer can report.
    struct State {
        std::atomic<int> calls{0};
        std::vector<int> touched = std::vector<int>(64, 0);
    };
    auto state = std::make_unique<State>();
    std::atomic<bool> entered{false};
    std::atomic<bool> unregistered{false};
    std::atomic<int> callsAfterUnregister{0};
    BoostUdpSocket receiver;
    receiver.registerCallback([&, raw = state.get()](ConnectionInfo&, std::span<const uint8_t>) {
        // Checked on entry and again after the sleep. The first check catches a delivery that
        // begins after unregistering, the second one that was still running when registerCallback
        // returned.
        if (unregistered) ++callsAfterUnregister;
        entered = true;
        // Holds the delivery open long enough for the main thread to unregister in the middle of
        // it.
        std::this_thread::sleep_for(150ms);
        raw->touched[size_t(raw->calls++ % 64)] += 1;  // use after free if the state is gone
        if (unregistered) ++callsAfterUnregister;
    });
    receiver.open(0);
    BoostUdpSocket sender;
    sender.open(0);
    const uint8_t data[] = {1};
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(sender.sendPacket(kLoopback, receiver.boundPort(), data, nullptr));
    while (!entered) std::this_thread::sleep_for(1ms);
    // Reached only once the callback has set entered, so this call meets a delivery in progress,
    // with up to four more datagrams queued behind it.
    receiver.registerCallback({});
    unregistered = true;
    // Allowed only because the call above has returned: unregister first, then destroy.
    state.reset();
    // 400 ms leaves time for two more deliveries of 150 ms, enough for a stray one to be counted.
    std::this_thread::sleep_for(400ms);  // room for the rest of the burst to (wrongly) arrive
    EXPECT_EQ(callsAfterUnregister.load(), 0);
    receiver.close();
}

// Sends, wake-ups and callback changes from other threads while the owner closes and opens again:
// clean under ThreadSanitizer, and no send reaches a descriptor number reused after a close.
TEST(BoostUdpSocket, SendsAndCallbackChangesRaceCloseSafely) {
    Inbox inbox;  // outlives the sockets that deliver to it
    BoostUdpSocket socket;
    socket.open(0);
    BoostUdpSocket target;
    target.registerCallback(inbox.callback());
    target.open(0);
    std::atomic<bool> stop{false};
    // The result of each send is ignored, since a send that falls between close and open may fail.
    // What counts is the port from which the accepted ones leave.
    std::thread sender([&] {
        const uint8_t data[] = {3};
        while (!stop) socket.sendPacket(kLoopback, target.boundPort(), data, nullptr);
    });
    std::thread registrar([&] {
        while (!stop) socket.registerCallback([](ConnectionInfo&, std::span<const uint8_t>) {});
    });
    // Each open may bind another port, so all of them are kept: the first and one for each of the
    // 50 rounds, 51 in all.
    std::vector<uint16_t> ports{socket.boundPort()};
    for (int round = 0; round < 50; ++round) {
        socket.close();
        // A descriptor opened now may get the number the socket just gave up: a send through that number
        // would leave from this other socket's port.
        const int other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(other, 0);
        std::this_thread::sleep_for(1ms);
        socket.open(0);
        ports.push_back(socket.boundPort());
        ::close(other);
    }
    // Both threads use the sockets by reference, so they must be joined before the sockets go out
    // of scope. After the joins no new send can start either.
    stop = true;
    sender.join();
    registrar.join();
    EXPECT_TRUE(socket.isOpen());
    const auto received = inbox.waitFor(1);
    // Without at least one datagram the port check below would pass with nothing to look at.
    ASSERT_FALSE(received.empty());
    for (const auto& datagram : inbox.items())
        ASSERT_NE(std::find(ports.begin(), ports.end(), datagram.info.sourcePort), ports.end())
            << "a datagram left through a descriptor the socket no longer owned";
}

// The multicast TTL of sendPacketWithMulticastTtl belongs to that datagram only.
TEST(BoostUdpSocket, MulticastTtlIsPerDatagram) {
    const IPv4 group = IPv4::fromOctets(239, 255, 77, 1);
    // The receiver is a plain socket so that the test can ask the kernel for the TTL of each
    // datagram through IP_RECVTTL.
    const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(receiver, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    socklen_t length = sizeof any;
    ASSERT_EQ(::getsockname(receiver, reinterpret_cast<sockaddr*>(&any), &length), 0);
    ip_mreqn join{};
    join.imr_multiaddr.s_addr = htonl(group.value);
    join.imr_address.s_addr = htonl(kLoopback.value);
    // The index pins the membership to loopback, whichever interface the routing table would
    // choose for the group.
    join.imr_ifindex = int(if_nametoindex("lo"));
    ASSERT_EQ(setsockopt(receiver, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0) << std::strerror(errno);
    const int one = 1;
    ASSERT_EQ(setsockopt(receiver, IPPROTO_IP, IP_RECVTTL, &one, sizeof one), 0);
    // Two seconds at most for each receive, so a lost datagram fails the assertion instead of
    // hanging the test.
    timeval timeout{2, 0};
    setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    auto link = loopbackLink();
    BoostUdpSocket sender;
    sender.open(0);
    const uint16_t port = ntohs(any.sin_port);
    const uint8_t data[] = {5};
    // The order matters: the send with TTL 9 goes first, so a TTL left behind on the socket would
    // show as 9 on the plain send after it.
    ASSERT_TRUE(sender.sendPacketWithMulticastTtl(group, port, data, 9, link.get()));
    ASSERT_TRUE(sender.sendPacket(group, port, data, link.get()));
    EXPECT_FALSE(sender.sendPacketWithMulticastTtl(group, port, data, 0, link.get()));  // refused, never sent
    std::vector<int> ttls;
    for (int i = 0; i < 2; ++i) {
        uint8_t buffer[16];
        iovec vector{buffer, sizeof buffer};
        // The CMSG macros read cmsghdr structures straight from this buffer, so it needs their
        // alignment. 64 bytes leave ample room for one int.
        alignas(cmsghdr) unsigned char control[64];
        // Built anew for each datagram, because recvmsg overwrites msg_controllen with the length
        // it used.
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ASSERT_GE(::recvmsg(receiver, &message, 0), 0) << "datagram " << i;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_TTL) {
                int ttl = 0;
                // The payload of a control message is not guaranteed to be aligned for an int, so
                // it is copied out.
                std::memcpy(&ttl, CMSG_DATA(header), sizeof ttl);
                ttls.push_back(ttl);
            }
        }
    }
    ::close(receiver);
    EXPECT_EQ(ttls, (std::vector<int>{9, 1}));  // 1: the default multicast TTL, untouched by the first send
}

// A group left while the socket is closed stays left when it opens again.
TEST(BoostUdpSocket, LeavingAGroupWhileClosedForgetsIt) {
    auto link = loopbackLink();
    BoostUdpSocket socket;
    socket.open(0);
    const IPv4 kept = IPv4::fromOctets(239, 255, 77, 2);
    const IPv4 left = IPv4::fromOctets(239, 255, 77, 3);
    socket.subscribeMulticast(kept, link.get());
    socket.subscribeMulticast(left, link.get());
    socket.close();
    // The socket is closed, so there is no kernel membership to drop. The call has to change the
    // remembered list from which open joins groups again.
    socket.unsubscribeMulticast(left, link.get());
    socket.open(0);
    const auto subscriptions = socket.subscriptions();
    ASSERT_EQ(subscriptions.size(), 1u);
    // The kept group shows that subscriptions outlive a close; a list emptied by close would also
    // have lost the left one.
    EXPECT_EQ(subscriptions[0].group, kept);
}

TEST(BoostUdpFactory, OwnsSocketsUntilTaken) {
    BoostUdpFactory factory;
    BoostUdpFactory other;
    // The factory keeps ownership and hands out a reference; takeSocket later finds the socket by
    // its address and gives the ownership away.
    NXUdpSocket& first = factory.createSocket();
    NXUdpSocket& second = factory.createSocket();
    // A socket made by another factory is unknown here, so the result is null and that factory
    // goes on owning it.
    EXPECT_FALSE(factory.takeSocket(&other.createSocket()));
    std::unique_ptr<NXUdpSocket> taken = factory.takeSocket(&first);
    ASSERT_TRUE(taken);
    // The very same object comes back, so the reference stays valid for as long as taken holds it.
    EXPECT_EQ(taken.get(), &first);
    EXPECT_FALSE(factory.takeSocket(&first));  // no longer the factory's
    // The returned pointer is a temporary, so this socket is destroyed at the end of the statement
    // and second must not be used afterwards.
    EXPECT_TRUE(factory.takeSocket(&second));
}

}  // namespace
