/*
 * Carries devices through an IP address change while keeping their place in the device model. An
 * accepted static change waits in pendingIpChanges_ under its request id; its completion moves it
 * to pendingNetworkChanges_, keyed by device id, where DHCP changes and lost preset connections
 * are entered directly. processPendingNetworkChanges compares those entries with the address in
 * the model and finishes or drops them. While a device has such an entry, the Art-Net and Kaldor
 * address callbacks stand back; without one, the first queues a deletion and the second migrates
 * at once. The tick lock is taken before the mutex of the pending network changes.
 */
#include "controllers/DeviceController.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "artnet/ArtNetRemoteDeviceManager.h"
#include "artnet/ArtNetTodManager.h"
#include "catalogue/DeviceProfileRegistry.h"
#include "commands/ArtNetCommandRunner.h"
#include "commands/IPropertyUpdateTracker.h"
#include "commands/IdentifyReflection.h"
#include "commands/IpSettings.h"
#include "commands/KaldorCommandRunner.h"
#include "commands/KaldorUploadFile.h"
#include "commands/RdmCommandRunner.h"
#include "commands/RdmSender.h"
#include "commands/TransportFallbackChain.h"
#include "controllers/DeviceControllerInternal.h"
#include "controllers/INetworkController.h"
#include "devicemodel/INetworkManagers.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/TickWake.h"
#include "foundation/StringFunctions.h"
#include "kaldor/HttpResult.h"
#include "kaldor/IKaldorManager.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "llrp/LlrpDeviceManager.h"
#include "llrp/host/LlrpUnifiedDeviceBridge.h"
#include "net/NXNetworkLinkInterface.h"
#include "net/NXNetworkLinkManagerInterface.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rest/UIDevice.h"
#include "rest/model/KaldorIpConfigUpdate.h"
#include "signet/DeviceInfo.h"
#include "signet/Tid.h"

// Follow-up of address changes: request completions, the installed IP callbacks, the deletion queue,
// pending IP and network changes, and the gateway IP configuration routes.

using NXLogging::LogLevel;

using device_controller_detail::unsupported;
using device_controller_detail::invalidParameter;

// --- observer

void DeviceController::onStarted(const Command&) {}
void DeviceController::onCompleted(const Command&, const CommandCheckResult&) {}

// Matches the completed request to a tracked address change and turns it into a wait for
// rediscovery. Completion does not prove that the device has moved, so the model is left alone
// here. A request id that was never tracked ends after the upload step.
void DeviceController::onRequestCompleted(const RequestCompletionResult& result) {
    completeUploadRequest(result);
    std::optional<PendingIpChange> change;
    {
        // The entry is moved out and erased under the lock and then handled as a local copy. A
        // second completion with the same id finds nothing, and the mutex of the network changes
        // is never taken while this one is held.
        const std::lock_guard lock(pendingIpChangesMutex_);
        if (auto it = pendingIpChanges_.find(result.requestId); it != pendingIpChanges_.end()) {
            change = std::move(it->second);
            pendingIpChanges_.erase(it);
        }
    }
    if (!change || change->newIp.empty()) return;
    // Failed is the one status that drops the follow-up; any other status goes on to wait for the
    // new address.
    if (result.status == RequestCompletionResult::Failed) {
        NXLOG_WARNING().requestId(result.requestId).message("Clearing pending IP change follow-up: request failed");
        return;
    }
    NXLOG_INFO()
        .requestId(result.requestId)
        .kv("status", uint32_t(result.status))
        .kv("awaitingIp", change->newIp)
        .message("IP change request completed, deferring follow-up until rediscovery confirms new IP");
    trackPendingNetworkChangeConfirmation(*change);
}

// --- installed callbacks

void DeviceController::onArtNetIpChanged(const std::string& deviceId) {
    // processPendingNetworkChanges finds the device by its id in the model, so deleting it now
    // would leave the pending entry with nothing to compare until rediscovery or timeout.
    if (hasPendingNetworkChange(deviceId)) {
        NXLOG_INFO().deviceId(deviceId).message("Skipping device deletion: network change confirmation in progress");
        return;
    }
    queueDeviceDeletionOnIpChange(deviceId);
}

