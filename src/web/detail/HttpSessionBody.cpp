// The body side of HttpSession: reading a whole or streamed body, its minimum-rate windows and its share
// of the body budgets.
#include "web/detail/Sessions.h"

#include "foundation/NXLogging.h"

#include <algorithm>
#include <limits>

namespace web::detail {

// Reads one piece of a body that is kept in memory; onBody calls it again until the parser is
// done. The first call moves the header parser into bodyParser_, and bytes that came with the
// header are still in buffer_ and are parsed from there. Later calls find bodyParser_ set and
// continue with it, so headerParser_ is used once.
void HttpSession::readBody() {
    if (closed_ || replied_)
        return;
    if (!bodyParser_) {
        bodyParser_.emplace(std::move(*headerParser_));
        bodyParser_->body_limit(maxBody_);
        startBodyWindow();
    }
    stream_.expires_never(); // the minimum-rate window watches the body
    readInFlight_ = true;
    http::async_read_some(stream_, buffer_, *bodyParser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              // Cleared before onBody, which may start the next read and set it
                              // again.
                              self->readInFlight_ = false;
                              self->onBody(ec);
                          });
}

void HttpSession::onBody(beast::error_code ec) {
    if (closed_)
        return;
    // A drain was asked for while this read was under way: whatever the read brought, error
    // included, is ignored.
    if (drainAfterRead_) {
        drain();
        return;
    }
    // The rest of the body stays unread, and on a kept connection it would be taken for the next
    // request, so the reply also ends the connection.
    if (ec == http::error::body_limit) {
        closeAfterReply_ = true;
        frameworkError(413, {.bodyLimit = maxBody_});
        return;
    }
    if (ec) {
        if (ec == beast::error::timeout) {
            NXLOG_DEBUG().event("web.http.body_timeout").kv("peer", peerIp_).message(
                "Closing connection: request body stalled or too slow");
        }
        // These mean a stalled or vanished client or a cancelled read, so the connection closes
        // without an answer. Other errors, such as malformed chunked framing, get the 400 below.
        if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
            ec == http::error::partial_message || ec == boost::asio::error::connection_reset ||
            ec == boost::asio::error::operation_aborted) {
            close();
            return;
        }
        closeAfterReply_ = true;
        frameworkError(400, {.cause = "the request body could not be read"});
        return;
    }
    // Takes the size of the whole body so far, not of the last piece: with 10000 bytes held and a
    // body of 26000, only the 16000 new ones are reserved.
    if (!holdBodyBytes(bodyParser_->get().body().size())) {
        refuseOverBudget();
        return;
    }
    if (!bodyParser_->is_done()) {
        readBody();
        return;
    }
    stream_.expires_never();
    // Ends the minimum-rate window too: its timer callback returns without arming again once no
    // body is pending. The body itself is moved into the request, so the parser no longer has it.
    bodyPending_ = false;
    RequestBuilder::body(*request_) = std::move(bodyParser_->get().body());
    dispatch(*target_);
}

// seq ties the reader to the request it was made for. A reader that comes after that request is
// over is told so at once and not stored, so it cannot receive the body of a later request.
void HttpSession::setStreamReader(std::uint64_t seq, std::shared_ptr<RequestStreamReader> reader) {
    if (closed_ || seq != seq_ || !streaming_) {
        reader->onFinish("connection closed");
        return;
    }
    if (reader_)
        return; // one reader per request
    // Stored before the replied_ check because finishReader reports through reader_.
    reader_ = std::move(reader);
    if (replied_) {
        finishReader("request answered before its body was read");
        return;
    }
    beginStreamBody();
}

void HttpSession::beginStreamBody() {
    if (!bodyPending_) {
        finishReader(std::nullopt);
        return;
    }
    // A declared length that cannot fit is refused before the interim 100 is written and before a
    // body read starts, so a client that waits for the 100 need not send the body at all.
    if (const char* refusal = declaredBodyRefusal()) {
        // declaredBodyRefusal only returns the cause; refuseOverBudget takes it from
        // budgetRefusal_.
        budgetRefusal_ = refusal;
        finishReader(refusal);
        refuseOverBudget();
        return;
    }
    if (expectContinue_)
        writeInterimContinue([this] { readStreamChunk(); });
    else
        readStreamChunk();
}

