/*
 * Mirrors the records of an RDM store in the unified device model through three store callbacks. A
 * new record leads to attachDevice, a clearing of the store to detachAllDevices and the drop of a
 * single record to removeDevice; each takes the manager's lock before it touches a unified device.
 * A unified device refers to its record by address, so both ways of letting go compare addresses
 * first and leave a device alone whose RDM entry is another record.
 */
#include "rdm/RdmUnifiedDeviceBridge.h"

#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/NXLogging.h"
#include "rdm/RdmDeviceInfoManager.h"

RdmUnifiedDeviceBridge::~RdmUnifiedDeviceBridge() {
    // The callbacks capture this, so they must not outlive the bridge. With a null manager none of
    // this bridge's callbacks is installed.
    if (unifiedDeviceManager_ != nullptr) {
        store_->newDeviceCallback = nullptr;
        store_->remoteDevicesClearingCallback = nullptr;
        store_->remoteDeviceRemovingCallback = nullptr;
    }
}

void RdmUnifiedDeviceBridge::setUnifiedDeviceManager(UnifiedDeviceManager* manager) {
    unifiedDeviceManager_ = manager;
    if (manager == nullptr) {
        store_->newDeviceCallback = nullptr;
        store_->remoteDevicesClearingCallback = nullptr;
        store_->remoteDeviceRemovingCallback = nullptr;
        return;
    }
    store_->newDeviceCallback = [this](const RdmUid& uid) { attachDevice(uid); };
    store_->remoteDevicesClearingCallback = [this] { detachAllDevices(); };
    store_->remoteDeviceRemovingCallback = [this](const RdmUid& uid, const RdmDevice& record) { removeDevice(uid, record); };
}

void RdmUnifiedDeviceBridge::setRdmFieldResponseCallback(
    std::function<void(const RdmUid&, rdm::RDMParameterID, const void*, size_t)> callback) {
    store_->setRdmFieldResponseCallback(std::move(callback));
}

void RdmUnifiedDeviceBridge::attachDevice(const RdmUid& uid) {
    UnifiedDeviceManager* manager = unifiedDeviceManager_;
    if (manager == nullptr)
        return;
    RdmDevice* record = store_->getRemoteDevice(uid);
    if (record == nullptr)
        return;
    // Held until return, so that the lookup and the add are one step; otherwise two devices for
    // the same UID could be created.
    auto lock = manager->lock();
    if (UnifiedDevice* device = manager->findDeviceByRdmUid(uid)) {
        // The device may be known through another protocol only, or may already have an RDM entry,
        // which is then refreshed instead of added twice.
        if (device->supportsProtocol(UnifiedDevice::RDM))
            device->updateDeviceInfo(UnifiedDevice::RDM, record);
        else
            device->addDevice(UnifiedDevice::RDM, record);
        return;
    }
    UnifiedDevice device(UnifiedDeviceId(randomUuid(), IPv4{}, uid, AcnCid::invalid()));
    // Added before the device moves into the manager, so the model never shows it without its RDM
    // entry.
    device.addDevice(UnifiedDevice::RDM, record);
    if (!manager->addDevice(std::move(device))) {
        NXLOG_WARNING()
            .event("protocol.rdm.unified_device_refused")
            .kv("uid", uid)
            .message("RDM device not added to the unified device model");
    }
}

void RdmUnifiedDeviceBridge::detachAllDevices() {
    UnifiedDeviceManager* manager = unifiedDeviceManager_;
    if (manager == nullptr)
        return;
    auto lock = manager->lock();
    // Bound by reference because the address of the store's own element is compared; a copy would
    // never match. Devices left without any entry stay in the model here, unlike in removeDevice.
    for (auto& [uid, record] : store_->getRemoteDevices()) {
        UnifiedDevice* device = manager->findDeviceByRdmUid(uid);
        if (device != nullptr && device->getDeviceInfo(UnifiedDevice::RDM) == &record)
            device->removeDeviceInfo(UnifiedDevice::RDM);
    }
}

void RdmUnifiedDeviceBridge::removeDevice(const RdmUid& uid, const RdmDevice& record) {
    UnifiedDeviceManager* manager = unifiedDeviceManager_;
    if (manager == nullptr)
        return;
    auto lock = manager->lock();
    UnifiedDevice* device = manager->findDeviceByRdmUid(uid);
    if (device == nullptr || device->getDeviceInfo(UnifiedDevice::RDM) != &record)
        return;
    // Must come before the count below, which would otherwise still include this record.
    device->removeDeviceInfo(UnifiedDevice::RDM);
    // A device that was only this record goes with it; one that another protocol still describes (a
    // node that is its own responder, an LLRP target) keeps its place.
    if (device->getDeviceCount() == 0 && !device->hasChildren())
        manager->deleteDevice(nullptr, device);
}
