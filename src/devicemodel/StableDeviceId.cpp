#include "devicemodel/StableDeviceId.h"

#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "devicemodel/UnifiedDevice.h"
#include "foundation/NXLogging.h"
#include "foundation/PassSweep.h"

namespace {

std::string rdmKey(const RdmUid& uid) { return fmt::format("rdm:{:04X}:{:08X}", uid.manufacturerId, uid.deviceId); }

std::string cidKey(const AcnCid& cid) {
    std::string key = "cid:";
    for (uint8_t byte : cid.bytes)
        key += fmt::format("{:02x}", byte);
    return key;
}

// The key is computed on every catalogue pass: warn once per device, not per computation. Bounded: a
// session that sees very many such devices starts over (and may warn again).
bool firstFallbackFor(const std::string& uuid) {
    static constexpr std::size_t kRemembered = 4096;
    static std::mutex mutex;
    static std::unordered_set<std::string> warned;
    const std::lock_guard lock(mutex);
    if (warned.size() >= kRemembered) warned.clear();
    return warned.insert(uuid).second;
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
    if (firstFallbackFor(uuid)) {
        NXLOG_WARNING().deviceId(uuid).message("StableDeviceId: no stable hardware field, falling back to session UUID");
    }
    return uuid;
}

Cache::Inputs Cache::inputsOf(const UnifiedDevice& device) {
    Inputs inputs;
    const UnifiedDeviceId& id = device.getId();
    inputs.uuid = id.getUuid();
    inputs.rdmUid = id.getRdmUid();
    inputs.ip = id.getIp();
    inputs.cid = id.getCid();
    if (const auto* signet = device.getDeviceInfo(UnifiedDevice::SIGNET))
        inputs.signet = signet->hardwareIdentity();
    if (const auto* artnet = device.getDeviceInfo(UnifiedDevice::ARTNET))
        inputs.artnet = artnet->hardwareIdentity();
    return inputs;
}

const Cache::Ids& Cache::idsOf(const UnifiedDevice& device) {
    Inputs inputs = inputsOf(device);
    auto [it, added] = entries_.try_emplace(&device);
    Entry& entry = it->second;
    if (added || !(entry.inputs == inputs)) {
        entry.ids.key = compute(device);
        if (added || entry.inputs.uuid != inputs.uuid)
            entry.ids.uuidText = ::uuidText(inputs.uuid);
        entry.inputs = std::move(inputs);
    }
    entry.asked = true;
    return entry.ids;
}

void Cache::endPass() {
    ks::sweepUnasked(entries_);
}

}  // namespace StableDeviceId
