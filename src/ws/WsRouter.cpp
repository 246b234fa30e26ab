/*
 * Decides for one incoming envelope whether it is dropped, refused or handed to one of three
 * handlers, using only the session's state, the runtime check and the text of `op`. The runtime
 * gate comes before the handler choice, so a gated operation gets the runtime error even when no
 * handler is set for it. Session close takes the other path: it goes to every handler that is set,
 * whatever the session did before.
 */
#include "ws/WsRouter.h"

#include "foundation/NXLogging.h"
#include "ws/WsEnvelope.h"
#include "ws/WsErrors.h"
#include "ws/WsHelpers.h"
#include "ws/WsSession.h"

#include <array>
#include <string_view>

namespace ks::ws {
namespace {

// Compared as whole strings, so "server/status" passes but "server/status/x" does not. All entries
// begin with "server/", so network, device and notification operations are always refused while
// the runtime is inactive.
constexpr std::array<std::string_view, 10> kAllowedWithoutRuntime = {
    "server/config",
    "server/settings/client/get",
    "server/session/user/get",
    "server/session/user/post",
    "server/session/logs",
    "server/auth/state",
    "server/auth/offline-account",
    "server/auth/offline-login",
    "server/auth/offline-resume",
    "server/status",
};

bool startsWith(const std::string& text, std::string_view prefix)
{
    return std::string_view(text).starts_with(prefix);
}

} // namespace

WsRouter::WsRouter(std::shared_ptr<IWsHandler> networkHandler, std::shared_ptr<IWsHandler> deviceHandler,
                   std::shared_ptr<IWsHandler> serverHandler, RuntimeActiveCheck runtimeActiveCheck)
    : networkHandler_(std::move(networkHandler)),
      deviceHandler_(std::move(deviceHandler)),
      serverHandler_(std::move(serverHandler)),
      runtimeActiveCheck_(std::move(runtimeActiveCheck))
{
}

bool WsRouter::isAllowedWithoutRuntime(const std::string& op)
{
    for (const auto allowed : kAllowedWithoutRuntime)
        if (op == allowed)
            return true;
    return false;
}

void WsRouter::route(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope,
                     IWsSubscriptionStore& store) const
{
    // A missing or closed session ends here without a reply.
    if (!session || !session->isOpen())
        return;
    const std::string& op = envelope.op;
    // The prefix tests keep unknown names out of the gate: with the runtime inactive, "foo/bar"
    // still falls through to the unknown-op error below.
    if (runtimeActiveCheck_ && !runtimeActiveCheck_() && !isAllowedWithoutRuntime(op) &&
        (startsWith(op, "network/") || startsWith(op, "device/") || startsWith(op, "server/") ||
         startsWith(op, "notifications/"))) {
        session->sendText(ws_helpers::buildPlainError(envelope.id, op, errors::kRuntimeInactive,
                                                      errors::kRuntimeInactiveMessage));
        return;
    }
    IWsHandler* handler = nullptr;
    // A handler that was passed as null fails its test, so its operations end as unknown. The
    // slash is part of the prefix: plain "network" matches nothing. Notifications share the
    // network handler.
    if (networkHandler_ && startsWith(op, "network/"))
        handler = networkHandler_.get();
    else if (deviceHandler_ && startsWith(op, "device/"))
        handler = deviceHandler_.get();
    else if (serverHandler_ && startsWith(op, "server/"))
        handler = serverHandler_.get();
    else if (networkHandler_ && startsWith(op, "notifications/"))
        handler = networkHandler_.get();
    if (!handler) {
        session->sendText(ws_helpers::buildPlainError(envelope.id, op, errors::kUnknownOp, errors::kUnknownOpMessage));
        return;
    }
    handler->handleEnvelope(session, envelope, store);
}

void WsRouter::handleSessionClosed(const std::string& sessionId) const
{
    const std::array<std::shared_ptr<IWsHandler>, 3> handlers = {networkHandler_, deviceHandler_, serverHandler_};
    for (const auto& handler : handlers) {
        if (!handler)
            continue;
        // The try sits inside the loop, so that a throw ends only this handler's cleanup. Handlers
        // must accept the id of a session they never served.
        try {
            handler->handleSessionClosed(sessionId);
        } catch (const std::exception& e) {
            NXLOG_WARNING().sessionId(sessionId).errorMessage(e.what()).message("WS session cleanup failed");
        } catch (...) {
            NXLOG_WARNING().sessionId(sessionId).message("WS session cleanup failed");
        }
    }
}

} // namespace ks::ws
