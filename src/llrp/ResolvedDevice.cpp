/*
 * Turns the handles kept at resolution back into RDM and LLRP records, under the tick lock. The
 * copy, UID and yes-or-no queries go through getRdmDevice or getLlrpDevice, so the stale-handle
 * test sits in those two methods. A caller of these two holds the lock along with the result; the
 * other queries let it go before they return.
 */
#include "llrp/ResolvedDevice.h"

#include "devicemodel/UnifiedDevice.h"
#include "llrp/LlrpDeviceManager.h"
#include "rdm/RdmDeviceInfoManager.h"

void ResolvedDevice::setRdmHandle(RdmDeviceInfoManager& store, const RdmUid& uid) {
    rdmStore = &store;
    rdmUid = uid;
    rdmGeneration = store.changeCounter.load();
    hasRdmHandle = true;
}

void ResolvedDevice::setLlrpHandle(NX::LLRP::LlrpDeviceManager& store, const RdmUid& uid) {
    llrpStore = &store;
    llrpUid = uid;
    llrpGeneration = store.clearGeneration();
    hasLlrpHandle = true;
}

LockedDeviceRef<RdmDevice> ResolvedDevice::getRdmDevice() const {
    LockedDeviceRef<RdmDevice> result;
    if (!rdmStore || !networkManagers) return result;
    result.lock = networkManagers->lockTickExecution();
    // A handle filled at counter 7 yields no record once the counter reads 8; the result then
    // still carries the lock.
    if (hasRdmHandle && rdmStore->changeCounter.load() == rdmGeneration) {
        if (RdmDevice* record = rdmStore->getRemoteDevice(rdmUid)) result.device = std::ref(*record);
    }
    return result;
}

LockedDeviceRef<ResolvedDevice::LlrpRecord> ResolvedDevice::getLlrpDevice() const {
    LockedDeviceRef<LlrpRecord> result;
    if (!llrpStore || !networkManagers) return result;
    result.lock = networkManagers->lockTickExecution();
    if (hasLlrpHandle && llrpStore->clearGeneration() == llrpGeneration) {
        if (LlrpRecord* record = llrpStore->getRemoteDevice(llrpUid)) result.device = std::ref(*record);
    }
    return result;
}

std::optional<RdmDevice> ResolvedDevice::copyRdmDevice() const {
    auto locked = getRdmDevice();
    if (!locked) return std::nullopt;
    // Built while `locked` is in scope, so the tick cannot run halfway through the copy.
    std::optional<RdmDevice> copy(std::in_place, *locked);
    return copy;
}

std::optional<ResolvedDevice::LlrpRecord> ResolvedDevice::copyLlrpDevice() const {
    auto locked = getLlrpDevice();
    if (!locked) return std::nullopt;
    std::optional<LlrpRecord> copy(std::in_place, *locked);
    return copy;
}

std::optional<RdmUid> ResolvedDevice::getRdmUid() const {
    auto locked = getRdmDevice();
    if (!locked) return std::nullopt;
    return locked->uid;
}

bool ResolvedDevice::hasRdmDevice() const { return bool(getRdmDevice()); }

bool ResolvedDevice::canLlrpRdm() const { return bool(getLlrpDevice()); }

// Each record test locks on its own, so the two answers may come from different ticks.
bool ResolvedDevice::canLlrpOnly() const { return artNetDevice == nullptr && hasRdmDevice() && canLlrpRdm(); }

bool ResolvedDevice::canIdentify() const {
    // The plain pointers come first: a gateway or an Art-Net node answers without taking the tick
    // lock.
    return kaldorDevice || artNetDevice || hasRdmDevice() || canLlrpRdm() || speaksSignet;
}
