#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The labels of the gateway's numeric setting codes (port mode, protocol, frame rate, ...), as fixed
// dictionaries for the REST API and label functions for the rest of the program. Both read the same
// constant tables, so they never disagree.
namespace kaldor {

struct EnumOption {
    std::int32_t value; // the gateway's code
    const char* label;
};

struct EnumDictionary {
    const char* name;                     // key in the JSON object
    std::span<const EnumOption> options;  // a constant table; codes run from 0 without gaps
};

// The 21 dictionaries in their fixed order; built once (thread-safe) and never changed.
const std::vector<EnumDictionary>& getEnumDictionaries();
// A new object with one member per dictionary: an array of {"label": …, "value": …} in table order.
nlohmann::json makeEnumDictionariesJson();

// Label of a code, or "Unknown" for a code the dictionary does not have.
std::string toPortModeString(std::uint8_t value);
std::string toProtocolString(std::uint8_t value);
std::string toFramerateString(std::uint8_t value);
std::string toEnableFlagString(std::uint8_t value);
std::string toMergeModeString(std::uint8_t value);
std::string toPortSourceString(std::uint8_t value);
std::string toInputSourceString(std::uint8_t value);
std::string toIpAddressModeString(std::uint8_t value);
std::string toDisplayTimeoutString(std::uint8_t value);
std::string toUniverseModeString(std::uint8_t value);
std::string toHomeScreenModeString(std::uint8_t value);
std::string toStartupModeString(std::uint8_t value);
std::string toSignalLossModeString(std::uint8_t value);
std::string toSignalLossHoldTimeString(std::uint8_t value);
std::string toQosModeString(std::uint8_t value);
std::string toVlanColorString(std::uint8_t value);
std::string toTk8PortRateString(std::uint8_t value);
std::string toTk8PortDuplexString(std::uint8_t value);
std::string toTk8VlanTagString(std::uint8_t value);
std::string toTk8PseModeString(std::uint8_t value);

// "MM:SS": whole minutes modulo 100 and the remaining seconds, both two digits.
std::string formatSecondsAsMinutesSeconds(std::uint32_t seconds);
// Accepts exactly "DD:DD" with seconds 00 to 59 and stores minutes * 60 + seconds; otherwise returns
// false and leaves `seconds` unchanged.
bool parseMinutesSeconds(std::string_view text, std::uint32_t& seconds);

} // namespace kaldor
