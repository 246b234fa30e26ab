/*
 * Holds the server's shared state and the rules around it: body and reply bytes are charged per
 * peer address and in total, the Host and Origin check gets its input here, and sockets are
 * accepted and closed here. HttpApp is a thin front that fills one shared Core with routes, hooks
 * and options. Each successful listen() starts a Listener that refers to the Core weakly; an
 * accepted socket becomes a session, waits for room or is answered 503. Body bytes must be given
 * back with the BodyHold they were reserved with, while reply bytes are charged without a check
 * and only delay later requests. On quit the listeners close first, then the HTTP sessions, and
 * the quit step ends with the last WebSocket.
 */
#include "web/HttpApp.h"

#include <algorithm>
#include <deque>

#include "foundation/NXLogging.h"
#include "web/HostCheck.h"
#include "web/detail/ConnectionPool.h"
#include "web/detail/Sessions.h"
#include "web/detail/TextUtil.h"

namespace web {


// The custom handler goes first; when it returns null or throws a std::exception, the caller still
// gets a bare response with the status, so the result can be used without a null test. Other
// exception types pass through.
HttpResponsePtr HttpApp::Core::makeError(int status, const HttpRequestPtr& request, const ErrorDetail& detail) const {
    if (errorHandler) {
        try {
            if (auto response = errorHandler(status, request, detail)) {
                return response;
            }
        } catch (const std::exception& e) {
            NXLOG_ERROR().event("web.http.error_handler_failed").errorMessage(e.what()).message(
                "Custom error handler threw");
        }
    }
    auto response = HttpResponse::newResponse(status);
    return response;
}

namespace {

// The part of a budget (0: none) a body may take: all of it for a small body, else all but the headroom
// (at most half of the budget).
std::uint64_t usableBudget(std::uint64_t limit, std::uint64_t headroom, bool small) {
    // With a limit of 64 MiB and a headroom of 16 MiB a large body may use 48 MiB; with a limit of
    // 20 MiB the headroom shrinks to 10 MiB. Taking at most half also keeps a limit above 0 from
    // becoming 0, which fitsWithin reads as no limit.
    if (limit == 0 || small)
        return limit;
    return limit - std::min(headroom, limit / 2);
}

bool fitsWithin(std::uint64_t current, std::uint64_t limit, std::uint64_t bytes) {
    // The sum current + bytes is never formed, so it cannot overflow, and bytes <= limit is tested
    // first so that the subtraction cannot wrap. With limit 100 and bytes 30, a current of 70
    // passes and 71 does not.
    return limit == 0 || (bytes <= limit && current <= limit - bytes);
}

// Adds `bytes` to `inFlight` unless that passes `limit` (0: no limit).
bool reserveWithin(std::atomic<std::uint64_t>& inFlight, std::uint64_t limit, std::uint64_t bytes) {
    std::uint64_t current = inFlight.load();
    do {
        // A failed exchange loads the present value into `current`, so the limit is judged again
        // on each turn and never against a stale count.
        if (!fitsWithin(current, limit, bytes))
            return false;
    } while (!inFlight.compare_exchange_weak(current, current + bytes));
    return true;
}

} // namespace

namespace {

// Whether a peer that holds `held` (of it `heldSmall` as small bodies) may take `bytes` more of a budget
// whose use is `current`: within its share of the budget, and, for a small body that reaches into the
// headroom, within its share of the headroom.
bool peerFits(const HttpAppOptions& options, std::uint64_t limit, std::uint64_t peerShare, std::uint64_t current,
              std::uint64_t held, std::uint64_t heldSmall, std::uint64_t bytes, bool small) {
    // The share covers all the bytes the peer holds, small and large, and applies before the
    // question of headroom arises.
    if (peerShare != 0 && !fitsWithin(held, peerShare, bytes))
        return false;
    // Large bodies need no headroom test here: the callers measure them against usableBudget,
    // which already leaves the headroom out.
    if (!small || limit == 0 || options.headroomBytesPerPeer == 0)
        return true;
    // With a limit of 64 MiB and a headroom of 16 MiB this is 48 MiB. A small body of 1 MiB
    // arriving at a use of 47.5 MiB would pass it, so the peer's small bytes must then fit
    // headroomBytesPerPeer.
    const std::uint64_t largePart = limit - std::min(options.bodyBudgetHeadroomBytes, limit / 2);
    const bool intoHeadroom = !fitsWithin(current, largePart, bytes);
    // heldSmall counts all small bytes of the peer, also those it took while the budget was still
    // below the headroom.
    return !intoHeadroom || fitsWithin(heldSmall, options.headroomBytesPerPeer, bytes);
}

} // namespace

// Returns null when the bytes are taken, else the cause for the 503. A refusal leaves both
// budgets, the peer's entry and `hold` as they were, so the caller has nothing to undo for this
// call.
const char* HttpApp::Core::reserveBodyBytes(const std::string& peer, std::uint64_t bytes, bool small,
                                            BodyHold& hold) {
    const auto headroom = options.bodyBudgetHeadroomBytes;
    // The peer's table is held across the reservation so that one peer's bodies cannot pass its share
    // together; the budgets themselves stay atomics (read without it by bodyBytesFit).
    std::lock_guard lock(bodyPeersMutex);
    // Looking the peer up creates an entry for a new one. Each refusal below calls forget() so
    // that refused peers do not pile up in the table; `mine` may dangle afterwards, so return
    // right after it.
    auto& mine = bodyPeers[peer];
    const auto forget = [&] {
        if (mine.bytes == 0)
            bodyPeers.erase(peer);
    };
    if (!peerFits(options, options.maxBodyBytesInFlight, options.maxBodyBytesPerPeer, bodyBytesInFlight.load(),
                  mine.bytes, mine.smallBytes, bytes, small)) {
        forget();
        return kBodyBudgetCause;
    }
    if (hold.inMemory &&
        !peerFits(options, options.maxMemoryBodyBytesInFlight, options.maxMemoryBodyBytesPerPeer,
                  memoryBodyBytesInFlight.load(), mine.memoryBytes, mine.memorySmallBytes, bytes, small)) {
        forget();
        return kMemoryBodyBudgetCause;
    }
    // peerFits judged only the shares; the budget itself is enforced here, in one atomic step,
    // because releaseBodyBytes lowers the counter without holding the mutex.
    if (!reserveWithin(bodyBytesInFlight, usableBudget(options.maxBodyBytesInFlight, headroom, small), bytes)) {
        forget();
        return kBodyBudgetCause;
    }
    if (hold.inMemory &&
        !reserveWithin(memoryBodyBytesInFlight, usableBudget(options.maxMemoryBodyBytesInFlight, headroom, small),
                       bytes)) {
        // The total was already raised above, so it has to come down again when the memory budget
        // refuses.
        bodyBytesInFlight.fetch_sub(bytes);
        forget();
        return kMemoryBodyBudgetCause;
    }
    const std::uint64_t smallBytes = small ? bytes : 0;
    mine.bytes += bytes;
    mine.smallBytes += smallBytes;
    if (hold.inMemory) {
        mine.memoryBytes += bytes;
        mine.memorySmallBytes += smallBytes;
    }
    // The hold adds up over the calls made while a body arrives. A body that starts small and
    // grows large keeps just its early bytes in smallBytes. hold.inMemory must stay the same until
    // the release, which uses it to choose the counters to lower.
    hold.bytes += bytes;
    hold.smallBytes += smallBytes;
    return nullptr;
}

// Asks the same questions as reserveBodyBytes but takes nothing, so a null answer is no promise:
// other bodies may use up the room before the bytes arrive.
const char* HttpApp::Core::bodyBytesFit(const std::string& peer, std::uint64_t bytes, bool inMemory, bool small) {
    const auto headroom = options.bodyBudgetHeadroomBytes;
    PeerBodyBytes mine;
    {
        std::lock_guard lock(bodyPeersMutex);
        // find() instead of operator[], so that asking adds no entry; an unknown peer is judged
        // with the defaults of PeerBodyBytes. The copy lets the lock go before the arithmetic.
        if (const auto it = bodyPeers.find(peer); it != bodyPeers.end())
            mine = it->second;
    }
    const auto total = bodyBytesInFlight.load();
    const auto memory = memoryBodyBytesInFlight.load();
    if (!peerFits(options, options.maxBodyBytesInFlight, options.maxBodyBytesPerPeer, total, mine.bytes,
                  mine.smallBytes, bytes, small) ||
        !fitsWithin(total, usableBudget(options.maxBodyBytesInFlight, headroom, small), bytes))
        return kBodyBudgetCause;
    if (inMemory && (!peerFits(options, options.maxMemoryBodyBytesInFlight, options.maxMemoryBodyBytesPerPeer, memory,
                               mine.memoryBytes, mine.memorySmallBytes, bytes, small) ||
                     !fitsWithin(memory, usableBudget(options.maxMemoryBodyBytesInFlight, headroom, small), bytes)))
        return kMemoryBodyBudgetCause;
    return nullptr;
}

// Gives back everything the hold gathered and sets it to zero, so a second call for the same hold
// does nothing.
void HttpApp::Core::releaseBodyBytes(const std::string& peer, BodyHold& hold) {
    if (hold.bytes == 0)
        return;
    {
        std::lock_guard lock(bodyPeersMutex);
        if (const auto it = bodyPeers.find(peer); it != bodyPeers.end()) {
            auto& mine = it->second;
            // The counters are unsigned; taking at most what is there stops them at 0 instead of
            // wrapping to a huge value that would block the peer.
            mine.bytes -= std::min(mine.bytes, hold.bytes);
            mine.smallBytes -= std::min(mine.smallBytes, hold.smallBytes);
            if (hold.inMemory) {
                mine.memoryBytes -= std::min(mine.memoryBytes, hold.bytes);
                mine.memorySmallBytes -= std::min(mine.memorySmallBytes, hold.smallBytes);
            }
            if (mine.bytes == 0)
                bodyPeers.erase(it);
        }
    }
    // The budgets drop after the peer's entry. In between they count too much rather than too
    // little, so a reservation made at that moment may be refused but cannot pass the limit.
    if (hold.inMemory)
        memoryBodyBytesInFlight.fetch_sub(hold.bytes);
    bodyBytesInFlight.fetch_sub(hold.bytes);
    hold.bytes = hold.smallBytes = 0;
}

// Charges without comparing to a bound: the reply already exists, and the bounds decide only when
// further requests are read.
void HttpApp::Core::holdReplyBytes(const std::string& peer, std::uint64_t bytes) {
    replyBytesInFlight += bytes;
    replyPeers[peer] += bytes;
}

// With `wake` false the bytes are given back but no waiter is woken, which leaves that to the
// caller.
void HttpApp::Core::releaseReplyBytes(const std::string& peer, std::uint64_t bytes, bool wake) {
    if (bytes == 0)
        return;
    replyBytesInFlight -= std::min(replyBytesInFlight, bytes);
    if (const auto it = replyPeers.find(peer); it != replyPeers.end()) {
        it->second -= std::min(it->second, bytes);
        if (it->second == 0)
            replyPeers.erase(it);
    }
    if (wake)
        postReplyRoomWake();
}

void HttpApp::Core::postReplyRoomWake() {
    // At most one pass is queued at a time; many releases in a row share it.
    if (replyRoomWaiters.empty() || replyRoomWakePosted)
        return;
    replyRoomWakePosted = true;
    // Posted, so the waiters are resumed in a later turn of the loop and not inside the caller's
    // work. The weak pointer keeps a queued pass from prolonging the Core's life.
    boost::asio::post(io, [weak = weak_from_this()] {
        if (const auto core = weak.lock())
            core->wakeReplyRoomWaiters();
    });
}

std::uint64_t HttpApp::Core::replyBytesOf(const std::string& peer) const {
    const auto it = replyPeers.find(peer);
    return it == replyPeers.end() ? 0 : it->second;
}

bool HttpApp::Core::replyBytesOverBound() const {
    // Reaching the bound exactly already counts as over it: at 64 MiB held of 64 MiB the next
    // request waits.
    return options.maxReplyBytesInFlight != 0 && replyBytesInFlight >= options.maxReplyBytesInFlight;
}

void HttpApp::Core::wakeReplyRoomWaiters() {
    // Cleared before any work, so that bytes released during this pass can queue the next one.
    replyRoomWakePosted = false;
    // Sessions that are gone or no longer waiting leave the list first; the loop below relies on
    // this when it uses the locked pointer without a test.
    std::erase_if(replyRoomWaiters, [](const auto& weak) {
        const auto session = weak.lock();
        return !session || !session->waitingForReplyRoom();
    });
    // One request a pass, and the next pass is posted behind it: a handler that answers at once has its
    // reply charged before the next waiter is judged. First the peer holding the fewest reply bytes (a
    // normal client beside a crowd of slow readers), then the longest waiting; a peer at its share waits.
    const auto share = options.maxReplyBytesPerPeer;
    std::shared_ptr<detail::HttpSession> chosen;
    std::uint64_t chosenHeld = 0;
    for (const auto& weak : replyRoomWaiters) {
        auto session = weak.lock();
        const std::uint64_t held = replyBytesOf(session->peer());
        // The >= keeps the earlier of two equals: with waiters holding 5, 3 and 3 MiB and a share
        // of 16 MiB, the second is chosen.
        if ((share != 0 && held >= share) || (chosen && held >= chosenHeld))
            continue;
        chosen = std::move(session);
        chosenHeld = held;
    }
    // Either nobody waits or each waiter's peer is at its share. No further pass is posted; the
    // next release that wakes will post one.
    if (!chosen)
        return;
    while (replyBytesOverBound())
        if (!detail::makeReplyRoom(*this))
            return; // a held reply that falls below its minimum wakes the waiters again
    // Taken off the list only once there is room, so a pass that gave up above leaves the session
    // in its place in the queue.
    std::erase_if(replyRoomWaiters, [&](const auto& weak) { return weak.lock() == chosen; });
    chosen->resumeForReplyRoom();
    postReplyRoomWake();
}

void HttpApp::Core::applyPreSending(const HttpRequestPtr& request, HttpResponse& response) const {
    for (const auto& advice : preSending) {
        // Each advice has its own try block: one that throws stops neither the later ones nor the
        // reply, but what it changed before throwing stays in the response.
        try {
            advice(request, response);
        } catch (const std::exception& e) {
            NXLOG_ERROR().event("web.http.advice_failed").errorMessage(e.what()).message(
                "Pre-sending advice failed");
        }
    }
}

HttpApp::Core::HostRefusal HttpApp::Core::checkHostAndOrigin(const HttpRequest& request) const {
    HostRule rule;
    rule.localAddress = request.localIp();
    rule.listenAddresses = listenAddresses;
    rule.allowedHosts = security.allowedHosts;
    rule.allowedOrigins = security.allowedOrigins;
    rule.checkHost = security.checkHost;
    rule.checkOrigin = security.checkOrigin;
    std::vector<std::string_view> hosts;
    // Every Host field is collected, not just the first, because a repeated Host has to be refused
    // with 400.
    for (const auto& [name, value] : request.headers())
        if (detail::iequals(name, "Host"))
            hosts.push_back(value);
    std::optional<std::string_view> origin;
    // An Origin that is present but empty must not look like a missing one, which passes; hence
    // the test for the field before its value is read.
    if (request.hasHeader("Origin"))
        origin = request.getHeader("Origin");
    RequestSource source;
    if (request.hasHeader("Sec-Fetch-Site"))
        source.secFetchSite = request.getHeader("Sec-Fetch-Site");
    if (request.hasHeader("Referer"))
        source.referer = request.getHeader("Referer");
    source.changesState = methodChangesState(request.methodString());
    // The qualifier is needed: the member function of the same name hides the free one.
    const auto refusal = web::checkHostAndOrigin(rule, hosts, origin, request.version(), source);
    return {refusal.status, refusal.cause};
}

// Closing an acceptor completes its pending accept with operation_aborted, which ends the
// Listener's chain. listenAddresses stays, so requests on open connections are still checked
// against the same addresses.
void HttpApp::Core::stopAccepting() {
    for (auto& acceptor : acceptors) {
        boost::system::error_code ec;
        acceptor->close(ec);
    }
    acceptors.clear();
}

// `done` runs exactly when no WebSocket is left: at once if there are none, else from
// webSocketFinished. HTTP sessions are told to shut down but not waited for.
void HttpApp::Core::closeAll(std::function<void()> done) {
    // Set first, so that an accept completing from here on drops its socket instead of starting a
    // session.
    stopping = true;
    stopAccepting();
    std::vector<std::shared_ptr<detail::HttpSession>> http;
    std::vector<std::shared_ptr<detail::WsSession>> ws;
    {
        // The sessions are gathered under the lock and closed after it is released, since
        // webSocketFinished takes the same mutex.
        std::lock_guard lock(sessionsMutex);
        for (auto& [id, weak] : httpSessions)
            if (auto session = weak.lock())
                http.push_back(std::move(session));
        for (auto& [id, weak] : wsSessions)
            if (auto session = weak.lock())
                ws.push_back(std::move(session));
    }
    for (auto& session : http)
        session->shutdown();
    if (ws.empty()) {
        done();
        return;
    }
    // Stored before the first close, so that a session which finishes at once still finds it.
    onLastWebSocketClosed = std::move(done);
    for (auto& session : ws)
        session->close(static_cast<std::uint16_t>(detail::websocket::close_code::going_away), "server shutting down");
}

void HttpApp::Core::webSocketFinished(std::uint64_t id) {
    bool last = false;
    {
        std::lock_guard lock(sessionsMutex);
        wsSessions.erase(id);
        last = wsSessions.empty();
    }
    // Called outside the lock, and emptied before the call so that it runs once. In normal service
    // no callback is set, and the last WebSocket leaving has no further effect.
    if (last && onLastWebSocketClosed)
        std::exchange(onLastWebSocketClosed, nullptr)();
}

namespace {

// Accepts connections on one bound socket until it is closed.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(std::shared_ptr<detail::tcp::acceptor> acceptor, std::weak_ptr<HttpApp::Core> core)
        : acceptor_(std::move(acceptor)), core_(std::move(core)), retry_(acceptor_->get_executor()),
          waitTimer_(acceptor_->get_executor()) {}

