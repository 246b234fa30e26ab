/*
 * Stores settings documents as JSON text, one row per field, and answers repeated loads from
 * memory. load compares the connection's change count with the one noted beside the kept document
 * and skips the query when they are equal. save does not touch the kept documents: its own write
 * moves the count, which makes the next load read the row again. Parsing runs outside the store
 * lock, so the count is checked a second time before a document is kept.
 */
#include "db/SettingsRepository.h"

#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/ConnectionChanges.h"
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

// The last document read of each field, with the connection's change count it was read at. Under the
// store lock.
struct SettingsRepository::Kept {
    struct Document {
        bool valid = false;
        std::int64_t changes = 0;
        // Empty while valid is set means the field has no row, which is remembered too.
        std::optional<nlohmann::json> value;
    };
    std::array<Document, 2> documents;
    std::size_t rowReads = 0;

    // The enumerator's value is the array index. A field beyond the array gets null and is read
    // from its row on each load, so a new enumerator needs a larger array to be kept.
    static Document* of(Kept& kept, SettingsField field) {
        const auto index = static_cast<std::size_t>(field);
        return index < kept.documents.size() ? &kept.documents[index] : nullptr;
    }
};

SettingsRepository::SettingsRepository(Rideduvez& store) : store_(store), kept_(std::make_unique<Kept>()) {}

SettingsRepository::~SettingsRepository() = default;

std::size_t SettingsRepository::rowReads() const {
    StoreLock lock = store_.lock();
    return kept_->rowReads;
}

std::string SettingsRepository::toKey(SettingsField field) {
    return std::string(toBaseKey(field));
}

bool SettingsRepository::save(SettingsField field, const nlohmann::json& value) {
    try {
        // Dumped before the lock is taken; the strict handler throws on invalid UTF-8 before the
        // old row is touched.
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
    try {
        std::string text;
        std::optional<std::int64_t> readAt;
        Kept::Document* kept = nullptr;
        {
            StoreLock lock = store_.lock();
            readAt = ks::db::changesOutsideTransaction(store_.database());
            kept = Kept::of(*kept_, field);
            // A document kept at count 41 answers while the count is 41; a changed row in any
            // table makes it 42 and the row is read again. An empty readAt, as inside a
            // transaction, goes to the row, because a rollback could undo what was read.
            if (kept != nullptr && readAt && kept->valid && kept->changes == *readAt) {
                out = kept->value;
                return true;
            }
            ++kept_->rowReads;
            SQLite::Statement query(store_.database(), "SELECT value FROM settings WHERE key = :key");
            query.bind(":key", toKey(field));
            if (!query.executeStep()) {
                if (kept != nullptr && readAt)
                    *kept = {true, *readAt, std::nullopt};
                return true;
            }
            text = query.getColumn(0).getString();
        }
        nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false, false);
        if (parsed.is_discarded()) {
            NXLOG_WARNING().kv("key", toKey(field)).message("SettingsRepository::load found invalid JSON");
            return true;
        }
        out = std::move(parsed);
        if (kept != nullptr && readAt) {
            // Kept only when nothing was written while the text was parsed outside the lock.
            StoreLock lock = store_.lock();
            // An empty count differs from readAt as well, so a transaction opened meanwhile also
            // prevents keeping. out is still answered: it was the row's content when read.
            if (ks::db::changesOutsideTransaction(store_.database()) == readAt)
                *kept = {true, *readAt, out};
        }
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
