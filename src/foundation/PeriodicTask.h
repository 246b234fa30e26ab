#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// Recurring background work on a worker thread of its own: the callback runs at once on start(), then
// again `interval` after each run has ended, until stop(). Runs never overlap and missed periods are not
// caught up. An exception from the callback is logged ("PeriodicTask: tick error") and the task goes on.
//
// start(), stop() and the destructor may be called from any thread except the worker itself (they join
// it); calls made at the same time take effect one after the other. stop() returns once the current run
// of the callback has finished; a stopped task can be started again. The callback runs without any lock
// of the task held. The worker thread carries the task's name (its first 15 bytes, as the system keeps
// them). All waiting uses the steady clock.
class PeriodicTask {
public:
    struct Config {
        // Pause between the end of one run and the start of the next; 0 or less runs back to back.
        std::chrono::milliseconds interval{0};
    };

    PeriodicTask(std::function<void()> callback, Config config, std::string name);
    ~PeriodicTask();

    PeriodicTask(const PeriodicTask&) = delete;
    PeriodicTask& operator=(const PeriodicTask&) = delete;
    PeriodicTask(PeriodicTask&&) = delete;
    PeriodicTask& operator=(PeriodicTask&&) = delete;

    // Starts the worker unless it already runs. Throws std::system_error when no thread can be created.
    void start();
    // Stops and joins the worker; does nothing on a task that is not running.
    void stop();

    const std::string& name() const { return name_; }

private:
    void runLoop();
    void runOnce();

    std::function<void()> callback_;
    Config config_;
    std::string name_;
    std::atomic<bool> running_{false};
    // Held for the whole of start() and stop(), the join included: the worker never takes it.
    std::mutex lifecycleMutex_;
    // Only the worker's wait on `wakeup_` between runs (stop interrupts it); the callback runs without it.
    std::mutex mutex_;
    std::condition_variable wakeup_;
    std::thread worker_;
};
