#pragma once
#include <cstdint>
#include <span>
#include <string>

// The value of one hexadecimal digit, either case: 0..15, or -1 for any other character. Shared by every
// parser of hexadecimal text (MAC addresses, UIDs, UUIDs and CIDs, keys, percent-encoding, chunk sizes,
// URIs, "0x" numbers): none keeps a digit table of its own.
constexpr int hexDigitValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two digits per byte, high digit first, no separators; lower-case unless asked otherwise.
inline std::string hexText(std::span<const std::uint8_t> bytes, bool upperCase = false) {
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}
