#include "simulator/ScriptExecutor.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "foundation/ChildProcess.h"
#include "foundation/NXLogging.h"
#include "foundation/ThreadSignalStack.h"

std::string quotePosixShell(const std::string& word) {
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    quoted += "'";
    return quoted;
}

namespace {

// The in-flight set outlives every executor and its waiting threads.
struct InFlight {
    // Guards `paths` (the scripts running now: one run per path); a leaf lock.
    std::mutex mutex;
    std::set<std::string> paths;
};

class PosixScriptExecutor final : public ScriptExecutor {
public:
    PosixScriptExecutor() : inFlight_(std::make_shared<InFlight>()) {}

    bool executeDetached(const std::string& path, const std::vector<std::string>& arguments,
                         const char* context) override {
        const std::string ctx = context ? context : "script";
        pid_t child = 0;
        if (!begin(path, arguments, ctx, child)) return false;
        if (!startWaiter(child, path, ctx, arguments.size(), {})) return false;
        NXLOG_INFO().message(ctx + ": launched script '" + path + "' with " + std::to_string(arguments.size()) +
                             " arg(s)");
        return true;
    }

    bool executeBlocking(const std::string& path, const std::vector<std::string>& arguments,
                         const char* context) override {
        const std::string ctx = context ? context : "script";
        NXLOG_INFO().message(ctx + ": running script '" + path + "' (blocking) with " +
                             std::to_string(arguments.size()) + " arg(s)");
        pid_t child = 0;
        if (!begin(path, arguments, ctx, child)) return false;
        const int status = waitFor(child);
        logOutcome(ctx, path, status, arguments.size());
        {
            std::lock_guard lock(inFlight_->mutex);
            inFlight_->paths.erase(path);
        }
        return status == 0;
    }

    bool executeBlockingFor(const std::string& path, const std::vector<std::string>& arguments, const char* context,
                            std::chrono::milliseconds bound, const std::function<bool()>& cancelled) override {
        const std::string ctx = context ? context : "script";
        NXLOG_INFO().message(ctx + ": running script '" + path + "' (blocking) with " +
                             std::to_string(arguments.size()) + " arg(s)");
        pid_t child = 0;
        if (!begin(path, arguments, ctx, child)) return false;
        struct Outcome {
            // Guards `finished` and `status`; `done` waits on it.
            std::mutex mutex;
            std::condition_variable done;
            bool finished = false;
            int status = 0;
        };
        auto outcome = std::make_shared<Outcome>();
        const bool waiting = startWaiter(child, path, ctx, arguments.size(), [outcome](int status) {
            std::lock_guard lock(outcome->mutex);
            outcome->status = status;
            outcome->finished = true;
            outcome->done.notify_all();
        });
        if (!waiting) return false;
        // The bound is counted in slices so that a cancellation is seen within one slice.
        constexpr auto kSlice = std::chrono::milliseconds(20);
        std::unique_lock lock(outcome->mutex);
        for (auto waited = std::chrono::milliseconds(0); !outcome->finished; waited += kSlice) {
            if (waited >= bound || (cancelled && cancelled())) {
                NXLOG_WARNING().message(ctx + ": stopped waiting for script '" + path + "'; it runs on");
                return false;
            }
            outcome->done.wait_for(lock, kSlice, [&] { return outcome->finished; });
        }
        return outcome->status == 0;
    }

    size_t runningCount() const override {
        std::lock_guard lock(inFlight_->mutex);
        return inFlight_->paths.size();
    }

private:
    // Claims the path and spawns the shell; false (with a log line) when it cannot.
    bool begin(const std::string& path, const std::vector<std::string>& arguments, const std::string& ctx,
               pid_t& child) {
        if (path.empty()) {
            NXLOG_ERROR().message(ctx + ": script path is empty");
            return false;
        }
        {
            std::lock_guard lock(inFlight_->mutex);
            if (!inFlight_->paths.insert(path).second) {
                NXLOG_WARNING().message(ctx + ": script '" + path + "' is still running; request ignored");
                return false;
            }
        }
        std::vector<std::string> words{"sh", path};
        words.insert(words.end(), arguments.begin(), arguments.end());
        const int error = ks::process::spawnIsolated({"/bin/sh", std::move(words), {}, {}}, child);
        if (error != 0) {
            NXLOG_ERROR().message(ctx + ": cannot start script '" + path + "': " + std::strerror(error));
            std::lock_guard lock(inFlight_->mutex);
            inFlight_->paths.erase(path);
            return false;
        }
        return true;
    }

    // Starts the thread that reaps `child`, logs its outcome, releases the path and then calls `done`
    // with the wait status. Without a thread the child is reaped here and the run counts as not started.
    bool startWaiter(pid_t child, const std::string& path, const std::string& ctx, size_t count,
                     std::function<void(int)> done) {
        auto inFlight = inFlight_;
        try {
            std::thread([inFlight, path, ctx, child, count, done = std::move(done)] {
                ThreadSignalStack signalStack;
                const int status = waitFor(child);
                logOutcome(ctx, path, status, count);
                {
                    std::lock_guard lock(inFlight->mutex);
                    inFlight->paths.erase(path);
                }
                if (done) done(status);
            }).detach();
        } catch (const std::system_error& error) {
            NXLOG_ERROR().message(ctx + ": cannot start a thread for script '" + path + "': " + error.what());
            (void)waitFor(child);
            std::lock_guard lock(inFlight_->mutex);
            inFlight_->paths.erase(path);
            return false;
        }
        return true;
    }

    static int waitFor(pid_t child) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0) {
            if (errno != EINTR) return -1;
        }
        return status;
    }

    static void logOutcome(const std::string& ctx, const std::string& path, int status, size_t count) {
        if (status != 0)
            NXLOG_ERROR().message(ctx + ": script '" + path + "' failed with status " + std::to_string(status));
        else
            NXLOG_INFO().message(ctx + ": script '" + path + "' completed with " + std::to_string(count) + " arg(s)");
    }

    std::shared_ptr<InFlight> inFlight_;
};

}  // namespace

std::unique_ptr<ScriptExecutor> ScriptExecutor::create() { return std::make_unique<PosixScriptExecutor>(); }
