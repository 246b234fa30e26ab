#pragma once
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

class Rideduvez;

// The settings documents that users change at run time, one row of the table settings each.
enum class SettingsField {
    KorvsetSettings, // "korvset_settings": the main settings object; its member "client" holds the client settings
    ClientSettings,  // "client_settings": a separate client settings object, read as a fall-back
};

class ISettingsRepository {
public:
    virtual ~ISettingsRepository() = default;
    // Replaces the field's row with the document as compact JSON (the row's description and extra return
    // to their defaults). False (logged "SettingsRepository::save failed") on a database error or a
    // document with invalid UTF-8; the previous row then stays.
    virtual bool save(SettingsField field, const nlohmann::json& value) = 0;
    // Fills `out` with the stored document (a stored JSON null gives a present null). True also when the
    // field has no row or its text is not JSON (`out` empty; the latter logs a warning
    // "SettingsRepository::load found invalid JSON" with the key). False on a database error.
    virtual bool load(SettingsField field, std::optional<nlohmann::json>& out) const = 0;
};

// Threads: any thread; each call holds the store lock.
//
// A load answers the document it read last for the field while the store's connection has made no change
// to any table since (SQLite's count of the connection's changed rows, which every writer of the file
// moves: there is no other writing connection) and no transaction is open; otherwise it reads the row.
// A row whose text is no JSON is read (and warned of) each time.
class SettingsRepository final : public ISettingsRepository {
public:
    explicit SettingsRepository(Rideduvez& store);
    ~SettingsRepository() override;

    // The row key of a field; the empty text for a value outside the enumeration.
    static std::string toKey(SettingsField field);
    static std::string_view toBaseKey(SettingsField field);

    bool save(SettingsField field, const nlohmann::json& value) override;
    bool load(SettingsField field, std::optional<nlohmann::json>& out) const override;
    // How many loads read their row from the store (the others answered the document kept).
    std::size_t rowReads() const;

private:
    struct Kept;
    Rideduvez& store_;
    std::unique_ptr<Kept> kept_;
};

namespace ks::settings {

// The one process-wide mutex of every read-change-write of the product settings document: the settings
// patch, the interface switch and the runtime factory hold it from load to save, so no change is lost.
// Nothing else (no tick lock, no service call) is taken under it; the store lock comes after it.
std::mutex& settingsDocumentMutex();

} // namespace ks::settings
