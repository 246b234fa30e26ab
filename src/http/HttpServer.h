#pragma once
#include "http/RouteTables.h"
#include "http/RuntimeControlHandlers.h"
#include "web/Router.h"
#include "ws/BlockingRunner.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

class DeviceApiNX;
class FirmwareCatalog;
class IDeviceController;
class INetworkController;
class INetworkLiveProvider;
class NetworkApiNX;
class ServerApiNX;
class INotificationPublisher;
class RigRuntimeService;
class RigService;
class NetworkSetService;
class SetExchangeService;

namespace ks {
class WorkerPool;
class IDemoLifecycleService;
} // namespace ks

class DmxUniverseMonitor;

namespace web {
class EventLoop;
class HttpApp;
} // namespace web

namespace ks::ws {
class IWsHandler;
class IWsSubscriptionStore;
class IWsBroadcaster;
class WsRouter;
class WsPayloadLogger;
class WsServer;
class LoggingWsBroadcaster;
class NetworkRefreshScheduler;
class NetworkLivePublisher;
class NotificationPublisher;
class ServerStatusPublisher;
} // namespace ks::ws

namespace ks::http {

class HttpServer;

// The alert service as the HTTP server sees it (it sits above this area and is made by a factory).
class IAlertService {
public:
    virtual ~IAlertService() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    // The rig's live network JSON (an object with "data"); ignored for an empty rig id.
    virtual void updateNetwork(const std::string& rigId, const nlohmann::json& liveNetwork) = 0;
    // The same, shared: a refresh whose document did not change hands over the one it handed over
    // before, which a service that kept it may take as unchanged at once. By default read as above; a
    // null document is ignored.
    virtual void updateNetwork(const std::string& rigId, const std::shared_ptr<const nlohmann::json>& liveNetwork) {
        if (liveNetwork)
            updateNetwork(rigId, *liveNetwork);
    }
    // Forgets what the monitor holds of the open rig, so that its next pass reads the rig again from the
    // store (after the store's alert rows were replaced underneath it). Any thread.
    virtual void reloadRig() = 0;
    // Called once, last, when the server registers its routes; `server` lends its blocking runner.
    virtual void registerRoutes(web::HttpApp& app, HttpServer& server) = 0;
};

struct AlertServiceParams {
    std::string databaseFile;
    std::function<std::string()> rigProvider;
    // (device id, kind, signal names) → readings JSON; forwarded to the device service.
    std::function<nlohmann::json(const std::string&, const std::string&, const std::set<std::string>&)> readings;
    bool requireSessionUser = true;
};
using AlertServiceFactory = std::function<std::shared_ptr<IAlertService>(AlertServiceParams)>;

// What kind of blocking work a request hands to the server's worker pool (ws/BlockingRunner.h says which
// work goes where); each kind has its own workers and queue, sized below.
using ws::BlockingKind;

// The server's face toward its clients: the REST routes, "/ws", the static client, the hooks (CORS,
// Host/Origin, errors, the rig-runtime gate), the live publishers and a bounded worker pool for blocking
// calls. Built once by the bootstrap, configured with the setters, then run() blocks in the event loop.
//
// Threads: the constructor, setters and run() on the bootstrap's main thread; every route, hook and
// WebSocket message on the loop's one I/O thread; the publishers on their own threads; blocking work on the
// pool's workers. setDmxUniverseMonitor may be called while the server runs.
class HttpServer {
public:
    using RuntimeActiveCheck = std::function<bool()>;

    struct WsPayloadLogOptions {
        bool enabled = true;
        std::int64_t networkLiveIntervalMs = 30000;
        std::int64_t maxPayloadBytes = 65536;
    };

