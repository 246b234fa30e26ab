// A production-like server whose shutdown never finishes: the hook that runs once the main loop has
// returned blocks for good. Used to check that the watchdog ends the process with status 1 and logs
// "Shutdown did not finish in time, exiting" 10 s after SIGINT/SIGTERM.
//
// Usage: korvset-hanging-shutdown [session id [listen port]]   (the writable root comes from
// KORVSET_WRITABLE_ROOT; the port defaults to the server's)
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "foundation/NXConfig.h"
#include "foundation/NXSystemTimeInterface.h"
#include "server/ProductionPlatformProviders.h"
#include "server/ServerBootstrap.h"

int main(int argc, char** argv) {
    ::umask(077);
    // The process time source, as the production program makes it.
    NXLinuxSystemTime processTime;
    ServerBootstrapOptions options;
    options.consoleLog = false;
    if (argc > 1) {
        options.sessionId = argv[1];
    }
    if (argc > 2) {
        options.listenPort = static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 10));
    }
    ServerPlatformProviders providers = makeProductionPlatformProviders();
    providers.onHttpServerStopped = [] {
        for (;;) {
            ::pause();
        }
    };
    ServerBootstrap bootstrap(*NXConfig::instance(), std::move(options), std::move(providers));
    return bootstrap.run();
}
