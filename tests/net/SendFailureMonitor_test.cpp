/*
 * Feeds SendFailureMonitor a scripted series of send failures and successes and checks the two
 * verdicts in its snapshot: local network blocked, or network unreachable. Each call takes its
 * time as an argument, so ninety seconds pass without a sleep and limits can be tested to the
 * millisecond. Calls are made in time order, and snapshot is asked after the records it should
 * judge. The last two tests cover the socket's side: how an error number becomes the kind, link
 * address and subnet flag that recordFailure takes, and how the text key of a failure is built.
 */
#include "net/SendFailureMonitor.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "net/BoostUdpSocket.h"
#include "net/NXX86NetworkLink.h"

namespace {

using namespace std::chrono_literals;
using Time = SendFailureMonitor::TimePoint;

constexpr IPv4 kLinkA = IPv4::fromOctets(192, 168, 1, 10);
constexpr IPv4 kLinkB = IPv4::fromOctets(10, 0, 0, 9);
constexpr IPv4 kOnSubnet = IPv4::fromOctets(192, 168, 1, 1);
constexpr IPv4 kOffSubnet = IPv4::fromOctets(10, 0, 0, 5);

// Zero milliseconds is 1000 s after the clock's epoch, so no test time equals a
// default-constructed TimePoint.
Time at(std::chrono::milliseconds ms) { return Time(1000s) + ms; }

// One kind of failure and the verdict it must lead to. Each row expects exactly one of the two
// verdicts.
struct FailureCase {
    const char* name;
    SendFailureKind kind;
    // Passed to recordFailure as it stands. The destination is kOnSubnet in every row, so this
    // flag, not the address, has to decide.
    bool onLinkSubnet;
    bool expectLocalBlocked;
    bool expectUnreachable;
};

class SendFailureStreaks : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SendFailureStreaks, CountsOnlyAfterThreeFailuresSpanningFiveSeconds) {
    const FailureCase& c = GetParam();
    SendFailureMonitor monitor;
    monitor.recordFailure(kOnSubnet, kLinkA, c.onLinkSubnet, c.kind, at(0ms));
    monitor.recordFailure(kOnSubnet, kLinkA, c.onLinkSubnet, c.kind, at(3000ms));
    // Six seconds have passed since the first failure, but there are only two. Waiting alone must
    // not complete a streak.
    SendFailureSnapshot two = monitor.snapshot(at(6000ms));
    EXPECT_FALSE(two.localNetworkBlocked);
    EXPECT_FALSE(two.networkUnreachable);

    monitor.recordFailure(kOnSubnet, kLinkA, c.onLinkSubnet, c.kind, at(6000ms));
    // Now both conditions hold: three failures, and 6000 - 0 = 6000 ms between the first and the
    // last.
    SendFailureSnapshot three = monitor.snapshot(at(6000ms));
    EXPECT_EQ(three.localNetworkBlocked, c.expectLocalBlocked);
    EXPECT_EQ(three.networkUnreachable, c.expectUnreachable);
}