    // What the server calls of the API services. The constructors over the services fill it; tests and the
    // HTTP harness give fakes.
    struct Services {
        // The network service's live record source (required) and its cache refresh, whose result (what
        // the alert monitor reads of the live record, as JSON; the same document while that did not
        // change) goes to the alert service.
        std::shared_ptr<INetworkLiveProvider> liveProvider;
        std::function<std::shared_ptr<const nlohmann::json>()> refreshNetworkLiveData;
        // Gives the network service the notification publisher as its sink (non-owning).
        std::function<void(INotificationPublisher*)> setNotificationSink;
        std::function<nlohmann::json(const std::string&, const std::string&, const std::set<std::string>&)>
            alertReadings;
        // The WebSocket operation handlers; a missing one answers its operations "UNKNOWN_OP".
        std::shared_ptr<ws::IWsHandler> networkWs;
        std::shared_ptr<ws::IWsHandler> deviceWs;
        std::shared_ptr<ws::IWsHandler> serverWs;
        // Hands a DMX universe monitor to the network WebSocket handler.
        std::function<void(std::shared_ptr<DmxUniverseMonitor>)> setDmxUniverseMonitor;
        // Route registrations of the REST side, in the order run() calls them: the adapters' routes
        // (device, network, server), the session aliases, the streamed and multipart upload routes.
        std::function<void(web::HttpApp&, HttpServer&)> registerControllers;
        std::function<void(web::HttpApp&, HttpServer&)> registerSessionAliases;
        std::function<void(web::HttpApp&, HttpServer&)> registerMultipartUploadRoutes;
    };

    // The production API services the server is built over (the bootstrap's step 29). The server makes the
    // network and server WebSocket handlers over them (blocking operations on its own worker pool) and the
    // live-data, notification, alert-reading and DMX-monitor hooks of `Services`, and the device handler
    // (ws::DeviceWsNX) unless `plugins.deviceWs` brings one. The three route registrations come in
    // `plugins` (http/RestRoutes.h installRestRoutes); its other fields are ignored. An empty registration
    // leaves its routes out (404).
    struct ApiServices {
        std::shared_ptr<DeviceApiNX> device;
        std::shared_ptr<NetworkApiNX> network;
        std::shared_ptr<ServerApiNX> server;
        // The device controller as the services see it (the runtime host's facade); must outlive the server.
        IDeviceController* deviceController = nullptr;
        Services plugins;
    };

    // The rig side: the services are kept for the life of the server; activeRuntimeRig gives the rig
    // runtime's open rig id, or "" while none runs.
    struct RigServices {
        std::shared_ptr<RigRuntimeService> rigRuntime;
        std::shared_ptr<RigService> rigs;
        std::shared_ptr<NetworkSetService> networkSets;
        std::shared_ptr<SetExchangeService> setExchange;
        std::function<std::string()> activeRuntimeRig;
    };

    // Largest request body of a route without its own limit; streamed uploads set theirs per route.
    static constexpr std::uint64_t kDefaultMaxBodyBytes = 8ull * 1024 * 1024;
    // Largest incoming WebSocket message (a dashboard workspace alone may be 1 MiB).
    static constexpr std::size_t kMaxWebSocketMessageBytes = 2 * 1024 * 1024;
    // Request bodies in flight across all connections (in memory and spooled to disk), unless the
    // configuration key server.http.max_body_bytes_in_flight says otherwise: one gateway image at its
    // 1 GiB limit beside the smaller bodies of other clients. A request beyond it is answered 503
    // "server_busy" before its body is read.
    static constexpr std::uint64_t kDefaultBodyBytesInFlight = 1280ull * 1024 * 1024;
    // The share of them held in memory (every body but a spooled upload's), unless the configuration key
    // server.http.max_memory_body_bytes_in_flight says otherwise: eight of the largest in-memory bodies
    // (a 32 MiB feedback artifact or RDM file) at once, or thirty-two 8 MiB JSON bodies. A request beyond
    // it is answered 503 "server_busy" before its body is read; spooled uploads do not count here.
    static constexpr std::uint64_t kDefaultMemoryBodyBytesInFlight = 256ull * 1024 * 1024;
    // What one peer address leaves of those budgets to the others: of the body budget 160 MiB (a gateway
    // image at its 1 GiB limit and the peer's other bodies still fit), of the memory budget 64 MiB; a
    // budget of less than twice that has no share per peer. Of the small bodies' headroom a peer takes at
    // most 4 MiB (a quarter of the 16 MiB).
    static constexpr std::uint64_t kBodyBytesLeftByAPeer = 160ull * 1024 * 1024;
    static constexpr std::uint64_t kMemoryBodyBytesLeftByAPeer = 64ull * 1024 * 1024;
    static constexpr std::uint64_t kHeadroomBytesPerPeer = 4ull * 1024 * 1024;
    // Nesting depth of JSON bodies; deeper input counts as not JSON.
    static constexpr std::size_t kMaxJsonDepth = 64;

