#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "foundation/IPv4.h"

// The one check of requested IP settings, shared by the Art-Net and RDM runners, made before anything
// is built or sent. A device given settings it cannot be reached at is lost to the show, so only a
// usable unicast address in a real subnet passes:
// - the mask is a contiguous prefix of 1-32 bits;
// - the address is not 0.0.0.0, loopback (127/8), multicast (224/4) or 255.255.255.255, and for prefixes
//   up to /30 not the network or broadcast address of its subnet;
// - a gateway, when given, is a unicast address (same exclusions) inside the subnet, not its network or
//   broadcast address.
struct IpSettingsRefusal {
    std::string reason;  // for the log line
};

// The prefix length of `mask` when it is contiguous (leading ones, then zeros), else nothing.
std::optional<uint8_t> ipPrefixLength(const IPv4& mask);

// The prefix length on success.
std::expected<uint8_t, IpSettingsRefusal> validateIpSettings(const IPv4& ip, const IPv4& mask,
                                                             const std::optional<IPv4>& gateway);
