#include "mvr/Universe.h"

#include <limits>

namespace ks::mvr {

std::int32_t mvrUniverseFor(std::string_view protocol, std::int32_t universeId) {
  if (universeId < 0) return 0;
  if (protocol == "ARTNET") {
    // Art-Net port addresses are 15 bits; a larger id still must not wrap past the 32-bit range.
    if (universeId == std::numeric_limits<std::int32_t>::max()) return 0;
    return universeId + 1;
  }
  if (protocol == "SACN") return universeId;
  return 0;
}

}  // namespace ks::mvr
