#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>

namespace ks::alerts {

// The active RDM status messages (E1.20 STATUS_MESSAGES) of one device: warnings and errors keyed by
// sub-device, status message id and data value 1 (6 bytes in message order). Advisories are not kept;
// the "cleared" forms remove their message. At most kMaxMessages per device. No lock of its own: the
// device service keeps one per device under its alert-polling mutex.
class DeviceStatusMessages {
public:
    static constexpr std::size_t kMaxMessages = 2048;  // per device; later new messages are refused
    static constexpr std::size_t kEntrySize = 9;       // sub-device 2, type 1, id 2, value 1 2, value 2 2

    using Key = std::array<std::uint8_t, 6>;

    // Applies the parameter data of one STATUS_MESSAGES response. Returns (active warnings, active
    // errors), or nothing when the data was refused: a length that is not a multiple of 9 or an unknown
    // status type (nothing changed), or a new message while the table is full (the entries before it
    // stay applied). Empty data is valid and returns the current counts.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> update(std::span<const std::uint8_t> data);

    const std::map<Key, std::uint8_t>& messages() const { return messages_; }

private:
    std::map<Key, std::uint8_t> messages_;  // key -> 0x03 (warning) or 0x04 (error)
};

} // namespace ks::alerts
