// Runs the crash reporter the way a server start does, in a process a test can let crash.
// Usage: telemetry-crash-child crash|abort|overflow-worker|overflow-bare-thread|start|withheld <session id>
// Environment: KORVSET_WRITABLE_ROOT, SENTRY_DSN.
#include "foundation/SessionContext.h"
#include "foundation/ThreadSignalStack.h"
#include "foundation/WorkerPool.h"
#include "telemetry/SentryUtils.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

// A real invalid write (SIGSEGV, code SEGV_MAPERR, address 0). UBSan would stop the process at the null
// store before the fault, so it is left out here. Pointer and target are volatile: an optimiser that sees
// a store through a known null pointer may drop it or turn it into a trap.
__attribute__((noinline, no_sanitize("undefined"))) static void writeToNowhere() {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

// Recurses until the thread's stack runs out (SIGSEGV on its guard page). The limit is never reached; it
// only keeps the compiler from calling the recursion endless.
volatile int gRecursionLimit = 1 << 30;
__attribute__((noinline)) static int recurseUntilOverflow(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth == gRecursionLimit)
        return frame[0];
    return recurseUntilOverflow(depth + 1) + frame[0];
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: telemetry-crash-child crash|abort|overflow-worker|overflow-bare-thread|start|withheld "
                     "<session id>\n");
        return 2;
    }
    // As the server's main thread does.
    ThreadSignalStack signalStack;
    const std::string mode = argv[1];
    SessionContext::initialize(argv[2]);
    SessionContext::currentSession().setInstallId("install-crash-child");
    SentryUtils::sentryEnabled = true;
    // The delayed passes are not this program's business.
    SentryUtils::setScheduler([](std::chrono::seconds, std::function<void()>) {});

    if (mode == "withheld") {
        if (SentryUtils::consentSatisfied({{"consent_granted", "false"}, {"consent_version", "1"}}))
            SentryUtils::applyConsent(true);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        SentryUtils::closeSentry();
        return 0;
    }
    SentryUtils::applyConsent(true);
    SentryUtils::waitForWorkers();
    if (mode == "crash") {
        std::puts("crashing");
        std::fflush(stdout);
        writeToNowhere();
    } else if (mode == "abort") {
        std::abort();
    } else if (mode == "overflow-worker") {
        // A thread the server starts: a worker of the pool the HTTP server hands blocking work to.
        ks::WorkerPool pool({{"crash", 1, 0}});
        pool.submit(0, [](std::stop_token) { std::printf("%d\n", recurseUntilOverflow(0)); });
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 3;
    } else if (mode == "overflow-bare-thread") {
        // A thread without its own alternate signal stack: what every thread was before.
        std::thread([] { std::printf("%d\n", recurseUntilOverflow(0)); }).join();
        return 3;
    }
    SentryUtils::closeSentry();
    std::puts("closed");
    return 0;
}
