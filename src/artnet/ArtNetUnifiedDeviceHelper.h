#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "artnet/ArtNetRemoteDeviceInfo.h"
#include "artnet/ArtNetTodManager.h"
#include "devicemodel/DeviceIndex.h"
#include "devicemodel/UnifiedDevice.h"
#include "foundation/IPv4.h"
#include "foundation/MacAddress.h"
#include "foundation/RdmUid.h"
#include "rdm/RdmTypes.h"

class ArtNetRemoteDeviceManager;
class RdmDevice;
class RdmDeviceInfoManager;
class TickMutex;
class UnifiedDeviceManager;

// The mapping of what the remote device manager knows into unified devices.
//
// Node side: one unified device per Art-Net node, found again when possible (by IP, by the node's own
// RDM UID or by MAC address, possibly under an old IP) and otherwise created below the root device. It
// carries the node's record (`info` of its ArtNetRemoteDeviceInfo) as its ARTNET record, one port per
// Art-Net port (numbered by its place, ArtNetRemoteDeviceInfo::portPlaces: across the pages in bind-index
// order, at most 4 per page, a page gone silent keeping its places with its ports shown gone; then on
// across the places of the node's live second addresses: the same MAC address answering elsewhere) and,
// when the node reports a default responder UID, the RDM record of that UID.
//
// RDM side: every UID a node lists in its TOD becomes a unified device hanging at the node's port
// through which it is advertised (or, when it is the node's own UID, the node's device gains its RDM
// record); a device whose DEVICE_LABEL equals its parent node's long name is merged into the node. A
// UID a node lists (in its TOD or as its own responder) counts as alive: each listing marks its RDM
// record active and listed, so the RDM store's time-out leaves it alone. A UID no node lists any more
// keeps its place with its RDM record marked lost, unless LLRP or RDMnet still reach it; from then on
// only its answers keep it.
//
// Indexes of its own, so that nothing walks every device: the device that holds each node record, and
// the devices carrying an ARTNET record by id IP and by MAC address. Each lookup checks the device it
// finds (still stored, still carrying the record, same IP or MAC), so an entry made stale by someone
// else's change is skipped, never trusted. A device the model re-keys (reassignUuid, the network updater
// giving a rediscovered node its first id back) is followed under its new UUID: otherwise the node
// would not be found by its MAC address once it answers from another address, and would get a second
// device.
//
// RDM records come from the RDM store set with setRdmStore (the controller's RdmDeviceInfoManager);
// without one no RDM record is attached.
//
// Threads and locks: every operation runs with the remote device manager's device-map mutex held (they
// come from its callbacks, or the bridge takes it) and takes the unified device manager's recursive lock
// after it. A device is deleted only under the controller's tick mutex (when one is set): the label
// merge takes it first when the calling thread does not hold it; a record replaced by an IP move is
// only detached when the thread does not hold it. The stored TOD-entry-added callback has a mutex of
// its own and is called after that mutex is released.
class ArtNetUnifiedDeviceHelper {
public:
    // Stale index entries allowed beyond twice the live ones before a sweep (pruneDeletedDevices).
    static constexpr size_t kIndexSlack = 8;

    static constexpr size_t kMaxPorts = ArtNetDeviceInfo::kMaxPortsPerNode;

    ArtNetUnifiedDeviceHelper(UnifiedDeviceManager* manager, ArtNetRemoteDeviceManager& remote);
    ArtNetUnifiedDeviceHelper(const ArtNetUnifiedDeviceHelper&) = delete;
    ArtNetUnifiedDeviceHelper& operator=(const ArtNetUnifiedDeviceHelper&) = delete;

    void setTodEntryAddedCallback(std::function<void(const RdmUid&)> callback);
    void setRdmStore(RdmDeviceInfoManager* store) { rdmStore_ = store; }
    void setTickMutex(TickMutex* tickMutex) { tickMutex_ = tickMutex; }

    // --- node side
    bool createOrUpdateUnifiedDevicePortsForDevice(const ArtNetDeviceIdentifier& key, ArtNetRemoteDeviceInfo& record);
    UnifiedDevice* findArtNetDeviceByIp(IPv4 ip) const;
    // How many UUIDs the node indexes hold (by IP, by MAC, devices indexed).
    struct IndexSizes {
        size_t byIp = 0, byMac = 0, indexed = 0;
        friend bool operator==(const IndexSizes&, const IndexSizes&) = default;
    };
    IndexSizes indexSizes() const;
    bool canRepresentArtNetNode(const UnifiedDevice* device) const;
    // Whether the node record at `address` (another than `replying`, with the same MAC address) is
    // live and was heard within two ArtPoll intervals of the replying record's last reply.
    bool nodeStillAnswersAt(IPv4 address, const ArtNetRemoteDeviceInfo& replying) const;
    // Refusals are warned about once a minute per `source` (the node whose traffic asked for the device).
    UnifiedDevice* createAndStoreUnifiedDevice(const UnifiedDeviceId& id, IPv4 source);
    bool initUnifiedDeviceForArtNetDevice(const ArtNetDeviceIdentifier& key, ArtNetRemoteDeviceInfo& record,
                                          UnifiedDevice* device);
    // Records the route to the node's own responder (its DefaultRespUID) and its RDM record.
    void advertiseNodeResponder(const ArtNetDeviceIdentifier& key, ArtNetRemoteDeviceInfo& record,
                                UnifiedDevice* device);
    // The device's ports: those of `record` (the device's own) and then those of its live second
    // addresses (ArtNetRemoteDeviceManager::recordsShownWith), numbered on across their places; a place
    // whose page is gone keeps its entry, marked gone.
    void populateArtNetPorts(UnifiedDevice* device, ArtNetRemoteDeviceInfo& record, const ArtNetDeviceIdentifier& key);
    // The node answers at `key` as well as at the device's own address (`primaryKey`): the device keeps
    // its record and address and shows this record's ports after its own; the RDM devices listed here
    // hang at those ports.
    bool showSecondAddress(const ArtNetDeviceIdentifier& key, ArtNetRemoteDeviceInfo& record, UnifiedDevice* device,
                           const ArtNetDeviceIdentifier& primaryKey, ArtNetRemoteDeviceInfo& primary);
    void handleIpChange(IPv4 oldIp, IPv4 newIp);
    // A record is about to be destroyed: the device holding it lets go of it first (the device is deleted
    // when Art-Net was its only protocol and the tick mutex is held).
    void handleRemoteDeviceRemoving(const ArtNetDeviceIdentifier& key, ArtNetRemoteDeviceInfo& record);
    // The model gave a device another UUID (a rediscovered node taking its first id back): the indexes
    // follow it, and whatever still named the new UUID (a device deleted earlier) is dropped.
    void handleUuidReassigned(const UUIDv4& oldUuid, const UUIDv4& newUuid);

