// Faster discovery, its stop, clearing the detected devices, the rig reset, the device order, the gateway
// enums and the open rig's universe scope.
#include "api/NetworkApiNXInternal.h"

#include "api/INotificationPublisher.h"
#include "catalogue/UIDeviceFactory.h"
#include "db/DatabaseResetRepository.h"
#include "db/DeviceRepository.h"
#include "devicemodel/INetworkManagers.h"
#include "foundation/RequestScope.h"
#include "foundation/SessionContext.h"
#include "kaldor/KaldorEnums.h"
#include "rest/model/EditDeviceOrder.h"
#include "rest/model/FasterDiscoveryRequest.h"
#include "runtime/RigUniverseScope.h"

using org::openapitools::server::model::EditDeviceOrder;
using org::openapitools::server::model::FasterDiscoveryRequest;

namespace {

MessageStatusResponse discoveryReply(const std::string& status, const std::string& message) {
    MessageStatusResponse response;
    response.setStatus(status);
    response.setMessage(message);
    return response;
}

} // namespace

// Runs when a discovery window ends. exchange(false) reads and clears the flag in one step, so of
// several callers only the one that finds it set publishes the notice. After
// networkStopDiscoveryPost has cleared the flag, this returns without a message.
void NetworkApiNX::onDiscoveryWindowFinished() {
    if (!fasterDiscoveryActive_.exchange(false)) return;
    // The publisher is loaded once into a local, so the null test and the call use the same
    // pointer even if it is replaced meanwhile. With no publisher set, the notice is dropped.
    if (INotificationPublisher* publisher = notificationPublisher.load()) publisher->publishInfo("Faster discovery finished");
}

// ----------------------------------------------------------------------------------------------------
// Discovery, reset, order, enums

MessageStatusResponse NetworkApiNX::networkRediscoverPost(const FasterDiscoveryRequest& body) {
    // The scope lives until the method returns, and its request id is handed on to the Kaldor
    // refresh below.
    ks::logging::RequestScope scope("api.network.rediscover", std::nullopt, "", SessionContext::currentSession().sessionId());
    // An option counts only when it is both sent and true, so a body without these fields clears
    // nothing and leaves the passive protocols out.
    const bool clearDevices = body.clearDevicesIsSet() && body.isClearDevices();
    const bool includePassive = body.includePassiveProtocolsIsSet() && body.isIncludePassiveProtocols();
    NXLOG_INFO()
        .status(Status::requested)
        .kv("clearDevices", clearDevices)
        .kv("includePassiveProtocols", includePassive)
        .message("Faster discovery requested");
    // Clearing comes first because it can throw, with no repository, no active rig or a failed
    // deletion. The flag is then not set and no window is started.
    if (clearDevices) clearDetectedDevices();
    // Set before the window starts, so that a window ending at once still finds the flag and is
    // announced.
    fasterDiscoveryActive_.exchange(true);
    managers_.startDiscoveryWindow(kDiscoveryWindow, includePassive);
    if (managers_.isKaldorEnabled()) managers_.refreshKaldorDevices(scope.requestId());
    // Called for its effect: it replaces the cached snapshot now instead of leaving the rebuild to
    // the next reader.
    refreshNetworkLiveData();
    NXLOG_INFO().status(Status::succeeded).message("Faster discovery started");
    return discoveryReply("ok", "Faster discovery started");
}

MessageStatusResponse NetworkApiNX::networkStopDiscoveryPost() {
    // Cleared before the window is stopped, so an end reported from then on is not announced as
    // finished. The reply is the same whether or not a discovery was running.
    fasterDiscoveryActive_.exchange(false);
    managers_.stopDiscoveryWindow();
    refreshNetworkLiveData();
    return discoveryReply("ok", "Faster discovery interrupted");
}

// Marks the open rig's devices as deleted through the controller and reports failure by exception
// only, so a caller that gets control back may go on with the discovery.
void NetworkApiNX::clearDetectedDevices() {
    if (deviceRepository == nullptr) {
        NXLOG_ERROR().status(Status::failed).message("Clearing devices unavailable: no repository configured");
        throw std::runtime_error("Clearing devices is not available on this server");
    }
    const std::string rigId = SessionContext::currentSession().rigId();
    if (rigId.empty()) {
        NXLOG_WARNING().status(Status::rejected).message("Clearing devices requires an active Rig");
        throw ks::core::NetworkNotFoundError("No active Rig to clear devices for");
    }
    // The deletion is passed in as a step of the controller's rediscovery instead of being run
    // beforehand. A false result becomes an exception, and the cache is then left as it was.
    if (!controller_.rediscoverNetworkAfter([&] { return deviceRepository->markDevicesDeleted(rigId); })) {
        NXLOG_ERROR().status(Status::failed).message("Clearing devices failed");
        throw std::runtime_error("Failed to clear the detected devices");
    }
    // The cache is checked against the server status and the observed DMX universes, not against
    // the devices. Without this call a snapshot listing the cleared devices could still match.
    invalidateLiveDataCache();
}

