/*
 * Keeps the port entries of one device and derives its children from them: a child is the device
 * an entry with a valid target UUID resolves to. Child operations find their entry through the
 * index in `entries_`, then fill or empty it. Methods that erase entries or hand them out for
 * writing flag that index as out of date and ask the manager, when there is one, to read the
 * device's links again. The children cache is compared with the entries whenever it is asked for,
 * and rebuilt when the two differ. Taking in a child updates both sides, the entry here and the
 * child's parent pointer.
 */
#include "devicemodel/UnifiedDevice.h"

#include <ostream>

#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/NXLogging.h"

namespace {

using NXLogging::LogLevel;

// Callers ask this before they build a message, so a disabled level costs no string concatenation.
bool debugOn() { return NXLogging::isEnabled(LogLevel::debug); }
// The "… called on" lines and the port changes come once per device, port and child as a network is
// listed (thousands while a venue comes up): verbose, below the default level.
bool verboseOn() { return NXLogging::isEnabled(LogLevel::verbose); }

// The default argument is evaluated at the call site, so the log line carries the position of the
// setter or method that logs, not of this helper.
void logLine(LogLevel level, const std::string& text,
             std::source_location where = std::source_location::current()) {
    NXLogging::logPlain(level, text, where);
}

const char* directionText(bool isOutput) { return isOutput ? "output" : "input"; }

}  // namespace

// --- PortInformation

void UnifiedDevice::PortInformation::setName(const std::string& value) {
    if (value == name)
        return;
    // Logged before the assignment, while `name` still holds the old text.
    if (debugOn())
        logLine(LogLevel::debug, "Port '" + name + "' name changed to '" + value + "'");
    name = value;
}

void UnifiedDevice::PortInformation::setIsOutput(bool value) {
    if (value == isOutput)
        return;
    if (debugOn())
        logLine(LogLevel::debug, "Port '" + name + "' direction changed from " + directionText(isOutput) +
                                     " to " + directionText(value));
    isOutput = value;
}

// Changing the protocol can hand the entry to another bridge. The entry index needs no update for
// it: positions are filed by target, UUID and port number, and the protocol is read from the entry
// at each look-up.
void UnifiedDevice::PortInformation::setProtocol(Protocol value) {
    if (value == protocol)
        return;
    if (debugOn())
        logLine(LogLevel::debug, "Port '" + name + "' protocol changed from " + std::to_string(int(protocol)) +
                                     " to " + std::to_string(int(value)));
    protocol = value;
}

void UnifiedDevice::PortInformation::setUniverse(uint16_t value) {
    if (value == universe)
        return;
    // Every port of every node as a network is listed: verbose, as the "… called on" lines.
    if (verboseOn())
        logLine(LogLevel::verbose, "Port '" + name + "' universe changed from " + std::to_string(universe) +
                                     " to " + std::to_string(value));
    universe = value;
}

// Since the cached device wins in getTargetDevice(), an entry that has one goes on resolving to
// that device after this call; the new id decides only whether the target counts as valid.
void UnifiedDevice::PortInformation::setTarget(const UnifiedDeviceId& value) {
    if (verboseOn())
        logLine(LogLevel::verbose,
                "Port '" + name + "' target changed from " + target.toString() + " to " + value.toString());
    target = value;
}

UnifiedDevice* UnifiedDevice::PortInformation::getTargetDevice() const {
    if (targetDevice)
        return targetDevice;
    // The result is not cached: an entry without a cached target asks the manager on every call,
    // so it follows devices that appear or go there.
    if (deviceManager && target.hasValidUuid())
        return deviceManager->findDeviceByUuid(target.getUuid());
    return nullptr;
}

void UnifiedDevice::PortInformation::setTargetDevice(UnifiedDevice* device) {
    // The check works only once `ownerDevice` is set, so the owner has to be assigned before the
    // target.
    if (device && device == ownerDevice) {
        if (NXLogging::isEnabled(LogLevel::warning))
            logLine(LogLevel::warning, "Prevented self-reference: port on device " + ownerDevice->getId().toString() +
                                           " cannot have itself as target");
        device = nullptr;
    }
    if (device) {
        targetDevice = device;
        // This is a copy of the id as it is now. If the device gets another UUID later, the entry
        // keeps the old one until it is rewritten, as retargetPorts() does.
        target = device->getId();
    } else {
        targetDevice = nullptr;
        target = UnifiedDeviceId();
    }
}

