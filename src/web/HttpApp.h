#pragma once
#include "web/EventLoop.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"
#include "web/Router.h"
#include "web/StaticFiles.h"
#include "web/WebSocket.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace web {

struct HttpAppOptions {
    static constexpr std::uint64_t kDefaultMaxBodyBytes = 1024 * 1024; // for routes without their own limit

    std::size_t maxHeaderBytes = 16 * 1024;   // request line and header fields; more is answered 431
    std::uint64_t defaultMaxBodyBytes = kDefaultMaxBodyBytes;
    // A request header must arrive whole within this time from when the connection starts waiting for it
    // (also between keep-alive requests): a client trickling bytes (slowloris) is closed.
    std::chrono::milliseconds headerTimeout{30000};
    // A body must keep the minimum rate over every window of bodyRateWindow from when its reading starts:
    // a window in which fewer than minBodyBytesPerSecond x the window's seconds arrive (or fewer than the
    // rest of a declared body) closes the connection. A pause longer than a window therefore closes it
    // too, and a client sending a byte now and then cannot hold a connection (or budget) for ever.
    // The window is watched in kRateSlices slices: for room (see maxConnections) a body counts as below its
    // minimum when the slices of its window so far brought less than their part of the window's bytes (a
    // fair upload is never below it at the start of a window; one in its first slice is not judged yet).
    std::chrono::milliseconds bodyRateWindow{10000};
    std::uint64_t minBodyBytesPerSecond = 8 * 1024;
    static constexpr int kRateSlices = 10;
    std::chrono::milliseconds writeTimeout{60000};    // longest time one response write may take
    // A reply must reach the client at minReplyBytesPerSecond over every replyRateWindow while it is being
    // written, counted by the bytes the client took (written and no longer in the socket's send queue):
    // a window in which it takes less closes the connection ("web.http.reply_too_slow"), and a reply
    // below its part of the minimum so far (as for bodies, by slices) is a candidate for room.
    std::chrono::milliseconds replyRateWindow{10000};
    std::uint64_t minReplyBytesPerSecond = 8 * 1024;
    // Answers written that the client has not taken yet, at most: a client that pipelines requests and
    // does not read the answers has its next request read only once it took one (the same minimum rate
    // applies while it waits, and the wait is a candidate for room).
    std::size_t maxUnreadReplies = 8;
    // Reply bodies held in memory while they are written (a text body that is not shared), in bytes; 0: no
    // bound. A connection has its next request read only while its peer address holds less than
    // maxReplyBytesPerPeer (0: no share of its own) and all connections together less than
    // maxReplyBytesInFlight; over the latter it first closes a connection whose held reply reaches its
    // client below its part of the minimum rate (of the peer holding the most reply bytes, the longest
    // below first). Otherwise it waits until bytes are given back (a candidate for room meanwhile, as a
    // connection waiting for its header is). A reply is never refused for its size: the bound is what a
    // connection holds before its next request is read, so it is passed by at most the replies whose
    // requests were read before it was reached.
    std::uint64_t maxReplyBytesInFlight = 64 * 1024 * 1024;
    std::uint64_t maxReplyBytesPerPeer = 16 * 1024 * 1024;
    // What each open file of a file reply counts against those bounds while it is written: its bytes are
    // read from disk as the socket takes them, but its descriptor is held (at the defaults, 256 files
    // held open by replies, 64 of them by one peer).
    std::uint64_t replyFileCostBytes = 256 * 1024;
    // A handler that has not answered after this long (from its call, or for a streamed body from the end
    // of the body) is answered 500 and logged; 0: no limit.
    std::chrono::milliseconds replyTimeout{300000};
    // Open HTTP and WebSocket connections at most. When the pool is full, or the new connection's peer
    // address already holds maxConnectionsPerPeer of it, room is made by closing one connection: first
    // one waiting for its request header longer than one slice of bodyRateWindow (the longest waiting;
    // a client between two requests is no slowloris), then one whose body or reply is below its
    // part of the minimum rate so far, then a WebSocket whose client never sent a message (the oldest),
    // then the one whose client gave no sign of life longest (a message, a pong, a push it took); within
    // each, the peer holding the most connections first (all of the same peer when the peer is at its
    // share). While a body or reply is still in the first slice of its window, the new connection waits up
    // to one slice for it to be judged. Only when none is there is the new connection answered 503 and
    // closed.
    std::size_t maxConnections = 512;
    std::size_t maxConnectionsPerPeer = 256;
    std::size_t streamChunkBytes = 64 * 1024;         // body chunk size handed to stream readers
    // Request bodies in flight across all connections (buffered or streamed), in bytes; 0: no bound. A
    // body's bytes are counted as they arrive (a declared Content-Length takes nothing by itself) until its
    // reply is written or its connection closes. A request whose declared Content-Length does not fit what
    // is free is answered 503 before its body is read (cause kBodyBudgetCause), after the stream handler
    // had its say; a body that grows past what is free is answered so when it does.
    std::uint64_t maxBodyBytesInFlight = 0;
    // The share of those bytes held in memory, in bytes; 0: no bound of its own. Buffered bodies count
    // here, and streamed ones of routes with RouteOptions::bodyInMemory; other streamed bodies (spooled)
    // count against maxBodyBytesInFlight only. A body beyond it is refused as one beyond
    // maxBodyBytesInFlight is (cause kMemoryBodyBudgetCause).
    std::uint64_t maxMemoryBodyBytesInFlight = 0;
    // Headroom kept in both budgets for small bodies (declared, or so far, at most smallBodyBytes): a
    // larger body may not take the last bodyBudgetHeadroomBytes (at most half of a budget), so that large
    // uploads held at the limit still leave small JSON requests served.
    std::uint64_t bodyBudgetHeadroomBytes = 16 * 1024 * 1024;
    std::uint64_t smallBodyBytes = kDefaultMaxBodyBytes;
    // Each peer address's share, in bytes (0: none of its own): of maxBodyBytesInFlight, of
    // maxMemoryBodyBytesInFlight, and of the headroom (its small bodies, while they reach into it). A body
    // beyond its peer's share is refused as one beyond the budget is, so that one peer on many
    // connections leaves the others their room.
    std::uint64_t maxBodyBytesPerPeer = 0;
    std::uint64_t maxMemoryBodyBytesPerPeer = 0;
    std::uint64_t headroomBytesPerPeer = 0;
    // On quit, connections whose handler has not replied yet stay open until the reply is written (the
    // owner keeps the loop running with a quit step of its own until its workers are done); off: every
    // HTTP connection is dropped at once.
    bool drainPendingRepliesOnQuit = false;