    // One accept is pending at a time, and its handler holds the shared pointer that keeps this
    // Listener alive; returning without a new accept or timer lets it go.
    void accept() {
        acceptor_->async_accept([self = shared_from_this()](boost::system::error_code ec,
                                                            detail::tcp::socket socket) {
            // is_open() is tested too because an accept started on a closed acceptor, as after the
            // retry timer, fails with a different error than operation_aborted.
            if (ec == boost::asio::error::operation_aborted || !self->acceptor_->is_open())
                return;
            auto core = self->core_.lock();
            if (!core || core->stopping.load())
                return;
            if (ec) {
                // Out of descriptors and the like: wait a little instead of spinning.
                NXLOG_WARNING().event("web.http.accept_failed").errorMessage(ec.message()).message("Accept failed");
                self->retry_.expires_after(std::chrono::milliseconds(100));
                self->retry_.async_wait([self](boost::system::error_code) { self->accept(); });
                return;
            }
            boost::system::error_code peerError;
            const auto remote = socket.remote_endpoint(peerError);
            // A client may be gone before its address is read; such connections share the empty
            // string as their peer.
            std::string peer = peerError ? std::string() : remote.address().to_string();
            switch (detail::makeRoom(*core, peer)) {
            case detail::Room::Made:
                serve(core, std::move(socket));
                break;
            case detail::Room::NotYet:
                self->wait(*core, std::move(socket), std::move(peer));
                break;
            case detail::Room::None:
                self->refuse(std::move(socket), core->options.maxConnections);
                break;
            }
            // Started again after every outcome, so a newcomer that waits or is refused does not
            // hold up the next.
            self->accept();
        });
    }

private:
    // Newcomers for whom nothing could be closed yet while a body or reply was in the first slice of its
    // window (a crowd that came together is judged a slice later): kept unread for up to one slice and
    // offered the pool again every tenth of it, then refused. At most kMaxWaiting of them, kMaxWaitingPerPeer
    // of one peer address; beyond, a newcomer is refused at once.
    static constexpr std::size_t kMaxWaiting = 64;
    static constexpr std::size_t kMaxWaitingPerPeer = 4;
    struct Waiting {
        detail::tcp::socket socket;
        std::string peer;
        std::chrono::steady_clock::time_point until;
    };

