#pragma once
#include <string>

// The process's crash handler: on SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT it writes one crash record
// "<random id>.dmp" into the crash-report directory and re-raises the signal with its default action, so
// the process still dies as it would have. The record holds the signal, its code, the fault address,
// the thread, the return addresses of the crashing thread, the executable mappings, the release and the
// session id; never memory contents. The crash-record scan uploads it at the next consented start.
//
// The handler runs on the crashing thread's alternate signal stack (SA_ONSTACK), so that a stack
// overflow is recorded too: every thread the server starts sets one up first (`ThreadSignalStack`, in
// foundation); a thread without one still gets its record for any crash but an overflow. The handler
// calls only async-signal-safe functions: everything it needs (the record's path, the release and session
// texts) is prepared by install().
// install() and remove() are called by the reporter under its own lock, never concurrently.
namespace CrashHandler {

// Installs (or re-arms) the handler for records in `directory`. False when the directory path is too
// long or a signal action cannot be set.
bool install(const std::string& directory, const std::string& release, const std::string& sessionId);
// Restores the previous signal actions.
void remove();
bool installed();

} // namespace CrashHandler
