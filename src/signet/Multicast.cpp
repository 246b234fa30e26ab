/*
 * Maps universes and URI classes to the multicast groups declared in the header, computing the
 * group for level data and taking a constant for the rest.
 */
#include "signet/Multicast.h"

#include "signet/Uri.h"

namespace signet {

std::optional<IPv4> universe_to_multicast_ip(std::uint16_t universe) {
    if (universe < UNIVERSE_MIN || universe > UNIVERSE_MAX) return std::nullopt;
    // Groups repeat every 109 universes: 1 gives 1, 109 gives 109, and 110 gives 1 again.
    // Universes 1 and 110 therefore share a group, and joining it does not select a single
    // universe.
    const auto last = static_cast<std::uint8_t>(1 + (universe - 1) % LEVEL_MULTICAST_GROUPS);
    return IPv4::fromOctets(239, 254, 0, last);
}

std::optional<std::string> universe_to_multicast_ip_string(std::uint16_t universe) {
    const auto address = universe_to_multicast_ip(universe);
    if (!address) return std::nullopt;
    return address->toString();
}

IPv4 preview_multicast_ip() { return PREVIEW_MULTICAST_IP; }
IPv4 node_send_multicast_ip() { return NODE_SEND_MULTICAST_IP; }

std::optional<IPv4> multicast_ip_for_uri(std::string_view text) {
    const auto uri = parse_uri(text);
    if (!uri || !uri->canonical) return std::nullopt;
    switch (uri->uri_class) {
        // A missing universe becomes 0, which lies below UNIVERSE_MIN and so yields no group.
        case UriClass::Level: return universe_to_multicast_ip(uri->universe.value_or(0));
        case UriClass::Preview: return PREVIEW_MULTICAST_IP;
        case UriClass::Sync:
        case UriClass::Timecode: return SYNC_MULTICAST_IP;
        case UriClass::Auxiliary: return AUXILIARY_MULTICAST_IP;
        case UriClass::Poll: return POLL_MULTICAST_IP;
        case UriClass::Manager: return MANAGER_MULTICAST_IP;
        case UriClass::Node: return NODE_SEND_MULTICAST_IP;
        case UriClass::NodeBeacon: return NODE_BEACON_MULTICAST_IP;
        case UriClass::NodeLost: return NODE_LOST_MULTICAST_IP;
        default: return std::nullopt;
    }
}

}  // namespace signet