    // Worker pool limits per kind: running tasks and tasks waiting behind them. Store work is short (one
    // connection serves it one at a time; the second worker runs the part of a request outside the store
    // lock), so more of it may wait than of the long "other" work.
    static constexpr std::size_t kTransferWorkers = 1, kTransferQueue = 4;
    static constexpr std::size_t kSignInWorkers = 5, kSignInQueue = 0;
    static constexpr std::size_t kUploadWorkers = 2, kUploadQueue = 0;
    static constexpr std::size_t kStoreWorkers = 2, kStoreQueue = 16;
    static constexpr std::size_t kOtherWorkers = 2, kOtherQueue = 8;
    // Demo start and stop: two at once, so that a stop overtakes a start that is still probing.
    static constexpr std::size_t kDemoWorkers = 2, kDemoQueue = 4;
    // Set requests serialise on the set lock anyway: a few run, more wait. Uploads hold up to 100 MiB
    // each, so only two run and two wait.
    static constexpr std::size_t kSetsWorkers = 4, kSetsQueue = 32;
    static constexpr std::size_t kSetFilesWorkers = 2, kSetFilesQueue = 2;
    // Alert routes wait up to a monitor pass for its lock; the few that call out (webhook test, e-mail
    // authorization and test) may take 13 to 20 s each, so they get workers of their own.
    static constexpr std::size_t kAlertsWorkers = 4, kAlertsQueue = 32;
    static constexpr std::size_t kAlertSendsWorkers = 2, kAlertSendsQueue = 4;

    // Over the calls the server makes of the API services (the bootstrap fills them from the services,
    // tests and the HTTP harness from fakes). The controller must outlive the server.
    HttpServer(Services services, INetworkController& networkController, WsPayloadLogOptions options,
               RuntimeActiveCheck runtimeActive, RigServices rigServices);
    // Over the production services (throws std::invalid_argument when the network, server or device
    // service or the device controller is missing).
    HttpServer(ApiServices api, INetworkController& networkController, WsPayloadLogOptions options,
               RuntimeActiveCheck runtimeActive, RigServices rigServices);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Setters, before run() (setDmxUniverseMonitor at any time).
    void setRuntimeControls(RuntimeControlHandlers handlers);
    void setAlertsRequireSessionUser(bool flag);
    void setAlertRigProvider(std::function<std::string()> provider);
    void setAlertServiceFactory(AlertServiceFactory factory);
    // The demo lifecycle service behind the demo routes; without one the demo routes do not exist.
    void setDemoLifecycleService(std::shared_ptr<IDemoLifecycleService> service);
    void setDmxUniverseMonitor(std::shared_ptr<DmxUniverseMonitor> monitor);
    // The handler set of a route group (one handler per row of routeTable(group)); set by the issues that
    // build those handlers. An incomplete set registers nothing.
    void setRouteHandlers(RouteGroup group, RouteHandlerSet handlers);
    // Registers the set exchange routes under /api/sets (called between the network set routes and the
    // runtime control routes).
    void setSetExchangeRegistrar(std::function<void(web::HttpApp&)> registrar);
    // Extra allowed Host names and Origins (besides loopback and the listen address); by default the
    // configuration keys server.http.allowed_hosts and server.http.allowed_origins.
    void setAllowedHostsAndOrigins(std::vector<std::string> hosts, std::vector<std::string> origins);
    // The body budget (kDefaultBodyBytesInFlight); by default the configuration key
    // server.http.max_body_bytes_in_flight (a positive whole number of bytes). Before run().
    void setBodyBytesInFlight(std::uint64_t bytes);
    // The memory body budget (kDefaultMemoryBodyBytesInFlight); by default the configuration key
    // server.http.max_memory_body_bytes_in_flight (a positive whole number of bytes). Before run().
    void setMemoryBodyBytesInFlight(std::uint64_t bytes);
    // Directory of the browser client ("./public" by default, relative to the working directory).
    void setPublicDirectory(std::string directory);

    std::shared_ptr<ws::IWsSubscriptionStore> getWsSubscriptionStore() const;
    std::shared_ptr<ws::IWsBroadcaster> getWsBroadcaster() const;
    // The alert rig provider's answer, else the rig runtime's open rig, else "".
    std::string alertRig() const;

