#include "http/RigRoutes.h"

#include "db/Rideduvez.h"
#include "foundation/NXLogging.h"
#include "foundation/StringFunctions.h"
#include "http/ApiResponse.h"
#include "http/HttpServer.h"
#include "http/RouteBodies.h"
#include "runtime/RigArchive.h"
#include "runtime/RigService.h"

#include <nlohmann/json.hpp>

namespace ks::http {

namespace {

using nlohmann::json;
using Snapshot = SessionContext::Snapshot;

constexpr const char* kSessionUserRequired = "A session user is required";
constexpr const char* kArchiveForbidden = "Sign in and open this Rig to back it up.";
constexpr const char* kSyncForbidden = "Sign in to sync this Rig.";
constexpr const char* kArchiveFailed = "The Rig backup could not be prepared. Please try again.";
constexpr const char* kAckInvalid = "The cloud reset acknowledgement was invalid.";

struct Context {
    HttpServer& server;
    std::shared_ptr<RigService> rigs;
    std::function<Snapshot()> session;
    std::function<Rideduvez&()> store;
};
using ContextPtr = std::shared_ptr<const Context>;

json rigErrorBody(std::string_view code, std::string_view message) {
    json body = json::object();
    body["code"] = StringFunctions::utf8Safe(code);
    body["message"] = StringFunctions::utf8Safe(message);
    return body;
}

void sendError(web::ResponseCallback&& callback, int status, std::string_view code, std::string_view message) {
    response::json(std::move(callback), status, rigErrorBody(code, message));
}

// A signed-in account: not a guest, with an id.
bool isSignedInUser(const Snapshot& session) { return !session.guest && !session.userId.empty(); }

void requireSessionUser(const Snapshot& session) {
    if (!hasSessionUser(session))
        throw RigApiError("forbidden", kSessionUserRequired, 403);
}

const std::string& pathId(const web::HttpRequestPtr& request) {
    static const std::string none;
    const auto& parameters = request->routeParameters();
    return parameters.empty() ? none : parameters.front();
}

// Routes 1 to 4: the service's refusal, malformed JSON, or an unexpected failure (logged, fixed text).
void answerRigFailure(web::ResponseCallback&& callback, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const RigApiError& e) {
        sendError(std::move(callback), e.status, e.code, e.what());
    } catch (const JsonBodyTooDeep& e) {
        sendError(std::move(callback), 400, "invalid_request", e.what());
    } catch (const json::exception& e) {
        sendError(std::move(callback), 400, "invalid_request", e.what());
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).message("Rig API request failed");
        sendError(std::move(callback), 500, "rig_request_failed", "Rig request failed");
    }
}

// Route 5: the same without a body to parse.
void answerDeleteFailure(web::ResponseCallback&& callback, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const RigApiError& e) {
        sendError(std::move(callback), e.status, e.code, e.what());
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).message("Rig delete request failed");
        sendError(std::move(callback), 500, "rig_request_failed", "Rig request failed");
    }
}

// Runs `work` with the request's callback; whatever it throws goes to `failure` with a callback that has
// not been used yet (work hands its copy on only as its last step).
template <typename Work, typename Failure>
void guarded(web::ResponseCallback&& callback, Work&& work, Failure&& failure) {
    web::ResponseCallback reply = std::move(callback);
    try {
        work(reply);
    } catch (...) {
        failure(std::move(reply), std::current_exception());
    }
}

// The same on the store workers: every rig route below reads or writes the store (the rig repository's
// mutex, then the store lock, which a state save may hold for a tenth of a second), so none of them waits
// on the I/O thread. A full queue answers 503 "server_busy".
template <typename Work, typename Failure>
void guardedOnStore(const ContextPtr& ctx, web::ResponseCallback&& callback, Work work, Failure failure) {
    ctx->server.runBlocking(BlockingKind::Store, std::move(callback),
                            [work = std::move(work), failure](std::stop_token, web::ResponseCallback reply) mutable {
                                guarded(std::move(reply), work, failure);
                            });
}

