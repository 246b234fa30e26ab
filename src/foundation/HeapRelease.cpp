#include "foundation/HeapRelease.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <malloc.h>
#include <pthread.h>

namespace ks::heap {
namespace {

class Releaser {
public:
    void note(std::size_t bytes) {
        if (bytes == 0) return;
        {
            std::lock_guard lock(mutex_);
            pending_ += bytes;
            if (pending_ < kReleaseAfterBytes) return;
            if (!thread_.joinable()) {
                thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
            }
        }
        wake_.notify_one();
    }
    std::uint64_t count() const { return count_.load(); }

private:
    void run(std::stop_token stop) {
        pthread_setname_np(pthread_self(), "heap-release");
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            // Real-time waits: the trim paces itself by the machine's time, not a test's process clock.
            wake_.wait(lock, stop, [this] { return pending_ >= kReleaseAfterBytes; });
            if (stop.stop_requested()) return;
            pending_ = 0;
            lock.unlock();
#if defined(__GLIBC__)
            ::malloc_trim(0);
#endif
            count_.fetch_add(1);
            lock.lock();
            wake_.wait_for(lock, stop, std::chrono::milliseconds(kMinIntervalMs), [] { return false; });
        }
    }

    // Guards `pending_` and the thread's start; `wake_` waits on it. A leaf lock.
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::size_t pending_ = 0;
    std::atomic<std::uint64_t> count_{0};
    std::jthread thread_; // last member: stopped and joined before the others go
};

Releaser& releaser() {
    static Releaser instance;
    return instance;
}

} // namespace

void noteFreed(std::size_t bytes) { releaser().note(bytes); }

void releaseSoon() { releaser().note(kReleaseAfterBytes); }

std::uint64_t releaseCount() { return releaser().count(); }

} // namespace ks::heap
