/*
 * Stores the unified devices, finds them by UUID, RDM UID, IP or CID, and keeps the links between
 * them (port targets, parents, cached children) consistent as devices come and go. Adding a device
 * checks for duplicates, stores it and records its links in link books; removing one reads those
 * books to clear just the entries that refer to it, then takes it out of the indices and finally
 * out of the list. One mutex guards all this and is taken again by nested calls on the same
 * thread, so it has to be recursive. Protocol managers are called from a copy of the registry
 * after the guard has ended. The status report walks the same links, starting at the root device.
 */
#include "devicemodel/UnifiedDeviceManager.h"

#include <algorithm>
#include <map>

#include "foundation/NXConfig.h"
#include "foundation/NXLogging.h"

namespace {

using NXLogging::LogLevel;

// Walks and the topology tree stop descending below this depth (real topologies are root, node or
// gateway, RDM device), and never into a device already on the current path, so that a cycle of port
// targets cannot exhaust the stack.
constexpr int kMaxTopologyDepth = 32;

// The default argument is evaluated at the call, so the log names the caller's place and not this
// helper.
void managerLogLine(LogLevel level, const std::string& text,
             std::source_location where = std::source_location::current()) {
    if (NXLogging::isEnabled(level))
        NXLogging::logPlain(level, text, where);
}

// The depth limit keeps the path short, so a linear search is enough.
bool onPath(const std::vector<const UnifiedDevice*>& path, const UnifiedDevice* device) {
    return std::find(path.begin(), path.end(), device) != path.end();
}

// A text longer than the width comes back uncut.
std::string padRight(const std::string& text, size_t width) {
    std::string padded = text;
    if (padded.size() < width)
        padded.append(width - padded.size(), ' ');
    return padded;
}

}  // namespace

// A setting below 1 means the default: 0 and -5 both give kDefaultMaxDevices, while 1 is taken as
// it is. The test also keeps a negative number from turning into a huge limit in the cast to
// size_t.
size_t UnifiedDeviceManager::configuredMaxDevices() {
    const int configured = NXConfig::instance()->ivalue("protocols.max_unified_devices", kDefaultMaxDevices);
    return configured < 1 ? size_t(kDefaultMaxDevices) : size_t(configured);
}

UnifiedDeviceManager::UnifiedDeviceManager(size_t maxDevices) : maxDevices_(maxDevices) {
    // The root device does not pass through addDevice, so it gets its manager here. Without it
    // noteLink, noteParentLink and relinkLater would ignore the root, as they compare this
    // pointer.
    rootDevice_.links_.manager = this;
}

UnifiedDeviceManager::~UnifiedDeviceManager() = default;

// --- Protocol managers

void UnifiedDeviceManager::registerProtocolManager(IProtocolManager* manager) {
    if (!manager)
        return;
    std::lock_guard guard(mutex_);
    registry_.registerManager(manager);
}

void UnifiedDeviceManager::checkDevicesForTimeouts(std::chrono::microseconds now) {
    // The managers are called without this lock (they remove devices, taking it themselves), from a copy
    // of the registry read under it: registerProtocolManager writes the registry under the lock.
    ProtocolManagerRegistry managers;
    {
        std::lock_guard guard(mutex_);
        managers = registry_;
    }
    managers.removeTimeoutedDevices(now);
}

// --- Devices

UnifiedDevice& UnifiedDeviceManager::getRootDevice() {
    std::lock_guard guard(mutex_);
    return rootDevice_;
}

bool UnifiedDeviceManager::addDevice(UnifiedDevice device) {
    std::lock_guard guard(mutex_);
    const UnifiedDeviceId& id = device.getId();

    // All checks come before the first change, so a refused device leaves the model as it was. An
    // empty UUID is not a duplicate: any number of devices without one may be stored, up to the
    // limit.
    if (id.hasValidUuid() && uuidIndex_.first(id.getUuid())) {
        managerLogLine(LogLevel::debug, "Trying to add device with existing UUID " + uuidText(id.getUuid()));
        return false;
    }
    if (id.hasValidIp() && !id.hasValidCid() && ipIndex_.first(id.getIp())) {
        managerLogLine(LogLevel::debug, "Trying to add device with existing IP " + id.getIp().toString());
        return false;
    }
    if (id.hasValidRdmUid() && rdmIndex_.first(id.getRdmUid())) {
        managerLogLine(LogLevel::debug, "Trying to add device with existing RDM UID " + id.getRdmUid().toString());
        return false;
    }
    if (id.hasValidCid() && findDeviceByCid(id.getCid())) {
        managerLogLine(LogLevel::debug, "Trying to add device with existing CID " + id.getCid().toString());
        return false;
    }
    if (devices_.size() >= maxDevices_) {
        // One warning for each time the limit is reached: the flag stays set through further
        // refusals until a removal brings the count below the limit or everything is cleared.
        if (!capReported_) {
            capReported_ = true;
            NXLOG_WARNING()
                .event("devicemodel.device_limit_reached")
                .kv("limit", maxDevices_)
                .kv("refused", id)
                .message("Unified device limit reached; further devices are not recorded");
        }
        return false;
    }

    // One line per device the network lists: verbose, so a venue coming up keeps the default log small.
    managerLogLine(LogLevel::verbose, "Adding new UnifiedDevice with ID " + id.toString());
    UnifiedDevice& stored = devices_.emplace_back(std::move(device));
    // The map leads from the address of a device to its place in the list, so erasing needs no
    // search. Indices and links hold the same raw address, so devices_ must not move its elements
    // when it grows or shrinks. The entry has to exist before relinkLocked runs, because isLinked
    // answers from it.
    positions_[&stored] = std::prev(devices_.end());
    // The copy's port entries named the caller's object as their owner.
    stored.adoptPorts();
    stored.links_.manager = this;
    relinkLocked(&stored);

    // Read from the stored device, since id refers to the parameter, which has been moved from.
    const UnifiedDeviceId& storedId = stored.getId();
    // Inserted even when empty, so devices without UUID share the empty key; the other three
    // indices leave out an empty address.
    uuidIndex_.insert(storedId.getUuid(), &stored);
    if (storedId.hasValidRdmUid())
        rdmIndex_.insert(storedId.getRdmUid(), &stored);
    if (storedId.hasValidIp())
        ipIndex_.insert(storedId.getIp(), &stored);
    if (storedId.hasValidCid())
        cidIndex_.insert(storedId.getCid(), &stored);
    noteDeviceChanged();
    return true;
}

