/*
 * Runs an Asio io_context on the thread that calls run() and feeds it tasks, timers and shutdown
 * steps from other threads. Work crosses threads by being posted to the context; the maps of
 * timers and quit steps are shared under their own mutexes, while timer objects are armed and
 * cancelled on the loop thread. quit() posts the shutdown, which starts the registered steps and
 * stops the context when they have reported or the grace timer fires. Handles share a small locked
 * state that outlives the loop, so a late post is turned down instead of reaching a destroyed
 * context.
 */
#include "web/EventLoop.h"

#include "foundation/Asio.h"
#include "foundation/NXLogging.h"
#include "foundation/ThreadSignalStack.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace web {

namespace {
// Not owned; the destructor of the loop stored here clears it.
std::atomic<EventLoop*> gMainLoop{nullptr};

// Keeps a task's exception from unwinding into the caller, so code after the call, such as the
// remaining quit steps, still runs.
void runGuarded(const std::function<void()>& task, const char* what) {
    try {
        task();
    } catch (const std::exception& e) {
        NXLOG_ERROR().event("web.loop.task_failed").errorMessage(e.what()).kv("what", what).message(
            "Event loop task failed");
    } catch (...) {
        NXLOG_ERROR().event("web.loop.task_failed").kv("what", what).message("Event loop task failed");
    }
}
} // namespace

struct LoopHandle::State {
    // Guards `io`, held over each post: the loop's destruction cannot clear it during one.
    std::mutex mutex;
    boost::asio::io_context* io = nullptr; // null once the loop is destroyed
};

// True means queued, not finished. The task is not wrapped in runGuarded, so what it throws is
// caught in run().
bool LoopHandle::post(std::function<void()> task) const {
    if (!state_)
        return false;
    std::lock_guard lock(state_->mutex);
    if (!state_->io)
        return false;
    // Asio's post never runs the task inside this call, so a task that posts through the same
    // handle cannot deadlock on the mutex held here.
    boost::asio::post(*state_->io, std::move(task));
    return true;
}

struct EventLoop::Impl {
    // Declared before the timers, so it is destroyed after them; an Asio timer must not outlive
    // its context.
    boost::asio::io_context io{1};
    std::shared_ptr<LoopHandle::State> handleState = std::make_shared<LoopHandle::State>();
    // The default id matches no running thread, so isInLoopThread() is false outside run().
    std::atomic<std::thread::id> loopThread{};
    std::atomic<bool> running{false};
    std::atomic<bool> quitRequested{false};
    std::atomic<TimerId> nextTimer{1};

    struct Timer {
        // Shared with the pending wait, so erasing the map entry on another thread does not
        // destroy a timer still in use.
        std::shared_ptr<boost::asio::steady_timer> timer;
        std::chrono::milliseconds interval{0}; // 0 for one-shot
        Task task;
    };
    // Guards `timers`; a leaf lock.
    std::mutex timersMutex;
    std::unordered_map<TimerId, Timer> timers;

    // Guards the quit steps below.
    std::mutex quitMutex;
    std::uint64_t nextQuitStep = 1;
    // Ordered by id, so the steps start in the order they were registered.
    std::map<std::uint64_t, QuitStep> quitSteps;
    bool quitStarted = false; // loop thread only

    // Waits for one expiry; a repeating timer calls this again for each round. Runs on the loop
    // thread.
    void arm(TimerId id, std::shared_ptr<boost::asio::steady_timer> timer) {
        timer->async_wait([this, id, timer](const boost::system::error_code& ec) {
            if (ec)
                return;
            // Copied out so that the task runs without timersMutex, which runAfter and cancelTimer
            // take when the task calls them.
            Task task;
            std::chrono::milliseconds interval{0};
            {
                std::lock_guard lock(timersMutex);
                const auto it = timers.find(id);
                // Cancelling cannot recall a completion that is already queued, so the map entry
                // decides whether the task still runs.
                if (it == timers.end())
                    return;
                task = it->second.task;
                interval = it->second.interval;
                if (interval.count() == 0)
                    timers.erase(it);
            }
            if (interval.count() > 0) {
                // Fixed rate: the next expiry follows the previous one, not the end of this task; after a
                // stall the timer resumes from now instead of firing a burst to catch up.
                auto next = timer->expiry() + interval;
                const auto now = boost::asio::steady_timer::clock_type::now();
                // With a 100 ms interval and an expiry at 1000, a callback at 1030 sets 1100; one
                // delayed until 1250 sets 1350.
                if (next < now)
                    next = now + interval;
                timer->expires_at(next);
                // Armed before the task runs, so the task can cancel its own timer and the posted
                // cancel finds this wait.
                arm(id, timer);
            }
            runGuarded(task, "timer");
        });
    }

    TimerId addTimer(std::chrono::milliseconds delay, std::chrono::milliseconds interval, Task task) {
        const TimerId id = nextTimer.fetch_add(1);
        auto timer = std::make_shared<boost::asio::steady_timer>(io);
        {
            std::lock_guard lock(timersMutex);
            timers.emplace(id, Timer{timer, interval, std::move(task)});
        }
        // Asio timers are not thread-safe, so arming happens on the loop thread. The delay counts
        // from when this function runs: a timer added before run() starts counting only once the
        // loop does.
        boost::asio::post(io, [this, id, timer, delay] {
            {
                std::lock_guard lock(timersMutex);
                if (!timers.contains(id))
                    return; // cancelled before it was armed
            }
            timer->expires_after(delay);
            arm(id, timer);
        });
        return id;
    }

