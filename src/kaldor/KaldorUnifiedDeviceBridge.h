#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

class UnifiedDeviceManager;

namespace kaldor {

class KaldorDevice;
class KaldorManager;
struct DeviceIndex;
struct KaldorDeviceInfo;

// Makes every gateway a unified device of protocol KALDOR: after each successful index read it copies
// the gateway's identity into its record, finds its unified device (by IPv4, by RDM UID, by MAC through
// the first candidate MAC of each device — ARTNET, else the RDM record's first E1.37-2 interface, else
// KALDOR — or through a registered address change), creates one when none is found, keeps the id's
// address and UID in step and attaches the record as the device's KALDOR record. A moved gateway moves
// its unified device.
//
// Owned by its manager; everything runs inside the manager's callbacks with its state lock held (and
// the tick lock: records are tick-mutex state), then under the unified device manager's lock.
//
// Record lifetime: the bridge remembers which unified device each record is attached to, so that the
// manager can detach a record before destroying it (detachRecord) and detach all of them when the
// unified device manager goes or changes (setUnifiedDeviceManager). A record is attached to one device
// at a time: attaching it elsewhere detaches it from the previous one. The remembered UUID is only the
// quick way there: a device re-keyed since (reassignUuid) is found by the record it holds.
class KaldorUnifiedDeviceBridge {
public:
    explicit KaldorUnifiedDeviceBridge(KaldorManager& manager);
    KaldorUnifiedDeviceBridge(const KaldorUnifiedDeviceBridge&) = delete;
    KaldorUnifiedDeviceBridge& operator=(const KaldorUnifiedDeviceBridge&) = delete;

    // Detaches every record from the previous model, then binds the manager's index and move callbacks
    // to this one (null: none; the callbacks then do nothing).
    void setUnifiedDeviceManager(UnifiedDeviceManager* manager);
    UnifiedDeviceManager* unifiedDeviceManager() const { return unifiedDeviceManager_; }

    void onDeviceIndexRefreshed(const KaldorDevice& device, const DeviceIndex& index, KaldorDeviceInfo& info);
    void onTrackedDeviceMoved(const std::string& oldIp, const std::string& newIp);
    // Takes the record off the unified device it is attached to (if that device still refers to it).
    void detachRecord(const KaldorDeviceInfo* info);
    void detachAll();

    // The normalised MAC text (upper case, ":"-separated, 17 characters) or none; all zero is none.
    static std::optional<std::string> normalizeMacAddress(const std::string& text);
    static std::string formatMacAddress(const std::array<std::uint8_t, 6>& bytes);

private:
    KaldorManager& manager_;
    UnifiedDeviceManager* unifiedDeviceManager_ = nullptr;
    // Which unified device (UUID) each record is attached to.
    std::map<const KaldorDeviceInfo*, std::array<std::uint8_t, 16>> attachedTo_;
};

}  // namespace kaldor
