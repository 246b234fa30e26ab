/*
 * Keeps a controller's devices in two maps, the connected ones and the known ones, and shares
 * immutable versions of them with readers. Discovery puts an id in both maps and removal takes it
 * out of the connected one only, so the disconnected list is what is known but not connected. An
 * edit copies the current version, changes the copy and swaps the pointer under the exclusive
 * lock; updateDevice and invalidateCachedDeviceData first check that the pointers they read are
 * still in place and start again if not. The RDM UID index covers connected devices only and
 * changes under the same lock as the connected map, so readers see the two agree.
 */
#include "catalogue/UIDeviceRegistry.h"

#include <algorithm>
#include <mutex>

#include "foundation/NXLogging.h"

namespace {

using NXLogging::LogLevel;
using DevicePtr = IDeviceRegistry::DevicePtr;

// The caller must hold the registry's lock. It uses find because operator[] would insert an empty
// entry for an unknown id, which a shared lock does not allow.
DevicePtr findIn(const std::unordered_map<std::string, DevicePtr>& map, const std::string& id) {
    auto it = map.find(id);
    return it == map.end() ? nullptr : it->second;
}

// Published versions are shared with readers, so the clearing is done on a private copy. Null
// gives null, which lets a caller pass an id's missing entry straight through.
DevicePtr invalidatedCopy(const DevicePtr& device, DeviceCacheInvalidation invalidation) {
    if (!device)
        return nullptr;
    auto copy = std::make_shared<UIDevice>(*device);
    UIDeviceRegistry::invalidate(*copy, invalidation);
    return copy;
}

// What a device that left the connected ones is listed with: its last known record, saying it is
// disconnected (overall and per protocol) and not identifying.
DevicePtr disconnectedCopy(const DevicePtr& device) {
    // A record that already says disconnected is returned as the same object, without a copy; its
    // per-protocol states are then left as they are.
    if (!device || device->getConnectionStatus() == "disconnected")
        return device;
    auto copy = std::make_shared<UIDevice>(*device);
    copy->setConnectionStatus("disconnected");
    copy->setIdentifying(false);
    std::vector<org::openapitools::server::model::ProtocolStatus> protocols = copy->getProtocols();
    for (auto& protocol : protocols)
        protocol.setConnectionState("disconnected");
    copy->setProtocols(protocols);
    return copy;
}

}  // namespace

// Clears more than a removal does: the last-seen and polled times, the addresses and the Kaldor
// data go too. The id and RDM UID are not touched, so the map key and the index entry still fit.
// Only for a device not yet published, since it writes in place.
void UIDeviceRegistry::invalidate(UIDevice& device, DeviceCacheInvalidation invalidation) {
    device.setConnectionStatus("disconnected");
    device.setIdentifying(false);
    device.setLastSeen(std::string{});
    device.setLastPolled(std::string{});
    // The edits are made on a local list, which reaches the device only through setProtocols
    // below.
    std::vector<org::openapitools::server::model::ProtocolStatus> protocols = device.getProtocols();
    for (auto& protocol : protocols) {
        protocol.setConnectionState("disconnected");
        protocol.unsetLastSeenTimestamp();
    }
    device.setProtocols(protocols);
    device.unsetKaldorInfo();
    device.kaldorSummary.reset();
    device.setIpConfig(std::string{});
    device.setIpAddress(std::string{});
    device.setSubnetMask(std::string{});
    device.unsetDefaultGateway();
    // Ports are held twice, as extracted and as shown to clients, and both are emptied together.
    // With LiveStateOnly both stay.
    if (invalidation == DeviceCacheInvalidation::IncludePorts) {
        device.extractedPorts.clear();
        device.setPorts({});
    }
}

bool UIDeviceRegistry::containsDevice(const std::string& id) const {
    std::shared_lock lock(mutex_);
    return connectedDevices_.count(id) != 0;
}

DevicePtr UIDeviceRegistry::getDevice(const std::string& id) const {
    std::shared_lock lock(mutex_);
    return findIn(connectedDevices_, id);
}

