#pragma once
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "devicemodel/DeviceIndex.h"
#include "devicemodel/DeviceInfoBase.h"
#include "devicemodel/StaticContainers.h"
#include "devicemodel/UnifiedDeviceId.h"

class UnifiedDeviceManager;

using PortNumber = uint16_t;

// The protocol-neutral record of one physical device: its identity, one pointer per protocol to that
// protocol's own record of it (not owned), its ports, its parent and a problem mark. A port may target
// another unified device; those targets are the device's children (a node and the RDM devices behind
// its ports, the root device and the top-level devices).
//
// No lock of its own: devices stored in the UnifiedDeviceManager are read and changed under its rules
// (see UnifiedDeviceManager.h). Resolving a port target may call the manager's findDeviceByUuid, which
// takes the manager's lock.
class UnifiedDevice {
public:
    enum Protocol : uint8_t {
        UNKNOWN = 0,
        RDM = 1,
        ARTNET = 2,
        SACN = 3,
        LLRP = 4,
        RDMNET = 5,
        DMX = 6,
        KALDOR = 7,
        SIGNET = 8,
        COUNT = 9,  // the number of protocols
    };

    // One port entry. A port number may have several entries, one per child behind that port, and
    // several bridges may list a port of the same number (a node's Art-Net port 1 and its Sig-Net
    // endpoint 1): each entry belongs to the bridge its protocol names (portOwner), and a bridge
    // rewrites and prunes only its own.
    class PortInformation {
    public:
        const std::string& getName() const { return name; }
        bool getIsOutput() const { return isOutput; }
        Protocol getProtocol() const { return protocol; }
        uint16_t getUniverse() const { return universe; }
        bool getIsGone() const { return gone; }
        const UnifiedDeviceId& getTarget() const { return target; }
        UnifiedDeviceManager* getDeviceManager() const { return deviceManager; }
        UnifiedDevice* getOwnerDevice() const { return ownerDevice; }

        // Each logs one debug line when the value changes, nothing when it stays the same.
        void setName(const std::string& value);
        void setIsOutput(bool value);
        void setProtocol(Protocol value);
        void setUniverse(uint16_t value);
        void setIsGone(bool value) { gone = value; }
        // Always logs; the cached target device is left as it is.
        void setTarget(const UnifiedDeviceId& value);
        void setDeviceManager(UnifiedDeviceManager* manager) { deviceManager = manager; }
        void setOwnerDevice(UnifiedDevice* device) { ownerDevice = device; }

        // The cached target when set; else, with a manager and a target UUID, the manager's device of
        // that UUID; else null.
        UnifiedDevice* getTargetDevice() const;
        // Caches `device` and takes its id as the target; null (or the owner itself, which is refused
        // with a warning) empties the entry.
        void setTargetDevice(UnifiedDevice* device);
        // Whether the entry resolves: a valid target UUID, and a cached target or a manager that finds it.
        bool hasValidTarget() const;

        std::string name;
        bool isOutput = true;
        Protocol protocol = UNKNOWN;
        uint16_t universe = 0;
        // The port's source stopped reporting it (an Art-Net page gone silent): it keeps its number, and
        // its name and universe as last reported, until the source reports it again.
        bool gone = false;
        UnifiedDeviceId target;
        UnifiedDeviceManager* deviceManager = nullptr;  // where `target` is looked up; not owned
        UnifiedDevice* ownerDevice = nullptr;           // the device that has this port; not owned
        UnifiedDevice* targetDevice = nullptr;          // cached target; not owned
    };

    using DevicesMap = StaticMultimap<Protocol, util::DeviceInfoBase*, 9>;
    using PortsMap = StaticMultimap<PortNumber, PortInformation, 200>;
    using ChildrenMap = StaticMultimap<PortNumber, UnifiedDevice*, 200>;

    UnifiedDevice() = default;
    explicit UnifiedDevice(const UnifiedDeviceId& id) : id_(id) {}
    // Copies every field unchanged: record pointers, parent, and port entries (which still name the
    // original as their owner). The link book is not copied: a copy is linked only once a manager stores
    // it. Assigning to a stored device keeps the links that point at it and re-reads its own.
    UnifiedDevice(const UnifiedDevice&) = default;
    UnifiedDevice& operator=(const UnifiedDevice& other);

