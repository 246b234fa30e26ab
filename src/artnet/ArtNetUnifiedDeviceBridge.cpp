/*
 * Hands remote-device, TOD, address, UUID and field-response events to the mapping object, and
 * does nothing with them while no unified device manager is set. Each entry point takes the
 * device-map mutex before it looks at the mapping object, so replacing that object cannot overlap
 * an event. The mutex has to be recursive, because the update handlers call the callback refresh
 * with it held. The store and tick mutex pointers are kept here too, so they survive a change of
 * manager.
 */
#include "artnet/ArtNetUnifiedDeviceBridge.h"

#include <mutex>

#include "artnet/ArtNetRemoteDeviceManager.h"
#include "devicemodel/TickMutex.h"

ArtNetUnifiedDeviceBridge::~ArtNetUnifiedDeviceBridge() {
    std::lock_guard guard(remote_.getDeviceMapMutex());
    helper_.reset();
}

void ArtNetUnifiedDeviceBridge::setUnifiedDeviceManager(UnifiedDeviceManager* manager) {
    {
        std::lock_guard guard(remote_.getDeviceMapMutex());
        manager_ = manager;
        // The old mapping object goes first and its indexes go with it. The new one knows neither
        // store nor tick mutex, so both are handed over again from the copies kept here.
        helper_.reset();
        if (manager) {
            helper_ = std::make_unique<ArtNetUnifiedDeviceHelper>(manager, remote_);
            helper_->setRdmStore(rdmStore_);
            helper_->setTickMutex(tickMutex_);
        }
    }
    // Without this the new mapping object would have no added callback until the next device or
    // TOD update.
    refreshTodEntryAddedCallback();
}

void ArtNetUnifiedDeviceBridge::setRdmStore(RdmDeviceInfoManager* store) {
    std::lock_guard guard(remote_.getDeviceMapMutex());
    rdmStore_ = store;
    if (helper_) helper_->setRdmStore(store);
}

void ArtNetUnifiedDeviceBridge::setTickMutex(TickMutex* tickMutex) {
    std::lock_guard guard(remote_.getDeviceMapMutex());
    tickMutex_ = tickMutex;
    if (helper_) helper_->setTickMutex(tickMutex);
}

void ArtNetUnifiedDeviceBridge::refreshTodEntryAddedCallback() {
    std::lock_guard guard(remote_.getDeviceMapMutex());
    if (helper_) helper_->setTodEntryAddedCallback(remote_.getTodEntryAddedCallback());
}

void ArtNetUnifiedDeviceBridge::onRemoteDeviceUpdated(const ArtNetDeviceIdentifier& key,
                                                      ArtNetRemoteDeviceInfo& record) {
    std::lock_guard guard(remote_.getDeviceMapMutex());
    if (!helper_) return;
    refreshTodEntryAddedCallback();
    helper_->createOrUpdateUnifiedDevicePortsForDevice(key, record);
}

void ArtNetUnifiedDeviceBridge::onTodEntryUpdated(const RdmUid& uid, const ArtNetTodEntry& entry,
                                                  const RdmUid& defaultResponderUid) {
    std::lock_guard guard(remote_.getDeviceMapMutex());
    if (!helper_) return;
    refreshTodEntryAddedCallback();
    helper_->createUnifiedDeviceForRdmDevice(uid, entry, defaultResponderUid);
}

void ArtNetUnifiedDeviceBridge::onRdmFieldResponse(const RdmUid& uid, rdm::RDMParameterID pid, const void* data,
                                                   size_t length) {
    // Tested before any lock is taken, so responses for other parameters cost no locking.
    if (pid != rdm::RDMParameterID::DEVICE_LABEL) return;
    // Lock order: tick mutex, device-map mutex, then (inside) the unified device manager's lock.
    std::unique_lock<TickMutex> tick;
    // Declared before the guard below, the tick lock is released after the device-map mutex. A
    // thread that already holds it leaves this lock empty and keeps its own hold.
    if (tickMutex_ && !tickMutex_->isHeldByCurrentThread()) tick = std::unique_lock<TickMutex>(*tickMutex_);
    std::lock_guard guard(remote_.getDeviceMapMutex());
    if (helper_) helper_->handleRdmFieldResponse(uid, pid, data, length);
}

void ArtNetUnifiedDeviceBridge::onIpChanged(IPv4 oldIp, IPv4 newIp) {
    std::lock_guard guard(remote_.getDeviceMapMutex());
    if (helper_) helper_->handleIpChange(oldIp, newIp);
}

void ArtNetUnifiedDeviceBridge::onDeviceUuidReassigned(const UUIDv4& oldUuid, const UUIDv4& newUuid) {
    std::lock_guard guard(remote_.getDeviceMapMutex());
    if (helper_) helper_->handleUuidReassigned(oldUuid, newUuid);
}

void ArtNetUnifiedDeviceBridge::onRemoteDeviceRemoving(const ArtNetDeviceIdentifier& key,
                                                       ArtNetRemoteDeviceInfo& record) {
    std::lock_guard guard(remote_.getDeviceMapMutex());
    if (helper_) helper_->handleRemoteDeviceRemoving(key, record);
}
