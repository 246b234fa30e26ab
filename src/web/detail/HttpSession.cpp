#include "web/detail/Sessions.h"

#include "foundation/NXLogging.h"
#include "web/UrlCodec.h"
#include "web/detail/TextUtil.h"

#include <limits>

namespace web::detail {

namespace {

std::atomic<std::uint64_t> gNextHttpSession{1};

constexpr std::size_t kDrainLimitBytes = 1024 * 1024;          // unread body discarded before closing
constexpr std::chrono::milliseconds kDrainTimeout{2000};        // ... at most this long

// Delivers a handler's reply to its connection's I/O thread, once. When every copy of the callback is gone
// without a reply, the request is answered 500 so that no client waits forever. It holds the connection
// weakly (the connection keeps itself alive while it waits for the reply), so a callback kept by a worker
// thread never keeps sockets beyond the loop's life.
struct ReplyState {
    ReplyState(std::weak_ptr<HttpSession> s, LoopHandle h, std::uint64_t sq)
        : session(std::move(s)), loop(std::move(h)), seq(sq) {}
    ReplyState(const ReplyState&) = delete;
    ReplyState& operator=(const ReplyState&) = delete;

    ~ReplyState() {
        if (!done.exchange(true))
            post(nullptr);
    }

    void deliver(HttpResponsePtr response) {
        if (done.exchange(true)) {
            NXLOG_WARNING().event("web.http.reply_twice").message("Response callback called more than once");
            return;
        }
        post(std::move(response));
    }

    void post(HttpResponsePtr response) {
        loop.post([session = session, seq = seq, response = std::move(response)]() mutable {
            if (auto self = session.lock())
                self->onReply(seq, std::move(response));
        });
    }

    std::weak_ptr<HttpSession> session;
    LoopHandle loop;
    std::uint64_t seq;
    std::atomic<bool> done{false};
};

class SessionRequestStream final : public RequestStream {
public:
    SessionRequestStream(std::weak_ptr<HttpSession> session, LoopHandle loop, std::uint64_t seq)
        : session_(std::move(session)), loop_(std::move(loop)), seq_(seq) {}

    void setStreamReader(std::shared_ptr<RequestStreamReader> reader) override {
        if (!reader)
            return;
        loop_.post([session = session_, seq = seq_, reader = std::move(reader)]() mutable {
            if (auto self = session.lock())
                self->setStreamReader(seq, std::move(reader));
            else
                reader->onFinish("connection closed");
        });
    }

private:
    std::weak_ptr<HttpSession> session_;
    LoopHandle loop_;
    std::uint64_t seq_;
};

} // namespace

HttpSession::HttpSession(tcp::socket&& socket, std::shared_ptr<HttpApp::Core> core)
    : stream_(std::move(socket)), core_(std::move(core)), id_(gNextHttpSession.fetch_add(1)),
      bodyWatchdog_(stream_.get_executor()), replyWatchdog_(stream_.get_executor()),
      replyTimer_(stream_.get_executor()) {
    beast::error_code ec;
    const auto remote = stream_.socket().remote_endpoint(ec);
    if (!ec) {
        peerIp_ = remote.address().to_string();
        peerPort_ = remote.port();
    }
    localEndpoint_ = stream_.socket().local_endpoint(ec);
    if (!ec) {
        localIp_ = localEndpoint_.address().to_string();
        localPort_ = localEndpoint_.port();
    }
    chunk_.resize(std::max<std::size_t>(core_->options.streamChunkBytes, 1024));
}

HttpSession::~HttpSession() {
    releaseBodyBytes();
    // No wake from here: the loop may be going away with its handlers (and this connection among them).
    core_->releaseReplyBytes(peerIp_, std::exchange(replyBytesHeld_, 0), false);
    if (reader_ && !readerFinished_) {
        readerFinished_ = true;
        try {
            reader_->onFinish("connection closed");
        } catch (...) {
        }
    }
}

void HttpSession::start() {
    {
        std::lock_guard lock(core_->sessionsMutex);
        core_->httpSessions[id_] = weak_from_this();
    }
    readHeader();
}

void HttpSession::shutdown() {
    // With drainPendingRepliesOnQuit, a request still waiting for its handler's reply (or a reply still
    // being written) keeps its connection until the reply is out; the owner's quit step keeps the loop
    // running meanwhile (bounded by the loop's quit grace). Idle connections close now.
    // A request still waiting for reply room was never handed to its handler: it closes now.
    if (core_->options.drainPendingRepliesOnQuit && !closed_ && !waitingForReplyRoom_ &&
        ((request_ && !replied_) || writeInFlight_)) {
        closeAfterReply_ = true;
        return;
    }
    close();
}

void HttpSession::readHeader() {
    if (closed_)
        return;
    // A client that does not take its answers gets no further request read until it takes some.
    if (unreadReplies() >= std::max<std::size_t>(core_->options.maxUnreadReplies, 1)) {
        if (!waitingForReader_) {
            waitingForReader_ = true;
            waitingSince_ = core_->nextStamp();
            startReplyWindow();
        }
        return;
    }
    waitingForReader_ = false;
    ++seq_;
    releaseBodyBytes();
    streamedBodyBytes_ = 0;
    bodyHold_.inMemory = false;
    request_.reset();
    target_ = nullptr;
    bodyPending_ = expectContinue_ = streaming_ = replied_ = closeAfterReply_ = requestKeepAlive_ = false;
    reader_.reset();
    readerFinished_ = false;
    bodyWindowStarted_ = false;
    declaredLength_.reset();
    bodyWatchdog_.cancel();
    pendingResponse_.reset();
    bodyParser_.reset();
    streamParser_.reset();
    headerParser_.emplace();
    headerParser_->header_limit(static_cast<std::uint32_t>(core_->options.maxHeaderBytes));
    // The route decides the body limit once the header is read (Beast 1.74 compares an unset limit as 0).
    headerParser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(core_->options.headerTimeout);
    waitingForHeader_ = true;
    waitingSince_ = core_->nextStamp();
    headerWaitStarted_ = std::chrono::steady_clock::now();
    readInFlight_ = true;
    http::async_read_header(stream_, buffer_, *headerParser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                self->readInFlight_ = false;
                                self->onHeader(ec);
                            });
}