    // --- Change stamp
    // Moves (util::nextChangeStamp) with every change of the device's own fields: identity, records
    // attached or detached, parent, problem mark, port entries and children. The accessors that hand
    // out an entry to be written (findPort, getPortInformation, portsForUpdate; non-const) stamp it
    // too, as does non-const getDeviceInfo, which hands out a record to be written. The records' own
    // writes stamp the records (util::DeviceInfoBase); the refresh pass reads both.
    uint64_t changeStamp() const { return changeStamp_; }
    // Moves with the identity only (setId, setUuid, setIpId, setRdmId, setCidId, assignment): what a
    // child's snapshot reads of its parent.
    uint64_t identityStamp() const { return identityStamp_; }

    // --- Identity and records

    // The setters and the record operations below move the change version of the manager that stores
    // the device (UnifiedDeviceManager::changeVersion).
    const UnifiedDeviceId& getId() const { return id_; }
    void setId(const UnifiedDeviceId& id) {
        id_ = id;
        noteIdentityChanged();
    }
    void setUuid(const UUIDv4& uuid) {
        id_.setUuid(uuid);
        noteIdentityChanged();
    }
    void setIpId(const IPv4& ip) {
        const bool changed = id_.getIp() != ip;
        id_.setIp(ip);
        if (changed) noteIdentityChanged();
    }
    void setRdmId(const RdmUid& uid) {
        const bool changed = id_.getRdmUid() != uid;
        id_.setRdmUid(uid);
        if (changed) noteIdentityChanged();
    }
    void setCidId(const AcnCid& cid) {
        const bool changed = id_.getCid() != cid;
        id_.setCid(cid);
        if (changed) noteIdentityChanged();
    }
    // The 36-character lower-case UUID text (all zeros for a device without UUID).
    std::string getIdAsString() const { return uuidText(id_.getUuid()); }

    // Attaches a record without checking for an existing one of that protocol: callers attach only when
    // supportsProtocol() is false and use updateDeviceInfo() otherwise.
    bool addDevice(Protocol protocol, util::DeviceInfoBase* info);
    // Replaces the pointer of the protocol's first record; nothing when there is none (nor when it is the
    // same pointer: a record changed in place is reported by its bridge, UnifiedDeviceManager::noteDeviceChanged).
    void updateDeviceInfo(Protocol protocol, util::DeviceInfoBase* info);
    // Detaches every record of the protocol; true when one was attached. For bridges whose record goes.
    bool removeDeviceInfo(Protocol protocol);
    util::DeviceInfoBase* getDeviceInfo(Protocol protocol);
    const util::DeviceInfoBase* getDeviceInfo(Protocol protocol) const;
    bool supportsProtocol(Protocol protocol) const { return devicesMap_.findEntry(protocol) != nullptr; }
    // A record of a protocol that reaches devices by IP (ARTNET, LLRP, KALDOR, SACN, RDMNET, SIGNET).
    bool supportsIpIndexing() const;
    const DevicesMap& getDevicesMap() const { return devicesMap_; }
    size_t getDeviceCount() const { return devicesMap_.size(); }

    UnifiedDevice* getParent() const { return parent_; }
    void setParent(UnifiedDevice* parent);

    bool isProblematic() const { return problematic_; }
    const std::string& getProblemReason() const { return problemReason_; }
    void setProblematic(std::string reason);
    void clearProblematic();

    // The Art-Net record's name, else the RDM record's name, else "Unknown".
    std::string getDeviceName() const;
    // The stream names of the records in map order joined by ", ", or "None".
    std::string getSupportedProtocolsString() const;

    // --- Ports and children

    // The bridge that owns an entry of `protocol`: ARTNET for ARTNET and SACN (an Art-Net port that
    // outputs sACN), SIGNET for SIGNET, UNKNOWN (no bridge: any may take the entry) for the rest.
    static Protocol portOwner(Protocol protocol);

