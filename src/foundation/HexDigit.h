#pragma once
// The value of one hexadecimal digit, either case: 0..15, or -1 for any other character. Shared by the
// parsers of MAC addresses, UIDs, percent-encoding, chunk sizes and URIs.
constexpr int hexDigitValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
