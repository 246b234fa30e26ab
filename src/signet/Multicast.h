#pragma once
// Where Sig-Net traffic goes: level data to a group chosen by universe, every other URI class to one
// fixed group of 239.254.255.248/29, all on UDP 5683.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/IPv4.h"

namespace signet {

inline constexpr IPv4 AUXILIARY_MULTICAST_IP = IPv4::fromOctets(239, 254, 255, 248);
inline constexpr IPv4 PREVIEW_MULTICAST_IP = IPv4::fromOctets(239, 254, 255, 249);
inline constexpr IPv4 SYNC_MULTICAST_IP = IPv4::fromOctets(239, 254, 255, 250);  // also timecode
inline constexpr IPv4 MANAGER_MULTICAST_IP = IPv4::fromOctets(239, 254, 255, 251);
inline constexpr IPv4 POLL_MULTICAST_IP = IPv4::fromOctets(239, 254, 255, 252);
inline constexpr IPv4 NODE_SEND_MULTICAST_IP = IPv4::fromOctets(239, 254, 255, 253);
inline constexpr IPv4 NODE_LOST_MULTICAST_IP = IPv4::fromOctets(239, 254, 255, 254);
inline constexpr IPv4 NODE_BEACON_MULTICAST_IP = IPv4::fromOctets(239, 254, 255, 255);
// Level data of universe u goes to 239.254.0.(1 + (u - 1) mod LEVEL_MULTICAST_GROUPS).
inline constexpr std::uint16_t LEVEL_MULTICAST_GROUPS = 109;

// Nothing for universe 0 and 64000..65535.
std::optional<IPv4> universe_to_multicast_ip(std::uint16_t universe);
std::optional<std::string> universe_to_multicast_ip_string(std::uint16_t universe);
IPv4 preview_multicast_ip();
IPv4 node_send_multicast_ip();
// The group by URI class; nothing when the URI does not parse, is not canonical, or (level) its
// universe has no group.
std::optional<IPv4> multicast_ip_for_uri(std::string_view uri);

}  // namespace signet
