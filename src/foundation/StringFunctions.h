#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/IPv4.h"
#include "foundation/RdmUid.h"

// The text forms of addresses and identifiers used everywhere (REST and WebSocket records, database rows,
// log lines, device keys), and the random and derived identifiers. The forms are exact: case, padding and
// separators are part of the contract, because the texts are stored and compared.
//
// Threads: every function may be called from any thread; none keeps state.
namespace StringFunctions {

// --- Text clean-up

// Removes, in place, every trailing NUL byte and ASCII white space (space, \t, \n, \v, \f, \r).
void rtrim(std::string& text);
// The longest prefix of `text` made only of complete, valid UTF-8 sequences whose code points are 32 or
// more and not 127, then rtrim-ed. Everything from the first invalid sequence or control character on
// is dropped. For labels received from devices.
std::string sanitize_utf8(const std::string& text);
// The text with every byte sequence that is not UTF-8 replaced by U+FFFD; valid text comes back unchanged
// (control characters included). For texts that must serialise as JSON (messages quoting input, device
// names kept in stored documents).
std::string utf8Safe(std::string_view text);
// The bytes as a string (NUL bytes included), then sanitize_utf8: a NUL-padded label loses its padding.
std::string spanToStr(std::span<const char> bytes);
// ASCII letters lowered; other bytes unchanged.
std::string toLowerCopy(std::string text);
std::string join(const std::vector<std::string>& items, const std::string& separator);

// --- Values to text

// A string's value (no quotes); an integer in decimal; an object or array as compact JSON (non-ASCII as
// it is, invalid UTF-8 as U+FFFD); a boolean as true/false; null, floating point and binary as "".
std::string jsonToString(const nlohmann::json& value);
// Six upper-case two-digit groups joined by ":" (00:1A:2B:3C:4D:5E).
std::string macToStr(const std::array<uint8_t, 6>& mac);
// `length` bytes as upper-case two-digit groups joined by ":"; "" for a null pointer or length 0.
std::string macToStr(const uint8_t* bytes, uint8_t length);
// Dotted decimal, most significant octet first.
std::string ipToStr(const IPv4& ip);
// "dhcp" or "static".
std::string ipConfigToStr(bool dhcp);
// The subnet mask of a prefix length: 0 gives 0.0.0.0, 24 gives 255.255.255.0; above 32 counts as 32.
IPv4 maskBitsToIp(uint8_t prefixLength);
// Lower-case hexadecimal without leading zeros, manufacturer ":" device (a1:2f).
std::string rdmUidToStr(RdmUid uid);
// 32 lower-case hexadecimal digits in groups of 8-4-4-4-12 joined by "-".
std::string uuidToString(const std::array<uint8_t, 16>& bytes);

// --- Text to values

// True exactly when the text is an IPv4 address in strict dotted decimal (four parts 0-255, nothing else).
bool isValidIpString(const std::string& text);
// The address of valid text. Throws boost::system::system_error for anything isValidIpString refuses;
// check text from outside with isValidIpString (or use IPv4::tryParse) first.
IPv4 strToIp(const std::string& text);
// Parses "manufacturer:device" in hexadecimal (either case, leading zeros, leading white space and a "0x"
// prefix allowed per part). On success writes `out` and returns true; otherwise logs a warning with the
// reason, leaves `out` unchanged and returns false. Never throws.
bool strToRdmUid(const std::string& text, RdmUid& out);
// Exactly 32 hexadecimal digits of either case, with "-" allowed anywhere (hyphens are skipped wherever
// they stand), optionally enclosed in "{" and "}" (both or neither). Anything else gives no value.
std::optional<std::array<uint8_t, 16>> stringToUUID(const std::string& text);

// --- Identifiers

// Fills `bytes` from the operating system's cryptographic generator (OpenSSL RAND_bytes). Throws
// std::runtime_error when the generator fails.
void fillRandomBytes(std::span<uint8_t> bytes);
// A random id in the UUID text layout; all 32 digits random (no version or variant digits). From
// RAND_bytes: fit for tokens.
std::string generateRandomId();
// A random version-4 UUID (RFC 4122 variant bits 10) from RAND_bytes; uuidToString gives its text.
std::array<uint8_t, 16> randomUuidV4();
// The server's own RDM UID: our ESTA manufacturer id and the CRC-32 of the seed (never 0: a CRC of 0
// gives 1). The same seed (the installation id) always gives the same UID.
RdmUid deriveOwnRdmUid(const std::string& seed);

}  // namespace StringFunctions
