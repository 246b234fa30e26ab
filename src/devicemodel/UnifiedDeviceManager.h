#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "devicemodel/DeviceIndex.h"
#include "devicemodel/DeviceManager.h"
#include "devicemodel/ProtocolManagerRegistry.h"
#include "devicemodel/StaticContainers.h"
#include "devicemodel/UnifiedDevice.h"

// The registry of unified devices: the one store in which every protocol bridge records the devices it
// discovers and in which the device catalogue, the command front end, the network controller and the
// status report find them. It owns the devices, keeps four indexes (UUID, RDM UID, IPv4, CID), holds
// the root device that stands for the server itself, and forwards time-outs and resets to the
// registered protocol managers. One instance per running controller.
//
// Locks — two of them, taken in this order:
// 1. The controller's tick mutex (TickMutex, owned by the controller core). The devices and the
//    protocol stores are changed only while it is held: by the tick thread, by socket receive callbacks
//    (which take it first) and by service threads that take it through lockTickExecution(). Code that
//    reads device fields (names, ports, records) beyond one call of this class holds it as well; it is
//    also what keeps a pointer returned by find…() or getRootDevice() valid, since no removal can run
//    while it is held.
// 2. This manager's own recursive mutex. Every operation below holds it for its whole length (except
//    checkDevicesForTimeouts and the forwarding half of clearAllDevices), so the indexes and the device
//    list stay consistent for callers that hold only it; it is recursive so that an operation may call
//    another one, and a port entry may resolve its target through findDeviceByUuid while it is held.
//    Nothing is called out to while it is held except the visitor of visitDevices.
//
// Pointers: stored devices live in a node-based list, so a device keeps its address from addDevice
// until deleteDevice, removeDeviceByIp or clearAllDevices removes it. Index values always point into
// that list; removals unlink the device from every parent, port target and children cache first.
//
// Links: each stored device (and the root) keeps reverse links (UnifiedDevice's link book): which
// devices link to it and at which ports its own entries point, plus, here, which devices hold entries
// that target a UUID. A removal visits only those, so it costs O(the device's keys and links), not a
// walk of the store. A device whose entries may have changed or gone where the book cannot follow
// (portsForUpdate, the non-const getPortInformation, removePort, clearAllPorts, clearChildren,
// assignment) is re-read before the next removal.
//
// Capacity: the device count is capped by configuration ("protocols.max_unified_devices", default
// 5600: on the whole server a flood's admitted UID costs about 50 KB with its record, poller, client
// records and its part of the live texts, so a full table holds the server within 300 MiB); addDevice
// refuses beyond it with one warning each time the cap is reached. MAX_DEVICES (200) is the nominal
// design capacity of the indexes and report lists and is not enforced.
class UnifiedDeviceManager : public util::DeviceManager {
public:
    static constexpr size_t MAX_DEVICES = 200;
    static constexpr int kDefaultMaxDevices = 5600;

    using UuidIndex = StaticMultimap<UUIDv4, UnifiedDevice*, 200>;
    using RdmIndex = StaticMultimap<RdmUid, UnifiedDevice*, 200>;
    using IpIndex = StaticMultimap<IPv4, UnifiedDevice*, 200>;
    using CidIndex = StaticMultimap<AcnCid, UnifiedDevice*, 200>;
    using ChildrenMap = UnifiedDevice::ChildrenMap;
    using ReachList = StaticList<UnifiedDeviceId, MAX_DEVICES>;

    // The texts printStatus writes.
    struct StatusReport {
        size_t total = 0;
        size_t reachableByChildren = 0;
        size_t reachableByPorts = 0;
        std::string inventory;  // follows "Device inventory:"
        std::string topology;   // follows "Port topology:"
    };

    // The cap from the configuration ("protocols.max_unified_devices"; below 1 gives the default).
    static size_t configuredMaxDevices();

    UnifiedDeviceManager() : UnifiedDeviceManager(configuredMaxDevices()) {}
    explicit UnifiedDeviceManager(size_t maxDevices);
    ~UnifiedDeviceManager() override;
    UnifiedDeviceManager(const UnifiedDeviceManager&) = delete;
    UnifiedDeviceManager& operator=(const UnifiedDeviceManager&) = delete;

    // The manager's recursive mutex, for callers that read several results as one (lock order: after
    // the tick mutex).
    std::unique_lock<std::recursive_mutex> lock() const { return std::unique_lock(mutex_); }

