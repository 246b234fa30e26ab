#pragma once
// Private to the web area: Beast and Asio live here and in the .cpp files only.
#include "foundation/Asio.h"
#include "web/HttpApp.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace web::detail {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

class HttpSession;
class WsSession;

// Bytes written to the socket that the client has not taken yet (in the send queue, unsent or not yet
// acknowledged): what was written minus this is what reached the client. 0 when it cannot be read.
inline std::uint64_t untakenBytes(tcp::socket& socket) {
    int queued = 0;
    if (!socket.is_open() || ::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0)
        return 0;
    return static_cast<std::uint64_t>(queued);
}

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
    // What one request holds of the budgets, or takes of them: its bytes, split by whether they were
    // taken as a small body's (HttpAppOptions::smallBodyBytes), and whether they are held in memory.
    struct BodyHold {
        std::uint64_t bytes = 0;
        std::uint64_t smallBytes = 0; // of `bytes`
        bool inMemory = false;
    };
    // Takes `bytes` from the budgets for a body of `peer` (from the memory budget too for a body held in
    // memory): the cause of the refusal when they do not fit (nothing taken), else null. A body that is
    // not `small` leaves the budgets' headroom free; the peer keeps to its shares
    // (HttpAppOptions::maxBodyBytesPerPeer ...). `hold` grows by what was taken.
    const char* reserveBodyBytes(const std::string& peer, std::uint64_t bytes, bool small, BodyHold& hold);
    // The same question without taking anything: whether `bytes` would fit what is free now.
    const char* bodyBytesFit(const std::string& peer, std::uint64_t bytes, bool inMemory, bool small);
    // Gives back all that `hold` holds and empties it.
    void releaseBodyBytes(const std::string& peer, BodyHold& hold);
    // Each peer's part of the budgets (entries leave when they reach 0). Guarded by bodyPeersMutex, a leaf.
    struct PeerBodyBytes {
        std::uint64_t bytes = 0, smallBytes = 0, memoryBytes = 0, memorySmallBytes = 0;
    };
    std::mutex bodyPeersMutex;
    std::unordered_map<std::string, PeerBodyBytes> bodyPeers;

    // Reply bytes held in memory by writes in flight (HttpAppOptions::maxReplyBytesInFlight), each peer's
    // part (entries leave at 0), and the connections waiting for room to read their next request, in
    // the order they began to wait (weak: a waiting connection holds itself). Loop thread only.
    std::uint64_t replyBytesInFlight = 0;
    std::unordered_map<std::string, std::uint64_t> replyPeers;
    std::deque<std::weak_ptr<detail::HttpSession>> replyRoomWaiters;
    bool replyRoomWakePosted = false;
    void holdReplyBytes(const std::string& peer, std::uint64_t bytes);
    // Gives them back; waiting connections are woken from a task of their own (never from inside the
    // caller, which may be in the middle of closing).
    void releaseReplyBytes(const std::string& peer, std::uint64_t bytes, bool wake = true);
    // Wakes the waiting connections from a task of their own (also when a held reply fell below its
    // minimum rate, so that it may be closed for them).
    void postReplyRoomWake();
    std::uint64_t replyBytesOf(const std::string& peer) const;
    bool replyBytesOverBound() const;
    void wakeReplyRoomWaiters();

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