    std::size_t wsMaxMessageBytes = 1024 * 1024;  // a larger incoming message closes the connection (1009)
    // Per connection; overflow closes it with 1008: the frames already waiting fill either bound.
    std::size_t wsMaxQueuedMessages = 1024;
    std::size_t wsMaxQueuedBytes = 16 * 1024 * 1024;
    std::chrono::milliseconds wsCloseTimeout{2000}; // after a close is started, the socket is dropped after this
    // A WebSocket from which nothing arrived for half this time, and to which nothing is being sent, is
    // pinged; when nothing (not even the pong) arrives for the next half, it is closed. While frames are on
    // their way the ping is not judged: a client that takes none of them for the whole time is closed.
    // 0: no pings and no idle limit.
    std::chrono::milliseconds wsIdleTimeout{30000};
};

// Host and Origin checks made on every request, the WebSocket upgrade included. Loopback names
// (localhost, 127.0.0.0/8, ::1), the listening address and the address the client connected to are
// always allowed as hosts; an Origin must name such a host (any port) or be one of allowedOrigins.
// A request without Origin passes, unless it changes state and its Sec-Fetch-Site is "cross-site" or its
// Referer names a foreign host; the Origin "null" is refused unless listed.
struct SecurityOptions {
    bool checkHost = true;
    bool checkOrigin = true;
    std::vector<std::string> allowedHosts;   // extra host names (without port), e.g. "korvset.local"
    std::vector<std::string> allowedOrigins; // exact origins, e.g. "https://app.example.com"
};

