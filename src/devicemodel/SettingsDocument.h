#pragma once
#include "devicemodel/IProtocolManager.h"
#include "devicemodel/UnifiedDevice.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// Helpers over the settings document (the JSON object stored under "korvset_settings"): the start-up
// discovery duration, the lists of disabled network interfaces, and each managed protocol's settings
// object and discovery mode. They never load or store the document; the caller passes it in and saves it
// when it changed it. Missing or mistyped members give the documented fallback, never an exception (except
// writeConfiguredInterfaceNames, see there). No state; callers sharing a document guard it themselves.
namespace ks::settings {

inline constexpr const char* kMode = "mode";
inline constexpr const char* kEnabled = "enabled";

// List keys under server / networkInterfaces.
inline constexpr const char* kDisabledInterfaceNames = "disabledInterfaceNames";
inline constexpr const char* kPendingDisabledInterfaceNames = "pendingDisabledInterfaceNames";

// The protocols that have a settings object and a configurable mode, in listing order.
inline constexpr std::array<UnifiedDevice::Protocol, 5> kManagedProtocols = {
    UnifiedDevice::ARTNET, UnifiedDevice::RDM, UnifiedDevice::LLRP, UnifiedDevice::KALDOR, UnifiedDevice::SIGNET};

// Longest start-up discovery a document can ask for.
inline constexpr int kMaxStartupDurationSeconds = 300;

// "rdm", "artnet", "llrp", "kaldor", "signet"; empty for a protocol without settings.
std::string_view protocolSettingsKey(UnifiedDevice::Protocol protocol);

// server / discovery / startupDurationSeconds as an integer clamped to 0 … 300; the fallback when it is
// missing or not a JSON integer (30.0 and "45" are not).
int extractStartupDurationSeconds(const nlohmann::json& settings, int fallback);

// server / networkInterfaces / key: its string elements, normalised; empty when missing or not an array.
std::vector<std::string> readConfiguredInterfaceNames(const nlohmann::json& settings, std::string_view key);
// True when server / networkInterfaces / key is an array (an empty one included).
bool hasConfiguredInterfaceNames(const nlohmann::json& settings, std::string_view key);
// Stores the normalised names as an array under server / networkInterfaces / key, creating the parents.
// Throws the JSON library's type error, leaving the document unchanged, when server or networkInterfaces
// exists but is not an object (or the document itself is neither an object nor null).
void writeConfiguredInterfaceNames(nlohmann::json& settings, std::string_view key,
                                   const std::vector<std::string>& names);
// Drops empty names and duplicates and sorts byte-wise. No trimming, no case folding.
std::vector<std::string> normalizeInterfaceNames(std::vector<std::string> names);

// The protocol's settings object (server / protocols / key) inside the document, or null. The pointer is
// valid while the document is not changed.
const nlohmann::json* findProtocolSettings(const nlohmann::json& settings, UnifiedDevice::Protocol protocol);
// The protocol's mode: its "mode" text when it is a string (an unknown word gives the fallback), else for
// KALDOR its "enabled" boolean (true active, false disabled), else the fallback.
ProtocolMode extractProtocolMode(const nlohmann::json& settings, UnifiedDevice::Protocol protocol,
                                 ProtocolMode fallback);
// "active", "passive", "disabled" exactly; anything else gives the fallback.
ProtocolMode parseProtocolMode(std::string_view text, ProtocolMode fallback);
// The text form of a mode ("active", "passive", "disabled").
const char* protocolModeText(ProtocolMode mode);

} // namespace ks::settings
