#pragma once
// The one-shot timer queue of the Sig-Net services: tasks with a due time, run from the owner's tick.
// Due times are monotonic microseconds of the time source given at construction.
//
// Threads: addTaskAt may be called from any thread. checkAndRun runs the due tasks on the caller's
// thread with no lock held, so a task may add tasks; those run at a later checkAndRun, never in the same
// round. An exception of a task is caught and logged; the other due tasks still run.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

class NXSystemTimeInterface;

namespace signet {

class Scheduler {
public:
    using Task = std::function<void()>;

    struct TaskEntry {
        std::uint64_t id = 0;
        Task task;
        std::int64_t dueTime = 0;  // monotonic microseconds
    };

    // `time` is not owned and must outlive the scheduler.
    explicit Scheduler(const NXSystemTimeInterface& time) : time_(&time) {}
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // The task's id (1, 2, ...); 0 for an empty task, which is not stored. There is no cancellation.
    std::uint64_t addTaskAt(std::int64_t dueTimeUs, Task task);
    // Runs every task due now (due time not later than now) in insertion order; returns how many ran.
    std::size_t checkAndRun();

    std::size_t pendingCount() const;
    // The earliest due time of the tasks waiting; nothing when none waits.
    std::optional<std::int64_t> nextDueTime() const;
    std::int64_t now() const;

private:
    const NXSystemTimeInterface* time_;
    mutable std::mutex mutex_;  // guards tasks_, nextTaskId_
    std::vector<TaskEntry> tasks_;
    std::uint64_t nextTaskId_ = 1;
};

}  // namespace signet
