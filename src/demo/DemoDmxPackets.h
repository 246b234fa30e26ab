#pragma once
// The packets of the demo venue's DMX generators: pure builders, no socket, no clock.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "foundation/IPv4.h"

namespace ks::demo {

// The two DMX packets a generator sends, written into `out` (sized by the caller); return their length.
inline constexpr size_t kArtDmxPacketSize = 530;
inline constexpr size_t kSacnDataPacketSize = 638;
size_t buildVenueArtDmx(std::span<uint8_t, kArtDmxPacketSize> out, uint8_t sequence, uint16_t universe,
                        std::span<const uint8_t, 512> levels);
size_t buildVenueSacnData(std::span<uint8_t, kSacnDataPacketSize> out, const std::array<uint8_t, 16>& cid,
                          uint8_t sequence, uint16_t universe, std::span<const uint8_t, 512> levels);
// The sACN destination of a universe: 239.255.hi.lo for 1–63999, otherwise 0.0.0.0.
IPv4 venueSacnDestination(uint16_t universe);

}  // namespace ks::demo