// The UUID is required even when a device is cached: an entry pointing at a device without a valid
// UUID counts as empty, so it yields no child and may be reused.
bool UnifiedDevice::PortInformation::hasValidTarget() const {
    if (!target.hasValidUuid())
        return false;
    return getTargetDevice() != nullptr;
}

// --- Identity and records

UnifiedDevice& UnifiedDevice::operator=(const UnifiedDevice& other) {
    // Self-assignment returns early, which leaves the stamps, the cache and the index as they
    // were.
    if (this == &other)
        return *this;
    id_ = other.id_;
    parent_ = other.parent_;
    devicesMap_ = other.devicesMap_;
    ports_ = other.ports_;
    problematic_ = other.problematic_;
    problemReason_ = other.problemReason_;
    children_ = other.children_;
    // The copied cache comes without its `cacheOf` positions, and the entry index still points
    // into the replaced `ports_`. Both have to be built afresh before they are used. The copied
    // entries name `other`'s owner until adoptPorts() runs.
    links_.childrenCurrent = false;
    entriesMayHaveMoved();
    linksMayHaveChanged();
    noteIdentityChanged();
    return *this;
}

// A device outside a manager has no reverse links to keep, so nothing happens for it.
void UnifiedDevice::linksMayHaveChanged() {
    if (links_.manager)
        links_.manager->relinkLater(this);
}

// The stamp moves first: noteIdentityChanged() copies `changeStamp_` right after this call and
// would otherwise take the previous value.
void UnifiedDevice::noteChanged() {
    stamp();
    if (links_.manager)
        links_.manager->noteDeviceChanged();
}

// Sets this side of the relation only. The parent's port entries stay as they are; addChild() and
// removeChild() change both sides.
void UnifiedDevice::setParent(UnifiedDevice* parent) {
    stamp();
    parent_ = parent;
    if (links_.manager)
        links_.manager->noteParentLink(this);
}

// The flags are set before the caller writes. A child operation made while the reference is still
// in use rebuilds the index, and entries written through the old reference after that go
// unnoticed, so fetch the reference again after such a call.
UnifiedDevice::PortsMap& UnifiedDevice::portsForUpdate() {
    stamp();
    linksMayHaveChanged();
    entriesMayHaveMoved();
    return ports_;
}

void UnifiedDevice::noteEntryEmptied(PortsMap::iterator entry) {
    // With an index that is out of date there is nothing to add: the rebuild reads the entry and
    // lists it as empty by itself.
    if (entries_.current)
        entries_.mayBeEmpty[entry->first].push_back(entry);
}

// --- Entry index

void UnifiedDevice::indexEntry(PortsMap::iterator entry) const {
    // One position can land in two lists. An entry with a cached target and a valid UUID goes
    // under target and UUID; one with just a UUID goes under UUID and "may be empty", because
    // whether it resolves depends on the manager at the time of asking. `hints` grows by one per
    // call, however many lists are touched.
    const PortInformation& info = entry->second;
    if (info.targetDevice)
        entries_.byTarget[info.targetDevice].push_back(entry);
    if (info.target.hasValidUuid())
        entries_.byUuid[info.target.getUuid()].push_back(entry);
    // With a cached target, an entry resolves exactly when its UUID is valid.
    if (!info.targetDevice || !info.target.hasValidUuid())
        entries_.mayBeEmpty[entry->first].push_back(entry);
    ++entries_.hints;
}

