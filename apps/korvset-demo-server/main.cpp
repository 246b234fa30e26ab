#include <exception>
#include <iostream>

#include <sys/stat.h>

#include "demo/DemoServer.h"
#include "foundation/HeapTuning.h"
#include "foundation/NXLogging.h"
#include "foundation/ShutdownSignalRelay.h"

int main(int argc, char** argv) {
    // Everything the demo writes under its root is private to the user, as for the server.
    ::umask(077);
    // Before any thread starts: the signal relay's thread alone takes SIGINT and SIGTERM, so a thread
    // held in a long disk write cannot hold up a shutdown.
    ks::process::ShutdownSignalRelay::blockInThisThread();
    (void)tuneHeapForServer();
    try {
        return ks::demo::runDemoServer(argc, argv);
    } catch (const std::exception& e) {
        // In the session's log too once logging is up (dropped before): a log sent for support must say
        // why the start ended.
        NXLOG_FATAL().errorMessage(e.what()).message("Demo server failed");
        std::cerr << "Demo server failed: " << e.what() << std::endl;
        return 1;
    }
}
