#pragma once
// The bridge from the Sig-Net manager to the unified device model: one record per node TUID and one per
// observed device (TUID, endpoint and source address together), each with the signet::DeviceInfo it
// attaches to its unified device under SIGNET, the device's IPv4 and RDM identities and one port per
// endpoint.
//
// Ownership: the bridge owns every DeviceInfo (unique pointer, fixed address) and detaches it from its
// unified device (removeDeviceInfo) before the record goes: when observations are removed or cleared
// and when the bridge is destroyed. Node records are never removed (a lost node keeps its device).
//
// Threads: no lock of its own. It runs on the tick thread under the tick mutex, like the manager whose
// updates it applies; every change to unified devices goes through the UnifiedDeviceManager, which
// guards its indexes itself.
#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <vector>

#include "devicemodel/UnifiedDevice.h"
#include "signet/DeviceInfo.h"
#include "signet/manager/DiscoveryRecords.h"

class UnifiedDeviceManager;

namespace signet {

class UnifiedDeviceHelper {
public:
    static constexpr std::size_t MAX_NODE_RECORDS = 256;
    static constexpr std::size_t MAX_OBSERVED_RECORDS = 256;

    struct DeviceRecord {
        Tuid tuid{};
        UUIDv4 uuid{};                      // the unified device's UUID
        std::unique_ptr<DeviceInfo> info;   // attached to the device by pointer: never moved
        bool observedOnly = false;
    };

    // `manager` (not owned, may be null: every operation then does nothing) must outlive the bridge.
    explicit UnifiedDeviceHelper(UnifiedDeviceManager* manager = nullptr);
    ~UnifiedDeviceHelper();
    UnifiedDeviceHelper(const UnifiedDeviceHelper&) = delete;
    UnifiedDeviceHelper& operator=(const UnifiedDeviceHelper&) = delete;

    void setUnifiedDeviceManager(UnifiedDeviceManager* manager) { manager_ = manager; }

    // The node's device (created, found by RDM identity, UUID or IPv4), or null (kind Unchanged, no
    // manager, record table full, device refused).
    UnifiedDevice* applyDiscoveryUpdate(const DiscoveryUpdate& update);
    // A reply that changed nothing: the node's record takes its state and lastSeen. False when the node
    // has no record.
    bool noteNodeSeen(const DiscoveredNode& node);
    // The UID of a single-device TOD as the node's RDM identity; false when the node, its device or the
    // UID is unknown, or another device carries the UID.
    bool applyRdmIdentity(const Tuid& tuid, const RdmUid& uid);
    // Hangs the unified devices of the TOD's UIDs under the node's device at the endpoint's port (the
    // devices the RDM store's bridge made for them); a UID without a device, or the node's own, is left
    // alone. The number attached; 0 when the node or its device is unknown or for the root endpoint.
    std::size_t attachRdmDevices(const Tuid& tuid, std::uint16_t endpoint, std::span<const RdmUidBytes> uids);
    UnifiedDevice* applyObservation(const ObservedDevice& observation);
    // Deletes the observation's device and record; false when none, or the device cannot be deleted.
    bool removeObservation(const ObservedDevice& observation);
    // Drops the record of a node that left the node table, with its device unless another protocol's
    // record is attached to it (then only ours leaves it). False when there was no record.
    bool removeNode(const Tuid& tuid);
    // Beacon observations (reasons 0 and 1) of the TUID; the number removed.
    std::size_t removeBeaconObservations(const Tuid& tuid);
    std::size_t clearObservations();

    const std::vector<DeviceRecord>& nodeRecords() const { return nodeRecords_; }
    const std::list<DeviceRecord>& observedRecords() const { return observedRecords_; }

    // Steps of the above.
    DeviceRecord* getOrCreateRecord(const Tuid& tuid);
    DeviceRecord* getOrCreateObservedRecord(const ObservedDevice& observation);
    UnifiedDevice* findDevice(const DeviceRecord& record) const;
    UnifiedDevice* createDevice(DeviceRecord& record);
    static void updateDevice(DeviceRecord& record, const DiscoveredNode& node);
    static void updatePorts(UnifiedDevice& device, const DeviceInfo& info);
    static std::string buildPortName(const DeviceInfo& info);

private:
    // Attaches (or re-points) the record's info as the device's SIGNET record; false when refused.
    static bool attach(UnifiedDevice& device, DeviceInfo& info);
    // Deletes the observed record's device; false when it exists and cannot be deleted.
    bool dropObservedDevice(DeviceRecord& record);

    UnifiedDeviceManager* manager_;
    std::vector<DeviceRecord> nodeRecords_;
    std::list<DeviceRecord> observedRecords_;
};

}  // namespace signet
