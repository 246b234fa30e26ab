#pragma once
#include <chrono>
#include <functional>
#include <stop_token>

// The three actions that end a server run: the shutdown handler run by the signal relay after SIGINT or
// SIGTERM, the timeout action of the relay's watchdog, and the action of the parent-process watch.
namespace ks::server {

// What the shutdown handler does besides logging, in this order; each step may be empty (a step whose
// service does not exist in this build or this run).
struct ShutdownHandlerSteps {
    // Blocks until start-up has finished (the server serves, or its run has ended): a signal during
    // start-up is handled once the start-up lines are written, so "Goodbye" stays the run's last line.
    std::function<void()> waitForStartup;
    // Stops the periodic probes, which would otherwise go on logging after "Goodbye".
    std::function<void()> stopBackgroundTasks;
    // The platform's own shutdown (the demo venue releases a paused tick thread and ends a running
    // reset), before the state is saved and the runtime stopped.
    std::function<void()> platformShutdown;
    std::function<void()> shutdownDemoLifecycle;
    // Saves the server state when a runtime runs; may throw, which is logged and does not stop the
    // shutdown.
    std::function<void()> saveServerState;
    // Stops the network runtime (through the rig runtime service in OnDemand mode).
    std::function<void()> stopRuntime;
    // Makes the main thread's blocking run return; callable from any thread.
    std::function<void()> quitMainLoop;
};

// Runs on the relay thread: waits for start-up, logs "Received signal, saving state", runs the steps, logs "Goodbye" before
// quitting the main loop.
std::function<void()> makeShutdownHandler(ShutdownHandlerSteps steps);

// Names the part of the shutdown now running (a literal: it is kept, not copied), which the forced exit
// below logs: a shutdown that ran out of time says where it was.
void noteShutdownStep(const char* step);

// Logs "Shutdown did not finish in time, exiting" (with the step last noted) and ends the process at once with status 1: no
// destructors, no exit handlers (the log file has every line already: each is written before the
// statement returns). A console nobody reads does not hold it up: the console log drops what the console
// will not take.
[[noreturn]] void exitAfterShutdownTimeout();

// Run by the parent watch when the desktop application is gone: logs "Desktop app is gone, shutting
// down", raises SIGTERM against this process (the relay then shuts down in order), and if the run has not
// ended `wait` later (the watch's owner requests `stop` when it has), ends the process as
// exitAfterShutdownTimeout does.
void onParentGone(std::stop_token stop, std::chrono::milliseconds wait = std::chrono::seconds(10));

} // namespace ks::server
