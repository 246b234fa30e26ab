/*
 * Checks the process-wide slot that holds the active time source, and the two kinds of source that
 * can fill it. Constructing a source takes the slot if it is empty, and destroying the holder
 * empties it again without promoting another source. current() works even with an empty slot,
 * because it then falls back to the system clocks. The slot outlives a single test, so the sources
 * here are locals that are gone when their test ends.
 */
#include "foundation/NXSystemTimeInterface.h"

#include <time.h>

#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CapturedLog.h"

namespace {

// An independent reading to compare against. Nanoseconds are truncated, so 1 s and 1,999 ns give
// 1,000,001.
int64_t realtimeMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

TEST(NXSystemTimeInterface, FirstCreatedIsRegisteredUntilDestroyed) {
    ASSERT_EQ(NXSystemTimeInterface::getInstance(), nullptr) << "a time source leaked from another test";
    {
        auto first = std::make_unique<NXConcreteSystemTime>();
        NXManualSystemTime second;
        EXPECT_EQ(NXSystemTimeInterface::getInstance(), first.get());
        EXPECT_EQ(&NXSystemTimeInterface::current(), first.get());
        first.reset();
        EXPECT_EQ(NXSystemTimeInterface::getInstance(), nullptr);  // the second does not step in
    }
    EXPECT_EQ(NXSystemTimeInterface::getInstance(), nullptr);
}

TEST(NXSystemTimeInterface, GetInstanceWithoutSourceLogsAnError) {
    CapturedLog log;
    EXPECT_EQ(NXSystemTimeInterface::getInstance(), nullptr);
    // ElementsAre with one matcher also fails on a second log line, so one failed lookup must log
    // exactly once.
    EXPECT_THAT(log.lines(), testing::ElementsAre(testing::HasSubstr(
                                 "NXSystemTimeInterface::getInstance() called before any instance was created")));
}

TEST(NXSystemTimeInterface, CurrentFallsBackToTheSystemClocks) {
    ASSERT_EQ(NXSystemTimeInterface::getInstance(), nullptr);
    const NXSystemTimeInterface& clock = NXSystemTimeInterface::current();
    // The two clocks are read at different moments, hence a tolerance of 5e6 microseconds, which
    // is 5 seconds.
    EXPECT_NEAR(double(clock.getCurrentTimeInMicroseconds()), double(realtimeMicroseconds()), 5e6);
    {
        NXManualSystemTime manual(1000, 2000);
        EXPECT_EQ(NXSystemTimeInterface::current().getMonotonicTimeInMicroseconds(), 2000);
    }
    // The fallback is the same object before and after the manual source held the slot, so a
    // reference to it stays usable.
    EXPECT_EQ(&NXSystemTimeInterface::current(), &clock);
}

TEST(NXSystemTimeInterface, LinuxClocks) {
    NXConcreteSystemTime time;
    const int64_t wall = time.getCurrentTimeInMicroseconds();
    EXPECT_NEAR(double(wall), double(realtimeMicroseconds()), 5e6);
    EXPECT_GT(wall, int64_t(1'600'000'000) * 1'000'000);  // after 2020: epoch microseconds
    EXPECT_EQ(time.getCurrentTime().count() / 1'000'000, time.getCurrentTimeInMicroseconds() / 1'000'000);

    int64_t previous = time.getMonotonicTimeInMicroseconds();
    for (int i = 0; i < 1000; ++i) {
        const int64_t now = time.getMonotonicTimeInMicroseconds();
        // Equality is allowed because two reads in a row can fall within the same microsecond.
        ASSERT_GE(now, previous);
        previous = now;
    }
    const auto before = time.getMonotonicTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // sleep_for may oversleep but not return early, so only the lower bound of 5,000 microseconds
    // is checked.
    EXPECT_GE((time.getMonotonicTime() - before).count(), 5000);
}

TEST(NXSystemTimeInterface, ManualClockMovesOnlyWhenTold) {
    NXManualSystemTime time(1'000'000, 50);
    EXPECT_EQ(time.getCurrentTimeInMicroseconds(), 1'000'000);
    EXPECT_EQ(time.getMonotonicTimeInMicroseconds(), 50);
    // One call moves both clocks: 1,000,000 + 3,000 = 1,003,000 and 50 + 3,000 = 3,050.
    time.advance(std::chrono::milliseconds(3));
    EXPECT_EQ(time.getCurrentTime(), std::chrono::microseconds(1'003'000));
    EXPECT_EQ(time.getMonotonicTime(), std::chrono::microseconds(3050));
    time.advance(std::chrono::microseconds(-10));  // refused
    EXPECT_EQ(time.getMonotonicTimeInMicroseconds(), 3050);

    time.setCurrentTimeInMicroseconds(5);  // wall-clock time may jump back
    EXPECT_EQ(time.getCurrentTimeInMicroseconds(), 5);
    // One microsecond below the present 3050 is already refused, and the return value says so.
    EXPECT_FALSE(time.setMonotonicTimeInMicroseconds(3049));
    EXPECT_TRUE(time.setMonotonicTimeInMicroseconds(9000));
    EXPECT_EQ(time.getMonotonicTimeInMicroseconds(), 9000);

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) time.advance(std::chrono::microseconds(1));
        });
    }
    for (auto& thread : threads) thread.join();
    // 9,000 plus 4 threads times 1,000 steps of 1 microsecond. An update lost between threads
    // would leave a smaller sum.
    EXPECT_EQ(time.getMonotonicTimeInMicroseconds(), 13000);
}

}  // namespace
