// Simulated links, the link manager, sockets, the socket factory and the pausable venue clock.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "demo/DemoClock.h"
#include "demo/DemoNetworkLink.h"
#include "demo/DemoUdpSocket.h"
#include "demo/NetworkFabric.h"

using namespace demo;

namespace {

// The parse result is dereferenced without a check, so text must be a well-formed address literal.
IPv4 socketIp(const char* text) { return *IPv4::tryParse(text); }

const IPv4 kMask = IPv4::fromOctets(255, 255, 255, 0);
const std::vector<uint8_t> kSocketPayload{0xAA, 0xBB};

// Runs the action and turns a thrown std::runtime_error into its message, so the tests can compare
// exact texts. An empty result means nothing was thrown. An exception of another type passes
// through and fails the test.
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return {};
}

// Two links on one subnet and the fabric that joins them. The tests create their sockets as
// locals, so these are destroyed before the fabric and links they refer to.
class DemoSocketTest : public ::testing::Test {
protected:
    DemoSocketTest()
        : server("server", socketIp("10.42.0.1"), kMask, DemoNetworkLink::macForIndex(1), 1),
          device("device", socketIp("10.42.0.2"), kMask, DemoNetworkLink::macForIndex(2), 2),
          fabric(clock) {}

    DemoNetworkLink server, device;
    // Must stay declared before fabric, which is constructed from it: members are built in
    // declaration order and destroyed in reverse.
    ManualSteadyTimeSource clock;
    NetworkFabric fabric;
};

TEST(DemoNetworkLinkTest, MacForIndexAndDescribe) {
    EXPECT_EQ(DemoNetworkLink::macForIndex(1), MacAddress(0x02, 0xDE, 0, 0, 0, 1));
    // The index fills the last four bytes, highest byte first: 65536 is 0x00010000, which gives 0,
    // 1, 0, 0.
    EXPECT_EQ(DemoNetworkLink::macForIndex(65536), MacAddress(0x02, 0xDE, 0, 1, 0, 0));
    EXPECT_EQ(describe(socketIp("10.42.0.1"), 6454), "10.42.0.1:6454");
}

TEST(DemoNetworkLinkManagerTest, LinksAndDisabledNames) {
    DemoNetworkLinkManager manager;
    // Constructing the manager is enough to make it the instance that the interface hands out.
    EXPECT_EQ(NXNetworkLinkManagerInterface::instance(), &manager);
    // Without an explicit MAC the link gets the one derived from its interface index. Indexes
    // start at 1 and follow the order of adding.
    DemoNetworkLink* first = manager.addLink("server", socketIp("10.42.0.1"), kMask);
    DemoNetworkLink* second = manager.addLink("dev", socketIp("10.42.0.2"), kMask, MacAddress(2, 0, 0, 0, 0, 9));
    EXPECT_EQ(manager.linkCount(), 2u);
    EXPECT_EQ(first->getInterfaceIndex(), 1u);
    EXPECT_EQ(first->getMacAddress(), DemoNetworkLink::macForIndex(1));
    EXPECT_EQ(second->getInterfaceIndex(), 2u);
    EXPECT_EQ(second->getDescription(), "dev");
    EXPECT_TRUE(second->supportsMulticast());
    EXPECT_EQ(second->getBroadcastAddress(), socketIp("10.42.0.255"));
    EXPECT_EQ(manager.getNetworkLinks(), (std::vector<NXNetworkLinkInterface*>{first, second}));

    EXPECT_TRUE(manager.setNetworkLinkEnabled(second, false));
    EXPECT_FALSE(manager.isNetworkLinkEnabled(second));
    // Disabling only filters the enabled snapshot. The link stays in the full one, so pointers to
    // it remain usable and it can be enabled again.
    EXPECT_EQ(manager.snapshotEnabledNetworkLinks(), (std::vector<NXNetworkLinkInterface*>{first}));
    EXPECT_EQ(manager.snapshotNetworkLinks().size(), 2u);
    EXPECT_TRUE(manager.setNetworkLinkEnabled(second, true));
    EXPECT_TRUE(manager.isNetworkLinkEnabled(second));
    // A refresh must keep links that were added by hand.
    manager.updateNetworkLinks();
    EXPECT_EQ(manager.linkCount(), 2u);

    manager.loadDisabledInterfaceNames({"b", "", "a"});
    // Names come back sorted, not in the order they were loaded.
    EXPECT_EQ(manager.getDisabledInterfaceNames(), (std::vector<std::string>{"a", "b"}));

    // A link that is not a host link has no key: always enabled, never disabled.
    NXBasicNetworkLink plain;
    EXPECT_FALSE(manager.setNetworkLinkEnabled(&plain, false));
    EXPECT_TRUE(manager.isNetworkLinkEnabled(&plain));
    // Null is reported as not enabled, unlike the plain link above, which has no key but still
    // counts as enabled.
    EXPECT_FALSE(manager.isNetworkLinkEnabled(nullptr));
    EXPECT_FALSE(manager.setNetworkLinkEnabled(nullptr, false));
}

