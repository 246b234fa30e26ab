// The session aliases: dashboard images, the session log and user, telemetry consent and feedback
// artifacts.
#include "api/DashboardImageStore.h"
#include "api/ServerApiNXBase.h"
#include "api/auth/SessionLock.h"
#include "foundation/AppPaths.h"
#include "foundation/BoundedJson.h"
#include "foundation/LogFileSink.h"
#include "foundation/NXLogging.h"
#include "foundation/SessionContext.h"
#include "foundation/StringFunctions.h"
#include "http/ApiResponse.h"
#include "http/HttpServer.h"
#include "http/RestRoutes.h"
#include "telemetry/ArtifactUploader.h"
#include "web/HttpApp.h"

#include "rest/model/MessageStatusResponse.h"
#include "rest/model/SessionUserUpdate.h"

#include <fstream>

#include <nlohmann/json.hpp>

namespace ks::http {

namespace dashboard_image {

namespace {

struct UploadState {
    std::filesystem::path path;
    std::ofstream out;
    std::uint64_t bytesWritten = 0;
    bool tooLarge = false;
    bool writeFailed = false;
    // The reply, once: a body that grows too large is answered at once (the framework would otherwise
    // answer the route limit with its own 413 first).
    web::ResponseCallback callback;
    bool answered = false;