    // Keeps no reference to the session, and the Core's table holds only weak ones, so the session
    // must keep itself alive from start() on. Failing to set no_delay costs only latency.
    static void serve(const std::shared_ptr<HttpApp::Core>& core, detail::tcp::socket socket) {
        boost::system::error_code ignored;
        socket.set_option(detail::tcp::no_delay(true), ignored);
        std::make_shared<detail::HttpSession>(std::move(socket), core)->start();
    }

    // The longer of the two windows counts, so that a newcomer waits long enough for both bodies
    // and replies to be judged.
    static std::chrono::milliseconds slice(const HttpAppOptions& options) {
        return detail::SliceRing::slice(std::max(options.bodyRateWindow, options.replyRateWindow));
    }

    void wait(HttpApp::Core& core, detail::tcp::socket socket, std::string peer) {
        const auto ofPeer = std::count_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.peer == peer; });
        // With four sockets of one peer already waiting, its fifth is refused even if the queue
        // has space.
        if (waiting_.size() >= kMaxWaiting || static_cast<std::size_t>(ofPeer) >= kMaxWaitingPerPeer) {
            refuse(std::move(socket), core.options.maxConnections);
            return;
        }
        waiting_.push_back({std::move(socket), std::move(peer), std::chrono::steady_clock::now() + slice(core.options)});
        // Only the first entry starts the timer. Arming it for each newcomer would cancel the
        // running wait and, under a steady stream, put off the retry for everyone.
        if (waiting_.size() == 1)
            armWaiting(core);
    }

    void armWaiting(HttpApp::Core& core) {
        // A slice of 1000 ms gives a retry every 100 ms. Below 10 ms the whole-number division
        // yields 0, and the floor of 1 ms keeps the timer from spinning.
        waitTimer_.expires_after(std::max(slice(core.options) / 10, std::chrono::milliseconds(1)));
        waitTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec == boost::asio::error::operation_aborted)
                return;
            self->retryWaiting();
        });
    }

    // Empties the queue and rebuilds it: each socket is served, refused or closed, or put back in
    // its old order with its deadline unchanged.
    void retryWaiting() {
        const auto core = core_.lock();
        std::deque<Waiting> waiting = std::move(waiting_);
        // A moved-from deque has no guaranteed content, so it is cleared before entries are put
        // back.
        waiting_.clear();
        const auto now = std::chrono::steady_clock::now();
        for (auto& w : waiting) {
            if (!core || core->stopping.load() || !acceptor_->is_open()) {
                boost::system::error_code ignored;
                w.socket.close(ignored);
                continue;
            }
            // The pool is asked before the deadline is looked at, so an entry past its time still
            // gets one last chance.
            const auto room = detail::makeRoom(*core, w.peer);
            if (room == detail::Room::Made)
                serve(core, std::move(w.socket));
            else if (room == detail::Room::None || now >= w.until)
                refuse(std::move(w.socket), core->options.maxConnections);
            else
                waiting_.push_back(std::move(w));
        }
        // The timer stops when nobody waits; wait() starts it again with the next entry.
        if (core && !waiting_.empty())
            armWaiting(*core);
    }

    // A clear refusal instead of a silent close: 503 with Connection: close, written at once (a fresh
    // socket's send buffer takes it), then the socket is closed.
    void refuse(detail::tcp::socket socket, std::size_t cap) {
        // Content-Length is the body's size, 22 bytes with the newline; change both together.
        static constexpr std::string_view kRefusal =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 22\r\n"
            "Connection: close\r\n\r\nToo many connections.\n";
        boost::system::error_code ignored;
        boost::asio::write(socket, boost::asio::buffer(kRefusal.data(), kRefusal.size()), ignored);
        socket.shutdown(detail::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        // The first refusal and then every 1000th: a flood of connections must not flood the log too.
        if (refused_++ % 1000 == 0) {
            // refused_ has already been raised here, so the logged counts read 1, 1001, 2001. Each
            // listener counts its own.
            NXLOG_WARNING()
                .event("web.http.connection_refused")
                .kv("limit", cap)
                .kv("refused", refused_)
                .message("Connection refused: too many open connections");
        }
    }

    // Declared before the timers, because members are initialised in this order and the timers
    // take their executor from it.
    std::shared_ptr<detail::tcp::acceptor> acceptor_;
    std::weak_ptr<HttpApp::Core> core_;
    boost::asio::steady_timer retry_;
    boost::asio::steady_timer waitTimer_;
    std::deque<Waiting> waiting_;
    std::uint64_t refused_ = 0;
};

} // namespace

