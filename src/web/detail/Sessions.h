#pragma once
#include "web/detail/Core.h"
#include "web/detail/GatheringStream.h"
#include "web/detail/RequestBuilder.h"

#include <array>
#include <deque>

namespace web::detail {

// The bytes a body or a reply had come to at each slice of its minimum-rate windows, so that the pool can
// judge it by its last whole window (or, in its first window, by its rate so far). Loop thread.
struct SliceRing {
    static constexpr int kSlices = HttpAppOptions::kRateSlices;
    std::array<std::uint64_t, kSlices + 1> at{};
    std::uint64_t ticks = 0;

    void start(std::uint64_t bytes) {
        ticks = 0;
        at[0] = bytes;
    }
    // Records the bytes at the end of a slice; true when that slice ends a whole window.
    bool tick(std::uint64_t bytes) {
        at[++ticks % (kSlices + 1)] = bytes;
        return ticks % kSlices == 0;
    }
    // One slice of a window (at least a millisecond).
    static std::chrono::milliseconds slice(std::chrono::milliseconds window) {
        return std::max(window, std::chrono::milliseconds(kSlices)) / kSlices;
    }
    // Whether `now` falls short of `windowQuota` over the last whole window, or of its part over the
    // slices so far; never within the first slice (nothing could have come yet).
    bool below(std::uint64_t now, std::uint64_t windowQuota) const {
        if (ticks == 0)
            return false;
        if (ticks < kSlices)
            return now - at[0] < std::max<std::uint64_t>(windowQuota / kSlices * ticks, 1);
        return now - at[(ticks - kSlices) % (kSlices + 1)] < windowQuota;
    }
};

// One HTTP connection: read a header, route, read or stream the body, answer, repeat (pipelined requests
// are taken one at a time from the buffer). Runs on the loop thread only, except the response callbacks,
// which hop onto it.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket&& socket, std::shared_ptr<HttpApp::Core> core);
    ~HttpSession();
    void start();
    void shutdown(); // on quit: drop the connection
    std::uint64_t id() const { return id_; }
    const std::string& peer() const { return peerIp_; }

    // Whether the pool may close this connection to make room, and in which order: kind 0 waits for a
    // request header past the first slice of its wait (or lingers after its last reply, or waits for reply
    // room), kind 1 reads a body, or writes a reply (or waits
    // for its client to take its answers), below its part of the minimum rate so far; within a kind the
    // smaller stamp goes first. nullopt: keep it.
    struct RoomRank {
        int kind = 0;
        std::uint64_t since = 0;
    };
    std::optional<RoomRank> roomRank() const;
    void evict(); // closes it for room (loop thread)
    // Whether its header wait, body or reply is still in the first slice of its window: not a candidate
    // for room yet, but it may become one within the slice.
    bool notJudgedYet() const;
    // When it holds a reply in memory (HttpAppOptions::maxReplyBytesInFlight) that reaches its client
    // below its part of the minimum rate: the stamp of the write, for the order in which such connections
    // are closed to give the bytes back. nullopt otherwise.
    std::optional<std::uint64_t> slowReplySince() const;
    // Whether it waits for reply room with its request read (HttpAppOptions::maxReplyBytesInFlight).
    bool waitingForReplyRoom() const { return waitingForReplyRoom_ && !closed_; }
    // Routes the request that waited (Core::wakeReplyRoomWaiters chose it).
    void resumeForReplyRoom();

    void onReply(std::uint64_t seq, HttpResponsePtr response);
    void setStreamReader(std::uint64_t seq, std::shared_ptr<RequestStreamReader> reader);

private:
    void readHeader();
    void onHeader(beast::error_code ec);
    bool buildRequest();
    void route();
    void readBody();
    void onBody(beast::error_code ec);
    void dispatch(const Router::Target& target);
    ResponseCallback makeCallback();
    void failHandler(const char* what);

    void beginStreamBody();
    void readStreamChunk();
    void onStreamChunk(beast::error_code ec);
    // The minimum-rate windows of the body, from when its reading starts.
    void startBodyWindow();
    void armBodyWindow();
    // The bytes the body must bring in the current window: the minimum rate's, or the rest of a declared body.
    std::uint64_t windowQuota() const;
    std::uint64_t bodyBytesRead() const;
    // Whether the declared body does not fit a budget's free bytes now (the cause, else null).
    const char* declaredBodyRefusal() const;
    void armReplyTimer();
    void finishReader(std::optional<std::string> error);