TEST_F(DemoSocketTest, OpenErrors) {
    // A socket may be built without a link; the error comes only from an open that names none
    // either.
    DemoUdpSocket unlinked(fabric, nullptr);
    EXPECT_EQ(errorOf([&] { unlinked.open(6454); }), "DemoUdpSocket has no link to bind to");
    DemoUdpSocket onServer(fabric, &server);
    // A link given at construction is fixed: asking for another one throws instead of moving the
    // socket, and the socket stays closed.
    EXPECT_EQ(errorOf([&] { onServer.open(6454, &device); }), "DemoUdpSocket bound to a different link than requested");
    EXPECT_FALSE(onServer.isOpen());
    unlinked.open(6454, &device);  // a socket without a link takes the requested one
    EXPECT_EQ(unlinked.boundLink(), &device);

    onServer.open(6454);
    // Addresses clash by IP and port together. The unlinked socket already holds port 6454 on the
    // device's address, yet onServer could open the same port on its own. The failed attempt
    // leaves the current holder open.
    DemoUdpSocket second(fabric, &server);
    EXPECT_EQ(errorOf([&] { second.open(6454); }), "DemoUdpSocket address already in use: 10.42.0.1:6454");
    EXPECT_TRUE(onServer.isOpen());
    EXPECT_EQ(onServer.boundPort(), 6454);

    // Rebinding onto a taken port leaves the socket closed.
    second.open(6455);
    // The old binding is not restored after the failure: port 6455 is given up too, and the bound
    // port reads 0.
    EXPECT_FALSE(errorOf([&] { second.open(6454); }).empty());
    EXPECT_FALSE(second.isOpen());
    EXPECT_EQ(second.boundPort(), 0);
}

TEST_F(DemoSocketTest, SendAndReceiveThroughTheFabric) {
    DemoUdpSocket serverSocket(fabric, &server);
    DemoUdpSocket deviceSocket(fabric, &device);
    serverSocket.open(6454);
    deviceSocket.open(6454);
    std::vector<ConnectionInfo> infos;
    std::vector<std::vector<uint8_t>> payloads;
    deviceSocket.registerCallback([&](ConnectionInfo& info, std::span<const uint8_t> bytes) {
        // Both arguments are copied because the test inspects them after the callback has
        // returned, and a span does not own its bytes.
        infos.push_back(info);
        payloads.emplace_back(bytes.begin(), bytes.end());
    });
    // The link argument is ignored: the socket sends from its bound link.
    EXPECT_TRUE(serverSocket.sendPacket(socketIp("10.42.0.2"), 6454, kSocketPayload, &device));
    EXPECT_TRUE(serverSocket.sendPacket(socketIp("10.42.0.99"), 6454, kSocketPayload, nullptr));  // nobody there: still true
    EXPECT_FALSE(serverSocket.sendPacket(IPv4{}, 6454, kSocketPayload, nullptr));
    // Only one of the three sends counts here: the second went to an address nobody holds, and the
    // third was refused because a default-constructed IPv4 is no valid destination.
    EXPECT_EQ(deviceSocket.pump(), 1u);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].sourceIp, socketIp("10.42.0.1"));
    EXPECT_EQ(infos[0].sourcePort, 6454);
    EXPECT_EQ(infos[0].destinationIp, socketIp("10.42.0.2"));
    // The destination address is filled in although this flag is false, so the flag does not tell
    // whether the field holds a value.
    EXPECT_FALSE(infos[0].hasDestinationIp);
    EXPECT_EQ(infos[0].localPort, 6454);
    // The link is the receiving socket's own, not the one the datagram was sent from.
    EXPECT_EQ(infos[0].link, &device);
    EXPECT_EQ(payloads[0], kSocketPayload);

    serverSocket.close();
    // A closed socket reports failure through its return values, false and 0, and does not throw.
    EXPECT_FALSE(serverSocket.sendPacket(socketIp("10.42.0.2"), 6454, kSocketPayload, nullptr));
    EXPECT_EQ(serverSocket.pump(), 0u);
}

