#pragma once
#include <memory>
#include <string>
#include <vector>

namespace web {
class WebSocketConnection;
}

namespace ks::ws {

// One connected client.
class WsSession {
public:
    virtual ~WsSession() = default;
    // "ws-N", fixed for the session's life.
    virtual const std::string& id() const = 0;
    // The client the session belongs to, shared by all of that client's WebSockets (the peer's address
    // without its port); limits meant for a client count against it. The session itself when unknown.
    virtual const std::string& client() const { return id(); }
    // Sends one text frame; dropped when the connection has closed. Callable from any thread.
    virtual void sendText(const std::string& text) = 0;
    // Sends a snapshot that supersedes the one before it under `key` (a topic pushed again and again): one
    // of that key still waiting to be sent is replaced by this one (web::WebSocketConnection::sendLatest).
    // The text is shared, not copied.
    virtual void sendLatest(const std::string& /*key*/, const std::shared_ptr<const std::string>& text) {
        if (text) sendText(*text);
    }
    // Sends one text frame shared with other sessions (encoded once for all of them), not copied.
    virtual void sendShared(const std::shared_ptr<const std::string>& text) {
        if (text) sendText(*text);
    }
    virtual bool isOpen() const = 0;
};

// Delivers one text to a list of sessions; what every publisher sends through.
class IWsBroadcaster {
public:
    virtual ~IWsBroadcaster() = default;
    virtual void publishToSessions(const std::vector<std::string>& sessionIds, const std::string& text) = 0;
    // Delivers one shared snapshot under `key` to each session with WsSession::sendLatest: a session that
    // still holds an unsent snapshot of the key gets this one instead of both.
    virtual void publishLatestToSessions(const std::vector<std::string>& sessionIds, const std::string& /*key*/,
                                         const std::shared_ptr<const std::string>& text) {
        if (text) publishToSessions(sessionIds, *text);
    }
    // As publishToSessions, with one text shared by every session it goes to (WsSession::sendShared).
    virtual void publishSharedToSessions(const std::vector<std::string>& sessionIds,
                                         const std::shared_ptr<const std::string>& text) {
        if (text) publishToSessions(sessionIds, *text);
    }
};

// A session over a framework WebSocket connection. Sends use the connection's bounded queue: a client
// that stops reading is closed with 1008 rather than making the server buffer without limit.
class ConnectionWsSession final : public WsSession {
public:
    ConnectionWsSession(std::string id, std::shared_ptr<web::WebSocketConnection> connection);
    const std::string& id() const override { return id_; }
    const std::string& client() const override { return client_.empty() ? id_ : client_; }
    void sendText(const std::string& text) override;
    void sendLatest(const std::string& key, const std::shared_ptr<const std::string>& text) override;
    void sendShared(const std::shared_ptr<const std::string>& text) override;
    bool isOpen() const override;

private:
    std::string id_;
    std::string client_;  // the peer's address ("10.0.0.5", "::1"); empty when the connection had none
    std::shared_ptr<web::WebSocketConnection> connection_;
};

} // namespace ks::ws
