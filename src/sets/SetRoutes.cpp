#include "sets/SetRoutes.h"

#include "db/SetState.h"
#include "foundation/NXLogging.h"
#include "foundation/StringFunctions.h"
#include "http/RouteBodies.h"
#include "runtime/KorvSetRuntimeHost.h"
#include "sets/NetworkSetService.h"
#include "sets/SetRouteSupport.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace ks::sets {

namespace {

using detail::AfterWork;
using nlohmann::json;
using Work = std::function<json(const web::HttpRequestPtr&)>;

struct SetRouteContext {
    ks::http::HttpServer& server;
    std::shared_ptr<NetworkSetService> service;
    std::function<SessionContext::Snapshot()> session;
};
using SetContextPtr = std::shared_ptr<const SetRouteContext>;

// An empty body is an empty object; anything else strict JSON (a body nested too deep is refused as
// invalid, which answers the same 400).
json setBody(const web::HttpRequestPtr& request) {
    if (request->body().empty())
        return json::object();
    return ks::http::parseStrictBody(request->body());
}

// The set-route error table; the first matching clause decides (a pending discovery is a conflict too,
// so it comes first).
void answerSetFailure(web::ResponseCallback&& callback, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const NetworkSetNotFoundError& e) {
        response::msg(std::move(callback), 404, e.what());
    } catch (const NetworkSetRuntimeUnavailableError& e) {
        response::msg(std::move(callback), 503, e.what());
    } catch (const KorvSetRuntimeUnavailableError& e) {
        // The runtime went away under the operation (a Rig stopped mid-recall): the same as none at all.
        response::msg(std::move(callback), 503, e.what());
    } catch (const NetworkSetDiscoveryPendingError& e) {
        response::json(std::move(callback), 409,
                       json{{"message", StringFunctions::utf8Safe(e.what())},
                            {"code", "discoveryPending"},
                            {"identifyingDevices", e.identifyingDevices()}});
    } catch (const NetworkSetConflictError& e) {
        response::msg(std::move(callback), 409, e.what());
    } catch (const std::invalid_argument& e) {
        // The fixed sentence, and beside it the refusal's own text: which value was refused.
        response::json(std::move(callback), 400,
                       json{{"message", kSetNotSaved}, {"status", 400}, {"detail", StringFunctions::utf8Safe(e.what())}});
    } catch (const json::exception&) {
        response::msg(std::move(callback), 400, kSetNotSaved);
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(StringFunctions::utf8Safe(e.what())).message("Set API request failed");
        response::msg(std::move(callback), 500, kSetOperationFailed);
    }
}

} // namespace

// The request wrapper of every Set route (the session was checked before the workers): the work's JSON
// with 200, or the error table. A failure while the 200 reply is written is answered like the service's:
// the reply helpers call the callback only as their last step.
void runSetRequest(web::ResponseCallback&& callback, const std::function<json()>& work) {
    detail::answerWith(std::move(callback), work, answerSetFailure);
}

namespace {

// A Set route whose work writes its reply text itself (a Set's snapshot of many megabytes).
web::HttpHandler setTextRoute(const SetContextPtr& ctx, std::function<std::string(const web::HttpRequestPtr&)> work,
                              AfterWork after = AfterWork::Keep) {
    return [ctx, work = std::move(work), after](const web::HttpRequestPtr& request, web::ResponseCallback&& callback) {
        detail::gateThenRun(ctx->server, ctx->session, ks::http::BlockingKind::Sets, std::move(callback),
                            [ctx, work, request, after](web::ResponseCallback reply) {
                                detail::answerWithText(std::move(reply), [&] { return work(request); },
                                                       answerSetFailure);
                                detail::finishWork(after);
                            });
    };
}

} // namespace