TEST_F(DemoSocketTest, GroupsSurviveRebindingAndFollowTheSocket) {
    const IPv4 group = socketIp("239.255.0.7");
    DemoUdpSocket sender(fabric, &server);
    DemoUdpSocket member(fabric, &device);
    sender.open(5568);
    int received = 0;
    member.registerCallback([&](ConnectionInfo&, std::span<const uint8_t>) { ++received; });
    member.subscribeMulticast(group, nullptr);  // closed: remembered
    member.subscribeMulticast(group, nullptr);
    // Subscribing twice keeps one entry, so one datagram is delivered once and a single
    // unsubscribe is enough to leave the group.
    EXPECT_EQ(member.groups(), std::vector<IPv4>{group});
    member.open(5568);
    sender.sendPacket(group, 5568, kSocketPayload, nullptr);
    member.pump();
    EXPECT_EQ(received, 1);
    // The socket's own binding on this port must not count as an address already in use.
    member.open(5568);  // rebind keeps the group
    sender.sendPacket(group, 5568, kSocketPayload, nullptr);
    member.pump();
    EXPECT_EQ(received, 2);
    member.unsubscribeMulticast(group, nullptr);
    EXPECT_TRUE(member.groups().empty());
    sender.sendPacket(group, 5568, kSocketPayload, nullptr);
    member.pump();
    EXPECT_EQ(received, 2);
}

TEST_F(DemoSocketTest, CallbackMaySendAndCloseItsOwnSocket) {
    DemoUdpSocket serverSocket(fabric, &server);
    DemoUdpSocket deviceSocket(fabric, &device);
    serverSocket.open(6454);
    deviceSocket.open(6454);
    int answers = 0;
    serverSocket.registerCallback([&](ConnectionInfo&, std::span<const uint8_t>) { ++answers; });
    int handled = 0;
    deviceSocket.registerCallback([&](ConnectionInfo& info, std::span<const uint8_t> bytes) {
        ++handled;
        // The reply has to go out before the close, since sending on a closed socket returns
        // false. It reaches serverSocket because the source port is the 6454 that socket is bound
        // to.
        deviceSocket.sendPacket(info.sourceIp, info.sourcePort, bytes, nullptr);
        deviceSocket.close();  // later datagrams of this pump are not handed over
    });
    serverSocket.sendPacket(socketIp("10.42.0.2"), 6454, kSocketPayload, nullptr);
    // Both datagrams are sent before the pump, so the second is already waiting when the first
    // callback closes the socket. That is why handled stays at 1.
    serverSocket.sendPacket(socketIp("10.42.0.2"), 6454, kSocketPayload, nullptr);
    deviceSocket.pump();
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(serverSocket.pump(), 1u);
    EXPECT_EQ(answers, 1);
}

