/*
 * Keeps the device registry in step with the network and publishes immutable snapshots of it. A
 * refresh pass runs under networkMutex_: the updater first, then the server's own record, the
 * ports and the publication, and at times a save. Rediscovery pauses the managers, empties the
 * registry and the chain resolver, and publishes again. A save builds its state and takes a turn
 * number under networkMutex_, then writes after releasing it; the turn decides whether a late
 * write still counts. snapshotMutex_ covers just the published pointers, so reading a snapshot
 * does not wait for a pass.
 */
#include "controllers/NetworkController.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "catalogue/DevicePortResolver.h"
#include "controllers/DeviceRecordSaver.h"
#include "controllers/StableIdText.h"
#include "catalogue/IDeviceActivityLogger.h"
#include "catalogue/PortConflictRegistry.h"
#include "catalogue/ProtocolErrorRegistry.h"
#include "catalogue/RdmChainResolver.h"
#include "catalogue/UIDeviceFactory.h"
#include "catalogue/UIDeviceRegistry.h"
#include "catalogue/UINetworkUpdater.h"
#include "commands/DeviceActivityLogger.h"
#include "db/ActivityLogRepository.h"
#include "db/DeviceRepository.h"
#include "db/Rideduvez.h"
#include "db/ServerState.h"
#include "db/ServerStateRepository.h"
#include "db/TimeUtils.h"
#include "devicemodel/INetworkManagers.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/DeviceMacAddress.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/RdmUid.h"
#include "foundation/SessionContext.h"
#include "foundation/StringFunctions.h"
#include "net/NXNetworkLinkManagerInterface.h"
#include "net/NXX86NetworkLink.h"
#include "rdm/RdmTypes.h"
#include "rest/UIDevice.h"
#include "rest/model/RdmDeviceChain.h"

using org::openapitools::server::model::HostNetworkInterface;
using org::openapitools::server::model::NodeType;
using org::openapitools::server::model::RdmDeviceChain;
namespace logstatus = ks::logging;

namespace {

using ks::network::indexStableId;
using ks::network::lowerAscii;

// Asks the session at each call instead of keeping the id, so a rig switch shows at the next call.
std::string activeRigId()
{
    return SessionContext::currentSession().rigId();
}

}  // namespace

// Defined here, with the includes above in view, because destroying or moving a smart pointer
// member can need its complete type.
NetworkControllerDependencies::NetworkControllerDependencies() = default;
NetworkControllerDependencies::~NetworkControllerDependencies() = default;
NetworkControllerDependencies::NetworkControllerDependencies(NetworkControllerDependencies&&) noexcept = default;
NetworkControllerDependencies& NetworkControllerDependencies::operator=(NetworkControllerDependencies&&) noexcept =
    default;

// The managers are held by reference and must outlive this object. Both published pointers start
// as empty objects, so a reader that dereferences them never meets null.
NetworkController::NetworkController(INetworkManagers& managers, const std::optional<ServerState>& savedState,
                                     NetworkControllerDependencies dependencies)
    : deps_(std::move(dependencies)),
      protocolErrors_(std::make_unique<ProtocolErrorRegistry>()),
      portConflicts_(std::make_unique<PortConflictRegistry>()),
      managers_(managers),
      snapshot_(std::make_shared<const DeviceListSnapshot>()),
      stableIdSnapshot_(std::make_shared<const StableIdIndex>())
{
    // Construction counts as a topology change: getDiscoveryProgress() cannot answer settled until
    // kSettleTime has passed, even with no device listed.
    lastTopologyChangeMicros_.store(monotonicNow().count());
    // Checked before the first use below, so the rest of the class dereferences these without
    // tests. The deviceSaver_ is not among them: it is optional and tested at each use.
    if (!deps_.registry || !deps_.activityLogRepository || !deps_.activityLogger || !deps_.uiUpdater ||
        !deps_.portResolver || !deps_.chainResolver || !deps_.serverStateRepository || !deps_.stableIdIndex)
        throw std::invalid_argument("NetworkController requires fully injected dependencies");

    std::lock_guard lock(networkMutex_);
    initializeController();
    // The registry may already hold disconnected devices; their stable ids enter the index before
    // its first publication. The server's own device stays out.
    for (const UIDevice& device : deps_.registry->getDisconnectedDevices()) {
        if (device.getId() != controllerId_)
            indexStableId(*deps_.stableIdIndex, device);
    }
    if (savedState)
        deps_.chainResolver->restoreFromState(savedState->universeMap);
    publishDeviceListSnapshot();
    publishStableIdIndex();
}

