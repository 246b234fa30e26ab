#include "devicemodel/ProtocolManagerRegistry.h"

UnifiedDevice::Protocol ProtocolManagerRegistry::keyFor(ProtocolManagerId id) {
    switch (id) {
    case ProtocolManagerId::ArtNet: return UnifiedDevice::ARTNET;
    case ProtocolManagerId::Rdm: return UnifiedDevice::RDM;
    case ProtocolManagerId::Llrp: return UnifiedDevice::LLRP;
    case ProtocolManagerId::Sacn: return UnifiedDevice::SACN;
    case ProtocolManagerId::RdmNet: return UnifiedDevice::RDMNET;
    case ProtocolManagerId::Kaldor: return UnifiedDevice::KALDOR;
    case ProtocolManagerId::SigNet: return UnifiedDevice::SIGNET;
    }
    return UnifiedDevice::ARTNET;
}

void ProtocolManagerRegistry::registerManager(IProtocolManager* manager) {
    if (!manager)
        return;
    managers_.insert(keyFor(manager->protocolId()), manager);
}

void ProtocolManagerRegistry::clearRemoteDevices() const {
    for (const auto& [key, manager] : managers_) {
        if (manager)
            manager->clearRemoteDevices();
    }
}

void ProtocolManagerRegistry::removeTimeoutedDevices(std::chrono::microseconds now) const {
    for (const auto& [key, manager] : managers_) {
        if (manager)
            manager->removeTimeoutedDevices(now);
    }
}

void ProtocolManagerRegistry::deviceUuidReassigned(const UUIDv4& oldUuid, const UUIDv4& newUuid) const {
    for (const auto& [key, manager] : managers_) {
        if (manager)
            manager->onDeviceUuidReassigned(oldUuid, newUuid);
    }
}