// When several connected devices carry the same UID, the first id in its list is the answer. An
// unknown or empty UID gives nullopt, as empty ones are never indexed.
std::optional<std::string> UIDeviceRegistry::findDeviceByRdmUid(const std::string& rdmUid) const {
    std::shared_lock lock(mutex_);
    auto it = idsByRdmUid_.find(rdmUid);
    if (it == idsByRdmUid_.end() || it->second.empty())
        return std::nullopt;
    return it->second.front();
}

std::vector<DevicePtr> UIDeviceRegistry::getAllDevices() const {
    std::shared_lock lock(mutex_);
    std::vector<DevicePtr> devices;
    devices.reserve(connectedDevices_.size());
    for (const auto& [id, device] : connectedDevices_)
        devices.push_back(device);
    return devices;
}

// The default for registries that supply only getDisconnectedDevices. That call returns a fresh
// vector, so its devices can be moved from. A registry that builds getDisconnectedDevices on this
// method must override this one, or the two would call each other without end.
std::vector<DevicePtr> IDeviceRegistry::getDisconnectedDevicePtrs() const {
    std::vector<DevicePtr> devices;
    for (UIDevice& device : getDisconnectedDevices())
        devices.push_back(std::make_shared<const UIDevice>(std::move(device)));
    return devices;
}

std::vector<DevicePtr> UIDeviceRegistry::getDisconnectedDevicePtrs() const {
    std::vector<DevicePtr> disconnected;
    std::shared_lock lock(mutex_);
    // The known count is an upper bound, reached when nothing is connected, so the vector does not
    // grow while the lock is held.
    disconnected.reserve(knownDevices_.size());
    for (const auto& [id, device] : knownDevices_) {
        if (device && connectedDevices_.count(id) == 0)
            disconnected.push_back(device);
    }
    return disconnected;
}

std::vector<UIDevice> UIDeviceRegistry::getDisconnectedDevices() const {
    const std::vector<DevicePtr> disconnected = getDisconnectedDevicePtrs();
    // Published devices never change: the copies are made without the lock.
    std::vector<UIDevice> copies;
    copies.reserve(disconnected.size());
    for (const DevicePtr& device : disconnected)
        copies.push_back(*device);
    return copies;
}

size_t UIDeviceRegistry::deviceCount() const {
    std::shared_lock lock(mutex_);
    return connectedDevices_.size();
}

// A device already connected is left as it is and the new version dropped; replaceDevice is the
// way to swap versions.
void UIDeviceRegistry::addDevice(DevicePtr device) {
    if (!device)
        return;
    // Copied because the pointer is moved into the known map below, while the id is still needed
    // for the log line.
    const std::string id = device->getId();
    // Decided under the lock and carried out of it, so that the logging can follow the release.
    enum class Outcome { AlreadyConnected, Rediscovered, New } outcome;
    {
        std::unique_lock lock(mutex_);
        if (connectedDevices_.count(id) != 0) {
            outcome = Outcome::AlreadyConnected;
        } else {
            // For example, an id that was added, removed and added again is Rediscovered, since
            // removal keeps its known entry; only after clearAll would it be New again.
            outcome = knownDevices_.count(id) != 0 ? Outcome::Rediscovered : Outcome::New;
            if (outcome == Outcome::New)
                newlyDiscoveredIds_.push_back(id);
            indexUid(device->getRdmUid(), id);
            connectedDevices_[id] = device;
            knownDevices_[id] = std::move(device);
        }
    }
    NXLogging::LogBuilder log(__FILE__, "addDevice", __LINE__);
    log.deviceId(id);
    switch (outcome) {
    case Outcome::AlreadyConnected:
        log.level(LogLevel::warning).message("Device already exists in the network state");
        break;
    case Outcome::Rediscovered:
        log.level(LogLevel::debug).message("Device was previously discovered");
        break;
    case Outcome::New:
        // One line per device: verbose, as the network updater's per-device lines (its pass counts them).
        log.level(LogLevel::verbose).message("Discovered new device");
        break;
    }
}