void HttpSession::onHeader(beast::error_code ec) {
    waitingForHeader_ = false;
    if (closed_)
        return;
    if (ec) {
        if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
            ec == boost::asio::error::operation_aborted || ec == boost::asio::error::connection_reset ||
            ec == boost::asio::error::eof) {
            if (ec == beast::error::timeout && buffer_.size() > 0) {
                NXLOG_DEBUG().event("web.http.header_timeout").kv("peer", peerIp_).message(
                    "Closing connection: request header did not arrive in time");
            }
            close();
            return;
        }
        NXLOG_DEBUG().event("web.http.bad_header").errorMessage(ec.message()).kv("peer", peerIp_).message(
            "Request header refused");
        // A header we cannot parse: answer it (431 for an oversized one) and close, since we cannot know
        // where the next request would start.
        request_ = std::make_shared<HttpRequest>();
        RequestBuilder::peer(*request_, peerIp_, peerPort_);
        RequestBuilder::local(*request_, localIp_, localPort_);
        closeAfterReply_ = true;
        if (ec == http::error::header_limit)
            frameworkError(431);
        else
            frameworkError(400, {.cause = "the request header could not be read"});
        return;
    }
    stream_.expires_never();
    bodyPending_ = !headerParser_->is_done();
    const bool ok = buildRequest();
    if (!ok) {
        frameworkError(400, {.cause = "the request target could not be decoded"});
        return;
    }
    // A request that came is routed once its peer, and all connections together, hold few enough reply
    // bytes; until then it waits (an idle connection is not held back: it has no request yet).
    if (!replyRoom()) {
        waitForReplyRoom();
        return;
    }
    route();
}

bool HttpSession::buildRequest() {
    auto& header = headerParser_->get();
    request_ = std::make_shared<HttpRequest>();
    auto& r = *request_;
    RequestBuilder::methodString(r) = std::string(header.method_string());
    RequestBuilder::method(r) = methodFromName(RequestBuilder::methodString(r));
    RequestBuilder::version(r) = header.version();
    requestKeepAlive_ = header.keep_alive();
    RequestBuilder::peer(r, peerIp_, peerPort_);
    RequestBuilder::local(r, localIp_, localPort_);
    auto& headers = RequestBuilder::headers(r);
    for (const auto& field : header)
        headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    expectContinue_ = iequals(trim(r.getHeader("Expect")), "100-continue");

    const std::string_view target(header.target().data(), header.target().size());
    RequestBuilder::target(r) = std::string(target);
    const auto question = target.find('?');
    const std::string_view rawPath = target.substr(0, question);
    if (question != std::string_view::npos)
        RequestBuilder::query(r) = std::string(target.substr(question + 1));
    // The error handler and the logs see the raw path when it cannot be decoded.
    RequestBuilder::path(r) = std::string(rawPath);
    if (rawPath != "*" && (rawPath.empty() || rawPath.front() != '/'))
        return false; // only origin-form targets (and "*")
    auto decoded = decodePath(rawPath);
    if (!decoded)
        return false;
    RequestBuilder::path(r) = std::move(*decoded);
    auto query = parseQuery(r.query());
    if (!query)
        return false;
    RequestBuilder::parameters(r) = std::move(*query);
    return true;
}