// The limit bounds the stale positions that refilled entries leave behind. With 10 entries it is 2
// * 10 + 64 = 84 hints, so the 85th makes the next call read everything again; the constant part
// keeps small devices from rebuilding all the time.
void UnifiedDevice::ensureEntryIndex() const {
    // Stale positions are only pruned where they are looked up: re-read once they outnumber the entries.
    if (entries_.current && entries_.hints <= 2 * ports_.size() + 64)
        return;
    entries_.byTarget.clear();
    entries_.byUuid.clear();
    entries_.mayBeEmpty.clear();
    entries_.hints = 0;
    // The index stores mutable iterators because its users write through them, while this method
    // is const for its callers. The walk itself changes no entry.
    auto& ports = const_cast<PortsMap&>(ports_);
    for (auto it = ports.begin(); it != ports.end(); ++it)
        indexEntry(it);
    entries_.current = true;
}

// Collects candidates from two lists, by cached target and by UUID, and keeps the lowest port.
// With the child at ports 7 and 3, listed in that order, 7 is taken first and then replaced by 3.
// The comparison is strict, so at equal ports the entry met first stays, and one that is in both
// lists does no harm.
UnifiedDevice::PortsMap::iterator UnifiedDevice::findEntryOf(const UnifiedDevice* child, const PortNumber* onlyPort) {
    ensureEntryIndex();
    auto found = ports_.end();
    auto consider = [&](std::vector<PortsMap::iterator>& entries, auto stillListed) {
        // Stale positions are dropped before the rest are examined. The test reads the entry
        // itself, so positions must still point at existing entries: every erase therefore has to
        // flag the index.
        std::erase_if(entries, [&](PortsMap::iterator entry) { return !stillListed(entry->second); });
        for (auto entry : entries) {
            if (onlyPort && entry->first != *onlyPort)
                continue;
            // The port comparison comes first because it is cheap; resolving the target may go
            // through the manager and its lock.
            if ((found == ports_.end() || entry->first < found->first) && entry->second.hasValidTarget() &&
                entry->second.getTargetDevice() == child)
                found = entry;
        }
    };
    if (auto it = entries_.byTarget.find(child); it != entries_.byTarget.end()) {
        consider(it->second, [child](const PortInformation& info) { return info.targetDevice == child; });
        if (it->second.empty())
            entries_.byTarget.erase(it);
    }
    // An entry without a cached target resolves by its UUID.
    if (const UnifiedDeviceId& id = child->getId(); id.hasValidUuid()) {
        const UUIDv4 uuid = id.getUuid();
        if (auto it = entries_.byUuid.find(uuid); it != entries_.byUuid.end()) {
            consider(it->second, [&uuid](const PortInformation& info) { return info.target.getUuid() == uuid; });
            if (it->second.empty())
                entries_.byUuid.erase(it);
        }
    }
    return found;
}

// Applying this twice gives the same result as once (SACN gives ARTNET, which gives ARTNET again),
// so methods can normalize an owner that their caller has already normalized.
UnifiedDevice::Protocol UnifiedDevice::portOwner(Protocol protocol) {
    switch (protocol) {
    case ARTNET:
    case SACN: return ARTNET;
    case SIGNET: return SIGNET;
    default: return UNKNOWN;
    }
}

UnifiedDevice::PortsMap::iterator UnifiedDevice::findEmptyEntry(PortNumber port, Protocol owner) {
    ensureEntryIndex();
    owner = portOwner(owner);
    // UNKNOWN matches on both sides: a caller without a bridge may take any empty entry, and an
    // entry without one, such as a DMX entry, may be taken by any bridge. An empty SIGNET entry is
    // refused to ARTNET.
    auto mayTake = [owner](const PortInformation& info) {
        const Protocol held = portOwner(info.protocol);
        return owner == UNKNOWN || held == UNKNOWN || held == owner;
    };
    auto it = entries_.mayBeEmpty.find(port);
    if (it == entries_.mayBeEmpty.end())
        return ports_.end();
    std::vector<PortsMap::iterator>& entries = it->second;
    // Entries that resolve again leave the list; the earliest listed empty one is taken.
    auto found = ports_.end();
    // The predicate both prunes and searches. Once an entry is found the remaining ones are kept
    // unexamined, which saves their look-ups. The chosen entry stays listed too; after it has been
    // filled, a later search drops it because it resolves.
    std::erase_if(entries, [&](PortsMap::iterator entry) {
        if (found != ports_.end())
            return false;
        if (entry->second.hasValidTarget())
            return true;
        if (mayTake(entry->second))
            found = entry;
        return false;
    });
    if (entries.empty())
        entries_.mayBeEmpty.erase(it);
    return found;
}

