#include "foundation/TickWake.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "ControllerTestSupport.h"
#include "artnet/ArtNetScheduler.h"
#include "devicemodel/TickMutex.h"

using namespace controllertest;

namespace {

// Installs a wake handler for one test that notes whether it was called.
struct WakeProbe {
    WakeProbe() : token(ks::tickwake::install([this] { woken.store(true); })) {}
    ~WakeProbe() { ks::tickwake::uninstall(token); }
    // Runs `work` on a thread of its own (as the tick thread when asked) and tells whether it woke the
    // tick thread.
    bool wakes(const std::function<void()>& work, bool onTickThread = false) {
        ks::tickwake::consume();
        woken.store(false);
        std::thread([&] {
            ks::tickwake::markTickThread(onTickThread);
            work();
        }).join();
        return woken.load() && ks::tickwake::pending();
    }
    std::atomic<bool> woken{false};
    int token;
};

// What another thread hands the tick over wakes it; the tick thread's own work does not (it plans its
// wait after the pass).
TEST(TickWake, WorkHandedOverByAnotherThreadWakesTheTick) {
    WakeProbe probe;
    TestClock clock;
    ArtNetScheduler scheduler(clock, nullptr);
    const std::array<uint8_t, 14> packet{'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x20, 0, 14, 0, 0};
    const auto recurring = scheduler.addRecurringBytes(1'000'000, packet, IPv4{}, nullptr);
    ASSERT_TRUE(recurring.has_value());
    TickMutex mutex;
    const std::pair<std::string, std::function<void()>> producers[] = {
        {"a change under the tick mutex", [&] { const std::lock_guard lock(mutex); }},
        {"a packet queued", [&] { ASSERT_TRUE(scheduler.addPacketAt(scheduler.now(), packet, IPv4(0x0A000009), nullptr, true)); }},
        {"a recurring packet queued", [&] { ASSERT_TRUE(scheduler.addRecurringBytes(500'000, packet, IPv4{}, nullptr)); }},
        {"a recurring packet made due", [&] { ASSERT_TRUE(scheduler.makeRecurringDueNow(*recurring)); }},
    };
    for (const auto& [name, work] : producers) {
        EXPECT_TRUE(probe.wakes(work)) << name;
        EXPECT_FALSE(probe.wakes(work, true)) << name << " on the tick thread";
    }
}

// A section that only reads what the tick keeps (the periodic refreshes) leaves the tick asleep; what it
// hands over after all still wakes it, and the next section that changes something wakes it again.
TEST(TickWake, AReadOnlySectionLeavesTheTickAsleep) {
    WakeProbe probe;
    TickMutex mutex;
    const auto readOnly = [&] {
        TickLock lock(mutex);
        lock.markReadOnly();
    };
    EXPECT_FALSE(probe.wakes(readOnly)) << "a read-only section";
    EXPECT_FALSE(probe.wakes([&] {
        const std::lock_guard lock(mutex);
        mutex.markReadOnly();
    })) << "a read-only section under a plain guard";
    EXPECT_TRUE(probe.wakes([&] {
        TickLock lock(mutex);
        lock.markReadOnly();
        ks::tickwake::request();
    })) << "a read-only section that hands work over";
    EXPECT_TRUE(probe.wakes([&] {
        readOnly();
        const std::lock_guard lock(mutex);
    })) << "a change after a read-only section";
}

}  // namespace
