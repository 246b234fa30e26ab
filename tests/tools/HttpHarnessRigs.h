#pragma once
// http-harness: the rig routes over the real rig service, rig repository and a store of their own, with
// the session and the runtime scripted from files (for the curl checks of the rig routes).
#include <boost/program_options.hpp>

#include <memory>
#include <string>

#include "foundation/SessionContext.h"

class Rideduvez;

namespace ks::http {
class HttpServer;
}

// --rig-root DIR      serve the rig group for real: the store DIR/data/rideduvez.db (created when missing)
// --db-scripts DIR    its init.sql and migrations/
// --session-file PATH the session, read at every request: a JSON object with any of "userId", "userEmail",
//                     "userName", "guest" and "rigId" (no file: nobody signed in)
// While --runtime-active-file exists the runtime counts as running, with the session's "rigId" open.
void addRigHarnessOptions(boost::program_options::options_description& options);

// Replaces the rig group's fakes with the real handlers when --rig-root was given. The returned object
// owns the store and the services and must outlive the server's run; null without --rig-root. Throws when
// the store cannot be opened.
std::shared_ptr<void> installHarnessRigRoutes(ks::http::HttpServer& server,
                                              const boost::program_options::variables_map& vm);
// The store of what installHarnessRigRoutes returned (null for null).
Rideduvez* harnessRigStore(const std::shared_ptr<void>& harness);
// The session of --session-file as it reads now (nobody signed in without a file).
SessionContext::Snapshot readHarnessSession(const std::string& path);