    // Reuses the port's first empty entry that belongs to the same bridge as `info` (or to none).
    bool addPort(PortNumber port, const PortInformation& info);
    bool removePort(PortNumber port);
    // Removes the entries of `port` owned by `owner` (portOwner); true when there was one.
    bool removePort(PortNumber port, Protocol owner);
    // The first entry of `port` owned by `owner` (portOwner), or null.
    PortInformation* findPort(PortNumber port, Protocol owner);
    const PortInformation* findPort(PortNumber port, Protocol owner) const;
    // Removes the entries owned by `owner` whose port number is at least `from`; returns the count.
    size_t removePortsFrom(Protocol owner, PortNumber from);
    PortInformation* getPortInformation(PortNumber port);
    const PortInformation* getPortInformation(PortNumber port) const;
    const PortsMap& getPorts() const { return ports_; }
    size_t getPortCount() const { return ports_.size(); }
    void getAllPortNumbers(PortNumber* out, size_t capacity, size_t& count) const;

    // With an owner, the child is listed at that bridge's port of that number (its empty entry, or a new
    // one with the port's name, direction, protocol and universe); without one, at the port's first empty entry.
    bool addChild(PortNumber port, UnifiedDevice* child, Protocol owner = UNKNOWN);
    bool removeChild(PortNumber port, UnifiedDevice* child);
    bool removeChild(UnifiedDevice* child);
    // Rewrites (through setTarget) the UUID of every target that has oldUuid; returns the count.
    size_t retargetPorts(const UUIDv4& oldUuid, const UUIDv4& newUuid);

    // The children cache: the targets of the resolving entries in port order (or those of one port).
    // Rebuilt only when the entries no longer resolve to the children it holds: until then its entries
    // stay where they are.
    const ChildrenMap& getChildren() const;
    std::pair<ChildrenMap::const_iterator, ChildrenMap::const_iterator> getChildren(PortNumber port) const;
    // The resolved targets in port order, without touching the cache.
    void getChildren(UnifiedDevice** out, size_t capacity, size_t& count) const;
    bool hasChildren() const;
    size_t getChildCount() const;
    // How often this device built its children cache (a copy starts at 0).
    size_t childrenCacheBuilds() const { return links_.childrenBuilds; }
    // Empties the cache and removes every port entry; former children keep their parent pointers.
    void clearChildren();
    // Removes every port entry; the cache keeps its content until the next rebuild.
    void clearAllPorts();
    void setDeviceManagerForAllPorts(UnifiedDeviceManager* manager);

    // Manager housekeeping: makes every port entry name this device as its owner (after a copy), and
    // drops cache entries that point at `device` (after it was removed).
    void adoptPorts();
    void forgetCachedChild(const UnifiedDevice* device);
    // Mutable access to the entries (a stored device's links are re-read before the next removal, and
    // the entry index below before the next child operation).
    PortsMap& portsForUpdate();
    // Manager housekeeping: the entry at `entry` lost its target.
    void noteEntryEmptied(PortsMap::iterator entry);

private:
    friend class UnifiedDeviceManager;

    // Reverse links, kept while the device is stored in a manager (or is its root), so that removing a
    // device visits only the devices that link to it. Every set here is a superset: an entry may be
    // stale, never missing. The manager keeps the book; entries are checked before they are used.
    struct LinkBook {
        UnifiedDeviceManager* manager = nullptr;  // set while stored (or root); never copied
        // Devices that may link to this one: by a port entry's cached target, by a children cache
        // entry, or by their parent pointer.
        std::unordered_set<UnifiedDevice*> linkedFrom;
        size_t linkedFromChecked = 0;  // size of linkedFrom after its last clean-up
        // Where this device's own port entries point: target -> entries, target UUID -> entries (only
        // where the UUID is not the stored target's own). Any erase of an entry re-reads the book
        // before the next removal, so the positions are valid whenever a removal uses them.
        std::unordered_map<UnifiedDevice*, std::vector<PortsMap::iterator>> portsByTarget;
        std::unordered_map<UUIDv4, std::vector<PortsMap::iterator>, SixteenByteHash> portsByUuid;
        size_t hintCount = 0;
        // Where each child sits in the children cache (rebuilt with the cache).
        std::unordered_map<UnifiedDevice*, std::vector<ChildrenMap::iterator>> cacheOf;
        // The children cache was built from this device's entries (with cacheOf when it has a manager)
        // and has been kept in step since; a copy or an assignment builds it afresh.
        bool childrenCurrent = false;
        size_t childrenBuilds = 0;  // how often the children cache was built

