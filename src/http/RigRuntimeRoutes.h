#pragma once
#include "http/RouteTables.h"

#include <exception>
#include <memory>

class RigRuntimeService;

namespace ks::http {

class HttpServer;

// The handlers of the rig runtime group, one per row of routeTable(RouteGroup::RigRuntime), for
// HttpServer::setRouteHandlers(RouteGroup::RigRuntime, ...): GET/POST/DELETE /api/rig/runtime,
// POST /api/rig/discovery, GET /api/rig/discovery/universes. Each calls one operation of the service and
// answers 200 with its value, or a {"code", "message"} error through respondRigRuntimeFailure.
// Start, stop and the discovery retry build or tear down a runtime and wait on its lifecycle lock, so they
// run on the server's worker pool (full: 503 "server_busy"); the two reads answer on the I/O thread.
// Without a service the set is empty (nothing is registered). The server must outlive the handlers.
RouteHandlerSet makeRigRuntimeRouteHandlers(HttpServer& server, std::shared_ptr<RigRuntimeService> runtime);

// The rig runtime routes' error mapping: forbidden 403, rig_not_found 404, conflict 409 (its text as code),
// runtime_start_failed 500 (logged), invalid argument and JSON errors 400 "invalid_request", anything else
// 500 "rig_request_failed" (logged). `error` must hold an exception.
void respondRigRuntimeFailure(web::ResponseCallback&& callback, std::exception_ptr error);

} // namespace ks::http