    void closeAndRemove() {
        if (out.is_open())
            out.close();
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
};

const char* extensionFor(const std::string& contentType) {
    if (contentType == "image/png")
        return ".png";
    if (contentType == "image/jpeg")
        return ".jpg";
    if (contentType == "image/gif")
        return ".gif";
    if (contentType == "image/webp")
        return ".webp";
    return nullptr;
}

} // namespace

// The upload: the whole Content-Type must name one of four image types (else 415, before any byte is
// read), and the folder must have room (else 409, before any byte is read); the body goes to a new file
// as it arrives, at most kDashboardImageMaxBytes.
void handleUpload(const ks::core::DashboardImageStore& images, const web::HttpRequestPtr& request,
                  web::RequestStreamPtr stream, web::ResponseCallback&& callback) {
    const char* extension = extensionFor(request->contentType());
    if (extension == nullptr) {
        response::msg(std::move(callback), 415, "Only PNG, JPEG, GIF, and WebP images are supported");
        return;
    }
    if (!images.hasRoom()) {
        response::msg(std::move(callback), 409,
                      "Dashboard image storage is full (" + std::to_string(images.limits().maxImages) +
                          " images or " + std::to_string(images.limits().maxBytes / (1024 * 1024)) +
                          " MiB): remove images from the dashboards and save them first");
        return;
    }
    auto state = std::make_shared<UploadState>();
    state->callback = std::move(callback);
    const std::string name = StringFunctions::generateRandomId() + extension;
    state->path = AppPaths::detail::ensureDir(images.directory()) / name;
    state->out.open(state->path, std::ios::binary | std::ios::trunc);
    if (!state->out.is_open()) {
        response::msg(std::move(state->callback), 500, "Failed to store image");
        return;
    }
    auto onData = [state](std::string_view chunk) {
        if (state->tooLarge || state->writeFailed)
            return;
        if (state->bytesWritten + chunk.size() > kDashboardImageMaxBytes) {
            state->tooLarge = true;
            state->closeAndRemove();
            state->answered = true;
            response::msg(std::move(state->callback), 413, "Image exceeds the 10 MB limit");
            return;
        }
        state->out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        state->bytesWritten += chunk.size();
        if (!state->out) {
            state->writeFailed = true;
            state->closeAndRemove();
        }
    };
    auto onFinish = [state, name](std::optional<std::string> error) mutable {
        if (state->out.is_open())
            state->out.close();
        if (state->answered)
            return;
        auto cb = std::move(state->callback);
        // Size first: a body that grew too large is refused as such, whatever broke off after it.
        if (state->tooLarge) {
            response::msg(std::move(cb), 413, "Image exceeds the 10 MB limit");
        } else if (error) {
            state->closeAndRemove();
            response::msg(std::move(cb), 400, "Invalid image upload request");
        } else if (state->writeFailed) {
            state->closeAndRemove();
            response::msg(std::move(cb), 500, "Failed to store image");
        } else if (state->bytesWritten > 0) {
            response::json(std::move(cb), 201, nlohmann::json{{"url", "/api/server/dashboard/images/" + name}});
        } else {
            state->closeAndRemove();
            response::msg(std::move(cb), 400, "Image file is empty");
        }
    };
    stream->setStreamReader(web::RequestStreamReader::newReader(std::move(onData), std::move(onFinish)));
}

// The download: the stored file with the type of its extension. The bytes are the client's own and
// unchecked, so browsers are told not to guess another type.
void handleGet(const std::filesystem::path& directory, const std::string& name, web::ResponseCallback&& callback) {
    if (name.empty() || std::filesystem::path(name).filename().string() != name) {
        response::msg(std::move(callback), 404, "Not found");
        return;
    }
    const auto path = AppPaths::detail::ensureDir(directory) / name;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        response::msg(std::move(callback), 404, "Not found");
        return;
    }
    auto reply = web::HttpResponse::newFileResponse(path);
    reply->setHeader("X-Content-Type-Options", "nosniff");
    auto cb = std::move(callback);
    cb(reply);
}

} // namespace dashboard_image

namespace {

// Strict parse of a small JSON body: the parser's own text on failure, "Invalid JSON body" when nested
// too deep.
nlohmann::json parseStrict(const std::string& text) {
    if (ks::json::nestingDepth(text) > ks::json::kMaxNestingDepth)
        throw std::invalid_argument("Invalid JSON body");
    return nlohmann::json::parse(text);
}

template <typename Record>
nlohmann::json sessionRecordJson(const Record& record) {
    nlohmann::json out;
    to_json(out, record);
    return out;
}

std::filesystem::path imageDirectory(const RestServices& services) {
    return services.imageDirectory.empty() ? ks::core::DashboardImageStore::defaultDirectory() : services.imageDirectory;
}

} // namespace

void registerSessionAliases(web::HttpApp& app, HttpServer& server, std::shared_ptr<const RestServices> services) {
    using M = web::HttpMethod;
    const auto images = imageDirectory(*services);

    app.registerStreamHandler(
        "/api/server/dashboard/images", {M::Post},
        [store = ks::core::DashboardImageStore(images)](const web::HttpRequestPtr& request, web::RequestStreamPtr stream,
                                                        web::ResponseCallback&& callback) {
            dashboard_image::handleUpload(store, request, std::move(stream), std::move(callback));
        },
        web::RouteOptions{kDashboardImageRouteMaxBytes});
    app.registerRegexHandler("^/api/server/dashboard/images/([a-zA-Z0-9.-]+)$", {M::Get},
                             [images](const web::HttpRequestPtr& request, web::ResponseCallback&& callback) {
                                 dashboard_image::handleGet(images, request->routeParameters().at(0), std::move(callback));
                             });

    if (services->server) {
        auto api = services->server;
        app.registerHandler("/api/server/session/logs", {M::Get},
                            [api](const web::HttpRequestPtr&, web::ResponseCallback&& callback) {
                                std::filesystem::path path;
                                try {
                                    path = api->sessionLogsGet();
                                } catch (const std::runtime_error& e) {
                                    response::msg(std::move(callback), 404, e.what());
                                    return;
                                } catch (const std::exception& e) {
                                    response::msg(std::move(callback), 500, e.what());
                                    return;
                                }
                                // The log rolls while a session runs: the download is the whole session,
                                // its rolled files oldest first, then the active one.
                                std::vector<std::filesystem::path> files;
                                for (auto& rolled : NXLogging::LogFileSink::rolledFilesOldestFirst(path.string()))
                                    files.emplace_back(std::move(rolled));
                                files.push_back(path);
                                response::files(std::move(callback), files, path.filename().string());
                            });
        app.registerHandler("/api/server/session/user", {M::Get},
                            [api](const web::HttpRequestPtr&, web::ResponseCallback&& callback) {
                                response::json(std::move(callback), 200, sessionRecordJson(api->sessionUserGet()));
                            });
        // Claiming the session may stop a runtime through its hook: off the event loop.
        app.registerHandler(
            "/api/server/session/user", {M::Post},
            [api, &server](const web::HttpRequestPtr& request, web::ResponseCallback&& callback) {
                if (request->body().empty()) {
                    response::msg(std::move(callback), 400, "Invalid JSON body");
                    return;
                }
                org::openapitools::server::model::SessionUserUpdate update;
                try {
                    from_json(parseStrict(request->body()), update);
                } catch (const std::exception& e) {
                    response::msg(std::move(callback), 400, e.what());
                    return;
                }
                server.runBlocking(BlockingKind::Other, std::move(callback),
                                   [api, update](std::stop_token, web::ResponseCallback reply) {
                                       try {
                                           response::json(std::move(reply), 200, sessionRecordJson(api->sessionUserPost(update)));
                                       } catch (const ks::auth::SessionLockedError& e) {
                                           response::json(std::move(reply), 409,
                                                          nlohmann::json{{"code", "session_locked"}, {"message", e.what()}});
                                       } catch (const std::exception& e) {
                                           response::msg(std::move(reply), 400, e.what());
                                       }
                                   });
            });
    }

    app.registerHandler("/api/server/telemetry/consent", {M::Post},
                        [services, &server](const web::HttpRequestPtr& request, web::ResponseCallback&& callback) {
                            if (request->body().empty()) {
                                response::msg(std::move(callback), 400, "Invalid JSON body");
                                return;
                            }
                            bool granted = false;
                            try {
                                const nlohmann::json body = parseStrict(request->body());
                                const auto it = body.is_object() ? body.find("granted") : body.end();
                                if (!body.is_object() || it == body.end() || !it->is_boolean()) {
                                    response::msg(std::move(callback), 400, "Missing boolean field 'granted'");
                                    return;
                                }
                                granted = it->get<bool>();
                            } catch (const std::exception& e) {
                                response::msg(std::move(callback), 400, e.what());
                                return;
                            }
                            // Stored in the metadata: on the store workers.
                            server.runBlocking(BlockingKind::Store, std::move(callback),
                                               [services, granted](std::stop_token, web::ResponseCallback reply) {
                                                   try {
                                                       if (!services->setTelemetryConsent)
                                                           throw std::runtime_error("Telemetry consent is not available");
                                                       response::json(std::move(reply), 200,
                                                                      sessionRecordJson(services->setTelemetryConsent(granted)));
                                                   } catch (const std::exception& e) {
                                                       response::msg(std::move(reply), 400, e.what());
                                                   }
                                               });
                        });

    app.registerHandler(
        "/api/server/telemetry/feedback-artifacts", {M::Post},
        [services, &server](const web::HttpRequestPtr& request, web::ResponseCallback&& callback) {
            if (request->body().empty()) {
                response::msg(std::move(callback), 400, "Empty artifact body");
                return;
            }
            std::pair<std::string, std::string> session;
            if (services->telemetrySession) {
                session = services->telemetrySession();
            } else if (auto* context = SessionContext::instanceIfCreated()) {
                session = {context->installId(), context->sessionId()};
            }
            if (session.first.empty() || session.second.empty()) {
                response::msg(std::move(callback), 400, "Telemetry session is not initialized");
                return;
            }
            std::string clientName = request->getParameter("filename");
            if (clientName.empty())
                clientName = "feedback-artifact.bin";
            const std::string name = "feedback-" + StringFunctions::generateRandomId() + "-" +
                                     ArtifactUploader::sanitizeFileName(clientName, "artifact.bin");
            std::string contentType = request->contentType();
            if (contentType.empty())
                contentType = "application/octet-stream";
            // The body moves to the worker: one copy of up to 32 MiB in memory, not two.
            server.runBlocking(BlockingKind::Upload, std::move(callback),
                               [services, session, name, contentType, body = request->takeBody()](
                                   std::stop_token, web::ResponseCallback reply) mutable {
                                   std::optional<std::string> url;
                                   try {
                                       url = services->uploadArtifact
                                                 ? services->uploadArtifact(session.first, session.second, name,
                                                                            std::move(body), contentType, "screenshot")
                                                 : ArtifactUploader::uploadData(session.first, session.second, name,
                                                                                std::move(body), contentType, "screenshot");
                                   } catch (const std::exception& e) {
                                       NXLOG_ERROR().errorMessage(e.what()).message("Feedback artifact upload failed");
                                   }
                                   if (url)
                                       response::json(std::move(reply), 200, nlohmann::json{{"filename", name}, {"url", *url}});
                                   else
                                       response::msg(std::move(reply), 502, "Failed to upload artifact");
                               });
        },
        web::RouteOptions{kFeedbackArtifactMaxBytes});
}

} // namespace ks::http
