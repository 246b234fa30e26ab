#include "foundation/WorkerPool.h"

#include "foundation/NXLogging.h"
#include "foundation/ThreadSignalStack.h"

#include <exception>

namespace ks {

WorkerPool::WorkerPool(std::vector<Kind> kinds) {
    for (auto& kind : kinds) {
        auto state = std::make_unique<KindState>();
        if (kind.workers == 0)
            kind.workers = 1;
        state->limits = std::move(kind);
        kinds_.push_back(std::move(state));
    }
    for (std::size_t k = 0; k < kinds_.size(); ++k)
        for (std::size_t i = 0; i < kinds_[k]->limits.workers; ++i)
            threads_.emplace_back([this, k] { work(k); });
}

WorkerPool::~WorkerPool() { join(); }

bool WorkerPool::submit(std::size_t kind, Task task, std::function<void()> onDropped) {
    std::lock_guard lock(mutex_);
    if (shutDown_ || kind >= kinds_.size())
        return false;
    auto& state = *kinds_[kind];
    // Free workers take queued items at once, so the room is workers + queue minus what is in hand.
    if (state.running + state.queue.size() >= state.limits.workers + state.limits.queue)
        return false;
    state.queue.push_back(Item{std::move(task), std::move(onDropped)});
    state.wake.notify_one();
    return true;
}

void WorkerPool::work(std::size_t kind) {
    ThreadSignalStack signalStack;
    auto& state = *kinds_[kind];
    std::unique_lock lock(mutex_);
    while (true) {
        state.wake.wait(lock, [&] { return shutDown_ || !state.queue.empty(); });
        if (state.queue.empty())
            return; // shut down
        Item item = std::move(state.queue.front());
        state.queue.pop_front();
        ++state.running;
        const auto token = stop_.get_token();
        lock.unlock();
        try {
            item.task(token);
        } catch (const std::exception& e) {
            NXLOG_ERROR().kv("kind", state.limits.name).errorMessage(e.what()).message("Worker task failed");
        } catch (...) {
            NXLOG_ERROR().kv("kind", state.limits.name).message("Worker task failed");
        }
        item = {};
        lock.lock();
        --state.running;
        idle_.notify_all();
    }
}

void WorkerPool::shutdown() {
    std::vector<Item> dropped;
    {
        std::lock_guard lock(mutex_);
        shutDown_ = true;
        for (auto& state : kinds_) {
            for (auto& item : state->queue)
                dropped.push_back(std::move(item));
            state->queue.clear();
            state->wake.notify_all();
        }
        idle_.notify_all();
    }
    stop_.request_stop();
    for (auto& item : dropped) {
        if (!item.onDropped)
            continue;
        try {
            item.onDropped();
        } catch (const std::exception& e) {
            NXLOG_ERROR().errorMessage(e.what()).message("Worker task drop failed");
        }
    }
}

bool WorkerPool::waitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [&] {
        for (const auto& state : kinds_)
            if (state->running != 0 || !state->queue.empty())
                return false;
        return true;
    });
}

void WorkerPool::join() {
    shutdown();
    for (auto& thread : threads_)
        if (thread.joinable())
            thread.join();
    threads_.clear();
}

std::size_t WorkerPool::running(std::size_t kind) const {
    std::lock_guard lock(mutex_);
    return kind < kinds_.size() ? kinds_[kind]->running : 0;
}

std::size_t WorkerPool::waiting(std::size_t kind) const {
    std::lock_guard lock(mutex_);
    return kind < kinds_.size() ? kinds_[kind]->queue.size() : 0;
}

} // namespace ks