web::HttpHandler listRigs(ContextPtr ctx) {
    return [ctx](const web::HttpRequestPtr&, web::ResponseCallback&& callback) {
        guardedOnStore(
            ctx, std::move(callback),
            [ctx](web::ResponseCallback& reply) {
                requireSessionUser(ctx->session());
                auto answer = web::HttpResponse::newTextResponse(ctx->rigs->listText(), 200,
                                                                 std::string(web::HttpResponse::kJsonContentType));
                reply(answer);
            },
            answerRigFailure);
    };
}

web::HttpHandler createRig(ContextPtr ctx) {
    return [ctx](const web::HttpRequestPtr& request, web::ResponseCallback&& callback) {
        guardedOnStore(
            ctx, std::move(callback),
            [ctx, request](web::ResponseCallback& reply) {
                // The session first: without a user even a malformed body is refused as forbidden.
                requireSessionUser(ctx->session());
                const json body = parseStrictBody(request->body());
                const json rig = ctx->rigs->create(body);
                response::json(std::move(reply), 201, rig);
            },
            answerRigFailure);
    };
}

web::HttpHandler getRig(ContextPtr ctx) {
    return [ctx](const web::HttpRequestPtr& request, web::ResponseCallback&& callback) {
        guardedOnStore(
            ctx, std::move(callback),
            [ctx, id = pathId(request)](web::ResponseCallback& reply) {
                requireSessionUser(ctx->session());
                const json rig = ctx->rigs->get(id);
                response::json(std::move(reply), 200, rig);
            },
            answerRigFailure);
    };
}

web::HttpHandler updateRig(ContextPtr ctx) {
    return [ctx](const web::HttpRequestPtr& request, web::ResponseCallback&& callback) {
        guardedOnStore(
            ctx, std::move(callback),
            [ctx, request](web::ResponseCallback& reply) {
                requireSessionUser(ctx->session());
                const json body = parseStrictBody(request->body());
                const json rig = ctx->rigs->update(pathId(request), body);
                response::json(std::move(reply), 200, rig);
            },
            answerRigFailure);
    };
}

web::HttpHandler deleteRig(ContextPtr ctx) {
    return [ctx](const web::HttpRequestPtr& request, web::ResponseCallback&& callback) {
        guardedOnStore(
            ctx, std::move(callback),
            [ctx, id = pathId(request)](web::ResponseCallback& reply) {
                const Snapshot session = ctx->session();
                requireSessionUser(session);
                // A start records its rig in the session before the runtime names it, and the demo runtime
                // records its rig there alone: either way that rig is in use.
                if (!id.empty() && session.rigId == id)
                    throw RigApiError("runtime_busy", "The active Rig cannot be deleted", 409);
                ctx->rigs->remove(id);
                response::json(std::move(reply), 200, json{{"status", "ok"}});
            },
            answerDeleteFailure);
    };
}

web::HttpHandler rigArchive(ContextPtr ctx) {
    return [ctx](const web::HttpRequestPtr& request, web::ResponseCallback&& callback) {
        const std::string id = pathId(request);
        const auto failed = [id](web::ResponseCallback&& reply, const std::exception& e) {
            NXLOG_ERROR().errorMessage(e.what()).kv("rigId", id).message("Rig archive export failed");
            sendError(std::move(reply), 500, "rig_export_failed", kArchiveFailed);
        };
        web::ResponseCallback reply = std::move(callback);
        try {
            const Snapshot session = ctx->session();
            if (!isSignedInUser(session) || session.rigId != id) {
                sendError(std::move(reply), 403, "forbidden", kArchiveForbidden);
                return;
            }
        } catch (const std::exception& e) {
            failed(std::move(reply), e);
            return;
        }
        // Reading every row and compressing it takes seconds for a long history: off the I/O thread.
        ctx->server.runBlocking(BlockingKind::Other, std::move(reply),
                                [ctx, id, failed](std::stop_token, web::ResponseCallback done) {
                                    try {
                                        // Its own read-only connection: the store lock stays free meanwhile.
                                        std::string archive = ks::cloud::gzipRigArchive(ctx->store(), id);
                                        const std::string digest = ks::cloud::archiveSha256(archive);
                                        auto answer = web::HttpResponse::newResponse(200);
                                        answer->setContentType(kRigArchiveContentType);
                                        answer->setHeader(kRigArchiveDigestHeader, digest);
                                        answer->setBody(std::move(archive));
                                        done(answer);
                                    } catch (const std::exception& e) {
                                        failed(std::move(done), e);
                                    }
                                });
    };
}

