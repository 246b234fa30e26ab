#include "http/HttpServer.h"

#include "api/DeviceApiNX.h"
#include "api/INetworkLiveProvider.h"
#include "api/NetworkApiNX.h"
#include "api/ServerApiNX.h"
#include "controllers/FirmwareCatalog.h"
#include "controllers/INetworkController.h"
#include "foundation/AppPaths.h"
#include "foundation/NXConfig.h"
#include "foundation/NXLogging.h"
#include "foundation/WorkerPool.h"
#include "http/ApiResponse.h"
#include "http/DemoRoutes.h"
#include "web/EventLoop.h"
#include "web/HttpApp.h"
#include "rest/model/LiveDataResponse.h"
#include "ws/DeviceWsNX.h"
#include "ws/NetworkLivePublisher.h"
#include "ws/NetworkWsNX.h"
#include "ws/ServerWsNX.h"
#include "ws/ServerStatusPublisher.h"
#include "ws/WsPayloadLogger.h"
#include "ws/WsRouter.h"
#include "ws/WsServer.h"
#include "ws/WsSubscriptionStore.h"

#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace ks::http {

namespace {

constexpr const char* kApiUnavailable500 =
    "The KorvSet server is not available. Please retry. If the problem continues, restart KorvSet.";
constexpr const char* kAllowMethods = "GET, POST, PUT, DELETE, OPTIONS";
constexpr const char* kAllowHeaders = "Content-Type, Authorization, Content-Disposition, X-User-Id";
constexpr const char* kExposeHeaders = "Content-Disposition, X-Korv-Archive-Sha256";
constexpr const char* kRuntimeControlUnsupported = "This server does not support runtime control";
// "/" when no client's files are in the public directory (the server ships none of its own).
constexpr const char* kNoClientPage =
    "The KorvSet server is running. No client is installed with it: its API is under /api/, its WebSocket at /ws.\n";

bool isApiPath(std::string_view path) { return path.starts_with("/api/"); }

std::string errorBody(std::string_view code, std::string_view message) {
    nlohmann::json body = nlohmann::json::object();
    body["code"] = code;
    body["message"] = message;
    // Texts may quote a path or a header: bytes that are not UTF-8 become U+FFFD instead of failing.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// "8 MiB", "1025 MiB", "1000 bytes": a route's body limit as a reader would write it.
std::string byteLimitText(std::uint64_t bytes) {
    constexpr std::pair<std::uint64_t, const char*> kUnits[] = {{1ULL << 30, "GiB"}, {1ULL << 20, "MiB"}, {1ULL << 10, "KiB"}};
    for (const auto& [size, unit] : kUnits)
        if (bytes >= size && bytes % size == 0)
            return std::to_string(bytes / size) + " " + unit;
    return std::to_string(bytes) + " bytes";
}

// Each status its own code and a sentence that says what happened; only a fault of the server itself
// (5xx) asks for a retry.
std::string frameworkErrorBody(int status, const web::HttpRequest* request, const web::ErrorDetail& detail) {
    const std::string method = request ? request->methodString() : std::string();
    const std::string path = request ? request->path() : std::string();
    switch (status) {
    case 400:
        return errorBody("bad_request", detail.cause.empty() ? std::string("The request could not be read.")
                                                             : "The request could not be read: " + detail.cause + ".");
    case 403:
        if (detail.cause.starts_with("Origin") && request)
            return errorBody("origin_not_allowed",
                             "This server does not accept requests from the origin \"" + request->getHeader("Origin") +
                                 "\" (add it to server.http.allowed_origins to allow it).");
        if (detail.cause.starts_with("Host") && request)
            return errorBody("host_not_allowed",
                             "This server does not answer requests for the host \"" + request->getHeader("Host") +
                                 "\" (add it to server.http.allowed_hosts to allow it).");
        return errorBody("forbidden", "This request is not allowed.");
    case 404:
        return errorBody("not_found", "There is no API route for " + method + " " + path + ".");
    case 405:
        return errorBody("method_not_allowed", method + " is not allowed on " + path +
                                                   (detail.allow.empty() ? "." : "; it accepts " + detail.allow + "."));
    case 413:
        return errorBody("body_too_large",
                         detail.bodyLimit == 0 ? std::string("The request body is larger than this route accepts.")
                                               : "The request body is larger than this route's limit of " +
                                                     byteLimitText(detail.bodyLimit) + ".");
    case 431:
        return errorBody("header_too_large", "The request header is larger than this server accepts.");
    case 503:
        return errorBody("server_busy", "The KorvSet server is busy with other requests. Please retry in a moment.");
    default:
        break;
    }
    if (status >= 500)
        return errorBody("server_error", kApiUnavailable500);
    return errorBody("request_failed", "The request failed (" + std::to_string(status) + " " +
                                           std::string(web::statusText(status)) + ").");
}

web::HttpResponsePtr jsonText(int status, const std::string& text) {
    auto reply = web::HttpResponse::newResponse(status);
    reply->setContentType(std::string(web::HttpResponse::kJsonContentType));
    reply->setBody(text);
    return reply;
}

std::vector<std::string> configuredStrings(const std::string& key) {
    std::vector<std::string> out;
    const auto value = NXConfig::instance()->getValue(key);
    if (value.is_array())
        for (const auto& item : value)
            if (item.is_string() && !item.get_ref<const std::string&>().empty())
                out.push_back(item.get<std::string>());
    return out;
}

// A body budget key (server.http.max_body_bytes_in_flight, server.http.max_memory_body_bytes_in_flight):
// a positive whole number of bytes, else the default (with a warning).
std::uint64_t configuredBodyBudget(const std::string& key, std::uint64_t fallback) {
    const auto value = NXConfig::instance()->getValue(key);
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > 0)
        return value.get<std::uint64_t>();
    if (!value.is_null()) {
        NXLOG_WARNING().kv("key", key).kv("value", value.dump())
            .message("Configuration value is not a positive whole number of bytes; the default is used");
    }
    return fallback;
}

std::size_t kindIndex(BlockingKind kind) { return static_cast<std::size_t>(kind); }

web::HttpResponsePtr busyResponse() {
    static const std::string body =
        errorBody("server_busy", "The KorvSet server is busy with other requests. Please retry in a moment.");
    return jsonText(503, body);
}

// Reports a quit step done once the pool is idle, checking on the loop every 10 ms.
struct IdleWaiter : std::enable_shared_from_this<IdleWaiter> {
    IdleWaiter(WorkerPool& p, web::EventLoop& l, std::function<void()> d) : pool(p), loop(l), done(std::move(d)) {}
    void check() {
        if (pool.waitIdle(std::chrono::milliseconds(0))) {
            // The last replies were handed to the loop just now: give their writes a moment.
            loop.runAfter(std::chrono::milliseconds(50), done);
            return;
        }
        loop.runAfter(std::chrono::milliseconds(10), [self = shared_from_this()] { self->check(); });
    }
    WorkerPool& pool;
    web::EventLoop& loop;
    std::function<void()> done;
};

} // namespace

