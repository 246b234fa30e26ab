/*
 * Picks the client settings from one of two sources, the passed document or the stored row,
 * without ever merging them, then adjusts two keys in whichever was taken.
 */
#include "db/ClientSettings.h"

#include "db/SettingsRepository.h"
#include "foundation/NXLogging.h"

#include <nlohmann/json.hpp>

namespace ks::settings {

nlohmann::json clientSettingsFrom(const std::optional<nlohmann::json>& settingsDocument,
                                  const ISettingsRepository& settingsRepository) {
    nlohmann::json result;
    if (settingsDocument) {
        if (settingsDocument->is_object()) {
            if (const auto it = settingsDocument->find("client"); it != settingsDocument->end()) {
                if (it->is_object())
                    result = *it;
                else
                    NXLOG_WARNING().message("Expected object for korvset_settings.client");
            }
        } else {
            NXLOG_WARNING().message("Expected object for SettingsField::KorvsetSettings");
        }
    }
    // Null means the document gave no usable object. An empty one counts the same, so {"client":
    // {}} still falls back to the stored row.
    if (result.is_null() || (result.is_object() && result.empty())) {
        std::optional<nlohmann::json> stored;
        if (settingsRepository.load(SettingsField::ClientSettings, stored) && stored && stored->is_object())
            result = std::move(*stored);
    }
    if (!result.is_object())
        result = nlohmann::json::object();
    // Fills in a missing key only, so a false from either source stays.
    if (!result.contains("hideController"))
        result["hideController"] = true;
    result.erase("panEnabled");
    return result;
}

} // namespace ks::settings