NetworkController::~NetworkController()
{
    // Explicitly first: its last write reads the published lists, which members below it hold.
    deviceSaver_.reset();
}

// A second call, a null repository or an empty rig id changes nothing, so the first saver stays
// for the life of this object. Its callback captures a plain `this`, which holds because the
// destructor ends the saver before the other members go.
void NetworkController::startSavingDeviceChanges(std::unique_ptr<IDeviceRepository> repository, const std::string& rigId)
{
    if (deviceSaver_ || !repository || rigId.empty())
        return;
    // The server's own device is never saved (see buildServerState).
    deviceSaver_ = std::make_unique<DeviceRecordSaver>(std::move(repository), rigId,
                                                       [this] { return getDeviceListSnapshot(); });
    // Set before start(), so that no write can run without the exclusion.
    deviceSaver_->skipDevice(controllerId_);
    deviceSaver_->start();
}

// The callbacks hold a weak_ptr: one that fires after the controller is gone finds lock() empty
// and does nothing. A shared_ptr here would keep the controller alive for as long as the managers
// keep the callbacks.
void NetworkController::connectManagerCallbacks(const std::shared_ptr<NetworkController>& controller,
                                                INetworkManagers& managers)
{
    const std::weak_ptr<NetworkController> weak = controller;
    managers.setBindingFailureCallback([weak](uint16_t port, const std::string& message) {
        if (const auto self = weak.lock()) {
            // The entry's key is "bind:" and the port, so port 5000 gives "bind:5000". The
            // restored callback below clears by the same text, so both must build it alike.
            self->protocolErrors().raiseError(
                ProtocolErrorEntry{"bind:" + std::to_string(port), "system", message, TimeUtils::currentTimeStr()});
        }
    });
    managers.setBindingRestoredCallback([weak](uint16_t port) {
        if (const auto self = weak.lock())
            self->protocolErrors().clearError("bind:" + std::to_string(port));
    });
    managers.setPortConflictCallback([weak](uint16_t port, bool conflicted) {
        if (const auto self = weak.lock())
            self->portConflicts().setConflict(port, conflicted);
    });
}


// Pass durations, save intervals and settle time are all differences of this clock, which a change
// of the wall clock does not shift.
std::chrono::microseconds NetworkController::monotonicNow()
{
    return NXSystemTimeInterface::current().getMonotonicTime();
}

// Needs networkMutex_ held. If the registry already has a record under this id, that one stays and
// the new one is kept just in controllerDevice_, until stampController() takes over the registry's
// version.
void NetworkController::initializeController()
{
    auto controller = UIDeviceFactory::createController(controllerId_);
    UIDeviceFactory::updateDiscoveryDetails(*controller, deps_.uiUpdater->getLastRefreshStartTime());
    controllerDevice_ = controller;
    if (!deps_.registry->containsDevice(controllerId_))
        deps_.registry->addDevice(controllerDevice_);
}

// Brings the server's own record up to the time of the current pass. Snapshots share the old
// record with readers, so it is never changed in place: a copy is stamped and replaces it in the
// registry.
void NetworkController::stampController()
{
    // The registry's version is the current one (the port resolver publishes there).
    std::shared_ptr<const UIDevice> current = deps_.registry->getDevice(controllerId_);
    if (!current)
        current = controllerDevice_;
    if (!current)
        return;
    // A version that follows the updater's pass time shows the pass's time already.
    const std::shared_ptr<const PassTimeText> passTime = deps_.uiUpdater->passTimeText();
    // Compares addresses, not texts: a record that already follows this very object needs no copy
    // and no replacement in the registry.
    if (passTime && current->passTimeFollowed() == passTime.get()) {
        controllerDevice_ = std::move(current);
        return;
    }
    auto stamped = std::make_shared<UIDevice>(*current);
    UIDeviceFactory::updateDiscoveryDetails(*stamped, deps_.uiUpdater->getLastRefreshStartTime());
    if (passTime) stamped->followPassTime(passTime);
    controllerDevice_ = stamped;
    deps_.registry->replaceDevice(controllerDevice_);
}