bool UnifiedDevice::addDevice(Protocol protocol, util::DeviceInfoBase* info) {
    if (verboseOn()) {
        logLine(LogLevel::verbose,
                "addDevice called on " + id_.toString() + " for Protocol " + protocolStreamName(protocol));
    }
    // A refused insert leaves the change stamp and the manager's change version alone.
    const bool added = devicesMap_.insert(protocol, info);
    if (added)
        noteChanged();
    return added;
}

void UnifiedDevice::updateDeviceInfo(Protocol protocol, util::DeviceInfoBase* info) {
    auto* entry = devicesMap_.findEntry(protocol);
    if (!entry || entry->second == info)
        return;
    entry->second = info;
    noteChanged();
}

bool UnifiedDevice::removeDeviceInfo(Protocol protocol) {
    if (devicesMap_.erase(protocol) == 0)
        return false;
    noteChanged();
    return true;
}

// This overload stamps the device even when no record is found, so a caller that merely reads
// should go through a const reference; otherwise each read looks like a change.
util::DeviceInfoBase* UnifiedDevice::getDeviceInfo(Protocol protocol) {
    stamp();
    auto* entry = devicesMap_.findEntry(protocol);
    return entry ? entry->second : nullptr;
}

const util::DeviceInfoBase* UnifiedDevice::getDeviceInfo(Protocol protocol) const {
    const auto* entry = devicesMap_.findEntry(protocol);
    return entry ? entry->second : nullptr;
}

bool UnifiedDevice::supportsIpIndexing() const {
    for (const auto& [protocol, info] : devicesMap_) {
        switch (protocol) {
        case ARTNET:
        case LLRP:
        case KALDOR:
        case SACN:
        case RDMNET:
        case SIGNET:
            return true;
        default:
            break;
        }
    }
    return false;
}

// Moves the stamp even if the mark and reason stay the same, but not the manager's change version,
// unlike the record operations above.
void UnifiedDevice::setProblematic(std::string reason) {
    stamp();
    problematic_ = true;
    problemReason_ = std::move(reason);
}

void UnifiedDevice::clearProblematic() {
    stamp();
    problematic_ = false;
    problemReason_.clear();
}

std::string UnifiedDevice::getDeviceName() const {
    // Records report their name only up to the first NUL of the fixed-width field.
    auto nameOf = [](const util::DeviceInfoBase* record) {
        std::string name = record->displayName();
        if (auto nul = name.find('\0'); nul != std::string::npos)
            name.resize(nul);
        return name;
    };
    // A missing record, an empty name and a name that starts with NUL all fall through to the next
    // source. A field holding "Desk" followed by three NULs yields "Desk", length 4.
    if (const auto* artnet = getDeviceInfo(ARTNET)) {
        if (std::string name = nameOf(artnet); !name.empty())
            return name;
    }
    if (const auto* rdm = getDeviceInfo(RDM)) {
        if (std::string name = nameOf(rdm); !name.empty())
            return name;
    }
    return "Unknown";
}

std::string UnifiedDevice::getSupportedProtocolsString() const {
    if (devicesMap_.empty())
        return "None";
    std::string text;
    // Walks records, not distinct protocols: a protocol attached twice is named twice.
    for (const auto& [protocol, info] : devicesMap_) {
        if (!text.empty())
            text += ", ";
        text += protocolStreamName(protocol);
    }
    return text;
}

// --- Ports and children

