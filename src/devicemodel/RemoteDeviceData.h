#pragma once
#include "devicemodel/DeviceInfoBase.h"
#include "foundation/ConnectionInfoBase.h"

namespace util {

// One remote device as a store keeps it: the protocol record (Info, itself a DeviceInfoBase) and the
// connection record of the device's last datagram (Connection, a ConnectionInfo). A unified device that
// carries it reads the state, lastSeen and link of `info`; the name and hardware identity are those of
// `info` as well.
template <class Info, class Connection>
class RemoteDeviceData : public DeviceInfoBase, public ConnectionInfoBase {
public:
    Info info;
    Connection connection;

    RemoteDeviceData() = default;
    RemoteDeviceData(const Info& info, const Connection& connection) : info(info), connection(connection) {}

    std::string displayName() const override { return info.displayName(); }
    HardwareIdentity hardwareIdentity() const override { return info.hardwareIdentity(); }
};

}  // namespace util
