/*
 * Carries a shutdown signal from the handler to an ordinary thread. The handler finds the relay
 * through a file-wide atomic pointer, sets a flag and writes to a pipe; the relay thread wakes,
 * reads the flag, starts the watchdog and then runs the callback. The destructor ends the same
 * thread over the same pipe with a second flag, so the pipe only says "look again" and the flags
 * say why.
 */
#include "foundation/ShutdownSignalRelay.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

#include "foundation/ThreadSignalStack.h"

namespace ks::process {

namespace {

// A signal handler gets no context argument, so it can reach the relay only through a global.
std::atomic<ShutdownSignalRelay*> activeRelay{nullptr};
static_assert(std::atomic<ShutdownSignalRelay*>::is_always_lock_free);
struct sigaction previousInt {};
struct sigaction previousTerm {};

extern "C" void relaySignal(int /*signal*/) {
    if (ShutdownSignalRelay* relay = activeRelay.load()) {
        relay->notifySignal();
    }
}

} // namespace

ShutdownSignalRelay::ShutdownSignalRelay(std::function<void()> onShutdown, Config config)
    : onShutdown_(std::move(onShutdown)), config_(std::move(config)) {
    int ends[2];
    // Non-blocking ends keep the handler's write from hanging on a full pipe and let the draining
    // read stop once the pipe is empty.
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_ = ends[0];
        wakeWrite_ = ends[1];
    }
    // Started after the pipe ends are set, because the new thread reads them without a lock.
    relayThread_ = std::thread([this] {
        ThreadSignalStack signalStack;
        // The one thread of a program that blocks them elsewhere (blockInThisThread) to take them.
        unblockInThisThread();
        pthread_setname_np(pthread_self(), "signal-relay");
        run();
    });
}

ShutdownSignalRelay::~ShutdownSignalRelay() {
    if (handlersInstalled_) {
        sigaction(SIGINT, &previousInt, nullptr);
        sigaction(SIGTERM, &previousTerm, nullptr);
        activeRelay.store(nullptr);
    }
    stopRequested_.store(true);
    wakeRelay();
    if (relayThread_.joinable()) {
        relayThread_.join();
    }
    if (wakeRead_ >= 0) close(wakeRead_);
    if (wakeWrite_ >= 0) close(wakeWrite_);
    {
        // Set under the mutex, so the change cannot fall between the watchdog's test of the flag
        // and its wait and go unnoticed.
        std::lock_guard lock(mutex_);
        watchdogDone_ = true;
    }
    wakeup_.notify_all();
    // The watchdog thread is only ever started by the relay thread, which has ended above.
    if (watchdogThread_.joinable()) {
        // Also waits for an onTimeout that is already running.
        watchdogThread_.join();
    }
}

void ShutdownSignalRelay::installSignalHandlers() {
    // Stored before the handlers go in, so the first signal already finds the relay.
    activeRelay.store(this);
    handlersInstalled_ = true;
    struct sigaction action {};
    action.sa_handler = relaySignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &previousInt);
    sigaction(SIGTERM, &action, &previousTerm);
}

namespace {

sigset_t shutdownSignals() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

void ShutdownSignalRelay::blockInThisThread() noexcept {
    const sigset_t set = shutdownSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ShutdownSignalRelay::unblockInThisThread() noexcept {
    const sigset_t set = shutdownSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void ShutdownSignalRelay::requestShutdown() noexcept { ::kill(::getpid(), SIGTERM); }

void ShutdownSignalRelay::notifySignal() noexcept {
    signalled_.store(true);
    wakeRelay();
}

void ShutdownSignalRelay::wakeRelay() noexcept {
    if (wakeWrite_ < 0) return;
    // A full pipe already holds a wake; the handler keeps the interrupted code's errno.
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(wakeWrite_, &byte, 1);
    errno = savedErrno;
}

void ShutdownSignalRelay::waitForWake() {
    if (wakeRead_ < 0) {
        if (config_.pollInterval.count() > 0) std::this_thread::sleep_for(config_.pollInterval);
        return;
    }
    pollfd wake{wakeRead_, POLLIN, 0};
    // SA_RESTART does not restart poll: a signal taken by this thread makes it return -1. That is
    // enough, since run() then tests the flag.
    if (poll(&wake, 1, -1) > 0) {
        char drained[64];
        while (read(wakeRead_, drained, sizeof drained) > 0) {
        }
    }
}

void ShutdownSignalRelay::run() {
    if (!signalled_.load()) {
        while (true) {
            if (stopRequested_.load()) {
                return;
            }
            waitForWake();
            // Tested before the next look at stopRequested_, so a signal noted by now still runs
            // the callback even when destruction has begun.
            if (signalled_.load()) {
                break;
            }
        }
    }
    // Started before the callback, so that a callback that hangs is timed too.
    watchdogThread_ = std::thread([this] {
        ThreadSignalStack signalStack;
        watchdog();
    });
    if (onShutdown_) {
        onShutdown_();
    }
}

void ShutdownSignalRelay::watchdog() {
    std::unique_lock lock(mutex_);
    // Fixed once, so spurious wakes do not lengthen the grace period.
    const auto deadline = std::chrono::steady_clock::now() + config_.gracePeriod;
    while (!watchdogDone_ && std::chrono::steady_clock::now() < deadline) {
        wakeup_.wait_until(lock, deadline);
    }
    if (watchdogDone_) {
        return;
    }
    lock.unlock();
    if (config_.onTimeout) {
        config_.onTimeout();
    }
}

} // namespace ks::process
