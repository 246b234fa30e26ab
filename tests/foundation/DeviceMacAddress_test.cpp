#include "foundation/DeviceMacAddress.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/CapturedLog.h"
#include "foundation/NXSystemTimeInterface.h"
#include "support/Eventually.h"

using namespace std::chrono_literals;
using korvtest::eventually;

namespace {

// Each test starts and ends without a resolver and with an empty cache, on a manual clock.
class DeviceMacAddressTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(NXSystemTimeInterface::getInstance(), &time_) << "another time source is registered";
        DeviceMacAddress::setResolverOverride({});
    }
    void TearDown() override { DeviceMacAddress::setResolverOverride({}); }

    void advance(std::chrono::seconds step) { time_.advance(step); }

    NXManualSystemTime time_{0, 1'000'000'000};
};

} // namespace

TEST(DeviceMacAddressText, ValidationAndNormalisation) {
    for (const char* valid : {"00:1a:2B:3c:4D:5e", "AA:BB:CC:DD:EE:FF", "00:00:00:00:00:01"}) {
        EXPECT_TRUE(DeviceMacAddress::isValid(valid)) << valid;
    }
    for (const char* invalid : {"00:00:00:00:00:00", "00-1A-2B-3C-4D-5E", "0:1A:2B:3C:4D:5E", "00:1A:2B:3C:4D:5E:",
                                " 00:1A:2B:3C:4D:5E", "00:1A:2B:3C:4D:5E ", "00:1A:2B:3C:4D", "00:1A:2B:3C:4D:5E:6F",
                                "", "0g:1A:2B:3C:4D:5E", "001A:2B:3C:4D:5E:"}) {
        EXPECT_FALSE(DeviceMacAddress::isValid(invalid)) << "'" << invalid << "'";
        EXPECT_FALSE(DeviceMacAddress::normalize(invalid).has_value()) << "'" << invalid << "'";
    }
    EXPECT_EQ(DeviceMacAddress::normalize("00:1a:2b:3c:4d:5e"), "00:1A:2B:3C:4D:5E");
}

TEST_F(DeviceMacAddressTest, MissIsCachedForThirtySeconds) {
    std::atomic<int> calls{0};
    DeviceMacAddress::setResolverOverride([&](const std::string&) -> std::optional<std::string> {
        ++calls;
        return std::nullopt;
    });
    EXPECT_FALSE(DeviceMacAddress::lookupCached("10.0.0.7").has_value());
    ASSERT_TRUE(eventually([&] { return calls.load() == 1 && DeviceMacAddress::queuedForTesting() == 0; }));
    advance(29s);
    EXPECT_FALSE(DeviceMacAddress::lookupCached("10.0.0.7").has_value());
    EXPECT_EQ(DeviceMacAddress::queuedForTesting(), 0u) << "a fresh miss is not resolved again";
    EXPECT_EQ(calls.load(), 1);
    advance(2s);
    EXPECT_FALSE(DeviceMacAddress::lookupCached("10.0.0.7").has_value());
    EXPECT_TRUE(eventually([&] { return calls.load() == 2; }));
}

TEST_F(DeviceMacAddressTest, FoundAddressIsCachedForFiveMinutesThenRefreshed) {
    std::atomic<int> calls{0};
    DeviceMacAddress::setResolverOverride([&](const std::string& ip) -> std::optional<std::string> {
        ++calls;
        return ip == "10.0.0.7" ? std::optional<std::string>("AA:BB:CC:DD:EE:FF") : std::nullopt;
    });
    EXPECT_FALSE(DeviceMacAddress::lookupCached("10.0.0.7").has_value()) << "never waits for the resolver";
    ASSERT_TRUE(eventually([] { return DeviceMacAddress::lookupCached("10.0.0.7").has_value(); }));
    advance(299s);
    EXPECT_EQ(DeviceMacAddress::lookupCached("10.0.0.7"), "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(calls.load(), 1);
    advance(2s);
    EXPECT_EQ(DeviceMacAddress::lookupCached("10.0.0.7"), "AA:BB:CC:DD:EE:FF") << "a stale answer while refreshing";
    EXPECT_TRUE(eventually([&] { return calls.load() == 2; }));
    EXPECT_EQ(DeviceMacAddress::resolveForIp("10.0.0.7"), "AA:BB:CC:DD:EE:FF");
}

TEST_F(DeviceMacAddressTest, InvalidAddressesTouchNothing) {
    std::atomic<int> calls{0};
    DeviceMacAddress::setResolverOverride([&](const std::string&) -> std::optional<std::string> {
        ++calls;
        return "AA:BB:CC:DD:EE:FF";
    });
    for (const char* ip : {"10.0.0", "localhost", "", "10.0.0.256", "::1"}) {
        EXPECT_FALSE(DeviceMacAddress::lookupCached(ip).has_value()) << ip;
        EXPECT_FALSE(DeviceMacAddress::resolveForIp(ip).has_value()) << ip;
    }
    EXPECT_EQ(DeviceMacAddress::queuedForTesting(), 0u);
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(DeviceMacAddress::cacheSizeForTesting(), 0u);
}

TEST_F(DeviceMacAddressTest, AnswerComputedBeforeAClearIsDiscarded) {
    std::mutex mutex;
    std::condition_variable cv;
    bool inside = false;
    bool release = false;
    std::atomic<int> calls{0};
    DeviceMacAddress::setResolverOverride([&](const std::string&) -> std::optional<std::string> {
        const int call = ++calls;
        if (call == 1) {
            std::unique_lock lock(mutex);
            inside = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        }
        return "AA:BB:CC:DD:EE:0" + std::to_string(call);
    });
    EXPECT_FALSE(DeviceMacAddress::lookupCached("10.0.0.9").has_value());
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return inside; }));
    }
    DeviceMacAddress::clearResolveCache();
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    std::this_thread::sleep_for(30ms); // a window for the old answer to be (wrongly) stored
    EXPECT_FALSE(DeviceMacAddress::lookupCached("10.0.0.9").has_value()) << "the old answer was not stored";
    EXPECT_TRUE(eventually([] { return DeviceMacAddress::lookupCached("10.0.0.9") == "AA:BB:CC:DD:EE:02"; }));
}