// Callers need not hold networkMutex_; removeDevice() and refreshConfirmedDevice() do not take it.
void NetworkController::publishDeviceListSnapshot()
{
    // Held from reading the registry to the swap. Without it, a publisher that read the registry
    // earlier could swap later and put an older list over a newer one.
    std::lock_guard publish(publishMutex_);
    auto next = std::make_shared<DeviceListSnapshot>();
    next->connected = deps_.registry->getAllDevices();
    // Nulls are dropped here so that readers of a snapshot can dereference every entry untested,
    // as refreshNetwork() and getDiscoveryProgress() do.
    std::erase(next->connected, nullptr);
    next->disconnected = deps_.registry->getDisconnectedDevicePtrs();
    std::erase(next->disconnected, nullptr);
    std::shared_ptr<const DeviceListSnapshot> published = std::move(next);
    // Taken after the lists are built, so readers wait for no more than a pointer swap. The order
    // is publishMutex_ first, then snapshotMutex_.
    std::lock_guard lock(snapshotMutex_);
    snapshot_.swap(published);
    // The previous snapshot is released after the lock (by `published`).
}

// Reads the working index, which changes during a pass, so the callers hold networkMutex_.
void NetworkController::publishStableIdIndex()
{
    // Published every pass, changed by few: the published copy stays while it is what the index holds.
    {
        std::shared_ptr<const StableIdIndex> published;
        {
            std::lock_guard lock(snapshotMutex_);
            published = stableIdSnapshot_;
        }
        // Compares the contents, outside snapshotMutex_: the local pointer keeps the published
        // index alive meanwhile, and readers are not held up by a long comparison.
        if (published && *published == *deps_.stableIdIndex) return;
    }
    auto copy = std::make_shared<const StableIdIndex>(*deps_.stableIdIndex);
    std::lock_guard lock(snapshotMutex_);
    // After the swap `copy` holds the previous index. It is declared before the lock and so is
    // released after it.
    stableIdSnapshot_.swap(copy);
}

// The returned pointer keeps its snapshot alive and unchanged, however many publications follow;
// call again to see a newer one.
std::shared_ptr<const DeviceListSnapshot> NetworkController::getDeviceListSnapshot() const
{
    std::lock_guard lock(snapshotMutex_);
    return snapshot_;
}

// The status has a mutex of its own, so a client can read RESETTING while rediscoverNetwork()
// still holds networkMutex_.
ServerStatusType NetworkController::getServerStatus() const
{
    std::lock_guard lock(statusMutex_);
    return serverStatus_;
}

void NetworkController::setServerStatus(ServerStatusType status)
{
    std::lock_guard lock(statusMutex_);
    serverStatus_ = status;
}

// Reads the registry under networkMutex_ and so waits for a running pass to end;
// getDeviceListSnapshot() is the way to a list without that wait.
std::vector<std::shared_ptr<const UIDevice>> NetworkController::getConnectedDevicePtrs() const
{
    std::vector<std::shared_ptr<const UIDevice>> devices;
    {
        std::lock_guard lock(networkMutex_);
        devices = deps_.registry->getAllDevices();
    }
    // The vector is local, so this needs no lock. copiesOf() relies on it, as it dereferences each
    // entry.
    std::erase(devices, nullptr);
    return devices;
}

std::vector<std::shared_ptr<const UIDevice>> NetworkController::getDisconnectedDevicePtrs() const
{
    std::vector<std::shared_ptr<const UIDevice>> devices;
    {
        std::lock_guard lock(networkMutex_);
        devices = deps_.registry->getDisconnectedDevicePtrs();
    }
    std::erase(devices, nullptr);
    return devices;
}

namespace {

// Published devices never change: copied without the lock.
std::vector<UIDevice> copiesOf(const std::vector<std::shared_ptr<const UIDevice>>& devices)
{
    std::vector<UIDevice> copies;
    copies.reserve(devices.size());
    for (const auto& device : devices)
        copies.push_back(*device);
    return copies;
}

} // namespace

std::vector<UIDevice> NetworkController::getConnectedDevices() const { return copiesOf(getConnectedDevicePtrs()); }

