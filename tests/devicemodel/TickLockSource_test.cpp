/*
 * Checks that asking for the tick lock again on the thread that holds it gives a lock owning
 * nothing, while another thread waits until the holder lets go.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/NullNetworkManagers.h"

namespace {

TEST(TickLockSource, AHolderGetsAnEmptyLockOthersWait) {
    NullNetworkManagers network;
    TickLock outer = network.lockTickExecution();
    ASSERT_TRUE(outer.owns_lock());
    {
        const TickLock inner = network.lockTickExecution();  // would deadlock on a second take
        EXPECT_FALSE(inner.owns_lock());
    }
    EXPECT_TRUE(network.mutex.isHeldByCurrentThread()) << "releasing the empty lock keeps the outer one";

    bool otherGotIt = false;
    std::thread other([&] {
        const TickLock lock = network.lockTickExecution();
        otherGotIt = lock.owns_lock();
    });
    // Gives the other thread time to reach the lock and wait there; arriving later, it would find
    // the lock free and still pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    outer.unlock();
    other.join();
    EXPECT_TRUE(otherGotIt);
}

}  // namespace
