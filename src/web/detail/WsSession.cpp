#include "web/detail/Sessions.h"

#include "foundation/HeapRelease.h"
#include "foundation/NXLogging.h"

#include <algorithm>
#include <functional>
#include <sstream>
#include <vector>

namespace web::detail {

namespace {
constexpr std::uint16_t kPolicyViolation = 1008;
constexpr std::chrono::seconds kHandshakeTimeout{10};
// Frames up to this size are gathered into one write with the frames behind them; larger ones go alone.
constexpr std::size_t kGatherFrameBytes = 64 * 1024;
// A frame of this size or more that no other connection shares is reported to the heap release once written.
constexpr std::size_t kReleasedFrameBytes = 1024 * 1024;

// The WebSocketSendBatch scopes open on this thread, and the write requests they hold back.
thread_local int wsSendBatchDepth = 0;
thread_local std::vector<std::function<void()>> wsHeldWrites;
} // namespace

WsSession::WsSession(beast::tcp_stream&& stream, std::shared_ptr<HttpApp::Core> core,
                     std::shared_ptr<WebSocketController> controller, HttpRequestPtr request, std::uint64_t id)
    : ws_(std::move(stream)), core_(std::move(core)), controller_(std::move(controller)), request_(std::move(request)),
      id_(id), closeTimer_(ws_.get_executor()), idleTimer_(ws_.get_executor()), loop_(core_->loopHandle),
      maxQueuedMessages_(core_->options.wsMaxQueuedMessages), maxQueuedBytes_(core_->options.wsMaxQueuedBytes) {}

WsSession::~WsSession() = default;

void WsSession::start(http::request<http::empty_body> upgrade, std::string early) {
    beast::get_lowest_layer(ws_).expires_never(); // the websocket stream keeps its own timeouts
    // The idle limit is kept here (onIdleTick), not by the stream: the stream would judge a ping that still
    // waits behind a large frame the client is reading.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kHandshakeTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    // Pings, pongs and close frames are signs of life too (they never reach onRead).
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { noteHeard(); });
    // The message size limit is enforced in onRead with a regular close handshake (1009): Beast's own
    // limit fails the connection and may reset it before the client has read the close code.
    ws_.read_message_max(0);
    lastActive_ = core_->nextStamp();
    {
        std::lock_guard lock(core_->sessionsMutex);
        core_->wsSessions[id_] = weak_from_this();
    }
    if (early.empty()) {
        ws_.async_accept(upgrade, [self = shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
        return;
    }
    // The stream takes bytes already received only together with the request itself: give it the
    // request again as text, followed by the early frames, which stay in its buffer for the first reads.
    std::ostringstream text;
    text << upgrade;
    auto raw = std::make_shared<std::string>(text.str() + early);
    ws_.async_accept(boost::asio::buffer(*raw),
                     [self = shared_from_this(), raw](beast::error_code ec) { self->onAccept(ec); });
}

void WsSession::onAccept(beast::error_code ec) {
    if (finished_)
        return;
    if (ec) {
        NXLOG_DEBUG().event("web.ws.handshake_failed").errorMessage(ec.message()).message(
            "WebSocket handshake failed");
        finish();
        return;
    }
    open_ = true;
    reported_ = true;
    // The handshake's reply is no sign of the client reading: taking bytes counts from here.
    idleDelivered_ = seenDelivered_ = ws_.next_layer().bytesWritten();
    armIdle();
    try {
        controller_->handleNewConnection(request_, shared_from_this());
    } catch (const std::exception& e) {
        NXLOG_ERROR().event("web.ws.controller_failed").errorMessage(e.what()).message(
            "WebSocket controller threw on a new connection");
    }
    if (core_->stopping.load())
        startClose(static_cast<std::uint16_t>(websocket::close_code::going_away), {});
    doRead();
}

void WsSession::doRead() {
    constexpr std::size_t kReadChunk = 64 * 1024;
    ws_.async_read_some(readBuffer_, kReadChunk,
                        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
}

void WsSession::onRead(beast::error_code ec) {
    if (finished_)
        return;
    if (ec) {
        if (ec != websocket::error::closed && ec != boost::asio::error::operation_aborted) {
            NXLOG_DEBUG().event("web.ws.read_ended").errorMessage(ec.message()).message("WebSocket read ended");
        }
        finish();
        return;
    }
    noteHeard();
    if (discarding_ || readBuffer_.size() > core_->options.wsMaxMessageBytes) {
        // Too big: drop what came and close with 1009; reading goes on until the client answers the close.
        readBuffer_.consume(readBuffer_.size());
        if (!discarding_) {
            discarding_ = true;
            NXLOG_WARNING().event("web.ws.message_too_big").kv("connection", id_).message(
                "WebSocket message over the size limit; closing");
            startClose(static_cast<std::uint16_t>(websocket::close_code::too_big), "message too big");
        }
        doRead();
        return;
    }
    if (!ws_.is_message_done()) {
        doRead();
        return;
    }
    std::string message = beast::buffers_to_string(readBuffer_.data());
    readBuffer_.consume(readBuffer_.size());
    everSpoke_ = true;
    const auto type = ws_.got_text() ? WebSocketMessageType::Text : WebSocketMessageType::Binary;
    if (!closeStarted_) {
        try {
            controller_->handleNewMessage(shared_from_this(), std::move(message), type);
        } catch (const std::exception& e) {
            NXLOG_ERROR().event("web.ws.controller_failed").errorMessage(e.what()).message(
                "WebSocket controller threw on a message");
        }
    }
    doRead();
}

bool WsSession::enqueue(std::shared_ptr<const std::string> data, bool binary, const std::string& key) {
    if (!open_.load() || closing_.load())
        return false;
    bool schedule = false;
    bool overflow = false;
    std::shared_ptr<const std::string> superseded; // freed outside the lock
    {
        std::lock_guard lock(queueMutex_);
        if (closing_.load())
            return false;
        bool latest = !key.empty() && std::find(latestKeys_.begin(), latestKeys_.end(), key) != latestKeys_.end();
        if (!key.empty() && !latest && latestKeys_.size() < kMaxLatestKeys) {
            latestKeys_.push_back(key);
            latest = true;
        }
        if (latest) {
            // The waiting frame of the key is stale: this one goes behind the frames queued since.
            const auto waiting = std::find_if(queue_.begin(), queue_.end(),
                                              [&](const Outgoing& frame) { return frame.key == key; });
            if (waiting != queue_.end()) {
                superseded = std::move(waiting->data);
                queue_.erase(waiting);
            }
        }
        // The client falls behind when what already waits fills the bound: a frame, however large, is taken
        // behind frames that leave room (a large first reply behind its acknowledgement is no backlog).
        if (!latest && (queue_.size() >= maxQueuedMessages_ || queuedBytes_ >= maxQueuedBytes_)) {
            overflow = true;
            closing_ = true;
        } else {
            if (!latest)
                queuedBytes_ += data->size();
            queue_.push_back(Outgoing{std::move(data), binary, latest ? key : std::string()});
            if (!writeScheduled_) {
                writeScheduled_ = true;
                schedule = true;
            }
        }
    }
    if (overflow) {
        NXLOG_WARNING()
            .event("web.ws.queue_overflow")
            .kv("connection", id_)
            .kv("peer", request_->peerAddress())
            .message("WebSocket client does not keep up; closing it");
        dropQueue();
        loop_.post([self = shared_from_this()] { self->startClose(kPolicyViolation, "send queue overflow"); });
        return false;
    }
    if (schedule) {
        auto write = [self = shared_from_this()] { self->loop_.post([self] { self->doWrite(); }); };
        if (wsSendBatchDepth > 0)
            wsHeldWrites.push_back(std::move(write));
        else
            write();
    }
    return true;
}

void WsSession::dropQueue() {
    std::deque<Outgoing> dropped;
    {
        std::lock_guard lock(queueMutex_);
        dropped.swap(queue_);
        queuedBytes_ = 0;
    }
    std::size_t bytes = 0;
    for (const Outgoing& frame : dropped)
        if (frame.data && frame.data.use_count() == 1)
            bytes += frame.data->size();
    dropped.clear();
    ks::heap::noteFreed(bytes);
}

void WsSession::doWrite() {
    if (finished_ || writeInFlight_)
        return;
    if (closeStarted_) {
        sendClose();
        return;
    }
    bool more = false;
    {
        std::lock_guard lock(queueMutex_);
        if (queue_.empty()) {
            writeScheduled_ = false;
            // Frames still held (the queue was dropped behind them) leave with the next frame of any kind.
            ws_.next_layer().hold(false);
            return;
        }
        current_ = std::move(queue_.front());
        queue_.pop_front();
        if (current_.key.empty())
            queuedBytes_ -= current_.data->size();
        more = !queue_.empty();
    }
    // Small frames queued together leave in one write: the stream holds (copies) each but the last. A large
    // frame is written from its own (shared) text, never copied.
    ws_.next_layer().hold(more && current_.data->size() <= kGatherFrameBytes);
    writeInFlight_ = true;
    ws_.text(!current_.binary);
    ws_.async_write(boost::asio::buffer(*current_.data),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWrite(ec); });
}

void WsSession::onWrite(beast::error_code ec) {
    writeInFlight_ = false;
    const std::size_t written = current_.data && current_.data.use_count() == 1 ? current_.data->size() : 0;
    current_.data.reset();
    // A large reply of this connection alone (a first snapshot) is freed now: its pages go back too.
    if (!ec && written >= kReleasedFrameBytes)
        ks::heap::noteFreed(written);
    if (ec) {
        ks::heap::noteFreed(written + ws_.next_layer().heldBytes());
        finish();
        return;
    }
    doWrite();
}

std::uint64_t WsSession::quietSince() {
    // Bytes the client took since the last look: it reads its pushes.
    if (!finished_) {
        const std::uint64_t delivered = deliveredBytes();
        if (delivered > seenDelivered_) {
            seenDelivered_ = delivered;
            lastActive_ = core_->nextStamp();
        }
    }
    return lastActive_;
}

void WsSession::noteHeard() {
    heard_ = true;
    lastActive_ = core_->nextStamp();
}

std::uint64_t WsSession::deliveredBytes() {
    const std::uint64_t written = ws_.next_layer().bytesWritten();
    const std::uint64_t untaken = untakenBytes(beast::get_lowest_layer(ws_).socket());
    return written > untaken ? written - untaken : 0;
}

void WsSession::dropIdle(const char* event, const char* message) {
    NXLOG_DEBUG().event(event).kv("connection", id_).kv("peer", request_->peerAddress()).message(message);
    finish();
}

void WsSession::armIdle() {
    const auto idle = core_->options.wsIdleTimeout;
    if (idle.count() <= 0 || finished_)
        return;
    idleTimer_.expires_after(std::max(idle / 2, std::chrono::milliseconds(1)));
    idleTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec)
            self->onIdleTick();
    });
}

