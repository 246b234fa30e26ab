#include "commands/IdentifyReflection.h"

#include <optional>

#include "artnet/ArtNetDeviceInfo.h"
#include "devicemodel/INetworkManagers.h"
#include "devicemodel/UnifiedDevice.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "llrp/LlrpDeviceInfo.h"
#include "rdm/RdmDevice.h"

namespace {

// The 32 hex digits of a UUID text; dashes are skipped, anything else refuses.
std::optional<UUIDv4> parseUuid(const std::string& text) {
    UUIDv4 uuid{};
    size_t digits = 0;
    for (char c : text) {
        if (c == '-') continue;
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return std::nullopt;
        if (digits >= 32) return std::nullopt;
        uuid[digits / 2] = uint8_t(uuid[digits / 2] | (digits % 2 ? v : v << 4));
        ++digits;
    }
    if (digits != 32) return std::nullopt;
    return uuid;
}

}  // namespace

void reflectIdentifyAcrossProtocols(UnifiedDevice* device, uint8_t identify) {
    if (!device) return;
    const bool on = identify != 0;
    if (auto* rdm = dynamic_cast<RdmDevice*>(device->getDeviceInfo(UnifiedDevice::RDM))) rdm->identify = on ? 1 : 0;
    if (auto* node = dynamic_cast<ArtNetDeviceInfo*>(device->getDeviceInfo(UnifiedDevice::ARTNET))) {
        node->status1 = uint8_t((node->status1 & 0x3F) | (on ? 0x40 : 0xC0));
    }
    if (auto* llrp = dynamic_cast<NX::LLRP::LlrpTargetRecord*>(device->getDeviceInfo(UnifiedDevice::LLRP))) {
        llrp->info.identify = on;
    }
}

bool reflectIdentifyByDeviceId(INetworkManagers* networkManagers, const std::string& deviceId, uint8_t identify) {
    if (!networkManagers) return false;
    const auto uuid = parseUuid(deviceId);
    if (!uuid) return false;
    const TickLock lock = networkManagers->lockTickExecution();
    UnifiedDeviceManager* devices = networkManagers->unifiedDeviceManager();
    UnifiedDevice* device = devices ? devices->findDeviceByUuid(*uuid) : nullptr;
    if (!device) return false;
    reflectIdentifyAcrossProtocols(device, identify);
    return true;
}