// --- Reverse links

namespace {

// Adds an entry's position to a hint list once; true when it was new.
template <class Iterator>
bool addHint(std::vector<Iterator>& entries, Iterator entry) {
    if (std::find(entries.begin(), entries.end(), entry) != entries.end())
        return false;
    entries.push_back(entry);
    return true;
}

}  // namespace

// Compares and looks up the address without reading through it, so it may be asked about a pointer
// whose device has gone. Code below relies on this and asks before it dereferences a remembered
// pointer. The root counts as linked although it has no entry in positions_.
bool UnifiedDeviceManager::isLinked(const UnifiedDevice* device) const {
    std::lock_guard guard(mutex_);
    return device && (device == &rootDevice_ || positions_.contains(device));
}

// Records one port entry in the holder's book, under its target pointer, its target UUID, or both.
// If an entry names UUID U while no such device is stored and its pointer is null, it goes to
// portsByUuid[U] and the holder to uuidHolders_[U]. When a device with U is stored later and then
// removed, unlinkByLinksLocked still finds the entry that way.
bool UnifiedDeviceManager::hintEntryLocked(UnifiedDevice* holder, UnifiedDevice::PortsMap::iterator entry) {
    UnifiedDevice::LinkBook& book = holder->links_;
    const UnifiedDevice::PortInformation& info = entry->second;
    UnifiedDevice* target = info.targetDevice;
    const UUIDv4 targetUuid = info.target.getUuid();
    const UUIDv4* uuid = info.target.hasValidUuid() ? &targetUuid : nullptr;
    bool added = false;
    if (target) {
        added |= addHint(book.portsByTarget[target], entry);
        if (isLinked(target)) {
            addLinkedFromLocked(target, holder);
            // A UUID that is the stored target's own needs no hint of its own: no other device can
            // have it while the target is stored, and reassignUuid rewrites it with the target's.
            if (uuid && *uuid == target->getId().getUuid())
                uuid = nullptr;
        }
    }
    if (uuid) {
        added |= addHint(book.portsByUuid[*uuid], entry);
        uuidHolders_[*uuid].insert(holder);
    }
    // An entry that is new in both lists counts once. Hinting the same unchanged entry again adds
    // nothing and returns false, which lets noteLink stop early.
    if (added)
        ++book.hintCount;
    return added;
}

void UnifiedDeviceManager::addLinkedFromLocked(UnifiedDevice* target, UnifiedDevice* holder) {
    UnifiedDevice::LinkBook& book = target->links_;
    // The back links are checked only when they have grown well past the last check. With
    // linkedFromChecked at 0 the 65th holder starts the first check; if 50 survive it, the next
    // one starts at 165, above 2 * 50 + 64.
    if (!book.linkedFrom.insert(holder).second || book.linkedFrom.size() <= 2 * book.linkedFromChecked + 64)
        return;
    // Drop devices that have gone or no longer link here (amortised: the set has doubled since).
    const UnifiedDeviceId& id = target->getId();
    std::erase_if(book.linkedFrom, [&](UnifiedDevice* from) {
        // Has to be the first test: a holder that has gone must not be read by the tests below.
        if (!isLinked(from))
            return true;
        // A holder waiting in relinkPending_ is kept whatever its book says, because that book may
        // not show its present links yet.
        if (from->parent_ == target || from->links_.portsByTarget.contains(target) ||
            from->links_.cacheOf.contains(target) || relinkPending_.contains(from))
            return false;
        return !(id.hasValidUuid() && from->links_.portsByUuid.contains(id.getUuid()));
    });
    book.linkedFromChecked = book.linkedFrom.size();
}

