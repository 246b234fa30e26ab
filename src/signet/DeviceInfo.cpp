#include "signet/DeviceInfo.h"

namespace signet {

RdmUid tuidToRdmUid(const Tuid& tuid) {
    RdmUid uid;
    uid.manufacturerId = static_cast<std::uint16_t>((tuid[0] << 8) | tuid[1]);
    uid.deviceId = read_u32(tuid.data() + 2);
    return uid;
}

util::HardwareIdentity DeviceInfo::hardwareIdentity() const {
    util::HardwareIdentity identity;
    // Observed records may share a TUID with each other and with the node's own device: with it they
    // would all get the node's stable id.
    if (observedOnly) return identity;
    identity.tuid = tuidToRdmUid(tuid);
    return identity;
}

}  // namespace signet
