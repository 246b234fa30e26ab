#pragma once
#include <chrono>
#include <functional>

namespace ks::process {

// True when a process with this id exists: kill(pid, 0) succeeds or fails with EPERM (another user's
// process). False for ids below 1.
bool isProcessAlive(long long pid);

// Watches the process that started us (the desktop application). Never blocks: for parentPid >= 1 it
// starts a detached thread that checks every `interval` (first check one interval after the call) and
// runs `onParentGone` once, on that thread, when the process no longer exists or, if it was our actual
// parent at the time of the call, when we have been handed to another parent. For parentPid < 1 nothing
// is watched. The watch cannot be cancelled; `onParentGone` must be set and must do its own locking.
void watchParentProcess(long long parentPid, std::function<void()> onParentGone, std::chrono::milliseconds interval);

} // namespace ks::process