HttpServer::HttpServer(Services services, INetworkController& networkController, WsPayloadLogOptions options,
                       RuntimeActiveCheck runtimeActive, RigServices rigServices)
    : services_(std::move(services)),
      networkController_(networkController),
      wsOptions_(options),
      runtimeActive_(std::move(runtimeActive)),
      rigServices_(std::move(rigServices)) {
    construct();
}

HttpServer::HttpServer(ApiServices api, INetworkController& networkController, WsPayloadLogOptions options,
                       RuntimeActiveCheck runtimeActive, RigServices rigServices)
    : networkController_(networkController),
      wsOptions_(options),
      runtimeActive_(std::move(runtimeActive)),
      rigServices_(std::move(rigServices)) {
    services_ = servicesFrom(std::move(api));
    construct();
}

namespace {

// The network service's WebSocket adapter and the handler over it, kept together for the handler's life.
struct NetworkWsParts {
    NetworkWsParts(NetworkApiNX& network, ws::BlockingRunner runner) : service(network), handler(service, std::move(runner)) {}
    ws::NetworkApiNXWsService service;
    ws::NetworkWsNX handler;
};

} // namespace

HttpServer::Services HttpServer::servicesFrom(ApiServices api) {
    if (!api.network || !api.server || !api.device || !api.deviceController)
        throw std::invalid_argument("HttpServer needs the network, server and device services and the device controller");
    Services services = std::move(api.plugins);
    const std::shared_ptr<NetworkApiNX> network = api.network;
    const std::shared_ptr<ServerApiNX> server = api.server;
    const std::shared_ptr<DeviceApiNX> device = api.device;

    services.liveProvider = network;
    services.refreshNetworkLiveData = [network] { return network->refreshNetworkMonitoring().monitoring; };
    services.setNotificationSink = [network](INotificationPublisher* sink) { network->notificationPublisher.store(sink); };
    // (rig id, device id, signal names), as the device service takes them.
    services.alertReadings = [device](const std::string& rigId, const std::string& deviceId,
                                      const std::set<std::string>& signals) {
        return device->alertReadings(rigId, deviceId, signals);
    };

    // Blocking WebSocket operations run on the workers of their kind; a full kind answers "SERVER_BUSY".
    ws::BlockingRunner runner = [this](BlockingKind kind, std::function<void()> job) {
        return submitBlocking(
            kind, [job = std::move(job)](std::stop_token) { job(); }, {});
    };
    auto networkWs = std::make_shared<NetworkWsParts>(*network, runner);
    services.networkWs = std::shared_ptr<ws::IWsHandler>(networkWs, &networkWs->handler);
    services.setDmxUniverseMonitor = [networkWs](std::shared_ptr<DmxUniverseMonitor> monitor) {
        networkWs->handler.setDmxUniverseMonitor(std::move(monitor));
    };
    // The device operations over the device service, unless a plug-in brings its own.
    if (!services.deviceWs)
        services.deviceWs = std::make_shared<ws::DeviceWsNX>(*device, runner);
    services.serverWs = std::make_shared<ws::ServerWsNX>(
        *server, *api.deviceController, [server] { return server->dashboardWorkspaceGet(); },
        [server](const nlohmann::json& body) { return server->dashboardWorkspacePut(body); },
        [server] { return server->clientSettingsGet(); }, runner,
        [] { return firmware_catalog::buildFirmwareCatalogResponse(); });
    return services;
}

