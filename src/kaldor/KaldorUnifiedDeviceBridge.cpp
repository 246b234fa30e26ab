/*
 * Ties the records of tracked Kaldor gateways to the devices of the shared unified model. When a
 * gateway's index is refreshed, its record is updated, then a unified device is looked up by IP,
 * RDM UID, MAC and registered address change, or created, and the record is attached to it. The
 * model holds a bare pointer to the record, so attachedTo_ remembers which device UUID got it, and
 * detachRecord must run before a record is destroyed. Changes to the model are made under its
 * manager's lock, and an address or UID change must reach both the device and the manager's index.
 */
#include "kaldor/KaldorUnifiedDeviceBridge.h"

#include <cctype>
#include <cstdio>

#include "devicemodel/UnifiedDevice.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/IPv4.h"
#include "foundation/NXLogging.h"
#include "kaldor/KaldorDevice.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "kaldor/KaldorManager.h"
#include "kaldor/KaldorRecords.h"
#include "rdm/RdmDevice.h"

namespace kaldor {

namespace {

constexpr const char* kBridgeFoundEvent = "protocol.kaldor.device_found";

// Six zero bytes stand for no address, so such an entry must not take part in matching.
bool isZero(const std::array<std::uint8_t, 6>& bytes) {
    for (const std::uint8_t b : bytes)
        if (b != 0) return false;
    return true;
}

// The one MAC a unified device is compared on: its ARTNET record's, else the first non-zero hardware
// address of its RDM record's network interfaces (by interface id), else its KALDOR record's text.
std::optional<std::string> candidateMac(const UnifiedDevice& device) {
    if (const util::DeviceInfoBase* artnet = device.getDeviceInfo(UnifiedDevice::ARTNET)) {
        const util::HardwareIdentity identity = artnet->hardwareIdentity();
        // A missing or zero MAC here is not the end of the search: the RDM and then the KALDOR
        // record are tried.
        if (identity.mac && !identity.mac->isZero())
            return KaldorUnifiedDeviceBridge::formatMacAddress(identity.mac->bytes);
    }
    // dynamic_cast gives null both for an absent record and for one of another type, so either
    // case moves on to the next source.
    if (const auto* rdm = dynamic_cast<const RdmDevice*>(device.getDeviceInfo(UnifiedDevice::RDM))) {
        for (const auto& [id, interface] : rdm->interfaces)
            if (!isZero(interface.macAddress)) return KaldorUnifiedDeviceBridge::formatMacAddress(interface.macAddress);
    }
    if (const auto* gateway = dynamic_cast<const KaldorDeviceInfo*>(device.getDeviceInfo(UnifiedDevice::KALDOR)))
        return KaldorUnifiedDeviceBridge::normalizeMacAddress(gateway->macAddress);
    return std::nullopt;
}

}  // namespace

KaldorUnifiedDeviceBridge::KaldorUnifiedDeviceBridge(KaldorManager& manager) : manager_(manager) {}

// Accepts six pairs of hex digits joined by colons, 6 * 2 + 5 = 17 characters, and returns them in
// upper case: "00:1a:2b:3c:4d:5e" becomes "00:1A:2B:3C:4D:5E". Dashes, other lengths and the zero
// address give nullopt.
std::optional<std::string> KaldorUnifiedDeviceBridge::normalizeMacAddress(const std::string& text) {
    if (text.size() != 17) return std::nullopt;
    std::string normal = text;
    for (std::size_t i = 0; i < normal.size(); ++i) {
        // isxdigit and toupper are undefined for negative values, which a plain char can hold.
        const unsigned char c = static_cast<unsigned char>(normal[i]);
        // Positions 2, 5, 8, 11 and 14 are the separators.
        if (i % 3 == 2) {
            if (c != ':') return std::nullopt;
        } else {
            if (!std::isxdigit(c)) return std::nullopt;
            normal[i] = char(std::toupper(c));
        }
    }
    if (normal == "00:00:00:00:00:00") return std::nullopt;
    return normal;
}

std::string KaldorUnifiedDeviceBridge::formatMacAddress(const std::array<std::uint8_t, 6>& bytes) {
    // 17 characters and the terminating zero. The upper-case form equals that of
    // normalizeMacAddress, so the two results can be compared as strings.
    char text[18];
    std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2], bytes[3],
                  bytes[4], bytes[5]);
    return text;
}

