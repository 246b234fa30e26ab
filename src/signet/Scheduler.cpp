/*
 * Keeps one-shot tasks in an unsorted list and runs those that are due when the owner calls
 * checkAndRun(). The mutex covers the list and the id counter, but never a running task.
 */
#include "signet/Scheduler.h"

#include <algorithm>
#include <exception>
#include <string>

#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"

namespace signet {

std::int64_t Scheduler::now() const { return time_->getMonotonicTimeInMicroseconds(); }

std::uint64_t Scheduler::addTaskAt(std::int64_t dueTimeUs, Task task) {
    if (!task) return 0;
    std::lock_guard lock(mutex_);
    const std::uint64_t id = nextTaskId_++;
    tasks_.push_back(TaskEntry{id, std::move(task), dueTimeUs});
    return id;
}

std::size_t Scheduler::pendingCount() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

// The list is in insertion order, not by time, so the minimum needs a full scan.
std::optional<std::int64_t> Scheduler::nextDueTime() const {
    std::lock_guard lock(mutex_);
    std::optional<std::int64_t> due;
    for (const TaskEntry& entry : tasks_) due = due ? std::min(*due, entry.dueTime) : entry.dueTime;
    return due;
}

// The clock is read once, so all entries are judged against the same instant. At time 10, due
// times 5, 20 and 7 move the first and third task out, and 20 slides to the front.
std::size_t Scheduler::checkAndRun() {
    const std::int64_t current = now();
    std::vector<Task> due;
    {
        std::lock_guard lock(mutex_);
        auto keep = tasks_.begin();
        for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
            if (it->dueTime <= current) {
                due.push_back(std::move(it->task));
            } else {
                // Skips moving an entry onto itself while nothing before it was taken out.
                if (keep != it) *keep = std::move(*it);
                ++keep;
            }
        }
        tasks_.erase(keep, tasks_.end());
    }
    for (Task& task : due) {
        try {
            task();
        } catch (const std::exception& e) {
            NXLOG_ERROR().event("signet.scheduler.task_failed").kv("error", e.what()).message("Sig-Net task failed");
        } catch (...) {
            NXLOG_ERROR().event("signet.scheduler.task_failed").message("Sig-Net task failed");
        }
    }
    // Tasks that threw are counted as well.
    return due.size();
}

}  // namespace signet