    // --- Protocol managers

    // Null is ignored.
    void registerProtocolManager(IProtocolManager* manager);
    // Forwards to every registered manager; takes no lock of this manager.
    void checkDevicesForTimeouts(std::chrono::microseconds now) override;

    // --- Devices

    UnifiedDevice& getRootDevice();
    // Stores a copy. Refused (false, one debug line) when its valid UUID, RDM UID or CID is already
    // indexed, or its IP is and it has no CID; refused with a warning at the device cap. Find the stored
    // copy afterwards with findDeviceByUuid.
    bool addDevice(UnifiedDevice device);
    // Unlinks the device (from `parent`, else its own parent; from every port entry that targets it;
    // from its children) and removes it from the indexes and the store. False for null, or for a device
    // that is not stored here (which is still unlinked and unindexed).
    bool deleteDevice(UnifiedDevice* parent, UnifiedDevice* device);
    // deleteDevice of the device first indexed under `ip`; false when there is none.
    bool removeDeviceByIp(const IPv4& ip);

    // Move a device from one key to another in one index; the bridge sets the id itself (setIpId,
    // setRdmId, setCidId). The IP index takes a device only when it has a record of an IP protocol.
    bool updateDeviceIpIndex(UnifiedDevice* device, const IPv4& oldIp, const IPv4& newIp);
    bool updateDeviceRdmIndex(UnifiedDevice* device, const RdmUid& oldUid, const RdmUid& newUid);
    bool updateDeviceCidIndex(UnifiedDevice* device, const AcnCid& oldCid, const AcnCid& newCid);
    // Gives the device of oldUuid the UUID newUuid and rewrites every port target of oldUuid. True and
    // no change when the two are equal; false with a warning when either is empty, oldUuid is unknown
    // or newUuid is taken. After a change, and without the lock, every registered protocol manager
    // hears of it (onDeviceUuidReassigned).
    bool reassignUuid(const UUIDv4& oldUuid, const UUIDv4& newUuid);

    UnifiedDevice* findDeviceByUuid(const UUIDv4& uuid) const;
    UnifiedDevice* findDeviceByRdmUid(const RdmUid& uid) const;
    UnifiedDevice* findDeviceByIp(const IPv4& ip) const;
    UnifiedDevice* findDeviceByCid(const AcnCid& cid) const;

    UnifiedDevice* getParentForDevice(UnifiedDeviceId id) const;
    ChildrenMap getChildrenForDevice(UnifiedDeviceId id) const;

    // Copies, in the order the devices were added (the root device is not included).
    std::vector<UnifiedDevice> getAllDevices() const;
    size_t getDeviceCount() const;
    // The device cap (addDevice refuses beyond it).
    size_t maxDevices() const { return maxDevices_; }
    // Calls the visitor for each stored device in order, with the lock held, until it returns false. The
    // visitor must not add or remove devices. An empty visitor throws std::bad_function_call at the first
    // stored device.
    void visitDevices(const std::function<bool(const UnifiedDevice&)>& visitor) const;
    UuidIndex getUuidDevices() const;
    RdmIndex getRdmDevices() const;
    IpIndex getIpDevices() const;
    CidIndex getCidDevices() const;

    // Removes every stored device and the root device's ports (its records stay), then — without the
    // lock — tells every protocol manager to forget its remote devices.
    void clearAllDevices();

    // --- Change version
    // A number that moves with every change a reader that remembers what it saw of the device list must
    // look at again: a device stored or removed, the devices cleared, a stored device's identity (UUID,
    // IP, RDM UID, CID) set to another value, one of its records attached, replaced by another or detached,
    // or assigned over, and what a bridge reports below. Any thread, no lock; read under the tick mutex
    // (where the devices change) it is exact.
    uint64_t changeVersion() const { return changeVersion_.load(std::memory_order_acquire); }
    // A bridge changed a stored device's record in place where readers of the list look (the maker code
    // of a node's record).
    void noteDeviceChanged() { changeVersion_.fetch_add(1, std::memory_order_acq_rel); }

    // --- Status report

    // Logs the counts (structured event) at debug level, and the device inventory and the port topology
    // when each differs from the one this manager last wrote.
    void printStatus() const;
    // The same texts without logging; the walks still log targets they cannot find.
    StatusReport buildStatusReport() const;

