/*
 * Turns an HttpResponse into a Beast message, sends it in pieces and measures how fast the client
 * takes it. writeResponse chooses between one file, several files, header only and a body in
 * memory, charges what the reply holds, and passes the message through writeMessage to writeSome,
 * which repeats until the serializer is done and then calls onWritten. Bytes written less those
 * still in the socket's send queue are the delivered bytes, on which both the count of unread
 * replies and the rate windows rest. A request without reply room waits in the core's list and
 * later returns to route.
 */
#include "web/detail/Sessions.h"

#include "foundation/NXLogging.h"
#include "web/detail/ConnectionPool.h"
#include "web/detail/FilesBody.h"
#include "web/detail/TextUtil.h"

#include <limits>

#include <fcntl.h>

// A connection's reply side: writing an answer (counting what its client takes), the reply windows, and
// the reply bytes it holds in memory. Loop thread, like HttpSession.cpp.

namespace web::detail {

namespace {

// Accepts visible ASCII without separators: "X-Trace" passes, "X Trace" and "X:Trace" do not. The
// cast matters because a plain char may be negative, and bytes from 0x80 up would then pass for
// control characters or worse.
bool validHeaderName(std::string_view name) {
    if (name.empty())
        return false;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos)
            return false;
    }
    return true;
}

