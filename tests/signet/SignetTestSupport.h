/*
 * Converts between bytes and hex text, reads the test data files and builds RDM frames for the
 * tests. hex does the parsing, and hex_array adds a length check on top of it, while to_hex goes
 * the other way. The helpers keep no shared state. Bad input to the file and hex readers throws,
 * so a broken vector fails the test instead of giving wrong bytes.
 */
#pragma once
// Helpers shared by the Sig-Net tests.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "signet/Types.h"

namespace signet::test {

// The public Sig-Net test vectors, kept in the repository (tests/signet/data/README.md).
inline std::string testdata_path(std::string_view file) {
    // KORV_SOURCE_DIR has to be a string literal, as it is joined with the text behind it at
    // compile time.
    return std::string(KORV_SOURCE_DIR "/tests/signet/data/") + std::string(file);
}

inline std::string read_file(const std::string& path) {
    // Binary mode keeps line endings as they are in the file on each platform.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit");
    };
    std::string digits;
    // Separators are removed before the length is checked, so "7F:F7" counts as four digits.
    for (char c : text) {
        if (c != ' ' && c != ':') digits.push_back(c);
    }
    if (digits.size() % 2) throw std::invalid_argument("odd hex length");
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        // The first digit is the high half: "7F" gives 0x70 | 0x0F = 0x7F.
        bytes.push_back(static_cast<std::uint8_t>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
    }
    return bytes;
}

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view text) {
    const auto bytes = hex(text);
    // Without this check a longer text would be copied past the end of the array.
    if (bytes.size() != N) throw std::invalid_argument("hex length mismatch");
    std::array<std::uint8_t, N> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

inline std::string to_hex(Bytes bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0F]);
    }
    return text;
}

inline std::vector<std::uint8_t> to_vector(Bytes bytes) { return {bytes.begin(), bytes.end()}; }

// A valid RDM message of `length` bytes (26..257): GET DEVICE_INFO with parameter data of length - 26.
inline std::vector<std::uint8_t> rdm_frame(std::size_t length) {
    std::vector<std::uint8_t> frame(length, 0);
    frame[0] = 0xCC;
    frame[1] = 0x01;
    // The length slot leaves out the two checksum bytes, so 257 gives 255, the most one byte can
    // hold.
    frame[2] = static_cast<std::uint8_t>(length - 2);
    frame[20] = 0x20;  // GET_COMMAND
    frame[21] = 0x00;
    frame[22] = 0x60;  // DEVICE_INFO
    frame[23] = static_cast<std::uint8_t>(length - 26);
    std::uint16_t sum = 0;
    // The checksum is a 16-bit sum of the bytes before it, so it must come after the other slots
    // are filled. It is stored high byte first.
    for (std::size_t i = 0; i < length - 2; ++i) sum = static_cast<std::uint16_t>(sum + frame[i]);
    frame[length - 2] = static_cast<std::uint8_t>(sum >> 8);
    frame[length - 1] = static_cast<std::uint8_t>(sum);
    return frame;
}

}  // namespace signet::test
