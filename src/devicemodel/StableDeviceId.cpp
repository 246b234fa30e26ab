#include "devicemodel/StableDeviceId.h"

#include <fmt/format.h>

#include "devicemodel/UnifiedDevice.h"
#include "foundation/NXLogging.h"

namespace {

std::string rdmKey(const RdmUid& uid) { return fmt::format("rdm:{:04X}:{:08X}", uid.manufacturerId, uid.deviceId); }

std::string cidKey(const AcnCid& cid) {
    std::string key = "cid:";
    for (uint8_t byte : cid.bytes)
        key += fmt::format("{:02x}", byte);
    return key;
}

}  // namespace

namespace StableDeviceId {

std::string compute(const UnifiedDevice& device) {
    const UnifiedDeviceId& id = device.getId();
    if (id.hasValidRdmUid())
        return rdmKey(id.getRdmUid());

    if (const auto* signet = device.getDeviceInfo(UnifiedDevice::SIGNET)) {
        const util::HardwareIdentity identity = signet->hardwareIdentity();
        if (identity.tuid && !identity.tuid->isEmpty())
            return rdmKey(*identity.tuid);
    }

    if (const auto* artnet = device.getDeviceInfo(UnifiedDevice::ARTNET)) {
        const util::HardwareIdentity identity = artnet->hardwareIdentity();
        if (identity.mac && !identity.mac->isZero()) {
            std::string key = "mac:";
            for (uint8_t byte : identity.mac->bytes)
                key += fmt::format("{:02x}", byte);
            return key;
        }
        if (id.hasValidCid())
            return cidKey(id.getCid());
        return fmt::format("artnet:{:04X}:{:04X}:{:08X}", identity.estaManufacturer.value_or(0),
                           identity.oemCode.value_or(0), id.getIp().value);
    }

    if (id.hasValidCid())
        return cidKey(id.getCid());

    const std::string uuid = device.getIdAsString();
    NXLOG_WARNING().deviceId(uuid).message("StableDeviceId: no stable hardware field, falling back to session UUID");
    return uuid;
}

}  // namespace StableDeviceId