void HttpServer::construct() {
    if (!services_.liveProvider)
        throw std::invalid_argument("HttpServer needs the network service's live data");
    routeHandlers_.resize(4);

    store_ = std::make_shared<ws::WsSubscriptionStore>();
    wsRouter_ = std::make_shared<ws::WsRouter>(services_.networkWs, services_.deviceWs, services_.serverWs,
                                               runtimeActive_);
    payloadLogger_ = std::make_shared<ws::WsPayloadLogger>(ws::WsPayloadLoggingConfig{
        wsOptions_.enabled, wsOptions_.networkLiveIntervalMs, wsOptions_.maxPayloadBytes});
    wsServer_ = std::make_shared<ws::WsServer>(wsRouter_, store_, payloadLogger_);
    broadcaster_ = std::make_shared<ws::LoggingWsBroadcaster>(wsServer_, payloadLogger_);
    refreshScheduler_ = std::make_unique<ws::NetworkRefreshScheduler>(
        networkController_, ws::NetworkRefreshScheduler::Config{1000, 2000}, [this] { afterRefresh(); },
        runtimeActive_);
    livePublisher_ = std::make_unique<ws::NetworkLivePublisher>(
        *services_.liveProvider, *store_, *broadcaster_, ws::NetworkLivePublisher::Config{}, runtimeActive_);
    notificationPublisher_ = std::make_unique<ws::NotificationPublisher>(*store_, *broadcaster_);
    statusPublisher_ = std::make_unique<ws::ServerStatusPublisher>(networkController_, *store_, *broadcaster_);

    if (services_.setNotificationSink)
        services_.setNotificationSink(notificationPublisher_.get());

    // In the order of BlockingKind (kindIndex).
    static_assert(static_cast<int>(BlockingKind::AlertSends) == 9);
    pool_ = std::make_unique<WorkerPool>(std::vector<WorkerPool::Kind>{
        {"transfer", kTransferWorkers, kTransferQueue},
        {"sign-in", kSignInWorkers, kSignInQueue},
        {"upload", kUploadWorkers, kUploadQueue},
        {"store", kStoreWorkers, kStoreQueue},
        {"other", kOtherWorkers, kOtherQueue},
        {"demo", kDemoWorkers, kDemoQueue},
        {"sets", kSetsWorkers, kSetsQueue},
        {"set-files", kSetFilesWorkers, kSetFilesQueue},
        {"alerts", kAlertsWorkers, kAlertsQueue},
        {"alert-sends", kAlertSendsWorkers, kAlertSendsQueue},
    });

    if ((!runtimeActive_ || runtimeActive_()) && services_.refreshNetworkLiveData) {
        try {
            services_.refreshNetworkLiveData();
        } catch (const std::exception& e) {
            NXLOG_WARNING().message(std::string("[WS][network/live] initial cache refresh failed: ") + e.what());
        }
    }
}

