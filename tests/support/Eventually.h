// Timing in tests (the rule is in tests/README.md): wait for something another thread or process does,
// and put wall-clock bounds on what must end at a deadline or at once (test pacing only: the steady
// clock, polled).
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace korvtest {

// The longest pause between two checks of `eventually` without a poll of its own, after a check that cost
// next to nothing.
inline constexpr std::chrono::milliseconds kLongestPoll{20};
// The longest pause after a check that itself took long (a request through a child process, a whole log
// read and parsed).
inline constexpr std::chrono::milliseconds kLongestCostlyPoll{1000};

// True as soon as `condition()` holds; false if it still fails at the deadline. Checked every `poll` when
// one is given. Without one, first after a millisecond, then at twice the pause after each failed check,
// up to kLongestPoll: a short wait still ends within a millisecond or two. And never sooner than the last
// check took (up to kLongestCostlyPoll): a long wait on a condition that costs (a request to a program, a
// database or a log read) spends at most about half its time checking, so that it does not keep a core
// busy while a loaded machine runs the program being waited on.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
                std::chrono::milliseconds poll = std::chrono::milliseconds(0)) {
    const bool growing = poll <= std::chrono::milliseconds(0);
    std::chrono::milliseconds pause = growing ? std::chrono::milliseconds(1) : poll;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto checked = std::chrono::steady_clock::now();
        if (checked >= deadline) break;
        if (condition()) return true;
        // Not rounded: a pause cut to whole milliseconds would be shorter than the check it follows.
        using Span = std::chrono::steady_clock::duration;
        const Span took = std::chrono::steady_clock::now() - checked;
        std::this_thread::sleep_for(growing ? std::max<Span>(pause, std::min<Span>(took, kLongestCostlyPoll)) : Span(pause));
        if (growing) pause = std::min(pause * 2, kLongestPoll);
    }
    return condition();
}

// True while thread `tid` of this process sleeps (blocked in a wait on a condition variable, a mutex or
// I/O), as /proc reports it: with eventually, a test waits until another thread has gone into the wait
// it is about to release. The thread names itself with ::gettid().
inline bool threadIsSleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

// What the live thread named NAME of this process is blocked in, as /proc reports it: the system call's
// number and its arguments ("running" while it runs; empty when there is no such thread). With
// eventually, a test sees a thread settle in an untimed wait instead of counting its wakes.
inline std::vector<std::string> blockedIn(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string taskName;
        if (!std::getline(comm, taskName) || taskName != name) continue;
        std::ifstream syscall(task.path() / "syscall");
        std::vector<std::string> fields;
        for (std::string field; syscall >> field;) fields.push_back(field);
        return fields;
    }
    return {};
}

// True when `call` (from blockedIn) is futex(2) without a time-out: a condition-variable wait that only a
// notification ends.
inline bool inUntimedFutexWait(const std::vector<std::string>& call) {
    return call.size() >= 5 && call[0] != "running" && std::stol(call[0]) == SYS_futex && call[4] == "0x0";
}

// A real-time bound only tells "ended at its deadline" (or "at once") from "hung". A busy 2-core CI
// machine running sanitizers may wake a thread seconds late, so a bound sits far from both.

// The bound for something that must end at `deadline`: five times the deadline and at least 5 s beyond
// it. The hang it catches must last longer than this.
constexpr std::chrono::milliseconds endsByDeadline(std::chrono::milliseconds deadline) {
    return std::max(deadline * 5, deadline + std::chrono::milliseconds(5000));
}

// The bound for something that must end at once (a refused connect, a cancel, a destructor) instead of
// waiting out a deadline; the deadline it must not wait for is then kLongDeadline or longer.
inline constexpr std::chrono::milliseconds kAtOnce{5000};
inline constexpr std::chrono::milliseconds kLongDeadline{30000};

// The steady-clock time since it was made or restarted.
class Stopwatch {
public:
    void restart() { start_ = std::chrono::steady_clock::now(); }
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

} // namespace korvtest