HttpApp::HttpApp(EventLoop& loop, HttpAppOptions options)
    : core_(std::make_shared<Core>(loop, std::move(options))) {
    std::weak_ptr<Core> weak = core_;
    // The loop holds only a weak pointer to the Core. If the Core is gone, `done` is still called,
    // as the quit would otherwise wait for this step.
    quitStep_ = loop.addQuitStep([weak](std::function<void()> done) {
        if (auto core = weak.lock())
            core->closeAll(std::move(done));
        else
            done();
    });
}

HttpApp::~HttpApp() {
    core_->loop.removeQuitStep(quitStep_);
    auto core = core_;
    // Listeners and connections live on the loop; close them there.
    boost::asio::post(core->io, [core] {
        core->stopping = true;
        core->stopAccepting();
    });
}

void HttpApp::registerHandler(const std::string& path, const std::vector<HttpMethod>& methods, HttpHandler handler,
                              RouteOptions options) {
    // A Target carries two handlers, of which each registration sets one: the plain handler here,
    // the stream handler in the stream variants.
    core_->router.add(Router::Kind::Path, path, methods, Router::Target{std::move(handler), nullptr, options});
}

void HttpApp::registerRegexHandler(const std::string& regex, const std::vector<HttpMethod>& methods,
                                   HttpHandler handler, RouteOptions options) {
    core_->router.add(Router::Kind::Regex, regex, methods, Router::Target{std::move(handler), nullptr, options});
}

