#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/RdmUid.h"
#include "simulator/ResponderConfig.h"

// The lenient readers of the simulated device's configuration document. A missing key, a missing
// intermediate object or a value of the wrong JSON kind gives the default; nothing here throws for bad
// content. These documents are ours (the embedded default, the venue scene, test files), so numbers are
// cut to the field width as documented instead of being refused.
namespace responder {

// The value at a dotted key ("device.rdm.uid.mode"), split at every "."; null when a segment is missing
// or an intermediate value is not an object.
const nlohmann::json* findDotPath(const nlohmann::json& document, std::string_view key);

// A signed or unsigned integer converted to int32 (wrapping); floats and other kinds give the default.
int32_t getInt(const nlohmann::json& document, std::string_view key, int32_t defaultValue);

// The unsigned number rule of width W: a non-negative integer N gives N mod 2^W, a negative integer 0;
// a float is truncated toward zero, a negative result gives 0, one above 4294967295 gives 4294967295,
// then the low W bits are kept. Other kinds give the default.
uint8_t getUInt8(const nlohmann::json& document, std::string_view key, uint8_t defaultValue);
uint16_t getUInt16(const nlohmann::json& document, std::string_view key, uint16_t defaultValue);
uint32_t getUInt32(const nlohmann::json& document, std::string_view key, uint32_t defaultValue);
bool getBool(const nlohmann::json& document, std::string_view key, bool defaultValue);
std::string getString(const nlohmann::json& document, std::string_view key, const std::string& defaultValue);

// Readers of one member of an object; the default when `object` is not an object or lacks the member.
uint32_t getUInt32Key(const nlohmann::json& object, std::string_view name, uint32_t defaultValue);
int16_t getInt16Key(const nlohmann::json& object, std::string_view name, int16_t defaultValue);  // integers, clamped
double getDoubleKey(const nlohmann::json& object, std::string_view name, double defaultValue);   // any number
bool getBoolKey(const nlohmann::json& object, std::string_view name, bool defaultValue);
std::string getStringKey(const nlohmann::json& object, std::string_view name, const std::string& defaultValue);

// The number rule of width 32 applied to one JSON value; nothing for a value that is not a number.
std::optional<uint32_t> numberRule32(const nlohmann::json& value);

// Lower case; every blank and "-" becomes "_".
std::string normalizeConfigToken(std::string_view text);
// Upper case; every blank and "-" becomes "_".
std::string normalizePidName(std::string_view text);
// Exactly n characters, each 0-9, A-F or a-f.
bool isHexStringOfLength(std::string_view text, size_t n);
// Non-empty text that parses as an IPv4 or IPv6 address.
bool isValidBindAddress(const std::string& text);
// Dotted IPv4 as a host-order number; 0 for empty or unparsable text (and for "0.0.0.0").
uint32_t parseIpv4OrZero(const std::string& text);
// Skips blanks, "-", "{" and "}"; exactly 32 hex digits and nothing else give the 16 bytes.
std::optional<std::array<uint8_t, 16>> parseCidString(std::string_view text);
std::optional<ResponderConfig::WireCollisionPolicy> parseWireCollisionPolicy(std::string_view text);

// 12 lower-case hex digits: four of the manufacturer id, eight of the device id.
std::string rdmUidToHex(const RdmUid& uid);
// Two lower-case hex digits per byte.
std::string bytesToHex(std::span<const uint8_t> bytes);
// The even-length hex text as bytes (either case); nothing for any other character or an odd length.
std::optional<std::vector<uint8_t>> hexToBytes(std::string_view text);

// A path as messages print it: in double quotes, with a backslash before every '"' and '\'.
std::string quotePath(std::string_view path);

}  // namespace responder
