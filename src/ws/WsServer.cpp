/*
 * Keeps one session object per connection, reachable by connection pointer and by session id, and
 * moves text both ways through it. Inbound, a frame is checked for its type, matched to its
 * session, parsed, logged and routed; a bad envelope or a failed request is answered on that same
 * session. Outbound, publishers pass session ids, which are turned into session pointers under the
 * mutex and sent to after it is released. On close, the router and the store are told the id
 * before the session leaves the maps.
 */
#include "ws/WsServer.h"

#include "foundation/NXLogging.h"
#include "web/HttpApp.h"
#include "ws/IWsSubscriptionStore.h"
#include "ws/WsEnvelope.h"
#include "ws/WsErrors.h"
#include "ws/WsHelpers.h"
#include "ws/WsPayloadLogger.h"
#include "ws/WsRouter.h"

#include <atomic>

namespace ks::ws {
namespace {
// Atomic because sessionIdFor is static and takes no lock, and shared by all servers of the
// process. Numbers are not reused, so a client that reconnects gets a new session id.
std::atomic<std::uint64_t> nextSessionNumber{1};
constexpr std::uint16_t kCloseUnsupportedData = 1003; // RFC 6455 section 7.4.1
} // namespace

namespace {
// "10.0.0.5:51234" -> "10.0.0.5", "::1:51234" -> "::1": the peer text ends in its port.
std::string peerHost(const std::string& peer)
{
    // The last colon is the one to cut at, since an IPv6 address has colons of its own: in
    // "::1:51234" it is at index 3, which leaves "::1".
    const auto colon = peer.rfind(':');
    return colon == std::string::npos || colon == 0 ? std::string() : peer.substr(0, colon);
}
} // namespace

// Members are initialised in declaration order, so client_ reads the parameter before connection_
// moves it away. With connection_ declared ahead of client_, the peer's address would come out
// empty.
ConnectionWsSession::ConnectionWsSession(std::string id, std::shared_ptr<web::WebSocketConnection> connection)
    : id_(std::move(id)), client_(connection ? peerHost(connection->peerAddress()) : std::string()),
      connection_(std::move(connection))
{
}

void ConnectionWsSession::sendText(const std::string& text)
{
    if (connection_)
        connection_->send(text);
}

void ConnectionWsSession::sendLatest(const std::string& key, const std::shared_ptr<const std::string>& text)
{
    if (connection_ && text)
        connection_->sendLatest(key, text);
}

void ConnectionWsSession::sendShared(const std::shared_ptr<const std::string>& text)
{
    if (connection_ && text)
        connection_->sendShared(text);
}

// Only a momentary answer: the connection may close between this check and a send, so callers use
// it to skip closed sessions, not as a guarantee. A session without a connection counts as closed.
bool ConnectionWsSession::isOpen() const { return connection_ && connection_->connected(); }

WsServer::WsServer(std::shared_ptr<WsRouter> router, std::shared_ptr<IWsSubscriptionStore> store,
                   std::shared_ptr<WsPayloadLogger> payloadLogger)
    : router_(std::move(router)), store_(std::move(store)), payloadLogger_(std::move(payloadLogger))
{
}

// shared_from_this throws std::bad_weak_ptr while no shared_ptr owns the server, so this cannot
// move into the constructor.
void WsServer::initPathRouting(web::HttpApp& app) { app.registerWebSocketController("/ws", shared_from_this()); }

std::string WsServer::sessionIdFor(const web::WebSocketConnectionPtr& /*connection*/)
{
    return "ws-" + std::to_string(nextSessionNumber.fetch_add(1));
}

std::shared_ptr<WsSession> WsServer::getOrCreateSession(const web::WebSocketConnectionPtr& connection)
{
    if (!connection)
        return nullptr;
    // One lock spans the lookup and both inserts; otherwise two callers could each make a session
    // for the same connection.
    std::lock_guard lock(mutex_);
    if (const auto it = sessionsByConnection_.find(connection.get()); it != sessionsByConnection_.end())
        return it->second;
    auto session = std::make_shared<ConnectionWsSession>(sessionIdFor(connection), connection);
    // The raw pointer is a sound key because the session holds the connection's shared_ptr: the
    // address cannot be reused while the entry exists. It also means the maps keep the connection
    // object alive until forgetSession.
    sessionsByConnection_.emplace(connection.get(), session);
    sessionsById_.emplace(session->id(), session);
    return session;
}

void WsServer::forgetSession(const web::WebSocketConnectionPtr& connection)
{
    std::lock_guard lock(mutex_);
    const auto it = sessionsByConnection_.find(connection.get());
    if (it == sessionsByConnection_.end())
        return;
    // The id is read through the iterator, so this erase has to come before the one that
    // invalidates it.
    sessionsById_.erase(it->second->id());
    sessionsByConnection_.erase(it);
}

std::size_t WsServer::sessionCount() const
{
    std::lock_guard lock(mutex_);
    return sessionsById_.size();
}

void WsServer::handleNewConnection(const web::HttpRequestPtr& /*request*/, const web::WebSocketConnectionPtr& connection)
{
    if (const auto session = getOrCreateSession(connection)) {
        NXLOG_INFO().sessionId(session->id()).message("WebSocket connected");
    }
}

void WsServer::handleNewMessage(const web::WebSocketConnectionPtr& connection, std::string&& message,
                                web::WebSocketMessageType type)
{
    if (type != web::WebSocketMessageType::Text) {
        // Every message of the API is JSON text; closed as the framework closes other protocol faults.
        NXLOG_WARNING().kv("connection", connection->id()).message("WebSocket binary frame refused");
        connection->close(kCloseUnsupportedData, "binary frames are not supported");
        return;
    }
    // Normally finds the session made on connect; one is made here if there is none yet.
    const auto session = getOrCreateSession(connection);
    if (!session)
        return;
    const auto envelope = detail::parseEnvelope(message);
    // Logging comes before the envelope is checked, so a frame that failed to parse is logged too.
    // An exception from the logger is caught here so that the client still gets its answer.
    if (payloadLogger_) {
        try {
            payloadLogger_->logInbound(session->id(), message, envelope);
        } catch (const std::exception& e) {
            NXLOG_WARNING().sessionId(session->id()).errorMessage(e.what()).message("WS payload logging failed");
        }
    }
    if (!envelope) {
        session->sendText(ws_helpers::buildPlainError("", "", errors::kBadEnvelope, errors::kBadEnvelopeMessage));
        return;
    }
    // Checked after parsing so that the error can carry the request's id and op.
    if (!router_ || !store_) {
        session->sendText(ws_helpers::buildPlainError(envelope->id, envelope->op, errors::kRouterUnavailable,
                                                      errors::kRouterUnavailableMessage));
        return;
    }
    try {
        router_->route(session, *envelope, *store_);
    } catch (const std::exception& e) {
        NXLOG_ERROR()
            .sessionId(session->id())
            .requestId(envelope->id)
            .kv("op", envelope->op)
            .errorMessage(e.what())
            .message("WS request failed");
        // A catch block does not cover exceptions thrown by its siblings, so a throw while
        // building this reply would leave the callback without a try of its own.
        try {
            session->sendText(ws_helpers::buildPlainError(envelope->id, envelope->op, errors::kInternalError,
                                                          errors::kRequestFailedMessage));
        } catch (const std::exception&) {
            // The reply itself could not be built (an id that is not UTF-8 cannot arrive here: it parsed).
        }
    } catch (...) {
        // Anything else must not take the I/O thread down either.
        NXLOG_ERROR().sessionId(session->id()).requestId(envelope->id).kv("op", envelope->op).message("WS request failed");
        session->sendText(ws_helpers::buildPlainError(envelope->id, envelope->op, errors::kInternalError,
                                                      errors::kRequestFailedMessage));
    }
}

void WsServer::handleConnectionClosed(const web::WebSocketConnectionPtr& connection)
{
    // An unknown connection gets a session here for a moment, and forgetSession below takes it out
    // again.
    const auto session = getOrCreateSession(connection);
    if (router_ && session)
        router_->handleSessionClosed(session->id());
    if (store_ && session)
        store_->removeSession(session->id());
    if (session) {
        NXLOG_INFO().sessionId(session->id()).message("WebSocket disconnected");
    }
    forgetSession(connection);
}

// Despite the name, no session is tested for being open; the publish methods do that. Ids without
// a session are skipped, and an id listed twice yields its session twice. The returned pointers
// keep the sessions alive if they are forgotten while a publisher is still sending.
std::vector<std::shared_ptr<WsSession>> WsServer::openSessions(const std::vector<std::string>& sessionIds) const
{
    std::vector<std::shared_ptr<WsSession>> targets;
    targets.reserve(sessionIds.size());
    std::lock_guard lock(mutex_);
    for (const auto& id : sessionIds)
        if (const auto it = sessionsById_.find(id); it != sessionsById_.end())
            targets.push_back(it->second);
    return targets;
}

void WsServer::publishToSessions(const std::vector<std::string>& sessionIds, const std::string& text)
{
    if (sessionIds.empty())
        return;
    for (const auto& session : openSessions(sessionIds))
        if (session->isOpen())
            session->sendText(text);
}

void WsServer::publishSharedToSessions(const std::vector<std::string>& sessionIds,
                                       const std::shared_ptr<const std::string>& text)
{
    if (sessionIds.empty() || !text)
        return;
    for (const auto& session : openSessions(sessionIds))
        if (session->isOpen())
            session->sendShared(text);
}

void WsServer::publishLatestToSessions(const std::vector<std::string>& sessionIds, const std::string& key,
                                       const std::shared_ptr<const std::string>& text)
{
    if (sessionIds.empty() || !text)
        return;
    for (const auto& session : openSessions(sessionIds))
        if (session->isOpen())
            session->sendLatest(key, text);
}

} // namespace ks::ws
