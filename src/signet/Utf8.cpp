#include "signet/Utf8.h"

namespace signet {

bool decode_utf8(std::string_view text, std::vector<std::uint32_t>* codePoints) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    const auto continuation = [&](std::size_t at, std::uint8_t low = 0x80, std::uint8_t high = 0xBF) {
        return at < n && p[at] >= low && p[at] <= high;
    };
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = p[i];
        std::uint32_t cp = 0;
        std::size_t length = 0;
        if (b >= 0x01 && b <= 0x7F) {
            cp = b;
            length = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            if (!continuation(i + 1)) return false;
            cp = (b & 0x1Fu) << 6 | (p[i + 1] & 0x3Fu);
            length = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            // E0 needs A0..BF (no overlong form); ED needs 80..9F (no surrogates).
            const std::uint8_t low = b == 0xE0 ? 0xA0 : 0x80;
            const std::uint8_t high = b == 0xED ? 0x9F : 0xBF;
            if (!continuation(i + 1, low, high) || !continuation(i + 2)) return false;
            cp = (b & 0x0Fu) << 12 | (p[i + 1] & 0x3Fu) << 6 | (p[i + 2] & 0x3Fu);
            length = 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            // F0 needs 90..BF (no overlong form); F4 needs 80..8F (nothing above U+10FFFF).
            const std::uint8_t low = b == 0xF0 ? 0x90 : 0x80;
            const std::uint8_t high = b == 0xF4 ? 0x8F : 0xBF;
            if (!continuation(i + 1, low, high) || !continuation(i + 2) || !continuation(i + 3)) return false;
            cp = (b & 0x07u) << 18 | (p[i + 1] & 0x3Fu) << 12 | (p[i + 2] & 0x3Fu) << 6 | (p[i + 3] & 0x3Fu);
            length = 4;
        } else {
            return false;  // zero byte, stray continuation byte, C0/C1 or F5..FF lead byte
        }
        if (codePoints) codePoints->push_back(cp);
        i += length;
    }
    return true;
}

}  // namespace signet
