#include "foundation/RdmUid.h"

#include <fmt/format.h>

#include <ostream>

RdmUid RdmUid::fromWire(std::span<const uint8_t, kWireSize> bytes) {
    const auto manufacturer = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
    const uint32_t device = (uint32_t(bytes[2]) << 24) | (uint32_t(bytes[3]) << 16) | (uint32_t(bytes[4]) << 8) |
                            uint32_t(bytes[5]);
    return RdmUid(manufacturer, device);
}

std::array<uint8_t, RdmUid::kWireSize> RdmUid::toWire() const {
    return {uint8_t(manufacturerId >> 8), uint8_t(manufacturerId), uint8_t(deviceId >> 24),
            uint8_t(deviceId >> 16),      uint8_t(deviceId >> 8),  uint8_t(deviceId)};
}

std::string RdmUid::toString() const { return fmt::format("{:x}:{:x}", manufacturerId, deviceId); }

std::ostream& operator<<(std::ostream& out, const RdmUid& uid) { return out << uid.toString(); }

std::string toLogString(const RdmUid& uid) { return uid.toString(); }
