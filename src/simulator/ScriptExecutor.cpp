#include "simulator/ScriptExecutor.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
        auto inFlight = inFlight_;
        try {
            std::thread([inFlight, path, ctx, child, count = arguments.size()] {
                ThreadSignalStack signalStack;
                const int status = waitFor(child);
                logOutcome(ctx, path, status, count);
                std::lock_guard lock(inFlight->mutex);
                inFlight->paths.erase(path);
            }).detach();
        } catch (const std::system_error& error) {
            // No thread: reap here so no zombie is left, and report the run as not started.
            NXLOG_ERROR().message(ctx + ": cannot start a thread for script '" + path + "': " + error.what());
            (void)waitFor(child);
            std::lock_guard lock(inFlight_->mutex);
            inFlight_->paths.erase(path);
            return false;
        }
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
