#pragma once
#include <functional>

// The wake of the controller's tick thread. Between passes with nothing due the tick thread waits until
// its next due time; whatever gives it new work from another thread (a packet or command queued, a
// change made under the tick mutex) calls request(), which marks a pass as wanted and wakes the waiting
// thread through the handler the runtime installed.
//
// request() is cheap while a wake is already pending (one atomic exchange), so hot paths may call it on
// every item. Calls from the tick thread itself are ignored: it plans its wait after the pass from the
// due times the pass left behind.
//
// Threads: every function may be called from any thread. The handler runs under this module's mutex
// (so uninstall() waits for a running call); it must be safe to call from under the tick mutex and must
// not call back into this module (it takes only the tick thread's own wait mutex).
namespace ks::tickwake {

// Installs a handler that wakes a waiting tick thread and marks a pass as pending; returns a token for
// uninstall(). Every installed handler is called.
int install(std::function<void()> wake);
// Removes the handler installed under `token`; returns once no call of it runs.
void uninstall(int token);

// A pass is wanted: wakes the tick thread unless one is pending already or this is the tick thread.
void request() noexcept;
// The tick thread takes the pending wake at the start of a pass.
bool consume() noexcept;
bool pending() noexcept;

// Marks the calling thread as the tick thread (or no longer).
void markTickThread(bool isTickThread) noexcept;
bool onTickThread() noexcept;

}  // namespace ks::tickwake
