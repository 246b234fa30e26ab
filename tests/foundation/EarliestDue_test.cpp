#include "foundation/EarliestDue.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();

TEST(EarliestDue, TheEarliestGivenTimeAbsentOnesAside) {
    struct Case {
        const char* what;
        std::vector<std::optional<std::int64_t>> times;
        std::optional<std::int64_t> earliest;
    };
    const Case cases[] = {
        {"nothing given", {}, std::nullopt},
        {"every part has nothing planned", {std::nullopt, std::nullopt}, std::nullopt},
        {"one time", {std::int64_t(7)}, 7},
        {"absent parts around the times", {std::nullopt, 30, std::nullopt, 20, 25, std::nullopt}, 20},
        {"a past time wins over later ones", {5000, -3, 0}, -3},
        {"equal times", {9, 9}, 9},
        {"the latest time counts as a time", {kLatest, std::nullopt}, kLatest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EarliestDue<std::int64_t> due;
        for (const auto& time : c.times) due.take(time);
        EXPECT_EQ(due.get(), c.earliest);
    }
    using TimePoint = std::chrono::steady_clock::time_point;
    const TimePoint at{std::chrono::seconds(5)};
    EarliestDue<TimePoint> points;
    points.take(at + std::chrono::seconds(1)).take(std::nullopt).take(at);
    EXPECT_EQ(points.get(), at) << "any ordered time";
}

TEST(EarliestDue, AnUnsignedTimePastTheSignedRangeIsTheLatestSignedTime) {
    const std::pair<std::optional<std::uint64_t>, std::optional<std::int64_t>> cases[] = {
        {std::nullopt, std::nullopt},
        {0, 0},
        {1'000'000, 1'000'000},
        {std::uint64_t(kLatest) - 1, kLatest - 1},
        {std::uint64_t(kLatest), kLatest},
        {std::uint64_t(kLatest) + 1, kLatest},
        {std::numeric_limits<std::uint64_t>::max(), kLatest},
    };
    for (const auto& [unsignedUs, signedUs] : cases) {
        SCOPED_TRACE(unsignedUs ? std::to_string(*unsignedUs) : "none");
        EXPECT_EQ(signedDueUs(unsignedUs), signedUs);
    }
    static_assert(*signedDueUs(std::numeric_limits<std::uint64_t>::max()) == kLatest);
    EarliestDue<std::int64_t> due;
    due.take(signedDueUs(std::numeric_limits<std::uint64_t>::max())).take(signedDueUs(std::nullopt));
    EXPECT_EQ(due.get(), kLatest) << "never a wrapped, negative time that would be due at once";
}

}  // namespace
