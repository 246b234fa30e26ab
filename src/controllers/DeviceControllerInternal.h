#pragma once
#include <cstdint>
#include <string>

#include "commands/CommandResult.h"
#include "controllers/DeviceController.h"
#include "foundation/IPv4.h"
#include "signet/DeviceInfo.h"

// What the device controller's sources share (internal to them): the Sig-Net target record and the
// common refusals.

// A copy of the Sig-Net record of a device that may receive SETs, taken under the tick lock.
struct DeviceController::SignetTarget {
    signet::DeviceInfo record;
    std::string deviceId;
    IPv4 deviceIp;
};

namespace device_controller_detail {

CommandResult unsupported();
CommandResult invalidParameter();

bool supportsTid(const signet::DeviceInfo& record, uint16_t tid);

}  // namespace device_controller_detail
