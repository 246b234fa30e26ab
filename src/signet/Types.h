#pragma once
// Small value types shared by every part of the Sig-Net codec.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace signet {

using Bytes = std::span<const std::uint8_t>;
// A device's Transmitter Unique ID: 6 bytes, manufacturer part first.
using Tuid = std::array<std::uint8_t, 6>;
// TUID followed by the 16-bit endpoint number, big-endian.
using SenderId = std::array<std::uint8_t, 8>;
// Root keys, role keys and HMAC values are all 32 bytes.
using Key32 = std::array<std::uint8_t, 32>;
using Digest32 = std::array<std::uint8_t, 32>;

// Every Sig-Net datagram travels on this UDP port.
inline constexpr std::uint16_t SIGNET_UDP_PORT = 5683;
// Largest datagram a receiver accepts and a builder may produce.
inline constexpr std::size_t MAX_DATAGRAM_SIZE = 1400;
// Largest TLV payload a builder puts into one datagram; longer replies are split at this size so that
// every peer (whose own limit this is) can read them. Receivers still accept up to MAX_DATAGRAM_SIZE.
inline constexpr std::size_t MAX_APPLICATION_PAYLOAD = 1200;

inline Bytes as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline constexpr std::uint16_t read_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline constexpr std::uint32_t read_u32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

// The endpoint number carried in the last two bytes of a sender id.
inline constexpr std::uint16_t sender_endpoint(const SenderId& id) { return read_u16(id.data() + 6); }
inline constexpr Tuid sender_tuid(const SenderId& id) { return {id[0], id[1], id[2], id[3], id[4], id[5]}; }
inline constexpr SenderId make_sender_id(const Tuid& tuid, std::uint16_t endpoint) {
    return {tuid[0], tuid[1], tuid[2], tuid[3], tuid[4], tuid[5], static_cast<std::uint8_t>(endpoint >> 8),
            static_cast<std::uint8_t>(endpoint & 0xFF)};
}

}  // namespace signet