HttpServer::~HttpServer() {
    if (statusPublisher_)
        statusPublisher_->stop();
    if (livePublisher_)
        livePublisher_->stop();
    if (refreshScheduler_)
        refreshScheduler_->stop();
    if (alertService_)
        alertService_->stop();
    if (pool_)
        pool_->join();
    if (auto* loop = loop_.load(); loop != nullptr && quitStep_ != 0)
        loop->removeQuitStep(quitStep_);
    app_.reset();
}

void HttpServer::setRuntimeControls(RuntimeControlHandlers handlers) { runtimeControls_ = std::move(handlers); }
void HttpServer::setAlertsRequireSessionUser(bool flag) { alertsRequireSessionUser_ = flag; }
void HttpServer::setAlertRigProvider(std::function<std::string()> provider) { alertRigProvider_ = std::move(provider); }
void HttpServer::setAlertServiceFactory(AlertServiceFactory factory) { alertFactory_ = std::move(factory); }
void HttpServer::setDemoLifecycleService(std::shared_ptr<IDemoLifecycleService> service) {
    demoService_ = std::move(service);
}
void HttpServer::setDmxUniverseMonitor(std::shared_ptr<DmxUniverseMonitor> monitor) {
    if (services_.setDmxUniverseMonitor)
        services_.setDmxUniverseMonitor(std::move(monitor));
}
void HttpServer::setRouteHandlers(RouteGroup group, RouteHandlerSet handlers) {
    routeHandlers_[static_cast<std::size_t>(group)] = std::move(handlers);
}
void HttpServer::setSetExchangeRegistrar(std::function<void(web::HttpApp&)> registrar) {
    setExchangeRegistrar_ = std::move(registrar);
}
void HttpServer::setBodyBytesInFlight(std::uint64_t bytes) { bodyBytesInFlight_ = bytes; }
void HttpServer::setMemoryBodyBytesInFlight(std::uint64_t bytes) { memoryBodyBytesInFlight_ = bytes; }

void HttpServer::setAllowedHostsAndOrigins(std::vector<std::string> hosts, std::vector<std::string> origins) {
    allowedHosts_ = std::move(hosts);
    allowedOrigins_ = std::move(origins);
    securityConfigured_ = true;
}
void HttpServer::setPublicDirectory(std::string directory) { publicDirectory_ = std::move(directory); }
void HttpServer::setOnServing(std::function<void(std::uint16_t)> callback) { onServing_ = std::move(callback); }