// Hooks. Pre-routing advice runs in registration order once a request's header has arrived (also on
// streaming routes and WebSocket upgrades, before any body is read); returning a response answers the
// request at once, null passes it on. Pre-sending advice sees every response just before it is sent.
using PreRoutingAdvice = std::function<HttpResponsePtr(const HttpRequestPtr&)>;
using PreSendingAdvice = std::function<void(const HttpRequestPtr&, HttpResponse&)>;
// What the framework knows about an error it composes, for the handler's text: the cause in a few words
// when the status alone does not say it ("more than one Host header", "Origin not allowed"), the methods
// the path accepts (405; also sent as `Allow`) and the limit of the route's body (413).
// The cause of the 503 given to a request whose body does not fit HttpAppOptions::maxBodyBytesInFlight.
inline constexpr const char* kBodyBudgetCause = "request bodies in flight are at the server's limit";
// The cause of the 503 given to a request whose body does not fit HttpAppOptions::maxMemoryBodyBytesInFlight.
inline constexpr const char* kMemoryBodyBudgetCause = "request bodies held in memory are at the server's limit";

struct ErrorDetail {
    std::string cause{};
    std::string allow{};
    std::uint64_t bodyLimit = 0;
};
// Builds the replies the framework composes itself (400, 403, 404, 405, 413, 426, 431, 500 ...).
using ErrorHandler = std::function<HttpResponsePtr(int status, const HttpRequestPtr&, const ErrorDetail&)>;

// The HTTP and WebSocket server on an EventLoop. Configure it (routes, hooks, options) before the loop
// serves or from the loop thread; listen() binds at once and serving starts when the loop runs. When the
// loop quits, the server stops accepting, closes its WebSocket sessions with 1001 (going away) and drops
// its HTTP connections.
class HttpApp {
public:
    explicit HttpApp(EventLoop& loop, HttpAppOptions options = {});
    ~HttpApp();
    HttpApp(const HttpApp&) = delete;
    HttpApp& operator=(const HttpApp&) = delete;

    // path: exact ("/api/rigs") or with {name} segments ("/api/device/{deviceId}/cues").
    void registerHandler(const std::string& path, const std::vector<HttpMethod>& methods, HttpHandler handler,
                         RouteOptions options = {});
    // Anchored regular expression (Boost.Regex, look-ahead allowed) over the whole decoded path; its groups
    // become the request's routeParameters().
    void registerRegexHandler(const std::string& regex, const std::vector<HttpMethod>& methods,
                              HttpHandler handler, RouteOptions options = {});
    // Streaming routes: the handler runs as soon as the header has arrived and reads the body through the
    // RequestStream.
    void registerStreamHandler(const std::string& path, const std::vector<HttpMethod>& methods,
                               StreamHandler handler, RouteOptions options = {});
    void registerRegexStreamHandler(const std::string& regex, const std::vector<HttpMethod>& methods,
                                    StreamHandler handler, RouteOptions options = {});
    // GET with an Upgrade to WebSocket on this exact path.
    void registerWebSocketController(const std::string& path, std::shared_ptr<WebSocketController> controller);
    // Consulted for GET and HEAD requests that no route matches, in the order added.
    void addStaticLocation(StaticLocation location);

    void registerPreRoutingAdvice(PreRoutingAdvice advice);
    void registerPreSendingAdvice(PreSendingAdvice advice);
    void setCustomErrorHandler(ErrorHandler handler);

    void setDefaultMaxBodyBytes(std::uint64_t bytes);
    void setSecurity(SecurityOptions security);
    const HttpAppOptions& options() const;

    // Binds a listener (IPv4 or IPv6 literal, or "localhost"); port 0 picks a free port. Returns the bound
    // port, or the reason the bind failed (never aborts).
    std::expected<std::uint16_t, std::string> listen(const std::string& address, std::uint16_t port);
    // Stops every listener; open connections stay.
    void stopAccepting();

    // Every route as "METHOD path" ("GET /api/rigs", "GET ^/api/rigs/([^/]+)$"), then each WebSocket path
    // as "GET path"; for route checks and tools. Not thread-safe (like the registration calls).
    std::vector<std::string> routeListing() const;

    // Number of open WebSocket connections (any thread).
    std::size_t webSocketCount() const;
    // Number of open connections, HTTP and WebSocket together: the pool's use (any thread).
    std::size_t connectionCount() const;

    EventLoop& loop();

    struct Core; // shared with the connections, which may outlive this object briefly

private:
    std::shared_ptr<Core> core_;
    std::uint64_t quitStep_ = 0;
};

} // namespace web
