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
    // Sends one text frame; dropped when the connection has closed. Callable from any thread.
    virtual void sendText(const std::string& text) = 0;
    virtual bool isOpen() const = 0;
};

// Delivers one text to a list of sessions; what every publisher sends through.
class IWsBroadcaster {
public:
    virtual ~IWsBroadcaster() = default;
    virtual void publishToSessions(const std::vector<std::string>& sessionIds, const std::string& text) = 0;
};

// A session over a framework WebSocket connection. Sends use the connection's bounded queue: a client
// that stops reading is closed with 1008 rather than making the server buffer without limit.
class ConnectionWsSession final : public WsSession {
public:
    ConnectionWsSession(std::string id, std::shared_ptr<web::WebSocketConnection> connection);
    const std::string& id() const override { return id_; }
    void sendText(const std::string& text) override;
    bool isOpen() const override;

private:
    std::string id_;
    std::shared_ptr<web::WebSocketConnection> connection_;
};

} // namespace ks::ws