void KaldorUnifiedDeviceBridge::setUnifiedDeviceManager(UnifiedDeviceManager* manager) {
    auto stateLock = manager_.acquireStateLock();
    // Must come before the pointer changes, because detachRecord removes the records through the
    // old manager.
    detachAll();
    unifiedDeviceManager_ = manager;
    if (!manager) {
        // Empty callbacks replace the ones that capture this bridge, so they no longer reach it.
        manager_.setOnTrackedDeviceMoved({});
        manager_.setOnDeviceIndexRefreshed({});
        return;
    }
    // Both callbacks hold a bare this, so the bridge must stay alive while they are registered.
    manager_.setOnTrackedDeviceMoved(
        [this](const std::string& oldIp, const std::string& newIp) { onTrackedDeviceMoved(oldIp, newIp); });
    manager_.setOnDeviceIndexRefreshed([this](const KaldorDevice& device, const DeviceIndex& index,
                                              KaldorDeviceInfo& info) { onDeviceIndexRefreshed(device, index, info); });
}

void KaldorUnifiedDeviceBridge::detachRecord(const KaldorDeviceInfo* info) {
    const auto it = attachedTo_.find(info);
    if (it == attachedTo_.end()) return;
    // Copied out because erasing the entry ends the life of it->second.
    const std::array<std::uint8_t, 16> uuid = it->second;
    attachedTo_.erase(it);
    if (!unifiedDeviceManager_) return;
    auto lock = unifiedDeviceManager_->lock();
    // Compares the pointer too, since the device may hold a different KALDOR record by now, which
    // must stay.
    if (UnifiedDevice* device = unifiedDeviceManager_->findDeviceByUuid(uuid);
        device && device->getDeviceInfo(UnifiedDevice::KALDOR) == info) {
        device->removeDeviceInfo(UnifiedDevice::KALDOR);
        return;
    }
    // The device may carry another UUID by now (the model re-keys a device whose stable key changed),
    // and the record is about to be destroyed: whichever device still holds it lets go of it.
    for (const UnifiedDevice& candidate : unifiedDeviceManager_->getAllDevices()) {
        if (candidate.getDeviceInfo(UnifiedDevice::KALDOR) != info) continue;
        // The candidate is const, so the device is looked up again by UUID to get one that can be
        // changed.
        if (UnifiedDevice* holder = unifiedDeviceManager_->findDeviceByUuid(candidate.getId().getUuid()))
            holder->removeDeviceInfo(UnifiedDevice::KALDOR);
    }
}

// Ends because each detachRecord call erases its entry first, even when no manager is set or no
// device holds the record.
void KaldorUnifiedDeviceBridge::detachAll() {
    while (!attachedTo_.empty()) detachRecord(attachedTo_.begin()->first);
}

