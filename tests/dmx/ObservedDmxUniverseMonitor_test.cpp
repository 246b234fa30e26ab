// The registry of universes seen on the wire.
#include <gtest/gtest.h>

#include "DmxTestSupport.h"
#include "dmx/ObservedDmxUniverseMonitor.h"
#include "foundation/NXSystemTimeInterface.h"
#include "net/NXNetworkLinkInterface.h"
#include "net/NXNetworkLinkManagerInterface.h"

namespace {

using namespace std::chrono_literals;
using dmxtest::ip;

// A host with two interfaces.
class TwoLinkHost : public NXNetworkLinkManagerInterface {
public:
    TwoLinkHost() {
        a.setIpAddress(ip("10.1.0.1"));
        b.setIpAddress(ip("192.168.5.1"));
        links = {&a, &b};
        // Registers this object as the current manager while it is in scope, so a test gets the
        // two links simply by declaring a host.
        setInstance(this);
    }
    // Sets null instead of restoring an earlier instance, so hosts must not be nested.
    ~TwoLinkHost() override { setInstance(nullptr); }
    const std::vector<NXNetworkLinkInterface*>& getNetworkLinks() override { return links; }
    std::vector<NXNetworkLinkInterface*> snapshotNetworkLinks() override { return links; }
    // Only a is enabled; b is listed but disabled, which lets a test cover addresses of disabled
    // links too.
    std::vector<NXNetworkLinkInterface*> snapshotEnabledNetworkLinks() override { return {&a}; }
    bool setNetworkLinkEnabled(NXNetworkLinkInterface*, bool) override { return false; }
    bool isNetworkLinkEnabled(NXNetworkLinkInterface* link) const override { return link == &a; }
    void updateNetworkLinks() override {}

    NXBasicNetworkLink a, b;
    std::vector<NXNetworkLinkInterface*> links;
};

class Observed : public ::testing::Test {
protected:
    // Declared before the monitor, which is given its address: members are built in this order and
    // destroyed in reverse, so the clock outlives its user.
    NXManualSystemTime time{0, 5'000'000'000};
    ObservedDmxUniverseMonitor monitor{&time};
};

TEST_F(Observed, UnusableSourcesLeaveNoTrace) {
    TwoLinkHost host;
    const IPv4 local = ip("10.1.0.1");
    for (const char* source : {"0.0.0.0", "127.0.0.1", "127.9.9.9", "10.1.0.1", "192.168.5.1"})
        monitor.observeSacnUniverse(1, 512, ip(source), local);
    monitor.observeArtNetUniverse(1, 512, ip("10.1.0.7"), ip("10.1.0.7"));  // the receiving interface itself
    const auto snapshot = monitor.snapshot(20);
    EXPECT_TRUE(snapshot.sacn.empty());
    EXPECT_TRUE(snapshot.artNet.empty());
}

TEST_F(Observed, KeepsTheLastEightSourcesInOrderOfFirstPacket) {
    for (int i = 1; i <= 9; ++i) {
        monitor.observeSacnUniverse(7, 512, IPv4::fromOctets(10, 0, 0, uint8_t(i)), IPv4{});
        time.advance(1ms);
    }
    // The repeat must not move .5 to the end, yet it does refresh the row's slot count and time.
    // The clock stands 1 ms past the ninth packet here, so an age of 0 can come only from this
    // call.
    monitor.observeSacnUniverse(7, 100, IPv4::fromOctets(10, 0, 0, 5), IPv4{});  // listed: order unchanged
    const auto rows = monitor.snapshot(20).sacn;
    ASSERT_EQ(rows.size(), 1u);
    std::vector<IPv4> expected;
    for (int i = 2; i <= 9; ++i) expected.push_back(IPv4::fromOctets(10, 0, 0, uint8_t(i)));
    EXPECT_EQ(rows[0].sources, expected);
    EXPECT_EQ(rows[0].slotCount, 100);
    EXPECT_EQ(rows[0].ageMs, 0);
}

TEST_F(Observed, AgeIsInclusiveAndTruncatedToMilliseconds) {
    monitor.observeArtNetUniverse(3, 512, ip("10.0.0.2"), IPv4{});
    // 1.9 ms must read as 1, not round up to 2.
    time.advance(1900us);
    EXPECT_EQ(monitor.snapshot(20).artNet.at(0).ageMs, 1);
    // Brings the total to exactly 20 s, the edge of the window, which still counts as inside.
    time.advance(20s - 1900us);
    EXPECT_EQ(monitor.snapshot(20).artNet.size(), 1u);  // exactly 20 s old
    // At 21 s the row is hidden from a 20 s window but returned for a 21 s one, so the limit
    // filters at reading time and the earlier snapshot erased nothing.
    time.advance(1s);
    EXPECT_TRUE(monitor.snapshot(20).artNet.empty());
    EXPECT_EQ(monitor.snapshot(21).artNet.size(), 1u);  // entries do not expire
}

TEST_F(Observed, TablesAreSeparateSortedAndCleared) {
    const IPv4 source = ip("10.0.0.2");
    // Added out of order and with both ends of the 16-bit range, so the ascending order checked
    // below cannot come from insertion order.
    for (uint16_t universe : {65535, 0, 300}) monitor.observeSacnUniverse(universe, 24, source, IPv4{});
    monitor.observeArtNetUniverse(300, 24, source, IPv4{});
    monitor.observeSignetUniverse(4, 512, source, IPv4{});
    monitor.observeSignetUniverse(4, 0, source, IPv4{});  // an announcement keeps the count
    monitor.observeSignetUniverse(5, 0, source, IPv4{});  // never seen before: count 0
    // Same universe and source as a row in the signet table, so forgetting that row would show up
    // here if the two tables were mixed.
    monitor.observeSignetPreviewUniverse(4, 512, source, IPv4{});
    auto snapshot = monitor.snapshot(20);
    ASSERT_EQ(snapshot.sacn.size(), 3u);
    EXPECT_EQ(snapshot.sacn[0].universe, 0);
    EXPECT_EQ(snapshot.sacn[1].universe, 300);
    EXPECT_EQ(snapshot.sacn[2].universe, 65535);
    EXPECT_EQ(snapshot.artNet.size(), 1u);
    ASSERT_EQ(snapshot.signet.size(), 2u);
    EXPECT_EQ(snapshot.signet[0].slotCount, 512);
    EXPECT_EQ(snapshot.signet[1].slotCount, 0);
    EXPECT_EQ(snapshot.signetPreview.size(), 1u);

    monitor.forgetSignetUniverse(4, source);
    // Universe 99 was never observed; forgetting it must change nothing.
    monitor.forgetSignetUniverse(99, source);
    snapshot = monitor.snapshot(20);
    ASSERT_EQ(snapshot.signet.size(), 1u);
    EXPECT_EQ(snapshot.signet[0].universe, 5);
    EXPECT_EQ(snapshot.signetPreview.size(), 1u);  // the preview table is never touched by forget

    monitor.clearObservations();
    snapshot = monitor.snapshot(20);
    EXPECT_TRUE(snapshot.artNet.empty() && snapshot.sacn.empty() && snapshot.signet.empty() &&
                snapshot.signetPreview.empty());
}

}  // namespace
