#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "devicemodel/IProtocolManager.h"
#include "rdm/RdmTypes.h"

class RdmDevice;
class RdmDeviceInfoManager;
class UnifiedDeviceManager;
struct RdmUid;

// Turns newly seen RDM UIDs into unified devices: when the store creates a remote record with
// notification, the attach step gives the unified device of that UID (found by RDM UID, or created
// with a fresh UUID) the record as its RDM record. The unified device only points at the record; the
// store keeps it until clearAll, which first detaches it from its unified device, or until it is
// dropped to make room, which first removes it from its unified device (and that device when the
// record was all it had).
//
// Threads and locks: the attach step and the detach step run on the thread that changes the store
// (dispatch under the tick mutex in the server) and hold the unified device manager's own lock for
// their whole length (lock order: tick mutex, then that lock).
class RdmUnifiedDeviceBridge {
public:
    explicit RdmUnifiedDeviceBridge(RdmDeviceInfoManager& store) : store_(&store) {}
    ~RdmUnifiedDeviceBridge();
    RdmUnifiedDeviceBridge(const RdmUnifiedDeviceBridge&) = delete;
    RdmUnifiedDeviceBridge& operator=(const RdmUnifiedDeviceBridge&) = delete;

    // Stores the pointer (null detaches) and installs the attach step as the store's newDeviceCallback
    // and the detach step as its remoteDevicesClearingCallback. Records created before are not attached
    // later.
    void setUnifiedDeviceManager(UnifiedDeviceManager* manager);
    UnifiedDeviceManager* getUnifiedDeviceManager() const { return unifiedDeviceManager_; }

    // Hands the callback to the store: from then on every change of a stored value of a remote record
    // is reported through it.
    void setRdmFieldResponseCallback(std::function<void(const RdmUid&, rdm::RDMParameterID, const void*, size_t)> callback);

    // RDM devices report no links of their own (their parents come from the transport bridges).
    std::vector<DeviceRelationship> getDeviceRelationships() const { return {}; }
    bool canProvideChildrenFor(const std::string&, const std::string&) const { return false; }
    std::vector<std::string> getChildrenFor(const std::string&, const std::string&) const { return {}; }

    // The attach step for a new remote record of `uid`.
    void attachDevice(const RdmUid& uid);
    // Removes the store's records from the unified devices that point at them.
    void detachAllDevices();
    // The store drops `record` (of `uid`) to make room: its unified device lets go of it, and goes when
    // nothing else describes it (runs under the tick mutex, as every removal of a device).
    void removeDevice(const RdmUid& uid, const RdmDevice& record);

private:
    RdmDeviceInfoManager* store_;
    UnifiedDeviceManager* unifiedDeviceManager_ = nullptr;
};
