/*
 * Copies one identify state into the records a unified device holds for its protocols. The by-id
 * function parses the id, takes the tick lock and finds the device. It then hands the device to
 * the pointer function, which relies on that lock while it writes.
 */
#include "commands/IdentifyReflection.h"

#include "artnet/ArtNetDeviceInfo.h"
#include "devicemodel/INetworkManagers.h"
#include "devicemodel/UnifiedDevice.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/StringFunctions.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "llrp/LlrpDeviceInfo.h"
#include "rdm/RdmDevice.h"

void reflectIdentifyAcrossProtocols(UnifiedDevice* device, uint8_t identify) {
    if (!device) return;
    const bool on = identify != 0;
    // A null cast result skips that protocol alone; the others are still written.
    if (auto* rdm = dynamic_cast<RdmDevice*>(device->getDeviceInfo(UnifiedDevice::RDM))) rdm->identify = on ? 1 : 0;
    if (auto* node = dynamic_cast<ArtNetDeviceInfo*>(device->getDeviceInfo(UnifiedDevice::ARTNET))) {
        // The mask keeps the low six bits: 0xD2 becomes 0x52 when on and stays 0xD2 when off.
        node->status1 = uint8_t((node->status1 & 0x3F) | (on ? 0x40 : 0xC0));
    }
    if (auto* llrp = dynamic_cast<NX::LLRP::LlrpTargetRecord*>(device->getDeviceInfo(UnifiedDevice::LLRP))) {
        llrp->info.identify = on;
    }
    if (auto* gateway = dynamic_cast<kaldor::KaldorDeviceInfo*>(device->getDeviceInfo(UnifiedDevice::KALDOR))) {
        gateway->identifyState = kaldor::IdentifyState{uint8_t(on ? 2 : 0)};  // the gateway's own "on" is 2
    }
}

bool reflectIdentifyByDeviceId(INetworkManagers* networkManagers, const std::string& deviceId, uint8_t identify) {
    if (!networkManagers) return false;
    const auto uuid = StringFunctions::stringToUUID(deviceId);
    if (!uuid) return false;
    // Taken before the lookup and held to the return, so the found pointer is used under one lock.
    const TickLock lock = networkManagers->lockTickExecution();
    UnifiedDeviceManager* devices = networkManagers->unifiedDeviceManager();
    UnifiedDevice* device = devices ? devices->findDeviceByUuid(*uuid) : nullptr;
    if (!device) return false;
    reflectIdentifyAcrossProtocols(device, identify);
    return true;
}
