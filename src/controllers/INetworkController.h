#pragma once
#include "catalogue/DeviceCacheInvalidation.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class UIDevice;
class IDeviceActivityLogger;

namespace org::openapitools::server::model {
class HostNetworkInterface;
class RdmDeviceChain;
} // namespace org::openapitools::server::model

// State of the network side as clients see it.
enum class ServerStatusType : std::uint32_t {
    IDLE = 0,
    STARTING = 1,
    RESETTING = 2,
    RUNNING = 3,
};

// "IDLE", "STARTING", "RESETTING", "RUNNING"; "UNKNOWN" for any other value.
const char* serverStatusToString(ServerStatusType status);

// Why a server-state snapshot is saved; its text is stored as the snapshot's reason.
enum class SaveReason : std::uint32_t {
    AUTO_SAVE = 0,
    CRASH = 1,
    NEW_DEVICES = 2,
    UPDATED_RDM_CHAIN = 3,
    USER = 4,
    ACTIVITY_LOG_ADDED = 5,
    NONE = 6,
};

// The name of the value ("NEW_DEVICES"); "UNKNOWN" for any other value.
const char* saveReasonToString(SaveReason reason);

// Discovery progress shown while devices are still being identified. The default (not settled, nothing
// identifying) is the answer when no network runs.
struct DiscoveryProgress {
    bool settled = false;
    std::vector<std::string> identifyingDeviceIds;
    // RDM devices whose model (DEVICE_INFO's model id, DEVICE_MODEL_DESCRIPTION, MANUFACTURER_LABEL) is
    // not read yet: what their records name as the model may still be a stand-in.
    std::vector<std::string> modelUnreadDeviceIds;
};

// The network controller as its callers see it: device lists, lookups, refresh, rediscovery, reordering.
// Implementations guard their own state; every operation may be called from any thread.
//
// Slot order is fixed (the runtime facade forwards every operation in this order).
class INetworkController {
public:
    virtual ~INetworkController() = default;

    virtual ServerStatusType getServerStatus() const = 0;
    virtual std::vector<UIDevice> getConnectedDevices() const = 0;
    virtual std::vector<UIDevice> getDisconnectedDevices() const = 0;
    // The connected device of that id, else the disconnected one listed with its last known record;
    // empty when no listed device has that id.
    virtual std::shared_ptr<const UIDevice> getDevicePtr(const std::string& deviceId) = 0;
    // Empty when no connected device has that stable id.
    virtual std::shared_ptr<const UIDevice> getDeviceByStableId(const std::string& stableId) = 0;
    virtual void removeDevice(const std::string& deviceId) = 0;
    virtual void invalidateCachedDeviceData(const std::string& deviceId, DeviceCacheInvalidation invalidation) = 0;
    virtual std::vector<org::openapitools::server::model::HostNetworkInterface> getNetworkInterfaces() const = 0;
    // One refresh pass; exceptions reach the caller.
    virtual void refreshNetwork() = 0;
    virtual void reorderDevices(const std::vector<org::openapitools::server::model::RdmDeviceChain>& chains,
                                const std::string& requestId) = 0;
    virtual void rediscoverNetwork() = 0;
    // Runs `storeChange` (a reset or clear of the rig's stored devices) and, when it answers true,
    // rediscovers; no unwritten device change is written back over what the store change removed. False
    // when the store change answered false (nothing rediscovered).
    virtual bool rediscoverNetworkAfter(const std::function<bool()>& storeChange) {
        if (!storeChange()) return false;
        rediscoverNetwork();
        return true;
    }
    virtual IDeviceActivityLogger* getActivityLogger() { return nullptr; }
    virtual DiscoveryProgress getDiscoveryProgress() const = 0;
    // The same lists as getConnectedDevices and getDisconnectedDevices, of the published devices
    // themselves (none copied); by default made from those copies.
    virtual std::vector<std::shared_ptr<const UIDevice>> getConnectedDevicePtrs() const;
    virtual std::vector<std::shared_ptr<const UIDevice>> getDisconnectedDevicePtrs() const;
};