void HttpSession::route() {
    auto& core = *core_;
    const auto& request = *request_;
    if (const auto refusal = core.checkHostAndOrigin(request); refusal.status != 0) {
        NXLOG_WARNING()
            .event("web.http.host_refused")
            .kv("host", request.getHeader("Host"))
            .kv("origin", request.getHeader("Origin"))
            .kv("peer", request.peerAddress())
            .kv("cause", refusal.cause)
            .message("Request refused by the Host/Origin check");
        frameworkError(refusal.status, {.cause = refusal.cause});
        return;
    }
    try {
        for (const auto& advice : core.preRouting) {
            if (auto response = advice(request_)) {
                finishRequest(std::move(response));
                return;
            }
        }
    } catch (const std::exception& e) {
        NXLOG_ERROR().event("web.http.advice_failed").errorMessage(e.what()).message("Pre-routing advice failed");
        frameworkError(500);
        return;
    }

    const auto& header = headerParser_->get();
    if (const auto ws = core.webSockets.find(request.path()); ws != core.webSockets.end()) {
        if (websocket::is_upgrade(header)) {
            // Hand the connection over; this session ends here.
            {
                std::lock_guard lock(core.sessionsMutex);
                core.httpSessions.erase(id_);
            }
            closed_ = true;
            // Bytes read past the upgrade header are the client's first frames: they go along.
            std::string early = beast::buffers_to_string(buffer_.data());
            buffer_.consume(buffer_.size());
            auto session = std::make_shared<WsSession>(std::move(stream_), core_, ws->second, request_,
                                                       gNextHttpSession.fetch_add(1));
            session->start(headerParser_->release(), std::move(early));
            return;
        }
        if (request.method() == HttpMethod::Get) {
            auto response = core.makeError(426, request_, {.cause = "this path takes WebSocket upgrades only"});
            response->setHeader("Upgrade", "websocket");
            closeAfterReply_ = bodyPending_;
            finishRequest(std::move(response));
        } else {
            auto response = core.makeError(405, request_, {.allow = "GET"});
            response->setHeader("Allow", "GET");
            closeAfterReply_ = bodyPending_;
            finishRequest(std::move(response));
        }
        return;
    }

    Router::Match match;
    try {
        match = core.router.match(request.method(), request.path());
    } catch (const std::exception& e) {
        NXLOG_ERROR().event("web.http.route_failed").errorMessage(e.what()).message("Route matching failed");
        frameworkError(500);
        return;
    }
    if (match.outcome == Router::Outcome::NotFound) {
        const bool readMethod = request.method() == HttpMethod::Get || request.method() == HttpMethod::Head;
        for (const auto& location : core.statics) {
            auto file = openStaticFile(location, request.path());
            if (!file && file.error() == StaticLookupError::NotMine)
                continue;
            if (!readMethod) {
                auto response = core.makeError(405, request_, {.allow = "GET, HEAD"});
                response->setHeader("Allow", "GET, HEAD");
                finishRequest(std::move(response));
                return;
            }
            if (!file) {
                frameworkError(file.error() == StaticLookupError::Refused ? 403 : 404);
                return;
            }
            finishRequest(HttpResponse::newOpenedFileResponse(file->path, file->descriptor));
            return;
        }
        frameworkError(404);
        return;
    }
    if (match.outcome == Router::Outcome::MethodNotAllowed) {
        std::string allow;
        for (const auto method : match.allowed)
            allow += (allow.empty() ? "" : ", ") + std::string(methodName(method));
        auto response = core.makeError(405, request_, {.allow = allow});
        response->setHeader("Allow", allow);
        finishRequest(std::move(response));
        return;
    }

    target_ = match.target;
    RequestBuilder::routeParameters(*request_) = std::move(match.parameters);
    RequestBuilder::namedParameters(*request_) = std::move(match.named);
    RequestBuilder::logPath(*request_) = target_->options.logPath;
    maxBody_ = target_->options.maxBodyBytes.value_or(core.options.defaultMaxBodyBytes);
    if (const auto length = headerParser_->content_length(); length && *length > maxBody_) {
        frameworkError(413, {.bodyLimit = maxBody_});
        return;
    }
    // Body bytes are taken from the budgets as they arrive; a declared length that does not fit what is
    // free now is refused before any of it is read (a streamed body's once its handler has set a reader:
    // a handler's own refusal comes first). A buffered body is held in memory, a streamed one only when
    // its route keeps it there.
    bodyHold_.inMemory = !target_->streamHandler || target_->options.bodyInMemory;
    if (const auto length = headerParser_->content_length())
        declaredLength_ = *length;
    if (bodyPending_ && !target_->streamHandler) {
        if (const char* refusal = declaredBodyRefusal()) {
            budgetRefusal_ = refusal;
            refuseOverBudget();
            return;
        }
    }

    if (target_->streamHandler) {
        streaming_ = true;
        dispatch(*target_);
        return;
    }
    if (!bodyPending_) {
        dispatch(*target_);
        return;
    }
    if (expectContinue_)
        writeInterimContinue([this] { readBody(); });
    else
        readBody();
}

