/*
 * Tests the bytes before the length, so a name that is both too long and holds a control character
 * is refused for the character.
 */
#include "foundation/StoredName.h"

namespace ks {

std::optional<std::string> storedNameRefusal(std::string_view name, std::string_view what, std::size_t maxBytes) {
    for (const char c : name) {
        // Made unsigned so that UTF-8 bytes from 0x80 up do not compare as negative and fall below
        // 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return std::string(what) + " must not contain control characters";
    }
    if (name.size() > maxBytes)
        return std::string(what) + " must be at most " + std::to_string(maxBytes) + " bytes";
    return std::nullopt;
}

} // namespace ks