std::shared_ptr<ws::IWsSubscriptionStore> HttpServer::getWsSubscriptionStore() const { return store_; }
std::shared_ptr<ws::IWsBroadcaster> HttpServer::getWsBroadcaster() const { return broadcaster_; }
web::HttpApp* HttpServer::app() const { return app_.get(); }
std::uint16_t HttpServer::boundPort() const { return boundPort_; }

std::string HttpServer::alertRig() const {
    if (alertRigProvider_)
        return alertRigProvider_();
    if (rigServices_.activeRuntimeRig)
        return rigServices_.activeRuntimeRig();
    return {};
}

void HttpServer::afterRefresh() {
    const std::string rig = alertRig();
    if (!services_.refreshNetworkLiveData)
        return;
    const std::shared_ptr<const nlohmann::json> snapshot = services_.refreshNetworkLiveData();
    // A rig closed or switched during the refresh never receives another rig's network.
    if (alertService_ && !rig.empty() && alertRig() == rig)
        alertService_->updateNetwork(rig, snapshot);
}

bool HttpServer::submitBlocking(BlockingKind kind, std::function<void(std::stop_token)> task,
                                std::function<void()> onRejected) {
    if (pool_->submit(kindIndex(kind), std::move(task), onRejected))
        return true;
    if (onRejected)
        onRejected();
    return false;
}

bool HttpServer::runBlocking(BlockingKind kind, web::ResponseCallback callback,
                             std::function<void(std::stop_token, web::ResponseCallback)> task) {
    auto shared = std::make_shared<web::ResponseCallback>(std::move(callback));
    return submitBlocking(
        kind, [shared, task = std::move(task)](std::stop_token stop) { task(stop, *shared); },
        [shared] { (*shared)(busyResponse()); });
}

// ---- hooks --------------------------------------------------------------------------------------------

void HttpServer::setCORSHeaders() {
    app_->setCustomErrorHandler([](int status, const web::HttpRequestPtr& request, const web::ErrorDetail& detail) {
        auto reply = web::HttpResponse::newResponse(status);
        if (request && isApiPath(request->path())) {
            reply->setContentType(std::string(web::HttpResponse::kJsonContentType));
            reply->setBody(frameworkErrorBody(status, request.get(), detail));
        }
        return reply;
    });
    app_->registerPreRoutingAdvice([](const web::HttpRequestPtr& request) -> web::HttpResponsePtr {
        if (request->method() != web::HttpMethod::Options)
            return nullptr;
        auto reply = web::HttpResponse::newResponse(200);
        reply->setHeader("Access-Control-Allow-Origin", "*");
        reply->setHeader("Access-Control-Allow-Methods", kAllowMethods);
        reply->setHeader("Access-Control-Allow-Headers", kAllowHeaders);
        return reply;
    });
    app_->registerPreSendingAdvice([](const web::HttpRequestPtr& request, web::HttpResponse& reply) {
        reply.setHeader("Access-Control-Allow-Origin", "*");
        reply.setHeader("Access-Control-Expose-Headers", kExposeHeaders);
        const int status = reply.status();
        if (status < 400)
            return;
        const std::string method = request ? request->methodString() : std::string();
        const std::string path = request ? request->logPath() : std::string();
        if (status >= 500)
            NXLOG_ERROR().kv("status", status).kv("method", method).kv("path", path).message("Server HTTP error");
        else
            NXLOG_WARNING().kv("status", status).kv("method", method).kv("path", path).message("Client HTTP error");
    });
}

