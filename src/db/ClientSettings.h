#pragma once
#include <optional>

#include <nlohmann/json_fwd.hpp>

class ISettingsRepository;

namespace ks::settings {

// The settings the desktop client reads: the settings document's "client" object when it is a non-empty
// object, else the stored "client_settings" row when that is an object; "hideController" defaults to true
// and "panEnabled" is never passed on. Always a JSON object. A document that is not an object, or whose
// "client" is not an object, is logged as a warning. Reads the repository at most once.
nlohmann::json clientSettingsFrom(const std::optional<nlohmann::json>& settingsDocument,
                                  const ISettingsRepository& settingsRepository);

} // namespace ks::settings
