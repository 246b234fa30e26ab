#include "devicemodel/ExternalControllerMonitor.h"

#include <gtest/gtest.h>

#include "devicemodel/OwnArtNetIdentity.h"
#include "foundation/NXSystemTimeInterface.h"

namespace {

using namespace std::chrono_literals;

class MonitorTest : public ::testing::Test {
protected:
    // Not registered as the process time source: it moves only for this monitor.
    struct TestClock : NXSystemTimeInterface {
        TestClock() : NXSystemTimeInterface(Unregistered{}) {}
        int64_t getCurrentTimeInMicroseconds() const override { return 0; }
        int64_t getMonotonicTimeInMicroseconds() const override { return now; }
        int64_t now = 1'000'000'000;
        void advance(std::chrono::microseconds step) { now += step.count(); }
    } clock;
    const IPv4 receiver = IPv4::fromOctets(10, 0, 0, 1);
    const IPv4 hostLink = IPv4::fromOctets(192, 168, 1, 2);
    ExternalControllerMonitor monitor{&clock, [this] { return std::vector<IPv4>{hostLink}; }};

    static IPv4 console(uint8_t n) { return IPv4::fromOctets(10, 0, 0, uint8_t(100 + n)); }
};

TEST_F(MonitorTest, OwnTrafficIsIgnored) {
    for (IPv4 source : {IPv4(), IPv4::fromOctets(127, 0, 0, 1), IPv4::fromOctets(127, 9, 9, 9), receiver, hostLink})
        EXPECT_FALSE(monitor.observeArtPoll(source, receiver, 0, 0)) << source;
    monitor.observeLlrpProbeRequest(hostLink, 1, receiver);
    EXPECT_FALSE(monitor.snapshot(20s).hasAny);
    EXPECT_FALSE(monitor.isKnownArtNetController(IPv4(), 20s));
}

TEST_F(MonitorTest, ANinthControllerEvictsTheLeastRecent) {
    for (uint8_t n = 0; n < 8; ++n) {
        EXPECT_TRUE(monitor.observeArtPoll(console(n), receiver, 0x1234, 1));
        clock.advance(1s);
    }
    EXPECT_TRUE(monitor.observeArtPoll(console(0), receiver, 0x1234, 1));  // refresh only: 1 is now the oldest
    EXPECT_EQ(monitor.snapshot(60s).artNet.sourceIps.size(), 8u);
    EXPECT_TRUE(monitor.observeArtPoll(console(8), receiver, 0x1234, 1));
    const auto state = monitor.snapshot(60s).artNet;
    EXPECT_EQ(state.sourceIps.size(), 8u);
    EXPECT_FALSE(monitor.isKnownArtNetController(console(1), 60s));
    EXPECT_TRUE(monitor.isKnownArtNetController(console(0), 60s));
    EXPECT_TRUE(monitor.isKnownArtNetController(console(8), 60s));
}

TEST_F(MonitorTest, OwnIdentityFollowsTheLatestPoll) {
    monitor.observeArtPoll(console(1), receiver, OwnIdentity::kEstaManufacturerId, OwnIdentity::kArtNetOemCode);
    EXPECT_TRUE(monitor.snapshot(20s).artNet.anyOwnIdentity);
    monitor.observeArtPoll(console(1), receiver, OwnIdentity::kEstaManufacturerId, 0x0001);
    const auto state = monitor.snapshot(20s).artNet;
    EXPECT_FALSE(state.anyOwnIdentity);
    ASSERT_EQ(state.observations.size(), 1u);
    EXPECT_FALSE(state.observations[0].ownIdentity);
}

TEST_F(MonitorTest, OurOwnProbesComeBackWithin120Seconds) {
    monitor.markLocalLlrpProbeRequest(42);
    clock.advance(120s);
    monitor.observeLlrpProbeRequest(console(1), 42, receiver);  // exactly 120 s: still ours
    EXPECT_FALSE(monitor.snapshot(20s).llrp.active);
    clock.advance(1s);
    monitor.observeLlrpProbeRequest(console(1), 42, receiver);
    const auto snapshot = monitor.snapshot(20s);
    EXPECT_TRUE(snapshot.llrp.active);
    EXPECT_TRUE(snapshot.hasAny);
    EXPECT_FALSE(snapshot.artNet.active);
    EXPECT_FALSE(monitor.isKnownArtNetController(console(1), 20s));  // only seen through LLRP
}

TEST_F(MonitorTest, LocalProbeTableIsBounded) {
    for (uint32_t transaction = 0; transaction < 300; ++transaction) {
        monitor.markLocalLlrpProbeRequest(transaction);
        clock.advance(1ms);
    }
    // The 44 oldest were pushed out: their numbers now count as another controller.
    monitor.observeLlrpProbeRequest(console(1), 43, receiver);
    monitor.observeLlrpProbeRequest(console(2), 44, receiver);
    const auto state = monitor.snapshot(20s).llrp;
    ASSERT_EQ(state.sourceIps.size(), 1u);
    EXPECT_EQ(state.sourceIps[0], console(1));
}

TEST_F(MonitorTest, WindowsIncludeTheirBoundary) {
    monitor.observeArtPoll(console(1), receiver, 0, 0);
    clock.advance(20s);
    EXPECT_TRUE(monitor.isKnownArtNetController(console(1), 20s));
    clock.advance(1s);
    EXPECT_FALSE(monitor.isKnownArtNetController(console(1), 20s));
    EXPECT_FALSE(monitor.snapshot(20s).hasAny);
}

TEST_F(MonitorTest, SnapshotAgesAndAddresses) {
    monitor.observeArtPoll(console(2), receiver, 0, 0);
    clock.advance(7s);
    monitor.observeArtPoll(console(1), receiver, 0, 0);
    clock.advance(1500ms);
    const auto snapshot = monitor.snapshot(20s);
    EXPECT_TRUE(snapshot.hasAny);
    EXPECT_TRUE(snapshot.artNet.active);
    EXPECT_EQ(snapshot.artNet.lastSeenMsAgo, 1500);
    ASSERT_EQ(snapshot.artNet.observations.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(snapshot.artNet.observations[i].ip, snapshot.artNet.sourceIps[i]);
        EXPECT_EQ(snapshot.artNet.observations[i].msAgo, snapshot.artNet.sourceIps[i] == console(1) ? 1500 : 8500);
    }
    EXPECT_FALSE(snapshot.llrp.active);
    EXPECT_EQ(snapshot.llrp.lastSeenMsAgo, 0);
    EXPECT_EQ(ExternalControllerMonitor::ipToString(IPv4::fromOctets(10, 0, 0, 1)), "10.0.0.1");
}

TEST(ExternalControllerMonitorInstance, IsOneProcessWideObject) {
    EXPECT_EQ(&ExternalControllerMonitor::instance(), &ExternalControllerMonitor::instance());
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// The read side's edges the tests above leave open.
TEST_F(MonitorTest, EmptySnapshotAndTheSnapshotBoundary) {
    auto empty = monitor.snapshot(20s);
    EXPECT_FALSE(empty.hasAny);
    for (const auto* state : {&empty.artNet, &empty.llrp}) {
        EXPECT_FALSE(state->active);
        EXPECT_EQ(state->lastSeenMsAgo, 0);
        EXPECT_TRUE(state->sourceIps.empty());
        EXPECT_TRUE(state->observations.empty());
        EXPECT_FALSE(state->anyOwnIdentity);
    }
    monitor.observeArtPoll(console(1), receiver, 0, 0);
    clock.advance(12s);
    monitor.observeArtPoll(console(2), receiver, 0, 0);
    clock.advance(8s);  // console 1 exactly 20 s ago
    auto snapshot = monitor.snapshot(20s);
    EXPECT_EQ(snapshot.artNet.sourceIps.size(), 2u);
    EXPECT_EQ(snapshot.artNet.lastSeenMsAgo, 8000);
    clock.advance(1us);  // the smallest step of the time source
    snapshot = monitor.snapshot(20s);
    ASSERT_EQ(snapshot.artNet.sourceIps.size(), 1u);
    EXPECT_EQ(snapshot.artNet.sourceIps[0], console(2));
    EXPECT_EQ(snapshot.artNet.observations[0].msAgo, 8000);
}

}  // namespace