bool HttpServer::isRuntimeBootstrapHttpAllowed(std::string_view path) {
    static constexpr std::string_view kWhole[] = {
        "/api/rigs",          "/api/rig/runtime",         "/api/rig/discovery", "/api/rig/discovery/universes",
        "/api/server/config", "/api/server/session/logs", "/api/server/session/user",
        "/api/server/state",  "/api/server/pause",        "/api/server/resume", "/api/server/reset",
        "/api/demo/state",    "/api/demo/start",          "/api/demo/stop",
    };
    static constexpr std::string_view kPrefix[] = {"/api/rigs/", "/api/server/auth/", "/api/server/telemetry/"};
    for (const auto whole : kWhole)
        if (path == whole)
            return true;
    for (const auto prefix : kPrefix)
        if (path.starts_with(prefix))
            return true;
    return false;
}

void HttpServer::setRuntimeAccessControl() {
    if (!runtimeActive_)
        return;
    static const std::string body = errorBody("runtime_inactive", "Open a Rig before using this feature.");
    app_->registerPreRoutingAdvice([check = runtimeActive_](const web::HttpRequestPtr& request) -> web::HttpResponsePtr {
        const auto& path = request->path();
        if (!isApiPath(path) || check() || isRuntimeBootstrapHttpAllowed(path))
            return nullptr;
        return jsonText(503, body);
    });
}

// ---- routes -------------------------------------------------------------------------------------------

void HttpServer::registerControllers() {
    if (services_.registerControllers)
        services_.registerControllers(*app_, *this);
    wsServer_->initPathRouting(*app_);
    if (services_.registerSessionAliases)
        services_.registerSessionAliases(*app_, *this);
    registerRigRuntimeRoutes();
    registerRigRoutes();
    registerNetworkSetRoutes();
    registerSetExchangeRoutes();
    registerRuntimeControlRoutes();
    registerDemoLifecycleRoutes();
    if (services_.registerMultipartUploadRoutes)
        services_.registerMultipartUploadRoutes(*app_, *this);
    if (alertService_)
        alertService_->registerRoutes(*app_, *this);
}

void HttpServer::registerGroup(RouteGroup group) {
    const auto& rows = routeTable(group);
    const auto& handlers = routeHandlers_[static_cast<std::size_t>(group)];
    if (handlers.size() != rows.size())
        return;
    for (const auto& handler : handlers)
        if (!handler)
            return;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        registerRouteRow(*app_, rows[i], handlers[i]);
    }
}

void HttpServer::registerRigRuntimeRoutes() { registerGroup(RouteGroup::RigRuntime); }
void HttpServer::registerRigRoutes() { registerGroup(RouteGroup::Rigs); }
void HttpServer::registerNetworkSetRoutes() { registerGroup(RouteGroup::NetworkSets); }
void HttpServer::registerDemoLifecycleRoutes() {
    if (demoService_)
        setRouteHandlers(RouteGroup::Demo, makeDemoRouteHandlers(*this, demoService_));
    registerGroup(RouteGroup::Demo);
}

void HttpServer::registerSetExchangeRoutes() {
    if (setExchangeRegistrar_)
        setExchangeRegistrar_(*app_);
}

void HttpServer::registerRuntimeControlRoutes() {
    static const std::string unsupported = errorBody("not_implemented", kRuntimeControlUnsupported);
    static const nlohmann::json failed = {{"code", "runtime_control_failed"}, {"message", response::kServerFailureMessage}};
    using Member = std::function<nlohmann::json()> RuntimeControlHandlers::*;
    const auto simple = [this](Member member) {
        return [this, member](const web::HttpRequestPtr&, web::ResponseCallback&& callback) {
            const auto& handler = runtimeControls_.*member;
            if (!handler) {
                callback(jsonText(501, unsupported));
                return;
            }
            nlohmann::json state;
            try {
                state = handler();
            } catch (const std::exception& e) {
                NXLOG_ERROR().errorMessage(e.what()).message("Runtime control request failed");
                response::json(std::move(callback), 500, failed);
                return;
            }
            response::json(std::move(callback), 200, state);
        };
    };
    app_->registerHandler("/api/server/state", {web::HttpMethod::Get}, simple(&RuntimeControlHandlers::state));
    app_->registerHandler("/api/server/pause", {web::HttpMethod::Post}, simple(&RuntimeControlHandlers::pause));
    app_->registerHandler("/api/server/resume", {web::HttpMethod::Post}, simple(&RuntimeControlHandlers::resume));
    app_->registerHandler("/api/server/reset", {web::HttpMethod::Post},
                          [this](const web::HttpRequestPtr&, web::ResponseCallback&& callback) {
                              if (!runtimeControls_.reset) {
                                  callback(jsonText(501, unsupported));
                                  return;
                              }
                              std::pair<nlohmann::json, bool> result;
                              try {
                                  result = runtimeControls_.reset();
                              } catch (const std::exception& e) {
                                  NXLOG_ERROR().errorMessage(e.what()).message("Runtime reset request failed");
                                  response::json(std::move(callback), 500, failed);
                                  return;
                              }
                              response::json(std::move(callback), result.second ? 202 : 409, result.first);
                          });
}