    void walkReachableDevicesByChildren(const UnifiedDevice& device, ReachList& reached, int depth) const;
    void walkReachableDevicesByPorts(const UnifiedDevice& device, ReachList& reached, int depth, int port) const;

private:
    friend class UnifiedDevice;

    // The functions named ...Locked below are called with mutex_ held and do not take it for themselves.
    // Steps shared by deleteDevice and removeDeviceByIp.
    void removeStoredDeviceLocked(UnifiedDevice* parent, UnifiedDevice* device);
    // Unlinks a stored device through its reverse links.
    void unlinkByLinksLocked(UnifiedDevice* parent, UnifiedDevice* device);
    // Unlinks a device that is not stored here (or the root) by a walk of every stored device.
    void unlinkByScanLocked(UnifiedDevice* parent, UnifiedDevice* device);
    void unindexDeviceLocked(const UnifiedDevice* device);
    bool eraseStoredDeviceLocked(const UnifiedDevice* device);

    // Reverse-link book-keeping (see "Links" above). The four without the suffix take the lock themselves
    // (a device calls the last three when its entries, children or parent change).
    // The root or a stored device of this manager; compares the address only, never dereferences it.
    bool isLinked(const UnifiedDevice* device) const;
    void noteLink(UnifiedDevice* holder, UnifiedDevice::PortsMap::iterator entry);
    void noteParentLink(UnifiedDevice* child);
    void relinkLater(UnifiedDevice* holder);
    bool hintEntryLocked(UnifiedDevice* holder, UnifiedDevice::PortsMap::iterator entry);
    void addLinkedFromLocked(UnifiedDevice* target, UnifiedDevice* holder);
    void relinkLocked(UnifiedDevice* holder);
    void flushRelinksLocked();
    void forgetOutgoingLinksLocked(UnifiedDevice* holder);

    void walkByChildren(const UnifiedDevice& device, ReachList& reached, int depth,
                        std::vector<const UnifiedDevice*>& path) const;
    void walkByPortsLocked(const UnifiedDevice& device, ReachList& reached, int depth,
                           std::vector<const UnifiedDevice*>& path) const;
    std::string buildInventoryLocked() const;
    std::string deviceLabel(const UnifiedDevice& device) const;
    void appendTreeLocked(std::string& out, const UnifiedDevice& device, const std::string& prefix,
                          std::vector<const UnifiedDevice*>& path) const;

    struct CidHash {
        size_t operator()(const AcnCid& cid) const noexcept { return SixteenByteHash{}(cid.bytes); }
    };

    ProtocolManagerRegistry registry_;
    std::list<UnifiedDevice> devices_;
    // Where each stored device sits in devices_: removal without a walk of the list.
    std::unordered_map<const UnifiedDevice*, std::list<UnifiedDevice>::iterator> positions_;
    DeviceIndex<UUIDv4, SixteenByteHash> uuidIndex_;
    DeviceIndex<RdmUid> rdmIndex_;
    DeviceIndex<IPv4> ipIndex_;
    DeviceIndex<AcnCid, CidHash> cidIndex_;
    // Target UUID -> devices (stored or root) that may hold a port entry with that target.
    std::unordered_map<UUIDv4, std::unordered_set<UnifiedDevice*>, SixteenByteHash> uuidHolders_;
    // Devices whose entries may have changed unseen; re-read before the next removal.
    std::unordered_set<UnifiedDevice*> relinkPending_;
    UnifiedDevice rootDevice_;
    size_t maxDevices_;
    bool capReported_ = false;
    std::atomic<uint64_t> changeVersion_{0};
    // Guards registry_, devices_, positions_, the four indexes, uuidHolders_, relinkPending_, rootDevice_
    // and capReported_, and the reverse links it keeps in the devices' link books. Order: after the tick
    // mutex, and after the locks the protocol managers hold while they call in (the Art-Net device-map
    // mutex, the Kaldor state mutex). Recursive because an operation calls others under it (addDevice's
    // CID look-up, the status walks), the link helpers a device calls run while an operation holds it,
    // and a visitor may call back. Each public operation holds it throughout but for its forwarding to the
    // protocol managers, which runs without it; the ...Locked functions expect it held. Only the visitor
    // of visitDevices is called out to under it.
    mutable std::recursive_mutex mutex_;
    // The inventory and topology texts printStatus last wrote (their own lock: written outside mutex_).
    mutable std::mutex statusWrittenMutex_;
    mutable std::string lastWrittenInventory_;
    mutable std::string lastWrittenTopology_;
};
