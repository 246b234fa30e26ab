#pragma once
#include <cstddef>
#include <memory>

#include "artnet/ArtNetRemoteDeviceInfo.h"
#include "artnet/ArtNetTodManager.h"
#include "artnet/ArtNetUnifiedDeviceHelper.h"
#include "foundation/IPv4.h"
#include "foundation/RdmUid.h"
#include "rdm/RdmTypes.h"

class ArtNetRemoteDeviceManager;
class RdmDeviceInfoManager;
class TickMutex;
class UnifiedDeviceManager;

// Where the remote device manager's events meet the unified device model: the controller manager routes
// the remote-device-updated, TOD-entry-updated, IP-changed and record-removing callbacks here, the
// controller core routes the RDM store's field responses here. Every event is handed to the mapping
// object (ArtNetUnifiedDeviceHelper), which exists exactly while a unified device manager is set.
//
// Threads and locks: the remote device manager's callbacks arrive with its device-map mutex held; the
// field responses arrive from the RDM dispatch, and onRdmFieldResponse takes the tick mutex (when one is
// set and the thread does not hold it) and then the device-map mutex before it hands them on. Setting
// or replacing the unified device manager takes the device-map mutex, so no event sees a half-built
// mapping object.
class ArtNetUnifiedDeviceBridge {
public:
    explicit ArtNetUnifiedDeviceBridge(ArtNetRemoteDeviceManager& remote) : remote_(remote) {}
    ArtNetUnifiedDeviceBridge(const ArtNetUnifiedDeviceBridge&) = delete;
    ArtNetUnifiedDeviceBridge& operator=(const ArtNetUnifiedDeviceBridge&) = delete;
    ~ArtNetUnifiedDeviceBridge();

    // A non-null manager replaces the mapping object by a new one over it; null destroys it.
    void setUnifiedDeviceManager(UnifiedDeviceManager* manager);
    UnifiedDeviceManager* getUnifiedDeviceManager() const { return manager_; }
    // The RDM store whose records the RDM devices get (the controller's RdmDeviceInfoManager); not owned.
    void setRdmStore(RdmDeviceInfoManager* store);
    // The controller's tick mutex, under which devices are deleted; not owned, may be null.
    void setTickMutex(TickMutex* tickMutex);
    // Copies the remote device manager's TOD-entry-added callback into the mapping object.
    void refreshTodEntryAddedCallback();

    void onRemoteDeviceUpdated(const ArtNetDeviceIdentifier& key, ArtNetRemoteDeviceInfo& record);
    void onTodEntryUpdated(const RdmUid& uid, const ArtNetTodEntry& entry, const RdmUid& defaultResponderUid);
    void onRdmFieldResponse(const RdmUid& uid, rdm::RDMParameterID pid, const void* data, size_t length);
    void onIpChanged(IPv4 oldIp, IPv4 newIp);
    void onDeviceUuidReassigned(const UUIDv4& oldUuid, const UUIDv4& newUuid);
    void onRemoteDeviceRemoving(const ArtNetDeviceIdentifier& key, ArtNetRemoteDeviceInfo& record);

    // Null while no unified device manager is set.
    ArtNetUnifiedDeviceHelper* helper() { return helper_.get(); }

private:
    ArtNetRemoteDeviceManager& remote_;
    UnifiedDeviceManager* manager_ = nullptr;
    RdmDeviceInfoManager* rdmStore_ = nullptr;
    TickMutex* tickMutex_ = nullptr;
    std::unique_ptr<ArtNetUnifiedDeviceHelper> helper_;
};
