#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalogue/IDeviceRegistry.h"
#include "rest/UIDevice.h"

// The device registry of one network controller. See IDeviceRegistry for the operations.
//
// Threads and locks: one std::shared_mutex guards the two maps, the newly discovered ids and the RDM UID
// index; readers take it shared, writers exclusive. It is a leaf of the lock order: nothing is called
// while it is held (log lines are written after it is released, device copies are made outside it).
// Published devices are immutable, so a pointer handed out stays valid and consistent after the lock is
// released. Writers that copy a device, change the copy and publish it must be serialised among
// themselves (the network controller's operation mutex); updateDevice and invalidateCachedDeviceData
// also retry when another writer published in between, so they lose no update even without it.
class UIDeviceRegistry final : public IDeviceRegistry {
public:
    UIDeviceRegistry() = default;
    UIDeviceRegistry(const UIDeviceRegistry&) = delete;
    UIDeviceRegistry& operator=(const UIDeviceRegistry&) = delete;

    bool containsDevice(const std::string& id) const override;
    DevicePtr getDevice(const std::string& id) const override;
    std::optional<std::string> findDeviceByRdmUid(const std::string& rdmUid) const override;
    std::vector<DevicePtr> getAllDevices() const override;
    std::vector<UIDevice> getDisconnectedDevices() const override;
    std::vector<DevicePtr> getDisconnectedDevicePtrs() const override;
    size_t deviceCount() const override;
    void addDevice(DevicePtr device) override;
    void removeDevice(const std::string& id) override;
    void invalidateCachedDeviceData(const std::string& id, DeviceCacheInvalidation invalidation) override;
    void clearAll() override;
    void startDiscovery() override;
    bool isFirstDiscovery(const std::string& id) const override;
    std::vector<std::string> getNewlyDiscoveredIds() const override;
    bool replaceDevice(DevicePtr device) override;
    bool replaceDeviceIfCurrent(const DevicePtr& expected, DevicePtr device) override;

    // A persisted device, shown as disconnected: invalidated (LiveStateOnly) and stored as known only, so
    // that a later addDevice counts as a rediscovery. A null device or an empty id is ignored.
    void restoreDisconnectedDevice(const DevicePtr& device);
    // Copies the connected device of `id` (else the known one), lets `change` edit the copy (called
    // without the lock) and publishes it in every entry that held the old version. Retries when another
    // writer published in between. False when the id is neither connected nor known.
    bool updateDevice(const std::string& id, const std::function<void(UIDevice&)>& change);

    // Clears a device's cached live data in place (the rules of DeviceCacheInvalidation).
    static void invalidate(UIDevice& device, DeviceCacheInvalidation invalidation);

private:
    // Under the exclusive lock.
    void indexUid(const std::string& rdmUid, const std::string& id);
    void unindexUid(const std::string& rdmUid, const std::string& id);
    // unindexUid(from) then indexUid(to), without touching the index where that changes nothing.
    void reindexUid(const std::string& from, const std::string& to, const std::string& id);
    // Publishes `next` for `id` where the entries still hold `connected` and `known`; false when either
    // changed since they were read.
    bool publishIfUnchanged(const std::string& id, const DevicePtr& connected, const DevicePtr& known,
                            const DevicePtr& nextConnected, const DevicePtr& nextKnown);

    // Guards every member below: shared for reads, exclusive for changes; a leaf of the lock order
    // (taken after the tick lock when both are held): nothing is called while it is held.
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, DevicePtr> connectedDevices_;
    std::unordered_map<std::string, DevicePtr> knownDevices_;
    std::vector<std::string> newlyDiscoveredIds_;
    // RDM UID text -> ids of the connected devices that carry it (devices without one are not listed).
    std::unordered_map<std::string, std::vector<std::string>> idsByRdmUid_;
};
