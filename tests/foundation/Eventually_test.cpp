// The tests' own event wait (tests/support/Eventually.h): a long wait on a condition that costs spends at
// most about half its time checking.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/Eventually.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Eventually, ACostlyConditionIsCheckedAtMostHalfTheTime) {
    // Each check takes 50 ms, as a request through a child program under the sanitizers does.
    Clock::duration checking{};
    Clock::duration lastCheck{};
    int checks = 0;
    const auto started = Clock::now();
    const bool held = korvtest::eventually(
        [&] {
            const auto at = Clock::now();
            std::this_thread::sleep_for(50ms);
            lastCheck = Clock::now() - at;
            checking += lastCheck;
            ++checks;
            return false;
        },
        1500ms);
    const auto waited = Clock::now() - started;
    EXPECT_FALSE(held);
    EXPECT_GE(checks, 2);
    // Every failed check is followed by a pause at least as long as it took; only the last one is not.
    EXPECT_LE(checking, (waited + lastCheck) / 2) << checks << " checks";
}

} // namespace