void DeviceController::onDeviceIpMoved(const std::string& deviceId, const std::string& oldIp, const std::string& newIp,
                                       const char* how) {
    NXLogging::logPlain(LogLevel::info, "Device " + deviceId + " IP changed from " + oldIp + " to " + newIp +
                                            " (detected via " + how + ")");
    // Runs inside the controller tick (LLRP bridge): the tick lock is already held.
    const TickLock lock = networkManagers_.lockTickExecution();
    // Neither the DHCP mode nor the mask is known here. Passing nullopt for both leaves a stored
    // IP configuration with its own values and creates none where there was none.
    preserveKaldorDeviceOnIpChange(deviceId, newIp, std::nullopt, std::nullopt);
    readdKaldorDeviceAtNewIp(newIp);
}

// Migrates the gateway at once unless a change is already being followed. In that case the polling
// pass does the same register, preserve and re-add steps later, with the DHCP mode and the mask
// that the entry carries.
void DeviceController::onKaldorIpChanged(const std::string& deviceId, const std::string& oldIp, const std::string& newIp) {
    if (hasPendingNetworkChange(deviceId)) {
        NXLOG_INFO()
            .deviceId(deviceId)
            .message("Skipping immediate IP migration: network change confirmation in progress, will resolve via polling");
        return;
    }
    const TickLock lock = networkManagers_.lockTickExecution();
    if (kaldor::IKaldorManager* gateways = networkManagers_.kaldorManager()) gateways->registerIpChange(oldIp, newIp);
    preserveKaldorDeviceOnIpChange(deviceId, newIp, std::nullopt, std::nullopt);
    readdKaldorDeviceAtNewIp(newIp);
}

// Returns true when the generic transport accepted the change. False means that the device has
// neither an LLRP record nor a reachable Art-Net TOD, or that the retry itself was refused.
bool DeviceController::onKaldorIpConfigHttpFailure(const std::string& deviceId, const KaldorIpConfigUpdate& update,
                                                   kaldor::HttpResult httpResult) {
    // Delivered inside the controller tick: resolve with the lock held and without the network controller,
    // whose lock comes before the tick lock.
    const ResolvedDevice device = resolve(deviceId, false);
    if (!device.unifiedDevice || (!hasLlrpRecord(device) && !device.artNetTodReachable)) return false;
    NXLOG_WARNING()
        .deviceId(deviceId)
        .kv("httpResult", int(httpResult))
        .message("Retrying Kaldor IP config via generic transport after KALDOR HTTP failure");
    const CommandResult outcome = routeKaldorIpConfigViaGenericTransport(device, update);
    // An accepted DHCP change has no target address and is tracked by its old one. The rest goes
    // to the static tracking, which stores nothing if the outcome is an error or the update has no
    // address, so a refused DHCP retry leaves no entry.
    if (update.isDhcpIsSet() && update.isIsDhcp() && outcome) {
        trackPendingDhcpChange(device);
    } else {
        // The address is copied out as text because the device pointer must not be used once the
        // tick lock is released. If the device is gone, oldIp stays empty.
        std::string oldIp;
        {
            const TickLock lock = networkManagers_.lockTickExecution();
            if (const UnifiedDevice* unified = findDevice(deviceId)) oldIp = unified->getId().getIp().toString();
        }
        trackPendingKaldorIpChange(deviceId, oldIp, update, outcome);
    }
    return outcome.has_value();
}

void DeviceController::onKaldorDeviceReset(const std::string& deviceId) {
    NXLOG_INFO().deviceId(deviceId).message("Device reset/firmware updated, keeping registry entry until it responds again");
    invalidateFirmwareResetState(deviceId);
}

void DeviceController::onPresetConnectionLost(const std::string& deviceId, const std::string& oldIp) {
    NXLOG_INFO()
        .deviceId(deviceId)
        .deviceIp(oldIp)
        .message("Preset load caused connection loss, tracking pending IP change via rediscovery");
    const std::lock_guard lock(pendingNetworkChangesMutex_);
    pendingNetworkChanges_[deviceId] = PendingNetworkChange{deviceId, oldIp, {}, {}, true, true, clock_()};
    ks::tickwake::request();
}

// --- follow-up of address changes

bool DeviceController::hasPendingNetworkChange(const std::string& deviceId) const {
    // The answer holds for the moment of the call; the mutex is released on return, and the entry
    // may be resolved or added right after.
    const std::lock_guard lock(pendingNetworkChangesMutex_);
    return pendingNetworkChanges_.contains(deviceId);
}