void UnifiedDeviceManager::noteLink(UnifiedDevice* holder, UnifiedDevice::PortsMap::iterator entry) {
    std::lock_guard guard(mutex_);
    // Hints are kept only for devices that belong to this manager; a change to another device
    // object is ignored.
    if (holder->links_.manager != this)
        return;
    if (!hintEntryLocked(holder, entry))
        return;
    // Hints are never dropped one by one; re-read the device once they outnumber its entries well.
    if (holder->links_.hintCount > 2 * holder->ports_.size() + 64)
        relinkLocked(holder);
}

void UnifiedDeviceManager::noteParentLink(UnifiedDevice* child) {
    std::lock_guard guard(mutex_);
    if (child->links_.manager != this)
        return;
    // The parent is checked by address first, since addLinkedFromLocked reads and writes its book.
    if (UnifiedDevice* parent = child->parent_; parent && parent != child && isLinked(parent))
        addLinkedFromLocked(parent, child);
}

// Only marks the device. The work is done by flushRelinksLocked before a removal reads the books,
// so several changes in between cost one re-read.
void UnifiedDeviceManager::relinkLater(UnifiedDevice* holder) {
    std::lock_guard guard(mutex_);
    if (holder->links_.manager == this)
        relinkPending_.insert(holder);
}

// Takes back what the holder has recorded elsewhere: itself in the linkedFrom sets of its targets,
// cached children and parent, and in uuidHolders_. It works from the old book and the current
// parent_, so it must run before either is cleared.
void UnifiedDeviceManager::forgetOutgoingLinksLocked(UnifiedDevice* holder) {
    UnifiedDevice::LinkBook& book = holder->links_;
    for (const auto& [target, entries] : book.portsByTarget) {
        if (target != holder && isLinked(target))
            target->links_.linkedFrom.erase(holder);
    }
    for (const auto& [child, entries] : book.cacheOf) {
        if (child != holder && isLinked(child))
            child->links_.linkedFrom.erase(holder);
    }
    for (const auto& [uuid, entries] : book.portsByUuid) {
        if (auto it = uuidHolders_.find(uuid); it != uuidHolders_.end()) {
            it->second.erase(holder);
            // Without this the map would keep a key for UUIDs that no holder targets any more.
            if (it->second.empty())
                uuidHolders_.erase(it);
        }
    }
    if (UnifiedDevice* parent = holder->parent_; parent && parent != holder && isLinked(parent))
        parent->links_.linkedFrom.erase(holder);
    // cacheOf is not cleared here; relinkLocked does that itself before it fills it again from
    // children_.
    book.portsByTarget.clear();
    book.portsByUuid.clear();
    book.hintCount = 0;
}

// Builds the holder's book anew from its ports, cached children and parent, after the old back
// links have been withdrawn; a link that no longer exists thus leaves no trace. The book holds
// iterators into ports_ and children_, so an iterator to an erased entry must not stay in it.
void UnifiedDeviceManager::relinkLocked(UnifiedDevice* holder) {
    forgetOutgoingLinksLocked(holder);
    for (auto it = holder->ports_.begin(); it != holder->ports_.end(); ++it)
        hintEntryLocked(holder, it);
    UnifiedDevice::LinkBook& book = holder->links_;
    book.cacheOf.clear();
    for (auto it = holder->children_.begin(); it != holder->children_.end(); ++it) {
        book.cacheOf[it->second].push_back(it);
        // A cached child may be null or gone; isLinked is false for both, and no back link is
        // written.
        if (it->second != holder && isLinked(it->second))
            addLinkedFromLocked(it->second, holder);
    }
    if (UnifiedDevice* parent = holder->parent_; parent && parent != holder && isLinked(parent))
        addLinkedFromLocked(parent, holder);
    relinkPending_.erase(holder);
}

void UnifiedDeviceManager::flushRelinksLocked() {
    // Starts from begin() each time because relinkLocked erases from the same set, which could
    // invalidate an iterator kept across the call. The holder may have gone since it was marked,
    // hence the test before it is read.
    while (!relinkPending_.empty()) {
        UnifiedDevice* holder = *relinkPending_.begin();
        relinkPending_.erase(relinkPending_.begin());
        if (isLinked(holder))
            relinkLocked(holder);
    }
}