void HttpSession::readStreamChunk() {
    if (closed_ || replied_ || readerFinished_)
        return;
    if (!streamParser_) {
        streamParser_.emplace(std::move(*headerParser_));
        streamParser_->body_limit(maxBody_);
        // A read takes at most the buffer's free space: a header-sized buffer would cut a large body
        // into thousands of small reads.
        buffer_.reserve(core_->options.streamChunkBytes);
        startBodyWindow();
    }
    if (streamParser_->is_done()) {
        bodyPending_ = false;
        finishReader(std::nullopt);
        return;
    }
    // Set afresh for each read, since the parser advances data and lowers size as it fills the
    // chunk. onStreamChunk works out the bytes received from the size that is left.
    auto& body = streamParser_->get().body();
    body.data = chunk_.data();
    body.size = chunk_.size();
    body.more = true;
    // Re-arming the stream's timer for every chunk would cost a timerfd update per 64 KiB; the
    // minimum-rate window checks the bytes read once a window instead.
    stream_.expires_never();
    readInFlight_ = true;
    http::async_read_some(stream_, buffer_, *streamParser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->readInFlight_ = false;
                              self->onStreamChunk(ec);
                          });
}

// Runs once per body. The parser must already be in place, because the starting count comes from
// bodyBytesRead.
void HttpSession::startBodyWindow() {
    if (bodyWindowStarted_)
        return;
    bodyWindowStarted_ = true;
    waitingSince_ = core_->nextStamp();
    windowStartBytes_ = bodyBytesRead();
    bodySlices_.start(windowStartBytes_);
    armBodyWindow();
}

void HttpSession::armBodyWindow() {
    bodyWatchdog_.expires_after(SliceRing::slice(core_->options.bodyRateWindow));
    bodyWatchdog_.async_wait([self = shared_from_this(), seq = seq_](beast::error_code ec) {
        // The timer can outlive its body: a changed seq_ means that another request is current,
        // whose bytes must not be judged against this window's start.
        if (ec || self->closed_ || self->seq_ != seq || !self->bodyPending_ || self->replied_ || self->readerFinished_)
            return;
        const std::uint64_t read = self->bodyBytesRead();
        // The timer fires once per slice, and the quota is checked only at the slice that ends a
        // window. The slices between are recorded for bodyBelowMinimum.
        if (!self->bodySlices_.tick(read))
            return self->armBodyWindow();
        if (read - self->windowStartBytes_ < self->windowQuota()) {
            NXLOG_DEBUG()
                .event("web.http.body_too_slow")
                .kv("peer", self->peerIp_)
                .kv("path", self->request_ ? self->request_->logPath() : std::string())
                .kv("bytesInWindow", read - self->windowStartBytes_)
                .message("Closing connection: request body slower than the minimum rate");
            self->close();
            return;
        }
        self->windowStartBytes_ = read;
        self->armBodyWindow();
    });
}

std::uint64_t HttpSession::windowQuota() const {
    constexpr auto kMost = std::numeric_limits<std::uint64_t>::max();
    const auto windowMs = static_cast<std::uint64_t>(std::max<std::int64_t>(core_->options.bodyRateWindow.count(), 1));
    const std::uint64_t rate = std::max<std::uint64_t>(core_->options.minBodyBytesPerSecond, 1);
    // Bytes: the rate (per second) over the window (in ms), at least one, saturated rather than wrapped.
    std::uint64_t quota = rate > kMost / windowMs ? kMost : std::max<std::uint64_t>(rate * windowMs / 1000, 1);
    // At 1000 bytes per second and a window of 10000 ms the quota is 10000 bytes. If 12000 were
    // declared and the window began at 9000, only the last 3000 are asked for, so the tail of a
    // body is not held to more than it has.
    if (declaredLength_)
        quota = std::min(quota, *declaredLength_ > windowStartBytes_ ? *declaredLength_ - windowStartBytes_ : 0);
    return quota;
}

bool HttpSession::bodyBelowMinimum() const { return bodySlices_.below(bodyBytesRead(), windowQuota()); }

// The streaming parser's body describes just the current chunk, so streamed bytes are counted
// separately; the string body's size is the total itself.
std::uint64_t HttpSession::bodyBytesRead() const {
    if (streamParser_)
        return streamedBodyBytes_;
    return bodyParser_ ? bodyParser_->get().body().size() : 0;
}

// Without a Content-Length there is nothing to check ahead, and the body is charged as it arrives.
const char* HttpSession::declaredBodyRefusal() const {
    if (!declaredLength_)
        return nullptr;
    return core_->bodyBytesFit(peerIp_, *declaredLength_, bodyHold_.inMemory,
                               *declaredLength_ <= core_->options.smallBodyBytes);
}

