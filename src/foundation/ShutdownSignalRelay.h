#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace ks::process {

// Turns SIGINT and SIGTERM into an orderly shutdown. The signal handler only sets a lock-free flag and
// writes one byte to the relay's wake pipe; the relay thread sleeps on that pipe (it does not wake while no
// signal comes) and runs the shutdown callback on an ordinary thread, where it may log, lock and join.
// When it notices the signal it also starts a watchdog that runs `onTimeout` unless the relay is destroyed
// within `gracePeriod`: the grace period covers everything from the signal until destruction.
//
// Signals and threads: the kernel hands a process's SIGINT or SIGTERM to any one thread that does not
// block it, and a thread inside a long uninterruptible call (a write or fsync on a busy disk) runs the
// handler only when the call returns, seconds later. A program therefore calls blockInThisThread first
// thing, before it starts any thread: every thread it starts then blocks both, and the relay thread alone
// takes them, at once, from its sleep. A signal that comes before the relay runs waits for it (the
// handlers are installed just after) and is not lost.
//
// Threads: the relay thread (named "signal-relay"; from construction until the callback returns or the
// relay is destroyed) runs the shutdown callback; the watchdog thread runs `onTimeout` without any lock
// held, so it may end the process. Only one relay at a time may have its handlers installed. Destroy the
// relay on a thread other than the relay thread (the destructor joins it; it waits for a running shutdown
// callback).
class ShutdownSignalRelay {
public:
    struct Config {
        // How often the relay thread looks at the flag when no wake pipe could be made; with the pipe
        // (the usual case) a signal wakes it at once and nothing else does.
        std::chrono::milliseconds pollInterval{20};
        std::chrono::milliseconds gracePeriod{10000}; // from noticing the signal to running onTimeout
        std::function<void()> onTimeout;              // may be empty
    };

    // Starts the relay thread; installs no handler yet. Throws std::system_error when no thread starts.
    ShutdownSignalRelay(std::function<void()> onShutdown, Config config);
    // Restores the previous SIGINT/SIGTERM actions (when installed), ends the relay thread, and ends the
    // watchdog without running onTimeout.
    ~ShutdownSignalRelay();

    ShutdownSignalRelay(const ShutdownSignalRelay&) = delete;
    ShutdownSignalRelay& operator=(const ShutdownSignalRelay&) = delete;
    ShutdownSignalRelay(ShutdownSignalRelay&&) = delete;
    ShutdownSignalRelay& operator=(ShutdownSignalRelay&&) = delete;

    // Makes this relay the receiver of SIGINT and SIGTERM (SA_RESTART, empty mask), saving the previous
    // actions for the destructor.
    void installSignalHandlers();

    // Called from the signal handler; async-signal-safe (one atomic store and one write to the wake pipe).
    void notifySignal() noexcept;

    // Blocks (unblocks) SIGINT and SIGTERM in the calling thread and the threads it starts afterwards.
    static void blockInThisThread() noexcept;
    static void unblockInThisThread() noexcept;
    // Sends SIGTERM to the process (not to the calling thread, which blocks it), as `kill` does.
    static void requestShutdown() noexcept;

private:
    void run();
    void watchdog();
    void wakeRelay() noexcept;
    // Sleeps until the wake pipe is written to (or, without a pipe, for one poll interval).
    void waitForWake();

    std::function<void()> onShutdown_;
    Config config_;
    std::atomic<bool> signalled_{false};
    std::atomic<bool> stopRequested_{false};
    bool handlersInstalled_ = false;
    int wakeRead_ = -1;  // the wake pipe (both ends non-blocking); -1 when none could be made
    int wakeWrite_ = -1;
    // Guards `watchdogDone_` (with `wakeup_`); a leaf lock, held only to set or wait on the flag.
    std::mutex mutex_;
    std::condition_variable wakeup_;
    bool watchdogDone_ = false;
    std::thread watchdogThread_;
    std::thread relayThread_;

    static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");
};

} // namespace ks::process
