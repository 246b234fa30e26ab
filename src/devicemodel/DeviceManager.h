#pragma once
#include <chrono>

// The interfaces shared by the device stores of the protocol libraries (Art-Net, RDM, LLRP) and by the
// unified device manager.
namespace util {

// A store that times devices out.
class DeviceManager {
public:
    virtual ~DeviceManager() = default;
    // `now` is the current time of the process time source (microseconds).
    virtual void checkDevicesForTimeouts(std::chrono::microseconds now) = 0;
};

// The store's own record of type T: this component's device as that protocol describes it. The owner
// fills it in through the reference.
template <class T>
class ILocalDeviceManager {
public:
    virtual ~ILocalDeviceManager() = default;
    virtual T& getLocalDevice() = 0;
};

// The records of the other devices on the network, of type V, in a container of type Map keyed by K.
// Records are kept at fixed addresses for their lifetime (see util::DeviceInfoBase).
template <class K, class V, class Map>
class IRemoteDeviceManager {
public:
    virtual ~IRemoteDeviceManager() = default;
    // The record of `key`, or null.
    virtual V* getRemoteDevice(const K& key) = 0;
    // The container itself; callers iterate it under the store's lock where the store has one.
    virtual Map& getRemoteDevices() = 0;
    // Drops every remote record.
    virtual void clearAll() = 0;
};

}  // namespace util