ResponseCallback HttpSession::makeCallback() {
    self_ = shared_from_this(); // alive until the reply is written or the connection closes
    // The handler's time runs from now; a streamed body is first read (finishReader starts the clock).
    if (!streaming_)
        armReplyTimer();
    auto state = std::make_shared<ReplyState>(weak_from_this(), core_->loopHandle, seq_);
    return [state](const HttpResponsePtr& response) { state->deliver(response); };
}

void HttpSession::dispatch(const Router::Target& target) {
    try {
        if (streaming_) {
            auto stream = std::make_shared<SessionRequestStream>(weak_from_this(), core_->loopHandle, seq_);
            target.streamHandler(request_, std::move(stream), makeCallback());
        } else {
            target.handler(request_, makeCallback());
        }
    } catch (const std::exception& e) {
        NXLOG_ERROR()
            .event("web.http.handler_failed")
            .errorMessage(e.what())
            .kv("method", request_->methodString())
            .kv("path", request_->logPath())
            .message("Request handler threw");
        failHandler(e.what());
    } catch (...) {
        NXLOG_ERROR().event("web.http.handler_failed").kv("path", request_->logPath()).message("Request handler threw");
        failHandler("unknown exception");
    }
}

void HttpSession::failHandler(const char*) {
    // The handler may already have answered (posted); a reply that arrives afterwards is ignored.
    if (!replied_) {
        if (streaming_ && bodyPending_)
            closeAfterReply_ = true;
        frameworkError(500);
    }
}

std::optional<HttpSession::RoomRank> HttpSession::roomRank() const {
    if (closed_)
        return std::nullopt;
    if (waitingForHeader_ && headerWaitInFirstSlice())
        return std::nullopt; // a client between its requests is not a slowloris
    if (waitingForHeader_ || waitingForReplyRoom_ || !drainBuffer_.empty())
        return RoomRank{0, waitingSince_};
    if (bodyWindowStarted_ && bodyPending_ && !replied_ && bodyBelowMinimum())
        return RoomRank{1, waitingSince_};
    if (replyOwed() && replyWindowStarted_) {
        auto& self = const_cast<HttpSession&>(*this); // reads the socket's send queue, changes nothing
        if (replySlices_.below(self.deliveredBytes(), replyQuota()))
            return RoomRank{1, waitingSince_};
    }
    return std::nullopt;
}

bool HttpSession::headerWaitInFirstSlice() const {
    return std::chrono::steady_clock::now() - headerWaitStarted_ < SliceRing::slice(core_->options.bodyRateWindow);
}

bool HttpSession::notJudgedYet() const {
    if (closed_)
        return false;
    if (waitingForHeader_ && headerWaitInFirstSlice())
        return true;
    if (bodyWindowStarted_ && bodyPending_ && !replied_ && bodySlices_.ticks == 0)
        return true;
    return replyOwed() && replyWindowStarted_ && replySlices_.ticks == 0;
}

void HttpSession::evict() {
    NXLOG_DEBUG().event("web.http.evicted").kv("peer", peerIp_).message(
        "Closing connection to make room in the connection pool");
    close();
}

