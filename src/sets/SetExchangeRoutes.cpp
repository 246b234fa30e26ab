/*
 * Connects HTTP requests that preview, commit, edit, cancel and export Sets to one
 * SetExchangeService. Each handler passes its job to gateThenRun together with the server, the
 * session source and a blocking kind; the job calls the service and answers through
 * exchangeResponse, which turns a result into JSON and an exception into a status code. Downloads
 * take the same path but hold the JSON answer back and send the file bytes in its place. Handlers
 * are matched to the route table by position, so both lists must keep the same order.
 */
#include "db/SetState.h"
#include "foundation/NXLogging.h"
#include "foundation/StringFunctions.h"
#include "http/RouteBodies.h"
#include "mvr/Archive.h"
#include "mvr/SetExchangeService.h"
#include "sets/SetRouteSupport.h"
#include "web/HttpApp.h"

#include <nlohmann/json.hpp>

namespace ks::sets {

// Changing one limit alone stops the build: a smaller route limit would turn away archives the
// reader takes, a larger one would admit bodies beyond the reader's limit.
static_assert(ks::http::kSetUploadMaxBodyBytes == ks::mvr::kMaxArchiveBytes,
              "the upload routes take what the archive reader takes");

namespace {

using nlohmann::json;
using ks::http::BlockingKind;

struct ExchangeContext {
    // A reference, not ownership: the server has to outlive every handler that holds this context.
    ks::http::HttpServer& server;
    std::shared_ptr<SetExchangeService> service;
    // Kept as a function, not a stored snapshot, so the session can be read when a request arrives
    // and not when the routes are built.
    std::function<SessionContext::Snapshot()> session;
};
using ExchangeContextPtr = std::shared_ptr<const ExchangeContext>;

// The library's error id and, for a parse error, the byte: its text quotes the body, and a commit body
// holds a review token.
std::string describeJsonError(const json::exception& e) {
    std::string text = "JSON error " + std::to_string(e.id);
    // The pointer cast gives null for the other JSON errors, so a missing member reads "JSON error
    // 403" while a syntax error reads like "JSON error 101 at byte 5".
    if (const auto* parse = dynamic_cast<const json::parse_error*>(&e))
        text += " at byte " + std::to_string(parse->byte);
    return text;
}

// The first matching handler wins, so the specific types must stand before std::exception, which
// is also a base of invalid_argument and the JSON errors. One branch runs per call, so the
// callback is moved from once.
void answerExchangeFailure(web::ResponseCallback&& callback, std::exception_ptr error) {
    const auto invalidJson = [&](const std::string& detail) {
        NXLOG_WARNING().errorMessage(detail).message("Invalid Set exchange request");
        response::msg(std::move(callback), 400, kExchangeValuesInvalid);
    };
    try {
        std::rethrow_exception(error);
    } catch (const NetworkSetConflictError& e) {
        response::msg(std::move(callback), 409, e.what());
    } catch (const NetworkSetNotFoundError& e) {
        response::msg(std::move(callback), 404, e.what());
    } catch (const ks::http::JsonBodyTooDeep& e) {
        // Too deep is malformed JSON here, not a message of the readers.
        invalidJson(e.what());
    } catch (const std::invalid_argument& e) {
        // This text reaches the client unchanged, so whatever the work throws as invalid_argument
        // must be worded for the user.
        response::msg(std::move(callback), 400, e.what());
    } catch (const json::exception& e) {
        invalidJson(describeJsonError(e));
    } catch (const std::exception& e) {
        // The detail goes to the log alone; the client gets the fixed kExchangeFailed text.
        NXLOG_ERROR().errorMessage(StringFunctions::utf8Safe(e.what())).message("Set exchange failed");
        response::msg(std::move(callback), 500, kExchangeFailed);
    }
}

// The work's JSON with 200, or the exchange table (the session was checked before the workers).
void exchangeResponse(web::ResponseCallback&& callback, const std::function<json()>& work) {
    detail::answerWith(std::move(callback), work, answerExchangeFailure);
}

using ExchangeWork = std::function<json(const web::HttpRequestPtr&)>;

// Routes that hand the raw request body to the service run as SetFiles, those with a JSON body or
// none as Sets.
web::HttpHandler exchangeRoute(const ExchangeContextPtr& ctx, BlockingKind kind, ExchangeWork work,
                               detail::AfterWork after = detail::AfterWork::Keep) {
    return [ctx, kind, work = std::move(work), after](const web::HttpRequestPtr& request,
                                                      web::ResponseCallback&& callback) {
        // The job holds its own copies of the work and the request pointer, so it doesn't depend
        // on the caller's stack, and the handler keeps its work for the next request.
        detail::gateThenRun(ctx->server, ctx->session, kind, std::move(callback),
                            [work, request, after](web::ResponseCallback reply) {
                                exchangeResponse(std::move(reply), [&] { return work(request); });
                                detail::finishWork(after);
                            });
    };
}

// The prepared file once; any failure is the exchange table's reply, not a file.
web::HttpHandler downloadRoute(const ExchangeContextPtr& ctx) {
    return [ctx](const web::HttpRequestPtr& request, web::ResponseCallback&& callback) {
        detail::gateThenRun(
            ctx->server, ctx->session, BlockingKind::Sets, std::move(callback),
            [ctx, request](web::ResponseCallback reply) {
                std::string bytes;
                web::HttpResponsePtr kept;
                // Stores the answer instead of sending it. This relies on exchangeResponse calling
                // back before it returns, since `kept` is read straight afterwards.
                exchangeResponse([&kept](const web::HttpResponsePtr& answer) { kept = answer; },
                                 [&] {
                                     bytes = ctx->service->download(detail::pathParameter(request, 0));
                                     // A placeholder: on success only the status 200 is looked at,
                                     // and the bytes travel in the outer variable.
                                     return json::object();
                                 });
                if (!kept || kept->status() != 200) {
                    reply(kept);
                    return;
                }
                auto file = web::HttpResponse::newResponse(200);
                file->setContentType("application/octet-stream");
                file->setHeader("Content-Disposition", kSetDownloadDisposition);
                file->setBody(std::move(bytes));
                reply(file);
            });
    };
}

// Called inside the work functions, so a malformed body raises there and is answered by the
// exchange table.
json parsedBody(const web::HttpRequestPtr& request) { return ks::http::parseStrictBody(request->body()); }

} // namespace

std::function<void(web::HttpApp&)> makeSetExchangeRegistrar(ks::http::HttpServer& server,
                                                            std::shared_ptr<SetExchangeService> service,
                                                            SetRouteOptions options) {
    // An empty function means there are no exchange routes; the caller must test for it, because
    // calling it raises std::bad_function_call.
    if (!service)
        return {};
    auto ctx = std::make_shared<const ExchangeContext>(
        ExchangeContext{server, std::move(service), detail::sessionSource(options)});
    // ctx owns the service, so this plain pointer is valid only while a copy of ctx lives.
    SetExchangeService* exchange = ctx->service.get();
    const auto param = [](const web::HttpRequestPtr& request, std::size_t index) {
        return detail::pathParameter(request, index);
    };
    // In the order of setExchangeRouteTable().
    std::vector<web::HttpHandler> handlers = {
        exchangeRoute(ctx, BlockingKind::SetFiles,
                      [exchange](const auto& request) { return exchange->preview(request->takeBody()); }),
        exchangeRoute(ctx, BlockingKind::Sets,
                      [exchange](const auto& request) {
                          const json body = parsedBody(request);
                          // A missing or mistyped member raises here, before commit is called, and
                          // ends as a 400.
                          const std::string token = body.at("token").template get<std::string>();
                          const std::string name = body.at("name").template get<std::string>();
                          // An absent createDuplicate counts as false, but one of the wrong type
                          // still raises.
                          return exchange->commit(token, name, body.value("createDuplicate", false));
                      }),
        exchangeRoute(ctx, BlockingKind::Sets,
                      [exchange, param](const auto& request) {
                          exchange->cancel(param(request, 0));
                          return json{{"cancelled", true}};
                      }),
        exchangeRoute(ctx, BlockingKind::Sets,
                      [exchange](const auto&) {
                          exchange->acknowledgeNames();
                          return json{{"acknowledged", true}};
                      }),
        exchangeRoute(ctx, BlockingKind::SetFiles,
                      [exchange, param](const auto& request) {
                          return exchange->stageDefinition(param(request, 0), param(request, 1),
                                                           request->getParameter("revision"), request->takeBody());
                      }),
        exchangeRoute(ctx, BlockingKind::Sets,
                      [exchange, param](const auto& request) {
                          return exchange->edit(param(request, 0), parsedBody(request));
                      }),
        exchangeRoute(ctx, BlockingKind::SetFiles,
                      [exchange, param](const auto& request) {
                          return exchange->attachDefinition(param(request, 0), param(request, 1),
                                                            request->getParameter("revision"), request->takeBody());
                      }),
        exchangeRoute(ctx, BlockingKind::Sets,
                      [exchange, param](const auto& request) {
                          return exchange->prepareExport(param(request, 0), parsedBody(request));
                      },
                      detail::AfterWork::Release),
        downloadRoute(ctx),
    };
    return [handlers = std::move(handlers)](web::HttpApp& app) {
        // Row i gets handler i, and the loop ends with the shorter list: with nine handlers and
        // eight rows, the ninth would stay unregistered.
        const auto& rows = ks::http::setExchangeRouteTable();
        for (std::size_t i = 0; i < rows.size() && i < handlers.size(); ++i)
            ks::http::registerRouteRow(app, rows[i], handlers[i]);
    };
}

} // namespace ks::sets