void UIDeviceRegistry::removeDevice(const std::string& id) {
    // The known entry stays, saying "disconnected"; the copy is made before the exclusive lock and
    // published only over the version it was made from.
    DevicePtr known;
    {
        std::shared_lock lock(mutex_);
        if (connectedDevices_.count(id) == 0)
            return;
        known = findIn(knownDevices_, id);
    }
    DevicePtr marked = disconnectedCopy(known);
    std::unique_lock lock(mutex_);
    auto it = connectedDevices_.find(id);
    if (it == connectedDevices_.end())
        return;
    // The index entry goes first, because the UID is read from the map entry erased next.
    if (it->second)
        unindexUid(it->second->getRdmUid(), id);
    connectedDevices_.erase(it);
    auto entry = knownDevices_.find(id);
    if (entry == knownDevices_.end())
        return;
    // The pointer comparison tells whether the copy is still of the current version. Publishing it
    // over a newer one would lose that writer's change.
    if (entry->second != known)
        marked = disconnectedCopy(entry->second);  // changed meanwhile: rare, marked under the lock
    entry->second = std::move(marked);
}

// A version published between the read and the swap makes the swap fail, and the loop then clears
// a copy of the newer version.
void UIDeviceRegistry::invalidateCachedDeviceData(const std::string& id, DeviceCacheInvalidation invalidation) {
    for (;;) {
        DevicePtr connected;
        DevicePtr known;
        {
            std::shared_lock lock(mutex_);
            connected = findIn(connectedDevices_, id);
            known = findIn(knownDevices_, id);
        }
        if (!connected && !known)
            return;
        // One object in both maps is invalidated once and stays shared by both.
        DevicePtr nextConnected = invalidatedCopy(connected, invalidation);
        DevicePtr nextKnown = known == connected ? nextConnected : invalidatedCopy(known, invalidation);
        if (publishIfUnchanged(id, connected, known, nextConnected, nextKnown))
            return;
    }
}

void UIDeviceRegistry::clearAll() {
    std::unique_lock lock(mutex_);
    connectedDevices_.clear();
    knownDevices_.clear();
    newlyDiscoveredIds_.clear();
    idsByRdmUid_.clear();
}

// Only the list of new ids starts again. Known devices stay, so one found again in the next
// discovery is not reported as new.
void UIDeviceRegistry::startDiscovery() {
    std::unique_lock lock(mutex_);
    newlyDiscoveredIds_.clear();
}

// Must be asked before addDevice, which makes the id known and the answer false.
bool UIDeviceRegistry::isFirstDiscovery(const std::string& id) const {
    std::shared_lock lock(mutex_);
    return knownDevices_.count(id) == 0;
}

std::vector<std::string> UIDeviceRegistry::getNewlyDiscoveredIds() const {
    std::shared_lock lock(mutex_);
    return newlyDiscoveredIds_;
}

// Replaces whatever version is there without comparing, and never creates an entry: an id in
// neither map gives false.
bool UIDeviceRegistry::replaceDevice(DevicePtr device) {
    if (!device)
        return false;
    const std::string id = device->getId();
    std::unique_lock lock(mutex_);
    bool replaced = false;
    if (auto it = connectedDevices_.find(id); it != connectedDevices_.end()) {
        if (it->second)
            reindexUid(it->second->getRdmUid(), device->getRdmUid(), id);
        else
            indexUid(device->getRdmUid(), id);
        it->second = device;
        replaced = true;
    }
    if (auto it = knownDevices_.find(id); it != knownDevices_.end()) {
        it->second = device;
        replaced = true;
    }
    return replaced;
}

// For a caller that built its version from `expected`. If version 2 was published after the caller
// read version 1, a version 3 made from version 1 is refused and nothing changes.
bool UIDeviceRegistry::replaceDeviceIfCurrent(const DevicePtr& expected, DevicePtr device) {
    if (!device || !expected)
        return false;
    const std::string& id = device->idView();
    std::unique_lock lock(mutex_);
    auto c = connectedDevices_.find(id);
    if (c == connectedDevices_.end() || c->second != expected)
        return false;
    // A version marked as differing from the one it replaces in its times only keeps that one's UID.
    if (!device->differsOnlyInTimesOrProtocolTimesFrom(expected.get()))
        reindexUid(expected->getRdmUid(), device->getRdmUid(), id);
    c->second = device;
    if (auto k = knownDevices_.find(id); k != knownDevices_.end())
        k->second = device;
    return true;
}