// CR or LF would end the header line and let the rest of the value pass as further headers. The
// explicit length 3 keeps the NUL in the search set, which a plain literal would lose.
bool validHeaderValue(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool bodyForbidden(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

template <class Message>
void fillHeader(Message& message, const HttpResponse& response, int status) {
    message.result(static_cast<unsigned>(status));
    message.reason(std::string(statusText(status)));
    for (const auto& [name, value] : response.headers()) {
        if (!validHeaderName(name) || !validHeaderValue(value)) {
            NXLOG_WARNING().event("web.http.bad_header").kv("header", name).message(
                "Response header dropped: invalid name or value");
            continue;
        }
        if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection"))
            continue; // the framework frames the message itself
        // insert, unlike set, keeps earlier fields of the same name, so several Set-Cookie headers
        // all go out.
        message.insert(name, value);
    }
}

} // namespace

std::optional<std::uint64_t> HttpSession::slowReplySince() const {
    if (closed_ || replyBytesHeld_ == 0 || !replyWindowStarted_)
        return std::nullopt;
    auto& self = const_cast<HttpSession&>(*this); // reads the socket's send queue, changes nothing
    if (!replySlices_.below(self.deliveredBytes(), replyQuota()))
        return std::nullopt;
    return waitingSince_;
}

bool HttpSession::replyRoom() {
    auto& core = *core_;
    // The peer's own share is checked first and ends the attempt without closing others'
    // connections; a share of 0 means no bound per peer. The overall bound is then met by making
    // room until it holds or makeReplyRoom fails.
    const auto share = core.options.maxReplyBytesPerPeer;
    if (share != 0 && core.replyBytesOf(peerIp_) >= share)
        return false; // its own replies are given back as its client takes them
    while (core.replyBytesOverBound())
        if (!makeReplyRoom(core))
            return false;
    return true;
}

void HttpSession::waitForReplyRoom() {
    waitingForReplyRoom_ = true;
    waitingSince_ = core_->nextStamp();
    // The session owns itself here, as the core's list has just a weak pointer. The cycle must be
    // broken by clearing waitHold_, or the session would never be freed.
    waitHold_ = shared_from_this();
    core_->replyRoomWaiters.push_back(weak_from_this());
}

void HttpSession::resumeForReplyRoom() {
    if (closed_ || !waitingForReplyRoom_)
        return;
    waitingForReplyRoom_ = false;
    // Clears the member but keeps the session alive until route returns; should the request have
    // to wait again, waitHold_ is free to be set anew.
    const auto keep = std::exchange(waitHold_, nullptr);
    route();
}

void HttpSession::holdReplyBytes(std::uint64_t bytes) {
    if (bytes == 0)
        return;
    replyBytesHeld_ += bytes;
    core_->holdReplyBytes(peerIp_, bytes);
}

void HttpSession::releaseReplyBytes() {
    // The count is zeroed as it is read, so a second release gives back nothing twice.
    core_->releaseReplyBytes(peerIp_, std::exchange(replyBytesHeld_, 0));
}

void HttpSession::writeResponse(HttpResponsePtr response) {
    auto& core = *core_;
    // An answer can be due before a request was built; an empty one with the peer filled in lets
    // the code below use request_ without null checks.
    if (!request_) {
        request_ = std::make_shared<HttpRequest>();
        RequestBuilder::peer(*request_, peerIp_, peerPort_);
    }
    FilesBody::value_type files; // what a file response sends, opened now
    if (response->isFile()) {
        beast::error_code ec;
        beast::file_posix file;
        if (response->openedFile() >= 0) {
            // Sent from the file opened and checked earlier. Reopened through its descriptor: the same file
            // (never the path again), with a read position of its own should the response be sent twice.
            const std::string self = "/proc/self/fd/" + std::to_string(response->openedFile());
            const int copy = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
            if (copy < 0)
                ec = beast::error_code(errno, boost::system::system_category());
            else
                file.native_handle(copy);
        } else {
            file.open(response->filePath().c_str(), beast::file_mode::scan, ec);
        }
        // Keeps a file only if it was opened and its size read. Others are skipped and add nothing
        // to files.size, so the Content-Length matches what is sent; the 404 follows only when no
        // part is left.
        const auto keepPart = [&](const std::filesystem::path& path, beast::file_posix&& part, beast::error_code& error) {
            const std::uint64_t size = error ? 0 : part.size(error);
            if (error) {
                NXLOG_DEBUG().event("web.http.file_unavailable").kv("path", path.string()).message(
                    "File response could not be opened");
                return;
            }
            files.parts.push_back({std::move(part), size});
            files.size += size;
        };
        keepPart(response->filePath(), std::move(file), ec);
        for (const auto& path : response->moreFiles()) {
            beast::error_code moreError;
            beast::file_posix more;
            more.open(path.c_str(), beast::file_mode::scan, moreError);
            keepPart(path, std::move(more), moreError);
        }
        if (files.parts.empty())
            response = core.makeError(404, request_);
    }
    // Runs before the status and the connection flag are read, so changes made there still count.
    core.applyPreSending(request_, *response);

    int status = response->status();
    if (status < 100 || status > 999)
        status = 500;
    const bool head = request_->method() == HttpMethod::Head;
    const unsigned version = request_->version() == 10 ? 10 : 11;
    const bool wantKeepAlive =
        requestKeepAlive_ && !closeAfterReply_ && !response->closeConnection() && !core.stopping.load();

    // Set before the window starts, because a reply timer that finds nothing owed stops the
    // window.
    writeInFlight_ = true;
    stream_.expires_after(core.options.writeTimeout);
    waitingSince_ = core.nextStamp();
    startReplyWindow();

    if (response->isFile() && !head && !bodyForbidden(status)) {
        // File contents are not held in memory, so each open part is charged a flat cost: 3 parts
        // at 16384 come to 49152 bytes, whatever the files' sizes.
        holdReplyBytes(files.parts.size() * core.options.replyFileCostBytes);
        if (response->moreFiles().empty()) {
            auto message = std::make_shared<http::response<http::file_body>>();
            message->version(version);
            fillHeader(*message, *response, status);
            beast::error_code resetError;
            message->body().reset(std::move(files.parts.front().file), resetError);
            message->content_length(files.size);
            message->keep_alive(wantKeepAlive);
            writeMessage(std::move(message), nullptr, wantKeepAlive);
            return;
        }
        auto message = std::make_shared<http::response<FilesBody>>();
        message->version(version);
        fillHeader(*message, *response, status);
        message->content_length(files.size);
        message->body() = std::move(files);
        message->keep_alive(wantKeepAlive);
        writeMessage(std::move(message), nullptr, wantKeepAlive);
        return;
    }
    if (head || bodyForbidden(status)) {
        auto message = std::make_shared<http::response<http::empty_body>>();
        message->version(version);
        fillHeader(*message, *response, status);
        // A HEAD reply states the length that the body would have had; statuses that forbid a body
        // get no length from here.
        if (!bodyForbidden(status))
            message->content_length(response->isFile() ? files.size : response->body().size());
        message->keep_alive(wantKeepAlive);
        writeMessage(std::move(message), nullptr, wantKeepAlive);
        return;
    }
    // The body is written from the response itself (kept until the write ends), never copied: a reply of
    // a megabyte costs no copy and no fresh pages per request.
    auto message = std::make_shared<http::response<http::span_body<const char>>>();
    message->version(version);
    fillHeader(*message, *response, status);
    const std::string& body = response->body();
    message->body() = {body.data(), body.size()};
    holdReplyBytes(response->sharesBody() ? 0 : body.size());
    message->prepare_payload();
    message->keep_alive(wantKeepAlive);
    // The span points into the response's own string, so the response travels along as the object
    // to keep alive.
    writeMessage(std::move(message), std::move(response), wantKeepAlive);
}

template <class Message>
void HttpSession::writeMessage(std::shared_ptr<Message> message, std::shared_ptr<const void> keep, bool keepAlive) {
    using Serializer = http::serializer<false, typename Message::body_type, typename Message::fields_type>;
    // The serializer refers to the message: both live until the last piece is written.
    std::shared_ptr<const void> both =
        std::make_shared<std::pair<std::shared_ptr<Message>, std::shared_ptr<const void>>>(message, std::move(keep));
    writeSome(std::make_shared<Serializer>(*message), std::move(both), keepAlive);
}

template <class Serializer>
void HttpSession::writeSome(std::shared_ptr<Serializer> serializer, std::shared_ptr<const void> keep, bool keepAlive) {
    auto& sr = *serializer;
    http::async_write_some(
        stream_, sr,
        [self = shared_from_this(), serializer = std::move(serializer), keep = std::move(keep),
         keepAlive](beast::error_code ec, std::size_t n) mutable {
            // Counted even when the write failed, since part of the piece may have reached the
            // socket.
            self->bytesWritten_ += n;
            if (!ec && !serializer->is_done() && !self->closed_) {
                self->writeSome(std::move(serializer), std::move(keep), keepAlive);
                return;
            }
            self->writeInFlight_ = false;
            self->releaseReplyBytes(); // all of it is in the socket now (or never will be)
            // Only a complete answer gets an end mark; unreadReplies compares these marks with the
            // delivered bytes.
            if (!ec)
                self->replyEnds_.push_back(self->bytesWritten_);
            self->onWritten(ec, keepAlive);
        });
}

// With 5000 bytes written and 1200 still queued, 3800 are delivered. A queue figure at or above
// the total gives 0 instead of wrapping around.
std::uint64_t HttpSession::deliveredBytes() {
    const std::uint64_t untaken = untakenBytes(stream_.socket());
    return bytesWritten_ > untaken ? bytesWritten_ - untaken : 0;
}

// Marks the client has passed are dropped for good: with ends at 1000, 2500 and 4000 and 2600
// delivered, two go and 1 is returned.
std::size_t HttpSession::unreadReplies() {
    if (replyEnds_.empty())
        return 0;
    const std::uint64_t delivered = deliveredBytes();
    while (!replyEnds_.empty() && replyEnds_.front() <= delivered)
        replyEnds_.pop_front();
    return replyEnds_.size();
}

// A rate of 500 bytes per second over 10000 ms asks for 5000 bytes. A rate or window of 0 counts
// as 1, and a product that would overflow becomes the largest value.
std::uint64_t HttpSession::replyQuota() const {
    constexpr auto kMost = std::numeric_limits<std::uint64_t>::max();
    const auto windowMs = static_cast<std::uint64_t>(std::max<std::int64_t>(core_->options.replyRateWindow.count(), 1));
    const std::uint64_t rate = std::max<std::uint64_t>(core_->options.minReplyBytesPerSecond, 1);
    return rate > kMost / windowMs ? kMost : std::max<std::uint64_t>(rate * windowMs / 1000, 1);
}

void HttpSession::startReplyWindow() {
    // A window may still be running from an earlier answer; it goes on with its own start, so a
    // new write does not reset the client's measured time.
    if (replyWindowStarted_)
        return;
    replyWindowStarted_ = true;
    replyWindowStart_ = deliveredBytes();
    replySlices_.start(replyWindowStart_);
    armReplyWindow();
}

void HttpSession::armReplyWindow() {
    replyWatchdog_.expires_after(SliceRing::slice(core_->options.replyRateWindow));
    // Holds the session: while it waits for its client to take its answers, nothing else does.
    replyWatchdog_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec || self->closed_)
            return;
        // The bound is at least 1, since with 0 the comparison could never hold and the next
        // request would never be read. The flag is lowered first so that the next write can start
        // a fresh window.
        if (self->waitingForReader_ && self->unreadReplies() < std::max<std::size_t>(self->core_->options.maxUnreadReplies, 1)) {
            self->replyWindowStarted_ = false;
            self->readHeader(); // it took its answers: the next request is read
            return;
        }
        if (!self->replyOwed()) {
            self->replyWindowStarted_ = false;
            return;
        }
        const std::uint64_t delivered = self->deliveredBytes();
        // Recorded on every slice and before the checks below, because slowReplySince judges by
        // the ring. With no whole window behind it, the ring uses a proportional part of the
        // quota.
        const bool windowEnds = self->replySlices_.tick(delivered);
        // A held reply now below its minimum may be closed for connections waiting for reply room.
        if (self->replyBytesHeld_ != 0 && self->core_->replyBytesOverBound() && self->slowReplySince())
            self->core_->postReplyRoomWake();
        if (!windowEnds)
            return self->armReplyWindow();
        if (delivered - self->replyWindowStart_ < self->replyQuota()) {
            NXLOG_DEBUG()
                .event("web.http.reply_too_slow")
                .kv("peer", self->peerIp_)
                .kv("bytesInWindow", delivered - self->replyWindowStart_)
                .message("Closing connection: the client takes its replies slower than the minimum rate");
            self->close();
            return;
        }
        // The next window begins exactly where this one ended, so delivered bytes count in one
        // window only.
        self->replyWindowStart_ = delivered;
        self->armReplyWindow();
    });
}

} // namespace web::detail
