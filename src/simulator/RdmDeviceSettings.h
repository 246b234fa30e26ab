#pragma once
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "simulator/ResponderConfig.h"

// Readers of the RDM device settings of a simulated device: the root device and its fixtures, the PIDs
// that can be switched off, product details, personalities and the RDM file-transfer settings. Each
// reader writes at most one line (ending in a line feed) to `errors` and returns an empty result on
// failure. Used by ResponderConfig::loadFromJson; any thread, no shared state.
namespace responder {

struct KnownPid {
    std::string_view name;
    uint16_t pid;
    bool toggleable;  // whether `disabled_pids` may name it
};

// The PID names the configuration accepts, matched exactly after normalizePidName.
std::span<const KnownPid> knownPids();

// A non-negative integer gives its low 16 bits; a string is looked up in knownPids; anything else (a
// negative or floating number, another kind, an unknown name) gives nothing.
std::optional<uint16_t> parseRdmPid(const nlohmann::json& value);

std::optional<std::vector<std::string>> parseDisabledPids(const nlohmann::json& value, std::ostream& errors);
std::optional<std::vector<uint16_t>> parseProductDetails(const nlohmann::json& value, std::ostream& errors);
std::optional<std::vector<ResponderConfig::RdmDeviceConfig::PersonalityConfig>> parsePersonalityConfigs(
    const nlohmann::json& value, uint8_t count, std::ostream& errors);
// Personalities 1..count with `footprint` and the label "Personality <n>".
std::vector<ResponderConfig::RdmDeviceConfig::PersonalityConfig> synthesizePersonalities(uint8_t count, uint16_t footprint);
// One `rdm_devices` entry over a copy of `templateDevice`.
std::optional<ResponderConfig::RdmDeviceConfig> parseRdmDeviceConfigObject(
    const nlohmann::json& entry, const ResponderConfig::RdmDeviceConfig& templateDevice, std::ostream& errors);
// `protocols.rdm.ftc` read over a copy of `current`.
std::optional<ResponderConfig::RdmFtcConfig> parseRdmFtcConfig(const nlohmann::json& value,
                                                              const ResponderConfig::RdmFtcConfig& current,
                                                              std::ostream& errors);

// Neither the empty UID (0000:00000000) nor the broadcast UID (ffff:ffffffff).
bool isValidRdmUid(const RdmUid& uid);

}  // namespace responder