TEST_F(DeviceMacAddressTest, ThrowingResolverIsLoggedAndCountsAsAMiss) {
    CapturedLog log;
    std::atomic<int> calls{0};
    DeviceMacAddress::setResolverOverride([&](const std::string&) -> std::optional<std::string> {
        ++calls;
        throw std::runtime_error("scene not loaded");
    });
    EXPECT_FALSE(DeviceMacAddress::resolveForIp("10.0.0.5").has_value());
    EXPECT_FALSE(DeviceMacAddress::lookupCached("10.0.0.6").has_value());
    const auto failures = [&] {
        int count = 0;
        for (const std::string& line : log.lines()) {
            if (line.find("foundation.mac_resolver.failed") != std::string::npos &&
                line.find("scene not loaded") != std::string::npos) {
                ++count;
            }
        }
        return count;
    };
    ASSERT_TRUE(eventually([&] { return failures() == 2 && DeviceMacAddress::queuedForTesting() == 0; }));
    EXPECT_FALSE(DeviceMacAddress::resolveForIp("10.0.0.5").has_value());
    EXPECT_EQ(calls.load(), 2) << "the failure is cached like a miss";
    EXPECT_EQ(failures(), 2);
}

TEST_F(DeviceMacAddressTest, CacheIsBounded) {
    DeviceMacAddress::setResolverOverride(
        [](const std::string&) -> std::optional<std::string> { return "AA:BB:CC:DD:EE:FF"; });
    const std::size_t total = DeviceMacAddress::kMaxCacheEntries + 500;
    for (std::size_t i = 0; i < total; ++i) {
        const std::string ip = "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 0xFF) + "." +
                               std::to_string(i & 0xFF);
        ASSERT_EQ(DeviceMacAddress::resolveForIp(ip), "AA:BB:CC:DD:EE:FF") << ip;
        if (i % 7 == 0) time_.advance(1ms);
    }
    EXPECT_EQ(DeviceMacAddress::cacheSizeForTesting(), DeviceMacAddress::kMaxCacheEntries);
    // The entries closest to expiry went first: the newest address is still there, the oldest is not.
    const std::size_t last = total - 1;
    const std::string newest = "10." + std::to_string(last >> 16) + "." + std::to_string((last >> 8) & 0xFF) + "." +
                               std::to_string(last & 0xFF);
    EXPECT_EQ(DeviceMacAddress::lookupCached(newest), "AA:BB:CC:DD:EE:FF");
    EXPECT_FALSE(DeviceMacAddress::lookupCached("10.0.0.0").has_value());
}

TEST_F(DeviceMacAddressTest, ShutdownStopsBackgroundWorkForGood) {
    // Shutdown is one-way for the process, so it runs in a child process of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atomic<int> calls{0};
            DeviceMacAddress::setResolverOverride([&](const std::string&) -> std::optional<std::string> {
                ++calls;
                return "AA:BB:CC:DD:EE:FF";
            });
            DeviceMacAddress::shutdown();
            DeviceMacAddress::lookupCached("10.0.0.1");
            std::this_thread::sleep_for(50ms);
            if (calls.load() != 0) std::exit(2);
            if (DeviceMacAddress::resolveForIp("10.0.0.1") != "AA:BB:CC:DD:EE:FF" || calls.load() != 1) std::exit(3);
            if (DeviceMacAddress::lookupCached("10.0.0.1") != "AA:BB:CC:DD:EE:FF") std::exit(4);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