// Removes the links to and from a stored device by visiting only the devices that may refer to it.
// It collects these holders, clears their port entries, cached children and parent pointer, and
// then withdraws the device's own links. The device itself stays in the list and the indices,
// which the callers deal with afterwards.
void UnifiedDeviceManager::unlinkByLinksLocked(UnifiedDevice* parent, UnifiedDevice* device) {
    // Comes first because the books of marked devices may be out of date, and links missing from
    // them would survive the removal.
    flushRelinksLocked();
    // A parent that is not stored here keeps no links: ask it directly.
    if (parent && !isLinked(parent))
        parent->removeChild(device);

    // Every device that may link to this one: by pointer or parent (its own book), by target UUID (here).
    // An empty UUID is no link: entries of other devices without UUID are left alone.
    const UnifiedDeviceId& id = device->getId();
    const bool hasUuid = id.hasValidUuid();
    const UUIDv4 uuid = id.getUuid();
    // A copy, since the uuidHolders_ set is erased below and linkedFrom is cleared at the end.
    std::vector<UnifiedDevice*> holders(device->links_.linkedFrom.begin(), device->links_.linkedFrom.end());
    if (hasUuid) {
        if (auto it = uuidHolders_.find(uuid); it != uuidHolders_.end()) {
            holders.insert(holders.end(), it->second.begin(), it->second.end());
            uuidHolders_.erase(it);
            // A holder can be in both sources, for example with one port that points at the device
            // and another that knows only its UUID. Sorting brings the two together so that unique
            // drops one.
            std::sort(holders.begin(), holders.end());
            holders.erase(std::unique(holders.begin(), holders.end()), holders.end());
        }
    }

    for (UnifiedDevice* holder : holders) {
        // linkedFrom is pruned only now and then, so it can name devices that have gone.
        if (!isLinked(holder))
            continue;
        UnifiedDevice::LinkBook& book = holder->links_;
        auto clearEntries = [&](const std::vector<UnifiedDevice::PortsMap::iterator>& entries) {
            for (auto entry : entries) {
                UnifiedDevice::PortInformation& info = entry->second;
                // A hint says only that the entry once pointed here, so the entry is asked again.
                // If port 1 was hinted for device A and later set to B, removing A finds the old
                // hint, sees B and leaves the port alone.
                if ((hasUuid && info.target.getUuid() == uuid) || info.targetDevice == device) {
                    info.setTargetDevice(nullptr);
                    holder->noteEntryEmptied(entry);
                }
            }
        };
        if (auto it = book.portsByTarget.find(device); it != book.portsByTarget.end()) {
            clearEntries(it->second);
            book.portsByTarget.erase(it);
        }
        if (hasUuid) {
            if (auto it = book.portsByUuid.find(uuid); it != book.portsByUuid.end()) {
                clearEntries(it->second);
                book.portsByUuid.erase(it);
            }
        }
        // The cached entries are erased by position, and the list of their iterators goes with
        // them, as it would otherwise hold invalid ones.
        if (auto it = book.cacheOf.find(device); it != book.cacheOf.end()) {
            for (auto entry : it->second)
                holder->children_.erase(entry);
            book.cacheOf.erase(it);
        }
        if (holder->parent_ == device)
            holder->parent_ = nullptr;
    }

    // Must come before parent_ is reset: it uses parent_ to take the device out of the parent's
    // linkedFrom set.
    forgetOutgoingLinksLocked(device);
    device->links_.linkedFrom.clear();
    device->links_.linkedFromChecked = 0;
    device->parent_ = nullptr;
    relinkPending_.erase(device);
}

// The way for a device that has no entry in positions_, such as the root. No book is consulted:
// the root and all stored devices are searched, so the cost grows with the total number of port
// entries.
void UnifiedDeviceManager::unlinkByScanLocked(UnifiedDevice* parent, UnifiedDevice* device) {
    if (UnifiedDevice* owner = parent ? parent : device->getParent())
        owner->removeChild(device);

    // Every port entry that targets the device, by UUID or by its cached pointer. (An entry without a
    // cached pointer resolves by its target UUID, so the UUID test covers it; no look-up is needed.) An
    // empty UUID is no link: entries of other devices without UUID are left alone.
    const UnifiedDeviceId& id = device->getId();
    auto clearTargets = [&](UnifiedDevice& holder) {
        for (auto& [port, info] : holder.portsForUpdate()) {
            const bool byUuid = id.hasValidUuid() && info.getTarget().getUuid() == id.getUuid();
            if (byUuid || info.targetDevice == device)
                info.setTargetDevice(nullptr);
        }
        holder.forgetCachedChild(device);
    };
    clearTargets(rootDevice_);
    for (UnifiedDevice& stored : devices_)
        clearTargets(stored);

    for (UnifiedDevice& stored : devices_) {
        if (stored.getParent() == device)
            stored.setParent(nullptr);
    }
    if (rootDevice_.getParent() == device)
        rootDevice_.setParent(nullptr);
    device->setParent(nullptr);
}

// Has to run while the device still exists; an index entry left behind would hand out a pointer to
// an erased device.
void UnifiedDeviceManager::unindexDeviceLocked(const UnifiedDevice* device) {
    uuidIndex_.eraseDevice(device);
    rdmIndex_.eraseDevice(device);
    ipIndex_.eraseDevice(device);
    cidIndex_.eraseDevice(device);
}

// Ends the life of the device, so links and indices must be cleared before. It returns false for a
// device that is not stored here, the root included.
bool UnifiedDeviceManager::eraseStoredDeviceLocked(const UnifiedDevice* device) {
    const auto position = positions_.find(device);
    if (position == positions_.end())
        return false;
    devices_.erase(position->second);
    positions_.erase(position);
    noteDeviceChanged();
    // With a limit of 100, going from 100 to 99 devices lets the next refusal warn again.
    if (devices_.size() < maxDevices_)
        capReported_ = false;
    return true;
}

