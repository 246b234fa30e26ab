#pragma once
#include "web/WebSocket.h"
#include "ws/WsSession.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace web {
class HttpApp;
}

namespace ks::ws {

class WsRouter;
class IWsSubscriptionStore;
class WsPayloadLogger;

// The WebSocket endpoint "/ws" and the broadcaster behind the publishers. Gives each connection a
// session "ws-N", parses every text frame into an envelope, logs it, and hands it to the router; answers
// the errors that arise before a handler is reached.
//
// Threads: the three connection callbacks run on the I/O thread; publishToSessions on any thread. One leaf
// mutex guards the two session maps; it is never held while routing, logging or sending.
class WsServer final : public web::WebSocketController,
                       public IWsBroadcaster,
                       public std::enable_shared_from_this<WsServer> {
public:
    WsServer(std::shared_ptr<WsRouter> router, std::shared_ptr<IWsSubscriptionStore> store,
             std::shared_ptr<WsPayloadLogger> payloadLogger);

    // Registers this controller for "/ws". The server must be owned by a shared_ptr.
    void initPathRouting(web::HttpApp& app);

    void handleNewConnection(const web::HttpRequestPtr& request, const web::WebSocketConnectionPtr& connection) override;
    void handleNewMessage(const web::WebSocketConnectionPtr& connection, std::string&& message,
                          web::WebSocketMessageType type) override;
    void handleConnectionClosed(const web::WebSocketConnectionPtr& connection) override;

    void publishToSessions(const std::vector<std::string>& sessionIds, const std::string& text) override;
    void publishLatestToSessions(const std::vector<std::string>& sessionIds, const std::string& key,
                                 const std::shared_ptr<const std::string>& text) override;
    void publishSharedToSessions(const std::vector<std::string>& sessionIds,
                                 const std::shared_ptr<const std::string>& text) override;

    std::shared_ptr<WsSession> getOrCreateSession(const web::WebSocketConnectionPtr& connection);
    // "ws-" and the next value of a process-wide counter starting at 1.
    static std::string sessionIdFor(const web::WebSocketConnectionPtr& connection);
    void forgetSession(const web::WebSocketConnectionPtr& connection);

    std::size_t sessionCount() const;

private:
    std::vector<std::shared_ptr<WsSession>> openSessions(const std::vector<std::string>& sessionIds) const;

    std::shared_ptr<WsRouter> router_;
    std::shared_ptr<IWsSubscriptionStore> store_;
    std::shared_ptr<WsPayloadLogger> payloadLogger_;
    // Guards the two session maps; a leaf lock: frames are sent to the sessions copied out of it.
    mutable std::mutex mutex_;
    std::unordered_map<const web::WebSocketConnection*, std::shared_ptr<WsSession>> sessionsByConnection_;
    std::unordered_map<std::string, std::shared_ptr<WsSession>> sessionsById_;
};

} // namespace ks::ws
