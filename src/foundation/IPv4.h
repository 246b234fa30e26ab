#pragma once
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

// An IPv4 address as one number in host byte order, the first octet of the dotted form in the most
// significant byte (192.168.1.10 is 0xC0A8010A). Zero stands for "no address". Ordered numerically, so
// 10.0.0.2 sorts before 10.0.0.10.
struct IPv4 {
    uint32_t value = 0;

    static constexpr IPv4 fromOctets(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
        return IPv4{(uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | uint32_t(d)};
    }
    // The octet at position 0..3 of the dotted form.
    constexpr uint8_t octet(size_t index) const { return uint8_t(value >> (8 * (3 - (index & 3)))); }

    // Strict dotted decimal as inet_pton accepts it: four parts 0-255, nothing else (no spaces).
    static std::optional<IPv4> tryParse(std::string_view text);
    // Dotted decimal, most significant octet first, no leading zeros.
    std::string toString() const;

    friend constexpr bool operator==(const IPv4&, const IPv4&) = default;
    friend constexpr std::strong_ordering operator<=>(const IPv4&, const IPv4&) = default;
};

// The address with every bit outside the mask set.
constexpr IPv4 calculateBroadcastIP(const IPv4& address, const IPv4& netmask) {
    return IPv4{address.value | ~netmask.value};
}

// The mask of the leading bits both addresses share: 255.255.255.255 for equal addresses, 0.0.0.0 when
// they differ in the top bit.
IPv4 calculateNetmask(const IPv4& a, const IPv4& b);

std::ostream& operator<<(std::ostream& out, const IPv4& ip);
// Log field text: dotted decimal.
std::string toLogString(const IPv4& ip);

template <>
struct std::hash<IPv4> {
    size_t operator()(const IPv4& ip) const noexcept { return std::hash<uint32_t>{}(ip.value); }
};
