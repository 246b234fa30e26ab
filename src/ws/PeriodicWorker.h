#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "foundation/ThreadSignalStack.h"

namespace ks::ws::detail {

// The thread of a periodic publisher: runs `pass`, then waits `interval` from the end of the pass or until
// stopped. The waits are condition-variable waits in real time on purpose: pushes go on while a demo venue
// has paused the process time source. stop() returns after the current pass; a second stop() returns at once.
class PeriodicWorker {
public:
    PeriodicWorker() = default;
    ~PeriodicWorker() { stop(); }
    PeriodicWorker(const PeriodicWorker&) = delete;
    PeriodicWorker& operator=(const PeriodicWorker&) = delete;

    void start(std::chrono::milliseconds interval, std::function<void()> pass)
    {
        std::lock_guard control(controlMutex_);
        {
            std::lock_guard lock(waitMutex_);
            if (running_)
                return;
            running_ = true;
        }
        thread_ = std::thread([this, interval, pass = std::move(pass)] {
            ThreadSignalStack signalStack;
            std::unique_lock lock(waitMutex_);
            while (running_) {
                lock.unlock();
                pass();
                lock.lock();
                wake_.wait_for(lock, interval, [this] { return !running_; });
            }
        });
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
    mutable std::mutex waitMutex_;
    std::condition_variable wake_;
    bool running_ = false;
    std::thread thread_;
};

} // namespace ks::ws::detail