    // Binds, serves until the main event loop quits, then stops the publishers and the alert service and
    // joins the workers. Returns the bind failure (address, port, reason) without serving. Uses
    // web::EventLoop::main() when set, else a loop of its own. Only one I/O thread: another `threads`
    // value is logged and 1 is used.
    std::expected<void, std::string> run(std::uint16_t port, const std::string& address, int threads = 1);
    // Quits the loop run() serves on (any thread).
    void quit();
    // The port actually bound (port 0 picks one); 0 before run() has bound.
    std::uint16_t boundPort() const;
    // Called on the loop thread once run() is serving (for the harness to print its port).
    void setOnServing(std::function<void(std::uint16_t port)> callback);

    // Hands blocking work to the worker pool. The task gets a stop token that is raised at shutdown. When
    // the kind is full the request is answered 503 at once and false is returned; a task still waiting at
    // shutdown is answered 503 and never runs. A task that throws without answering is answered as a
    // handler that throws on the I/O thread: 500 through the error handler.
    bool runBlocking(BlockingKind kind, web::ResponseCallback callback,
                     std::function<void(std::stop_token, web::ResponseCallback)> task);
    // The same without a request (WebSocket operations): onRejected runs at once when full ("SERVER_BUSY")
    // or at shutdown for a task that never ran.
    bool submitBlocking(BlockingKind kind, std::function<void(std::stop_token)> task, std::function<void()> onRejected);

    // The registration steps (called by run()).
    void setCORSHeaders();
    void setRuntimeAccessControl();
    static bool isRuntimeBootstrapHttpAllowed(std::string_view path);
    void registerControllers();
    void registerRigRuntimeRoutes();
    void registerRigRoutes();
    void registerNetworkSetRoutes();
    void registerSetExchangeRoutes();
    void registerRuntimeControlRoutes();
    void registerDemoLifecycleRoutes();
    void configureStaticFiles();

    // Every registered route as "METHOD path" lines, plus "GET /ws" (for the route check).
    std::vector<std::string> routeListing() const;
    // The app (valid from the start of run() to its end; for tests and the harness).
    web::HttpApp* app() const;

private:
    // The `Services` of the production services; the WebSocket handlers' blocking runner uses this
    // server's pool (reached only once requests arrive, after construction).
    Services servicesFrom(ApiServices api);
    void construct();
    void afterRefresh();
    void registerGroup(RouteGroup group);

    Services services_;
    INetworkController& networkController_;
    WsPayloadLogOptions wsOptions_;
    RuntimeActiveCheck runtimeActive_;
    RigServices rigServices_;

    std::shared_ptr<ws::IWsSubscriptionStore> store_;
    std::shared_ptr<ws::WsRouter> wsRouter_;
    std::shared_ptr<ws::WsPayloadLogger> payloadLogger_;
    std::shared_ptr<ws::WsServer> wsServer_;
    std::shared_ptr<ws::LoggingWsBroadcaster> broadcaster_;
    std::unique_ptr<ws::NetworkRefreshScheduler> refreshScheduler_;
    std::unique_ptr<ws::NetworkLivePublisher> livePublisher_;
    std::unique_ptr<ws::NotificationPublisher> notificationPublisher_;
    std::unique_ptr<ws::ServerStatusPublisher> statusPublisher_;

    RuntimeControlHandlers runtimeControls_;
    std::shared_ptr<IDemoLifecycleService> demoService_;
    AlertServiceFactory alertFactory_;
    std::shared_ptr<IAlertService> alertService_;
    std::function<std::string()> alertRigProvider_;
    bool alertsRequireSessionUser_ = true;
    std::vector<RouteHandlerSet> routeHandlers_;
    std::function<void(web::HttpApp&)> setExchangeRegistrar_;
    std::uint64_t quitStep_ = 0;
    std::vector<std::string> allowedHosts_;
    std::vector<std::string> allowedOrigins_;
    bool securityConfigured_ = false;
    std::optional<std::uint64_t> bodyBytesInFlight_;
    std::optional<std::uint64_t> memoryBodyBytesInFlight_;
    std::string publicDirectory_ = "./public";
    std::function<void(std::uint16_t)> onServing_;

    std::unique_ptr<WorkerPool> pool_;
    std::unique_ptr<web::EventLoop> ownLoop_;
    // Set by run(); quit() may read it from any thread, and a quit() before run() has set it is kept.
    std::atomic<web::EventLoop*> loop_{nullptr};
    std::atomic<bool> quitRequested_{false};
    std::unique_ptr<web::HttpApp> app_;
    std::vector<std::string> routes_;
    std::uint16_t boundPort_ = 0;
};

} // namespace ks::http
