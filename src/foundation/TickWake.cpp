#include "foundation/TickWake.h"

#include <atomic>
#include <map>
#include <mutex>

namespace ks::tickwake {

namespace {

struct Hook {
    // Guards `wakes` and `lastToken`, and is held over the wakes' calls (see request).
    std::mutex mutex;
    // One per running tick thread (a test process may run several runtimes at once).
    std::map<int, std::function<void()>> wakes;
    int lastToken = 0;
};

// Never destroyed: threads may still release the tick mutex while the process exits.
Hook& hook() {
    static Hook* const instance = new Hook;
    return *instance;
}

// Set by request() and taken by the tick thread; starts set, so the first request after an install
// reaches the handler only once the thread has taken its first pass.
std::atomic<bool> pendingWake{true};
thread_local bool tickThread = false;

}  // namespace

int install(std::function<void()> wake) {
    Hook& h = hook();
    const std::lock_guard lock(h.mutex);
    const int token = ++h.lastToken;
    h.wakes.emplace(token, std::move(wake));
    pendingWake.store(true);
    return token;
}

void uninstall(int token) {
    Hook& h = hook();
    const std::lock_guard lock(h.mutex);
    h.wakes.erase(token);
}

void request() noexcept {
    if (tickThread || pendingWake.exchange(true)) return;
    Hook& h = hook();
    // Called under the hook's mutex: uninstall() returns only once no call of the handler is running,
    // so the owner of what the handler touches may go right after it.
    const std::lock_guard lock(h.mutex);
    for (const auto& [token, wake] : h.wakes) {
        try {
            if (wake) wake();
        } catch (...) {
            // A wake that fails leaves the pass to the tick thread's own wait ceiling.
        }
    }
}

bool consume() noexcept { return pendingWake.exchange(false); }

bool pending() noexcept { return pendingWake.load(); }

void markTickThread(bool isTickThread) noexcept { tickThread = isTickThread; }

bool onTickThread() noexcept { return tickThread; }

}  // namespace ks::tickwake
