#pragma once
#include <compare>
#include <cstdint>
#include <functional>
#include <string>

// The key of a universe owner in the universe graph: one 32-bit value made of, from the least
// significant byte up, a kind, a sub-index and a universe number:
//   value = universe × 65536 + subIndex × 256 + kind
// The value 0 means "no address". Addresses are ordered by kind, then sub-index, then universe, so all
// owners of one kind sit together in the manager's table.
struct UniverseAddress {
    // The kinds in use.
    static constexpr uint8_t kKindSacn = 5;         // sACN input port (sub-index 0) and its source slots (1, 2)
    static constexpr uint8_t kKindSignet = 6;       // Sig-Net input: sub-index 0 levels, 1 preview
    static constexpr uint8_t kKindArtNet = 10;      // Art-Net input: universe = 15-bit Port-Address
    static constexpr uint8_t kKindSacnMerger = 16;  // merger inside an sACN input port

    uint32_t value = 0;

    constexpr UniverseAddress() = default;
    constexpr explicit UniverseAddress(uint32_t raw) : value(raw) {}

    static constexpr UniverseAddress make(uint8_t kind, uint8_t subIndex, uint16_t universe) {
        return UniverseAddress((uint32_t(universe) << 16) | (uint32_t(subIndex) << 8) | kind);
    }
    static constexpr UniverseAddress sacn(uint16_t universe) { return make(kKindSacn, 0, universe); }
    static constexpr UniverseAddress artNet(uint16_t portAddress) { return make(kKindArtNet, 0, portAddress); }

    constexpr uint8_t kind() const { return uint8_t(value & 0xFF); }
    constexpr uint8_t subIndex() const { return uint8_t((value >> 8) & 0xFF); }
    constexpr uint16_t universe() const { return uint16_t(value >> 16); }
    constexpr bool isValid() const { return value != 0; }

    // The single number the log lines show: kind × 16777216 + sub-index × 65536 + universe.
    constexpr uint32_t logNumber() const {
        return uint32_t(kind()) * 16777216u + uint32_t(subIndex()) * 65536u + universe();
    }

    friend constexpr bool operator==(UniverseAddress a, UniverseAddress b) { return a.value == b.value; }
    friend constexpr std::strong_ordering operator<=>(UniverseAddress a, UniverseAddress b) {
        return a.logNumber() <=> b.logNumber();
    }
};

// Log field text: the single number of logNumber().
std::string toLogString(const UniverseAddress& address);

template <>
struct std::hash<UniverseAddress> {
    size_t operator()(const UniverseAddress& address) const noexcept { return std::hash<uint32_t>{}(address.value); }
};
