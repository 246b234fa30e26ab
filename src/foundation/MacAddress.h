#pragma once
#include <array>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

// A six-byte Ethernet address, octets in transmission order (the first octet of the text form first).
// The default value is all zero, which stands for "unknown".
class MacAddress {
public:
    std::array<uint8_t, 6> bytes{};

    MacAddress() = default;
    explicit MacAddress(const std::array<uint8_t, 6>& octets) : bytes(octets) {}
    MacAddress(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5)
        : bytes{b0, b1, b2, b3, b4, b5} {}
    // Lenient parse of our own texts: a text that is not 17 characters long, or has more than six
    // colon-separated parts, gives all zero; each part is read as hexadecimal like std::stoul (leading
    // spaces and "0x" accepted, the low eight bits kept).
    // Throws std::invalid_argument for a part without a hexadecimal digit and std::out_of_range for a part
    // beyond unsigned long. For text from outside use tryParse.
    explicit MacAddress(const std::string& text);

    // Strict, non-throwing parse: exactly six groups of two hexadecimal digits (either case) joined by ":".
    static std::optional<MacAddress> tryParse(std::string_view text);

    // Six lower-case two-digit octets joined by ":", always 17 characters (00:1a:2b:3c:4d:5e).
    std::string toString() const;
    const std::array<uint8_t, 6>& getBytes() const { return bytes; }
    bool isZero() const { return bytes == std::array<uint8_t, 6>{}; }

    friend bool operator==(const MacAddress&, const MacAddress&) = default;
    friend std::strong_ordering operator<=>(const MacAddress&, const MacAddress&) = default;
};

std::ostream& operator<<(std::ostream& out, const MacAddress& mac);
// Log field text: the same as toString().
std::string toLogString(const MacAddress& mac);
