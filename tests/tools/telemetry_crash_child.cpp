// Runs the crash reporter the way a server start does, in a process a test can let crash.
// Usage: telemetry-crash-child crash|abort|start|withheld <session id>
// Environment: KORVSET_WRITABLE_ROOT, SENTRY_DSN.
#include "foundation/SessionContext.h"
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

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: telemetry-crash-child crash|abort|start|withheld <session id>\n");
        return 2;
    }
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
    }
    SentryUtils::closeSentry();
    std::puts("closed");
    return 0;
}
