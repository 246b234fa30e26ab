#pragma once
#include "ws/IWsHandler.h"
#include "ws/BlockingRunner.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <string>

class IDeviceController;
namespace ks::core {
class ServerApiNXBase;
}

namespace ks::ws {

// The "server/" operations: sixteen requests over the server service, the device controller, the firmware
// catalogue and three storage callbacks; subscriptions stored and acknowledged, and the quiet
// firmware-update session's state sent right after subscribing to "server/firmware-update-session".
// Refusals, inline or offloaded alike, are answered with their text: a missing or wrongly typed member
// (std::invalid_argument) "BAD_PAYLOAD", an unknown device or interface "NOT_FOUND", a device that may not
// be acted on "FORBIDDEN", the sign-in refusals and a locked session with their own codes. Any other
// failure is the server's: "INTERNAL_ERROR" with the fixed sentence (inline, the WebSocket server answers it).
//
// Threads: the web I/O thread. Through the blocking runner, replying from there under the same logging
// context: the three "server/auth/offline-*" operations (PBKDF2, behind the auth mutex) as sign-in work;
// "server/session/user/post" (its hook can stop a runtime), "server/settings" and
// "server/interfaces/set-enabled" (settings document lock, store, tick lock) as other work; the client
// settings, the dashboard workspace, the configuration (telemetry consent) and the auth state (accounts)
// as store work. An exception there is answered as one inline is, and a full kind answers "SERVER_BUSY".
// No lock of its own: the fields are fixed after construction.
class ServerWsNX final : public IWsHandler {
public:
    using JsonReader = std::function<nlohmann::json()>;
    using JsonWriter = std::function<nlohmann::json(const nlohmann::json&)>;

    ServerWsNX(ks::core::ServerApiNXBase& service, IDeviceController& deviceController, JsonReader workspaceReader,
               JsonWriter workspaceWriter, JsonReader clientSettingsReader, BlockingRunner runBlocking = {},
               JsonReader firmwareCatalog = {});

    void handleEnvelope(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope,
                        IWsSubscriptionStore& store) override;

    void serverKaldorFirmwareCatalogGetWs(const std::shared_ptr<WsSession>& session, const std::string& requestId);

    // The payload of "server/firmware-update-session" events.
    static nlohmann::json quietSessionJson(const IDeviceController& controller);

private:
    void request(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope);
    // Runs a blocking operation through the runner as `kind` work (inline without one), answering exceptions
    // as the inline path does.
    void offload(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope, BlockingKind kind,
                 std::function<void()> job);

    ks::core::ServerApiNXBase& service_;
    IDeviceController& deviceController_;
    JsonReader workspaceReader_;
    JsonWriter workspaceWriter_;
    JsonReader clientSettingsReader_;
    BlockingRunner runBlocking_;
    // `firmware_catalog::buildFirmwareCatalogResponse` in the server; empty: "server/kaldor/firmware-catalog"
    // answers INTERNAL_ERROR.
    JsonReader firmwareCatalog_;
};

} // namespace ks::ws
