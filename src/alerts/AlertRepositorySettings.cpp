// AlertRepository's per-rig settings: configuration events, rig name and date-time, maintenance, retention, heartbeats, webhook namespace.
#include "alerts/AlertRepositoryInternal.h"

#include "db/RigDateTime.h"
#include "foundation/BoundedJson.h"
#include "foundation/HexDigit.h"
#include "foundation/StringFunctions.h"

namespace ks::alerts {

using namespace repository;

// The newest change of one device strictly after sinceMs, or zeros for both fields when there is
// none.
json AlertRepository::latestConfigurationChange(const std::string& rigId, const std::string& deviceId,
                                                std::int64_t sinceMs) const {
    return withRig(rigId, false, [&](SQLite::Database& database) {
        // Newest means the highest sequence, not the latest time, which still gives one order when
        // times are equal or the clock was set back. With events at 1000 (sequence 7) and 900
        // (sequence 8), sinceMs 800 yields the one at 900, while sinceMs 900 excludes it and
        // yields the one at 1000.
        SQLite::Statement query(database,
                                "SELECT occurred_at,sequence FROM alert_configuration_events WHERE rigId=? AND device_id=? "
                                "AND occurred_at>? ORDER BY sequence DESC LIMIT 1");
        SQLite::bind(query, rigId, deviceId, sinceMs);
        json result{{"at", 0}, {"sequence", 0}};
        if (query.executeStep())
            result = {{"at", query.getColumn(0).getInt64()}, {"sequence", query.getColumn(1).getInt64()}};
        return result;
    });
}

// The counter belongs to the whole table, not to a rig, so this locks by itself instead of going
// through withRig: mutex_ first, then the store, the order heartbeats and webhookNamespace also
// follow.
std::int64_t AlertRepository::activitySequence() const {
    const std::lock_guard guard(mutex_);
    StoreLock lock = store_.lock();
    return configurationEventCounter(store_.database());
}

// A rig without a row and a rig whose name is NULL both give an empty string.
std::string AlertRepository::rigName(const std::string& rigId) const {
    return withRig(rigId, false, [&](SQLite::Database& database) {
        SQLite::Statement query(database, "SELECT name FROM rigs WHERE id=?");
        query.bind(1, rigId);
        std::string name;
        if (query.executeStep() && !query.getColumn(0).isNull())
            name = query.getColumn(0).getString();
        return name;
    });
}

json AlertRepository::dateTime(const std::string& rigId) const {
    return withRig(rigId, false, [&](SQLite::Database& database) { return ks::loadRigDateTime(database, rigId); });
}

void AlertRepository::setDateTime(const std::string& rigId, const json& settings) {
    return withRig(rigId, true, [&](SQLite::Database& database) {
        ks::saveRigDateTime(database, rigId, settings);
    });
}

// The default carries all three fields because setMaintenance and purgeHistory read them with
// at(), which throws on a missing key. Reading never writes the default to the store.
json AlertRepository::maintenanceLocked(const std::string& rigId) const {
    const auto stored = setting(store_.database(), settingsKey(rigId, kMaintenanceSuffix));
    if (!stored)
        return {{"generation", 0}, {"until", 0}, {"changes", json::array()}};
    return json::parse(*stored);
}

// Serves readers from the kept document. setMaintenance and purgeHistory call maintenanceLocked
// instead, so they change the row as it stands in their own withRig call.
json AlertRepository::maintenance(const std::string& rigId) const {
    return *keptRead(keptMaintenance_, rigId, [&] { return maintenanceLocked(rigId); });
}

void AlertRepository::setMaintenance(const std::string& rigId, int minutes, std::int64_t nowMs,
                                     const std::string& userId) {
    if (minutes < 0 || minutes > kMaxMaintenanceMinutes || nowMs < 0 || nowMs > kMaxMaintenanceNow)
        throw std::invalid_argument("Invalid maintenance duration or time");
    return withRig(rigId, true, [&](SQLite::Database& database) {
        json document = maintenanceLocked(rigId);
        if (minutes > 0) {
            // Each start raises the generation, even while a window is running; ending one leaves
            // it alone. The new end replaces the old one rather than adding to it: 30 minutes from
            // 1000000 ends at 2800000, and a further call for 5 minutes at 1600000 moves the end
            // forward to 1900000.
            document["generation"] = document.at("generation").get<std::int64_t>() + 1;
            document["until"] = nowMs + std::int64_t{minutes} * 60000;
        } else {
            if (document.at("until").get<std::int64_t>() <= nowMs)
                return;  // nothing runs: nothing to end, nothing written
            document["until"] = nowMs;
        }
        json& changes = document.at("changes");
        // Must follow the update of "until" above, which it copies. An early end is therefore
        // recorded with equal "at" and "until" and "muted" false.
        changes.push_back({{"at", nowMs}, {"until", document["until"]}, {"userId", userId}, {"muted", minutes > 0}});
        // Entries are appended, so the oldest is at the front and is dropped first.
        while (changes.size() > kMaxMaintenanceChanges)
            changes.erase(changes.begin());
        putSetting(database, settingsKey(rigId, kMaintenanceSuffix), document.dump());
        if (minutes > 0) {
            // Starting maintenance also withdraws what was queued before it, in the same withRig
            // call as the setting. A delivery marked accepted keeps its status: JSON true is
            // extracted as 1, while a missing mark becomes 0 through coalesce and is superseded.
            SQLite::Statement supersede(
                database,
                "UPDATE alert_outbox SET status='superseded',"
                "document=json_set(document,'$.message',?) "
                "WHERE rigId=? AND status IN ('pending','failed') "
                "AND coalesce(json_extract(document,'$.accepted'),0) IS NOT 1");
            SQLite::bind(supersede, kMutedMessage, rigId);
            supersede.exec();
        }
    });
}

// Only a missing setting falls back to the default; a stored value out of range throws.
// purgeHistory asks for the days before it deletes anything, so a damaged setting stops the purge
// instead of moving its cutoff.
int AlertRepository::retentionDaysLocked(const std::string& rigId) const {
    const auto stored = setting(store_.database(), settingsKey(rigId, kRetentionSuffix));
    if (!stored)
        return kDefaultRetentionDays;
    const json value = json::parse(*stored);
    const auto days = ks::json::wholeNumberIn(value, 1, kMaxRetentionDays);
    if (!days)
        throw std::runtime_error("Invalid stored alert retention");
    return static_cast<int>(*days);
}

int AlertRepository::retentionDays(const std::string& rigId) const {
    return withRig(rigId, false, [&](SQLite::Database&) { return retentionDaysLocked(rigId); });
}

void AlertRepository::setRetentionDays(const std::string& rigId, int days) {
    if (days < 1 || days > kMaxRetentionDays)
        throw std::invalid_argument("Alert retention must be between 1 and 3650 days");
    return withRig(rigId, true, [&](SQLite::Database& database) {
        // The plain digits are also a valid JSON number, which is what retentionDaysLocked parses.
        putSetting(database, settingsKey(rigId, kRetentionSuffix), std::to_string(days));
    });
}

// A rig that never saved a heartbeat gets the default here but does not appear in heartbeats(),
// whose join needs a stored row.
json AlertRepository::heartbeatLocked(const std::string& rigId) const {
    const auto stored = setting(store_.database(), settingsKey(rigId, kHeartbeatSuffix));
    return stored ? json::parse(*stored) : defaultHeartbeat();
}

json AlertRepository::heartbeat(const std::string& rigId) const {
    return withRig(rigId, false, [&](SQLite::Database&) { return heartbeatLocked(rigId); });
}

json AlertRepository::heartbeats() const {
    const std::lock_guard guard(mutex_);
    StoreTransaction transaction(store_, StoreTransaction::Mode::Read);
    // The key is put together in SQL and has to stay equal to what settingsKey gives for
    // kHeartbeatSuffix, here and in setHeartbeat's count. A document without "enabled" extracts as
    // NULL, which IS 1 treats as not enabled.
    SQLite::Statement query(store_.database(),
                            "SELECT rigs.id, settings.value FROM rigs JOIN settings "
                            "ON settings.key='rig:'||rigs.id||':alertHeartbeat' "
                            "WHERE json_extract(settings.value,'$.enabled') IS 1 ORDER BY rigs.id LIMIT ?");
    query.bind(1, static_cast<std::int64_t>(kMaxEnabledHeartbeats));
    json result =
        rowsOf(query, [](SQLite::Statement& row) { return json{{"rigId", textColumn(row, 0)}, {"config", parsedColumn(row, 1)}}; });
    transaction.commit();
    return result;
}

// The interval is checked even for a disabled heartbeat, the destination's id only for an enabled
// one. The document is stored whole, so further fields such as the "destinationRevision" added by
// putHeartbeat are kept.
void AlertRepository::setHeartbeat(const std::string& rigId, const json& document) {
    const bool enabled = document.at("enabled").get<bool>();
    if (!ks::json::wholeNumberIn(document.at("intervalSeconds"), kMinHeartbeatSeconds, kMaxHeartbeatSeconds))
        throw std::invalid_argument("Heartbeat interval must be between 30 and 3600 seconds");
    if (enabled)
        requireIdentity(document.at("destinationId").get<std::string>());
    return withRig(rigId, true, [&](SQLite::Database& database) {
        if (enabled) {
            // Leaves this rig out, so a heartbeat that is already enabled can be saved again at
            // the limit. The limit is the same constant as the LIMIT in heartbeats(), which keeps
            // that list from cutting off an enabled one.
            SQLite::Statement others(database,
                                     "SELECT COUNT(*) FROM rigs JOIN settings "
                                     "ON settings.key='rig:'||rigs.id||':alertHeartbeat' "
                                     "WHERE rigs.id<>? AND json_extract(settings.value,'$.enabled') IS 1");
            others.bind(1, rigId);
            if (others.executeStep() && others.getColumn(0).getInt64() >= kMaxEnabledHeartbeats)
                throw std::invalid_argument("Too many enabled heartbeats");
        }
        putSetting(database, settingsKey(rigId, kHeartbeatSuffix), document.dump());
    });
}

// Without create this only reads, and gives an empty string when no namespace is stored.
std::string AlertRepository::webhookNamespace(const std::string& rigId, bool create) {
    const std::lock_guard guard(mutex_);
    StoreTransaction transaction(store_, create ? StoreTransaction::Mode::Write : StoreTransaction::Mode::Read);
    SQLite::Database& database = store_.database();
    if (create) {
        requireRig(rigId);
        std::array<std::uint8_t, kNamespaceBytes> random{};
        StringFunctions::fillRandomBytes(random);
        // An existing namespace wins: the insert is then ignored and the fresh random bytes are
        // dropped. That is why the result is read back from the row below, inside the same
        // transaction, and not taken from the bytes.
        SQLite::Statement insert(database, "INSERT OR IGNORE INTO settings(key,value) VALUES(?,?)");
        SQLite::bind(insert, settingsKey(rigId, kNamespaceSuffix), json(hexText(random)).dump());
        insert.exec();
    }
    std::string result = webhookNamespaceLocked(rigId);
    transaction.commit();
    return result;
}

std::string AlertRepository::webhookNamespaceLocked(const std::string& rigId) const {
    // The join makes the rig's own row a condition, so a namespace whose rig is gone reads as
    // empty. The rig's id is bound first, the key second.
    SQLite::Statement query(store_.database(), "SELECT settings.value FROM settings JOIN rigs ON rigs.id=? WHERE settings.key=?");
    SQLite::bind(query, rigId, settingsKey(rigId, kNamespaceSuffix));
    std::string result;
    if (query.executeStep())
        result = json::parse(query.getColumn(0).getString()).get<std::string>();
    return result;
}

} // namespace ks::alerts