        LinkBook() = default;
        LinkBook(const LinkBook&) {}
        LinkBook& operator=(const LinkBook&) { return *this; }
    };
    // Where this device's port entries sit, so that adding, finding or removing one child costs a few
    // hash look-ups rather than a walk over every entry (a node may list thousands of RDM devices at one
    // port). Positions by an entry's cached target and by its target UUID, and by port the positions of
    // entries that may be empty (no cached target or no valid UUID). Each list is a superset, checked
    // on use and pruned then: a hint may be stale, never missing. Rebuilt from the entries after any
    // change this device cannot follow (mutable access, an erasure, an assignment); a copy rebuilds it.
    struct EntryIndex {
        std::unordered_map<const UnifiedDevice*, std::vector<PortsMap::iterator>> byTarget;
        std::unordered_map<UUIDv4, std::vector<PortsMap::iterator>, SixteenByteHash> byUuid;
        std::unordered_map<PortNumber, std::vector<PortsMap::iterator>> mayBeEmpty;
        size_t hints = 0;  // positions recorded since the last rebuild
        bool current = false;

        EntryIndex() = default;
        EntryIndex(const EntryIndex&) {}
        EntryIndex& operator=(const EntryIndex&) {
            current = false;
            return *this;
        }
    };
    void ensureEntryIndex() const;
    void indexEntry(PortsMap::iterator entry) const;
    void entriesMayHaveMoved() { entries_.current = false; }
    // A resolving entry that targets `child`, at `onlyPort` when given, else at the lowest port; or end().
    PortsMap::iterator findEntryOf(const UnifiedDevice* child, const PortNumber* onlyPort = nullptr);
    // An entry of `port` that does not resolve and that a port of `owner` may take, or end().
    PortsMap::iterator findEmptyEntry(PortNumber port, Protocol owner = UNKNOWN);

    // Tells the manager of a stored device that its entries may have changed in ways it cannot see.
    void linksMayHaveChanged();
    // Moves the change version of the manager of a stored device (nothing for one not stored), and
    // the change stamp.
    void noteChanged();
    void stamp() { changeStamp_ = util::nextChangeStamp(); }
    void noteIdentityChanged() {
        noteChanged();
        identityStamp_ = changeStamp_;
    }

    UnifiedDeviceId id_;
    UnifiedDevice* parent_ = nullptr;
    DevicesMap devicesMap_;
    PortsMap ports_;
    bool problematic_ = false;
    std::string problemReason_;
    uint64_t changeStamp_ = util::nextChangeStamp();
    uint64_t identityStamp_ = changeStamp_;
    mutable ChildrenMap children_;
    mutable LinkBook links_;  // the children cache keeps its part up to date
    mutable EntryIndex entries_;
};

// "UNKNOWN" … "COUNT"; "INVALID_PROTOCOL" for any other value.
std::ostream& operator<<(std::ostream& out, UnifiedDevice::Protocol protocol);
const char* protocolStreamName(UnifiedDevice::Protocol protocol);

namespace UnifiedDeviceUtils {

// The display name: "Unknown", "RDM", "ArtNet", "sACN", "LLRP", "RDMNet", "SigNet" ("Unknown" for DMX,
// KALDOR, COUNT and any other value).
std::string protocolToString(UnifiedDevice::Protocol protocol);
std::vector<UnifiedDevice*> getChildrenVec(const UnifiedDevice& device);
std::vector<std::string> getChildrenIdStringVec(const UnifiedDevice& device);

}  // namespace UnifiedDeviceUtils
