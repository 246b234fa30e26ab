/*
 * Converts IPv4 addresses between text and a host-order number, and derives the common-prefix mask
 * of two addresses.
 */
#include "foundation/IPv4.h"

#include <arpa/inet.h>

#include <bit>
#include <ostream>

std::optional<IPv4> IPv4::tryParse(std::string_view text) {
    // Longest valid form is 15 characters; anything longer (or with a NUL inside) cannot be an address.
    if (text.empty() || text.size() > 15 || text.find('\0') != std::string_view::npos) return std::nullopt;
    // A string_view need not end in a NUL, which inet_pton relies on to find the end.
    const std::string terminated(text);
    in_addr address{};
    if (inet_pton(AF_INET, terminated.c_str(), &address) != 1) return std::nullopt;
    return IPv4{ntohl(address.s_addr)};
}

std::string IPv4::toString() const {
    std::string text;
    text.reserve(15);
    for (size_t i = 0; i < 4; ++i) {
        if (i) text += '.';
        text += std::to_string(octet(i));
    }
    return text;
}

IPv4 calculateNetmask(const IPv4& a, const IPv4& b) {
    const uint32_t differing = a.value ^ b.value;
    if (differing == 0) return IPv4{0xFFFFFFFFu};
    const int significantBits = std::bit_width(differing);  // 1..32
    return IPv4{significantBits == 32 ? 0u : (0xFFFFFFFFu << significantBits)};
}

std::ostream& operator<<(std::ostream& out, const IPv4& ip) { return out << ip.toString(); }

std::string toLogString(const IPv4& ip) { return ip.toString(); }
