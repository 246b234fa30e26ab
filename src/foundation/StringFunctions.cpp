/*
 * Converts addresses, identifiers and JSON values to and from their exact text forms, cleans text,
 * and makes random or seed-derived identifiers. Nothing is shared between calls except OpenSSL's
 * generator, from which both kinds of random id are filled. The parsers report bad input through
 * an empty optional or false, except strToIp, which throws. Text from devices goes through
 * spanToStr, sanitize_utf8 and rtrim in that order.
 */
#include "foundation/StringFunctions.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include <boost/crc.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <utf8cpp/utf8.h>

#include "foundation/HexDigit.h"
#include "foundation/NXLogging.h"
#include "foundation/OwnIdentity.h"

namespace StringFunctions {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// NUL belongs to the set because fixed-size labels are padded with it; rtrim relies on this.
bool isTrimmedByte(unsigned char c) {
    return c == 0 || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// High half first: 0x2F with the upper-case table appends "2F". The caller picks the case through
// `digits`, which must hold 16 characters.
void appendHexByte(std::string& out, uint8_t byte, const char* digits) {
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
}

// std::stoul would take a minus sign and wrap the value ("-1" becomes ULONG_MAX, and a long enough
// negative number wraps back into range): a part that is negative is never a valid number here.
bool hasMinusSign(const std::string& part) {
    // Skips the same white space that std::stoul skips, so " -1" is caught as well as "-1".
    const auto first = std::find_if(part.begin(), part.end(), [](unsigned char c) {
        return !(c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r');
    });
    return first != part.end() && *first == '-';
}

// The whole part as a hexadecimal number within `maximum`; std::stoul may throw.
bool parseHexPart(const std::string& part, unsigned long maximum, unsigned long& value) {
    if (hasMinusSign(part)) return false;
    size_t consumed = 0;
    value = std::stoul(part, &consumed, 16);
    // The count rejects trailing text: "2fz" consumes 2 of 3 characters and fails.
    return consumed == part.size() && value <= maximum;
}

}  // namespace

// --- Text clean-up

void rtrim(std::string& text) {
    size_t end = text.size();
    while (end > 0 && isTrimmedByte(static_cast<unsigned char>(text[end - 1]))) --end;
    // Text made only of trimmed bytes ends up empty, since `end` then reaches 0.
    text.erase(end);
}

std::string utf8Safe(std::string_view text) {
    if (utf8::is_valid(text.begin(), text.end()))
        return std::string(text);
    // Dumping a JSON string with the replace handler writes U+FFFD for every invalid sequence; reading it
    // back gives the text without the quotes and escapes.
    const std::string quoted =
        nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return nlohmann::json::parse(quoted).get<std::string>();
}

std::string sanitize_utf8(const std::string& text) {
    // Finding the valid end first is what permits the unchecked decoder below: it steps over whole
    // sequences and so lands exactly on `validEnd`, never past it.
    const auto validEnd = utf8::find_invalid(text.begin(), text.end());
    auto it = text.begin();
    while (it != validEnd) {
        auto next = it;
        const uint32_t codePoint = utf8::unchecked::next(next);
        if (codePoint < 32 || codePoint == 127) break;
        // Advances only after the code point has passed, so the cut falls before the refused
        // character and never inside a sequence.
        it = next;
    }
    std::string result(text.begin(), it);
    // Trimming comes after the cut, because the cut can expose spaces: "Lamp", a space, then byte
    // 0x01 gives "Lamp".
    rtrim(result);
    return result;
}

std::string spanToStr(std::span<const char> bytes) { return sanitize_utf8(std::string(bytes.begin(), bytes.end())); }

std::string toLowerCopy(std::string text) {
    for (char& c : text) {
        // Plain ranges instead of std::tolower keep the result independent of the locale and leave
        // the bytes of multi-byte UTF-8 characters alone.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string join(const std::vector<std::string>& items, const std::string& separator) {
    std::string result;
    for (size_t i = 0; i < items.size(); ++i) {
        // Tests the position, not whether `result` is empty, so an empty first item still gets its
        // separator: "" and "a" with "," give ",a".
        if (i) result += separator;
        result += items[i];
    }
    return result;
}

// --- Values to text

std::string jsonToString(const nlohmann::json& value) {
    using json = nlohmann::json;
    switch (value.type()) {
    case json::value_t::string:
        return value.get_ref<const json::string_t&>();
    // The full value: a number outside the range of int is not cut to 32 bits.
    case json::value_t::number_integer:
        return std::to_string(value.get<json::number_integer_t>());
    // Kept apart from the signed case because an unsigned value above the signed 64-bit maximum
    // would come out wrong if read as signed.
    case json::value_t::number_unsigned:
        return std::to_string(value.get<json::number_unsigned_t>());
    case json::value_t::object:
    case json::value_t::array:
        // Strings built in code may hold invalid UTF-8; replace it rather than throw.
        return value.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::boolean:
        return value.get<bool>() ? "true" : "false";
    default:
        return {};
    }
}

std::string macToStr(const std::array<uint8_t, 6>& mac) { return macToStr(mac.data(), uint8_t(mac.size())); }

std::string macToStr(const uint8_t* bytes, uint8_t length) {
    std::string text;
    if (!bytes || length == 0) return text;
    // Three characters a byte is one more than needed, as the first has no colon: 6 bytes give 17
    // characters.
    text.reserve(size_t(length) * 3);
    for (uint8_t i = 0; i < length; ++i) {
        if (i) text += ':';
        appendHexByte(text, bytes[i], kUpperHex);
    }
    return text;
}

std::string ipToStr(const IPv4& ip) { return ip.toString(); }

std::string ipConfigToStr(bool dhcp) { return dhcp ? "dhcp" : "static"; }

IPv4 maskBitsToIp(uint8_t prefixLength) {
    // Handled apart because shifting a 32-bit value by 32 is undefined. For 24 the last line
    // shifts by 8 and gives 0xFFFFFF00.
    if (prefixLength == 0) return IPv4{0};
    if (prefixLength >= 32) return IPv4{0xFFFFFFFFu};
    return IPv4{0xFFFFFFFFu << (32 - prefixLength)};
}

std::string rdmUidToStr(RdmUid uid) { return fmt::format("{:x}:{:x}", uid.manufacturerId, uid.deviceId); }

std::string uuidToString(const std::array<uint8_t, 16>& bytes) {
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens stand before bytes 4, 6, 8 and 10, which with two digits a byte makes the
        // 8-4-4-4-12 groups, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        appendHexByte(text, bytes[i], kLowerHex);
    }
    return text;
}

// --- Text to values

bool isValidIpString(const std::string& text) { return IPv4::tryParse(text).has_value(); }

IPv4 strToIp(const std::string& text) {
    if (const auto ip = IPv4::tryParse(text)) return *ip;
    throw boost::system::system_error(boost::system::errc::make_error_code(boost::system::errc::invalid_argument),
                                      "strToIp");
}

bool strToRdmUid(const std::string& text, RdmUid& out) {
    // Splits at the first colon. A second one stays in the device part, where the number stops
    // early and the whole is refused, as in "a1:2f:3".
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        NXLOG_WARNING().kv("input", text).message("strToRdmUid: missing colon separator");
        return false;
    }
    const std::string manufacturerPart = text.substr(0, colon);
    const std::string devicePart = text.substr(colon + 1);
    if (manufacturerPart.empty() || devicePart.empty()) {
        NXLOG_WARNING().kv("input", text).message("strToRdmUid: empty estaMan or deviceId part");
        return false;
    }
    // std::stoul throws when a part has no digits or does not fit an unsigned long; the handler
    // turns both into a logged refusal.
    try {
        unsigned long manufacturer = 0;
        if (!parseHexPart(manufacturerPart, 0xFFFF, manufacturer)) {
            NXLOG_WARNING().kv("input", text).kv("estaMan", manufacturerPart).message("strToRdmUid: invalid estaMan");
            return false;
        }
        unsigned long device = 0;
        if (!parseHexPart(devicePart, 0xFFFFFFFF, device)) {
            NXLOG_WARNING().kv("input", text).kv("deviceId", devicePart).message("strToRdmUid: invalid deviceId");
            return false;
        }
        // Assigned only once both parts have passed, so a failure leaves the caller's value alone.
        // The limits checked above make the narrowing casts lossless.
        out = RdmUid(static_cast<uint16_t>(manufacturer), static_cast<uint32_t>(device));
        return true;
    } catch (const std::exception& e) {
        NXLOG_WARNING().kv("input", text).errorMessage(e.what()).message("strToRdmUid failed");
        return false;
    }
}

std::optional<std::array<uint8_t, 16>> stringToUUID(const std::string& text) {
    if (text.empty()) return std::nullopt;
    const bool braces = text.front() == '{';
    // The size test refuses a lone "{", for which `end` would otherwise fall before `begin`.
    if (braces && (text.size() < 2 || text.back() != '}')) return std::nullopt;
    const size_t begin = braces ? 1 : 0;
    const size_t end = braces ? text.size() - 1 : text.size();

    std::array<uint8_t, 16> bytes{};
    size_t digits = 0;
    for (size_t i = begin; i < end; ++i) {
        if (text[i] == '-') continue;
        const int value = hexDigitValue(text[i]);
        // Checking for 32 digits before the write keeps the index below 16; a 33rd digit is
        // refused, not dropped.
        if (value < 0 || digits == 32) return std::nullopt;
        // An even digit fills the high half and the next one is or-ed in below it: "a1" gives
        // 0xA0, then 0xA1.
        bytes[digits / 2] = static_cast<uint8_t>(digits % 2 == 0 ? value << 4 : bytes[digits / 2] | value);
        ++digits;
    }
    if (digits != 32) return std::nullopt;
    return bytes;
}

// --- Identifiers

void fillRandomBytes(std::span<uint8_t> bytes) {
    // RAND_bytes takes an int length; OpenSSL's generator is safe to call from any thread.
    constexpr size_t kChunk = 1 << 20;
    for (size_t offset = 0; offset < bytes.size(); offset += kChunk) {
        // The last piece may be shorter. An empty span never enters the loop, so it succeeds
        // without asking the generator.
        const size_t length = std::min(kChunk, bytes.size() - offset);
        if (RAND_bytes(bytes.data() + offset, static_cast<int>(length)) != 1) {
            // Pieces filled before a failure stay written, so after the exception the contents of
            // the buffer must not be used.
            throw std::runtime_error("RAND_bytes failed");
        }
    }
}

std::string generateRandomId() {
    std::array<uint8_t, 16> bytes{};
    fillRandomBytes(bytes);
    return uuidToString(bytes);
}

std::array<uint8_t, 16> randomUuidV4() {
    std::array<uint8_t, 16> bytes{};
    fillRandomBytes(bytes);
    // Keeps the low four bits and fixes the high four: 0xFF becomes 0x4F, so the 13th digit of the
    // text is 4.
    bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x40);  // version 4
    // Fixes the top two bits only: 0xFF becomes 0xBF, so the 17th digit is 8, 9, a or b.
    bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return bytes;
}

// The UID depends on nothing but the seed and this CRC, so changing either gives the server
// another identity. Two different seeds can share a checksum, as it has only 32 bits.
RdmUid deriveOwnRdmUid(const std::string& seed) {
    boost::crc_32_type crc;  // IEEE 802.3 / zlib CRC-32
    crc.process_bytes(seed.data(), seed.size());
    const uint32_t checksum = crc.checksum();
    return RdmUid(OwnIdentity::kEstaManufacturerId, checksum == 0 ? 1u : checksum);
}

}  // namespace StringFunctions