// Only HostUnreachable depends on the subnet flag: on the subnet it means a blocked local network,
// off it an unreachable one. NetworkUnreachable stays a network verdict even on the subnet, and
// FirewallRefused a local one even off it. The names become part of the test names, so they may
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SendFailureStreaks,
    ::testing::Values(FailureCase{"HostUnreachableOnSubnet", SendFailureKind::HostUnreachable, true, true, false},
                      FailureCase{"HostUnreachableOffSubnet", SendFailureKind::HostUnreachable, false, false, true},
                      FailureCase{"NetworkUnreachable", SendFailureKind::NetworkUnreachable, true, false, true},
                      FailureCase{"FirewallOnSubnet", SendFailureKind::FirewallRefused, true, true, false},
                      FailureCase{"FirewallOffSubnet", SendFailureKind::FirewallRefused, false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SendFailureMonitor, ThreeQuickFailuresWaitForOneFiveSecondsAfterTheFirst) {
    SendFailureMonitor monitor;
    for (auto t : {0ms, 1000ms, 2000ms}) monitor.recordFailure(kOnSubnet, kLinkA, true, SendFailureKind::HostUnreachable, at(t));
    EXPECT_FALSE(monitor.snapshot(at(2000ms)).localNetworkBlocked);
    // The fourth failure is still 1 ms short of the span. The limit is inclusive: the one at 5000
    // ms completes it.
    monitor.recordFailure(kOnSubnet, kLinkA, true, SendFailureKind::HostUnreachable, at(4999ms));
    EXPECT_FALSE(monitor.snapshot(at(4999ms)).localNetworkBlocked);
    monitor.recordFailure(kOnSubnet, kLinkA, true, SendFailureKind::HostUnreachable, at(5000ms));
    EXPECT_TRUE(monitor.snapshot(at(5000ms)).localNetworkBlocked);
}

TEST(SendFailureMonitor, SuccessThroughAnotherLinkHidesUnreachableNetworkFor90Seconds) {
    SendFailureMonitor monitor;
    for (auto t : {0ms, 3000ms, 6000ms})
        monitor.recordFailure(kOffSubnet, kLinkA, false, SendFailureKind::NetworkUnreachable, at(t));
    // Reached the same /24 network through link B (recorded because a streak exists).
    monitor.recordSuccess(IPv4::fromOctets(10, 0, 0, 77), kLinkB, at(6000ms));
    // The success used link B, so link A's streak lives on with its three failures and only its
    // verdict is held back.
    EXPECT_FALSE(monitor.snapshot(at(6000ms)).networkUnreachable);
    // Keep the streak alive, and let the success age past 90 s.
    monitor.recordFailure(kOffSubnet, kLinkA, false, SendFailureKind::NetworkUnreachable, at(96001ms));
    // The success is now 96001 - 6000 = 90001 ms old, just past the limit. The failure has to be
    // recorded before this snapshot, or the streak itself would be as old as the success.
    EXPECT_TRUE(monitor.snapshot(at(96001ms)).networkUnreachable);
}

TEST(SendFailureMonitor, SuccessOnTheStreaksOwnLinkEndsIt) {
    SendFailureMonitor monitor;
    for (auto t : {0ms, 3000ms, 6000ms}) monitor.recordFailure(kOnSubnet, kLinkA, true, SendFailureKind::HostUnreachable, at(t));
    // The host that answers, .200, is not the one that failed, .1. Sharing its /24 network and
    // link is enough to end the streak.
    monitor.recordSuccess(IPv4::fromOctets(192, 168, 1, 200), kLinkA, at(6100ms));
    const SendFailureSnapshot snapshot = monitor.snapshot(at(6100ms));
    EXPECT_FALSE(snapshot.localNetworkBlocked);
    EXPECT_FALSE(snapshot.networkUnreachable);
}

// Each kind fails five times over 16 seconds, which would complete a streak if the kinds were
// counted apart. The change of kind has to reset the count each time.
TEST(SendFailureMonitor, AlternatingKindsRestartTheStreak) {
    SendFailureMonitor monitor;
    for (int i = 0; i < 10; ++i) {
        const auto kind = i % 2 ? SendFailureKind::NetworkUnreachable : SendFailureKind::HostUnreachable;
        monitor.recordFailure(kOnSubnet, kLinkA, true, kind, at(std::chrono::milliseconds(i * 2000)));
    }
    const SendFailureSnapshot snapshot = monitor.snapshot(at(20000ms));
    EXPECT_FALSE(snapshot.localNetworkBlocked);
    EXPECT_FALSE(snapshot.networkUnreachable);
}

TEST(SendFailureMonitor, MulticastGroupsShareOneStreak) {
    SendFailureMonitor monitor;
    monitor.recordFailure(IPv4::fromOctets(239, 255, 0, 1), kLinkA, true, SendFailureKind::HostUnreachable, at(0ms));
    monitor.recordFailure(IPv4::fromOctets(239, 255, 0, 2), kLinkA, true, SendFailureKind::HostUnreachable, at(3000ms));
    // This group lies in another /24 than the two before. Counted by network, as unicast hosts
    // are, no streak would get beyond two failures.
    monitor.recordFailure(IPv4::fromOctets(224, 0, 1, 3), kLinkA, true, SendFailureKind::HostUnreachable, at(6000ms));
    EXPECT_TRUE(monitor.snapshot(at(6000ms)).localNetworkBlocked);
}

TEST(SendFailureMonitor, StaleStreakIsDropped) {
    SendFailureMonitor monitor;
    for (auto t : {0ms, 3000ms, 6000ms}) monitor.recordFailure(kOnSubnet, kLinkA, true, SendFailureKind::HostUnreachable, at(t));
    EXPECT_TRUE(monitor.snapshot(at(96000ms)).localNetworkBlocked);   // 90 s after the last failure
    EXPECT_FALSE(monitor.snapshot(at(97000ms)).localNetworkBlocked);  // 91 s
    // Gone for good: a later failure starts afresh.
    monitor.recordFailure(kOnSubnet, kLinkA, true, SendFailureKind::HostUnreachable, at(98000ms));
    // Had the old streak been resumed, this would be its fourth failure, 98 s after the first, and
    // the verdict would be true.
    EXPECT_FALSE(monitor.snapshot(at(98000ms)).localNetworkBlocked);
}

// One host on each of `count` distinct /24 networks from 11.0.0.0 on.
IPv4 hostOnNetwork(uint32_t index) { return IPv4{IPv4::fromOctets(11, 0, 0, 1).value + (index << 8)}; }

TEST(SendFailureMonitor, ReachedNetworksAgeOutAndStayBounded) {
    SendFailureMonitor monitor;
    // While this streak lasts, every success is recorded.
    for (auto t : {0ms, 3000ms, 6000ms})
        monitor.recordFailure(kOffSubnet, kLinkA, false, SendFailureKind::NetworkUnreachable, at(t));
    constexpr uint32_t kNetworks = 20000;
    for (uint32_t i = 0; i < kNetworks; ++i) monitor.recordSuccess(hostOnNetwork(i), kLinkB, at(6000ms));
    EXPECT_LE(monitor.tableSizes().reachedNetworks, SendFailureMonitor::kMaxTracked);
    // Recent successes still count: the streak's network reached through link B hides it.
    monitor.recordSuccess(IPv4::fromOctets(10, 0, 0, 77), kLinkB, at(7000ms));
    EXPECT_FALSE(monitor.snapshot(at(7000ms)).networkUnreachable);

    // Past 90 s every success is forgotten, whether or not a streak asked for its network.
    monitor.recordFailure(kOffSubnet, kLinkA, false, SendFailureKind::NetworkUnreachable, at(97001ms));
    // The newest success dates from 7000 ms and is 90001 ms old here, so nothing hides the streak
    // any more.
    EXPECT_TRUE(monitor.snapshot(at(97001ms)).networkUnreachable);
    EXPECT_EQ(monitor.tableSizes().reachedNetworks, 0u);
}

TEST(SendFailureMonitor, StreaksStayBounded) {
    SendFailureMonitor monitor;
    for (uint32_t i = 0; i < 20000; ++i)
        monitor.recordFailure(hostOnNetwork(i), kLinkA, false, SendFailureKind::HostUnreachable, at(0ms));
    EXPECT_LE(monitor.tableSizes().streaks, SendFailureMonitor::kMaxTracked);
    // A streak already kept goes on counting.
    for (auto t : {3000ms, 6000ms})
        monitor.recordFailure(hostOnNetwork(0), kLinkA, false, SendFailureKind::HostUnreachable, at(t));
    // Network 0 was recorded first and has failures at 0, 3000 and 6000 ms. Had the later networks
    // pushed it out, its count would have restarted at 3000 ms and stood at two.
    EXPECT_TRUE(monitor.snapshot(at(6000ms)).networkUnreachable);
}

TEST(SendFailureClassification, ByErrorLinkAndSubnet) {
    NXX86NetworkLink link("eth0");
    link.setIpAddress(kLinkA);
    link.setSubnetMask(IPv4::fromOctets(255, 255, 255, 0));

    auto hostOnSubnet = BoostUdpSocket::classifySendFailure(kOnSubnet, false, &link, EHOSTUNREACH);
    ASSERT_TRUE(hostOnSubnet);
    EXPECT_EQ(hostOnSubnet->kind, SendFailureKind::HostUnreachable);
    EXPECT_EQ(hostOnSubnet->linkAddress, kLinkA);
    EXPECT_TRUE(hostOnSubnet->onLinkSubnet);

    EXPECT_FALSE(BoostUdpSocket::classifySendFailure(kOffSubnet, false, &link, EHOSTUNREACH)->onLinkSubnet);
    EXPECT_TRUE(BoostUdpSocket::classifySendFailure(IPv4::fromOctets(239, 1, 1, 1), true, &link, ENETUNREACH)->onLinkSubnet);
    EXPECT_EQ(BoostUdpSocket::classifySendFailure(kOnSubnet, false, &link, EPERM)->kind, SendFailureKind::FirewallRefused);

    // Without a link nothing is on the link's subnet.
    auto noLink = BoostUdpSocket::classifySendFailure(kOnSubnet, false, nullptr, EHOSTUNREACH);
    // The failure is still classified without a link, with the default address standing for none.
    EXPECT_EQ(noLink->linkAddress, IPv4{});
    EXPECT_FALSE(noLink->onLinkSubnet);

    // Other errors are not counted.
    EXPECT_FALSE(BoostUdpSocket::classifySendFailure(kOnSubnet, false, &link, ENOBUFS));
    // The result is empty for an error that is not counted, so a caller has to test it before
    // reading its fields.
    EXPECT_FALSE(BoostUdpSocket::classifySendFailure(kOnSubnet, false, &link, EACCES));
}

TEST(SendFailureKey, MatchesTheDocumentedForm) {
    // Addresses appear as 32-bit decimal numbers: 192 * 16777216 + 168 * 65536 + 1 * 256 + 1 =
    // 3232235777.
    EXPECT_EQ(BoostUdpSocket::sendFailureKey(IPv4::fromOctets(192, 168, 1, 1), 6454, IPv4::fromOctets(192, 168, 1, 10), 65),
              "3232235777:6454:3232235786:65");
}

}  // namespace
