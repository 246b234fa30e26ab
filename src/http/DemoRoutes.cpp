#include "http/DemoRoutes.h"

#include "foundation/BoundedJson.h"
#include "foundation/NXLogging.h"
#include "http/ApiResponse.h"
#include "http/DemoLifecycle.h"
#include "http/HttpServer.h"

#include <nlohmann/json.hpp>

namespace ks::http {

namespace {

using nlohmann::json;
using ServicePtr = std::shared_ptr<IDemoLifecycleService>;

json demoErrorBody(std::string_view code, std::string_view message) {
    return json{{"code", code}, {"message", message}};
}

// The service's refusals as their statuses; anything else is logged and answered with a fixed text.
void answerDemoFailure(web::ResponseCallback&& callback, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const DemoUnsupportedError& e) {
        response::json(std::move(callback), 503, demoErrorBody("demo_unsupported", e.what()));
    } catch (const DemoConflictError& e) {
        response::json(std::move(callback), 409, demoErrorBody("demo_transition_in_progress", e.what()));
    } catch (const DemoStartFailedError& e) {
        NXLOG_ERROR().errorMessage(e.what()).message("Demo startup request failed");
        response::json(std::move(callback), 500, demoErrorBody("demo_start_failed", e.what()));
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).message("Demo lifecycle request failed");
        response::json(std::move(callback), 500, demoErrorBody("demo_request_failed", "Demo lifecycle request failed"));
    }
}

// A body that is empty, not JSON, too deep or not an object counts as an object without members.
json bodyObject(const web::HttpRequestPtr& request) {
    json value;
    if (!::ks::json::parseBounded(request->body(), value) || !value.is_object())
        return json::object();
    return value;
}

template <typename Call>
void answerFromService(web::ResponseCallback&& callback, Call&& call) {
    web::ResponseCallback reply = std::move(callback);
    json document;
    try {
        document = call();
    } catch (...) {
        answerDemoFailure(std::move(reply), std::current_exception());
        return;
    }
    response::json(std::move(reply), 200, document);
}

} // namespace

RouteHandlerSet makeDemoRouteHandlers(HttpServer& server, ServicePtr service) {
    if (!service)
        return {};
    HttpServer* http = &server;
    // In the order of routeTable(RouteGroup::Demo).
    return {
        [service](const web::HttpRequestPtr&, web::ResponseCallback&& callback) {
            answerFromService(std::move(callback), [&] { return service->state(); });
        },
        [service, http](const web::HttpRequestPtr& request, web::ResponseCallback&& callback) {
            const json body = bodyObject(request);
            const auto it = body.find("takeOver");
            const bool takeOver = it != body.end() && *it == json(true);
            http->runBlocking(BlockingKind::Demo, std::move(callback),
                              [service, takeOver](std::stop_token, web::ResponseCallback reply) {
                                  answerFromService(std::move(reply), [&] { return service->start(takeOver); });
                              });
        },
        [service, http](const web::HttpRequestPtr& request, web::ResponseCallback&& callback) {
            const json body = bodyObject(request);
            const auto it = body.find("reason");
            const std::string reason =
                it != body.end() && *it == json("ended-elsewhere") ? "ended-elsewhere" : std::string();
            http->runBlocking(BlockingKind::Demo, std::move(callback),
                              [service, reason](std::stop_token, web::ResponseCallback reply) {
                                  answerFromService(std::move(reply), [&] { return service->stop(reason); });
                              });
        },
    };
}

} // namespace ks::http
