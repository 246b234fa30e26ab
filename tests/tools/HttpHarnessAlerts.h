#pragma once
// http-harness: the alert routes over the real alert service and the store of --rig-root (for the curl
// checks of the alert routes and the route check).
#include <boost/program_options.hpp>

#include <memory>

namespace ks::http {
class HttpServer;
}

// --alerts-without-session-user  the alert routes do not require a signed-in user (as a demo server)
// The open rig is the "rigId" of --session-file (empty: no rig open); the session is read per request.
void addAlertHarnessOptions(boost::program_options::options_description& options);

// Plugs the real alert service in over the rig harness's store (`rigHarness`, from installHarnessRigRoutes);
// nothing without it. Its private files go beside that store ("alert-private", "alert-keys").
void installHarnessAlerts(ks::http::HttpServer& server, const boost::program_options::variables_map& vm,
                          const std::shared_ptr<void>& rigHarness);
