#include "db/DatabaseResetRepository.h"

#include <array>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/Rideduvez.h"
#include "db/SetState.h"
#include "db/StoreTransaction.h"
#include "foundation/NXLogging.h"
#include "foundation/SessionContext.h"
#include "foundation/StringFunctions.h"

namespace {

// Tables with a rigId column, emptied for one rig in this order. The set side tables, keyed by set id,
// are emptied before network_sets, whose rows name the rig's sets.
constexpr std::array kRigTables = {
    "alert_outbox",  "alert_transitions",   "alert_incidents", "alert_rules",    "alert_configuration_events",
    "devices",       "groups",              "server_state",    "device_activity_log",
    "sensor_history", "universe_history",
};
constexpr std::array kSetSideTables = {"network_set_abbreviations", "network_set_name_adjustments"};
constexpr std::array kRigSetTables = {"network_sets", "network_set_assets"};

// An SQL identifier in double quotes, inner quotes doubled.
std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (const char c : name) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

void deleteByRig(SQLite::Database& database, const std::string& table, const std::string& rigId) {
    SQLite::Statement remove(database, "DELETE FROM " + quoted(table) + " WHERE rigId = :rigId");
    remove.bind(":rigId", rigId);
    remove.exec();
}

} // namespace

void ks::db::deleteRigRows(SQLite::Database& database, const std::string& rigId, bool keepWebhookNamespace) {
    for (const char* table : kRigTables) {
        deleteByRig(database, table, rigId);
    }
    for (const char* table : kSetSideTables) {
        SQLite::Statement remove(database, "DELETE FROM " + quoted(table) +
                                               " WHERE set_id IN (SELECT id FROM network_sets WHERE rigId = :rigId)");
        remove.bind(":rigId", rigId);
        remove.exec();
    }
    for (const char* table : kRigSetTables) {
        deleteByRig(database, table, rigId);
    }
    // An exact prefix: LIKE would treat "_" and "%" in a rig id as wildcards and ignore letter case.
    const std::string prefix = "rig:" + rigId + ":";
    SQLite::Statement settings(database, std::string("DELETE FROM settings WHERE substr(key, 1, length(:prefix)) = "
                                                     ":prefix") +
                                             (keepWebhookNamespace ? " AND key <> :prefix || 'webhookNamespace'" : ""));
    settings.bind(":prefix", prefix);
    settings.exec();
}

bool DatabaseResetRepository::resetAll() {
    std::unique_lock setLock(ks::sets::setStateMutex());
    try {
        StoreTransaction transaction(store_);
        SQLite::Database& database = transaction.database();
        std::vector<std::string> tables;
        {
            SQLite::Statement query(database,
                                    "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
            while (query.executeStep()) {
                std::string name = query.getColumn(0).getString();
                if (name != "schema_migrations") {
                    tables.push_back(std::move(name));
                }
            }
        }
        for (const std::string& table : tables) {
            database.exec("DELETE FROM " + quoted(table));
        }
        database.exec("INSERT OR IGNORE INTO settings (key, description, value) VALUES ('metadata_uploaded', "
                      "'Metadata sent to sentry', 'false')");
        transaction.commit();
        NXLOG_INFO()
            .kv("db.tables.cleared", static_cast<std::int64_t>(tables.size()))
            .message("Database reset: all persisted data removed");
        return true;
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).message("DatabaseResetRepository::resetAll failed");
        return false;
    }
}

bool DatabaseResetRepository::resetRig(const std::string& rigId) {
    if (rigId.empty()) {
        NXLOG_WARNING().message("DatabaseResetRepository::resetRig ignored without an active Rig");
        return false;
    }
    std::unique_lock setLock(ks::sets::setStateMutex());
    try {
        // Who asks for the reset, read before the store lock is taken.
        std::string userId;
        if (const SessionContext* session = SessionContext::instanceIfCreated(); session != nullptr && !session->guest()) {
            userId = session->userId();
        }
        const std::string eventId = StringFunctions::uuidToString(StringFunctions::randomUuidV4());

        StoreTransaction transaction(store_);
        SQLite::Database& database = transaction.database();
        // The webhook namespace stays: it binds the rig to its webhook destinations, which must still carry
        // the "resolved" of each incident the reset ends to the receivers that heard it open.
        ks::db::deleteRigRows(database, rigId, true);

        if (!userId.empty()) {
            SQLite::Statement mark(
                database,
                "INSERT INTO rig_cloud_sync(rig_id,user_id,pending_reset_event_id,pending_reset_rig_name,pending_reset_at) "
                "SELECT :rigId,:userId,:eventId,name,datetime('now') FROM rigs WHERE id=:rigId "
                "ON CONFLICT(rig_id,user_id) DO UPDATE SET pending_reset_event_id=excluded.pending_reset_event_id,"
                "pending_reset_rig_name=excluded.pending_reset_rig_name,pending_reset_at=excluded.pending_reset_at");
            mark.bind(":rigId", rigId);
            mark.bind(":userId", userId);
            mark.bind(":eventId", eventId);
            mark.exec();
        }
        transaction.commit();
        NXLOG_INFO().kv("rigId", rigId).message("Rig reset: persisted data for the active Rig removed");
        return true;
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).kv("rigId", rigId).message("DatabaseResetRepository::resetRig failed");
        return false;
    }
}
