#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "devicemodel/IProtocolManager.h"
#include "devicemodel/UnifiedDevice.h"
#include "foundation/AcnCid.h"
#include "foundation/TickErrorLog.h"
#include "runtime/KorvSetRuntimeHost.h"
#include "server/ServerBootstrapOptions.h"
#include "server/ServerPlatformProviders.h"

class DeviceApiNX;
class IDeviceController;
class ISettingsRepository;
class IUniverseHistoryRepository;
class NetworkApiNX;
class NXConfig;
namespace ks::http {
class HttpServer;
}
namespace ks::signet_credentials {
class ISignetCredentialStore;
}
namespace ks::ws {
class IWsSubscriptionStore;
class IWsBroadcaster;
} // namespace ks::ws

namespace ks::server {

// What the runtime factory is given by the bootstrap. The references and pointers name objects of the
// bootstrap's run that outlive every runtime; the HTTP server and the two services are filled in after
// the factory is made and before any runtime can start. Null ones are left out (the tests' factories):
// without an HTTP server no DMX monitor, update-event publisher or firmware-event callback is made.
struct RuntimeFactoryContext {
    const ServerPlatformProviders* providers = nullptr;  // required
    ISettingsRepository* settings = nullptr;             // required
    const ServerBootstrapOptions* options = nullptr;     // required
    NXConfig* config = nullptr;                          // required
    std::string installId;
    AcnCid llrpCid;
    ks::signet_credentials::ISignetCredentialStore* signetCredentials = nullptr;
    ks::http::HttpServer* httpServer = nullptr;
    IUniverseHistoryRepository* universeHistory = nullptr;
    // Held weakly: the factory lives as long as the runtime host, which outlives the services (and the
    // facades they are built over).
    std::weak_ptr<NetworkApiNX> networkApi;
    std::weak_ptr<DeviceApiNX> deviceApi;
    // The pause between passes in place of the configured tick interval (which is clamped to a second):
    // for a test that must tell a wait that a stop woke from one that ran out.
    std::optional<std::chrono::milliseconds> tickPause;
};

// Builds and starts one runtime bundle each time it is called (on the thread that opens the runtime):
// link manager, controller with the stored settings applied, network controller with the saved state of
// the session's rig, command layer, device controller, DMX monitor, tick thread, then RUNNING after the
// running delay. A failure before the tick thread runs releases the partial bundle; a failure after it
// stops the bundle (tick thread joined, sockets closed) and rethrows. Settings that cannot be read fail
// the start before anything is written.
//
// The tick thread (one per runtime) runs a pass, then pauses for the tick interval (real-time pacing). A
// pass that keeps throwing is logged through TickErrorLog. RUNNING is set after the first pass that ends
// past the running delay (failed or not), so a runtime stopped before then never gets it. A pass gives
// the controller its pass only when something of it is due (NXController::tickIfDue): when woken (work
// handed over), at a link refresh that found the links changed (their version moved, or the manager keeps
// none), or at a controller due time; a pass for the platform hooks' own work, the device API's or an
// unchanged link refresh leaves it alone. While it waits beyond the next interval the thread publishes
// the due time it planned for (NXController::publishPlannedTickDue; cleared at the start of every pass),
// so a datagram that leaves nothing of the controller due before it releases the tick mutex without a
// wake. The link-refresh schedule, the running delay and the error-log interval read the process time
// source, so a paused venue clock pauses them. After its last pass the thread stops the tick watchdog:
// the rest of a stop (the state saved, the sockets closed) is no stalled pass.
KorvSetRuntimeHost::Factory makeRuntimeFactory(std::shared_ptr<RuntimeFactoryContext> context);

// ---- the pieces, public for tests -----------------------------------------------------------------

// The tick interval in ms for a configured value: 10 below 1, 1000 from 1000 on, else the value.
int effectiveTickIntervalMs(int configuredMs);
// The RUNNING delay in ms: 200 below 1, 10000 from 10000 on, else the value.
int effectiveRunningDelayMs(int configuredMs);

// What the runtime applies of the stored settings document.
struct RuntimeSettings {
    // Moved from server.networkInterfaces.pendingDisabledInterfaceNames (the document was changed).
    bool pendingInterfacesMoved = false;
    // The names for the link manager; empty optional when none are configured.
    std::optional<std::vector<std::string>> disabledInterfaceNames;
    // Art-Net, RDM, LLRP, Kaldor, Sig-Net, in that order.
    std::vector<std::pair<UnifiedDevice::Protocol, ProtocolMode>> protocolModes;
    // Set only for mode "interval" with 10, 60, 900 or 1800 s.
    std::optional<std::chrono::seconds> sensorPollingInterval;
    // Set only when server.sensorPolling is an object.
    std::optional<bool> sensorPollingAllowedInPassiveTransport;
};

// Reads `document` (an object) and applies the pending interface move to it in place.
RuntimeSettings readRuntimeSettings(nlohmann::json& document, bool signetHasDiscoveryKeys);

// The firmware-update session callback: "device/firmware-state/<id>" for a non-empty id, then
// "server/firmware-update-session", each only when the topic has subscribers.
void publishFirmwareUpdateEvents(const std::string& deviceId, const IDeviceController& deviceController,
                                 ks::ws::IWsSubscriptionStore& store, ks::ws::IWsBroadcaster& broadcaster);

} // namespace ks::server