void UnifiedDeviceManager::removeStoredDeviceLocked(UnifiedDevice* parent, UnifiedDevice* device) {
    // positions_ is asked directly and not isLinked, because the root counts as linked but is to
    // take the scan.
    if (positions_.contains(device))
        unlinkByLinksLocked(parent, device);
    else
        unlinkByScanLocked(parent, device);
    unindexDeviceLocked(device);
}

// The result tells whether a stored device was erased. For a device that is not stored, links to
// it are still cleared, yet the result is false.
bool UnifiedDeviceManager::deleteDevice(UnifiedDevice* parent, UnifiedDevice* device) {
    std::lock_guard guard(mutex_);
    if (!device)
        return false;
    removeStoredDeviceLocked(parent, device);
    return eraseStoredDeviceLocked(device);
}

bool UnifiedDeviceManager::removeDeviceByIp(const IPv4& ip) {
    std::lock_guard guard(mutex_);
    // Several devices can share an IP. One call removes one of them, the one the index yields
    // first.
    UnifiedDevice* device = ipIndex_.first(ip);
    if (!device)
        return false;
    // Unlinked like deleteDevice, so that no parent, target or child link is left pointing at it.
    removeStoredDeviceLocked(nullptr, device);
    return eraseStoredDeviceLocked(device);
}

// Changes the index only, not the address in the device's id. With a new IP that can be indexed
// the result is true; otherwise it tells whether an entry under the old IP was taken out.
bool UnifiedDeviceManager::updateDeviceIpIndex(UnifiedDevice* device, const IPv4& oldIp, const IPv4& newIp) {
    std::lock_guard guard(mutex_);
    if (!device)
        return false;
    bool result = false;
    if (oldIp.value != 0)
        result = ipIndex_.eraseEntry(oldIp, device);
    if (newIp.value == 0 || !device->supportsIpIndexing())
        return result;
    // Erased before it is inserted, so repeating the call with the same IP does not leave the
    // device listed twice.
    ipIndex_.eraseEntry(newIp, device);
    ipIndex_.insert(newIp, device);
    return true;
}

bool UnifiedDeviceManager::updateDeviceRdmIndex(UnifiedDevice* device, const RdmUid& oldUid, const RdmUid& newUid) {
    std::lock_guard guard(mutex_);
    if (!device)
        return false;
    if (!oldUid.isEmpty())
        rdmIndex_.eraseEntry(oldUid, device);
    // Unlike the IP version, taking out the old UID alone returns false: true means that the
    // device is now listed under a new one.
    if (newUid.isEmpty())
        return false;
    rdmIndex_.eraseEntry(newUid, device);
    rdmIndex_.insert(newUid, device);
    return true;
}

bool UnifiedDeviceManager::updateDeviceCidIndex(UnifiedDevice* device, const AcnCid& oldCid, const AcnCid& newCid) {
    std::lock_guard guard(mutex_);
    if (!device)
        return false;
    if (oldCid.isValid())
        cidIndex_.eraseEntry(oldCid, device);
    // An invalid new CID leaves the device out of this index, and the result is false even if the
    // old entry was removed.
    if (!newCid.isValid())
        return false;
    cidIndex_.eraseEntry(newCid, device);
    cidIndex_.insert(newCid, device);
    return true;
}

bool UnifiedDeviceManager::reassignUuid(const UUIDv4& oldUuid, const UUIDv4& newUuid) {
    ProtocolManagerRegistry managers;
    {
        std::lock_guard guard(mutex_);
        // Tested first, so equal UUIDs succeed without a look-up, even when no device has them,
        // and the managers are not told.
        if (oldUuid == newUuid)
            return true;
        // Every device without UUID shares the empty key, and every empty port entry has the empty target:
        // moving from or to it would unindex other devices or link every empty port.
        if (!isValidUuid(oldUuid) || !isValidUuid(newUuid)) {
            managerLogLine(LogLevel::warning, "reassignUuid: invalid UUID " + uuidText(isValidUuid(oldUuid) ? newUuid : oldUuid));
            return false;
        }
        UnifiedDevice* device = uuidIndex_.first(oldUuid);
        if (!device) {
            managerLogLine(LogLevel::warning, "reassignUuid: no device with UUID " + uuidText(oldUuid));
            return false;
        }
        if (uuidIndex_.first(newUuid)) {
            managerLogLine(LogLevel::warning, "reassignUuid: UUID " + uuidText(newUuid) + " is already taken");
            return false;
        }
        // The whole key can go, because addDevice and the test above do not let a second device
        // take a valid UUID that is in use.
        uuidIndex_.eraseKey(oldUuid);
        device->setUuid(newUuid);
        uuidIndex_.insert(newUuid, device);

        // Port entries name their target by UUID. An entry left with the old one would find no
        // device, and walkByPortsLocked would log it as missing.
        size_t rewritten = rootDevice_.retargetPorts(oldUuid, newUuid);
        for (UnifiedDevice& stored : devices_)
            rewritten += stored.retargetPorts(oldUuid, newUuid);

        managerLogLine(LogLevel::info, "reassignUuid: " + uuidText(oldUuid) + " -> " + uuidText(newUuid) + " (" +
                                    std::to_string(rewritten) + " port targets rewritten)");
        // Copied only on success, as the failing paths have returned by now and notify nobody.
        managers = registry_;
    }
    // The managers that remember devices by UUID follow the new one; without this lock, as for timeouts.
    managers.deviceUuidReassigned(oldUuid, newUuid);
    return true;
}

