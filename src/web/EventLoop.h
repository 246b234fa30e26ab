#pragma once
#include "foundation/MainLoop.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace web {

using TimerId = std::uint64_t;

// A copyable way for other threads to hand work to a loop that may already be gone: post() drops the task
// and returns false once the loop is destroyed.
class LoopHandle {
public:
    LoopHandle() = default;
    bool post(std::function<void()> task) const;
    struct State;

private:
    friend class EventLoop;
    std::shared_ptr<State> state_;
};

// The server's event loop: one thread (the one that calls run()) runs every HTTP and WebSocket callback,
// the functions queued here and the timers. Every member may be called from any thread.
//
// quit() asks the loop to stop: the shutdown steps registered with addQuitStep run on the loop thread (the
// HTTP server's step stops accepting and closes WebSocket sessions with 1001), then the loop stops once
// they report done or after a grace period, and run() returns. quit() before run() makes run() return at
// once.
class EventLoop final : public MainLoop {
public:
    using Task = std::function<void()>;
    // A shutdown step: gets a function to call (on any thread) once it is done.
    using QuitStep = std::function<void(std::function<void()> done)>;

    // Longest time quit() waits for its steps before it stops the loop anyway (longer than the HTTP
    // server's WebSocket close timeout, so that every session has reported its close by then).
    static constexpr std::chrono::milliseconds kQuitGrace{5000};

    EventLoop();
    ~EventLoop() override;
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    void run() override;
    void quit() override;

    bool isInLoopThread() const;
    bool isRunning() const;
    bool quitRequested() const;

    // Runs the task now when called on the loop thread, else queues it.
    void runInLoop(Task task);
    // Always queues the task; it runs after the current callback returns.
    void queueInLoop(Task task);

    // One-shot and repeating timers on the monotonic clock; the task runs on the loop thread. An exception
    // from a task is logged and the loop goes on.
    TimerId runAfter(std::chrono::milliseconds delay, Task task);
    TimerId runEvery(std::chrono::milliseconds interval, Task task);
    // Cancels a timer that has not fired (a repeating one stops). Unknown ids are ignored.
    void cancelTimer(TimerId id);

    // Registers a shutdown step (see quit()). Returns an id for removeQuitStep.
    std::uint64_t addQuitStep(QuitStep step);
    void removeQuitStep(std::uint64_t id);

    // The process's main loop, if one was made main (the bootstrap does; timers and tasks that belong on
    // the server's main event loop reach it here). Null when none is set.
    static EventLoop* main();
    static void setMain(EventLoop* loop);

    LoopHandle handle() const;

    // For the web area's own connections.
    boost::asio::io_context& context();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace web
