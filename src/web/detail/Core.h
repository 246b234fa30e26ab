#pragma once
// Private to the web area: Beast and Asio live here and in the .cpp files only.
#include "foundation/Asio.h"
#include "web/HttpApp.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace web::detail {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

class HttpSession;
class WsSession;

} // namespace web::detail

namespace web {

struct HttpApp::Core : std::enable_shared_from_this<HttpApp::Core> {
    explicit Core(EventLoop& eventLoop, HttpAppOptions appOptions)
        : loop(eventLoop), loopHandle(eventLoop.handle()), io(eventLoop.context()), options(std::move(appOptions)) {}

    EventLoop& loop;        // valid while the HttpApp lives
    LoopHandle loopHandle;  // for other threads: safe after the loop is gone
    boost::asio::io_context& io;
    HttpAppOptions options;
    SecurityOptions security;
    Router router;
    std::unordered_map<std::string, std::shared_ptr<WebSocketController>> webSockets;
    std::vector<StaticLocation> statics;
    std::vector<PreRoutingAdvice> preRouting;
    std::vector<PreSendingAdvice> preSending;
    ErrorHandler errorHandler;

    std::vector<std::shared_ptr<detail::tcp::acceptor>> acceptors;
    std::vector<std::string> listenAddresses; // specific (non-wildcard) addresses we listen on

    // Open connections, for shutdown. Guarded by sessionsMutex (a leaf lock: never held while calling out).
    std::mutex sessionsMutex;
    std::unordered_map<std::uint64_t, std::weak_ptr<detail::HttpSession>> httpSessions;
    std::unordered_map<std::uint64_t, std::weak_ptr<detail::WsSession>> wsSessions;
    std::function<void()> onLastWebSocketClosed; // set by the quit step; loop thread
    std::atomic<bool> stopping{false};
    // Orders the connections' waits and last messages for the pool's choice of whom to close for room:
    // a smaller stamp waited longer. A counter, not a clock: only the order counts.
    std::atomic<std::uint64_t> activityStamps{0};
    std::uint64_t nextStamp() { return activityStamps.fetch_add(1) + 1; }
    // Bytes of request bodies in flight (HttpAppOptions::maxBodyBytesInFlight), and the share of them
    // held in memory (HttpAppOptions::maxMemoryBodyBytesInFlight).
    std::atomic<std::uint64_t> bodyBytesInFlight{0};
    std::atomic<std::uint64_t> memoryBodyBytesInFlight{0};
    // Takes `bytes` from the body budget (and from the memory budget for a body held in memory): the
    // cause of the refusal when they do not fit (nothing taken), else null. A body that is not `small`
    // (HttpAppOptions::smallBodyBytes) leaves the budgets' headroom free.
    const char* reserveBodyBytes(std::uint64_t bytes, bool inMemory, bool small);
    // The same question without taking anything: whether `bytes` would fit what is free now.
    const char* bodyBytesFit(std::uint64_t bytes, bool inMemory, bool small) const;
    void releaseBodyBytes(std::uint64_t bytes, bool inMemory);

    // The reply the framework composes for an error status (custom error handler, else an empty body).
    HttpResponsePtr makeError(int status, const HttpRequestPtr& request, const ErrorDetail& detail = {}) const;
    void applyPreSending(const HttpRequestPtr& request, HttpResponse& response) const;
    // Status 0 when allowed; else the status to refuse with (400 when Host is missing on HTTP/1.1 or sent
    // more than once, 403 for a Host or Origin not allowed) and its cause.
    struct HostRefusal {
        int status = 0;
        const char* cause = "";
    };
    HostRefusal checkHostAndOrigin(const HttpRequest& request) const;

    void stopAccepting();
    void closeAll(std::function<void()> done);
    void webSocketFinished(std::uint64_t id);
};

} // namespace web