// The lock covers the look-up alone. The returned pointer is good only until the device is deleted
// or all devices are cleared, which also holds for the three look-ups below.
UnifiedDevice* UnifiedDeviceManager::findDeviceByUuid(const UUIDv4& uuid) const {
    std::lock_guard guard(mutex_);
    return uuidIndex_.first(uuid);
}

UnifiedDevice* UnifiedDeviceManager::findDeviceByRdmUid(const RdmUid& uid) const {
    std::lock_guard guard(mutex_);
    return rdmIndex_.first(uid);
}

UnifiedDevice* UnifiedDeviceManager::findDeviceByIp(const IPv4& ip) const {
    std::lock_guard guard(mutex_);
    return ipIndex_.first(ip);
}

UnifiedDevice* UnifiedDeviceManager::findDeviceByCid(const AcnCid& cid) const {
    std::lock_guard guard(mutex_);
    return cidIndex_.first(cid);
}

// Only the UUID of the id is used; its addresses play no part in the look-up.
UnifiedDevice* UnifiedDeviceManager::getParentForDevice(UnifiedDeviceId id) const {
    std::lock_guard guard(mutex_);
    const UnifiedDevice* device = uuidIndex_.first(id.getUuid());
    return device ? device->getParent() : nullptr;
}

// The map is a copy, but the pointers in it lead to the stored devices and last no longer than
// these.
UnifiedDeviceManager::ChildrenMap UnifiedDeviceManager::getChildrenForDevice(UnifiedDeviceId id) const {
    std::lock_guard guard(mutex_);
    const UnifiedDevice* device = uuidIndex_.first(id.getUuid());
    return device ? device->getChildren() : ChildrenMap();
}

std::vector<UnifiedDevice> UnifiedDeviceManager::getAllDevices() const {
    std::lock_guard guard(mutex_);
    return std::vector<UnifiedDevice>(devices_.begin(), devices_.end());
}

size_t UnifiedDeviceManager::getDeviceCount() const {
    std::lock_guard guard(mutex_);
    return devices_.size();
}

// The visitor runs under the lock, so a slow one holds up other threads. It may call look-ups of
// this manager, but it must not remove the device it is given, since the loop still stands on it.
// Returning false ends the visit.
void UnifiedDeviceManager::visitDevices(const std::function<bool(const UnifiedDevice&)>& visitor) const {
    std::lock_guard guard(mutex_);
    for (const UnifiedDevice& device : devices_) {
        if (!visitor(device))
            break;
    }
}

UnifiedDeviceManager::UuidIndex UnifiedDeviceManager::getUuidDevices() const {
    std::lock_guard guard(mutex_);
    return uuidIndex_.entries();
}

UnifiedDeviceManager::RdmIndex UnifiedDeviceManager::getRdmDevices() const {
    std::lock_guard guard(mutex_);
    return rdmIndex_.entries();
}

UnifiedDeviceManager::IpIndex UnifiedDeviceManager::getIpDevices() const {
    std::lock_guard guard(mutex_);
    return ipIndex_.entries();
}

UnifiedDeviceManager::CidIndex UnifiedDeviceManager::getCidDevices() const {
    std::lock_guard guard(mutex_);
    return cidIndex_.entries();
}

void UnifiedDeviceManager::clearAllDevices() {
    ProtocolManagerRegistry managers;
    {
        std::lock_guard guard(mutex_);
        managers = registry_;
        // The indices, positions_, uuidHolders_ and relinkPending_ hold raw pointers to stored
        // devices. They are emptied under the same lock as the list, so no other thread can look
        // up a device that has gone.
        uuidIndex_.clear();
        rdmIndex_.clear();
        ipIndex_.clear();
        cidIndex_.clear();
        devices_.clear();
        positions_.clear();
        uuidHolders_.clear();
        relinkPending_.clear();
        rootDevice_.clearChildren();
        // The root's book: nothing is stored that it or its (now empty) ports could link to.
        rootDevice_.links_.linkedFrom.clear();
        rootDevice_.links_.linkedFromChecked = 0;
        rootDevice_.links_.portsByTarget.clear();
        rootDevice_.links_.portsByUuid.clear();
        rootDevice_.links_.hintCount = 0;
        capReported_ = false;
        noteDeviceChanged();
    }
    managers.clearRemoteDevices();
}

