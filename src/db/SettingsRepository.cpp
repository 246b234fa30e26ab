#include "db/SettingsRepository.h"

#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/Rideduvez.h"
#include "foundation/NXLogging.h"

std::string_view SettingsRepository::toBaseKey(SettingsField field) {
    switch (field) {
    case SettingsField::KorvsetSettings:
        return "korvset_settings";
    case SettingsField::ClientSettings:
        return "client_settings";
    }
    return "";
}

std::string SettingsRepository::toKey(SettingsField field) {
    return std::string(toBaseKey(field));
}

bool SettingsRepository::save(SettingsField field, const nlohmann::json& value) {
    try {
        const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        StoreLock lock = store_.lock();
        SQLite::Statement insert(store_.database(), "INSERT OR REPLACE INTO settings (key, value) VALUES (:key, :value)");
        insert.bind(":key", toKey(field));
        insert.bind(":value", text);
        insert.exec();
        return true;
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).message("SettingsRepository::save failed");
        return false;
    }
}

bool SettingsRepository::load(SettingsField field, std::optional<nlohmann::json>& out) const {
    out.reset();
    const std::string key = toKey(field);
    try {
        std::string text;
        {
            StoreLock lock = store_.lock();
            SQLite::Statement query(store_.database(), "SELECT value FROM settings WHERE key = :key");
            query.bind(":key", key);
            if (!query.executeStep()) {
                return true;
            }
            text = query.getColumn(0).getString();
        }
        nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false, false);
        if (parsed.is_discarded()) {
            NXLOG_WARNING().kv("key", key).message("SettingsRepository::load found invalid JSON");
            return true;
        }
        out = std::move(parsed);
        return true;
    } catch (const std::exception& e) {
        out.reset();
        NXLOG_ERROR().errorMessage(e.what()).message("SettingsRepository::load failed");
        return false;
    }
}

namespace ks::settings {

std::mutex& settingsDocumentMutex() {
    static std::mutex mutex;
    return mutex;
}

} // namespace ks::settings
