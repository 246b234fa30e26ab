/*
 * Checks IP settings step by step, the mask first because its prefix length decides how network
 * and broadcast addresses are treated later. The address comes next, then the optional gateway
 * against address and mask. The first failed test supplies the reason and ends the check.
 */
#include "commands/IpSettings.h"

#include <bit>

std::optional<uint8_t> ipPrefixLength(const IPv4& mask) {
    const int ones = std::countl_one(mask.value);
    if (ones < 32 && (mask.value << ones) != 0) return std::nullopt;
    return uint8_t(ones);
}

namespace {

bool isUsableUnicast(const IPv4& address) {
    if (address.value == 0 || address.value == 0xFFFFFFFFu) return false;
    if (address.octet(0) == 127) return false;
    if ((address.octet(0) & 0xF0) == 0xE0) return false;  // 224/4
    return true;
}

bool isSubnetEdge(const IPv4& address, const IPv4& mask, uint8_t prefix) {
    if (prefix > 30) return false;  // /31 and /32 have no network or broadcast address
    const uint32_t host = address.value & ~mask.value;
    return host == 0 || host == ~mask.value;
}

}  // namespace

std::expected<uint8_t, IpSettingsRefusal> validateIpSettings(const IPv4& ip, const IPv4& mask,
                                                             const std::optional<IPv4>& gateway) {
    const auto prefix = ipPrefixLength(mask);
    if (!prefix || *prefix == 0) {
        return std::unexpected(IpSettingsRefusal{"Subnet mask must be a contiguous prefix of 1 to 32 bits"});
    }
    if (!isUsableUnicast(ip)) return std::unexpected(IpSettingsRefusal{"IP address is not a usable unicast address"});
    if (isSubnetEdge(ip, mask, *prefix)) {
        return std::unexpected(IpSettingsRefusal{"IP address is the network or broadcast address of its subnet"});
    }
    if (gateway) {
        if (!isUsableUnicast(*gateway)) {
            return std::unexpected(IpSettingsRefusal{"Gateway is not a usable unicast address"});
        }
        if ((gateway->value & mask.value) != (ip.value & mask.value)) {
            return std::unexpected(IpSettingsRefusal{"Gateway is outside the device's subnet"});
        }
        if (isSubnetEdge(*gateway, mask, *prefix)) {
            return std::unexpected(IpSettingsRefusal{"Gateway is not a host address of the subnet"});
        }
    }
    return *prefix;
}