// Records the id and asks for a tick instead of deleting here. The deletion calls into the network
// controller, whose lock comes before the tick lock, so it must not run in a callback that may
// hold the tick lock. Duplicate ids are kept.
void DeviceController::queueDeviceDeletionOnIpChange(const std::string& deviceId) {
    const std::lock_guard lock(ipChangeDeletionQueueMutex_);
    ipChangeDeletionQueue_.push_back(deviceId);
    ks::tickwake::request();
}

void DeviceController::processQueuedIpChangeDeletions() {
    std::list<std::string> queue;
    {
        const std::lock_guard lock(ipChangeDeletionQueueMutex_);
        // Swapping empties the shared queue in one step, so the slow deletions run without the
        // queue mutex, and ids queued meanwhile wait for the next call.
        queue.swap(ipChangeDeletionQueue_);
    }
    for (const std::string& deviceId : queue) deleteDeviceOnIpChange(deviceId);
}

// Clears the cached data, then the model and the gateway manager, then the network controller's
// device. Call it without the tick lock. An id that is not a UUID gets no further than the cache
// invalidation.
void DeviceController::deleteDeviceOnIpChange(const std::string& deviceId) {
    networkController_.invalidateCachedDeviceData(deviceId, DeviceCacheInvalidation::IncludePorts);
    if (!StringFunctions::stringToUUID(deviceId)) return;
    {
        const TickLock lock = networkManagers_.lockTickExecution();
        UnifiedDeviceManager* manager = networkManagers_.unifiedDeviceManager();
        if (UnifiedDevice* device = findDevice(deviceId); device && manager) {
            // Children are deleted while their parent still exists, because deleteDevice needs the
            // parent to be named; the device itself follows with nullptr as its parent.
            for (UnifiedDevice* child : UnifiedDeviceUtils::getChildrenVec(*device)) {
                if (!child) continue;
                NXLOG_INFO()
                    .deviceId(deviceId)
                    .kv("childId", child->getIdAsString())
                    .message("Removing RDM child device during IP change");
                manager->deleteDevice(device, child);
            }
            if (device->supportsProtocol(UnifiedDevice::KALDOR)) {
                device->removeDeviceInfo(UnifiedDevice::KALDOR);
                kaldor::IKaldorManager* gateways = networkManagers_.kaldorManager();
                if (gateways && device->getId().getIp() != IPv4{}) gateways->removeDevice(device->getId().getIp().toString());
            }
            manager->deleteDevice(nullptr, device);
        }
    }
    // Called after the tick lock is released, since the network controller's lock must come first.
    // It also runs when the model no longer had the device, as with an id queued twice.
    networkController_.removeDevice(deviceId);
    NXLOG_INFO().deviceId(deviceId).message("Deleted device after IP change (will be rediscovered)");
}

void DeviceController::trackPendingIpChange(const std::string& deviceId, const std::string& oldIp,
                                            const std::string& newIp, const std::string& newSubnetMask,
                                            bool isKaldorGateway, bool isDhcp, const CommandResult& result) {
    // A refused command will have no completion to wait for, so nothing is stored.
    if (!result) return;
    const std::string requestId = commandResultRequestId(*result);
    const std::lock_guard lock(pendingIpChangesMutex_);
    // The request id is the key that onRequestCompleted searches for. Storing under an id already
    // present overwrites the earlier change.
    pendingIpChanges_[requestId] = PendingIpChange{deviceId, oldIp, newIp, newSubnetMask, isKaldorGateway, isDhcp};
}

void DeviceController::trackPendingKaldorIpChange(const std::string& deviceId, const std::string& oldIp,
                                                  const KaldorIpConfigUpdate& update, const CommandResult& result) {
    // Without an address there is nothing to confirm. A missing mask is stored as empty text,
    // which later leaves the mask of an existing IP configuration untouched.
    if (!update.ipAddressIsSet()) return;
    trackPendingIpChange(deviceId, oldIp, update.getIpAddress(), update.subnetMaskIsSet() ? update.getSubnetMask() : "",
                         true, update.isDhcpIsSet() && update.isIsDhcp(), result);
}

void DeviceController::trackPendingDhcpChange(const ResolvedDevice& device) {
    std::string id;
    std::string oldIp;
    bool gateway = false;
    {
        // The device is looked up again under the lock and its values are copied, because the
        // pointer inside the resolution may be out of date. The overload called below takes the
        // tick lock itself where it needs it.
        const TickLock lock = networkManagers_.lockTickExecution();
        const UnifiedDevice* unified = findDevice(device.deviceId);
        if (!unified) return;
        id = unified->getIdAsString();
        oldIp = unified->getId().getIp().toString();
        gateway = unified->supportsProtocol(UnifiedDevice::KALDOR);
    }
    trackPendingDhcpChange(id, oldIp, gateway);
}

