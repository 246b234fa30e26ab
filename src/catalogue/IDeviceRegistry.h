#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/DeviceCacheInvalidation.h"

class UIDevice;

// The client devices of the open rig by device id: those present on the network now (connected), those
// known but absent (disconnected), and the ids first seen in the current discovery pass.
//
// Devices are published as std::shared_ptr<const UIDevice> and never changed once published: a holder
// may read its pointer on any thread, without a lock, for as long as it keeps it. To change a device,
// copy it, change the copy and publish it with replaceDevice. Every operation is safe to call from any
// thread (the implementation serialises them); writers that copy-then-replace must still be serialised
// among themselves (the network controller's operation mutex) or an update can be lost.
class IDeviceRegistry {
public:
    using DevicePtr = std::shared_ptr<const UIDevice>;

    virtual ~IDeviceRegistry() = default;

    // The id is connected.
    virtual bool containsDevice(const std::string& id) const = 0;
    // The connected device of that id; null when the id is not connected (a disconnected device is not
    // returned).
    virtual DevicePtr getDevice(const std::string& id) const = 0;
    // The id of a connected device whose `rdmUid` text equals `rdmUid` byte for byte (no parsing, case
    // sensitive); when several do, one of them. An empty text finds none.
    virtual std::optional<std::string> findDeviceByRdmUid(const std::string& rdmUid) const = 0;
    // The connected devices, in no particular order.
    virtual std::vector<DevicePtr> getAllDevices() const = 0;
    // Copies of the known devices that are not connected.
    virtual std::vector<UIDevice> getDisconnectedDevices() const = 0;
    // The known devices that are not connected, shared (no copies). The default copies
    // getDisconnectedDevices() into new pointers; the registry overrides it.
    virtual std::vector<DevicePtr> getDisconnectedDevicePtrs() const;
    virtual size_t deviceCount() const = 0;
    // Connects the device under its id (also known from then on). An id already connected is left as it
    // was, with a warning; an id never known before is appended to the newly discovered ids. The caller
    // hands the device over: it must not change it afterwards.
    virtual void addDevice(DevicePtr device) = 0;
    // Disconnects the id (it stays known); an id that is not connected is ignored.
    virtual void removeDevice(const std::string& id) = 0;
    // Publishes invalidated copies of the device (connected and known entries); membership unchanged.
    virtual void invalidateCachedDeviceData(const std::string& id, DeviceCacheInvalidation invalidation) = 0;
    // Forgets every device and every newly discovered id.
    virtual void clearAll() = 0;
    // Starts a discovery pass: empties the newly discovered ids.
    virtual void startDiscovery() = 0;
    // The id is not known (never added or restored since the last clearAll).
    virtual bool isFirstDiscovery(const std::string& id) const = 0;
    // The ids added for the first time since startDiscovery, in the order they were added.
    virtual std::vector<std::string> getNewlyDiscoveredIds() const = 0;
    // Publishes a new version of a device: every entry (connected, known) held under the device's id now
    // points to it. False, and nothing stored, when the id is neither connected nor known.
    virtual bool replaceDevice(DevicePtr device) = 0;
    // As replaceDevice, only while the connected entry is still `expected` (the version the writer copied):
    // false, and nothing stored, when another writer changed or removed the device in between.
    virtual bool replaceDeviceIfCurrent(const DevicePtr& expected, DevicePtr device) = 0;
};