// No error mapping of its own: a store failure is the server's generic 500 (a task that throws is answered
// as a handler that throws). Both read or write one row, on the store workers.
web::HttpHandler cloudSync(ContextPtr ctx) {
    return [ctx](const web::HttpRequestPtr& request, web::ResponseCallback&& callback) {
        ctx->server.runBlocking(
            BlockingKind::Store, std::move(callback),
            [ctx, id = pathId(request)](std::stop_token, web::ResponseCallback reply) {
                const Snapshot session = ctx->session();
                if (!isSignedInUser(session)) {
                    sendError(std::move(reply), 403, "forbidden", kSyncForbidden);
                    return;
                }
                const auto pending = ks::cloud::pendingReset(ctx->store(), id, session.userId);
                json body = json::object();
                if (pending)
                    body["pendingReset"] = json{
                        {"eventId", pending->eventId}, {"rigName", pending->rigName}, {"createdAt", pending->createdAt}};
                else
                    body["pendingReset"] = nullptr;
                response::json(std::move(reply), 200, body);
            });
    };
}

web::HttpHandler cloudResetAck(ContextPtr ctx) {
    return [ctx](const web::HttpRequestPtr& request, web::ResponseCallback&& callback) {
        ctx->server.runBlocking(BlockingKind::Store, std::move(callback), [ctx, request](std::stop_token, web::ResponseCallback reply) {
            try {
                // The body first: a malformed one is refused whoever asks.
                const json body = parseStrictBody(request->body());
                const Snapshot session = ctx->session();
                if (!isSignedInUser(session) || !body.is_object() || !body.contains("eventId")) {
                    sendError(std::move(reply), 403, "forbidden", kSyncForbidden);
                    return;
                }
                const std::string eventId = body["eventId"].get<std::string>();
                const bool acknowledged =
                    ks::cloud::acknowledgeReset(ctx->store(), pathId(request), session.userId, eventId);
                response::json(std::move(reply), acknowledged ? 200 : 404, json{{"acknowledged", acknowledged}});
            } catch (const std::exception& e) {
                NXLOG_ERROR().errorMessage(StringFunctions::utf8Safe(e.what())).message("Rig reset acknowledgement failed");
                sendError(std::move(reply), 400, "invalid_request", kAckInvalid);
            }
        });
    };
}

} // namespace

RouteHandlerSet makeRigRouteHandlers(HttpServer& server, std::shared_ptr<RigService> rigs, RigRouteOptions options) {
    if (!rigs)
        return {};
    if (!options.session)
        options.session = [] { return SessionContext::currentSession().snapshot(); };
    if (!options.store)
        options.store = []() -> Rideduvez& { return Rideduvez::instance(); };
    auto ctx = std::make_shared<const Context>(
        Context{server, std::move(rigs), std::move(options.session), std::move(options.store)});
    // In the order of routeTable(RouteGroup::Rigs).
    return {listRigs(ctx),   createRig(ctx),  getRig(ctx),    updateRig(ctx),
            deleteRig(ctx),  rigArchive(ctx), cloudSync(ctx), cloudResetAck(ctx)};
}

} // namespace ks::http