// --- Status report

void UnifiedDeviceManager::walkReachableDevicesByChildren(const UnifiedDevice& device, ReachList& reached,
                                                          int depth) const {
    std::lock_guard guard(mutex_);
    // The start device is on the path from the beginning, so a link back to it is recorded but not
    // followed again.
    std::vector<const UnifiedDevice*> path{&device};
    walkByChildren(device, reached, depth, path);
}

void UnifiedDeviceManager::walkReachableDevicesByPorts(const UnifiedDevice& device, ReachList& reached, int depth,
                                                       int /*port*/) const {
    std::lock_guard guard(mutex_);
    std::vector<const UnifiedDevice*> path{&device};
    walkByPortsLocked(device, reached, depth, path);
}

void UnifiedDeviceManager::walkByChildren(const UnifiedDevice& device, ReachList& reached, int depth,
                                          std::vector<const UnifiedDevice*>& path) const {
    // A copy: the walk below rebuilds the children caches of the devices it visits.
    const ChildrenMap children = device.getChildren();
    for (const auto& [port, child] : children) {
        if (!child)
            continue;
        // Recorded before the tests, so a child that closes a cycle or stands at the depth limit
        // is still listed; only the descent stops. With start -> A -> B -> A, the list receives A,
        // B, A.
        reached.append(child->getId());
        if (depth + 1 >= kMaxTopologyDepth || onPath(path, child))
            continue;
        path.push_back(child);
        walkByChildren(*child, reached, depth + 1, path);
        // The path holds the current branch only. A device that two branches share is therefore
        // walked in both, and is not mistaken for a cycle.
        path.pop_back();
    }
}

void UnifiedDeviceManager::walkByPortsLocked(const UnifiedDevice& device, ReachList& reached, int depth,
                                             std::vector<const UnifiedDevice*>& path) const {
    for (const auto& [port, info] : device.getPorts()) {
        const UnifiedDeviceId& target = info.getTarget();
        if (!target.hasValidUuid())
            continue;
        // Resolved through the index and not through the entry's cached pointer, so a target that
        // is no longer stored is noticed and logged here.
        const UnifiedDevice* found = uuidIndex_.first(target.getUuid());
        if (!found) {
            managerLogLine(LogLevel::error, "Could not find device for target " + target.toString());
            continue;
        }
        reached.append(target);
        if (depth + 1 >= kMaxTopologyDepth || onPath(path, found))
            continue;
        path.push_back(found);
        walkByPortsLocked(*found, reached, depth + 1, path);
        path.pop_back();
    }
}

std::string UnifiedDeviceManager::deviceLabel(const UnifiedDevice& device) const {
    const UnifiedDeviceId& id = device.getId();
    std::string label = device.getDeviceName() + " [";
    if (id.hasValidIp())
        label += "IP: " + id.getIp().toString();
    if (id.hasValidIp() && id.hasValidUuid())
        label += " | ";
    if (id.hasValidUuid())
        label += "UUID: " + uuidShortText(id.getUuid());
    label += "]";
    return label;
}

std::string UnifiedDeviceManager::buildInventoryLocked() const {
    struct Row {
        std::string cells[5];
    };
    static const std::string kHeaders[5] = {"Name", "IP", "UUID", "RDM UID", "Protocols"};

    std::vector<Row> rows;
    rows.reserve(devices_.size());
    for (const UnifiedDevice& device : devices_) {
        const UnifiedDeviceId& id = device.getId();
        Row row;
        row.cells[0] = device.getDeviceName();
        row.cells[1] = id.hasValidIp() ? id.getIp().toString() : "-";
        row.cells[2] = id.hasValidUuid() ? uuidShortText(id.getUuid()) : "-";
        row.cells[3] = id.hasValidRdmUid() ? id.getRdmUid().toString() : "-";
        row.cells[4] = device.getSupportedProtocolsString();
        rows.push_back(std::move(row));
    }

    size_t widths[5];
    for (int column = 0; column < 5; ++column) {
        widths[column] = kHeaders[column].size();
        for (const Row& row : rows)
            widths[column] = std::max(widths[column], row.cells[column].size());
    }

    auto appendLine = [&](const std::string (&cells)[5]) {
        std::string line = "\n  ";
        // The last column is added unpadded below, so it brings no trailing blanks.
        for (int column = 0; column < 4; ++column)
            line += padRight(cells[column], widths[column]) + "    ";
        line += cells[4];
        return line;
    };

    std::string text = appendLine(kHeaders);
    text += "\n  ";
    // The rule uses the same widths and the same gap of four blanks as appendLine; a change to one
    // must be made in the other.
    for (int column = 0; column < 5; ++column) {
        if (column > 0)
            text += "    ";
        text.append(widths[column], '-');
    }
    for (const Row& row : rows)
        text += appendLine(row.cells);
    return text;
}