std::vector<UIDevice> NetworkController::getDisconnectedDevices() const { return copiesOf(getDisconnectedDevicePtrs()); }

// Asks the registry itself, not the snapshot, so the answer can be newer than the published lists.
// A connected device wins over a disconnected one with the same id.
std::shared_ptr<const UIDevice> NetworkController::getDevicePtr(const std::string& deviceId)
{
    if (auto connected = deps_.registry->getDevice(deviceId))
        return connected;
    // A listed disconnected device answers with its last known record.
    for (auto& device : deps_.registry->getDisconnectedDevicePtrs()) {
        if (device && device->getId() == deviceId)
            return std::move(device);
    }
    return nullptr;
}

std::shared_ptr<const UIDevice> NetworkController::getDeviceByStableId(const std::string& stableId)
{
    std::shared_ptr<const StableIdIndex> index;
    {
        std::lock_guard lock(snapshotMutex_);
        index = stableIdSnapshot_;
    }
    // The id is looked up in lower case: "AB12" and "ab12" find the same entry.
    const auto it = index->find(lowerAscii(stableId));
    if (it == index->end())
        return nullptr;
    // The index gives a device id, not a record. Asking the registry for it returns the current
    // record even when the index dates from an earlier pass.
    return deps_.registry->getDevice(it->second);
}

// Refreshes one device between passes. When the updater answers false, neither the ports nor the
// published lists are touched; otherwise the lists are published at once, without waiting for the
// next pass.
void NetworkController::refreshConfirmedDevice(const std::string& deviceId)
{
    if (!deps_.uiUpdater->refreshDevice(deviceId))
        return;
    deps_.portResolver->refreshPortValues(deviceId);
    publishDeviceListSnapshot();
}

// An unknown id publishes nothing. For a known one the lists are published right after the
// removal, so snapshot readers stop seeing the device as it was.
void NetworkController::removeDevice(const std::string& deviceId)
{
    if (!deps_.registry->containsDevice(deviceId))
        return;
    deps_.registry->removeDevice(deviceId);
    publishDeviceListSnapshot();
}

void NetworkController::invalidateCachedDeviceData(const std::string& deviceId, DeviceCacheInvalidation invalidation)
{
    deps_.registry->invalidateCachedDeviceData(deviceId, invalidation);
}

std::vector<HostNetworkInterface> NetworkController::getNetworkInterfaces() const
{
    return discoverNetworkInterfaces();
}