// The UID is not indexed here, as the device is not connected; addDevice indexes it when it is
// found.
void UIDeviceRegistry::restoreDisconnectedDevice(const DevicePtr& device) {
    if (!device || device->getId().empty())
        return;
    DevicePtr restored = invalidatedCopy(device, DeviceCacheInvalidation::LiveStateOnly);
    const std::string id = restored->getId();
    std::unique_lock lock(mutex_);
    knownDevices_[id] = std::move(restored);
}

// `change` may run more than once, each time on a new copy of the then current version, so it
// should have no effects that cannot be repeated.
bool UIDeviceRegistry::updateDevice(const std::string& id, const std::function<void(UIDevice&)>& change) {
    for (;;) {
        DevicePtr connected;
        DevicePtr known;
        {
            std::shared_lock lock(mutex_);
            connected = findIn(connectedDevices_, id);
            known = findIn(knownDevices_, id);
        }
        // When the two entries hold different versions, the connected one is the base and its
        // edited copy replaces both.
        const DevicePtr& current = connected ? connected : known;
        if (!current)
            return false;
        auto next = std::make_shared<UIDevice>(*current);
        change(*next);
        next->setId(id);  // the entry's key stays the device's id
        const DevicePtr published = std::move(next);
        if (publishIfUnchanged(id, connected, known, connected ? published : nullptr, known ? published : nullptr))
            return true;
    }
}

bool UIDeviceRegistry::publishIfUnchanged(const std::string& id, const DevicePtr& connected, const DevicePtr& known,
                                          const DevicePtr& nextConnected, const DevicePtr& nextKnown) {
    std::unique_lock lock(mutex_);
    auto c = connectedDevices_.find(id);
    auto k = knownDevices_.find(id);
    // A missing entry counts as null, so an id added or removed since the read also fails the
    // check. The caller still holds the old pointers, so their addresses cannot have been reused
    // for a newer version.
    if ((c == connectedDevices_.end() ? nullptr : c->second) != connected ||
        (k == knownDevices_.end() ? nullptr : k->second) != known)
        return false;
    if (c != connectedDevices_.end()) {
        reindexUid(connected->getRdmUid(), nextConnected->getRdmUid(), id);
        c->second = nextConnected;
    }
    if (k != knownDevices_.end())
        k->second = nextKnown;
    return true;
}

// Devices without an RDM UID are not indexed: they would share one bucket, searched at every republish.
void UIDeviceRegistry::indexUid(const std::string& rdmUid, const std::string& id) {
    if (rdmUid.empty())
        return;
    idsByRdmUid_[rdmUid].push_back(id);
}

// With ids [a, b] under one UID, reindexing a under the same UID removes and appends it, giving
// [b, a]; a lone [a] is left untouched.
void UIDeviceRegistry::reindexUid(const std::string& from, const std::string& to, const std::string& id) {
    // A device alone under its unchanged UID stays where it is (the usual republication).
    if (from == to && !from.empty()) {
        if (auto it = idsByRdmUid_.find(from);
            it != idsByRdmUid_.end() && it->second.size() == 1 && it->second.front() == id)
            return;
    }
    unindexUid(from, id);
    indexUid(to, id);
}

void UIDeviceRegistry::unindexUid(const std::string& rdmUid, const std::string& id) {
    if (rdmUid.empty())
        return;
    auto it = idsByRdmUid_.find(rdmUid);
    if (it == idsByRdmUid_.end())
        return;
    auto& ids = it->second;
    if (auto pos = std::find(ids.begin(), ids.end(), id); pos != ids.end())
        ids.erase(pos);
    // Dropping the emptied list keeps the index from growing with every UID ever seen.
    if (ids.empty())
        idsByRdmUid_.erase(it);
}
