#include "foundation/MacAddress.h"

#include <ostream>

#include "foundation/HexDigit.h"

namespace {

constexpr size_t kTextLength = 17;  // "xx:xx:xx:xx:xx:xx"

}  // namespace

MacAddress::MacAddress(const std::string& text) {
    if (text.size() != kTextLength) return;
    size_t position = 0;
    for (size_t index = 0; index < bytes.size(); ++index) {
        const size_t colon = text.find(':', position);
        const size_t end = colon == std::string::npos ? text.size() : colon;
        bytes[index] = static_cast<uint8_t>(std::stoul(text.substr(position, end - position), nullptr, 16));
        if (colon == std::string::npos) return;  // text ended before six parts: the rest stays zero
        position = colon + 1;
        if (index == bytes.size() - 1) {
            // A separator after the sixth part means there is more text than six parts.
            bytes = {};
            return;
        }
    }
}

std::optional<MacAddress> MacAddress::tryParse(std::string_view text) {
    if (text.size() != kTextLength) return std::nullopt;
    MacAddress mac;
    for (size_t index = 0; index < mac.bytes.size(); ++index) {
        const size_t at = index * 3;
        if (index > 0 && text[at - 1] != ':') return std::nullopt;
        const int high = hexDigitValue(text[at]);
        const int low = hexDigitValue(text[at + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        mac.bytes[index] = static_cast<uint8_t>(high * 16 + low);
    }
    return mac;
}

std::string MacAddress::toString() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(kTextLength);
    for (size_t index = 0; index < bytes.size(); ++index) {
        if (index) text += ':';
        text += kDigits[bytes[index] >> 4];
        text += kDigits[bytes[index] & 0x0F];
    }
    return text;
}

std::ostream& operator<<(std::ostream& out, const MacAddress& mac) { return out << mac.toString(); }

std::string toLogString(const MacAddress& mac) { return mac.toString(); }
