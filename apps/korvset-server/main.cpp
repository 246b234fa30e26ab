#include <exception>
#include <iostream>

#include <sys/stat.h>

#include "foundation/HeapTuning.h"
#include "foundation/NXLogging.h"
#include "foundation/ShutdownSignalRelay.h"
#include "server/ProductionServer.h"

int main(int argc, char** argv) {
    // Everything the server writes under its root is private to the user: the logs hold device data,
    // and the API has no login.
    ::umask(077);
    // Before any thread starts: the signal relay's thread alone takes SIGINT and SIGTERM, so a thread
    // held in a long disk write cannot hold up a shutdown.
    ks::process::ShutdownSignalRelay::blockInThisThread();
    // Refused only under a sanitizer's allocator, which has its own: the server runs on either way.
    (void)tuneHeapForServer();
    try {
        return runProductionServer(argc, argv);
    } catch (const std::exception& e) {
        // In the session's log too once logging is up (dropped before): a log sent for support must say
        // why the start ended.
        NXLOG_FATAL().errorMessage(e.what()).message("Fatal error");
        std::cerr << "Fatal error: " << e.what() << std::endl;
        return 1;
    }
}