void HttpServer::configureStaticFiles() {
    const std::filesystem::path index = std::filesystem::path(publicDirectory_) / "index.html";
    // The client's files may be put in place while the server runs: "/" looks for them on each request,
    // and sends a browser to "/client" only when there is a client to see there.
    app_->registerHandler("/", {web::HttpMethod::Get}, [index](const web::HttpRequestPtr&, web::ResponseCallback&& callback) {
        std::error_code error;
        if (std::filesystem::is_regular_file(index, error)) {
            callback(web::HttpResponse::newRedirect("/client", 302));
            return;
        }
        callback(web::HttpResponse::newTextResponse(kNoClientPage));
    });
    app_->addStaticLocation(web::StaticLocation{"/client", publicDirectory_, true, true});
    app_->registerRegexHandler(R"(^/client/(?!.*\.[a-zA-Z0-9]+$).*$)", {web::HttpMethod::Get},
                               [index](const web::HttpRequestPtr&, web::ResponseCallback&& callback) {
                                   callback(web::HttpResponse::newFileResponse(index));
                               });
    // Announced only when there is a client to serve: with none, "/" answers plainly and nothing is said.
    std::error_code error;
    if (std::filesystem::is_regular_file(index, error)) {
        NXLOG_INFO().message("Configuring static files");
        NXLOG_INFO().message("Static file location configured: / -> /client, /client -> ./public (with SPA fallback)");
    }
}

std::vector<std::string> HttpServer::routeListing() const {
    return app_ ? app_->routeListing() : std::vector<std::string>{};
}

// ---- running ------------------------------------------------------------------------------------------

void HttpServer::quit() {
    quitRequested_.store(true);
    if (auto* loop = loop_.load())
        loop->quit();
}