void NetworkController::refreshNetwork()
{
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto stage = [](const char* name, std::chrono::microseconds start) {
        const auto took = monotonicNow() - start;
        // Just stages that reach kSlowStage are logged, so a normal pass writes no timing lines.
        if (took >= kSlowStage) {
            NXLOG_WARNING()
                .kv("stage", name)
                .kv("durationMs", static_cast<int64_t>(duration_cast<milliseconds>(took).count()))
                .message("network-refresh: stage was slow");
        }
    };

    const auto waitStart = monotonicNow();
    // A unique_lock and not a lock_guard, because the save at the end releases it early. The wait
    // is timed as a stage of its own, which tells a blocked pass from a slow one.
    std::unique_lock lock(networkMutex_);
    stage("acquireNetworkOperationLock", waitStart);

    IDeviceRegistry& registry = *deps_.registry;
    registry.startDiscovery();

    auto start = monotonicNow();
    deps_.uiUpdater->processUnifiedDevices();
    stage("processUnifiedDevices", start);

    // Must come before the port update, which works from controllerDevice_: this makes it the
    // registry's current version again.
    stampController();

    start = monotonicNow();
    // An empty answer keeps the present record.
    if (auto updated = deps_.portResolver->updateControllerPorts(controllerDevice_))
        controllerDevice_ = std::move(updated);
    stage("updateControllerPorts", start);

    start = monotonicNow();
    deps_.portResolver->updateDevicesPorts();
    stage("updateDevicesPorts", start);

    // Comes after both port steps, so this publication carries their results along with the
    // updater's.
    publishDeviceListSnapshot();
    publishStableIdIndex();

    const std::vector<std::string> newIds = registry.getNewlyDiscoveredIds();
    // Held to the end of the function: the string views below point into these devices, and
    // another thread may publish a new snapshot meanwhile.
    const std::shared_ptr<const DeviceListSnapshot> lists = getDeviceListSnapshot();
    // The summary is for a change: a pass that finds the same devices connected and disconnected as the
    // one before says nothing, however long a device stays away. The ids are sorted as views of the
    // listed devices' own texts and copied only when the lists changed (every pass compares them).
    const auto sortedIds = [](const std::vector<std::shared_ptr<const UIDevice>>& devices) {
        std::vector<std::string_view> out;
        out.reserve(devices.size());
        for (const auto& device : devices)
            out.push_back(device->idView());
        // Sorted so that order does not count: "b, a" in one pass and "a, b" in the next are the
        // same list.
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto same = [](const std::vector<std::string_view>& now, const std::vector<std::string>& was) {
        // With both end iterators given, std::equal also compares lengths, so a list that is just
        // the beginning of the other does not match.
        return std::equal(now.begin(), now.end(), was.begin(), was.end());
    };
    const std::vector<std::string_view> connectedIds = sortedIds(lists->connected);
    const std::vector<std::string_view> disconnectedIds = sortedIds(lists->disconnected);
    // On the first pass lastListedIds_ is empty, so both `unchanged` and `listsChanged` are false:
    // the ids are stored below, but a summary is logged only if there are new devices.
    const bool unchanged = lastListedIds_ && same(connectedIds, lastListedIds_->first) &&
                           same(disconnectedIds, lastListedIds_->second);
    const bool listsChanged = lastListedIds_ && !unchanged;
    if (!newIds.empty() || listsChanged) {
        NXLOG_INFO().message(fmt::format("Refresh complete: {} devices ({} new), {} disconnected",
                                         lists->connected.size(), newIds.size(), lists->disconnected.size()));
    }
    if (!unchanged) {
        // Owned strings are needed here, as the views end with the snapshot they point into.
        const auto copies = [](const std::vector<std::string_view>& ids) {
            return std::vector<std::string>(ids.begin(), ids.end());
        };
        lastListedIds_.emplace(copies(connectedIds), copies(disconnectedIds));
    }

    const std::size_t count = registry.deviceCount();
    const auto now = monotonicNow();
    // The count alone would miss a swap: with 10 devices, one leaving and a new one arriving still
    // makes 10, but newIds is not empty. Storing the time restarts the settle period in
    // getDiscoveryProgress().
    if (!newIds.empty() || count != lastDeviceCount_) {
        lastDeviceCount_ = count;
        lastTopologyChangeMicros_.store(now.count());
    }

    // Without an open rig there is nothing to save to; skip instead of logging a failure every pass.
    if (!newIds.empty() && (!lastNewDevicesSave_ || now - *lastNewDevicesSave_ >= kNewDevicesSaveInterval) &&
        !activeRigId().empty()) {
        // The interval runs from the attempt, not from a success: after a failed write, the next
        // try from here needs both the interval to pass and a pass with new devices.
        lastNewDevicesSave_ = now;
        // Built under the mutex, written after it: the pass never waits for the store with it held.
        const ServerState state = buildServerState();
        // Taken under the same lock as the state, so the order of turns is the order in which
        // states were built.
        const std::uint64_t turn = takeSaveTurn();
        lock.unlock();
        writeServerState(state, SaveReason::NEW_DEVICES, turn);
    }
}

// Both guards undo themselves on every way out, also when storeChange() throws. They end in
// reverse order, endReset first and then hold, and after a true answer that is once
// rediscoverNetwork() has returned or thrown.
bool NetworkController::rediscoverNetworkAfter(const std::function<bool()>& storeChange)
{
    // The hold comes before the network mutex: it waits for a record write in progress (the store lock).
    struct Hold {
        DeviceRecordSaver* saver;
        // Without a saver there are no record writes to hold, and the guard does nothing.
        explicit Hold(DeviceRecordSaver* held) : saver(held) { if (saver) saver->holdWrites(); }
        ~Hold() { if (saver) saver->releaseWrites(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
    } hold(deviceSaver_.get());
    // The server-state saves are held the same way: one whose state was built before the registry is
    // emptied is never written after the store change (it would bring the removed rows back).
    {
        std::lock_guard saveLock(saveWriteMutex_);  // a save being written finishes first
        // A counter and not a flag, so that calls may overlap: with two in progress, the end of
        // the first leaves 1 and saves stay blocked.
        ++storeResetsInProgress_;
    }
    struct EndReset {
        NetworkController& self;
        ~EndReset() {
            std::lock_guard saveLock(self.saveWriteMutex_);
            // max() keeps the mark from moving back: with turn 9 written and a rediscovery turn of
            // 7 it stays 9.
            self.lastSaveTurnWritten_ = std::max(self.lastSaveTurnWritten_, self.rediscoveryTurn_.load());
            --self.storeResetsInProgress_;
        }
    } endReset{*this};
    // On false the registry has not been touched, and leaving the scope lets the writes go on.
    if (!storeChange())
        return false;
    rediscoverNetwork();
    return true;
}

void NetworkController::rediscoverNetwork()
{
    std::lock_guard lock(networkMutex_);
    NXLOG_INFO()
        .event("api.network.rediscover")
        .status(logstatus::Status::requested)
        .message("Starting network rediscovery - clearing all device containers");
    setServerStatus(ServerStatusType::RESETTING);
    // Taken on every way out, a failed rediscovery too: a state built before this point may hold the
    // devices a store change has just removed, and is never written after it.
    struct TakeRediscoveryTurn {
        NetworkController& self;
        // `takeTurn` is declared after `lock`, so this runs while networkMutex_ is still held and
        // no state can be built in between. If a waiting save has turn 4 and this takes 5,
        // writeServerState() drops the save because 4 < 5.
        ~TakeRediscoveryTurn() { self.rediscoveryTurn_.store(self.takeSaveTurn()); }
    } takeTurn{*this};

    managers_.pauseForReset();
    try {
        runRediscovery();
    } catch (const std::exception& e) {
        // Never leave the network paused (no device traffic) and RESETTING for good.
        try {
            // The failure may have come after the registry was emptied, so the server's own record
            // is put back if it is gone, and the lists are published as they now are.
            if (!deps_.registry->containsDevice(controllerId_))
                initializeController();
            publishDeviceListSnapshot();
        } catch (...) {
        }
        managers_.resumeAfterReset();
        setServerStatus(ServerStatusType::RUNNING);
        NXLOG_ERROR()
            .event("api.network.rediscover")
            .status(logstatus::Status::failed)
            .errorMessage(e.what())
            .message("Network rediscovery failed");
        // The inner handler has ended, so this rethrows the exception of the rediscovery itself.
        throw;
    } catch (...) {
        managers_.resumeAfterReset();
        setServerStatus(ServerStatusType::RUNNING);
        NXLOG_ERROR()
            .event("api.network.rediscover")
            .status(logstatus::Status::failed)
            .message("Network rediscovery failed");
        throw;
    }
    // Resumed before the status changes, so RUNNING is not shown while the managers are still
    // paused.
    managers_.resumeAfterReset();
    setServerStatus(ServerStatusType::RUNNING);
    NXLOG_INFO()
        .event("api.network.rediscover")
        .status(logstatus::Status::succeeded)
        .message("Network rediscovery complete");
}

// Expects networkMutex_ held and the managers paused, as rediscoverNetwork() arranges. It may
// throw halfway; the caller then resumes the managers.
void NetworkController::runRediscovery()
{
    // The registry is emptied (and a clear marks the stored rows deleted): devices that come back are
    // written again whatever they look like.
    if (deviceSaver_)
        deviceSaver_->forgetWritten();
    DeviceMacAddress::clearResolveCache();
    managers_.clearPollers();
    {
        // Held across all the clears below, so that no tick runs while one container is empty and
        // another still filled.
        TickLock tick = managers_.lockTickExecution();
        if (UnifiedDeviceManager* unified = managers_.unifiedDeviceManager())
            unified->clearAllDevices();
        deps_.registry->clearAll();
        deps_.chainResolver->clear();
    }
    // The registry was just emptied, so the server's own record is added again before the lists
    // are published.
    initializeController();
    publishDeviceListSnapshot();
    publishStableIdIndex();
}

// When the resolver answers false, nothing is saved. Otherwise the state is built under the same
// lock as the reordering, so it holds exactly that order, and the write waits until the lock is
// released.
void NetworkController::reorderDevices(const std::vector<RdmDeviceChain>& chains, const std::string& requestId)
{
    ServerState state;
    std::uint64_t turn = 0;
    {
        std::lock_guard lock(networkMutex_);
        if (!deps_.chainResolver->reorderDevices(chains, requestId))
            return;
        state = buildServerState();
        turn = takeSaveTurn();
    }
    writeServerState(state, SaveReason::USER, turn);
}

// The pointer is borrowed: the controller keeps the logger, and the constructor has made sure
// there is one.
IDeviceActivityLogger* NetworkController::getActivityLogger()
{
    return deps_.activityLogger.get();
}

// Works from the published snapshot, without networkMutex_, so clients can ask during a pass.
DiscoveryProgress NetworkController::getDiscoveryProgress() const
{
    DiscoveryProgress progress;
    const std::shared_ptr<const DeviceListSnapshot> lists = getDeviceListSnapshot();
    for (const auto& device : lists->connected) {
        const NodeType::eNodeType type = device->getNodeType().getValue();
        if (type == NodeType::eNodeType::CONTROLLER || type == NodeType::eNodeType::EXTERNAL_CONTROLLER)
            continue;
        const std::string uidText = device->getRdmUid();
        // Devices without an RDM UID, or with one that does not parse, have no fields to wait for
        // and count in neither list.
        if (uidText.empty())
            continue;
        RdmUid uid;
        if (!StringFunctions::strToRdmUid(uidText, uid))
            continue;
        const auto pending = [&](rdm::RDMParameterID pid) {
            const std::optional<bool> settled = managers_.hasRdmFieldSettled(uid, pid, std::nullopt);
            // Just a definite "not settled" is pending. No answer at all counts as not pending, so
            // a device the managers know nothing of cannot hold discovery open.
            return settled.has_value() && !*settled;
        };
        if (pending(rdm::RDMParameterID::DEVICE_INFO) || pending(rdm::RDMParameterID::DEVICE_LABEL))
            progress.identifyingDeviceIds.push_back(device->getId());
        // The lists are independent. A pending DEVICE_INFO puts the device in both, a pending
        // DEVICE_LABEL in the first alone, and a pending DEVICE_MODEL_DESCRIPTION in this one
        // alone.
        if (pending(rdm::RDMParameterID::DEVICE_INFO) || pending(rdm::RDMParameterID::DEVICE_MODEL_DESCRIPTION) ||
            pending(rdm::RDMParameterID::MANUFACTURER_LABEL))
            progress.modelUnreadDeviceIds.push_back(device->getId());
    }
    const std::chrono::microseconds sinceChange =
        monotonicNow() - std::chrono::microseconds(lastTopologyChangeMicros_.load());
    // Needs both: nobody identifying and no topology change for kSettleTime. Unread models do not
    // hold it back.
    progress.settled = progress.identifyingDeviceIds.empty() && sinceChange >= kSettleTime;
    return progress;
}

// Callers hold networkMutex_, so devices, universe map and timestamp belong together. The devices
// are copied, which lets the state be written after the lock is released.
ServerState NetworkController::buildServerState() const
{
    ServerState state;
    for (const auto& device : deps_.registry->getAllDevices()) {
        // The server's own device belongs to no rig: stored under each in turn, its row would move at
        // every rig switch, and it is never restored.
        if (device && device->getId() != controllerId_)
            state.devices.push_back(*device);
    }
    state.universeMap = deps_.chainResolver->getUniverseMap();
    state.lastUpdateTimestamp = deps_.uiUpdater->getLastUpdateTimestamp();
    return state;
}

// Call without networkMutex_ held, so that a slow store does not stop a pass. saveWriteMutex_ lets
// one write run at a time and makes the checks and the write one step.
void NetworkController::writeServerState(const ServerState& state, SaveReason reason, std::uint64_t turn)
{
    if (beforeStateWriteForTest_)
        std::exchange(beforeStateWriteForTest_, nullptr)();
    std::lock_guard lock(saveWriteMutex_);
    // Drops a state that may still hold devices a reset has removed: while a store reset is in
    // progress, or when it was built before the last rediscovery.
    if (storeResetsInProgress_ > 0 || turn < rediscoveryTurn_.load()) {
        NXLOG_DEBUG().kv("reason", saveReasonToString(reason)).message("Server state save skipped: a reset removed its devices");
        return;
    }
    // Writers can overtake each other once networkMutex_ is released. If turn 6 is written first,
    // turn 5 arrives with 5 < 6 and is dropped, so the older state does not replace the newer.
    if (turn < lastSaveTurnWritten_) {
        NXLOG_DEBUG().kv("reason", saveReasonToString(reason)).message("Server state save skipped: a newer one was written");
        return;
    }
    // Set before the write, so even a failed write keeps older states out.
    lastSaveTurnWritten_ = turn;
    if (!deps_.serverStateRepository->saveServerState(activeRigId(), state, saveReasonToString(reason))) {
        NXLOG_ERROR().message("Failed to save server state");
    }
}

void NetworkController::saveServerState(SaveReason reason)
{
    ServerState state;
    std::uint64_t turn = 0;
    {
        std::lock_guard lock(networkMutex_);
        state = buildServerState();
        turn = takeSaveTurn();
    }
    writeServerState(state, reason, turn);
}

// The window opens before the pollers resume, so their polling falls inside it.
void NetworkController::startDiscoveryWindow(std::chrono::nanoseconds duration)
{
    managers_.startDiscoveryWindow(duration, false);
    managers_.resumePollersAfterReset();
    if (managers_.isKaldorEnabled())
        managers_.refreshKaldorDevices("");
}

void NetworkController::initializeNetworkInterfaces()
{
    // The links are read before the lock is taken, so a running pass and this listing do not hold
    // each other up.
    auto interfaces = discoverNetworkInterfaces();
    std::lock_guard lock(networkMutex_);
    interfaces_ = std::move(interfaces);
}

void NetworkController::printStatus() const
{
    NXLOG_DEBUG().kv("deviceCount", static_cast<uint64_t>(deps_.registry->deviceCount())).message("NetworkController status");
}

// These references last as long as the controller, so a caller on another thread must keep it
// alive, as the manager callbacks do with their locked pointer.
IDeviceRegistry& NetworkController::registry() { return *deps_.registry; }
IUINetworkUpdater& NetworkController::uiUpdater() { return *deps_.uiUpdater; }
IProtocolErrorRegistry& NetworkController::protocolErrors() { return *protocolErrors_; }
IPortConflictRegistry& NetworkController::portConflicts() { return *portConflicts_; }

std::vector<HostNetworkInterface> discoverNetworkInterfaces()
{
    NXNetworkLinkManagerInterface* manager = NXNetworkLinkManagerInterface::instance();
    // Without a manager the result is an empty list, which the caller cannot tell from a host
    // without links; just the log shows the difference.
    if (manager == nullptr) {
        NXLOG_ERROR().message("NXNetworkLinkManagerInterface not initialized");
        return {};
    }
    std::vector<HostNetworkInterface> interfaces;
    for (NXNetworkLinkInterface* link : manager->snapshotNetworkLinks()) {
        // Links of another type than NXX86NetworkLink give null here and are left out of the list.
        const auto* host = dynamic_cast<const NXX86NetworkLink*>(link);
        if (host == nullptr)
            continue;
        interfaces.push_back(convertToApiModel(*host, manager->isNetworkLinkEnabled(link)));
    }
    return interfaces;
}

// Whether the link is enabled is passed in, because the manager answers that and not the link.
// IPv4 values are turned into text here, while the IPv6 values are handed on as the link gives
// them.
HostNetworkInterface convertToApiModel(const NXX86NetworkLink& link, bool enabled)
{
    HostNetworkInterface model;
    model.setIndex(static_cast<std::int32_t>(link.getInterfaceIndex()));
    model.setName(link.getInterfaceName());
    model.setMacAddress(link.getMacAddress().toString());
    model.setIpv4Address(StringFunctions::ipToStr(link.getIpAddress()));
    model.setIpv4NetMask(StringFunctions::ipToStr(link.getSubnetMask()));
    model.setIpv4Gateway(StringFunctions::ipToStr(link.getIpv4Gateway()));
    model.setIpv6Address(link.getIpv6Address());
    model.setIpv6NetMask(link.getIpv6SubnetMask());
    model.setIpv6Gateway(link.getIpv6Gateway());
    model.setIsEnabled(enabled);
    return model;
}