    // --- RDM side
    // Maps the TOD entries routed through the node: all of them when `all` (the node's device or port
    // layout changed), else only those whose mapping could not finish earlier (waiting for a page).
    void reconcileTodEntriesForParent(const ArtNetDeviceIdentifier& key, ArtNetRemoteDeviceInfo& record,
                                      bool all = true);
    void createUnifiedDeviceForRdmDevice(const RdmUid& uid, const ArtNetTodEntry& entry, const RdmUid& defaultResponderUid);
    void createForSamePhysicalDevice(const RdmUid& uid, const ArtNetTodEntry& entry);
    void createAsChildRdmDevice(const RdmUid& uid, const ArtNetTodEntry& entry);
    // The parent's port number of port `todPort` (1-4) of page `bindIndex` of the node at `node`, which
    // is the parent's own record or one of its second addresses.
    std::optional<uint8_t> findPortNumberForBindIndex(UnifiedDevice* parent, IPv4 node, uint8_t bindIndex,
                                                      uint8_t todPort);
    bool addRdmInfoToDevice(UnifiedDevice* device, const RdmUid& uid, IPv4 ip, std::chrono::microseconds lastSeen);
    RdmDevice* getOrCreateRdmDeviceInfo(const RdmUid& uid);
    void updateDeviceId(UnifiedDevice* device, const ArtNetTodEntry& entry);
    void handleRdmFieldResponse(const RdmUid& uid, rdm::RDMParameterID pid, const void* data, size_t length);

    // The device that holds a node record as its ARTNET record, or null.
    UnifiedDevice* findDeviceHoldingRecord(const ArtNetDeviceInfo* info) const;

private:
    // Attaches (add) or replaces the device's ARTNET record and keeps the indexes.
    void attachArtNetRecord(UnifiedDevice* device, ArtNetDeviceInfo* info, bool add);
    void indexDevice(UnifiedDevice* device);
    // Drops the UUID from the IP and MAC indexes.
    void unindexDevice(const UUIDv4& uuid);
    // Drops every index entry (and record holder) whose device is no longer stored: devices deleted
    // elsewhere (a cleared model, a delete from the API) leave theirs behind. Run when the indexes have
    // grown to twice what the last sweep left plus kIndexSlack, so a sweep costs O(1) per indexing.
    void pruneDeletedDevices();
    UnifiedDevice* findArtNetDeviceByMac(const MacAddress& mac) const;
    // (bind index, places) of every page kept: where the node's port numbers come from.
    static std::vector<std::pair<uint8_t, uint8_t>> portLayout(const ArtNetRemoteDeviceInfo& record);
    void markPending(IPv4 node, const RdmUid& uid) { pendingUids_[node.value].insert(uid); }
    void clearPending(IPv4 node, const RdmUid& uid);
    bool mayDeleteDevices() const;
    static uint64_t macKey(const MacAddress& mac);

    UnifiedDeviceManager* manager_;
    ArtNetRemoteDeviceManager& remote_;
    RdmDeviceInfoManager* rdmStore_ = nullptr;
    TickMutex* tickMutex_ = nullptr;

    std::unordered_map<const ArtNetDeviceInfo*, UUIDv4> holderOfRecord_;
    mutable std::unordered_map<uint32_t, std::vector<UUIDv4>> devicesByIp_;
    mutable std::unordered_map<uint64_t, std::vector<UUIDv4>> devicesByMac_;
    std::unordered_map<UUIDv4, std::pair<uint32_t, uint64_t>, SixteenByteHash> indexedUnder_;
    size_t indexedAfterSweep_ = 0;

    // What each node was last mapped as (its device and port layout), so that a reply that changes
    // neither does not map its TOD entries again; and the UIDs routed through a node whose mapping
    // stopped early (no page for their bind index yet, no parent, a refused attach).
    struct NodeMapping {
        UUIDv4 device{};
        std::vector<std::pair<uint8_t, uint8_t>> layout;
        uint16_t maker = 0;  // the record's ESTA maker code: a reply that changes it is a change of the device
    };
    std::unordered_map<uint32_t, NodeMapping> mappedNodes_;
    std::unordered_map<uint32_t, std::set<RdmUid>> pendingUids_;

    // Guards `todEntryAddedCallback_` (copied under it; called without it).
    mutable std::mutex callbackMutex_;
    std::function<void(const RdmUid&)> todEntryAddedCallback_;
};