void KaldorUnifiedDeviceBridge::onDeviceIndexRefreshed(const KaldorDevice& device, const DeviceIndex& index,
                                                       KaldorDeviceInfo& info) {
    UnifiedDeviceManager* udm = unifiedDeviceManager_;
    if (!udm) return;
    const std::string ipText = device.ipAddress();
    const IPv4 address{KaldorManager::parseIp(ipText)};
    // Zero is the mark of an unusable address. Leaving here keeps both info and the model as they
    // were.
    if (address.value == 0) {
        NXLOG_WARNING().event(kBridgeFoundEvent).kv("ip", ipText).message("Kaldor: invalid IP address string, skipping device");
        return;
    }
    const RdmUid uid = KaldorManager::parseRdmUid(index.rdmUid);
    info.ip = address;
    info.rdmUid = uid;

    const std::optional<std::string> indexMac = normalizeMacAddress(index.macAddress);
    const std::optional<std::string> cachedMac = normalizeMacAddress(info.macAddress);
    // A valid index MAC replaces the cached one. An invalid text keeps a valid cached MAC and
    // otherwise clears it. An empty text does the same without a warning.
    if (indexMac) {
        info.macAddress = *indexMac;
    } else if (!index.macAddress.empty()) {
        if (cachedMac) {
            NXLOG_WARNING()
                .event(kBridgeFoundEvent)
                .kv("device", ipText)
                .kv("mac", index.macAddress)
                .kv("cachedMac", info.macAddress)
                .message("Kaldor: ignoring invalid MAC from /index.json, keeping cached MAC");
        } else {
            NXLOG_WARNING()
                .event(kBridgeFoundEvent)
                .kv("device", ipText)
                .kv("mac", index.macAddress)
                .message("Kaldor: ignoring invalid MAC from /index.json");
            info.macAddress.clear();
        }
    } else if (!cachedMac) {
        info.macAddress.clear();
    }
    info.httpPort = device.port();
    info.apiBasePath = device.basePath();
    info.firmwareVersion = index.firmwareVersion;
    info.webVersion = index.webVersion;
    info.onTime = index.onTime;
    info.lastSeen = manager_.monotonicNow().count();

    auto lock = udm->lock();
    // Tried in this order, and the first match wins. An empty UID is skipped, as it identifies no
    // device. MAC matching uses the index's MAC only, not a cached one.
    UnifiedDevice* unified = udm->findDeviceByIp(address);
    if (!unified && !uid.isEmpty()) unified = udm->findDeviceByRdmUid(uid);
    if (!unified && indexMac) {
        for (const UnifiedDevice& candidate : udm->getAllDevices()) {
            const std::optional<std::string> mac = candidateMac(candidate);
            if (mac && *mac == *indexMac) {
                unified = udm->findDeviceByUuid(candidate.getId().getUuid());
                break;
            }
        }
    }
    if (!unified) {
        // Asked only after the other lookups failed: a device still listed under its previous
        // address is then reused instead of duplicated.
        if (const std::optional<std::string> oldIp = manager_.takeRegisteredIpChange(ipText)) {
            const IPv4 oldAddress{KaldorManager::parseIp(*oldIp)};
            if (oldAddress.value != 0) unified = udm->findDeviceByIp(oldAddress);
            if (unified) {
                NXLOG_INFO()
                    .event(kBridgeFoundEvent)
                    .kv("ip", ipText)
                    .kv("previousIp", *oldIp)
                    .message("Kaldor: merged device with previous IP entry");
            }
        }
    }
    if (!unified) {
        const UUIDv4 uuid = randomUuid();
        if (!udm->addDevice(UnifiedDevice(UnifiedDeviceId(uuid, address, uid, AcnCid{})))) {
            NXLOG_WARNING().event(kBridgeFoundEvent).kv("device", ipText).message("Kaldor: failed to add UnifiedDevice");
            return;
        }
        // addDevice was given a temporary, so the pointer to work with has to come from the
        // manager.
        unified = udm->findDeviceByUuid(uuid);
        if (!unified) {
            NXLOG_WARNING()
                .event(kBridgeFoundEvent)
                .kv("device", ipText)
                .message("Kaldor: could not find newly created UnifiedDevice");
            return;
        }
    }

    // Read before setIpId overwrites it, because the index update needs the old and the new
    // address.
    const IPv4 previous = unified->getId().getIp();
    if (previous != address) {
        unified->setIpId(address);
        udm->updateDeviceIpIndex(unified, previous, address);
        if (previous.value != 0) {
            const std::string oldText = previous.toString();
            // The merge may destroy the old address's record; it leaves its unified device first.
            manager_.mergeTrackedDeviceState(oldText, ipText);
            manager_.notifyDetectedIpChange(unified->getId().getUuid(), oldText, ipText);
        }
    }
    // An empty UID does not erase a known one, so a refresh without it leaves the RDM index alone.
    const RdmUid knownUid = unified->getId().getRdmUid();
    if (!uid.isEmpty() && uid != knownUid) {
        unified->setRdmId(uid);
        udm->updateDeviceRdmIndex(unified, knownUid, uid);
    }

    // A record belongs to one unified device: found elsewhere now, it leaves the previous one.
    const std::array<std::uint8_t, 16> uuid = unified->getId().getUuid();
    // detachRecord takes the manager's lock while this method already holds it, so that lock must
    // allow re-entry by the same thread.
    if (const auto attached = attachedTo_.find(&info); attached != attachedTo_.end() && attached->second != uuid)
        detachRecord(&info);
    // A device that already has or supports KALDOR gets its record pointer replaced when it
    // differs; addDevice is for a device without the protocol.
    if (unified->getDeviceInfo(UnifiedDevice::KALDOR) || unified->supportsProtocol(UnifiedDevice::KALDOR)) {
        if (unified->getDeviceInfo(UnifiedDevice::KALDOR) != &info) unified->updateDeviceInfo(UnifiedDevice::KALDOR, &info);
    } else if (!unified->addDevice(UnifiedDevice::KALDOR, &info)) {
        NXLOG_WARNING()
            .event(kBridgeFoundEvent)
            .kv("device", ipText)
            .message("Kaldor: failed to add KALDOR protocol to UnifiedDevice");
        return;
    }
    // Written only once the device holds the record, so a failed add leaves no new entry behind.
    attachedTo_[&info] = uuid;
    // A device created without an IP protocol record was not in the address index yet.
    udm->updateDeviceIpIndex(unified, IPv4{}, address);
}

void KaldorUnifiedDeviceBridge::onTrackedDeviceMoved(const std::string& oldIp, const std::string& newIp) {
    UnifiedDeviceManager* udm = unifiedDeviceManager_;
    if (!udm) return;
    const IPv4 oldAddress{KaldorManager::parseIp(oldIp)};
    const IPv4 newAddress{KaldorManager::parseIp(newIp)};
    // Both addresses must parse, or a device could be indexed under zero.
    if (oldAddress.value == 0 || newAddress.value == 0) return;
    auto lock = udm->lock();
    if (UnifiedDevice* device = udm->findDeviceByIp(oldAddress)) {
        // The device and the index change under one lock, so a lookup that takes it does not see
        // them disagree.
        device->setIpId(newAddress);
        udm->updateDeviceIpIndex(device, oldAddress, newAddress);
    }
}

}  // namespace kaldor
