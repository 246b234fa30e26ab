#pragma once
#include <chrono>

#include "devicemodel/IProtocolManager.h"
#include "devicemodel/StaticContainers.h"
#include "devicemodel/UnifiedDevice.h"

// The protocol managers of one unified device manager, filed by protocol (ascending), managers of one
// protocol in registration order. Does not own them: the controller core owns the managers and they
// outlive the registry.
//
// No lock of its own: it is filled under the unified device manager's lock, once, when the controller
// registers its managers, and never emptied; the forwarding calls hold no lock.
class ProtocolManagerRegistry {
public:
    using Managers = StaticMultimap<UnifiedDevice::Protocol, IProtocolManager*, 10>;

    // The registry key of a manager's protocolId(); ARTNET for an unknown id.
    static UnifiedDevice::Protocol keyFor(ProtocolManagerId id);

    // Null is ignored; registering a manager twice lists it twice.
    void registerManager(IProtocolManager* manager);
    void clearRemoteDevices() const;
    void removeTimeoutedDevices(std::chrono::microseconds now) const;
    void deviceUuidReassigned(const UUIDv4& oldUuid, const UUIDv4& newUuid) const;

    const Managers& managers() const { return managers_; }

private:
    Managers managers_;
};
