/*
 * Builds a store, a repository over it and a service over that, and hands the service to the
 * server's rig route handlers. The session and the runtime state come from files that the
 * callbacks read again on each call, so a script can change them while the server runs. One shared
 * owner holds all three objects, and its type is hidden from callers behind a void pointer.
 */
#include "HttpHarnessRigs.h"

#include "db/Rideduvez.h"
#include "db/RigRepository.h"
#include "foundation/SessionContext.h"
#include "http/HttpServer.h"
#include "http/RigRoutes.h"
#include "runtime/RigService.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace po = boost::program_options;

namespace {

// Members are destroyed in reverse order, so the store goes last, after the repository and service
// built on top of it.
struct RigHarness {
    std::unique_ptr<Rideduvez> store;
    std::unique_ptr<RigRepository> repository;
    std::shared_ptr<RigService> rigs;
};

} // namespace

SessionContext::Snapshot readHarnessSession(const std::string& path) {
    SessionContext::Snapshot snapshot;
    if (path.empty())
        return snapshot;
    std::ifstream in(path);
    if (!in)
        return snapshot;
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // ends as the default snapshot.
    const auto value = nlohmann::json::parse(in, nullptr, false);
    if (!value.is_object())
        return snapshot;
    snapshot.userId = value.value("userId", "");
    snapshot.userEmail = value.value("userEmail", "");
    snapshot.userName = value.value("userName", "");
    snapshot.guest = value.value("guest", false);
    snapshot.rigId = value.value("rigId", "");
    return snapshot;
}

namespace {

// The error code overload reports a failed lookup as false instead of throwing.
bool fileExists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::exists(path, ec);
}

} // namespace

void addRigHarnessOptions(po::options_description& options) {
    options.add_options()("rig-root", po::value<std::string>(), "serve the rig routes over a store in this root")(
        "db-scripts", po::value<std::string>()->default_value(""), "init.sql and migrations/ of the store")(
        "session-file", po::value<std::string>()->default_value(""), "the session as JSON, read per request");
}

std::shared_ptr<void> installHarnessRigRoutes(ks::http::HttpServer& server, const po::variables_map& vm) {
    if (!vm.count("rig-root"))
        return nullptr;
    const std::filesystem::path root = vm["rig-root"].as<std::string>();
    // With the empty default, the script paths become plain "init.sql" and "migrations", relative
    // to the working directory.
    const std::filesystem::path scripts = vm["db-scripts"].as<std::string>();
    ::setenv("KORVSET_WRITABLE_ROOT", root.c_str(), 1);
    std::filesystem::create_directories(root / "data");
    auto harness = std::make_shared<RigHarness>();
    harness->store = std::make_unique<Rideduvez>((root / "data" / "rideduvez.db").string(),
                                                 (scripts / "init.sql").string(), (scripts / "migrations").string());
    harness->repository = std::make_unique<RigRepository>(*harness->store);
    const std::string sessionFile = vm["session-file"].as<std::string>();
    const std::string activeFile = vm.count("runtime-active-file") ? vm["runtime-active-file"].as<std::string>() : "";
    // Both callbacks copy the paths because they outlive this call. Without an active file path
    // the first returns true and the second an empty rig id.
    harness->rigs = std::make_shared<RigService>(
        *harness->repository, [activeFile] { return !fileExists(activeFile); },
        [activeFile, sessionFile] { return fileExists(activeFile) ? readHarnessSession(sessionFile).rigId : std::string(); });
    ks::http::RigRouteOptions options;
    options.session = [sessionFile] { return readHarnessSession(sessionFile); };
    Rideduvez* store = harness->store.get();
    options.store = [store]() -> Rideduvez& { return *store; };
    server.setRouteHandlers(ks::http::RouteGroup::Rigs,
                            ks::http::makeRigRouteHandlers(server, harness->rigs, std::move(options)));
    return harness;
}

// The cast is valid only for a pointer that came from installHarnessRigRoutes.
Rideduvez* harnessRigStore(const std::shared_ptr<void>& harness) {
    return harness ? static_cast<RigHarness*>(harness.get())->store.get() : nullptr;
}
