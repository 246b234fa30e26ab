// Multicast subscriptions and the dispatch of datagrams by vector.
#include <gtest/gtest.h>

#include "DmxTestSupport.h"
#include "dmx/ObservedDmxUniverseMonitor.h"
#include "dmx/SacnSubscriberManager.h"
#include "foundation/CapturedLog.h"
#include "foundation/NXSystemTimeInterface.h"
#include "net/NXSocketManager.h"

namespace {

using namespace std::chrono_literals;
using dmxtest::cid;
using Calls = std::vector<std::string>;
// E1.31 universe discovery (universe 64214): every socket joins it.
constexpr const char* kJoinDiscovery = "join 239.255.250.214";

class Subscriptions : public ::testing::Test {
protected:
    NXManualSystemTime time{0, 1'000'000'000};
    ObservedDmxUniverseMonitor observed{&time};
    dmxtest::RecordingSocket socket;
    SacnSubscriberManager subscriber{nullptr, time, observed};
};

TEST_F(Subscriptions, ReferenceCountedJoinsOnEveryLink) {
    EXPECT_FALSE(subscriber.subscribeToUniverse(1));  // no socket yet
    subscriber.setSocket(&socket);
    EXPECT_TRUE(subscriber.subscribeToUniverse(1));
    EXPECT_TRUE(subscriber.subscribeToUniverse(1));
    EXPECT_TRUE(subscriber.subscribeToUniverse(258));
    EXPECT_EQ(socket.takeCalls(), (Calls{kJoinDiscovery, "join 239.255.0.1", "join 239.255.1.2"}));
    subscriber.unsubscribeFromUniverse(1);
    EXPECT_TRUE(socket.takeCalls().empty());
    subscriber.unsubscribeFromUniverse(1);
    subscriber.unsubscribeFromUniverse(1);  // no longer held
    subscriber.unsubscribeFromUniverse(5);
    EXPECT_EQ(socket.takeCalls(), (Calls{"leave 239.255.0.1"}));
    ASSERT_EQ(subscriber.subscriptions().size(), 1u);
    EXPECT_EQ(subscriber.subscriptions()[0].group, dmxtest::ip("239.255.1.2"));
}

TEST_F(Subscriptions, RangeAndTheSixteenSubscriptionLimit) {
    subscriber.setSocket(&socket);
    EXPECT_FALSE(subscriber.subscribeToUniverse(0));
    EXPECT_FALSE(subscriber.subscribeToUniverse(64000));
    EXPECT_TRUE(subscriber.subscribeToUniverse(63999));
    for (uint16_t universe = 1; universe <= 15; ++universe) EXPECT_TRUE(subscriber.subscribeToUniverse(universe));
    socket.takeCalls();
    EXPECT_FALSE(subscriber.subscribeToUniverse(100));  // the seventeenth is not joined
    EXPECT_TRUE(subscriber.subscribeToUniverse(5));     // a held one still counts up
    EXPECT_TRUE(socket.takeCalls().empty());
    subscriber.unsubscribeFromUniverse(63999);
    EXPECT_TRUE(subscriber.subscribeToUniverse(100));
    EXPECT_EQ(socket.takeCalls(), (Calls{"leave 239.255.249.255", "join 239.255.0.100"}));
}

TEST_F(Subscriptions, ANewSocketJoinsTheWantedGroups) {
    subscriber.setSocket(&socket);
    subscriber.subscribeToUniverse(7);
    dmxtest::RecordingSocket second;
    subscriber.setSocket(&second);
    EXPECT_EQ(second.takeCalls(), (Calls{kJoinDiscovery, "join 239.255.0.7"}));
}

// Makes recording sockets and keeps them.
class RecordingSocketFactory : public UdpSocketFactory {
public:
    bool canCreateSocket() override { return true; }
    NXUdpSocket& createSocket() override { return *sockets.emplace_back(std::make_unique<dmxtest::RecordingSocket>()); }
    std::vector<std::unique_ptr<dmxtest::RecordingSocket>> sockets;
};

TEST(SacnSubscriberStart, OpensThePortForBurstsOfFrames) {
    NXManualSystemTime time{0, 1'000'000'000};
    ObservedDmxUniverseMonitor observed{&time};
    RecordingSocketFactory factory;
    NXSocketManager sockets(factory, NXSocketManager::kRawSocketMode);
    SacnSubscriberManager subscriber(&sockets, time, observed);
    ASSERT_TRUE(subscriber.start());
    ASSERT_EQ(factory.sockets.size(), 1u);
    EXPECT_EQ(factory.sockets[0]->takeCalls(), (Calls{"coalesce 2000 us", "buffer 1048576", kJoinDiscovery}));
    EXPECT_TRUE(subscriber.subscribeToUniverse(3));
    EXPECT_EQ(factory.sockets[0]->takeCalls(), Calls{"join 239.255.0.3"});
    subscriber.stop();
}

// Sources announce their universes on the discovery universe: the registry lists each one in range,
// joined or not, and keeps the slot count its data gave.
TEST_F(Subscriptions, UniverseDiscoveryListsTheAnnouncedUniverses) {
    subscriber.setSocket(&socket);
    EXPECT_EQ(socket.takeCalls(), Calls{kJoinDiscovery});
    ConnectionInfo connection = dmxtest::from("10.42.0.202");
    subscriber.receivedPacket(connection, dmxtest::dataPacket(cid(2), 2, 100, 0, {1, 2, 3}));
    subscriber.receivedPacket(connection, NX::ACN::buildDiscoveryPacket(cid(1), "Console", 0, 0,
                                                                        std::vector<uint16_t>{0, 2, 17, 64000}));
    std::vector<std::pair<uint16_t, uint16_t>> listed;
    for (const auto& row : observed.snapshot(20).sacn) {
        listed.emplace_back(row.universe, row.slotCount);
        EXPECT_EQ(row.sources, std::vector<IPv4>{dmxtest::ip("10.42.0.202")});
    }
    EXPECT_EQ(listed, (std::vector<std::pair<uint16_t, uint16_t>>{{2, 3}, {17, 0}}));
    EXPECT_EQ(subscriber.statistics().discoveryPackets.load(), 1u);
    EXPECT_EQ(subscriber.statistics().unknownVectors.load(), 0u);
}

TEST_F(Subscriptions, UnknownVectorsAreLoggedOncePerSourceAndMinute) {
    CapturedLog log;
    // A framing vector of the extended root that this receiver does not know (3).
    auto discovery = NX::ACN::buildDiscoveryPacket(cid(1), "Node", 0, 0, std::vector<uint16_t>{1});
    discovery[43] = 0x03;
    auto deliver = [&](const char* source) {
        ConnectionInfo connection = dmxtest::from(source);
        subscriber.receivedPacket(connection, discovery);
    };
    auto warnings = [&] {
        size_t count = 0;
        for (const auto& line : log.lines())
            if (line.find("protocol.sacn.unknown_vector") != std::string::npos) ++count;
        return count;
    };
    for (int i = 0; i < 100; ++i) deliver("10.0.0.5");
    EXPECT_EQ(warnings(), 1u);
    deliver("10.0.0.6");
    EXPECT_EQ(warnings(), 2u);
    time.advance(61s);
    deliver("10.0.0.5");
    EXPECT_EQ(warnings(), 3u);
    EXPECT_NE(log.lines().back().find("\"suppressed\":\"99\""), std::string::npos) << log.lines().back();
    EXPECT_EQ(subscriber.statistics().unknownVectors.load(), 102u);

    // Not ACN at all: counted, never logged.
    ConnectionInfo connection = dmxtest::from("10.0.0.7");
    subscriber.receivedPacket(connection, std::vector<uint8_t>(200, 0x41));
    EXPECT_EQ(subscriber.statistics().invalidFields.load(), 1u);
    EXPECT_EQ(warnings(), 3u);
}

}  // namespace
