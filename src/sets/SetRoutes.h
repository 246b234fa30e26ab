#pragma once
#include "foundation/SessionContext.h"
#include "http/RouteTables.h"

#include <functional>
#include <memory>

#include <nlohmann/json_fwd.hpp>

class NetworkSetService;
class SetExchangeService;

namespace web {
class HttpApp;
}

namespace ks::http {
class HttpServer;
}

namespace ks::sets {

// Where the Set routes read the session (default: SessionContext::currentSession().snapshot(), one copy
// per request).
struct SetRouteOptions {
    std::function<SessionContext::Snapshot()> session;
};

// The handlers of the network Set group, one per row of routeTable(RouteGroup::NetworkSets), for
// HttpServer::setRouteHandlers: list, capture, discovery state, read, rename, delete, re-capture, then the
// imported-plan match, assignments, apply review and apply, reassociation, comparison, recall and recall
// records. Each checks the session user on the I/O thread (401 before the body is read), then runs on the
// server's "sets" workers (full: 503 "server_busy"): the body (empty: {}), one service call, its JSON with
// 200, or a failure answered by runSetRequest's table. Without a service the set is empty (nothing is
// registered). The server must outlive the handlers.
ks::http::RouteHandlerSet makeNetworkSetRouteHandlers(ks::http::HttpServer& server,
                                                      std::shared_ptr<NetworkSetService> service,
                                                      SetRouteOptions options = {});

// The request wrapper of every Set route, once the session user was checked: the work's JSON with 200,
// or the failure as the Set routes answer it (404 not found, 503 runtime unavailable, whether the
// service found no Rig or the runtime's facades stopped under it, 409 pending
// discovery with its count, 409 conflict, 400 for invalid values and bad JSON, 500 otherwise, logged).
void runSetRequest(web::ResponseCallback&& callback, const std::function<nlohmann::json()>& work);

// The registrar of the nine Set exchange routes (http/RouteTables.h setExchangeRouteTable, with their
// body limits) for HttpServer::setSetExchangeRegistrar. Uploads run on the "set-files" workers (the body
// moved into the service), the rest on the "sets" workers. Empty without a service.
std::function<void(web::HttpApp&)> makeSetExchangeRegistrar(ks::http::HttpServer& server,
                                                            std::shared_ptr<SetExchangeService> service,
                                                            SetRouteOptions options = {});

// The reply texts both groups share.
inline constexpr const char* kSignInForSets = "Sign in before working with Sets.";
inline constexpr const char* kSetNotSaved = "The Set could not be saved. Check its values and try again.";
inline constexpr const char* kSetOperationFailed = "KorvSet could not complete this Set operation. Please try again.";
inline constexpr const char* kExchangeValuesInvalid =
    "Some fixture values are missing or invalid. Check them and try again.";
inline constexpr const char* kExchangeFailed = "KorvSet could not complete the file operation. Please try again.";
// The download's disposition, exactly (a fixed name needs no quoting).
inline constexpr const char* kSetDownloadDisposition = "attachment; filename=KorvSet.mvr";

} // namespace ks::sets
