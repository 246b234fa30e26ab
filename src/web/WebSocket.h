#pragma once
#include "web/HttpRequest.h"

#include <cstdint>
#include <memory>
#include <string>

namespace web {

enum class WebSocketMessageType { Text, Binary };

// One accepted WebSocket connection. Owned by the framework; the controller may keep the pointer as long as
// it likes (after the close, connected() is false and sends are dropped).
class WebSocketConnection {
public:
    virtual ~WebSocketConnection() = default;

    // Queues one text frame; callable from any thread. Frames go out whole and in the order of the calls.
    // Returns false when the frame was dropped: the connection is closed or closing, or the bounded send
    // queue is full, in which case the connection is closed with 1008 (policy violation): a client that
    // stops reading cannot make the server hold unbounded data. The queue is full when the frames already
    // waiting fill the bound: a frame, however large, is taken behind frames that leave room (a large
    // reply behind its acknowledgement is not falling behind), and memory stays within the bound plus one
    // frame.
    virtual bool send(std::string text) = 0;
    virtual bool sendBinary(std::string bytes) = 0;
    // Queues one text frame that stands for the newest state under `key` (a snapshot pushed again and
    // again): it takes the place of the frame of the same key still waiting in the queue (not yet being
    // written), behind the frames queued since, so a client that reads slowly gets the newest state and
    // never a backlog of old ones. The text is shared, not copied: many connections may send one text.
    // At most one frame of each key waits, so these frames do not count against the queue's byte bound;
    // a connection keeps at most kMaxLatestKeys keys, and a frame of one more is queued as send() queues
    // it. Returns as send().
    virtual bool sendLatest(const std::string& /*key*/, std::shared_ptr<const std::string> text) {
        return text && send(*text);
    }
    static constexpr std::size_t kMaxLatestKeys = 8;
    // Queues one text frame as send() does, the text shared rather than copied: a publisher encodes an
    // event once for all the connections it goes to. Returns as send().
    virtual bool sendShared(std::shared_ptr<const std::string> text) { return text && send(*text); }
    virtual bool connected() const = 0;
    // Starts the closing handshake with the code; callable from any thread.
    virtual void close(std::uint16_t code = 1000, std::string reason = {}) = 0;
    // Process-unique number of this connection (1, 2, ...).
    virtual std::uint64_t id() const = 0;
    virtual const std::string& peerAddress() const = 0;
};

using WebSocketConnectionPtr = std::shared_ptr<WebSocketConnection>;

// While one lives on a thread, the frames that thread queues on any connection wait for the outermost to
// end before the I/O thread is asked to write them: a publisher that sends many frames at once wakes the
// I/O thread once, not once for each frame it catches up with, and each connection's frames leave in one
// write. The frames, their order and what a full queue does stay as they are.
class WebSocketSendBatch {
public:
    WebSocketSendBatch();
    ~WebSocketSendBatch();
    WebSocketSendBatch(const WebSocketSendBatch&) = delete;
    WebSocketSendBatch& operator=(const WebSocketSendBatch&) = delete;
};

// Receives the events of the connections on one path. All three run on the I/O thread, in order for each
// connection; handleConnectionClosed is called exactly once per connection that was reported new.
class WebSocketController {
public:
    virtual ~WebSocketController() = default;
    virtual void handleNewConnection(const HttpRequestPtr& request, const WebSocketConnectionPtr& connection) = 0;
    virtual void handleNewMessage(const WebSocketConnectionPtr& connection, std::string&& message,
                                  WebSocketMessageType type) = 0;
    virtual void handleConnectionClosed(const WebSocketConnectionPtr& connection) = 0;
};

} // namespace web