void HttpApp::registerStreamHandler(const std::string& path, const std::vector<HttpMethod>& methods,
                                    StreamHandler handler, RouteOptions options) {
    core_->router.add(Router::Kind::Path, path, methods, Router::Target{nullptr, std::move(handler), options});
}

void HttpApp::registerRegexStreamHandler(const std::string& regex, const std::vector<HttpMethod>& methods,
                                         StreamHandler handler, RouteOptions options) {
    core_->router.add(Router::Kind::Regex, regex, methods, Router::Target{nullptr, std::move(handler), options});
}

void HttpApp::registerWebSocketController(const std::string& path, std::shared_ptr<WebSocketController> controller) {
    // A second controller on the same path replaces the first.
    core_->webSockets[path] = std::move(controller);
}

std::vector<std::string> HttpApp::routeListing() const {
    std::vector<std::string> out;
    for (const auto& [method, path] : core_->router.routes())
        out.push_back(std::string(methodName(method)) + " " + path);
    std::vector<std::string> sockets;
    for (const auto& item : core_->webSockets)
        sockets.push_back("GET " + item.first);
    // Sorted so that the listing does not depend on the container's order; the routes before them
    // keep the router's order.
    std::sort(sockets.begin(), sockets.end());
    out.insert(out.end(), sockets.begin(), sockets.end());
    return out;
}

