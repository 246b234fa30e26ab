#include "foundation/ParentProcessWatch.h"

#include <cerrno>
#include <csignal>
#include <limits>
#include <thread>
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

void watchParentProcess(long long parentPid, std::function<void()> onParentGone, std::chrono::milliseconds interval) {
    if (parentPid < 1) {
        return;
    }
    const bool isActualParent = static_cast<long long>(getppid()) == parentPid;
    std::thread([parentPid, isActualParent, interval, onParentGone = std::move(onParentGone)] {
        ThreadSignalStack signalStack;
        while (true) {
            if (interval.count() > 0) {
                std::this_thread::sleep_for(interval);
            }
            const bool gone = !isProcessAlive(parentPid) ||
                              (isActualParent && static_cast<long long>(getppid()) != parentPid);
            if (gone) {
                onParentGone();
                return;
            }
        }
    }).detach();
}

} // namespace ks::process
