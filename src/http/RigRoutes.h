#pragma once
#include "foundation/SessionContext.h"
#include "http/RouteTables.h"

#include <functional>
#include <memory>

class RigService;
class Rideduvez;

namespace ks::http {

class HttpServer;

// Where the rig routes read the session and the store; empty members take the process's own.
struct RigRouteOptions {
    // One copy of the session record per request (default: SessionContext::currentSession().snapshot()).
    std::function<SessionContext::Snapshot()> session;
    // The store of the archive and cloud-reset routes (default: Rideduvez::instance(), opened on first use).
    std::function<Rideduvez&()> store;
};

// The handlers of the rig group, one per row of routeTable(RouteGroup::Rigs), for
// HttpServer::setRouteHandlers(RouteGroup::Rigs, ...):
//   GET/POST /api/rigs, GET/PUT/DELETE /api/rigs/{id}  over the rig service (a session user required);
//   GET /api/rigs/{id}/archive, GET .../cloud-sync, POST .../cloud-reset-ack  over the store (a signed-in
//   user who is not a guest; the archive only of the open rig).
// Errors are {"code", "message"} bodies. The archive is built on the server's worker pool (full: 503);
// every other route answers on the I/O thread. Without a rig service the set is empty (nothing is
// registered). The server must outlive the handlers.
RouteHandlerSet makeRigRouteHandlers(HttpServer& server, std::shared_ptr<RigService> rigs,
                                     RigRouteOptions options = {});

// Media type and digest header of the archive reply.
inline constexpr const char* kRigArchiveContentType = "application/vnd.nolvar.rig+gzip";
inline constexpr const char* kRigArchiveDigestHeader = "X-Korv-Archive-Sha256";

} // namespace ks::http
