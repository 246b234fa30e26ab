#pragma once
#include <memory>

#include "foundation/AcnCid.h"
#include "foundation/Version.h"
#include "server/ServerBootstrapOptions.h"
#include "server/ServerPlatformProviders.h"

class NXConfig;
class IMetadataStore;
class Rideduvez;
namespace ks::server {
struct ShutdownHandlerSteps;
}

// Builds, serves and tears down one server run; shared by the production and the demo program.
//
// run() executes the start-up in a fixed order on the calling thread (writable root, session, banner,
// logging, data and metadata, services, serving), blocks in the HTTP server's event loop until the signal
// relay's shutdown handler quits it, then tears everything down in reverse order and returns the exit
// status: 0 after an orderly shutdown, 1 when the writable root cannot be prepared or the listener cannot
// be bound (the reason on standard error and in the log; the teardown still runs). A database that cannot
// be opened, or installation metadata that cannot be read, throws out of run() before anything serves
// (the metadata's identities are then left as stored). A shutdown that hangs is ended by the relay's
// watchdog 10 s after the signal with status 1.
//
// Threads: run() on the calling (main) thread; the shutdown handler on the relay thread; the parent-gone
// action on the detached parent-watch thread.
class ServerBootstrap {
public:
    static constexpr const char* kVersion = KORVSET_VERSION;
    static constexpr const char* kBuildFlavour = "release";

    // Keeps `config` by reference (the process singleton outlives the bootstrap). Validates the providers
    // (std::invalid_argument leaves the constructor) and turns a listen port of 0 into the default.
    ServerBootstrap(NXConfig& config, ServerBootstrapOptions options, ServerPlatformProviders providers);
    ~ServerBootstrap();

    ServerBootstrap(const ServerBootstrap&) = delete;
    ServerBootstrap& operator=(const ServerBootstrap&) = delete;

    // Call once.
    int run();

    const ServerBootstrapOptions& options() const { return options_; }
    // The installation's LLRP CID (metadata "llrp_cid"), set by run() beside the installation id before
    // any runtime starts; the runtime factory hands it to the controller. All zero before that.
    const AcnCid& llrpCid() const { return llrpCid_; }

private:
    struct Run;

    void initializeSession();
    // Step 10: loads the firmware catalogue and registers it with the device factory.
    void initializeFirmwareCatalog(Run& run);
    // Steps 19-28: repositories, runtime host with the runtime factory, facades, API and rig services.
    void createServices(Run& run);
    // Steps 29-30.
    void createHttpServer(Run& run);
    // What the signal relay's shutdown handler does besides logging.
    ks::server::ShutdownHandlerSteps shutdownSteps(Run& run) const;
    void printBanner() const;
    void initializeLogging() const;
    // The installation id and the LLRP CID, each made on first start; throws when the metadata cannot be
    // read.
    void ensureInstallIdentity(IMetadataStore& metadata);
    std::shared_ptr<IMetadataStore> createMetadataStore(Rideduvez& store) const;

    NXConfig& config_;
    ServerBootstrapOptions options_;
    ServerPlatformProviders providers_;
    AcnCid llrpCid_;
};

// True for 127.0.0.0/8, ::1 and "localhost": the listener is not reachable from other machines.
bool isLoopbackListenAddress(const std::string& address);