TEST_F(DemoSocketTest, FactoryCountsLiveSocketsAndPumpsThem) {
    auto factory = std::make_unique<DemoUdpSocketFactory>(fabric, &device, 16);
    // These pointers own nothing; the factory owns the sockets until takeSocket hands one over.
    std::vector<DemoUdpSocket*> sockets;
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(factory->canCreateSocket());
        sockets.push_back(&factory->createSocket());
    }
    // The limit counts sockets that are alive, not those the factory still owns. Taking one out
    // therefore frees no slot; destroying it does.
    EXPECT_FALSE(factory->canCreateSocket());
    std::unique_ptr<NXUdpSocket> taken = factory->takeSocket(sockets[0]);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(factory->takeSocket(sockets[0]), nullptr);  // no longer the factory's
    EXPECT_FALSE(factory->canCreateSocket());             // still alive
    // From here sockets[0] dangles, so the rest of the test uses only later entries.
    taken.reset();
    EXPECT_TRUE(factory->canCreateSocket());
    EXPECT_EQ(factory->liveCount(), 15u);

    int received = 0;
    sockets[1]->open(6454);
    sockets[2]->open(5568);
    for (DemoUdpSocket* socket : {sockets[1], sockets[2]})
        socket->registerCallback([&](ConnectionInfo&, std::span<const uint8_t>) { ++received; });
    // Built directly, so it neither uses up a factory slot nor gets pumped by pumpAll.
    DemoUdpSocket serverSocket(fabric, &server);
    serverSocket.open(6454);
    serverSocket.sendPacket(socketIp("10.42.0.2"), 6454, kSocketPayload, nullptr);
    serverSocket.sendPacket(socketIp("10.42.0.2"), 5568, kSocketPayload, nullptr);
    // One datagram for each of the two opened sockets. The other thirteen were never opened and
    // add nothing to the sum.
    EXPECT_EQ(factory->pumpAll(), 2u);
    EXPECT_EQ(received, 2);

    // A socket taken out outlives its factory.
    std::unique_ptr<NXUdpSocket> survivor = factory->takeSocket(sockets[3]);
    factory.reset();
    survivor->open(7000);
    // This socket dies after its factory, so its destructor must not rely on the factory object
    // still being there.
    survivor.reset();
    EXPECT_EQ(fabric.endpointCount(), 1u);  // only the server's socket is left
}

TEST(DemoClockTest, OnlyMonotonicTimeStandsStillWhilePaused) {
    ManualSteadyTimeSource steady;
    constexpr int64_t kWall = 1'700'000'000'000'000;
    // The clock reads steady on each query, so steady is declared first and outlives it.
    DemoClock clock(steady, kWall);
    EXPECT_EQ(clock.getCurrentTimeInMicroseconds(), kWall);
    EXPECT_EQ(clock.getCurrentTime().count(), clock.getCurrentTimeInMicroseconds());
    const int64_t monotonicStart = clock.getMonotonicTimeInMicroseconds();
    steady.advance(std::chrono::microseconds(1000));
    EXPECT_EQ(clock.getCurrentTimeInMicroseconds(), kWall + 1000);
    EXPECT_EQ(clock.getMonotonicTimeInMicroseconds(), monotonicStart + 1000);

    clock.pause();
    clock.pause();
    EXPECT_TRUE(clock.paused());
    steady.advance(std::chrono::seconds(30));
    // Wall time has moved by 1,000 µs before the pause plus 30 s during it, while monotonic time
    // stays frozen at 1,000 µs.
    EXPECT_EQ(clock.getCurrentTimeInMicroseconds(), kWall + 30'001'000);
    EXPECT_EQ(clock.getMonotonicTimeInMicroseconds(), monotonicStart + 1000);

    clock.resume();
    clock.resume();
    EXPECT_FALSE(clock.paused());
    EXPECT_EQ(clock.getCurrentTimeInMicroseconds(), kWall + 30'001'000);
    steady.advance(std::chrono::microseconds(500));
    EXPECT_EQ(clock.getCurrentTimeInMicroseconds(), kWall + 30'001'500);
    // 1,000 µs before the pause plus 500 µs after it: the 30 paused seconds never show up in
    // monotonic time, not even on resume.
    EXPECT_EQ(clock.getMonotonicTimeInMicroseconds(), monotonicStart + 1500);
}

