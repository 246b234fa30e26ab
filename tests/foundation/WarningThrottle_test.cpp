#include "foundation/WarningThrottle.h"

#include <gtest/gtest.h>

#include "foundation/CapturedLog.h"
#include "foundation/NXSystemTimeInterface.h"

namespace {

constexpr int64_t kMinute = 60'000'000;

// A source whose minute is over leaves room for a new one: with every key of the table once used, a
// new source a minute later gets its own first line at once, and so does the next one, instead of all
// sharing one line a minute.
TEST(WarningThrottle, KeysWhoseIntervalRanOutMakeRoomForNewSources) {
    WarningThrottle throttle(kMinute, 4);
    for (uint64_t source = 1; source <= 4; ++source) EXPECT_TRUE(throttle.allow(source, 0));
    EXPECT_EQ(throttle.keyCount(), 4u);
    for (uint64_t source = 5; source <= 8; ++source) EXPECT_TRUE(throttle.allow(source, kMinute + 1)) << source;
    EXPECT_LE(throttle.keyCount(), 4u);
    // The new sources are throttled each on its own key.
    for (uint64_t source = 5; source <= 8; ++source) EXPECT_FALSE(throttle.allow(source, kMinute + 2)) << source;
}

// While every remembered key is inside its minute, a further key shares the overflow entry: the bound
// holds, and the shared entry still writes one line a minute with its count.
TEST(WarningThrottle, LiveKeysKeepTheBound) {
    WarningThrottle throttle(kMinute, 3);
    for (uint64_t source = 1; source <= 3; ++source) EXPECT_TRUE(throttle.allow(source, 0));
    EXPECT_TRUE(throttle.allow(100, 10));
    EXPECT_FALSE(throttle.allow(101, 20));
    EXPECT_FALSE(throttle.allow(102, 30));
    EXPECT_LE(throttle.keyCount(), 4u);
    uint64_t suppressed = 0;
    EXPECT_TRUE(throttle.allow(103, kMinute + 10, &suppressed));
    EXPECT_EQ(suppressed, 0u) << "the aged keys made room: 103 has a key of its own";
    EXPECT_TRUE(throttle.allow(1, kMinute + 20)) << "an existing key's minute is over";
    EXPECT_FALSE(throttle.allow(1, kMinute + 30));
    EXPECT_TRUE(throttle.allow(1, 2 * kMinute + 20, &suppressed));
    EXPECT_EQ(suppressed, 1u);
}

// A key that leaves the full table while it still holds back lines says how many before it goes.
TEST(WarningThrottle, AKeyThatAgesOutWithACountHandsItOn) {
    std::vector<std::tuple<std::string, int, uint64_t>> said;
    WarningThrottle throttle(kMinute, 2, [&](const std::string& label, int level, uint64_t count) {
        said.emplace_back(label, level, count);
    });
    EXPECT_TRUE(throttle.allow(1, 0, nullptr, [] { return std::string("first"); }, 3));
    EXPECT_FALSE(throttle.allow(1, 10));
    EXPECT_FALSE(throttle.allow(1, 20));
    EXPECT_TRUE(throttle.allow(2, 30, nullptr, [] { return std::string("second"); }, 2));
    EXPECT_TRUE(said.empty());
    // A new key a minute later: both aged keys make room, only the one with a count speaks.
    EXPECT_TRUE(throttle.allow(3, kMinute + 40));
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], std::make_tuple(std::string("first"), 3, uint64_t(2)));
}

class TrafficLogTest : public ::testing::Test {
protected:
    NXManualSystemTime time_{0, 1'000'000};
    CapturedLog log_{NXLogging::LogLevel::debug};

    size_t linesWith(const std::string& text) const { return korvtest::linesWith(log_, text); }
};

// Inside a source's scope every line passes the throttle of its call site and that source, at every
// level: a thousand datagrams give one line, and the next one after the minute carries the count; another
// source has its own key; outside a scope nothing is held back.
TEST_F(TrafficLogTest, LinesOfADatagramsHandlingAreThrottledPerCallSiteAndSource) {
    const auto handle = [](uint64_t source) {
        const TrafficLog::SourceScope scope(source);
        NXLOG_DEBUG().message("port changed");
        NXLogging::logPlain(NXLogging::LogLevel::info, "empty port found");
    };
    for (int i = 0; i < 1000; ++i) handle(0x0A000001);
    EXPECT_EQ(linesWith("port changed"), 1u);
    EXPECT_EQ(linesWith("empty port found"), 1u);
    handle(0x0A000002);
    EXPECT_EQ(linesWith("port changed"), 2u);
    time_.advance(std::chrono::seconds(61));
    handle(0x0A000001);
    EXPECT_EQ(linesWith("port changed (999 similar warnings suppressed)"), 1u);
    EXPECT_EQ(linesWith("empty port found (999 similar warnings suppressed)"), 1u);
    EXPECT_EQ(linesWith("\"suppressedRepeats\":\"999\""), 1u) << "the structured line carries the count as a pair";
    for (int i = 0; i < 3; ++i) NXLOG_DEBUG().message("not caused by traffic");
    EXPECT_EQ(linesWith("not caused by traffic"), 3u);
}

// A traffic key whose lines were held back and that leaves the full table to make room writes its count
// in a line of its own, naming the call site and the source, instead of losing it.
TEST_F(TrafficLogTest, AKeyThatLeavesTheTableSaysItsCountFirst) {
    for (int i = 0; i < 10; ++i) {
        const TrafficLog::SourceScope scope(0x0A000009);
        NXLOG_WARNING().message("garbled datagram");
    }
    EXPECT_EQ(linesWith("garbled datagram"), 1u);
    time_.advance(std::chrono::seconds(61));
    for (size_t i = 0; i < TrafficLog::kMaxKeys; ++i) {
        uint64_t held = 0;
        (void)TrafficLog::allow("filler", i, &held);
    }
    EXPECT_EQ(linesWith("from 10.0.0.9: 9 similar warnings suppressed"), 1u);
    EXPECT_EQ(linesWith("WarningThrottle_test.cpp:"), 1u) << "the line names the call site";
}

// A line that passed its own traffic throttle is not held back again by its scope: two kinds written
// from one helper's line each keep their first line.
TEST_F(TrafficLogTest, ALineThatPassedItsOwnThrottleIsNotHeldBackAgain) {
    const auto drop = [](const char* kind) {
        uint64_t held = 0;
        if (TrafficLog::allow(kind, 7, &held)) {
            NXLOG_WARNING().message(kind);
        }
    };
    const TrafficLog::SourceScope scope(7);
    for (int i = 0; i < 100; ++i) {
        drop("kind one");
        drop("kind two");
    }
    EXPECT_EQ(linesWith("kind one"), 1u);
    EXPECT_EQ(linesWith("kind two"), 1u);
}

}  // namespace
