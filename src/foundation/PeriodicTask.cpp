#include "foundation/PeriodicTask.h"

#include <pthread.h>

#include <exception>
#include <utility>

#include "foundation/NXLogging.h"
#include "foundation/ThreadSignalStack.h"

PeriodicTask::PeriodicTask(std::function<void()> callback, Config config, std::string name)
    : callback_(std::move(callback)), config_(config), name_(std::move(name)) {}

PeriodicTask::~PeriodicTask() { stop(); }

void PeriodicTask::start() {
    std::lock_guard lifecycle(lifecycleMutex_);
    if (running_.exchange(true)) {
        return;
    }
    try {
        worker_ = std::thread([this] {
            ThreadSignalStack signalStack;
            // The system keeps 15 bytes of a thread name; the start of the task's name tells it apart.
            if (!name_.empty())
                pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
            runLoop();
        });
    } catch (...) {
        running_.store(false);
        throw;
    }
}

void PeriodicTask::stop() {
    // A stop that overtook a start between its flag and its thread would leave the thread unjoined,
    // and the next start would then replace a joinable thread.
    std::lock_guard lifecycle(lifecycleMutex_);
    bool wasRunning = false;
    {
        // Cleared under the mutex: the worker checks the flag under the same mutex before each wait, so
        // a stop can never fall between that check and the wait.
        std::lock_guard lock(mutex_);
        wasRunning = running_.exchange(false);
    }
    if (!wasRunning) {
        return;
    }
    wakeup_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
}

void PeriodicTask::runOnce() {
    try {
        if (callback_) {
            callback_();
        }
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).kv("task", name_).message("PeriodicTask: tick error");
    } catch (...) {
        NXLOG_ERROR().kv("task", name_).message("PeriodicTask: tick error (unknown exception)");
    }
}

void PeriodicTask::runLoop() {
    if (!running_.load()) {
        return;
    }
    while (true) {
        runOnce();
        std::unique_lock lock(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + config_.interval;
        while (running_.load() && std::chrono::steady_clock::now() < deadline) {
            wakeup_.wait_until(lock, deadline);
        }
        if (!running_.load()) {
            return;
        }
    }
}