bool UnifiedDevice::addPort(PortNumber port, const PortInformation& info) {
    // Stamped up front, so a call that fails because the map is full moves the stamp as well.
    stamp();
    if (verboseOn()) {
        logLine(LogLevel::verbose, "addPort called on " + id_.toString() + " port " + std::to_string(port) +
                                     " target=" + info.target.toString());
    }
    // Reuse is tried before the capacity check, so a full map can still take a port whose entry is
    // empty.
    if (const auto it = findEmptyEntry(port, info.protocol); it != ports_.end()) {
        // Once per port a node lists: verbose, as the "… called on" lines.
        if (verboseOn())
            logLine(LogLevel::verbose,
                    "Empty port found for " + std::to_string(port) + ": " + it->second.target.toString());
        // Overwrites the whole entry, manager and owner pointers included, so `info` has to bring
        // them. Nothing moves in the map, which keeps the other index positions usable; the old
        // hints for this entry become stale and are pruned on use.
        it->second = info;
        if (verboseOn())
            logLine(LogLevel::verbose, "Replaced port " + std::to_string(port) + " with " + it->second.target.toString());
        indexEntry(it);
        if (links_.manager)
            links_.manager->noteLink(this, it);
        return true;
    }
    if (ports_.full())
        return false;
    // The hint is the place after the last entry of this number, so entries of one port stay in
    // the order they were added. The index is extended rather than rebuilt, which relies on an
    // insertion leaving the iterators to other entries valid.
    const auto added = ports_.emplace_hint(ports_.upper_bound(port), port, info);
    indexEntry(added);
    if (links_.manager)
        links_.manager->noteLink(this, added);
    return true;
}

// Takes the entries of every bridge at this number. Children behind them keep their parent
// pointers, which removeChild() would have cleared.
bool UnifiedDevice::removePort(PortNumber port) {
    stamp();
    linksMayHaveChanged();
    entriesMayHaveMoved();
    return ports_.erase(port) > 0;
}

void UnifiedDevice::clearAllPorts() {
    stamp();
    linksMayHaveChanged();
    entriesMayHaveMoved();
    ports_.clear();
}

UnifiedDevice::PortInformation* UnifiedDevice::findPort(PortNumber port, Protocol owner) {
    stamp();
    linksMayHaveChanged();  // the caller may retarget the entry
    entriesMayHaveMoved();
    // Owners must be equal here, with no wildcard as in findEmptyEntry(): asking for SACN finds an
    // ARTNET entry, while asking for UNKNOWN finds just entries that belong to no bridge.
    owner = portOwner(owner);
    auto [first, last] = ports_.equal_range(port);
    for (auto it = first; it != last; ++it)
        if (portOwner(it->second.protocol) == owner)
            return &it->second;
    return nullptr;
}

const UnifiedDevice::PortInformation* UnifiedDevice::findPort(PortNumber port, Protocol owner) const {
    owner = portOwner(owner);
    auto [first, last] = ports_.equal_range(port);
    for (auto it = first; it != last; ++it)
        if (portOwner(it->second.protocol) == owner)
            return &it->second;
    return nullptr;
}

