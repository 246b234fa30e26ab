#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace ks::process {

// True when a process with this id exists: kill(pid, 0) succeeds or fails with EPERM (another user's
// process). False for ids below 1.
bool isProcessAlive(long long pid);

// Watches the process that started us (the desktop application) on a thread of its own that the object
// owns: for parentPid >= 1 it checks every `interval` (first check one interval after construction) and
// runs `onParentGone` once, on that thread, when the process no longer exists or, if it was our actual
// parent at construction, when we have been handed to another parent; then the thread ends. For
// parentPid < 1 nothing is watched and no thread starts.
//
// stop() (and the destructor) ends the watch: it wakes the thread out of its wait at once and joins it.
// An `onParentGone` in progress then finds its stop token requested and is expected to return soon (it
// must not wait for the owner). stop() must not be called from `onParentGone` itself.
class ParentProcessWatch {
public:
    using Action = std::function<void(std::stop_token)>;

    ParentProcessWatch(long long parentPid, Action onParentGone, std::chrono::milliseconds interval);
    ~ParentProcessWatch();
    ParentProcessWatch(const ParentProcessWatch&) = delete;
    ParentProcessWatch& operator=(const ParentProcessWatch&) = delete;

    void stop();
    // A thread watches (it may have run its action already).
    bool watching() const { return thread_.joinable(); }

private:
    // Only the watch thread's wait on `wake_` (stop interrupts it); guards no data.
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;
};

} // namespace ks::process
