#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace ks {

// A small bounded pool for blocking work handed off by an event-loop thread. Tasks are sorted into kinds;
// each kind has its own worker threads and its own queue, so a kind that is full or slow never holds
// another's workers. A task that does not fit (all workers busy and the queue full) is refused at once.
//
// shutdown() refuses new tasks, takes every waiting task off the queue and calls its onDropped (on the
// calling thread), and raises the stop token of the running ones; waitIdle() then waits for them; the
// destructor shuts down and joins.
//
// Threads: every member may be called from any thread. One mutex guards the queues; it is never held while
// a task or onDropped runs.
class WorkerPool {
public:
    struct Kind {
        std::string name;
        std::size_t workers = 1;  // tasks running at once (at least 1)
        std::size_t queue = 0;    // tasks waiting behind them
    };
    using Task = std::function<void(std::stop_token)>;

    explicit WorkerPool(std::vector<Kind> kinds);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // False (nothing runs, onDropped is not called) when the kind is full, unknown or the pool is shut
    // down. onDropped runs instead of the task when shutdown() finds it still waiting.
    bool submit(std::size_t kind, Task task, std::function<void()> onDropped = {});

    void shutdown();
    // True once no task runs or waits (within the timeout).
    bool waitIdle(std::chrono::milliseconds timeout);
    // Shuts down and joins every worker.
    void join();

    std::size_t running(std::size_t kind) const;
    std::size_t waiting(std::size_t kind) const;

private:
    struct Item {
        Task task;
        std::function<void()> onDropped;
    };
    struct KindState {
        Kind limits;
        std::deque<Item> queue;
        std::size_t running = 0;
        std::condition_variable wake;
    };
    void work(std::size_t kind);

    // Guards `kinds_` (queues and running counts), `shutDown_` (with each kind's `wake` and `idle_`);
    // a task always runs with it released.
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::vector<std::unique_ptr<KindState>> kinds_;
    std::stop_source stop_;
    bool shutDown_ = false;
    std::vector<std::jthread> threads_;
};

} // namespace ks