namespace {

web::HttpHandler setRoute(const SetContextPtr& ctx, Work work, AfterWork after = AfterWork::Keep) {
    return [ctx, work = std::move(work), after](const web::HttpRequestPtr& request, web::ResponseCallback&& callback) {
        detail::gateThenRun(ctx->server, ctx->session, ks::http::BlockingKind::Sets, std::move(callback),
                            [ctx, work, request, after](web::ResponseCallback reply) {
                                runSetRequest(std::move(reply), [&] { return work(request); });
                                detail::finishWork(after);
                            });
    };
}

const std::string& setId(const web::HttpRequestPtr& request) { return detail::pathParameter(request, 0); }

// Rename: the abbreviation when the body names one (a string; an empty one clears it; null leaves it).
// Any other value is refused by what it is: read as absent, it would leave the request to be refused for
// a missing name.
std::optional<std::string> abbreviationOf(const json& body) {
    if (!body.is_object())
        return std::nullopt;
    const auto it = body.find("abbreviation");
    if (it == body.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw std::invalid_argument("The abbreviation must be text: use an abbreviation of up to two characters.");
    return it->get<std::string>();
}

// Rename: the name when the body names one; absent, the name stays (an abbreviation may be changed alone).
std::optional<std::string> renamedNameOf(const json& body) {
    if (!body.is_object())
        return std::nullopt;
    const auto it = body.find("name");
    if (it == body.end())
        return std::nullopt;
    if (!it->is_string())
        throw std::invalid_argument("The set name must be text.");
    return it->get<std::string>();
}

} // namespace

ks::http::RouteHandlerSet makeNetworkSetRouteHandlers(ks::http::HttpServer& server,
                                                      std::shared_ptr<NetworkSetService> service,
                                                      SetRouteOptions options) {
    if (!service)
        return {};
    auto ctx = std::make_shared<const SetRouteContext>(
        SetRouteContext{server, std::move(service), detail::sessionSource(options)});
    NetworkSetService* sets = ctx->service.get();
    // In the order of routeTable(RouteGroup::NetworkSets).
    return {
        setRoute(ctx, [sets](const auto&) { return sets->listSets(); }),
        setTextRoute(ctx,
                     [sets](const auto& request) {
                         const json body = setBody(request);
                         const std::string name = body.value("name", std::string());
                         const json keys = body.value("selectedUniverseKeys", json::array());
                         const bool allowUnsettled = body.value("allowUnsettled", false);
                         const bool includeOffline = body.value("includeOffline", false);
                         return sets->captureSetReply(name, keys, allowUnsettled, includeOffline);
                     },
                     AfterWork::Release),
        setRoute(ctx, [sets](const auto&) { return sets->discoveryState(); }),
        setTextRoute(ctx, [sets](const auto& request) { return sets->getSetReply(setId(request)); }),
        setTextRoute(ctx,
                     [sets](const auto& request) {
                         const json body = setBody(request);
                         const auto name = renamedNameOf(body);
                         const auto abbreviation = abbreviationOf(body);
                         return sets->renameSetReply(setId(request), name, abbreviation);
                     }),
        setRoute(ctx,
                 [sets](const auto& request) {
                     sets->deleteSet(setId(request));
                     return json{{"status", "ok"}, {"message", "Set deleted"}};
                 }),
        setTextRoute(ctx,
                     [sets](const auto& request) {
                         const json body = setBody(request);
                         const json keys = body.value("selectedUniverseKeys", json::array());
                         const bool allowUnsettled = body.value("allowUnsettled", false);
                         const bool includeOffline = body.value("includeOffline", false);
                         return sets->replaceSnapshotReply(setId(request), keys, allowUnsettled, includeOffline);
                     },
                     AfterWork::Release),
        setRoute(ctx, [sets](const auto& request) { return sets->matchMvrSet(setId(request)); }),
        setRoute(ctx,
                 [sets](const auto& request) {
                     const json body = setBody(request);
                     const std::string revision = body.value("revision", std::string());
                     const json assignments = body.value("assignments", json::object());
                     return sets->assignMvrDevices(setId(request), revision, assignments);
                 }),
        setRoute(ctx,
                 [sets](const auto& request) {
                     const json body = setBody(request);
                     return sets->reviewMvrApply(setId(request), body.value("writeLabels", false));
                 }),
        setRoute(ctx,
                 [sets](const auto& request) {
                     const json body = setBody(request);
                     return sets->applyMvr(setId(request), body.value("token", std::string()));
                 }),
        setTextRoute(ctx,
                     [sets](const auto& request) {
                         const json body = setBody(request);
                         const std::string revision = body.value("revision", std::string());
                         const json pairs = body.value("pairs", json::array());
                         return sets->reassociateDevicesReply(setId(request), revision, pairs);
                     }),
        // Compare reads no body: whatever was sent, even text that is not JSON, is ignored.
        setRoute(ctx, [sets](const auto& request) { return sets->compareSet(setId(request)); }, AfterWork::Release),
        setRoute(ctx,
                 [sets](const auto& request) {
                     const json body = setBody(request);
                     const std::string token = body.value("comparisonToken", std::string());
                     const bool anyway = body.value("applyAvailableChangesAnyway", false);
                     const json selection = body.value("selection", json());
                     return sets->recallSet(setId(request), token, anyway, selection);
                 },
                 AfterWork::Release),
        setRoute(ctx, [sets](const auto& request) { return sets->getOperation(setId(request)); }),
    };
}

} // namespace ks::sets
