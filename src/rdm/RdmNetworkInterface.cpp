#include "rdm/RdmNetworkInterface.h"

#include <cstring>

#include "rdm/RdmPacket.h"

namespace E137_2 {

InterfaceHardwareAddressData InterfaceHardwareAddressData::fromWire(const uint8_t* bytes) {
    InterfaceHardwareAddressData data;
    data.interfaceId = rdm::readU32(bytes);
    std::memcpy(data.hardwareAddress.data(), bytes + 4, data.hardwareAddress.size());
    return data;
}

void InterfaceHardwareAddressData::toWire(uint8_t* out) const {
    rdm::writeU32(out, interfaceId);
    std::memcpy(out + 4, hardwareAddress.data(), hardwareAddress.size());
}

Ipv4DefaultRouteData Ipv4DefaultRouteData::fromWire(const uint8_t* bytes) {
    return Ipv4DefaultRouteData{rdm::readU32(bytes), rdm::readU32(bytes + 4)};
}

void Ipv4DefaultRouteData::toWire(uint8_t* out) const {
    rdm::writeU32(out, interfaceId);
    rdm::writeU32(out + 4, route);
}

}  // namespace E137_2