void WsSession::onIdleTick() {
    if (finished_ || closeStarted_)
        return; // a close has its own time limit
    const std::uint64_t delivered = deliveredBytes();
    const bool progressed = delivered > idleDelivered_;
    idleDelivered_ = std::max(idleDelivered_, delivered);
    if (progressed)
        lastActive_ = core_->nextStamp();
    if (heard_) {
        heard_ = pingOutstanding_ = pingLate_ = false;
        stalledTicks_ = 0;
        armIdle();
        return;
    }
    const bool sending =
        writeInFlight_ || pingInFlight_ || untakenBytes(beast::get_lowest_layer(ws_).socket()) > 0;
    if (sending) {
        // The ping, or what was written ahead of it, has not reached the client yet: it is not judged while
        // the client keeps taking bytes. A client that takes nothing for the whole limit is gone.
        if (pingOutstanding_)
            pingLate_ = true;
        if (progressed || ++stalledTicks_ < 2) {
            if (progressed)
                stalledTicks_ = 0;
            armIdle();
            return;
        }
        return dropIdle("web.ws.write_stalled", "Closing WebSocket: the client took nothing of what was sent within the idle limit");
    }
    stalledTicks_ = 0;
    if (pingOutstanding_) {
        if (pingLate_) {
            pingLate_ = false; // it reached the client only now: the answer gets a whole half limit
            armIdle();
            return;
        }
        return dropIdle("web.ws.idle_timeout",
                        "Closing WebSocket: nothing arrived, not even the answer to a ping, within the idle limit");
    }
    pingInFlight_ = true;
    ws_.async_ping({}, [self = shared_from_this()](beast::error_code ec) {
        self->pingInFlight_ = false;
        if (ec || self->finished_ || self->closeStarted_)
            return;
        self->pingOutstanding_ = true;
        self->armIdle(); // the answer's time runs from when the ping went out
    });
    armIdle();
}

