#pragma once
// What the Set and Set exchange handlers share: the session gate in front of the workers and the path
// parameters. Internal to SetRoutes.cpp and SetExchangeRoutes.cpp.
#include "http/ApiResponse.h"
#include "http/HttpServer.h"
#include "sets/SetRoutes.h"
#include "web/HttpRequest.h"

#include <functional>
#include <string>
#include <utility>

namespace ks::sets::detail {

inline std::function<SessionContext::Snapshot()> sessionSource(SetRouteOptions& options) {
    if (options.session)
        return std::move(options.session);
    return [] { return SessionContext::currentSession().snapshot(); };
}

// The i-th path parameter ("" when the route has fewer).
inline const std::string& pathParameter(const web::HttpRequestPtr& request, std::size_t index) {
    static const std::string none;
    const auto& parameters = request->routeParameters();
    return index < parameters.size() ? parameters[index] : none;
}

// One session copy per request, read on the I/O thread: without a session user the reply is 401 at once,
// before the body is read or a worker is taken; otherwise `task` runs on the workers of `kind`.
inline void gateThenRun(ks::http::HttpServer& server, const std::function<SessionContext::Snapshot()>& session,
                        ks::http::BlockingKind kind, web::ResponseCallback&& callback,
                        std::function<void(web::ResponseCallback)> task) {
    web::ResponseCallback reply = std::move(callback);
    bool allowed = false;
    try {
        allowed = hasSessionUser(session());
    } catch (const std::exception& e) {
        response::msg(std::move(reply), 500, e.what());
        return;
    }
    if (!allowed) {
        response::msg(std::move(reply), 401, kSignInForSets);
        return;
    }
    server.runBlocking(kind, std::move(reply),
                       [task = std::move(task)](std::stop_token, web::ResponseCallback done) { task(std::move(done)); });
}

} // namespace ks::sets::detail
