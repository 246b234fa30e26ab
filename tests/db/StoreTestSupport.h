/*
 * Gives each store test a private writable root and opens real stores on it, then offers data and
 * queries to check what a migration or backup left behind. A StoreRoot owns the directory and the
 * environment override, and each open() returns a new store on the same database file, so a test
 * can close a store and open another to see what persisted. fixtureRows() supplies known content
 * by table name, while userTables() and rowCounts() read the schema back from a database. The root
 * has to outlive the stores opened on it, because they work on files inside its directory.
 */
#pragma once
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "DbTestSupport.h"
#include "db/Rideduvez.h"

namespace dbtest {

// 2024-03-05T14:07:09Z in microseconds: the wall clock of the repository tests.
inline constexpr std::int64_t kMarch5 = 1709647629LL * 1'000'000;

// A writable root of its own (KORVSET_WRITABLE_ROOT points at it while the object lives) with the database
// at <root>/data/rideduvez.db and the logs at <root>/logs.
class StoreRoot {
public:
    // Both directories are made before a store opens: SQLite creates a missing database file but
    // not a missing parent directory. The backup directory is not made here, so its absence shows
    // that nothing has created it yet.
    StoreRoot() : scope_(dir_.path()) {
        fs::create_directories(dir_.path() / "data");
        fs::create_directories(dir_.path() / "logs");
    }

    const fs::path& root() const { return dir_.path(); }
    fs::path databaseFile() const { return dir_.path() / "data" / "rideduvez.db"; }
    fs::path logs() const { return dir_.path() / "logs"; }
    // The last path component is the application's own version constant, so the expected place
    // moves along when that constant changes.
    fs::path backupDirectory() const { return dir_.path() / "backup" / Rideduvez::kAppVersion; }
    fs::path currentLog() const { return logs() / "current.log"; }

    // Opens the store on this root with the given scripts (the real ones by default).
    std::unique_ptr<Rideduvez> open(const fs::path& migrations = migrationsDirectory(),
                                    Rideduvez::Options options = {}, const fs::path& init = initSql()) const {
        // Only an empty path is filled in, so a test that names its own log keeps it. The file
        // itself is not created here, just its directory by the constructor.
        if (options.currentLogFile.empty()) {
            options.currentLogFile = currentLog().string();
        }
        // options was taken by value and is a copy of this call's own, so it can be filled in
        // above and moved from here without touching the caller's object.
        return std::make_unique<Rideduvez>(databaseFile().string(), init.string(), migrations.string(),
                                           std::move(options));
    }

