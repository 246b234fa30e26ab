#pragma once
// The packets of the demo venue's DMX generators: pure builders, no socket, no clock.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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
// A Sig-Net generator's frame: one open-mode level packet of the 512 levels for the universe in scope
// "local" (the demo manager's, whose discovery runs open), CoAP message id `sequence`, from endpoint 1 of
// TUID 7FF0:0000hhll (hhll: the universe), as a console of the venue sends it. Empty for a universe outside
// 1..63999. It goes to the universe's level group (signet::universe_to_multicast_ip), UDP 5683.
std::vector<uint8_t> buildVenueSignetLevels(uint8_t sequence, uint16_t universe, std::span<const uint8_t, 512> levels);
// The same console's universe announcement, as a Sig-Net sender announces what it sends: one open-mode
// packet on the node URI of its root (sender endpoint 0) in scope "local" holding one universe TLV (the
// universe, announced, its standard group, endpoint 1). Empty for a universe outside 1..63999. It goes to
// the node send group (signet::node_send_multicast_ip), UDP 5683.
std::vector<uint8_t> buildVenueSignetAnnouncement(uint8_t sequence, uint16_t universe);

}  // namespace ks::demo
