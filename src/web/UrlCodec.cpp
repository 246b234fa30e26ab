/*
 * Converts between percent-encoded URL text and plain bytes. Paths and query components share one
 * decoding loop that differs only in its treatment of "+" and NUL, and parseQuery splits the raw
 * text before it decodes the pieces. The first bad piece fails the whole call, with no partial
 * result.
 */
#include "web/UrlCodec.h"

#include "foundation/HexDigit.h"

namespace web {
namespace {

std::expected<std::string, UrlError> decode(std::string_view raw, bool plusIsSpace, bool allowNul) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '%') {
            // Both digits must exist: "%4" has size 2 and fails at i = 0, while "%41" has size 3
            // and passes.
            if (i + 2 >= raw.size())
                return std::unexpected(UrlError::BadEscape);
            const int hi = hexDigitValue(raw[i + 1]);
            const int lo = hexDigitValue(raw[i + 2]);
            if (hi < 0 || lo < 0)
                return std::unexpected(UrlError::BadEscape);
            // For "%41" this is (4 << 4) | 1 = 0x41, "A".
            const char decoded = static_cast<char>((hi << 4) | lo);
            if (decoded == '\0' && !allowNul)
                return std::unexpected(UrlError::NulByte);
            out.push_back(decoded);
            // Skips the digits, and the output is not scanned again: "%2541" gives "%41", not "A".
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else if (c == '\0' && !allowNul) {
            return std::unexpected(UrlError::NulByte);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace

std::expected<std::string, UrlError> decodePath(std::string_view raw) { return decode(raw, false, false); }

std::expected<std::string, UrlError> decodeQueryComponent(std::string_view raw) { return decode(raw, true, true); }

std::expected<std::vector<std::pair<std::string, std::string>>, UrlError> parseQuery(std::string_view raw) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!raw.empty()) {
        const auto amp = raw.find('&');
        const std::string_view item = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
        if (item.empty())
            continue;
        const auto eq = item.find('=');
        // Splitting comes before decoding, so an escaped "%26" or "%3D" stays data. Only the first
        // "=" separates: "a=b=c" gives "a" and "b=c".
        auto key = decodeQueryComponent(item.substr(0, eq));
        if (!key)
            return std::unexpected(key.error());
        std::string value;
        if (eq != std::string_view::npos) {
            auto decoded = decodeQueryComponent(item.substr(eq + 1));
            if (!decoded)
                return std::unexpected(decoded.error());
            value = std::move(*decoded);
        }
        out.emplace_back(std::move(*key), std::move(value));
    }
    return out;
}

std::string encodePath(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 0x7F; a negative char would
    // index outside kHex.
    for (const unsigned char c : text) {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            // "%" itself becomes "%25", so decodePath restores the text; a NUL becomes "%00",
            // which decodePath refuses.
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

} // namespace web
