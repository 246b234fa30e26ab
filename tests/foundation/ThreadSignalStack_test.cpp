#include <gtest/gtest.h>

#include <thread>

#include "foundation/ThreadSignalStack.h"

namespace {

stack_t currentSignalStack() {
    stack_t current{};
    EXPECT_EQ(::sigaltstack(nullptr, &current), 0);
    return current;
}

} // namespace

// A thread's stack while the object lives, nested ones included, and the one it had before afterwards (a
// sanitizer runtime frees its own at thread exit and must find it in place).
TEST(ThreadSignalStack, SetsTheThreadsStackAndPutsBackThePreviousOne) {
    std::thread([] {
        const stack_t before = currentSignalStack();
        {
            ThreadSignalStack outer;
            ASSERT_TRUE(outer.active());
            EXPECT_TRUE(ThreadSignalStack::threadHasOne());
            const stack_t mine = currentSignalStack();
            EXPECT_GE(mine.ss_size, ThreadSignalStack::kMinimumBytes);
            {
                ThreadSignalStack inner;
                ASSERT_TRUE(inner.active());
                EXPECT_NE(currentSignalStack().ss_sp, mine.ss_sp);
            }
            EXPECT_EQ(currentSignalStack().ss_sp, mine.ss_sp);
            // The stack is usable memory, end to end.
            volatile char* bytes = static_cast<char*>(mine.ss_sp);
            bytes[0] = 1;
            bytes[mine.ss_size - 1] = 1;
        }
        const stack_t after = currentSignalStack();
        EXPECT_EQ(after.ss_flags & SS_DISABLE, before.ss_flags & SS_DISABLE);
        if ((before.ss_flags & SS_DISABLE) == 0) {
            EXPECT_EQ(after.ss_sp, before.ss_sp);
        }
    }).join();
}
