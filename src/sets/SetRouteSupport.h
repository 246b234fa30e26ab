#pragma once
// What the Set and Set exchange handlers share: the session gate in front of the workers, the path
// parameters and the heap release after the whole-network operations. Internal to SetRoutes.cpp and SetExchangeRoutes.cpp.
#include "foundation/HeapRelease.h"
#include "http/ApiResponse.h"
#include "http/HttpServer.h"
#include "sets/SetRoutes.h"
#include "web/HttpRequest.h"

#include <exception>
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

// The work's JSON with 200; whatever it (or writing the reply) throws goes to `failure` with the callback
// still unused (the reply helpers call it only as their last step).
// Whether a route's work pictures the whole network (capture, re-capture, compare, recall, MVR export):
// the trees it builds and frees are many times the venue's size, so once its reply is written the freed
// heap is handed back (HeapRelease) rather than kept at the operation's peak.
enum class AfterWork { Keep, Release };

inline void finishWork(AfterWork after) {
    if (after == AfterWork::Release) ks::heap::releaseSoon();
}

template <typename Work, typename Failure>
void answerWith(web::ResponseCallback&& callback, const Work& work, Failure failure) {
    web::ResponseCallback reply = std::move(callback);
    try {
        response::json(std::move(reply), 200, work());
    } catch (const std::exception&) {
        failure(std::move(reply), std::current_exception());
    }
}

// The same with a reply the work wrote as JSON text already.
template <typename Work, typename Failure>
void answerWithText(web::ResponseCallback&& callback, const Work& work, Failure failure) {
    web::ResponseCallback reply = std::move(callback);
    try {
        auto response = web::HttpResponse::newTextResponse(work(), 200, std::string(web::HttpResponse::kJsonContentType));
        auto send = std::move(reply);
        send(response);
    } catch (const std::exception&) {
        failure(std::move(reply), std::current_exception());
    }
}

} // namespace ks::sets::detail
