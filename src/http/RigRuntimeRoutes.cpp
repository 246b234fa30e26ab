#include "http/RigRuntimeRoutes.h"

#include "foundation/NXLogging.h"
#include "foundation/StringFunctions.h"
#include "http/ApiResponse.h"
#include "http/HttpServer.h"
#include "http/RouteBodies.h"
#include "runtime/RigRuntimeErrors.h"
#include "runtime/RigRuntimeService.h"

#include <nlohmann/json.hpp>

namespace ks::http {

namespace {

using nlohmann::json;
using Service = std::shared_ptr<RigRuntimeService>;

void sendRuntimeError(web::ResponseCallback&& callback, int status, std::string_view code, std::string_view message) {
    json body = json::object();
    body["code"] = StringFunctions::utf8Safe(code);
    body["message"] = StringFunctions::utf8Safe(message);
    response::json(std::move(callback), status, body);
}

// Calls `operation` and answers 200 with its value, or through the error mapping.
template <typename Operation>
void answer(web::ResponseCallback&& callback, Operation&& operation) {
    web::ResponseCallback reply = std::move(callback);
    try {
        const json value = operation();
        response::json(std::move(reply), 200, value);
    } catch (...) {
        respondRigRuntimeFailure(std::move(reply), std::current_exception());
    }
}

// A read: answered on the I/O thread.
template <typename Operation>
web::HttpHandler onLoop(Service service, Operation operation) {
    return [service, operation](const web::HttpRequestPtr&, web::ResponseCallback&& callback) {
        answer(std::move(callback), [&] { return operation(*service); });
    };
}

// A start, stop or retry: waits on the runtime's lifecycle, so it runs on the worker pool.
template <typename Operation>
web::HttpHandler onPool(HttpServer& server, Service service, Operation operation) {
    return [&server, service, operation](const web::HttpRequestPtr&, web::ResponseCallback&& callback) {
        server.runBlocking(BlockingKind::Other, std::move(callback),
                           [service, operation](std::stop_token, web::ResponseCallback reply) {
                               answer(std::move(reply), [&] { return operation(*service); });
                           });
    };
}

web::HttpHandler startRuntime(HttpServer& server, Service service) {
    return [&server, service](const web::HttpRequestPtr& request, web::ResponseCallback&& callback) {
        // The body is read here, so a malformed one never takes a worker.
        json body;
        try {
            body = parseStrictBody(request->body());
        } catch (...) {
            respondRigRuntimeFailure(std::move(callback), std::current_exception());
            return;
        }
        server.runBlocking(BlockingKind::Other, std::move(callback),
                           [service, body = std::move(body)](std::stop_token, web::ResponseCallback reply) {
                               answer(std::move(reply), [&] { return service->start(body); });
                           });
    };
}

} // namespace

void respondRigRuntimeFailure(web::ResponseCallback&& callback, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const RigRuntimeForbiddenError& e) {
        sendRuntimeError(std::move(callback), 403, "forbidden", e.what());
    } catch (const RigRuntimeNotFoundError& e) {
        sendRuntimeError(std::move(callback), 404, "rig_not_found", e.what());
    } catch (const RigRuntimeConflictError& e) {
        sendRuntimeError(std::move(callback), 409, e.what(), e.what());
    } catch (const RigRuntimeStartFailedError& e) {
        NXLOG_ERROR().errorMessage(e.what()).message("Rig runtime startup request failed");
        sendRuntimeError(std::move(callback), 500, "runtime_start_failed", e.what());
    } catch (const std::invalid_argument& e) {
        sendRuntimeError(std::move(callback), 400, "invalid_request", e.what());
    } catch (const json::exception& e) {
        sendRuntimeError(std::move(callback), 400, "invalid_request", e.what());
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).message("Rig runtime API request failed");
        sendRuntimeError(std::move(callback), 500, "rig_request_failed", "Rig runtime request failed");
    }
}

RouteHandlerSet makeRigRuntimeRouteHandlers(HttpServer& server, std::shared_ptr<RigRuntimeService> runtime) {
    if (!runtime)
        return {};
    // In the order of routeTable(RouteGroup::RigRuntime).
    return {
        onLoop(runtime, [](RigRuntimeService& s) { return s.state(); }),
        startRuntime(server, runtime),
        onPool(server, runtime, [](RigRuntimeService& s) { return s.stop(); }),
        onPool(server, runtime, [](RigRuntimeService& s) { return s.retryDiscovery(); }),
        onLoop(runtime, [](RigRuntimeService& s) { return s.discoveryUniverses(); }),
    };
}

} // namespace ks::http
