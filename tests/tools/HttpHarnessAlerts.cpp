/*
 * Adds one switch to the command line and, when the rig harness has a store, gives the server a
 * factory that builds the real alert service over it.
 */
#include "HttpHarnessAlerts.h"

#include "HttpHarnessRigs.h"
#include "alerts/AlertHttpService.h"
#include "http/HttpServer.h"

#include <filesystem>

namespace po = boost::program_options;

void addAlertHarnessOptions(po::options_description& options) {
    options.add_options()("alerts-without-session-user", "the alert routes need no signed-in user");
}

void installHarnessAlerts(ks::http::HttpServer& server, const po::variables_map& vm,
                          const std::shared_ptr<void>& rigHarness) {
    Rideduvez* store = harnessRigStore(rigHarness);
    if (store == nullptr)
        return;
    // The option is a bare switch, so its count is 0 when absent and a signed-in user is then
    // required.
    server.setAlertsRequireSessionUser(vm.count("alerts-without-session-user") == 0);
    const std::filesystem::path data = std::filesystem::path(vm["rig-root"].as<std::string>()) / "data";
    const std::string sessionFile = vm["session-file"].as<std::string>();
    // The factory holds rigHarness beside the raw store pointer obtained from it, so the harness
    // object lives at least as long as the factory.
    server.setAlertServiceFactory([store, data, sessionFile, rigHarness](ks::http::AlertServiceParams params) {
        auto service = std::make_shared<ks::alerts::AlertHttpService>(
            *store, data / "alert-private", data / "alert-keys", std::move(params.rigProvider),
            std::move(params.readings), params.requireSessionUser);
        service->setSessionSource([sessionFile] { return readHarnessSession(sessionFile); });
        return service;
    });
}