void DeviceController::trackPendingDhcpChange(const std::string& deviceId, const std::string& oldIp,
                                              bool isKaldorGateway) {
    if (isKaldorGateway) {
        const TickLock lock = networkManagers_.lockTickExecution();
        if (UnifiedDevice* device = findDevice(deviceId)) {
            if (auto* record = dynamic_cast<kaldor::KaldorDeviceInfo*>(device->getDeviceInfo(UnifiedDevice::KALDOR))) {
                // The record shows DHCP from now on, before the new address is known. If it had no
                // IP configuration, one is created with the old address and an empty mask.
                if (record->ipConfig)
                    record->ipConfig->isDhcp = true;
                else
                    record->ipConfig = kaldor::IpConfig{oldIp, "", "", true};
            }
        }
    }
    const std::lock_guard lock(pendingNetworkChangesMutex_);
    // There is one entry per device: a newer change replaces the older one and restarts its time
    // window. The empty expected address is not used for DHCP.
    pendingNetworkChanges_[deviceId] = PendingNetworkChange{deviceId, oldIp, {}, {}, isKaldorGateway, true, clock_()};
    ks::tickwake::request();
    NXLOG_INFO().deviceId(deviceId).kv("oldIp", oldIp).message("Tracking pending DHCP change");
}

// Starts the time window when the request completes, not when it was sent, so the time the request
// took does not count against rediscovery.
void DeviceController::trackPendingNetworkChangeConfirmation(const PendingIpChange& change) {
    if (change.newIp.empty()) return;
    {
        const std::lock_guard lock(pendingNetworkChangesMutex_);
        pendingNetworkChanges_[change.deviceId] =
            PendingNetworkChange{change.deviceId, change.oldIp,          change.newIp, change.newSubnetMask,
                                 change.isKaldorGateway, change.isDhcp, clock_()};
    }
    ks::tickwake::request();
    NXLOG_INFO()
        .deviceId(change.deviceId)
        .kv("newIp", change.newIp)
        .message("Tracking pending static IP change, awaiting rediscovery");
}

void DeviceController::processPendingNetworkChanges() {
    {
        const std::lock_guard lock(pendingNetworkChangesMutex_);
        // With nothing pending, the pass ends here without taking the tick lock.
        if (pendingNetworkChanges_.empty()) return;
    }
    struct Resolved {
        PendingNetworkChange change;
        std::string currentIp;
    };
    std::vector<Resolved> resolved;
    // The model is read and changed under the tick lock, taken before the controller's own mutex.
    const TickLock tickLock = networkManagers_.lockTickExecution();
    {
        const std::lock_guard lock(pendingNetworkChangesMutex_);
        const TimePoint now = clock_();
        for (auto it = pendingNetworkChanges_.begin(); it != pendingNetworkChanges_.end();) {
            const PendingNetworkChange& change = it->second;
            bool remove = false;
            // The timeout is tested first, so an entry past the window is dropped even if the
            // device shows the right address in this same pass.
            if (now - change.startedAt > kNetworkChangeWindow) {
                NXLOG_WARNING()
                    .deviceId(it->first)
                    .kv("type", change.isDhcp ? "DHCP" : "static IP")
                    .message("Pending network change timed out");
                remove = true;
            } else if (!StringFunctions::stringToUUID(it->first)) {
                // An id that is not a UUID cannot be looked up in the model, so waiting longer
                // would not help.
                remove = true;
            } else if (const UnifiedDevice* device = findDevice(it->first)) {
                const std::string current = device->getId().getIp().toString();
                // A device that is missing or has no address yet keeps its entry and is looked at
                // again in the next pass.
                if (!current.empty() && current != "0.0.0.0") {
                    const bool done = change.isDhcp ? current != change.oldIp : current == change.expectedIp;
                    if (done) {
                        // The change is copied because the reference points into the map entry
                        // that is erased below.
                        resolved.push_back({change, current});
                        remove = true;
                    }
                }
            }
            it = remove ? pendingNetworkChanges_.erase(it) : std::next(it);
        }
    }
    // The mutex of the pending changes is free again here, but the tick lock is still held, as the
    // preserve methods need it for the model.
    for (const Resolved& entry : resolved) {
        const PendingNetworkChange& change = entry.change;
        NXLOG_INFO()
            .deviceId(change.deviceId)
            .kv("type", change.isDhcp ? "DHCP" : "static")
            .kv("oldIp", change.oldIp)
            .kv("newIp", entry.currentIp)
            .message("IP change resolved");
        // The address to register the move from must be known; a gateway entry without one is
        // treated like a plain device.
        if (change.isKaldorGateway && !change.oldIp.empty()) {
            if (kaldor::IKaldorManager* gateways = networkManagers_.kaldorManager())
                gateways->registerIpChange(change.oldIp, entry.currentIp);
            std::optional<std::string> mask;
            // Under DHCP the new mask is not known, so it stays nullopt and the record keeps the
            // mask it has.
            if (!change.isDhcp) mask = change.expectedSubnetMask;
            preserveKaldorDeviceOnIpChange(change.deviceId, entry.currentIp, change.isDhcp, mask);
            readdKaldorDeviceAtNewIp(entry.currentIp);
        } else {
            preserveDeviceOnIpChange(change.deviceId, entry.currentIp);
        }
    }
}