void WsSession::close(std::uint16_t code, std::string reason) {
    loop_.post([self = shared_from_this(), code, reason = std::move(reason)]() mutable {
        self->startClose(code, std::move(reason));
    });
}

void WsSession::startClose(std::uint16_t code, std::string reason) {
    if (finished_ || closeStarted_)
        return;
    closeStarted_ = true;
    closing_ = true;
    dropQueue();
    closeReason_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
    // A client that does not read cannot take the close frame either: drop it after the grace time.
    closeTimer_.expires_after(core_->options.wsCloseTimeout);
    closeTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec && !self->finished_) {
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().close(ignored);
        }
    });
    if (!writeInFlight_)
        sendClose();
}

void WsSession::sendClose() {
    if (closeSent_ || finished_ || !open_.load())
        return;
    closeSent_ = true;
    ws_.next_layer().hold(false); // the close frame takes any held frames along, ahead of it
    ws_.async_close(closeReason_, [self = shared_from_this()](beast::error_code ec) {
        if (ec) {
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().close(ignored);
        }
        // The read loop ends when the client answers the close (or the socket goes), and reports it.
    });
}

void WsSession::evict() {
    if (finished_)
        return;
    NXLOG_DEBUG().event("web.ws.evicted").kv("connection", id_).kv("peer", request_->peerAddress()).message(
        "Dropping the quietest WebSocket to make room in the connection pool");
    finish();
}

