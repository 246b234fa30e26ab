#pragma once
#include <cstddef>

#include <signal.h>

// An alternate signal stack for the calling thread, for as long as the object lives. The kernel keeps
// one alternate stack per thread and a new thread starts without one, so a handler installed with
// SA_ONSTACK (the crash handler) cannot run when that thread overflows its own stack: the process dies
// without a crash record. Every thread the server starts makes one of these first thing:
//
//     std::thread([this] { ThreadSignalStack signalStack; runLoop(); });
//
// The stack is a private mapping with an inaccessible page below it, so a handler that overruns it
// faults instead of writing over other memory. The destructor puts back the stack the thread had before
// (nesting is fine), unless something else replaced ours meanwhile; it must run on the thread that made
// the object, and not from a signal handler. A failure to set the stack up leaves the thread as it was
// (`active()` says so); the thread runs on, only without a crash record for an overflow.
class ThreadSignalStack {
public:
    // Room for the crash handler's backtrace() and record writer with sanitizer-sized frames; raised to
    // the system's recommended size where that is larger.
    static constexpr std::size_t kMinimumBytes = 64 * 1024;

    ThreadSignalStack();
    ~ThreadSignalStack();
    ThreadSignalStack(const ThreadSignalStack&) = delete;
    ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

    bool active() const { return mapping_ != nullptr; }
    // Whether the calling thread has an alternate stack at all (ours or anyone's).
    static bool threadHasOne();

private:
    void* mapping_ = nullptr;   // guard page, then the stack
    std::size_t mappingBytes_ = 0;
    stack_t previous_{};
};
