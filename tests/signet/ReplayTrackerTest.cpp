#include "signet/ReplayTracker.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/NXSystemTimeInterface.h"

namespace signet {
namespace {

using namespace std::chrono_literals;
using V = ReplayVerdict;

SecurityOptions packet(std::uint8_t device, std::uint16_t endpoint, std::uint32_t session, std::uint32_t sequence) {
    SecurityOptions s;
    s.senderId = make_sender_id(Tuid{0x12, 0x34, 0, 0, 0, device}, endpoint);
    s.sessionId = session;
    s.sequence = sequence;
    return s;
}

TEST(SignetReplayTracker, SequencesStrictlyIncreaseWithinASession) {
    ReplayTracker tracker;
    const auto t = ReplayTracker::TimePoint{10s};
    EXPECT_EQ(tracker.evaluate(packet(1, 0, 5, 10), t), V::Accepted);
    EXPECT_EQ(tracker.devices().size(), 1u);
    EXPECT_EQ(tracker.senders().size(), 1u);
    EXPECT_EQ(tracker.evaluate(packet(1, 0, 5, 10), t), V::ReplayedSequence);
    EXPECT_EQ(tracker.evaluate(packet(1, 0, 5, 9), t), V::ReplayedSequence);
    EXPECT_EQ(tracker.evaluate(packet(1, 0, 5, 11), t), V::Accepted);
    EXPECT_EQ(tracker.evaluate(packet(1, 0, 5, 100), t), V::Accepted);  // gaps are fine
    // A second endpoint of the same device has its own sequence.
    EXPECT_EQ(tracker.evaluate(packet(1, 1, 5, 0), t), V::Accepted);
    EXPECT_EQ(tracker.devices().size(), 1u);
    EXPECT_EQ(tracker.senders().size(), 2u);
}

TEST(SignetReplayTracker, NoWrapAroundOfTheSequence) {
    ReplayTracker tracker;
    EXPECT_EQ(tracker.evaluate(packet(1, 0, 5, 0xFFFFFFFF), {}), V::Accepted);
    EXPECT_EQ(tracker.evaluate(packet(1, 0, 5, 0), {}), V::ReplayedSequence);
}

TEST(SignetReplayTracker, ARaisedSessionMakesOlderSessionsStaleForTheWholeDevice) {
    ReplayTracker tracker;
    EXPECT_EQ(tracker.evaluate(packet(1, 0, 5, 50), {}), V::Accepted);
    EXPECT_EQ(tracker.evaluate(packet(1, 2, 5, 50), {}), V::Accepted);
    EXPECT_EQ(tracker.evaluate(packet(1, 0, 6, 0), {}), V::Accepted);
    EXPECT_EQ(tracker.evaluate(packet(1, 0, 5, 51), {}), V::StaleSession);
    EXPECT_EQ(tracker.evaluate(packet(1, 2, 5, 51), {}), V::StaleSession);
    // Endpoint 2 was last seen in session 5: it starts afresh in session 6.
    EXPECT_EQ(tracker.evaluate(packet(1, 2, 6, 0), {}), V::Accepted);
    // Other devices are unaffected.
    EXPECT_EQ(tracker.evaluate(packet(2, 0, 1, 1), {}), V::Accepted);
}

TEST(SignetReplayTracker, FullTableEvictsOnlySendersIdleForAnHour) {
    ReplayTracker tracker;
    const auto start = ReplayTracker::TimePoint{100s};
    // 256 senders: device 0 with one endpoint (the oldest), the rest on device 1.
    ASSERT_EQ(tracker.evaluate(packet(0, 0, 9, 1), start), V::Accepted);
    for (std::uint16_t e = 0; e < 255; ++e) ASSERT_EQ(tracker.evaluate(packet(1, e, 1, 1), start + 1s), V::Accepted);
    ASSERT_EQ(tracker.senders().size(), ReplayTracker::MAX_SENDERS);

    const auto newcomer = packet(2, 0, 1, 1);
    EXPECT_EQ(tracker.evaluate(newcomer, start + 3599s), V::TrackerFull);
    EXPECT_EQ(tracker.senders().size(), 256u);
    EXPECT_EQ(tracker.devices().size(), 2u);
    // Known senders still get through a full table.
    EXPECT_EQ(tracker.evaluate(packet(1, 3, 1, 2), start + 3599s), V::Accepted);

    // Exactly one hour idle: the oldest sender is evicted, and with it the only record of device 0.
    EXPECT_EQ(tracker.evaluate(newcomer, start + 3600s), V::Accepted);
    EXPECT_EQ(tracker.senders().size(), 256u);
    EXPECT_EQ(tracker.devices().size(), 2u);
    for (const auto& d : tracker.devices()) EXPECT_NE(d.tuid[5], 0);
}

TEST(SignetReplayTracker, EvictingTheLastSenderOfADeviceForgetsItsSession) {
    ReplayTracker tracker;
    const auto start = ReplayTracker::TimePoint{0s};
    ASSERT_EQ(tracker.evaluate(packet(0, 0, 9, 1), start), V::Accepted);
    for (std::uint16_t e = 0; e < 255; ++e) ASSERT_EQ(tracker.evaluate(packet(1, e, 1, 1), start + 2h), V::Accepted);
    ASSERT_EQ(tracker.evaluate(packet(2, 0, 1, 1), start + 2h), V::Accepted);  // evicts device 0
    // Device 0 was forgotten, so an older session is no longer stale. It needs a free place first:
    // everyone was seen at +2h, so at +3h the oldest of them (device 1 endpoint 0) can go.
    EXPECT_EQ(tracker.evaluate(packet(0, 0, 3, 0), start + 3h), V::Accepted);
}

TEST(SignetReplayTracker, LimitsPerDeviceDevicesAndSenders) {
    // Each limit refuses a newcomer until someone who could give way has been idle for an hour; what
    // gives way is the least recently seen sender (or device) that the limit concerns.
    struct Case {
        const char* name;
        ReplayTracker::Limits limits;
        SecurityOptions newcomer;
        std::uint8_t evictedDevice;    // whose sender gives way
        std::uint16_t evictedEndpoint;
    };
    // The table: device 1 endpoints 0, 1 (seen at +0s, +1s), device 2 endpoints 0, 1 (+2s, +3s).
    const Case cases[] = {
        {"per device: device 2's own oldest", {100, 100, 2}, packet(2, 7, 1, 1), 2, 0},
        {"devices: all of device 1", {100, 2, 100}, packet(3, 0, 1, 1), 1, 0},
        {"senders: the oldest of all", {4, 100, 100}, packet(3, 0, 1, 1), 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayTracker tracker(nullptr, c.limits);
        const auto start = ReplayTracker::TimePoint{10s};
        ASSERT_EQ(tracker.evaluate(packet(1, 0, 1, 1), start), V::Accepted);
        ASSERT_EQ(tracker.evaluate(packet(1, 1, 1, 1), start + 1s), V::Accepted);
        ASSERT_EQ(tracker.evaluate(packet(2, 0, 1, 1), start + 2s), V::Accepted);
        ASSERT_EQ(tracker.evaluate(packet(2, 1, 1, 1), start + 3s), V::Accepted);
        EXPECT_EQ(tracker.evaluate(c.newcomer, start + 3599s), V::TrackerFull);
        EXPECT_EQ(tracker.senders().size(), 4u);
        // Known senders still get through.
        EXPECT_EQ(tracker.evaluate(packet(2, 1, 1, 2), start + 3599s), V::Accepted);
        EXPECT_EQ(tracker.evaluate(c.newcomer, start + 3600s + 3s), V::Accepted);
        const auto gone = make_sender_id(Tuid{0x12, 0x34, 0, 0, 0, c.evictedDevice}, c.evictedEndpoint);
        EXPECT_TRUE(std::none_of(tracker.senders().begin(), tracker.senders().end(),
                                 [&](const auto& s) { return s.senderId == gone; }));
        // Whoever was kept keeps its replay protection.
        EXPECT_EQ(tracker.evaluate(packet(2, 1, 1, 2), start + 3700s), V::ReplayedSequence);
        EXPECT_LE(tracker.devices().size(), c.limits.maxDevices);
    }
}

TEST(SignetReplayTracker, MoveAssignmentResetsTheSource) {
    ReplayTracker tracker;
    tracker.evaluate(packet(1, 0, 5, 1), {});
    ReplayTracker other;
    other = std::move(tracker);
    EXPECT_EQ(other.senders().size(), 1u);
    EXPECT_TRUE(tracker.senders().empty());  // NOLINT(bugprone-use-after-move): documented state
    tracker = ReplayTracker{};
    EXPECT_EQ(tracker.evaluate(packet(1, 0, 5, 1), {}), V::Accepted);
}

TEST(SignetReplayTracker, ReadsTheInjectedMonotonicClock) {
    NXManualSystemTime clock(0, 1'000'000);
    ReplayTracker tracker(&clock);
    ASSERT_EQ(tracker.evaluate(packet(1, 0, 1, 1)), V::Accepted);
    EXPECT_EQ(tracker.senders().front().lastSeen, ReplayTracker::TimePoint{1s});
    clock.advance(2s);
    ASSERT_EQ(tracker.evaluate(packet(1, 0, 1, 2)), V::Accepted);
    EXPECT_EQ(tracker.senders().front().lastSeen, ReplayTracker::TimePoint{3s});
}

}  // namespace
}  // namespace signet