// Moves the device to the new address in place, so its id and children survive, unlike in
// deleteDeviceOnIpChange. The caller holds the tick lock.
void DeviceController::preserveDeviceOnIpChange(const std::string& deviceId, const std::string& newIp) {
    UnifiedDevice* device = findDevice(deviceId);
    UnifiedDeviceManager* manager = networkManagers_.unifiedDeviceManager();
    if (!device || !manager) return;
    // Unparsable text counts as 0.0.0.0 (strToIp would throw on it).
    const IPv4 target = IPv4::tryParse(newIp).value_or(IPv4{});
    if (target == IPv4{}) {
        NXLOG_WARNING().deviceId(deviceId).kv("newIp", newIp).message("IP change ignored: invalid target IP");
        return;
    }
    // The old address is read before setIpId overwrites it, since the manager's index needs both
    // to move the device. An unchanged address needs no work.
    const IPv4 old = device->getId().getIp();
    if (old == target) return;
    device->setIpId(target);
    manager->updateDeviceIpIndex(device, old, target);
    NXLOG_INFO()
        .deviceId(deviceId)
        .kv("oldIp", old.toString())
        .kv("newIp", newIp)
        .message("Preserved device during IP change");
}

// Updates the gateway record, then the manager's entry, then the device's own address. The caller
// holds the tick lock. dhcp and mask are optional: nullopt means unknown and changes nothing in an
// existing IP configuration.
void DeviceController::preserveKaldorDeviceOnIpChange(const std::string& deviceId, const std::string& newIp,
                                                      std::optional<bool> dhcp, std::optional<std::string> mask) {
    UnifiedDevice* device = findDevice(deviceId);
    if (!device) return;
    if (auto* record = dynamic_cast<kaldor::KaldorDeviceInfo*>(device->getDeviceInfo(UnifiedDevice::KALDOR))) {
        record->ip = IPv4::tryParse(newIp).value_or(IPv4{});
        record->state = 0;
        if (record->ipConfig) {
            record->ipConfig->ipAddress = newIp;
            if (dhcp) record->ipConfig->isDhcp = *dhcp;
            if (mask && !mask->empty()) record->ipConfig->subnetMask = *mask;
        } else if (dhcp || mask) {
            // A configuration is created only when the mode or the mask is known; with just a
            // mask, the mode is taken as static.
            record->ipConfig = kaldor::IpConfig{newIp, mask.value_or(""), "", dhcp.value_or(false)};
        }
    }
    const IPv4 oldAddress = device->getId().getIp();
    kaldor::IKaldorManager* gateways = networkManagers_.kaldorManager();
    // Skipped when the model already shows the new address, as it normally does when called from
    // processPendingNetworkChanges.
    if (gateways && oldAddress != IPv4{} && oldAddress.toString() != newIp) {
        const std::string oldIp = oldAddress.toString();
        if (gateways->moveDevice(oldIp, newIp)) {
            NXLOG_INFO().deviceId(deviceId).kv("oldIp", oldIp).kv("newIp", newIp).message("Preserved KALDOR manager state during IP change");
        } else {
            NXLOG_WARNING().deviceId(deviceId).kv("oldIp", oldIp).kv("newIp", newIp).message("Failed to move KALDOR device, removing old entry");
            // If the move fails, the Kaldor record and the old entry go, but the unified device
            // stays and still gets its new address below. A following readdKaldorDeviceAtNewIp can
            // then register the gateway afresh.
            device->removeDeviceInfo(UnifiedDevice::KALDOR);
            gateways->removeDevice(oldIp);
        }
    }
    // This comes last because it overwrites the address that the manager's move above starts from.
    preserveDeviceOnIpChange(deviceId, newIp);
}

