#pragma once
#include <functional>
#include <string>

#include "devicemodel/UnifiedDeviceId.h"
#include "llrp/ILlrpDiscoveryObserver.h"

class RdmDeviceInfoManager;
class UnifiedDevice;
class UnifiedDeviceManager;

namespace NX::LLRP {

class LlrpDeviceManager;

// Turns LLRP targets, and the devices that answer RDM over LLRP, into unified devices: finds the unified
// device a target already belongs to (it may be known through Art-Net, RDM or another protocol), repairs
// its identity (address, RDM UID, CID), attaches the LLRP and RDM records, creates a new unified device
// when none fits and reports address changes. No device is merged into another or deleted here: a UID or
// CID that already belongs to a device with a conflicting identity is left out of a new device's identity
// (with a warning).
//
// Threads and locks: runs on socket receive threads under the manager's serialisation (the tick mutex
// in the server); takes the unified device manager's own lock around each step that reads and changes
// devices (lock order: tick mutex, then that lock). The IP-change callback is called without that lock
// but under the tick mutex: it must not take the tick mutex.
class LlrpUnifiedDeviceBridge : public ILlrpDiscoveryObserver {
public:
    // The unified device's UUID, the old and the new address as dotted text.
    using IpChangedCallback = std::function<void(const UUIDv4&, const std::string&, const std::string&)>;

    LlrpUnifiedDeviceBridge() = default;
    LlrpUnifiedDeviceBridge(const LlrpUnifiedDeviceBridge&) = delete;
    LlrpUnifiedDeviceBridge& operator=(const LlrpUnifiedDeviceBridge&) = delete;

    // Without a unified device manager the bridge does nothing.
    void setUnifiedDeviceManager(UnifiedDeviceManager* manager) { manager_ = manager; }
    UnifiedDeviceManager* unifiedDeviceManager() const { return manager_; }
    void setRdmDeviceStore(RdmDeviceInfoManager* store) { rdmStore_ = store; }
    void setOnDeviceIpChanged(IpChangedCallback callback) { onDeviceIpChanged_ = std::move(callback); }

    // Installs the detach steps as the target table's clearing and removing callbacks, so that clearing
    // the table, or a target leaving it to make room, never leaves a unified device pointing at a record
    // that is gone.
    void watchTargetTable(LlrpDeviceManager& targets);

    // After every probe reply: true when it created a unified device or repaired one that was not fully
    // attached (no LLRP record or no parent); false when the device was in place (an address change is
    // still repaired and reported).
    bool onProbeReply(const RdmUid& uid, LlrpTargetRecord& record) override;
    void onRdmResponse(const RdmUid& uid, const ConnectionInfo& source, RdmDevice& rdmDevice,
                       const AcnCid& cid) override;
    // A target the timeout pass marked. When no node lists the device any more, its RDM record stayed
    // connected on the strength of this target: with the target gone and no other transport alive, the
    // RDM record is marked timed out (state 2) at once rather than at the RDM time-out, which is raised
    // to cover the background polls and would keep a pulled device connected for two minutes. A device
    // that still answers RDM is connected again by its next answer.
    void onTargetTimedOut(const RdmUid& uid, const LlrpTargetRecord& record);

    // The identity match: by RDM UID (when set) unless that device has another UID or another valid CID;
    // else by CID (when valid) unless that device has another RDM UID or another valid CID.
    UnifiedDevice* findUnifiedDeviceForLlrpDevice(const RdmUid& uid, const LlrpTargetRecord& record) const;
    // The match carries LLRP and has a parent.
    bool hasVisibleUnifiedDeviceForLlrpDevice(const RdmUid& uid, const LlrpTargetRecord& record) const;
    // Repairs the matching device, or creates one under the root device.
    void createOrRepairUnifiedDeviceForLlrpDevice(const RdmUid& uid, LlrpTargetRecord& record);
    // Calls the IP-change callback unless `oldIp` is 0.
    void notifyDeviceIpChanged(const UnifiedDevice& device, IPv4 oldIp, IPv4 newIp);

    // Removes the table's records from the unified devices that carry them.
    void detachTargets(LlrpDeviceManager& targets);
    // Removes one target that leaves the table from its unified device, and the device when nothing
    // else describes it.
    void detachTarget(const RdmUid& uid, const LlrpTargetRecord& record);

private:
    UnifiedDevice* findDevice(const RdmUid& uid, const AcnCid& cid) const;
    void repairDevice(UnifiedDevice& device, const RdmUid& uid, LlrpTargetRecord& record);
    void createDevice(const RdmUid& uid, LlrpTargetRecord& record);
    // Moves the device's address, RDM UID and CID towards the given ones where the identity rules allow.
    void repairIdentity(UnifiedDevice& device, IPv4 ip, const RdmUid& uid, const AcnCid& cid);

    UnifiedDeviceManager* manager_ = nullptr;
    RdmDeviceInfoManager* rdmStore_ = nullptr;
    IpChangedCallback onDeviceIpChanged_;
};

}  // namespace NX::LLRP
