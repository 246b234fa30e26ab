/*
 * Ends a server run either through an ordered sequence of optional steps or by an immediate
 * process exit. The handler notes each step in one shared atomic before running it, so the forced
 * exit, called from another thread, can log where things stalled. The parent watch requests the
 * ordered path first and forces the exit when its wait runs out.
 */
#include "server/ShutdownActions.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/NXLogging.h"
#include "foundation/ShutdownSignalRelay.h"

namespace ks::server {

namespace {
std::atomic<const char*> currentShutdownStep{"signal"};
} // namespace

void noteShutdownStep(const char* step) { currentShutdownStep.store(step); }

std::function<void()> makeShutdownHandler(ShutdownHandlerSteps steps) {
    return [steps = std::move(steps)] {
        noteShutdownStep("wait for start-up");
        if (steps.waitForStartup) {
            steps.waitForStartup();
        }
        NXLOG_INFO().event("server.shutdown.signal").message("Received signal, saving state");
        noteShutdownStep("stop background tasks");
        if (steps.stopBackgroundTasks) {
            steps.stopBackgroundTasks();
        }
        noteShutdownStep("platform shutdown");
        if (steps.platformShutdown) {
            steps.platformShutdown();
        }
        noteShutdownStep("demo program");
        if (steps.shutdownDemoLifecycle) {
            steps.shutdownDemoLifecycle();
        }
        noteShutdownStep("save state");
        if (steps.saveServerState) {
            try {
                steps.saveServerState();
            } catch (const std::exception& e) {
                NXLOG_ERROR()
                    .event("server.shutdown.save_failed")
                    .errorMessage(e.what())
                    .message("Error saving state on shutdown");
            }
        }
        noteShutdownStep("stop runtime");
        if (steps.stopRuntime) {
            steps.stopRuntime();
        }
        NXLOG_INFO().event("server.shutdown.done").message("Goodbye");
        // Noted before the main loop is told to quit, so a hang in the later teardown is logged as
        // "after Goodbye" unless another step is noted.
        noteShutdownStep("after Goodbye");
        if (steps.quitMainLoop) {
            steps.quitMainLoop();
        }
    };
}

void exitAfterShutdownTimeout() {
    NXLOG_ERROR()
        .event("server.shutdown.timeout")
        .kv("step", currentShutdownStep.load())
        .message("Shutdown did not finish in time, exiting");
    std::_Exit(1);
}

void onParentGone(std::stop_token stop, std::chrono::milliseconds wait) {
    NXLOG_WARNING().event("server.parent.gone").message("Desktop app is gone, shutting down");
    // To the process: this thread blocks SIGTERM, as every thread but the signal relay's does.
    ks::process::ShutdownSignalRelay::requestShutdown();
    // Local and guarding no shared data: the condition variable needs a lock to wait on, and the
    // stop token does the waking.
    std::mutex mutex;
    std::condition_variable_any ended;
    std::unique_lock lock(mutex);
    // True as soon as stop is requested, even before the wait began; false once the full wait, 10
    // s by default, passes without it.
    if (ended.wait_for(lock, stop, wait, [&] { return stop.stop_requested(); })) {
        return;
    }
    exitAfterShutdownTimeout();
}

} // namespace ks::server