std::expected<void, std::string> HttpServer::run(std::uint16_t port, const std::string& address, int threads) {
    if (threads != 1) {
        NXLOG_WARNING().kv("threads", threads).message("The HTTP server runs one I/O thread; using 1");
    }
    web::EventLoop* loop = web::EventLoop::main();
    if (loop == nullptr) {
        ownLoop_ = std::make_unique<web::EventLoop>();
        loop = ownLoop_.get();
    }
    loop_.store(loop);
    // A quit() that came before the loop was known (a signal during start-up) still ends the run.
    if (quitRequested_.load())
        loop->quit();

    // Registered before the app's own step: waiting tasks are answered and running ones cancelled while
    // their connections still stand; the loop ends once the pool is idle (or after its grace).
    quitStep_ = loop->addQuitStep([this, loop](std::function<void()> done) {
        pool_->shutdown();
        std::make_shared<IdleWaiter>(*pool_, *loop, std::move(done))->check();
    });

    web::HttpAppOptions options;
    options.defaultMaxBodyBytes = kDefaultMaxBodyBytes;
    options.wsMaxMessageBytes = kMaxWebSocketMessageBytes;
    options.drainPendingRepliesOnQuit = true;
    options.maxBodyBytesInFlight = bodyBytesInFlight_.value_or(
        configuredBodyBudget("server.http.max_body_bytes_in_flight", kDefaultBodyBytesInFlight));
    options.maxMemoryBodyBytesInFlight = memoryBodyBytesInFlight_.value_or(
        configuredBodyBudget("server.http.max_memory_body_bytes_in_flight", kDefaultMemoryBodyBytesInFlight));
    // One peer address's shares (kBodyBytesLeftByAPeer ...): one gateway image and more, but never all.
    const auto peerShare = [](std::uint64_t budget, std::uint64_t left) {
        return budget > 2 * left ? budget - left : 0;
    };
    options.maxBodyBytesPerPeer = peerShare(options.maxBodyBytesInFlight, kBodyBytesLeftByAPeer);
    options.maxMemoryBodyBytesPerPeer = peerShare(options.maxMemoryBodyBytesInFlight, kMemoryBodyBytesLeftByAPeer);
    options.headroomBytesPerPeer = kHeadroomBytesPerPeer;
    app_ = std::make_unique<web::HttpApp>(*loop, options);
    if (!securityConfigured_) {
        allowedHosts_ = configuredStrings("server.http.allowed_hosts");
        allowedOrigins_ = configuredStrings("server.http.allowed_origins");
    }
    web::SecurityOptions security;
    security.allowedHosts = allowedHosts_;
    security.allowedOrigins = allowedOrigins_;
    app_->setSecurity(std::move(security));

    if (alertFactory_ && (rigServices_.rigRuntime || rigServices_.activeRuntimeRig)) {
        AlertServiceParams params;
        params.databaseFile = AppPaths::dbFile().string();
        params.rigProvider = [this] { return alertRig(); };
        params.readings = services_.alertReadings;
        params.requireSessionUser = alertsRequireSessionUser_;
        alertService_ = alertFactory_(std::move(params));
        if (alertService_)
            alertService_->start();
    }

    refreshScheduler_->start();
    livePublisher_->start();
    statusPublisher_->start();

    setCORSHeaders();
    setRuntimeAccessControl();
    registerControllers();
    configureStaticFiles();

    const auto stopParts = [this] {
        statusPublisher_->stop();
        livePublisher_->stop();
        refreshScheduler_->stop();
        if (alertService_)
            alertService_->stop();
    };

    // A shutdown that came during start-up (a signal before the loop ran, through quit() or the main
    // loop's own quit): nothing is bound or served.
    if (quitRequested_.load() || loop->quitRequested()) {
        stopParts();
        pool_->join();
        return {};
    }
    NXLOG_INFO().kv("ip", address).kv("port", port).message("Starting HTTP server");
    const auto bound = app_->listen(address, port);
    if (!bound) {
        NXLOG_ERROR()
            .kv("ip", address)
            .kv("port", port)
            .errorMessage(bound.error())
            .message("HTTP server could not listen");
        stopParts();
        pool_->join();
        return std::unexpected("cannot listen on " + address + ":" + std::to_string(port) + ": " + bound.error());
    }
    boundPort_ = *bound;
    const std::string origin = "http://" + address + ":" + std::to_string(boundPort_);
    NXLOG_INFO().kv("url", origin).message("HTTP server listening");
    // The desktop client is served only when its files are there (the server ships none of its own): a URL
    // that answers 404 is not announced.
    std::error_code clientCheck;
    if (std::filesystem::is_regular_file(std::filesystem::path(publicDirectory_) / "index.html", clientCheck))
        NXLOG_INFO().kv("url", origin + "/client").message("Client available");
    else
        NXLOG_DEBUG().kv("directory", publicDirectory_).message("No client files to serve: /client is not available");
    if (onServing_)
        loop->queueInLoop([this] { onServing_(boundPort_); });

    loop->run();

    stopParts();
    pool_->join();
    return {};
}

} // namespace ks::http
