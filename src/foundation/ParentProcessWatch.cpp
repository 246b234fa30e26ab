#include "foundation/ParentProcessWatch.h"

#include <cerrno>
#include <csignal>
#include <limits>
#include <utility>

#include <sys/types.h>
#include <unistd.h>

#include "foundation/ThreadSignalStack.h"

namespace ks::process {

bool isProcessAlive(long long pid) {
    if (pid < 1 || pid > std::numeric_limits<pid_t>::max()) {
        return false;
    }
    if (kill(static_cast<pid_t>(pid), 0) == 0) {
        return true;
    }
    return errno == EPERM;
}

ParentProcessWatch::ParentProcessWatch(long long parentPid, Action onParentGone, std::chrono::milliseconds interval) {
    if (parentPid < 1) {
        return;
    }
    const bool isActualParent = static_cast<long long>(getppid()) == parentPid;
    thread_ = std::jthread([this, parentPid, isActualParent, interval,
                            onParentGone = std::move(onParentGone)](std::stop_token stop) {
        ThreadSignalStack signalStack;
        while (true) {
            {
                // Polling pace in real time; a stop ends the wait at once.
                std::unique_lock lock(mutex_);
                wake_.wait_for(lock, stop, interval, [] { return false; });
            }
            if (stop.stop_requested()) {
                return;
            }
            const bool gone = !isProcessAlive(parentPid) ||
                              (isActualParent && static_cast<long long>(getppid()) != parentPid);
            if (gone) {
                onParentGone(stop);
                return;
            }
        }
    });
}

ParentProcessWatch::~ParentProcessWatch() { stop(); }

void ParentProcessWatch::stop() {
    if (!thread_.joinable()) {
        return;
    }
    thread_.request_stop();
    thread_.join();
}

} // namespace ks::process