TEST(DemoClockTest, ConvertsBetweenTheReadingsAcrossPauses) {
    ManualSteadyTimeSource steady;
    constexpr int64_t kWall = 1'700'000'000'000'000;
    DemoClock clock(steady, kWall);
    const int64_t m0 = clock.getMonotonicTimeInMicroseconds();
    // Run 1 s, pause 10 s, run 2 s, pause 20 s (still paused at the first checks), then run 3 s.
    steady.advance(std::chrono::seconds(1));
    clock.pause();
    steady.advance(std::chrono::seconds(10));
    clock.resume();
    steady.advance(std::chrono::seconds(2));
    clock.pause();
    steady.advance(std::chrono::seconds(20));
    const int64_t s = 1'000'000;
    struct Case {
        const char* what;
        int64_t monotonic;
        int64_t wall;
    };
    // In seconds from the start, wall 0-1 maps to monotonic 0-1, wall 1-11 is frozen at 1, wall
    // 11-13 maps to 1-3, and from wall 13 on it is frozen at 3. A frozen value matches a whole
    // stretch of wall time, and the conversion picks its end: the resume, or the current time if
    // the pause still runs.
    const auto check = [&](const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(clock.wallTimeAtMonotonic(c.monotonic), c.wall);
        }
    };
    check({{"the start", m0, kWall},
           {"just before the first pause", m0 + s - 1, kWall + s - 1},
           {"the first pause's frozen value: its resume", m0 + s, kWall + 11 * s},
           {"between the pauses", m0 + 2 * s, kWall + 12 * s},
           {"the frozen value during the pause: now", m0 + 3 * s, kWall + 33 * s}});
    struct Span {
        const char* what;
        int64_t from;
        int64_t to;
        int64_t monotonic;
    };
    // The ends are wall offsets from kWall. Swapping them must give the same length with a
    // negative sign.
    const auto checkSpans = [&](const std::vector<Span>& spans) {
        for (const Span& span : spans) {
            SCOPED_TRACE(span.what);
            EXPECT_EQ(clock.monotonicSpanBetween(kWall + span.from, kWall + span.to), span.monotonic);
            EXPECT_EQ(clock.monotonicSpanBetween(kWall + span.to, kWall + span.from), -span.monotonic);
        }
    };
    // A span is the wall difference minus the paused part in it. From 5 s to 12 s is 7 s, of which
    // 6 s fall in the first pause, leaving 1 s.
    checkSpans({{"before any pause", 0, s, s},
                {"over the first pause", 0, 13 * s, 3 * s},
                {"from inside the first pause", 5 * s, 12 * s, s},
                {"into the current pause", 12 * s, 33 * s, s},
                {"inside the current pause", 14 * s, 20 * s, 0}});

    clock.resume();
    steady.advance(std::chrono::seconds(3));
    EXPECT_EQ(clock.getCurrentTimeInMicroseconds(), kWall + 36 * s);
    EXPECT_EQ(clock.getMonotonicTimeInMicroseconds(), m0 + 6 * s);
    // Ending the second pause must not change the earlier mappings. Monotonic 4 s lies 1 s after
    // the resume at wall 33 s, hence 34 s.
    check({{"the start, after both pauses", m0, kWall},
           {"between the pauses, after the second", m0 + 2 * s, kWall + 12 * s},
           {"after the second pause", m0 + 4 * s, kWall + 34 * s},
           {"now", m0 + 6 * s, kWall + 36 * s}});
    checkSpans({{"over both pauses", 0, 36 * s, 6 * s}, {"after the pauses", 34 * s, 36 * s, 2 * s}});

    // The built-in conversions of a source that never pauses.
    const NXManualSystemTime manual(kWall, 5 * s);
    // Without pauses both readings run at the same rate, so one second back in monotonic time is
    // one second back in wall time.
    EXPECT_EQ(manual.wallTimeAtMonotonic(manual.getMonotonicTimeInMicroseconds() - s), manual.getCurrentTimeInMicroseconds() - s);
    EXPECT_EQ(manual.monotonicSpanBetween(0, s), s);
}

TEST(DemoClockTest, RegistersAsTheProcessTimeSourceWhenNoneIs) {
    // Clocks register themselves, so this holds only if each earlier test in the process destroyed
    // its own.
    ASSERT_EQ(NXSystemTimeInterface::getInstance(), nullptr);  // no test leaves one behind
    {
        DemoClock clock;
        EXPECT_EQ(NXSystemTimeInterface::getInstance(), &clock);
        // A later clock does not replace the registered one. Locals are destroyed in reverse
        // order, so second goes first and the registered clock last, after which no instance
        // remains.
        DemoClock second;
        EXPECT_EQ(NXSystemTimeInterface::getInstance(), &clock);
    }
    EXPECT_EQ(NXSystemTimeInterface::getInstance(), nullptr);
}

}  // namespace
