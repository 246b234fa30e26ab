/*
 * Reads typed values out of JSON configuration documents and turns configuration text into tokens,
 * addresses, byte strings and file contents. The JSON getters find a value by dotted path or by
 * direct member name and fall back to the caller's default when it is missing or of the wrong
 * type. The text parsers report failure through an empty optional, false or zero instead of
 * throwing, so the caller decides what bad input means. Nothing here keeps state between calls.
 */
#include "simulator/ConfigReaders.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "foundation/HexDigit.h"
#include "foundation/StringFunctions.h"

namespace responder {

using nlohmann::json;

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

const json* member(const json& object, std::string_view name) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

// Walks one object level per segment: "a.b" looks up "a" in the document, then "b" in the result.
// A member whose own name contains a dot cannot be reached this way. The pointer returned refers
// into the document and is valid only as long as that is neither changed nor destroyed.
const json* findDotPath(const json& document, std::string_view key) {
    const json* node = &document;
    size_t start = 0;
    while (true) {
        const size_t dot = key.find('.', start);
        const std::string_view segment = key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        node = member(*node, segment);
        if (!node)
            return nullptr;
        if (dot == std::string_view::npos)
            return node;
        start = dot + 1;
    }
}

std::optional<uint32_t> numberRule32(const json& value) {
    // Unsigned must be tested first, since is_number_integer is also true for unsigned values. The
    // low 32 bits are kept, so 4294967296 becomes 0.
    if (value.is_number_unsigned())
        return uint32_t(value.get<uint64_t>());
    if (value.is_number_integer()) {
        const int64_t n = value.get<int64_t>();
        return n < 0 ? 0u : uint32_t(uint64_t(n));
    }
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        if (!(d > 0))  // negative, zero (or NaN, which JSON cannot hold)
            return 0u;
        // Floats are capped where integers wrap: 4294967296.0 gives 4294967295. The cap must come
        // before the cast, because converting an out-of-range double to an integer is undefined.
        if (d > 4294967295.0)
            return 4294967295u;
        return uint32_t(d);
    }
    return std::nullopt;
}

int32_t getInt(const json& document, std::string_view key, int32_t defaultValue) {
    const json* value = findDotPath(document, key);
    if (!value)
        return defaultValue;
    // Keeps the low 32 bits and reads them as signed, so 4294967295 gives -1. Negative values keep
    // their sign, unlike under numberRule32, and a float such as 2.0 yields the default.
    if (value->is_number_unsigned())
        return int32_t(uint32_t(value->get<uint64_t>()));
    if (value->is_number_integer())
        return int32_t(uint32_t(uint64_t(value->get<int64_t>())));
    return defaultValue;
}

namespace {

// The number rule's value cut to the field's width; the default when the key is missing or no number.
template <class T>
T getCutNumber(const json& document, std::string_view key, T defaultValue) {
    const json* value = findDotPath(document, key);
    if (!value)
        return defaultValue;
    const auto n = numberRule32(*value);
    // The cut keeps the low bits and does not clamp: for an 8-bit field 300 becomes 44, while -5
    // has already become 0 in numberRule32.
    return n ? T(*n) : defaultValue;
}

}  // namespace

uint8_t getUInt8(const json& document, std::string_view key, uint8_t defaultValue) {
    return getCutNumber(document, key, defaultValue);
}

uint16_t getUInt16(const json& document, std::string_view key, uint16_t defaultValue) {
    return getCutNumber(document, key, defaultValue);
}

uint32_t getUInt32(const json& document, std::string_view key, uint32_t defaultValue) {
    return getCutNumber(document, key, defaultValue);
}

bool getBool(const json& document, std::string_view key, bool defaultValue) {
    const json* value = findDotPath(document, key);
    return value && value->is_boolean() ? value->get<bool>() : defaultValue;
}

std::string getString(const json& document, std::string_view key, const std::string& defaultValue) {
    const json* value = findDotPath(document, key);
    return value && value->is_string() ? value->get<std::string>() : defaultValue;
}

uint32_t getUInt32Key(const json& object, std::string_view name, uint32_t defaultValue) {
    const json* value = member(object, name);
    if (!value)
        return defaultValue;
    return numberRule32(*value).value_or(defaultValue);
}

int16_t getInt16Key(const json& object, std::string_view name, int16_t defaultValue) {
    const json* value = member(object, name);
    if (!value)
        return defaultValue;
    if (value->is_number_unsigned()) {
        const uint64_t n = value->get<uint64_t>();
        // This getter clamps instead of cutting: 40000 gives 32767 and -40000 gives -32768. The
        // unsigned case is handled apart because a value above the int64_t range would turn
        // negative if read as signed.
        return n > 32767 ? int16_t(32767) : int16_t(n);
    }
    if (value->is_number_integer()) {
        const int64_t n = value->get<int64_t>();
        return int16_t(n < -32768 ? -32768 : n > 32767 ? 32767 : n);
    }
    return defaultValue;
}