// Makes sure that the manager has an entry at the new address and that its data is read afresh.
// Both branches clear the poll times and then hold polling off for kGatewayPollSuppression.
void DeviceController::readdKaldorDeviceAtNewIp(const std::string& newIp) {
    if (newIp.empty() || !networkManagers_.isKaldorEnabled()) return;
    kaldor::IKaldorManager* manager = networkManagers_.kaldorManager();
    if (!manager) return;
    if (manager->hasDevice(newIp)) {
        manager->clearAllPollTimes(newIp);
        manager->suppressPolling(newIp, kGatewayPollSuppression);
        NXLOG_INFO().deviceIp(newIp).message("Forcing fresh Kaldor poll after IP change");
        return;
    }
    if (!manager->addDevice(newIp, 80, "")) return;
    manager->clearAllPollTimes(newIp);
    manager->suppressPolling(newIp, kGatewayPollSuppression);
    NXLOG_INFO().deviceIp(newIp).message("Pre-registered Kaldor device at new IP");
}

CommandResult DeviceController::routeKaldorIpConfigViaGenericTransport(const ResolvedDevice& device,
                                                                       const KaldorIpConfigUpdate& update) {
    if (!hasLlrpRecord(device) && !device.artNetTodReachable) return unsupported();
    const TickLock lock = networkManagers_.lockTickExecution();
    // The first check uses the caller's resolution; the device may have gone before the lock was
    // obtained, so it is looked up again.
    const ResolvedDevice fresh = refreshed(device);
    if (!fresh.unifiedDevice) return unsupported();
    // DHCP wins when the update carries both DHCP and a static address. The mode is read only if
    // it is set.
    if (update.isDhcpIsSet() && update.isIsDhcp()) return rdmRunner_.enableDhcp(fresh, std::nullopt, std::nullopt, {});
    if (update.ipAddressIsSet() && update.subnetMaskIsSet()) {
        // Texts from the request: unparsable ones are refused like any other bad setting.
        const IPv4 ip = IPv4::tryParse(update.getIpAddress()).value_or(IPv4{});
        const IPv4 mask = IPv4::tryParse(update.getSubnetMask()).value_or(IPv4{});
        // The result reads the other way round from its name: one without a value means that the
        // settings were refused, and its error is passed on.
        if (auto refused = refuseBadIpSettings(device, ip, mask, std::nullopt); !refused) return refused;
        return rdmRunner_.setIpAndSubnet(fresh, ip, mask, std::nullopt, std::nullopt, std::nullopt, {});
    }
    NXLOG_WARNING().deviceId(device.deviceId).message("Cannot fall back Kaldor IP config: static IP or subnet mask is missing");
    return invalidParameter();
}

// Takes no tick lock and does no tracking of its own. As in the generic route, DHCP comes first,
// and a static change needs both address and mask.
CommandResult DeviceController::routeKaldorIpConfigViaLlrpTransport(const ResolvedDevice& device,
                                                                    const KaldorIpConfigUpdate& update) {
    if (update.isDhcpIsSet() && update.isIsDhcp()) return enableDhcpLlrp(device);
    // Unparsable address or mask text is passed on as 0.0.0.0. An unparsable gateway becomes
    // nullopt, the same as one that was not set.
    if (update.ipAddressIsSet() && update.subnetMaskIsSet())
        return setIpAndSubnetLlrp(device, IPv4::tryParse(update.getIpAddress()).value_or(IPv4{}),
                                  IPv4::tryParse(update.getSubnetMask()).value_or(IPv4{}),
                                  update.gatewayIsSet() ? IPv4::tryParse(update.getGateway()) : std::nullopt);
    NXLOG_WARNING().deviceId(device.deviceId).message("Cannot route Kaldor IP config via LLRP: static IP or subnet mask is missing");
    return invalidParameter();
}