bool UnifiedDevice::removePort(PortNumber port, Protocol owner) {
    stamp();
    owner = portOwner(owner);
    bool removed = false;
    // `last` lies beyond the range and is not erased, so it stays a valid end mark; `it` has to
    // continue from what erase() returns, since the erased position is gone.
    for (auto [it, last] = ports_.equal_range(port); it != last;) {
        if (portOwner(it->second.protocol) == owner) {
            it = ports_.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    // Unlike the overload without an owner, this one flags the index and links just when something
    // was erased, so a call that matches nothing costs no rebuild.
    if (removed) {
        linksMayHaveChanged();
        entriesMayHaveMoved();
    }
    return removed;
}

// Counts entries, not port numbers, and `from` itself is included. With ARTNET entries at 4, 5 and
// 6 and a SIGNET entry at 5, removing ARTNET from 5 returns 2 and leaves ARTNET 4 and SIGNET 5.
size_t UnifiedDevice::removePortsFrom(Protocol owner, PortNumber from) {
    stamp();
    owner = portOwner(owner);
    size_t removed = 0;
    for (auto it = ports_.lower_bound(from); it != ports_.end();) {
        if (portOwner(it->second.protocol) == owner) {
            it = ports_.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    if (removed) {
        linksMayHaveChanged();
        entriesMayHaveMoved();
    }
    return removed;
}

// Takes no account of bridges; where several may list the same number, findPort() with an owner
// picks the right entry.
UnifiedDevice::PortInformation* UnifiedDevice::getPortInformation(PortNumber port) {
    stamp();
    linksMayHaveChanged();  // the caller may retarget the entry
    entriesMayHaveMoved();
    auto* entry = ports_.findEntry(port);
    return entry ? &entry->second : nullptr;
}

const UnifiedDevice::PortInformation* UnifiedDevice::getPortInformation(PortNumber port) const {
    const auto* entry = ports_.findEntry(port);
    return entry ? &entry->second : nullptr;
}

void UnifiedDevice::getAllPortNumbers(PortNumber* out, size_t capacity, size_t& count) const {
    // Set before the argument check, so the caller gets a defined count even for a null buffer. A
    // port with three entries is written three times, and a result equal to `capacity` may be cut
    // short.
    count = 0;
    if (!out || capacity == 0)
        return;
    for (const auto& [port, info] : ports_) {
        if (count >= capacity)
            break;
        out[count++] = port;
    }
}

bool UnifiedDevice::addChild(PortNumber port, UnifiedDevice* child, Protocol owner) {
    stamp();
    if (!child)
        return false;
    // Compared by id and not by address, so a copy of this device is refused as well.
    if (child->getId() == id_) {
        if (NXLogging::isEnabled(LogLevel::warning))
            logLine(LogLevel::warning, "Prevented self-reference: device " + id_.toString() +
                                           " cannot be its own child at port " + std::to_string(port));
        return false;
    }

    bool foundElsewhere = false;
    PortNumber previousPort = 0;
    // The parent pointer decides whether a search is worthwhile: a child of another device, or of
    // none, skips it. A child found at port 3 when port 5 is asked for is remembered as a move
    // from 3; one found at the requested port is already in place and counts as success.
    if (child->parent_ == this) {
        if (const auto at = findEntryOf(child); at != ports_.end()) {
            if (at->first == port)
                return true;
            foundElsewhere = true;
            previousPort = at->first;
        }
    }

    if (verboseOn()) {
        logLine(LogLevel::verbose, "addChild called on " + id_.toString() + " port " + std::to_string(port) +
                                     " child " + child->getId().toString());
    }

    // Reusing the port's first empty entry keeps its name, direction, protocol, universe and manager.
    PortInformation entry;
    if (const auto empty = findEmptyEntry(port, owner); empty != ports_.end())
        entry = empty->second;
    else if (const PortInformation* shown = portOwner(owner) != UNKNOWN ? std::as_const(*this).findPort(port, owner)
                                                                         : nullptr)
        entry = *shown;  // a further child of that bridge's port
    else
        entry.protocol = owner;
    // The owner goes in first because setTargetDevice() compares the child with it. The copied
    // entry may also name a different owner.
    entry.ownerDevice = this;
    entry.setTargetDevice(child);

    // The new entry is made before the old one is emptied. If there is no room, the child stays
    // where it was, with its parent unchanged.
    if (!addPort(port, entry))
        return false;

    // removeChild() sets the child's parent to null, so this has to run before the parent is
    // assigned below. In a move from port 3 to 5 the child briefly has both entries; then the one
    // at 3 is emptied, and the parent goes to null and back to this device.
    UnifiedDevice* previousParent = child->parent_;
    if (previousParent && previousParent != this)
        previousParent->removeChild(child);
    else if (foundElsewhere)
        removeChild(previousPort, child);

    child->parent_ = this;
    child->stamp();
    if (child->links_.manager)
        child->links_.manager->noteParentLink(child);
    return true;
}

bool UnifiedDevice::removeChild(PortNumber port, UnifiedDevice* child) {
    stamp();
    if (!child)
        return false;
    if (verboseOn()) {
        logLine(LogLevel::verbose, "removeChild called on " + id_.toString() + " port " + std::to_string(port) +
                                     " child " + child->getId().toString());
    }
    // The search is limited to `port`, so an entry for the same child at another port is not
    // touched.
    const auto it = findEntryOf(child, &port);
    if (it == ports_.end())
        return false;
    // The entry is emptied, not erased: it keeps its name, direction, protocol and universe for
    // the next child at this port. As no position moves, the index stays current, and the reverse
    // links need no new reading because a lost target leaves at most a stale link.
    it->second.targetDevice = nullptr;
    it->second.target = UnifiedDeviceId();
    noteEntryEmptied(it);
    child->parent_ = nullptr;
    child->stamp();
    return true;
}

// Empties one entry per call, so a child listed at several ports loses the one at the lowest port.
bool UnifiedDevice::removeChild(UnifiedDevice* child) {
    if (!child)
        return false;
    // The first entry in port order that resolves to the child decides the port.
    const auto it = findEntryOf(child);
    return it != ports_.end() && removeChild(it->first, child);
}

size_t UnifiedDevice::retargetPorts(const UUIDv4& oldUuid, const UUIDv4& newUuid) {
    stamp();
    size_t changed = 0;
    for (auto it = ports_.begin(); it != ports_.end(); ++it) {
        PortInformation& info = it->second;
        if (info.target.getUuid() != oldUuid)
            continue;
        // Works on a copy of the id so that its other parts, such as the IP and the RDM UID,
        // survive and just the UUID is replaced. A cached target pointer is kept by setTarget().
        UnifiedDeviceId moved = info.target;
        moved.setUuid(newUuid);
        info.setTarget(moved);
        if (links_.manager)
            links_.manager->noteLink(this, it);
        ++changed;
    }
    return changed;
}

const UnifiedDevice::ChildrenMap& UnifiedDevice::getChildren() const {
    // The cache stays while the entries resolve to the children it holds, in the same order.
    if (links_.childrenCurrent) {
        // Walks entries and cache in step, skipping entries that do not resolve. With 1:A and 2:B
        // cached and A gone, the first resolving entry is 2:B, which differs from 1:A and forces a
        // rebuild.
        auto cached = children_.begin();
        bool same = true;
        for (const auto& [port, info] : ports_) {
            if (!info.hasValidTarget())
                continue;
            if (cached == children_.end() || cached->first != port || cached->second != info.getTargetDevice()) {
                same = false;
                break;
            }
            ++cached;
        }
        // Reaching the end of the cache matters too: if B at port 2 is the one that went, the loop
        // finds no difference, but the cache still has 2:B left over.
        if (same && cached == children_.end())
            return children_;
    }
    children_.clear();
    if (links_.manager)
        links_.cacheOf.clear();
    for (const auto& [port, info] : ports_) {
        if (!info.hasValidTarget())
            continue;
        UnifiedDevice* child = info.getTargetDevice();
        // Entries come in port order, so the end is the right hint for each insertion.
        const auto at = children_.emplace_hint(children_.end(), port, child);
        if (links_.manager)
            links_.cacheOf[child].push_back(at);
    }
    links_.childrenCurrent = true;
    ++links_.childrenBuilds;
    return children_;
}

std::pair<UnifiedDevice::ChildrenMap::const_iterator, UnifiedDevice::ChildrenMap::const_iterator>
UnifiedDevice::getChildren(PortNumber port) const {
    // The returned iterators point into the cache and stay valid just until it is rebuilt, so
    // finish with them before changing ports or children.
    const ChildrenMap& children = getChildren();
    return children.equal_range(port);
}

void UnifiedDevice::getChildren(UnifiedDevice** out, size_t capacity, size_t& count) const {
    count = 0;
    if (!out || capacity == 0)
        return;
    for (const auto& [port, info] : ports_) {
        if (count >= capacity)
            break;
        if (info.hasValidTarget())
            out[count++] = info.getTargetDevice();
    }
}

bool UnifiedDevice::hasChildren() const {
    for (const auto& [port, info] : ports_) {
        if (info.hasValidTarget())
            return true;
    }
    return false;
}

// Counts resolving entries: a device listed at two ports counts twice. Entries without a cached
// target cost a manager look-up each.
size_t UnifiedDevice::getChildCount() const {
    size_t count = 0;
    for (const auto& [port, info] : ports_) {
        if (info.hasValidTarget())
            ++count;
    }
    return count;
}

void UnifiedDevice::clearChildren() {
    stamp();
    linksMayHaveChanged();
    entriesMayHaveMoved();
    children_.clear();
    // `cacheOf` holds iterators into `children_`, so the two must be emptied together. The cache
    // may stay marked as current, since an empty cache agrees with an empty port map.
    links_.cacheOf.clear();
    ports_.clear();
}

// Reaches the entries present now; one added later brings its own manager pointer. Entries that
// begin to resolve through the new manager need no new indexing, because those without a cached
// target are already listed by UUID and as possibly empty.
void UnifiedDevice::setDeviceManagerForAllPorts(UnifiedDeviceManager* manager) {
    stamp();
    for (auto& [port, info] : ports_) {
        info.deviceManager = manager;
        info.ownerDevice = this;
    }
}

// Without this, a copied entry would compare new targets with the original device, and the
// self-reference check would miss the copy. The change stamp does not move.
void UnifiedDevice::adoptPorts() {
    for (auto& [port, info] : ports_)
        info.ownerDevice = this;
}

// Compares the pointer and uses it as a key without reading through it, so the device's content
// plays no part. The positions of other children are kept.
void UnifiedDevice::forgetCachedChild(const UnifiedDevice* device) {
    std::erase_if(children_, [device](const auto& entry) { return entry.second == device; });
    links_.cacheOf.erase(const_cast<UnifiedDevice*>(device));
}

// --- Names

const char* protocolStreamName(UnifiedDevice::Protocol protocol) {
    // There is no default case, so a compiler can warn when a new enumerator is left out; values
    // outside the enumeration reach the return at the end.
    switch (protocol) {
    case UnifiedDevice::UNKNOWN: return "UNKNOWN";
    case UnifiedDevice::RDM: return "RDM";
    case UnifiedDevice::ARTNET: return "ARTNET";
    case UnifiedDevice::SACN: return "SACN";
    case UnifiedDevice::LLRP: return "LLRP";
    case UnifiedDevice::RDMNET: return "RDMNET";
    case UnifiedDevice::DMX: return "DMX";
    case UnifiedDevice::KALDOR: return "KALDOR";
    case UnifiedDevice::SIGNET: return "SIGNET";
    case UnifiedDevice::COUNT: return "COUNT";
    }
    return "INVALID_PROTOCOL";
}

std::ostream& operator<<(std::ostream& out, UnifiedDevice::Protocol protocol) {
    return out << protocolStreamName(protocol);
}

namespace UnifiedDeviceUtils {

std::string protocolToString(UnifiedDevice::Protocol protocol) {
    switch (protocol) {
    case UnifiedDevice::RDM: return "RDM";
    case UnifiedDevice::ARTNET: return "ArtNet";
    case UnifiedDevice::SACN: return "sACN";
    case UnifiedDevice::LLRP: return "LLRP";
    case UnifiedDevice::RDMNET: return "RDMNet";
    case UnifiedDevice::SIGNET: return "SigNet";
    default: return "Unknown";
    }
}

std::vector<UnifiedDevice*> getChildrenVec(const UnifiedDevice& device) {
    // Sized by a first walk and filled by a second. A target looked up in the manager may resolve
    // differently in between: the resize drops unused slots, and the capacity keeps extra children
    // from being written past the end.
    std::vector<UnifiedDevice*> children(device.getChildCount());
    size_t count = 0;
    device.getChildren(children.data(), children.size(), count);
    children.resize(count);
    return children;
}

std::vector<std::string> getChildrenIdStringVec(const UnifiedDevice& device) {
    std::vector<std::string> ids;
    for (UnifiedDevice* child : getChildrenVec(device)) {
        // An entry can stop resolving between the validity check and the fetch of its device,
        // which leaves a null in the list.
        if (!child)
            continue;
        std::string id = child->getIdAsString();
        if (!id.empty())
            ids.push_back(std::move(id));
    }
    return ids;
}

}  // namespace UnifiedDeviceUtils
