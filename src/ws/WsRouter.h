#pragma once
#include "ws/IWsHandler.h"

#include <functional>
#include <memory>
#include <string>

namespace ks::ws {

// Gates envelopes on the rig runtime and dispatches them by the prefix of `op`. Immutable after
// construction; no lock.
class WsRouter {
public:
    // Returns true while a rig runtime runs; empty means the gate never closes. Called for every envelope.
    using RuntimeActiveCheck = std::function<bool()>;

    WsRouter(std::shared_ptr<IWsHandler> networkHandler, std::shared_ptr<IWsHandler> deviceHandler,
             std::shared_ptr<IWsHandler> serverHandler, RuntimeActiveCheck runtimeActiveCheck);

    // Routes one envelope; replies (the router's own errors included) go through the session. Handler
    // exceptions reach the caller.
    void route(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope,
               IWsSubscriptionStore& store) const;
    // Lets every handler release the session's state; a failing handler is logged and the others still run.
    void handleSessionClosed(const std::string& sessionId) const;

    // The operations that pass while no rig runtime runs.
    static bool isAllowedWithoutRuntime(const std::string& op);

private:
    std::shared_ptr<IWsHandler> networkHandler_;
    std::shared_ptr<IWsHandler> deviceHandler_;
    std::shared_ptr<IWsHandler> serverHandler_;
    RuntimeActiveCheck runtimeActiveCheck_;
};

} // namespace ks::ws
