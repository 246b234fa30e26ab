#pragma once
// The check of a name a client asks the server to store (a rig, a group, a device's name).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ks {

// The longest rig or group name a client may store (the set-name limit), in bytes of UTF-8.
inline constexpr std::size_t kMaxStoredNameBytes = 255;

// Why a name is refused, or nothing when it is fine: "<what> must not contain control characters" for
// U+0000-U+001F or U+007F, else "<what> must be at most <maxBytes> bytes". Names already stored are never
// checked again: a longer stored row stays readable.
std::optional<std::string> storedNameRefusal(std::string_view name, std::string_view what,
                                             std::size_t maxBytes = kMaxStoredNameBytes);

} // namespace ks
