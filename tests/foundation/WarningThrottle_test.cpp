#include "foundation/WarningThrottle.h"

#include <gtest/gtest.h>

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

}  // namespace