void HttpApp::addStaticLocation(StaticLocation location) { core_->statics.push_back(std::move(location)); }

void HttpApp::registerPreRoutingAdvice(PreRoutingAdvice advice) { core_->preRouting.push_back(std::move(advice)); }

void HttpApp::registerPreSendingAdvice(PreSendingAdvice advice) { core_->preSending.push_back(std::move(advice)); }

void HttpApp::setCustomErrorHandler(ErrorHandler handler) { core_->errorHandler = std::move(handler); }

void HttpApp::setDefaultMaxBodyBytes(std::uint64_t bytes) { core_->options.defaultMaxBodyBytes = bytes; }

// Replaces all settings at once. checkHostAndOrigin reads them on each call, so connections
// already open follow the new rules too.
void HttpApp::setSecurity(SecurityOptions security) { core_->security = std::move(security); }

const HttpAppOptions& HttpApp::options() const { return core_->options; }

std::expected<std::uint16_t, std::string> HttpApp::listen(const std::string& address, std::uint16_t port) {
    boost::system::error_code ec;
    // Only the IPv4 loopback is bound for "localhost". Other names are not resolved and end as an
    // invalid address.
    const std::string literal = detail::iequals(address, "localhost") ? "127.0.0.1" : address;
    const auto ip = boost::asio::ip::make_address(literal, ec);
    if (ec)
        return std::unexpected("invalid listen address '" + address + "'");
    const detail::tcp::endpoint endpoint(ip, port);
    auto acceptor = std::make_shared<detail::tcp::acceptor>(core_->io);
    if (acceptor->open(endpoint.protocol(), ec); ec)
        return std::unexpected("cannot open socket: " + ec.message());
    acceptor->set_option(detail::tcp::acceptor::reuse_address(true), ec);
    if (acceptor->bind(endpoint, ec); ec)
        return std::unexpected("cannot bind " + address + ":" + std::to_string(port) + ": " + ec.message());
    if (acceptor->listen(boost::asio::socket_base::max_listen_connections, ec); ec)
        return std::unexpected("cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message());
    // Read back from the socket because with port 0 the system picks the number.
    const auto bound = acceptor->local_endpoint(ec).port();
    if (!ip.is_unspecified())
        core_->listenAddresses.push_back(detail::lowerCopy(ip.to_string()));
    // Recorded only after every step worked. On an earlier return the acceptor's last reference
    // goes and its socket closes with it.
    core_->acceptors.push_back(acceptor);
    std::make_shared<Listener>(acceptor, core_)->accept();
    return bound;
}

void HttpApp::stopAccepting() {
    auto core = core_;
    // The acceptors are used on the loop, so the closing is handed to it; the copy keeps the Core
    // alive until then.
    core->loop.runInLoop([core] { core->stopAccepting(); });
}

std::size_t HttpApp::webSocketCount() const {
    std::lock_guard lock(core_->sessionsMutex);
    // Counts table entries, so a WebSocket is included until webSocketFinished removes it, whereas
    // connectionCount skips sessions that have already expired.
    return core_->wsSessions.size();
}

std::size_t HttpApp::connectionCount() const {
    std::lock_guard lock(core_->sessionsMutex);
    std::size_t open = 0;
    for (const auto& [id, weak] : core_->httpSessions)
        open += weak.expired() ? 0 : 1;
    for (const auto& [id, weak] : core_->wsSessions)
        open += weak.expired() ? 0 : 1;
    return open;
}

EventLoop& HttpApp::loop() { return core_->loop; }

} // namespace web