void WsSession::finish() {
    if (finished_)
        return;
    finished_ = true;
    const bool wasOpen = open_.exchange(false);
    closing_ = true;
    closeTimer_.cancel();
    idleTimer_.cancel();
    dropQueue();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    if (reported_) {
        try {
            controller_->handleConnectionClosed(shared_from_this());
        } catch (const std::exception& e) {
            NXLOG_ERROR().event("web.ws.controller_failed").errorMessage(e.what()).message(
                "WebSocket controller threw on a close");
        }
    }
    controller_.reset(); // a controller that keeps its connections must not keep itself alive through them
    static_cast<void>(wasOpen);
    // Release the server's core too: a controller that keeps connections must not keep the server alive.
    const auto core = std::exchange(core_, nullptr);
    core->webSocketFinished(id_);
}

} // namespace web::detail

namespace web {

WebSocketSendBatch::WebSocketSendBatch() { ++detail::wsSendBatchDepth; }

WebSocketSendBatch::~WebSocketSendBatch() {
    if (--detail::wsSendBatchDepth > 0)
        return;
    std::vector<std::function<void()>> writes;
    writes.swap(detail::wsHeldWrites);
    for (const auto& write : writes) {
        try {
            write();
        } catch (const std::exception& e) {
            NXLOG_ERROR().event("web.ws.send_batch_failed").errorMessage(e.what()).message(
                "WebSocket write request failed");
        }
    }
}

} // namespace web
