#pragma once
// The parts of AlertRepository's implementation that its files share: the statement helpers, the stored
// settings' keys and texts, and the withRig and keptRead templates. Included only by AlertRepository*.cpp.
#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/VariadicBind.h>
#include <nlohmann/json.hpp>
#include <utf8cpp/utf8.h>

#include "alerts/AlertRepository.h"
#include "alerts/AlertRule.h"
#include "alerts/RuleEvaluator.h"
#include "db/ConnectionChanges.h"
#include "db/Rideduvez.h"
#include "db/StoreTransaction.h"
#include "foundation/NXLogging.h"

namespace ks::alerts::repository {

using nlohmann::json;

// Ids come from path segments decoded to raw bytes; stored ones are serialised strictly (replies,
// incident documents), so an id must be UTF-8 as well as bounded.
inline bool validIdentity(const std::string& id) {
    return !id.empty() && id.size() <= kMaxAlertIdentityBytes && utf8::is_valid(id.begin(), id.end());
}

inline void requireIdentity(const std::string& id) {
    if (!validIdentity(id))
        throw std::invalid_argument("Invalid alert identity");
}

inline void requirePageSize(std::int64_t rows) {
    if (rows < 1 || rows > kMaxHistoryPage)
        throw std::invalid_argument("Invalid alert page size");
}

[[noreturn]] inline void invalidRevisionOrTime() {
    throw std::invalid_argument("Invalid alert rule revision or time");
}

inline bool usesConfigurationWindow(const RuleDefinition& rule) {
    for (const std::string& signal : requiredSignals(rule.expression))
        if (signal.starts_with("configuration.changed:"))
            return true;
    return false;
}

inline std::int64_t configurationEventCounter(SQLite::Database& database) {
    SQLite::Statement query(database, "SELECT seq FROM sqlite_sequence WHERE name='alert_configuration_events'");
    return query.executeStep() ? query.getColumn(0).getInt64() : 0;
}

inline std::string settingsKey(const std::string& rigId, const char* suffix) {
    return "rig:" + rigId + suffix;
}

inline std::optional<std::string> setting(SQLite::Database& database, const std::string& key) {
    SQLite::Statement query(database, "SELECT value FROM settings WHERE key=?");
    query.bind(1, key);
    if (!query.executeStep())
        return std::nullopt;
    return query.getColumn(0).getString();
}

inline void putSetting(SQLite::Database& database, const std::string& key, const std::string& value) {
    SQLite::Statement upsert(database, "INSERT INTO settings(key,value) VALUES(?,?) "
                                       "ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    SQLite::bind(upsert, key, value);
    upsert.exec();
}

inline constexpr const char* kMaintenanceSuffix = ":alertMaintenance";
inline constexpr const char* kRetentionSuffix = ":alertRetentionDays";
inline constexpr const char* kHeartbeatSuffix = ":alertHeartbeat";
inline constexpr const char* kNamespaceSuffix = ":webhookNamespace";
// The largest now for which now + 1440 minutes still fits in 64 bits.
inline constexpr std::int64_t kMaxMaintenanceNow = std::numeric_limits<std::int64_t>::max() - 86400000;
inline constexpr std::int64_t kMinHeartbeatSeconds = 30;
inline constexpr std::int64_t kMaxHeartbeatSeconds = 3600;
inline constexpr std::size_t kNamespaceBytes = 16;

inline constexpr const char* kMutedMessage = "Not sent because notifications for this Rig were muted.";
inline constexpr const char* kDroppedAtCapMessage =
    "Not sent: 1000 notifications were waiting for this destination, and a newer one took the place of this oldest one.";

inline constexpr std::string_view kTransitionKinds[] = {"opened", "updated", "resolved", "acknowledged", "maintenance"};
inline constexpr const char* kReadSuffix = ":alertRead:";

inline json parsedColumn(SQLite::Statement& query, int column) {
    return json::parse(query.getColumn(column).getString());
}
inline std::string textColumn(SQLite::Statement& query, int column) {
    return query.getColumn(column).getString();
}
inline std::int64_t integerColumn(SQLite::Statement& query, int column) {
    return query.getColumn(column).getInt64();
}

// A stored rule id as a reply may carry it: one saved before ids had to be UTF-8 reads as none.
inline std::string ruleIdOf(std::string id) {
    return utf8::is_valid(id.begin(), id.end()) ? id : std::string();
}

// Every row of `query`, each made into JSON by `row`, as an array.
template <class Row>
inline json rowsOf(SQLite::Statement& query, Row&& row) {
    json rows = json::array();
    while (query.executeStep())
        rows.push_back(row(query));
    return rows;
}

inline json defaultHeartbeat() {
    return {{"enabled", false}, {"intervalSeconds", 60}, {"destinationId", ""}};
}

// The warning of the webhook rows a list could not render, logged once the store is free.
inline void logUndisplayable(const std::string& rigId, std::size_t undisplayable) {
    if (undisplayable > 0) {
        NXLOG_WARNING().kv("rigId", rigId).kv("count", undisplayable).message("Alert webhook deliveries could not be displayed");
    }
}

} // namespace ks::alerts::repository

namespace ks::alerts {

template <class Body>
auto AlertRepository::withRig(const std::string& rigId, bool write, Body&& body) const {
    const std::lock_guard guard(mutex_);
    StoreTransaction transaction(store_, write ? StoreTransaction::Mode::Write : StoreTransaction::Mode::Read);
    requireRig(rigId);
    if constexpr (std::is_void_v<decltype(body(store_.database()))>) {
        body(store_.database());
        transaction.commit();
    } else {
        auto result = body(store_.database());
        transaction.commit();
        return result;
    }
}

template <class Read>
std::shared_ptr<const nlohmann::json> AlertRepository::keptRead(KeptRead& kept, const std::string& rigId, Read&& read) const {
    {
        // Nothing written since: the rig was there when the kept document was read, and still is.
        const std::lock_guard guard(mutex_);
        const StoreLock lock = store_.lock();
        if (kept.document && kept.rigId == rigId && kept.changes == ks::db::connectionChanges(store_.database()))
            return kept.document;
    }
    return withRig(rigId, false, [&](SQLite::Database& database) {
        const ks::db::ConnectionChanges changes = ks::db::connectionChanges(database);
        auto document = std::make_shared<const nlohmann::json>(read());
        kept = {changes, rigId, document};
        ++keptReadMisses_;
        return std::shared_ptr<const nlohmann::json>(std::move(document));
    });
}

} // namespace ks::alerts
