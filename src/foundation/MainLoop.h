#pragma once
#include <condition_variable>
#include <mutex>

// The one main loop of a server program: the main thread blocks in run() until some thread calls quit().
// The bootstrap only knows this interface; the web area's event loop implements it once the HTTP server
// runs, and BlockingMainLoop serves a process that has no event loop of its own.
class MainLoop {
public:
    virtual ~MainLoop() = default;
    // Blocks the calling thread until quit() is called (returns at once if it already was).
    virtual void run() = 0;
    // Callable from any thread, also before run() and more than once.
    virtual void quit() = 0;
};

class BlockingMainLoop final : public MainLoop {
public:
    void run() override {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return quit_; });
    }
    void quit() override {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        cv_.notify_all();
    }

private:
    // Guards `quit_` (with `cv_`); a leaf lock.
    std::mutex mutex_;
    std::condition_variable cv_;
    bool quit_ = false;
};