    // Archives in the backup directory, by name.
    std::vector<fs::path> logArchives() const {
        // A backup directory that does not exist gives an empty list instead of an exception: the
        // iterator reports through ec and the loop ends. An error in mid-listing likewise ends the
        // loop, and the archives found so far are returned.
        std::vector<fs::path> archives;
        std::error_code ec;
        for (fs::directory_iterator it(backupDirectory(), ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() == ".zip") {
                archives.push_back(it->path());
            }
        }
        // Directory order is unspecified, so sorting lets tests compare archives by position.
        std::sort(archives.begin(), archives.end());
        return archives;
    }

private:
    // Declared before scope_ because members are built in declaration order and scope_ takes its
    // path from dir_. Destruction runs the other way, so the override ends while the directory
    // object still exists.
    TempDir dir_;
    WritableRootScope scope_;
};

// One row for every table of the schema, each added only where its table exists; used to check that
// migrations and backups keep data.
inline const std::map<std::string, std::string>& fixtureRows() {
    // Built on the first call and shared by later ones. The map iterates by table name, not in the
    // order written here: network_set_abbreviations comes before network_sets, though its row
    // names the set 's-1' that the latter adds. Rows that refer to each other use the same ids
    // (r1, dev-1, s-1, i-1, t-1), so a changed id has to change in each row that names it.
    static const std::map<std::string, std::string> rows = {
        {"metadata", "INSERT INTO metadata (key, description, value) VALUES ('fixture', 'test', 'kept')"},
        {"settings", "INSERT INTO settings (key, value) VALUES ('rig:r1:dateTime', '{\"hourCycle\":\"24\"}')"},
        {"devices", "INSERT INTO devices (id, rigId, json, stableId, deviceName, dmxUniverse, portsJson) "
                    "VALUES ('dev-1', 'r1', '{}', 'rdm:7ff7:00000001', 'Node \xC3\xA9', 3, '[]')"},
        {"rigs", "INSERT INTO rigs (id, name, scope_mode, selected_universes_json, created_at, updated_at) "
                 "VALUES ('r1', 'Main', 'selected', '[0,1]', '2024-03-05T14:07:09Z', '2024-03-05T14:07:09Z')"},
        {"device_activity_log", "INSERT INTO device_activity_log (id, rigId, deviceId, ts, type, priority, summary, "
                                "source) VALUES ('a-1', 'r1', 'dev-1', 1709647629000, 'DEVICE_DISCOVERY', 'INFO', "
                                "'found', '')"},
        {"dashboard_workspaces", "INSERT INTO dashboard_workspaces (scope, schema_version, revision, document) "
                                 "VALUES ('site', 1, 1, '[]')"},
        {"groups", "INSERT INTO groups (id, rigId, name, deviceIds, color) VALUES ('g-1', 'r1', 'Truss', "
                   "'[\"dev-1\"]', '#E57373')"},
        {"server_state", "INSERT INTO server_state (rigId, savedAt, reason, universeMap, lastUpdateTimestamp) "
                         "VALUES ('r1', '2024-03-05T14:07:09Z', 'USER', '{}', '2024-03-05T14:07:09Z')"},
        {"sensor_history", "INSERT INTO sensor_history (rigId, deviceId, sensorId, ts, value, rawValue) "
                           "VALUES ('r1', 'dev-1', 0, 1709647629000, 21.5, 215)"},
        {"universe_history", "INSERT INTO universe_history (rigId, protocol, universeId, channel, ts, value) "
                             "VALUES ('r1', 'artnet', 0, 0, 1709647629000, 255)"},
        {"user_accounts", "INSERT INTO user_accounts (uid, email, created_at, updated_at) "
                          "VALUES ('u-1', 'a@example.com', 't', 't')"},
        {"rig_cloud_sync", "INSERT INTO rig_cloud_sync (rig_id, user_id, pending_reset_event_id) VALUES ('r1', 'u-1', 'e')"},
        {"network_sets", "INSERT INTO network_sets (id, rigId, name, created_at, updated_at, snapshot_version, "
                         "completeness_state, snapshot_json) VALUES ('s-1', 'r1', 'Show', 't', 't', 2, 'complete', '{}')"},
        {"network_set_abbreviations", "INSERT INTO network_set_abbreviations VALUES ('s-1', 'SH')"},
        {"network_set_name_adjustments", "INSERT INTO network_set_name_adjustments (set_id, original_name) "
                                         "VALUES ('s-1', 'show')"},
        {"network_set_assets", "INSERT INTO network_set_assets VALUES ('r1', 's-1', 'source.mvr', x'504B0304')"},
        {"alert_rules", "INSERT INTO alert_rules (rigId, id, revision, document, updated_at) VALUES ('r1', 'rule', 1, '{}', 1)"},
        {"alert_incidents", "INSERT INTO alert_incidents (rigId, id, rule_id, active, updated_at, document) "
                            "VALUES ('r1', 'i-1', 'rule', 0, 1, '{}')"},
        {"alert_transitions", "INSERT INTO alert_transitions (rigId, id, incident_id, occurred_at, kind, document) "
                              "VALUES ('r1', 't-1', 'i-1', 1, 'opened', '{}')"},
        {"alert_outbox", "INSERT INTO alert_outbox (rigId, transition_id, destination_id, created_at, document) "
                         "VALUES ('r1', 't-1', 'webhook:w', 1, '{}')"},
        {"alert_configuration_events", "INSERT INTO alert_configuration_events (rigId, device_id, occurred_at) "
                                       "VALUES ('r1', 'dev-1', 1)"},
    };
    return rows;
}

// Names of the user tables of a database (schema_migrations and SQLite's own tables left out).
inline std::vector<std::string> userTables(SQLite::Database& database) {
    std::vector<std::string> tables;
    // Sorted by name, so the lists of two databases with the same tables compare equal whatever
    // order the tables were created in.
    SQLite::Statement query(database, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                      "AND name != 'schema_migrations' ORDER BY name");
    while (query.executeStep()) {
        tables.push_back(query.getColumn(0).getString());
    }
    return tables;
}

// Row counts of every user table.
inline std::map<std::string, long long> rowCounts(SQLite::Database& database) {
    std::map<std::string, long long> counts;
    for (const std::string& table : userTables(database)) {
        // A table name cannot be bound as a parameter, so it is quoted as an identifier with inner
        // quotes doubled: a"b becomes "a""b". The closing quote is added in the SELECT below.
        std::string quoted = "\"";
        for (const char c : table) {
            quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        }
        // An empty table gets an entry of 0, so comparing two results also tells a table that was
        // emptied from one that is gone.
        counts[table] = database.execAndGet("SELECT count(*) FROM " + quoted + "\"").getInt64();
    }
    return counts;
}

} // namespace dbtest
