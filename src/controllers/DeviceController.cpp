/*
 * Connects the command machinery to the network managers and turns a device ID into what a command
 * needs to reach that device. The constructor installs the callbacks through which the runners,
 * the gateway manager and the LLRP bridge report address changes, resets and uploads; the
 * destructor takes back those that could still reach this object. tick() works off what the
 * callbacks and commands have queued, and hasTickWork() tells whether any of it is waiting.
 * resolve() gathers the records and transports of a device under the tick lock, and the other
 * lookups build on it or repeat parts of it. State shared between threads sits in several small
 * stores, each read here under its own mutex.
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

namespace device_controller_detail {

CommandResult unsupported() { return std::unexpected(CommandError(DeviceError{DeviceError::Unsupported})); }
CommandResult invalidParameter() {
    return std::unexpected(CommandError(DeviceError{DeviceError::InvalidParameter}));
}

bool supportsTid(const signet::DeviceInfo& record, uint16_t tid) {
    return std::find(record.supportedTids.begin(), record.supportedTids.end(), tid) != record.supportedTids.end();
}

}  // namespace device_controller_detail

// --- construction

DeviceController::DeviceController(INetworkManagers& networkManagers, INetworkController& networkController,
                                   IDeviceProfileRegistry& profileRegistry, ICommandCoordinator& commandCoordinator,
                                   IPropertyUpdateTracker& propertyUpdateTracker,
                                   ICommandObserver& additionalObserver, IArtNetCommandRunner& artNetRunner,
                                   IRdmCommandRunner& rdmRunner, IKaldorCommandRunner* kaldorRunner,
                                   std::chrono::nanoseconds quietWatchdogTimeout, Clock clock)
    : networkManagers_(networkManagers),
      networkController_(networkController),
      profileRegistry_(profileRegistry),
      commandCoordinator_(commandCoordinator),
      propertyUpdateTracker_(propertyUpdateTracker),
      artNetRunner_(artNetRunner),
      rdmRunner_(rdmRunner),
      kaldorRunner_(kaldorRunner),
      additionalObserver_(&additionalObserver),
      quietWatchdogTimeout_(quietWatchdogTimeout),
      clock_(std::move(clock)) {
    if (!clock_) {
        // The process time source, so a paused demo clock pauses the follow-up windows too.
        clock_ = [] {
            return TimePoint(std::chrono::microseconds(NXSystemTimeInterface::current().getMonotonicTimeInMicroseconds()));
        };
    }
    {
        // The coordinator's operations expect the tick lock.
        const TickLock lock = networkManagers_.lockTickExecution();
        commandCoordinator_.addObserver(additionalObserver_);
        commandCoordinator_.addObserver(this);
    }
    artNetRunner_.setOnIpChangeCallback([this](const std::string& deviceId) { onArtNetIpChanged(deviceId); });
    artNetRunner_.setOtherFaceRefresh([this](const std::string& deviceId, std::function<void()> done) {
        onArtNetNodeWritten(deviceId, std::move(done));
    });
    if (kaldor::IKaldorManager* gateways = networkManagers_.kaldorManager()) {
        // Runs inside the controller tick, with the gateway manager's state lock held.
        gateways->setOnDeviceIpChanged([this, alive = alive_](const std::array<uint8_t, 16>& uuid, const std::string& oldIp,
                                                             const std::string& newIp) {
            // The test reads the lambda's own copy of alive_ and touches no member before it, so a
            // call that comes after the destructor has begun returns at once.
            if (!alive->load()) return;
            const std::string id = uuidText(uuid);
            NXLOG_INFO().deviceId(id).kv("oldIp", oldIp).kv("newIp", newIp).message("Device IP changed (detected via MAC match)");
            // One hold of the tick lock spans all three steps, so code that takes this lock cannot
            // see the device half moved between its old and new address.
            const TickLock lock = networkManagers_.lockTickExecution();
            preserveKaldorDeviceOnIpChange(id, newIp, std::nullopt, std::nullopt);
            readdKaldorDeviceAtNewIp(newIp);
            noteGatewayMoved(id);
        });
    }
    if (NX::LLRP::LlrpUnifiedDeviceBridge* bridge = networkManagers_.llrpBridge()) {
        bridge->setOnDeviceIpChanged([this, alive = alive_](const UUIDv4& uuid, const std::string& oldIp,
                                                            const std::string& newIp) {
            // The same guard as for the gateway manager: the flag is tested before `this` is used.
            if (alive->load())
                onDeviceIpMoved(uuidText(uuid), oldIp, newIp, "LLRP probe");
        });
    }
    // The gateway runner is optional. Without one no callbacks are installed, and the destructor
    // makes the same test before clearing them.
    if (kaldorRunner_) {
        KaldorCallbacks callbacks;
        // The device pointer handed over by the runner is dropped. The handler gets only the ID
        // and the addresses, so it depends on no pointer that may go stale.
        callbacks.onIpChanged = [this](const std::string& id, const std::string& oldIp, const std::string& newIp,
                                       UnifiedDevice*) { onKaldorIpChanged(id, oldIp, newIp); };
        callbacks.onIpConfigHttpFailure = [this](const std::string& id, const KaldorIpConfigUpdate& update,
                                                 kaldor::HttpResult result) {
            // The handler's return value goes back to the runner, so this callback answers a
            // question and does not merely report.
            return onKaldorIpConfigHttpFailure(id, update, result);
        };
        callbacks.onDeviceReset = [this](const std::string& id) { onKaldorDeviceReset(id); };
        callbacks.onUploadAccepted = [this](const std::string& id, DevicePropertyType type, const std::string& requestId,
                                            const std::string& commandId, kaldor::HttpResult result,
                                            const std::string&) { handleUploadAccepted(id, type, requestId, commandId, result); };
        callbacks.onUploadProgress = [this](const std::string& requestId, uint64_t sent, uint64_t total) {
            handleUploadProgress(requestId, sent, total);
        };
        callbacks.onPresetConnectionLost = [this](const std::string& id, const std::string& oldIp, UnifiedDevice*) {
            onPresetConnectionLost(id, oldIp);
        };
        callbacks.askArtNetFace = [this](const std::string& id, const std::string& requestId) {
            return askGatewayArtNetFace(id, requestId);
        };
        // These lambdas hold a plain `this` with no alive test. They are valid only until the
        // destructor replaces them with an empty set, so a callback added here needs no extra
        // teardown, while one installed elsewhere does.
        kaldorRunner_->setCallbacks(std::move(callbacks));
    }
    // The managers keep these for good (they cannot be removed): they name the coordinator, which outlives
    // the managers' deliveries, never this controller.
    ICommandCoordinator& coordinator = commandCoordinator_;
    // Capturing the local reference binds the coordinator object itself, which stays valid after
    // the constructor returns. Naming commandCoordinator_ inside the lambda would capture `this`
    // instead and tie the callback to the controller's lifetime.
    networkManagers_.addRdmResponseCallback(
        [&coordinator](const RdmResponseDetails& response) { coordinator.onRdmResponse(response); });
    if (ArtNetRemoteDeviceManager* artNet = networkManagers_.artNetRemoteDeviceManager()) {
        artNet->setArtPollReplyCallback([&coordinator](const ArtPollReplyMembers& reply) { coordinator.onArtPollReply(reply); });
        artNet->setArtIpProgReplyCallback(
            [&coordinator](const ArtIpProgReplyMembers& reply, IPv4 source) { coordinator.onArtIpProgReply(reply, source); });
    }
}

// Detaches what names this controller from the objects that may outlive it: the coordinator and the
// runners (the runtime keeps them until after the controller). The managers and the bridge are not
// touched: the runtime tears them down first, and the bridge's callback checks `alive_`.
DeviceController::~DeviceController() {
    // Comes first, so that callbacks testing the flag already turn back while the rest is being
    // detached.
    alive_->store(false);
    try {
        commandCoordinator_.removeObserver(this);
        commandCoordinator_.removeObserver(additionalObserver_);
        // An empty function replaces the one that captured `this`.
        artNetRunner_.setOnIpChangeCallback({});
        artNetRunner_.setOtherFaceRefresh({});
        if (kaldorRunner_)
            kaldorRunner_->setCallbacks({});
    } catch (const std::exception& e) {
        NXLOG_ERROR().kv("error", e.what()).message("Device controller teardown failed");
    }
}

// --- tick

void DeviceController::tick() {
    // Read once, so the steps that take `now` judge their deadlines by the same moment however
    // long the earlier steps run.
    const TimePoint now = clock_();
    {
        // Held for the coordinator's tick only. The steps below start without this hold, so one
        // that resolves a device with its client record can take the network controller's lock
        // first, in the order resolve() needs.
        const TickLock lock = networkManagers_.lockTickExecution();
        commandCoordinator_.tick();
    }
    processQueuedIpChangeDeletions();
    completePendingUploadConfirmations(now);
    processPendingUpgradeWebUploads(now);
    propertyUpdateTracker_.timeoutPendingUpdates(10);
    propertyUpdateTracker_.cleanupExpired(5);
    processPendingNetworkChanges();
    checkQuietUpdateWatchdog(now);
    refreshFirmwareUpdateSessions(now);
}

// Has to keep up with tick(): if a new store is added there and not tested here, its work can wait
// unnoticed. The answer is a snapshot, since another thread may queue something right after a
// mutex is released.
bool DeviceController::hasTickWork() {
    if (commandCoordinator_.hasTickWork() || propertyUpdateTracker_.hasUpdates()) return true;
    {
        // The mutexes are taken one after another, each released before the next, so this method
        // sets no lock order among them.
        const std::lock_guard lock(ipChangeDeletionQueueMutex_);
        if (!ipChangeDeletionQueue_.empty()) return true;
    }
    {
        const std::lock_guard lock(pendingNetworkChangesMutex_);
        if (!pendingNetworkChanges_.empty()) return true;
    }
    {
        const std::lock_guard lock(quietUpdateMutex_);
        if (quietSessionId_) return true;
    }
    // One mutex covers the three upload collections, so they are tested together.
    const std::lock_guard lock(uploadMutex_);
    return !pendingUploadConfirmations_.empty() || !pendingUpgradeWebUploads_.empty() ||
           !firmwareUpdateSessions_.empty();
}

// --- resolution

UnifiedDevice* DeviceController::findDevice(const std::string& deviceId) const {
    // Null stands for three cases alike: an ID that does not parse, no device manager, and an
    // unknown device. The method takes no lock of its own; ensureKaldorTransport() and
    // signetTarget() call it with the tick lock held.
    const auto uuid = StringFunctions::stringToUUID(deviceId);
    if (!uuid) return nullptr;
    UnifiedDeviceManager* manager = networkManagers_.unifiedDeviceManager();
    return manager ? manager->findDeviceByUuid(*uuid) : nullptr;
}

ArtNetRemoteDeviceInfo* DeviceController::findArtNetNode(const UnifiedDevice& device) const {
    ArtNetRemoteDeviceManager* artNet = networkManagers_.artNetRemoteDeviceManager();
    if (!artNet || !device.supportsProtocol(UnifiedDevice::ARTNET)) return nullptr;
    const IPv4 ip = device.getId().getIp();
    // A device without an address is not looked up here, so an unset address cannot match a node
    // by accident; the address from its own record is still tried below.
    ArtNetRemoteDeviceInfo* node = ip != IPv4{} ? artNet->getFirstBindIndexRemoteDeviceData(ip) : nullptr;
    if (!node) {
        const auto* record = dynamic_cast<const ArtNetRemoteDeviceInfo*>(device.getDeviceInfo(UnifiedDevice::ARTNET));
        // The second lookup is made only for an address that is set and differs from the first,
        // because the first has just failed.
        if (record && record->info.networkIp != IPv4{} && record->info.networkIp != ip)
            node = artNet->getFirstBindIndexRemoteDeviceData(record->info.networkIp);
    }
    return node;
}

// Renews the raw pointers and the Sig-Net flag, for use after a point where the device may have
// been removed or replaced. The Art-Net node is looked up again only if the earlier result had
// one. The transports, the client record and the gateway object are carried over as they were, so
// a caller that needs those anew has to resolve again.
ResolvedDevice DeviceController::refreshed(const ResolvedDevice& device) const {
    ResolvedDevice fresh = device;
    fresh.unifiedDevice = findDevice(device.deviceId);
    fresh.artNetDevice = fresh.unifiedDevice && device.artNetDevice ? findArtNetNode(*fresh.unifiedDevice) : nullptr;
    fresh.speaksSignet = fresh.unifiedDevice && fresh.unifiedDevice->supportsProtocol(UnifiedDevice::SIGNET);
    return fresh;
}

ResolvedDevice DeviceController::resolveDevice(const std::string& deviceId) const { return resolve(deviceId, true); }

// Fills the result step by step and returns early with what it has. Callers must therefore test
// unifiedDevice before a write: it stays unset for an ID that does not parse or a device the
// manager does not know.
ResolvedDevice DeviceController::resolve(const std::string& deviceId, bool withUiDevice) const {
    ResolvedDevice resolved;
    resolved.deviceId = deviceId;
    resolved.networkManagers = &networkManagers_;
    const auto uuid = StringFunctions::stringToUUID(deviceId);
    if (!uuid) {
        NXLOG_WARNING().deviceId(deviceId).message("Could not parse device ID as UUID");
        return resolved;
    }
    // The network controller's lock comes before the tick lock.
    std::shared_ptr<const UIDevice> uiDevice;
    // Fetched before the tick lock is taken below; fetching it afterwards would reverse the lock
    // order and could deadlock with a thread that holds the two the right way round.
    if (withUiDevice) uiDevice = networkController_.getDevicePtr(deviceId);
    ArtNetRemoteDeviceManager* artNet = networkManagers_.artNetRemoteDeviceManager();
    RdmDeviceInfoManager* rdmTable = networkManagers_.rdmDeviceInfoManager();
    NX::LLRP::LlrpDeviceManager* llrpTable = networkManagers_.llrpDeviceManager();

    const TickLock lock = networkManagers_.lockTickExecution();
    UnifiedDeviceManager* manager = networkManagers_.unifiedDeviceManager();
    UnifiedDevice* device = manager ? manager->findDeviceByUuid(*uuid) : nullptr;
    // A device the lists still show (disconnected, with its last known record) keeps its client record
    // for the reads; without a unified device nothing can be written to it.
    resolved.uiDevice = std::move(uiDevice);
    if (!device) {
        NXLOG_WARNING().deviceId(deviceId).message("Could not find device in UnifiedDeviceManager");
        return resolved;
    }
    resolved.unifiedDevice = device;
    resolved.speaksSignet = device->supportsProtocol(UnifiedDevice::SIGNET);

    // Art-Net: the node at the device's address, else at the address its own Art-Net record reports.
    resolved.artNetDevice = findArtNetNode(*device);

    // RDM and LLRP records by the device's RDM UID.
    const RdmUid uid = device->getId().getRdmUid();
    bool llrpRecord = false;
    bool rdmRecord = false;
    // Without an RDM UID neither record is found, and since each of the three transports depends
    // on one of them, the transport list ends up empty.
    if (!uid.isEmpty()) {
        // Looked up, not written: an unstamped lookup keeps a resolve from costing the refresh a device.
        RdmDevice* rdm = rdmTable ? rdmTable->findRemoteDevice(uid) : nullptr;
        if (llrpTable && llrpTable->getRemoteDevice(uid)) {
            resolved.setLlrpHandle(*llrpTable, uid);
            llrpRecord = true;
            // An LLRP device the RDM table does not know yet gets an entry here, so resolving can
            // add to that table.
            if (!rdm && rdmTable) {
                rdm = rdmTable->getOrCreateRemoteDevice(uid, false);
                // The resolve goes on without the entry: llrpRecord is already set, so LLRP
                // remains usable, while Art-Net and Sig-Net drop out because they need the RDM
                // record.
                if (!rdm) {
                    NXLOG_WARNING()
                        .deviceId(deviceId)
                        .kv("uid", uid.toString())
                        .message("RDM device table is full: LLRP device resolved without an RDM record");
                }
            }
        }
        if (rdm) {
            // The handle is given the table and the UID, not the pointer found above.
            resolved.setRdmHandle(*rdmTable, uid);
            rdmRecord = true;
        }
    }

    // The gateway path: the manager's device object at the device's address.
    if (device->getId().getIp() != IPv4{} && device->supportsProtocol(UnifiedDevice::KALDOR)) {
        if (kaldor::IKaldorManager* gateways = networkManagers_.kaldorManager())
            resolved.kaldorDevice = gateways->getDeviceShared(device->getId().getIp().toString());
    }

    // A table entry alone is not enough: with no advertisers left there is no node to send
    // through, so the device counts as unreachable over Art-Net.
    if (rdmRecord && artNet) {
        ArtNetTodEntry entry;
        resolved.artNetTodReachable = artNet->findTodEntry(uid, entry) && !entry.advertisers.empty();
    }

    // RDM transport order: the profile's order less what is unavailable, then what is missing.
    const bool signet = rdmRecord && device->supportsProtocol(UnifiedDevice::SIGNET);
    const auto available = [&](RdmTransport transport) {
        switch (transport) {
            case RdmTransport::ArtNet: return resolved.artNetTodReachable;
            case RdmTransport::Llrp: return llrpRecord;
            case RdmTransport::SigNet: return signet;
        }
        return false;
    };
    // If the profile says LLRP, Art-Net and only Art-Net and Sig-Net are available, this loop adds
    // Art-Net and the next one appends Sig-Net, giving Art-Net, Sig-Net.
    if (auto routing = profileRegistry_.match(*device, rdmTable)) {
        for (RdmTransport transport : routing->rdmTransportOrder)
            if (available(transport)) resolved.transports.push_back(transport);
    }
    // Without a matching profile this fixed order is the whole result. The search keeps a
    // transport the profile already placed from being listed twice.
    for (RdmTransport transport : {RdmTransport::ArtNet, RdmTransport::Llrp, RdmTransport::SigNet}) {
        if (available(transport) &&
            std::find(resolved.transports.begin(), resolved.transports.end(), transport) == resolved.transports.end())
            resolved.transports.push_back(transport);
    }
    return resolved;
}

// Resolves, and if a gateway device has no manager entry at its address, adds the entry and
// resolves again. On failure the first result is returned with kaldorDevice still empty, so
// callers have to test it.
ResolvedDevice DeviceController::ensureKaldorTransport(const std::string& deviceId) {
    ResolvedDevice first = resolveDevice(deviceId);
    if (!first.unifiedDevice || first.kaldorDevice) return first;
    std::string ip;
    {
        // The device is looked up afresh, since the lock was free after the first resolve. Only
        // the address text leaves this block, so the manager calls below need neither the lock nor
        // the device pointer.
        const TickLock lock = networkManagers_.lockTickExecution();
        const UnifiedDevice* unified = findDevice(deviceId);
        if (!unified || !unified->supportsProtocol(UnifiedDevice::KALDOR) || unified->getId().getIp() == IPv4{})
            return first;
        ip = unified->getId().getIp().toString();
    }
    kaldor::IKaldorManager* gateways = networkManagers_.kaldorManager();
    if (!gateways) return first;
    // The entry may have appeared since the first resolve. In that case adding it is skipped and a
    // new resolve picks it up.
    if (gateways->getDeviceShared(ip)) return resolveDevice(deviceId);
    NXLOG_WARNING().deviceId(deviceId).deviceIp(ip).message("Kaldor transport missing for Kaldor device, recreating manager entry");
    if (gateways->addDevice(ip, 80, "")) return resolveDevice(deviceId);
    NXLOG_WARNING().deviceId(deviceId).deviceIp(ip).message("Failed to recreate Kaldor transport for device");
    return first;
}

std::optional<DeviceController::SignetTarget> DeviceController::signetTarget(const ResolvedDevice& device) const {
    if (!device.unifiedDevice) return std::nullopt;
    const TickLock lock = networkManagers_.lockTickExecution();
    // The pointer in `device` is only tested for null above. The device is looked up again under
    // the lock because that pointer may be out of date by now.
    const UnifiedDevice* unified = findDevice(device.deviceId);
    if (!unified) return std::nullopt;
    const auto* record = dynamic_cast<const signet::DeviceInfo*>(unified->getDeviceInfo(UnifiedDevice::SIGNET));
    // A record that is only observed, or that has been offboarded, yields no target, just like a
    // missing one.
    if (!record || record->observedOnly || record->offboarded) return std::nullopt;
    return SignetTarget{*record, unified->getIdAsString(), unified->getId().getIp()};
}

bool DeviceController::hasLlrpRecord(const ResolvedDevice& device) const { return bool(device.getLlrpDevice()); }
bool DeviceController::hasRdmRecord(const ResolvedDevice& device) const { return bool(device.getRdmDevice()); }

// --- simple state

std::vector<PropertyUpdateState> DeviceController::getCompletedPropertyUpdates() const {
    return propertyUpdateTracker_.getCompletedUpdates();
}

std::vector<std::string> DeviceController::getDevicesBeingWritten() const {
    return propertyUpdateTracker_.getDevicesWithOpenUpdates();
}

bool DeviceController::isKaldorEnabled() const { return networkManagers_.isKaldorEnabled(); }

IDeviceActivityLogger* DeviceController::getActivityLogger() { return networkController_.getActivityLogger(); }

// --- inspection

std::vector<DeviceController::PendingNetworkChange> DeviceController::pendingNetworkChanges() const {
    // Copies the entries under the mutex, so the caller can go through them without a lock while
    // the map changes.
    const std::lock_guard lock(pendingNetworkChangesMutex_);
    std::vector<PendingNetworkChange> changes;
    for (const auto& [id, change] : pendingNetworkChanges_) changes.push_back(change);
    return changes;
}

size_t DeviceController::pendingIpChangeCount() const {
    const std::lock_guard lock(pendingIpChangesMutex_);
    return pendingIpChanges_.size();
}

std::optional<std::string> DeviceController::identifyPreference(const std::string& deviceId) const {
    const std::lock_guard lock(identifyPreferenceMutex_);
    // Uses find, since operator[] would add an empty entry for an unknown device and blur the
    // difference between no preference and a stored one.
    auto it = identifyTransportPreference_.find(deviceId);
    if (it == identifyTransportPreference_.end()) return std::nullopt;
    return it->second;
}

size_t DeviceController::identifyPreferenceCount() const {
    const std::lock_guard lock(identifyPreferenceMutex_);
    return identifyTransportPreference_.size();
}