double getDoubleKey(const json& object, std::string_view name, double defaultValue) {
    const json* value = member(object, name);
    return value && value->is_number() ? value->get<double>() : defaultValue;
}

bool getBoolKey(const json& object, std::string_view name, bool defaultValue) {
    const json* value = member(object, name);
    return value && value->is_boolean() ? value->get<bool>() : defaultValue;
}

std::string getStringKey(const json& object, std::string_view name, const std::string& defaultValue) {
    const json* value = member(object, name);
    return value && value->is_string() ? value->get<std::string>() : defaultValue;
}

// Lets spellings that differ in case or separator compare equal: "Queue-New" and "queue new" both
// become "queue_new". Only ASCII letters are changed, whatever the locale. Each separator is
// replaced one for one, so two blanks give two underscores.
std::string normalizeConfigToken(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (isBlank(c) || c == '-')
            c = '_';
        else if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return out;
}

std::string normalizePidName(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (isBlank(c) || c == '-')
            c = '_';
        else if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    }
    return out;
}

bool isHexStringOfLength(std::string_view text, size_t n) {
    // The length is checked first, so an empty text passes only when n is 0.
    if (text.size() != n)
        return false;
    for (char c : text)
        if (hexDigitValue(c) < 0)
            return false;
    return true;
}

bool isValidBindAddress(const std::string& text) {
    if (text.empty())
        return false;
    // Sixteen bytes hold an IPv6 address, the larger of the two forms. The parsed result is
    // dropped; only the success of inet_pton counts, so host names are refused.
    unsigned char buffer[16];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

uint32_t parseIpv4OrZero(const std::string& text) {
    if (text.empty())
        return 0;
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        return 0;
    return ntohl(address.s_addr);
}

std::optional<std::array<uint8_t, 16>> parseCidString(std::string_view text) {
    // Stored configurations may space the digits out or carry a lone brace: both were always accepted,
    // so they are dropped here and the rest is an ordinary UUID text.
    std::string digits;
    digits.reserve(text.size());
    for (char c : text) {
        if (!isBlank(c) && c != '{' && c != '}')
            digits.push_back(c);
    }
    return StringFunctions::stringToUUID(digits);
}

std::optional<ResponderConfig::WireCollisionPolicy> parseWireCollisionPolicy(std::string_view text) {
    // Matching is done on the normalized token, so "Discard-New" is accepted too. Unknown text
    // gives nullopt rather than a default policy.
    const std::string token = normalizeConfigToken(text);
    if (token == "discard_new")
        return ResponderConfig::WireCollisionPolicy::discard_new;
    if (token == "queue_new")
        return ResponderConfig::WireCollisionPolicy::queue_new;
    if (token == "corrupt_current")
        return ResponderConfig::WireCollisionPolicy::corrupt_current;
    return std::nullopt;
}

std::string rdmUidToHex(const RdmUid& uid) {
    const auto wire = uid.toWire();
    return bytesToHex(wire);
}

std::string bytesToHex(std::span<const uint8_t> bytes) { return hexText(bytes); }

std::optional<std::vector<uint8_t>> hexToBytes(std::string_view text) {
    // Two digits make one byte, so an odd length is refused, while empty text gives an empty
    // vector and not nullopt. "1f" becomes 1 << 4 | 15 = 31.
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::vector<uint8_t> out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        const int hi = hexDigitValue(text[2 * i]);
        const int lo = hexDigitValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out[i] = uint8_t(hi << 4 | lo);
    }
    return out;
}

std::optional<std::string> readFileText(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st{};
    // Directories, pipes and devices are refused, because the size and the read to the end below
    // are meant for regular files.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    // The size is only a hint for the allocation. The loop reads until read returns 0, so a file
    // that grows or shrinks meanwhile is still taken up to its actual end.
    text.reserve(size_t(st.st_size));
    char buffer[16384];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            // A signal can interrupt read before any data arrives; that is no failure, so the read
            // is repeated. Other errors discard the text gathered so far, and the caller never
            // gets a partial file.
            if (errno == EINTR)
                continue;
            ::close(fd);
            return std::nullopt;
        }
        text.append(buffer, size_t(n));
    }
    ::close(fd);
    return text;
}

std::string quotePath(std::string_view path) {
    std::string out = "\"";
    for (char c : path) {
        // Quotes and backslashes get a backslash in front so that the closing quote stays
        // unambiguous: the path a"b comes out as "a\"b".
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace responder