void UnifiedDeviceManager::appendTreeLocked(std::string& out, const UnifiedDevice& device,
                                            const std::string& prefix, std::vector<const UnifiedDevice*>& path) const {
    // Port number -> devices found behind it, in entry order. An entry without a target UUID lists its
    // port as empty; a target that is not stored adds nothing.
    std::map<PortNumber, std::vector<const UnifiedDevice*>> groups;
    for (const auto& [port, info] : device.getPorts()) {
        const UnifiedDeviceId& target = info.getTarget();
        if (!target.hasValidUuid()) {
            // Naming the key creates an empty group, and leaves devices already found behind this
            // port in place.
            groups[port];
            continue;
        }
        if (const UnifiedDevice* found = uuidIndex_.first(target.getUuid()))
            groups[port].push_back(found);
    }

    auto subtree = [&](const UnifiedDevice& child, const std::string& childPrefix) {
        // The path counts the root as well. A branch ended by the depth limit gets the same mark
        // as one that meets a device already on its path; in both cases the device's own label has
        // been written before.
        if (static_cast<int>(path.size()) >= kMaxTopologyDepth || onPath(path, &child)) {
            out += " (cycle)";
            return;
        }
        path.push_back(&child);
        appendTreeLocked(out, child, childPrefix, path);
        path.pop_back();
    };

    size_t index = 0;
    for (const auto& [port, found] : groups) {
        // Behind the last port the prefix grows by blanks, behind the others by a bar, so that the
        // lines of a subtree keep the bar of the ports still to come.
        const bool lastPort = ++index == groups.size();
        const std::string connector = lastPort ? "`-- " : "|-- ";
        const std::string childPrefix = prefix + (lastPort ? "    " : "|   ");
        out += "\n" + prefix + connector + "Port " + std::to_string(port);
        if (found.empty()) {
            out += " [Empty]";
        } else if (found.size() == 1) {
            // A single device shares the line of its port; several get a line each, one level
            // deeper.
            out += "  " + deviceLabel(*found.front());
            subtree(*found.front(), childPrefix);
        } else {
            for (size_t j = 0; j < found.size(); ++j) {
                const bool lastDevice = j + 1 == found.size();
                out += "\n" + childPrefix + (lastDevice ? "`-- " : "|-- ") + deviceLabel(*found[j]);
                subtree(*found[j], childPrefix + (lastDevice ? "    " : "|   "));
            }
        }
    }
}

UnifiedDeviceManager::StatusReport UnifiedDeviceManager::buildStatusReport() const {
    // Held throughout, so that counts and tables describe the same state. The walks take the lock
    // again.
    std::lock_guard guard(mutex_);
    StatusReport report;
    ReachList byChildren;
    ReachList byPorts;
    walkReachableDevicesByChildren(rootDevice_, byChildren, 0);
    walkReachableDevicesByPorts(rootDevice_, byPorts, 0, 0);
    // The root is not part of this count, though it heads the topology.
    report.total = devices_.size();
    report.reachableByChildren = byChildren.count();
    report.reachableByPorts = byPorts.count();
    report.inventory = buildInventoryLocked();
    std::vector<const UnifiedDevice*> path{&rootDevice_};
    report.topology = "\n" + deviceLabel(rootDevice_);
    appendTreeLocked(report.topology, rootDevice_, "", path);
    return report;
}

void UnifiedDeviceManager::printStatus() const {
    if (!NXLogging::isEnabled(LogLevel::debug)) {
        // Nothing of the report is written; the walks still report targets that have gone.
        std::lock_guard guard(mutex_);
        ReachList byChildren;
        ReachList byPorts;
        walkReachableDevicesByChildren(rootDevice_, byChildren, 0);
        walkReachableDevicesByPorts(rootDevice_, byPorts, 0, 0);
        return;
    }
    // Built under the model's lock, written after it: a slow log sink must not hold back the model.
    const StatusReport report = buildStatusReport();
    NXLogging::LogBuilder(__FILE__, "printStatus", __LINE__)
        .level(LogLevel::debug)
        .kv("total", report.total)
        .kv("reachableByChildren", report.reachableByChildren)
        .kv("reachableByPorts", report.reachableByPorts)
        .message("UnifiedDeviceManager status");
    // The tables run to hundreds of kilobytes on a large rig (17 KB each at 250 responders, and they change
    // every minute while a rig is being discovered): only at verbose level, so the default log stays a few
    // KB a minute, and then again only when they changed.
    if (!NXLogging::isEnabled(LogLevel::verbose))
        return;
    // Held over comparing, writing and storing, so two threads that report the same state do not
    // both write the table.
    std::lock_guard written(statusWrittenMutex_);
    if (report.inventory != lastWrittenInventory_) {
        managerLogLine(LogLevel::verbose, "Device inventory:" + report.inventory);
        lastWrittenInventory_ = report.inventory;
    }
    // Compared separately from the inventory: when only a port target has changed, the topology is
    // written and the inventory is not repeated.
    if (report.topology != lastWrittenTopology_) {
        managerLogLine(LogLevel::verbose, "Port topology:" + report.topology);
        lastWrittenTopology_ = report.topology;
    }
}