    // Answers the current request (framework replies and handler replies alike).
    void finishRequest(HttpResponsePtr response);
    void frameworkError(int status, const ErrorDetail& detail = {});
    void writeInterimContinue(std::function<void()> then);
    void writeResponse(HttpResponsePtr response);
    void onWritten(beast::error_code ec, bool keepAlive);
    // Writes a whole message in pieces, counting the bytes handed to the socket.
    template <class Message>
    void writeMessage(std::shared_ptr<Message> message, std::shared_ptr<const void> keep, bool keepAlive);
    template <class Serializer>
    void writeSome(std::shared_ptr<Serializer> serializer, std::shared_ptr<const void> keep, bool keepAlive);
    // Bytes written on this connection that its client took (no longer in the socket's send queue).
    std::uint64_t deliveredBytes();
    // The minimum-rate windows of a reply write, or of the wait for the client to take its answers.
    void startReplyWindow();
    void armReplyWindow();
    bool replyOwed() const { return writeInFlight_ || waitingForReader_; }
    std::uint64_t replyQuota() const;
    // Answers written that the client has not taken yet.
    std::size_t unreadReplies();
    // Whether this connection's peer, and all connections together, leave room to route a request as far
    // as held reply bytes go (making room over the overall bound by closing slow holders).
    bool replyRoom();
    void waitForReplyRoom();
    void holdReplyBytes(std::uint64_t bytes);
    void releaseReplyBytes();
    void lingeringClose();
    void drain();
    void close();
    // Grows this request's share of the body budget (and of the memory budget for a body held in memory)
    // to `total` bytes; false when it does not fit, with the cause kept for refuseOverBudget.
    bool holdBodyBytes(std::uint64_t total);
    // Whether the body is below the minimum for the pool (SliceRing::below).
    bool bodyBelowMinimum() const;
    void releaseBodyBytes();
    // The 503 of a body that does not fit a budget.
    void refuseOverBudget();

    tcp::endpoint localEndpoint_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::shared_ptr<HttpApp::Core> core_;
    std::uint64_t id_;
    std::string peerIp_;
    std::uint16_t peerPort_ = 0;
    std::string localIp_;
    std::uint16_t localPort_ = 0;

    std::optional<http::request_parser<http::empty_body>> headerParser_;
    std::optional<http::request_parser<http::string_body>> bodyParser_;
    std::optional<http::request_parser<http::buffer_body>> streamParser_;
    std::vector<char> chunk_;
    std::vector<char> drainBuffer_;

    // Current request.
    std::uint64_t seq_ = 0;
    HttpRequestPtr request_;
    const Router::Target* target_ = nullptr;
    std::uint64_t maxBody_ = 0;
    bool bodyPending_ = false;  // a body follows the header and has not been read completely
    bool expectContinue_ = false;
    bool streaming_ = false;
    bool replied_ = false;
    bool closeAfterReply_ = false;
    bool readInFlight_ = false;
    bool writeInFlight_ = false;
    bool drainAfterRead_ = false;
    bool closed_ = false;
    bool requestKeepAlive_ = false;
    std::size_t drainedBytes_ = 0;
    HttpApp::Core::BodyHold bodyHold_;   // this request's share of the body budgets (inMemory: the body
                                          // is held in memory, buffered or because its route says so)
    const char* budgetRefusal_ = kBodyBudgetCause; // which budget the last refused hold did not fit
    std::uint64_t streamedBodyBytes_ = 0; // body bytes handed to the stream reader
    std::shared_ptr<RequestStreamReader> reader_;
    bool readerFinished_ = false;
    HttpResponsePtr pendingResponse_; // a reply that came while the interim 100 was being written
    std::shared_ptr<HttpSession> self_; // set while a handler owes the reply
    std::optional<std::uint64_t> declaredLength_; // the current request's Content-Length
    boost::asio::steady_timer bodyWatchdog_;        // the minimum-rate window
    bool bodyWindowStarted_ = false;
    std::uint64_t windowStartBytes_ = 0; // body bytes read when the current window began
    SliceRing bodySlices_;               // the body's bytes at each slice (ticks % kSlices: of this window)
    boost::asio::steady_timer replyWatchdog_; // the reply's minimum-rate window
    bool replyWindowStarted_ = false;
    SliceRing replySlices_;               // deliveredBytes at each slice of the reply's windows
    std::uint64_t replyWindowStart_ = 0;  // deliveredBytes when the current reply window began
    std::uint64_t bytesWritten_ = 0;      // handed to the socket over the connection's life
    std::deque<std::uint64_t> replyEnds_; // bytesWritten_ at the end of each answer the client may not have taken
    bool waitingForReader_ = false;       // the next request waits for the client to take its answers
    std::uint64_t replyBytesHeld_ = 0;    // of the reply being written, held in memory (Core::replyBytesInFlight)
    bool waitingForReplyRoom_ = false;    // the request read waits for held reply bytes to be given back
    std::shared_ptr<HttpSession> waitHold_; // set while it waits so: nothing else holds the connection
    bool waitingForHeader_ = false;
    // When the header wait began: within its first slice (of bodyRateWindow) it is not taken for room,
    // so that a client between two requests is not closed as a slowloris.
    std::chrono::steady_clock::time_point headerWaitStarted_{};
    bool headerWaitInFirstSlice() const;
    std::uint64_t waitingSince_ = 0;     // Core::nextStamp when the header wait or the body began
    boost::asio::steady_timer replyTimer_;
};

// One WebSocket connection.
class WsSession final : public WebSocketConnection, public std::enable_shared_from_this<WsSession> {
public:
    WsSession(beast::tcp_stream&& stream, std::shared_ptr<HttpApp::Core> core,
              std::shared_ptr<WebSocketController> controller, HttpRequestPtr request, std::uint64_t id);
    ~WsSession() override;

