#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "devicemodel/IProtocolManager.h"
#include "devicemodel/UnifiedDevice.h"

class ISettingsRepository;

// Readers and writers of the few parts of the product settings document (SettingsField::KorvsetSettings)
// that several services share. They never load or store the document (but clientSettingsFrom's one read
// of the client-settings row) and never throw for a missing or mistyped member: a lookup walks the path
// from the top and ends at the first member that is missing or no object.
namespace ks::settings {

inline constexpr const char* kMode = "mode";
inline constexpr const char* kEnabled = "enabled";
inline constexpr const char* kDisabledInterfaceNames = "disabledInterfaceNames";
inline constexpr const char* kPendingDisabledInterfaceNames = "pendingDisabledInterfaceNames";

// The protocols with a settings object and a configurable mode, in the order clients list them.
inline constexpr std::array<UnifiedDevice::Protocol, 5> kManagedProtocols = {
    UnifiedDevice::Protocol::ARTNET, UnifiedDevice::Protocol::RDM, UnifiedDevice::Protocol::LLRP,
    UnifiedDevice::Protocol::KALDOR, UnifiedDevice::Protocol::SIGNET};

// "artnet", "rdm", "llrp", "kaldor", "signet"; empty for a protocol without settings.
std::string_view protocolSettingsKey(UnifiedDevice::Protocol protocol);

// server.discovery.startupDurationSeconds clamped to 0..300; the fallback unless it is a JSON integer.
int extractStartupDurationSeconds(const nlohmann::json& settings, int fallback);
// server.networkInterfaces.<key>: its strings, normalised; empty unless it is an array.
std::vector<std::string> readConfiguredInterfaceNames(const nlohmann::json& settings, const std::string& key);
bool hasConfiguredInterfaceNames(const nlohmann::json& settings, const std::string& key);
// Writes the normalised names, creating server and networkInterfaces; throws the JSON library's type
// error (document unchanged) when one of them exists but is no object.
void writeConfiguredInterfaceNames(nlohmann::json& settings, const std::string& key, const std::vector<std::string>& names);
// Empty names dropped, duplicates removed, byte order.
std::vector<std::string> normalizeInterfaceNames(std::vector<std::string> names);

// server.protocols.<key> when it is an object; valid while the document is not changed.
const nlohmann::json* findProtocolSettings(const nlohmann::json& settings, UnifiedDevice::Protocol protocol);
ProtocolMode extractProtocolMode(const nlohmann::json& settings, UnifiedDevice::Protocol protocol, ProtocolMode fallback);
ProtocolMode parseProtocolMode(std::string_view text, ProtocolMode fallback);
// "active", "passive", "disabled".
const char* protocolModeText(ProtocolMode mode);

// The client's presentation settings: the document's "client" object, else the "client_settings" row;
// "hideController" true when absent; never "panEnabled". Always an object.
nlohmann::json clientSettingsFrom(const std::optional<nlohmann::json>& settingsDocument,
                                  const ISettingsRepository& repository);

} // namespace ks::settings
