// Waiting in tests for something another thread or process does: polls a condition until it holds or
// a timeout passes (test pacing only: the steady clock, polled).
#pragma once

#include <chrono>
#include <thread>

namespace korvtest {

// True as soon as `condition()` holds, checked every `poll`; false if it still fails at the deadline.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
                std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(poll);
    }
    return condition();
}

} // namespace korvtest
