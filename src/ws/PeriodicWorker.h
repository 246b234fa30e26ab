#pragma once
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "foundation/ThreadSignalStack.h"

namespace ks::ws::detail {

// The thread of a periodic publisher: runs `pass` every `interval`, counted from the start of each pass (so
// a pass that takes a while does not stretch the period: a push of a large network still leaves each
// second), or until stopped. A pass that took longer than its wait is followed by the next a tenth of an
// interval after its end, so an overrunning publisher still leaves the machine some time. The waits are condition-variable waits in real time on purpose: pushes go on while a demo venue
// has paused the process time source. stop() returns after the current pass; a second stop() returns at once.
//
// A paced pass (startPaced) says how long the worker may wait after it: a pass with nothing to do until
// something happens (a subscriber, say) waits longer or until wake(). A wake keeps the pace: the next
// pass runs where the plain loop would have run one, a whole number of intervals after the last pass.
class PeriodicWorker {
public:
    // The wait after a paced pass: empty waits for wake() alone.
    using Wait = std::optional<std::chrono::milliseconds>;

    PeriodicWorker() = default;
    ~PeriodicWorker() { stop(); }
    PeriodicWorker(const PeriodicWorker&) = delete;
    PeriodicWorker& operator=(const PeriodicWorker&) = delete;

    // `name`: the thread's name (the system keeps 15 bytes), so that its wakes can be told apart.
    void start(std::chrono::milliseconds interval, std::function<void()> pass, const char* name = nullptr)
    {
        startPaced(
            interval,
            [interval, pass = std::move(pass)]() -> Wait {
                pass();
                return interval;
            },
            name);
    }

    void startPaced(std::chrono::milliseconds interval, std::function<Wait()> pass, const char* name = nullptr)
    {
        std::lock_guard control(controlMutex_);
        {
            std::lock_guard lock(waitMutex_);
            if (running_)
                return;
            running_ = true;
        }
        thread_ = std::thread([this, interval, pass = std::move(pass), name] {
            ThreadSignalStack signalStack;
            if (name != nullptr)
                pthread_setname_np(pthread_self(), std::string(name).substr(0, 15).c_str());
            std::unique_lock lock(waitMutex_);
            while (running_) {
                woken_ = false;
                lock.unlock();
                const auto passStart = std::chrono::steady_clock::now();
                const Wait wait = pass();
                lock.lock();
                const auto passEnd = std::chrono::steady_clock::now();
                // The pace's origin: the pass's start, or a tenth of an interval after its end when it overran.
                const auto paceFrom = [&](std::chrono::milliseconds after) {
                    return std::max(passStart + after, passEnd + interval / 10) - after;
                };
                const auto origin = paceFrom(wait.value_or(interval));
                const auto stopOrWake = [this] { return !running_ || woken_; };
                if (wait) {
                    if (!wake_.wait_until(lock, origin + *wait, stopOrWake))
                        continue;
                } else {
                    wake_.wait(lock, stopOrWake);
                }
                if (!running_)
                    break;
                // Woken: on to the next point of the pace (never past the planned end).
                const auto base = paceFrom(interval);
                const auto since = std::chrono::steady_clock::now() - base;
                const auto periods = std::max<std::int64_t>(1, (since + interval - std::chrono::nanoseconds(1)) / interval);
                auto next = base + interval * periods;
                if (wait)
                    next = std::min(next, origin + *wait);
                wake_.wait_until(lock, next, [this] { return !running_; });
            }
        });
    }

    // Ends a paced wait at the next point of the pace (a pass running now is followed by one an interval
    // after it).
    void wake()
    {
        {
            std::lock_guard lock(waitMutex_);
            woken_ = true;
        }
        wake_.notify_all();
    }

    // The flag is cleared under the wait mutex, so the thread cannot miss the wake-up.
    void stop()
    {
        std::lock_guard control(controlMutex_);
        {
            std::lock_guard lock(waitMutex_);
            if (!running_)
                return;
            running_ = false;
        }
        wake_.notify_all();
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
            thread_.join();
        else if (thread_.joinable())
            thread_.detach();
    }

    bool running() const
    {
        std::lock_guard lock(waitMutex_);
        return running_;
    }

private:
    std::mutex controlMutex_; // serialises start and stop
    // Guards `running_` and `woken_`; `wake_` waits on it.
    mutable std::mutex waitMutex_;
    std::condition_variable wake_;
    bool running_ = false;
    bool woken_ = false;  // wake() since the current pass began
    std::thread thread_;
};

} // namespace ks::ws::detail