    // `early`: bytes the client sent after the upgrade request and that were read with it (its first
    // frames); they are handed to the WebSocket stream ahead of the socket.
    void start(http::request<http::empty_body> upgrade, std::string early = {});

    bool send(std::string text) override {
        return enqueue(std::make_shared<const std::string>(std::move(text)), false, {});
    }
    bool sendBinary(std::string bytes) override {
        return enqueue(std::make_shared<const std::string>(std::move(bytes)), true, {});
    }
    bool sendLatest(const std::string& key, std::shared_ptr<const std::string> text) override {
        return text && enqueue(std::move(text), false, key);
    }
    bool sendShared(std::shared_ptr<const std::string> text) override {
        return text && enqueue(std::move(text), false, {});
    }
    bool connected() const override { return open_.load() && !closing_.load(); }
    void close(std::uint16_t code, std::string reason) override;
    std::uint64_t id() const override { return id_; }
    const std::string& peerAddress() const override { return request_->peerAddress(); }
    // The client's IP (without port): the peer whose share of the pool this connection counts in.
    const std::string& peer() const { return request_->peerIp(); }
    // Core::nextStamp of the client's last sign of life (or of the upgrade): a message, a ping or pong, or
    // bytes of ours it took (a write after which nothing waits untaken, or an idle check that saw some
    // taken); and whether it ever sent a message. To make room the pool closes first a WebSocket that
    // never said anything, then, from the peer holding the most connections, the one quiet longest: a
    // viewer that only reads its pushes and answers pings is active. Loop thread.
    std::uint64_t quietSince();
    bool everSpoke() const { return everSpoke_; }
    void evict(); // drops it for room at once (loop thread)

private:
    struct Outgoing {
        std::shared_ptr<const std::string> data; // shared with the other connections sending the same text
        bool binary = false;
        std::string key; // a frame that stands for the newest state under this key; empty: an ordinary frame
    };

    // `key` empty: an ordinary frame, counted against the byte bound; else see sendLatest.
    bool enqueue(std::shared_ptr<const std::string> data, bool binary, const std::string& key);
    // Hands a dropped queue's bytes back to the heap release (HeapRelease).
    void dropQueue();
    void onAccept(beast::error_code ec);
    void doRead();
    void onRead(beast::error_code ec);
    void doWrite();
    void onWrite(beast::error_code ec);
    void startClose(std::uint16_t code, std::string reason);
    void sendClose();
    void finish();
    // The idle limit (HttpAppOptions::wsIdleTimeout), checked every half of it: a tick with nothing heard
    // and nothing being sent pings; the next tick with nothing heard closes ("web.ws.idle_timeout"). While
    // frames or the ping are still on their way (written, or taken by the socket but not by the client),
    // the ping is not judged; a client that takes none of them over two ticks is closed
    // ("web.ws.write_stalled"). A ping that reached the client only at a tick gets one more tick.
    void armIdle();
    void onIdleTick();
    void dropIdle(const char* event, const char* message); // logs and drops the connection
    void noteHeard();
    std::uint64_t deliveredBytes(); // written to the socket and taken by the client

    websocket::stream<GatheringStream> ws_;
    beast::flat_buffer readBuffer_;
    std::shared_ptr<HttpApp::Core> core_;
    std::shared_ptr<WebSocketController> controller_;
    HttpRequestPtr request_;
    std::uint64_t id_;
    boost::asio::steady_timer closeTimer_;
    boost::asio::steady_timer idleTimer_;
    // Copies for callers on other threads, which must not touch core_ (released when the session ends).
    LoopHandle loop_;
    std::size_t maxQueuedMessages_;
    std::size_t maxQueuedBytes_;

    std::mutex queueMutex_; // leaf lock: guards queue_, queuedBytes_, latestKeys_, writeScheduled_
    std::deque<Outgoing> queue_;
    std::size_t queuedBytes_ = 0;       // of the ordinary frames in queue_
    std::vector<std::string> latestKeys_; // the keys of sendLatest seen on this connection (kMaxLatestKeys)
    bool writeScheduled_ = false;

    std::atomic<bool> open_{false};
    std::atomic<bool> closing_{false};
    // Loop thread only.
    Outgoing current_;
    bool writeInFlight_ = false;
    bool closeStarted_ = false;
    bool closeSent_ = false;
    websocket::close_reason closeReason_;
    bool reported_ = false;
    bool discarding_ = false; // an oversized message is being skipped
    std::uint64_t lastActive_ = 0;
    bool everSpoke_ = false;
    bool finished_ = false;
    bool heard_ = false;            // something arrived since the last idle tick
    bool pingInFlight_ = false;     // a ping is queued or being written
    bool pingOutstanding_ = false;  // a ping went out and nothing arrived since
    bool pingLate_ = false;         // ... and at a tick it had not reached the client yet
    int stalledTicks_ = 0;          // idle ticks in a row in which the client took none of what waits
    std::uint64_t idleDelivered_ = 0; // deliveredBytes at the last idle tick
    std::uint64_t seenDelivered_ = 0; // deliveredBytes when quietSince last looked
};

} // namespace web::detail