void HttpSession::onStreamChunk(beast::error_code ec) {
    if (closed_)
        return;
    if (drainAfterRead_) {
        drain();
        return;
    }
    // The chunk is full and the body goes on: the normal end of a read here, not a failure.
    if (ec == http::error::need_buffer)
        ec = {};
    // The size left is the free part of the chunk: of 65536 bytes with 49152 left, 16384 were
    // received.
    const std::size_t got = chunk_.size() - streamParser_->get().body().size;
    streamedBodyBytes_ += got;
    // The budget must accept the bytes before the reader sees them; a refused chunk is not passed
    // on.
    if (!holdBodyBytes(streamedBodyBytes_)) {
        stream_.expires_never();
        finishReader(budgetRefusal_);
        refuseOverBudget();
        return;
    }
    if (got > 0 && reader_ && !readerFinished_) {
        try {
            reader_->onData(std::string_view(chunk_.data(), got));
        } catch (const std::exception& e) {
            NXLOG_ERROR().event("web.http.stream_reader_failed").errorMessage(e.what()).message(
                "Request stream reader threw");
            finishReader(std::string("stream reader failed: ") + e.what());
            closeAfterReply_ = true;
            // finishReader runs the reader's onFinish, which may itself lead to a reply, so
            // replied_ is checked after it.
            if (!replied_)
                frameworkError(500);
            return;
        }
    }
    // Comes after onData, so bytes that arrived together with the error still reach the reader.
    if (ec) {
        stream_.expires_never();
        closeAfterReply_ = true;
        if (ec == http::error::body_limit) {
            finishReader("request body exceeds the limit of this route");
            if (!replied_)
                frameworkError(413, {.bodyLimit = maxBody_});
            return;
        }
        // Lost connection, timeout or a malformed chunked body: the handler answers (it gets the error).
        finishReader(std::string("request body stream failed: ") + ec.message());
        return;
    }
    if (streamParser_->is_done()) {
        stream_.expires_never();
        bodyPending_ = false;
        finishReader(std::nullopt);
        return;
    }
    if (!readerFinished_ && !replied_)
        readStreamChunk();
}

// Calls onFinish at most once per reader. The flag is set before the call, so a nested call from
// inside onFinish returns at once, and the local copy keeps the reader alive if reader_ is reset
// meanwhile.
void HttpSession::finishReader(std::optional<std::string> error) {
    if (!reader_ || readerFinished_)
        return;
    readerFinished_ = true;
    if (!replied_ && !closed_)
        armReplyTimer();
    auto reader = reader_;
    try {
        reader->onFinish(std::move(error));
    } catch (const std::exception& e) {
        NXLOG_ERROR().event("web.http.stream_reader_failed").errorMessage(e.what()).message(
            "Request stream reader threw");
        if (!replied_) {
            closeAfterReply_ = true;
            frameworkError(500);
        }
    }
}

bool HttpSession::holdBodyBytes(std::uint64_t total) {
    if (total <= bodyHold_.bytes)
        return true;
    // A declared length fixes the class from the first piece: with a limit of 65536, the first
    // 1000 bytes of a declared 1000000 are already not small. Without one, the body stops being
    // small when its total passes the limit.
    const bool small = (declaredLength_ ? *declaredLength_ : total) <= core_->options.smallBodyBytes;
    if (const char* refusal = core_->reserveBodyBytes(peerIp_, total - bodyHold_.bytes, small, bodyHold_)) {
        budgetRefusal_ = refusal;
        return false;
    }
    return true;
}

void HttpSession::releaseBodyBytes() {
    core_->releaseBodyBytes(peerIp_, bodyHold_);
}

void HttpSession::refuseOverBudget() {
    NXLOG_INFO()
        .event("web.http.body_budget")
        .kv("method", request_ ? request_->methodString() : std::string())
        .kv("path", request_ ? request_->logPath() : std::string())
        .kv("peer", peerIp_)
        .kv("cause", budgetRefusal_)
        .message(std::string("Request refused: ") + budgetRefusal_);
    closeAfterReply_ = true;
    // The reader's onFinish may already have answered; then the refusal is just logged and the
    // connection marked to close.
    if (!replied_)
        frameworkError(503, {.cause = budgetRefusal_});
}

} // namespace web::detail
