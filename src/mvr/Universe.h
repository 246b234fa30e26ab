#pragma once
// Universe numbering shared by the live matcher and the plan changes: plans number universes as MVR
// does (from 1), live devices report protocol universe keys.

#include <cstdint>
#include <string_view>

namespace ks::mvr {

// The MVR universe of a live universe key: Art-Net port address n -> n + 1, sACN universe n -> n (0 stays
// 0), anything else or a negative id -> 0. 0 means "no universe" and is never stored. The protocol text
// is compared byte for byte ("ARTNET", "SACN").
std::int32_t mvrUniverseFor(std::string_view protocol, std::int32_t universeId);

}  // namespace ks::mvr