void HttpSession::armReplyTimer() {
    const auto timeout = core_->options.replyTimeout;
    if (timeout.count() <= 0)
        return;
    replyTimer_.expires_after(timeout);
    replyTimer_.async_wait([weak = weak_from_this(), seq = seq_](beast::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->closed_ || self->seq_ != seq || self->replied_)
            return;
        NXLOG_ERROR()
            .event("web.http.reply_timeout")
            .kv("method", self->request_ ? self->request_->methodString() : std::string())
            .kv("path", self->request_ ? self->request_->logPath() : std::string())
            .kv("timeoutMs", static_cast<std::int64_t>(self->core_->options.replyTimeout.count()))
            .message("Request handler did not answer in time");
        self->closeAfterReply_ = true;  // a late reply or body read must not mix with the next request
        self->frameworkError(500);
    });
}

void HttpSession::onReply(std::uint64_t seq, HttpResponsePtr response) {
    if (closed_ || seq != seq_ || replied_)
        return;
    if (!response) {
        NXLOG_ERROR()
            .event("web.http.no_reply")
            .kv("path", request_ ? request_->logPath() : std::string())
            .message("Request handler gave no response");
        response = core_->makeError(500, request_);
    }
    finishRequest(std::move(response));
}

void HttpSession::frameworkError(int status, const ErrorDetail& detail) {
    if (bodyPending_)
        closeAfterReply_ = true;
    finishRequest(core_->makeError(status, request_, detail));
}

void HttpSession::finishRequest(HttpResponsePtr response) {
    if (closed_ || replied_)
        return;
    replied_ = true;
    replyTimer_.cancel();
    const auto keep = std::exchange(self_, nullptr); // the write below holds the session from here on
    if (bodyPending_) {
        // Answered before the whole body was read: never parse what is left as a next request.
        closeAfterReply_ = true;
        finishReader("request answered before its body was read");
    }
    if (writeInFlight_) {
        pendingResponse_ = std::move(response);
        return;
    }
    writeResponse(std::move(response));
}

void HttpSession::writeInterimContinue(std::function<void()> then) {
    auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
    writeInFlight_ = true;
    stream_.expires_after(core_->options.writeTimeout);
    http::async_write(stream_, *interim,
                      [self = shared_from_this(), interim, then = std::move(then)](beast::error_code ec, std::size_t n) {
                          self->bytesWritten_ += n;
                          self->writeInFlight_ = false;
                          if (self->closed_)
                              return;
                          if (ec) {
                              self->close();
                              return;
                          }
                          if (self->pendingResponse_) {
                              self->writeResponse(std::move(self->pendingResponse_));
                              return;
                          }
                          then();
                      });
}

void HttpSession::onWritten(beast::error_code ec, bool keepAlive) {
    if (closed_)
        return;
    if (ec) {
        close();
        return;
    }
    if (!keepAlive || core_->stopping.load()) {
        releaseBodyBytes(); // the reply is out: bytes drained from here on are never kept
        lingeringClose();
        return;
    }
    stream_.expires_never();
    readHeader();
}

void HttpSession::lingeringClose() {
    // Send FIN, then read and discard what the client still sends for a short while: closing with unread
    // data would reset the connection and could destroy the response before the client reads it.
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
        close();
        return;
    }
    if (readInFlight_) {
        drainAfterRead_ = true; // the pending body read completes first
        return;
    }
    drain();
}

void HttpSession::drain() {
    drainAfterRead_ = false;
    if (drainBuffer_.empty()) {
        drainBuffer_.resize(16 * 1024);
        buffer_.consume(buffer_.size());
        stream_.expires_after(kDrainTimeout);
    }
    readInFlight_ = true;
    stream_.async_read_some(boost::asio::buffer(drainBuffer_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                self->readInFlight_ = false;
                                if (self->closed_)
                                    return;
                                static_cast<void>(n);
                                if (ec || (self->drainedBytes_ += n) > kDrainLimitBytes) {
                                    self->close();
                                    return;
                                }
                                self->drain();
                            });
}

void HttpSession::close() {
    if (closed_)
        return;
    closed_ = true;
    releaseBodyBytes();
    releaseReplyBytes();
    bodyWatchdog_.cancel();
    replyWatchdog_.cancel();
    replyTimer_.cancel();
    const auto keep = std::exchange(self_, nullptr);
    const auto waited = std::exchange(waitHold_, nullptr);
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    if (reader_ && !readerFinished_)
        finishReader("connection closed");
    std::lock_guard lock(core_->sessionsMutex);
    core_->httpSessions.erase(id_);
}

} // namespace web::detail
