#pragma once
#include <memory>
#include <string>

namespace ks::ws {

class WsSession;
class IWsSubscriptionStore;
struct WsEnvelope;

// Handles the envelopes of one operation family and sends every reply through the session.
class IWsHandler {
public:
    virtual ~IWsHandler() = default;
    virtual void handleEnvelope(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope,
                                IWsSubscriptionStore& store) = 0;
    // Releases what the handler holds for a closed session.
    virtual void handleSessionClosed(const std::string& /*sessionId*/) {}
};

} // namespace ks::ws