    void beginQuit() {
        if (quitStarted)
            return;
        quitStarted = true;
        std::vector<QuitStep> steps;
        {
            std::lock_guard lock(quitMutex);
            // Copied so that steps run without quitMutex and may call removeQuitStep; removing a
            // step after this point no longer keeps it from running.
            for (auto& [id, step] : quitSteps)
                steps.push_back(step);
        }
        // The extra count belongs to this function and is given back at its end. With two steps it
        // starts at 3, so steps that report at once cannot stop the loop before the others have
        // started.
        auto remaining = std::make_shared<std::atomic<std::size_t>>(steps.size() + 1);
        auto stopped = std::make_shared<std::atomic<bool>>(false);
        auto stopLoop = [this, stopped] {
            if (!stopped->exchange(true))
                io.stop();
        };
        // Each step must call this once, since calls are only counted. A step that throws before
        // reporting leaves its count open, and the grace timer then ends the loop.
        auto oneDone = [this, remaining, stopLoop] {
            if (remaining->fetch_sub(1) == 1)
                boost::asio::post(io, stopLoop);
        };
        auto grace = std::make_shared<boost::asio::steady_timer>(io, kQuitGrace);
        // The handler holds the timer itself, because destroying a timer cancels its wait.
        grace->async_wait([grace, stopLoop](const boost::system::error_code& ec) {
            if (!ec)
                stopLoop();
        });
        for (auto& step : steps)
            runGuarded([&] { step(oneDone); }, "quit step");
        oneDone();
    }
};

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) { impl_->handleState->io = &impl_->io; }

EventLoop::~EventLoop() {
    EventLoop* self = this;
    // Clears the main loop only if it is this one; a different loop set since stays.
    gMainLoop.compare_exchange_strong(self, nullptr);
    std::lock_guard lock(impl_->handleState->mutex);
    impl_->handleState->io = nullptr;
}

LoopHandle EventLoop::handle() const {
    LoopHandle handle;
    handle.state_ = impl_->handleState;
    return handle;
}

void EventLoop::run() {
    // The flag is never reset, so a loop that has been asked to quit cannot be run again.
    if (impl_->quitRequested.load())
        return;
    // The HTTP and WebSocket callbacks run here, on whichever thread calls run().
    ThreadSignalStack signalStack;
    impl_->loopThread.store(std::this_thread::get_id());
    impl_->running.store(true);
    // Without this guard io.run() would return as soon as nothing is queued or pending.
    auto guard = boost::asio::make_work_guard(impl_->io);
    // quit() may have come between the check above and now: its posted step still runs.
    while (!impl_->io.stopped()) {
        try {
            // An exception from a handler leaves io.run() without stopping the context, so the
            // surrounding loop can simply enter it again.
            impl_->io.run();
        } catch (const std::exception& e) {
            NXLOG_ERROR().event("web.loop.handler_failed").errorMessage(e.what()).message(
                "Event loop handler failed");
        } catch (...) {
            NXLOG_ERROR().event("web.loop.handler_failed").message("Event loop handler failed");
        }
    }
    impl_->running.store(false);
    impl_->loopThread.store(std::thread::id{});
}

void EventLoop::quit() {
    if (impl_->quitRequested.exchange(true))
        return;
    boost::asio::post(impl_->io, [this] { impl_->beginQuit(); });
}

bool EventLoop::isInLoopThread() const { return impl_->loopThread.load() == std::this_thread::get_id(); }
bool EventLoop::isRunning() const { return impl_->running.load(); }
bool EventLoop::quitRequested() const { return impl_->quitRequested.load(); }

void EventLoop::runInLoop(Task task) {
    if (isInLoopThread())
        runGuarded(task, "runInLoop");
    else
        queueInLoop(std::move(task));
}

void EventLoop::queueInLoop(Task task) {
    boost::asio::post(impl_->io, [task = std::move(task)] { runGuarded(task, "queueInLoop"); });
}

TimerId EventLoop::runAfter(std::chrono::milliseconds delay, Task task) {
    return impl_->addTimer(delay, std::chrono::milliseconds{0}, std::move(task));
}

TimerId EventLoop::runEvery(std::chrono::milliseconds interval, Task task) {
    // An interval of 0 marks a one-shot timer in the map, so it is raised to 1 ms.
    if (interval.count() <= 0)
        interval = std::chrono::milliseconds{1};
    return impl_->addTimer(interval, interval, std::move(task));
}

void EventLoop::cancelTimer(TimerId id) {
    std::shared_ptr<boost::asio::steady_timer> timer;
    {
        std::lock_guard lock(impl_->timersMutex);
        const auto it = impl_->timers.find(id);
        if (it == impl_->timers.end())
            return;
        timer = it->second.timer;
        impl_->timers.erase(it);
    }
    // Erasing the entry already keeps later expiries from running the task; this ends the pending
    // wait early, on the thread that owns the timer.
    boost::asio::post(impl_->io, [timer] { timer->cancel(); });
}

std::uint64_t EventLoop::addQuitStep(QuitStep step) {
    std::lock_guard lock(impl_->quitMutex);
    const auto id = impl_->nextQuitStep++;
    impl_->quitSteps.emplace(id, std::move(step));
    return id;
}

void EventLoop::removeQuitStep(std::uint64_t id) {
    std::lock_guard lock(impl_->quitMutex);
    impl_->quitSteps.erase(id);
}

EventLoop* EventLoop::main() { return gMainLoop.load(); }
void EventLoop::setMain(EventLoop* loop) { gMainLoop.store(loop); }

boost::asio::io_context& EventLoop::context() { return impl_->io; }

} // namespace web