// Resets the open rig's data, then starts discovery again. Everything that can refuse the request,
// a missing repository or no active rig, is checked before the controller is called.
MessageStatusResponse NetworkApiNX::networkResetPost() {
    ks::logging::RequestScope scope("api.network.reset", std::nullopt, "", SessionContext::currentSession().sessionId());
    NXLOG_INFO().status(Status::requested).message("Rig reset requested");
    if (databaseResetRepository == nullptr) {
        NXLOG_ERROR().status(Status::failed).message("Rig reset unavailable: no repository configured");
        throw std::runtime_error("Rig reset is not available on this server");
    }
    const std::string rigId = SessionContext::currentSession().rigId();
    if (rigId.empty()) {
        NXLOG_WARNING().status(Status::rejected).message("Rig reset requires an active Rig");
        throw ks::core::NetworkNotFoundError("No active Rig to reset");
    }
    if (!controller_.rediscoverNetworkAfter([&] {
            // The sensor history is flushed in the same step as the database reset and ahead of
            // it.
            UIDeviceFactory::flushSensorHistory();
            return databaseResetRepository->resetRig(rigId);
        })) {
        NXLOG_ERROR().status(Status::failed).message("Rig reset failed");
        throw std::runtime_error("Failed to reset the Rig");
    }
    // The faster discovery flag is not set here, so the end of this window is announced only if a
    // faster discovery was already active.
    managers_.startDiscoveryWindow(kDiscoveryWindow, false);
    if (managers_.isKaldorEnabled()) managers_.refreshKaldorDevices(scope.requestId());
    // Dropped before the refresh is tried: if that throws, the next reader builds a new snapshot
    // instead of getting the one from before the reset.
    invalidateLiveDataCache();
    // The rig's data are gone by now: a refresh that fails here must not report the reset as failed.
    try {
        refreshNetworkLiveData();
    } catch (const std::exception& error) {
        NXLOG_WARNING().errorMessage(error.what()).kv("rigId", rigId).message("Live data refresh after the rig reset failed");
    }
    NXLOG_INFO().status(Status::succeeded).kv("rigId", rigId).message("Rig reset complete");
    if (INotificationPublisher* publisher = notificationPublisher.load()) publisher->publishInfo("Rig reset");
    return discoveryReply("ok", "Database reset");
}

MessageStatusResponse NetworkApiNX::networkReorderDevices(const EditDeviceOrder& body) {
    ks::logging::RequestScope scope("api.device.chain_reorder", std::nullopt, "", SessionContext::currentSession().sessionId());
    // The other overload does the work under the request id it is given; this one supplies the id
    // of its own scope.
    return networkReorderDevices(body, scope.requestId());
}

MessageStatusResponse NetworkApiNX::networkReorderDevices(const EditDeviceOrder& body, const std::string& requestId) {
    NXLOG_INFO()
        .event("api.device.chain_reorder")
        .requestId(requestId)
        .status(Status::requested)
        .message("Applying device chain reorder");
    // An exception from the controller passes through, so the success entry and the notice below
    // are reached only when this call returns.
    controller_.reorderDevices(body.getData(), requestId);
    NXLOG_INFO()
        .event("api.device.chain_reorder")
        .requestId(requestId)
        .status(Status::succeeded)
        .message("Device chain reorder applied");
    if (INotificationPublisher* publisher = notificationPublisher.load()) publisher->publishInfo("Device order applied");
    return discoveryReply("ok", "Reordering successful");
}

std::map<std::string, json> NetworkApiNX::networkKaldorEnumsGet() {
    ks::logging::RequestScope scope("api.network.read", std::nullopt, "", SessionContext::currentSession().sessionId());
    std::map<std::string, json> result;
    json dictionaries = kaldor::makeEnumDictionariesJson();
    // Anything but a JSON object gives an empty map. Otherwise each top-level key becomes one
    // entry with its value copied.
    if (!dictionaries.is_object()) return result;
    for (auto it = dictionaries.begin(); it != dictionaries.end(); ++it) result.emplace(it.key(), it.value());
    return result;
}

// ----------------------------------------------------------------------------------------------------
// Universe scope

bool NetworkApiNX::isUniverseWritable(std::uint16_t logicalUniverse) const {
    // Without a scope no universe is writable. With one, each call takes a new snapshot, so a
    // change of scope shows at the next call.
    return universeScope != nullptr && universeScope->snapshot().includes(logicalUniverse);
}

// Returns a check that holds one snapshot of the scope, so a series of universes is judged against
// the same state. It does not follow later changes: build a new one for each piece of work. The
// function captures neither this object nor the scope pointer.
std::function<bool(std::uint16_t)> NetworkApiNX::buildUniverseAuthorizer() const {
    if (universeScope == nullptr) return [](std::uint16_t) { return false; };
    return [scope = universeScope->snapshot()](std::uint16_t universe) { return scope.includes(universe); };
}
