// The statements that the repositories, the alert store, the rig archive and the demo seeder run rely on
// keys, defaults and conflict targets of the schema. Each is run here against the real scripts.
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "StoreTestSupport.h"

namespace {

using namespace dbtest;
using ::testing::HasSubstr;

// Each test gets its own store in a fresh root and works on the raw database while it holds the
// store's lock. Members are built in the order they are declared: the root, the store opened in
// it, the lock, then the reference to the database. They go away in reverse, so the lock is
// released before the store is destroyed, and the store is closed before its root goes. Moving a
// declaration would break this.
class SchemaTest : public ::testing::Test {
protected:
    SchemaTest() : store_(root_.open()), lock_(store_->lock()), db_(store_->database()) {}

    // Reads the first column of the first row. A query that yields no row throws instead of giving
    // 0, which is why the tests ask for count(*) where a row may be absent.
    long long scalar(const std::string& sql) { return db_.execAndGet(sql).getInt64(); }
    std::string text(const std::string& sql) { return db_.execAndGet(sql).getString(); }

    StoreRoot root_;
    std::unique_ptr<Rideduvez> store_;
    StoreLock lock_;
    SQLite::Database& db_;
};

TEST_F(SchemaTest, DeviceUpsertOnIdKeepsTheRowAndItsPlace) {
    // Row b leaves out deleted, so the last check of this test can read the default from it.
    db_.exec("INSERT INTO devices (id, rigId) VALUES ('a', 'r1'), ('b', 'r1')");
    const std::string upsert = "INSERT INTO devices (id, rigId, deviceName, deleted) VALUES ('a', 'r2', 'moved', 0) "
                               "ON CONFLICT(id) DO UPDATE SET rigId = excluded.rigId, deviceName = excluded.deviceName, "
                               "deleted = 0";
    // Row a is marked as deleted first, so the 0 read afterwards has to come from the upsert and
    // not from the insert's default.
    db_.exec("UPDATE devices SET deleted = 1 WHERE id = 'a'");
    db_.exec(upsert);
    EXPECT_EQ(scalar("SELECT count(*) FROM devices"), 2);
    // DO UPDATE changes the row where it stands and keeps its rowid. INSERT OR REPLACE would
    // delete it and insert a new one behind b, and this query would then return b.
    EXPECT_EQ(text("SELECT id FROM devices ORDER BY rowid LIMIT 1"), "a");
    EXPECT_EQ(text("SELECT rigId || deviceName || deleted FROM devices WHERE id = 'a'"), "r2moved0");
    EXPECT_EQ(scalar("SELECT deleted FROM devices WHERE id = 'b'"), 0);  // default
}

TEST_F(SchemaTest, KeyValueTablesUpsertOnTheirKey) {
    // The first run finds no row and inserts; the same statement with '2' then meets the key and
    // takes the update branch.
    db_.exec("INSERT INTO settings(key,value) VALUES('k','1') ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    db_.exec("INSERT INTO settings(key,value) VALUES('k','2') ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    // REPLACE deletes the row and inserts a new one, so the columns not named here take their
    // defaults: an empty description and a NULL extra. A NULL description would turn the whole
    // concatenation below into NULL, so the result 3||null also shows that it is empty text.
    db_.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('k', '3')");
    EXPECT_EQ(text("SELECT value || '|' || description || '|' || ifnull(extra, 'null') FROM settings WHERE key='k'"),
              "3||null");
    db_.exec("INSERT INTO settings(key,value) VALUES('n','5') ON CONFLICT(key) DO UPDATE SET "
             "value=MAX(CAST(settings.value AS INTEGER),CAST(excluded.value AS INTEGER))");
    // The stored 5 meets an incoming 4 and MAX keeps 5, so the value cannot go down. The casts
    // matter because the values are written as text, and as text '10' sorts before '9'.
    db_.exec("INSERT INTO settings(key,value) VALUES('n','4') ON CONFLICT(key) DO UPDATE SET "
             "value=MAX(CAST(settings.value AS INTEGER),CAST(excluded.value AS INTEGER))");
    EXPECT_EQ(text("SELECT value FROM settings WHERE key='n'"), "5");

    db_.exec("INSERT OR REPLACE INTO metadata(key,description,value) VALUES('demo','d','1')");
    // This statement names no description, so it runs only while that column has a default or
    // accepts NULL.
    db_.exec("INSERT OR REPLACE INTO metadata (key, value) VALUES ('demo', '2')");
    EXPECT_EQ(scalar("SELECT count(*) FROM metadata WHERE key='demo'"), 1);
}

TEST_F(SchemaTest, DuplicateRigNameIsTheStandardUniqueFailureNamingRigsName) {
    db_.exec(fixtureRows().at("rigs"));
    try {
        // The id r2 is new and only the name Main repeats the fixture's rig, so the failure can
        // come from the name alone.
        db_.exec("INSERT INTO rigs (id, name, scope_mode, selected_universes_json, created_at, updated_at) "
                 "VALUES ('r2', 'Main', 'all', '[]', 't', 't')");
        FAIL() << "inserted";
    } catch (const SQLite::Exception& e) {
        // This is SQLite's extended code for a UNIQUE constraint, the base constraint code 19 plus
        // 8 * 256. A clash on a primary key has another extended code, so code that tells a taken
        // name from other failures can rely on this number together with the column in the
        // message.
        EXPECT_EQ(e.getExtendedErrorCode(), 2067);
        EXPECT_THAT(e.what(), HasSubstr("rigs.name"));
    }
    // The demo seeder replaces its rig whole; the columns it does not name return to their defaults.
    db_.exec("UPDATE rigs SET last_opened_at = 'x'");
    db_.exec("INSERT OR REPLACE INTO rigs(id,name,scope_mode,selected_universes_json,created_at,updated_at) "
             "VALUES('r1','Demo Venue','all','[]','t','t')");
    // The column held 'x' just before, so NULL shows that the old row was removed and not updated
    // in place.
    EXPECT_EQ(scalar("SELECT count(*) FROM rigs WHERE last_opened_at IS NULL"), 1);
}

TEST_F(SchemaTest, RigResetMarkUpsertsPerRigAndUser) {
    db_.exec(fixtureRows().at("rigs"));
    // The event id is put together as a version 4 UUID in text form. substr(..., 2) drops the
    // first of four hex digits to make room for the fixed 4 or for the variant digit, which
    // abs(random())%4+1 picks from position 1 to 4 of '89ab'. The WHERE of the SELECT is also
    // needed by the parser: without it SQLite would read ON as the start of a join condition.
    const std::string mark =
        "INSERT INTO rig_cloud_sync(rig_id,user_id,pending_reset_event_id,pending_reset_rig_name,pending_reset_at) "
        "SELECT :rigId,:userId,lower(hex(randomblob(4))||'-'||hex(randomblob(2))||'-4'||substr(hex(randomblob(2)),2)||"
        "'-'||substr('89ab',abs(random())%4+1,1)||substr(hex(randomblob(2)),2)||'-'||hex(randomblob(6))),name,"
        "datetime('now') FROM rigs WHERE id=:rigId ON CONFLICT(rig_id,user_id) DO UPDATE SET "
        "pending_reset_event_id=excluded.pending_reset_event_id,pending_reset_rig_name=excluded.pending_reset_rig_name,"
        "pending_reset_at=excluded.pending_reset_at";
    // The second pass meets the key (rig_id, user_id) and has to update the row of the first. One
    // binding of :rigId serves both places where the name stands.
    for (int i = 0; i < 2; ++i) {
        SQLite::Statement statement(db_, mark);
        statement.bind(":rigId", "r1");
        statement.bind(":userId", "u1");
        statement.exec();
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM rig_cloud_sync"), 1);
    EXPECT_EQ(text("SELECT pending_reset_rig_name FROM rig_cloud_sync"), "Main");
    // 8 + 4 + 4 + 4 + 12 hex digits and four hyphens make 36.
    EXPECT_EQ(text("SELECT length(pending_reset_event_id) FROM rig_cloud_sync"), "36");
    // Clearing a mark keeps the row. It needs an event id column that accepts NULL, while the name
    // and the time are cleared to empty text; a refused NULL would throw here.
    db_.exec("UPDATE rig_cloud_sync SET pending_reset_event_id=NULL,pending_reset_rig_name='',pending_reset_at='' "
             "WHERE rig_id='r1' AND user_id='u1'");
}

TEST_F(SchemaTest, AlertTablesHaveTheirKeysDefaultsAndCounters) {
    const std::string createRule = "INSERT INTO alert_rules (rigId,id,revision,document,updated_at) "
                                   "VALUES ('r1','rule',1,'{}',5) ON CONFLICT(rigId,id) DO NOTHING";
    db_.exec(createRule);
    // exec returns the number of changed rows. With DO NOTHING a repeated create is no error, so 0
    // is the only sign that the rule was already there.
    EXPECT_EQ(db_.exec(createRule), 0);
    // The same rule id under another rig is accepted without a conflict clause, so the key is the
    // pair and not the id alone.
    db_.exec("INSERT INTO alert_rules (rigId,id,revision,document,updated_at) VALUES ('r2','rule',1,'{}',5)");

    db_.exec("INSERT INTO alert_incidents(rigId,id,rule_id,active,updated_at,document) VALUES('r1','i','rule',1,1,'{}') "
             "ON CONFLICT(rigId,id) DO UPDATE SET active=excluded.active,updated_at=excluded.updated_at,"
             "document=excluded.document");
    // The update list leaves out rule_id, so the incident stays with the rule that opened it
    // although 'other' is passed. Active becomes 0 and updated_at 2, which reads as rule02.
    db_.exec("INSERT INTO alert_incidents(rigId,id,rule_id,active,updated_at,document) VALUES('r1','i','other',0,2,'{\"a\":1}') "
             "ON CONFLICT(rigId,id) DO UPDATE SET active=excluded.active,updated_at=excluded.updated_at,"
             "document=excluded.document");
    EXPECT_EQ(text("SELECT rule_id || active || updated_at FROM alert_incidents"), "rule02");

    db_.exec("INSERT INTO alert_transitions(rigId,id,incident_id,occurred_at,kind,document) VALUES('r1','t1','i',1,'opened','{}')");
    db_.exec("INSERT INTO alert_transitions(rigId,id,incident_id,occurred_at,kind,document) VALUES('r1','t2','i',2,'resolved','{}')");
    // The kind is a permitted one, so the refusal comes from the repeated id t2.
    EXPECT_THROW(db_.exec("INSERT INTO alert_transitions(rigId,id,incident_id,occurred_at,kind,document) "
                          "VALUES('r1','t2','i',3,'updated','{}')"),
                 SQLite::Exception);
    // Here the id is unused, so the refusal comes from the kind.
    EXPECT_THROW(db_.exec("INSERT INTO alert_transitions(rigId,id,incident_id,occurred_at,kind,document) "
                          "VALUES('r1','t3','i',3,'bogus','{}')"),
                 SQLite::Exception);
    // Sequences are never reused, also after the newest row is purged.
    db_.exec("DELETE FROM alert_transitions WHERE id = 't2'");
    // t1 and t2 took 1 and 2, and the two refused inserts used up no number. A plain integer key
    // would hand out 2 again once t2 is gone, because it takes the highest remaining rowid plus
    // one; AUTOINCREMENT remembers the 2 and gives 3.
    db_.exec("INSERT INTO alert_transitions(rigId,id,incident_id,occurred_at,kind,document) VALUES('r1','t4','i',4,'updated','{}')");
    EXPECT_EQ(scalar("SELECT sequence FROM alert_transitions WHERE id = 't4'"), 3);

    db_.exec("INSERT INTO alert_outbox(rigId,transition_id,destination_id,created_at,document) VALUES('r1','t1','webhook:a',1,'{}')");
    // A new entry is pending with no attempts made and a next attempt time of 0, none of which the
    // insert names.
    EXPECT_EQ(text("SELECT status || attempts || next_attempt_at FROM alert_outbox"), "pending00");
    // The insert has no conflict clause, so queueing the same transition for the same destination
    // again throws.
    EXPECT_THROW(db_.exec("INSERT INTO alert_outbox(rigId,transition_id,destination_id,created_at,document) "
                          "VALUES('r1','t1','webhook:a',1,'{}')"),
                 SQLite::Exception);

    // SQLite adds a table's row to sqlite_sequence at the first insert into it. A reader of the
    // current sequence must therefore cope with no row at all and not expect a 0.
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_sequence WHERE name='alert_configuration_events'"), 0);
    db_.exec("INSERT INTO alert_configuration_events (rigId, device_id, occurred_at) VALUES ('r1', 'd', 1)");
    EXPECT_EQ(scalar("SELECT seq FROM sqlite_sequence WHERE name='alert_configuration_events'"), 1);
}

TEST_F(SchemaTest, SetSideTablesUpsertOnTheirKeys) {
    db_.exec(fixtureRows().at("network_sets"));
    const std::string abbreviation = "INSERT INTO network_set_abbreviations(set_id, abbreviation) VALUES('s-1', ?) "
                                     "ON CONFLICT(set_id) DO UPDATE SET abbreviation=excluded.abbreviation";
    for (const char* value : {"A", "B2"}) {
        SQLite::Statement statement(db_, abbreviation);
        statement.bind(1, value);
        statement.exec();
    }
    // group_concat would give A,B2 if the second pass had added a row.
    EXPECT_EQ(text("SELECT group_concat(abbreviation) FROM network_set_abbreviations"), "B2");

    db_.exec("INSERT OR REPLACE INTO network_set_assets(rigId,set_id,name,bytes) VALUES('r1','s-1','source.mvr',x'01')");
    db_.exec("INSERT OR REPLACE INTO network_set_assets(rigId,set_id,name,bytes) VALUES('r1','s-1','source.mvr',x'0203')");
    // The same set and file name under another rig is a separate asset. The second insert replaced
    // the first within r1, so two rows remain and the one of r1 holds the two bytes of the later
    // write.
    db_.exec("INSERT OR REPLACE INTO network_set_assets(rigId,set_id,name,bytes) VALUES('r2','s-1','source.mvr',x'04')");
    EXPECT_EQ(scalar("SELECT count(*) FROM network_set_assets"), 2);
    EXPECT_EQ(scalar("SELECT length(bytes) FROM network_set_assets WHERE rigId='r1'"), 2);

    db_.exec("INSERT INTO network_set_name_adjustments (set_id, original_name) VALUES ('s-1', 'show')");
    EXPECT_EQ(scalar("SELECT acknowledged FROM network_set_name_adjustments"), 0);
}

TEST_F(SchemaTest, UserAccountsUpsertOnUidWithDefaults) {
    // The update list covers the email and updated_at only. The insert does not name
    // failed_attempts and lockout_until either, so their values come from the schema.
    const std::string upsert =
        "INSERT INTO user_accounts (uid, email, display_name, auth_provider, password_algorithm, password_hash, "
        "password_salt, password_iterations, offline_expires_at, ticket_hash, ticket_expires_at, last_login_at, "
        "created_at, updated_at) VALUES (?, ?, '', 'password', '', NULL, NULL, 0, '', NULL, '', '', 't', 't') "
        "ON CONFLICT(uid) DO UPDATE SET email = excluded.email, updated_at = excluded.updated_at";
    for (const char* email : {"a@example.com", "b@example.com"}) {
        SQLite::Statement statement(db_, upsert);
        statement.bind(1, "u1");
        statement.bind(2, email);
        statement.exec();
    }
    // The brackets make the empty lockout_until visible: the email, then 0, then [] around
    // nothing.
    EXPECT_EQ(text("SELECT email || failed_attempts || '[' || lockout_until || ']' FROM user_accounts"),
              "b@example.com0[]");
}

TEST_F(SchemaTest, DashboardAndServerStateDefaults) {
    // updated_at is left out, so its text comes from the column default.
    db_.exec("INSERT INTO dashboard_workspaces(scope,schema_version,revision,document) VALUES('site',1,1,'[]')");
    EXPECT_EQ(text("SELECT length(updated_at) FROM dashboard_workspaces"), "19");  // YYYY-MM-DD HH:MM:SS

    for (int i = 0; i < 2; ++i) {
        // No id is given, so REPLACE finds no conflict and each run adds a snapshot with the next
        // id.
        db_.exec("INSERT OR REPLACE INTO server_state (rigId, savedAt, reason, universeMap, lastUpdateTimestamp) "
                 "VALUES ('r1', 't', 'USER', '{}', 't')");
    }
    db_.exec("INSERT OR REPLACE INTO server_state (rigId, savedAt, reason, universeMap, networkInterfaces, "
             "lastUpdateTimestamp) VALUES ('r1', 't', 'USER', '{}', '[]', 't')");
    EXPECT_EQ(scalar("SELECT count(*) FROM server_state"), 3);
    EXPECT_EQ(scalar("SELECT max(id) FROM server_state"), 3);
    // The first two rows did not name networkInterfaces and the third wrote '[]' itself; all three
    // must read alike.
    EXPECT_EQ(text("SELECT group_concat(networkInterfaces) FROM server_state"), "[],[],[]");
}

TEST_F(SchemaTest, DemoSeederStatementsRun) {
    // One exec call runs the whole list. The tables are empty here, so what counts is that each
    // name exists: an unknown one throws and fails the test.
    db_.exec("DELETE FROM sensor_history; DELETE FROM universe_history; DELETE FROM device_activity_log;"
             "DELETE FROM groups; DELETE FROM devices; DELETE FROM server_state;DELETE FROM dashboard_workspaces; "
             "DELETE FROM alert_outbox; DELETE FROM alert_transitions;DELETE FROM alert_incidents; "
             "DELETE FROM alert_rules; DELETE FROM alert_configuration_events");
    db_.exec("INSERT INTO devices(id,rigId,json,stableId,rdmUid,deviceName,rdmDeviceLabel,ipAddress,subnetMask,"
             "macAddress,position,modelDescription,manufacturerLabel,sensorCount,softwareLabel,nodeType,"
             "connectionStatus,isKaldor,portsJson,networkInterfacesJson,sensorsJson,protocolsJson,productDetailsJson,"
             "availableLanguagesJson) VALUES('u','demo','{}','s','7ff7:1','n','n','10.0.0.1','255.255.255.0',"
             "'00:11:22:33:44:55',0,'m','k',1,'1.0','Node','disconnected',0,'[]','[]','[]','[]','[]','[]')");
    db_.exec("INSERT INTO device_activity_log(id,rigId,deviceId,ts,type,priority,summary,source,metadata) "
             "VALUES('demo-0-0','demo','u',1,'DEVICE_DISCOVERY','INFO','s','demo-seeder','{\"demo\":true}')");
    db_.exec("INSERT INTO server_state(rigId,savedAt,reason,universeMap,lastUpdateTimestamp) "
             "VALUES('demo','t','demo_seed','{}','t')");
    // The insert above names none of these four columns, so the sum is made of their defaults.
    EXPECT_EQ(scalar("SELECT dhcpCapable + dmxUniverse + lastSeenMs + deleted FROM devices"), 0);
}

TEST_F(SchemaTest, EveryRigTableHasARigIdColumnForResetsAndArchives) {
    // A table that gains a rigId column and should take part in resets or archives belongs in this
    // list as well.
    for (const char* table : {"alert_outbox", "alert_transitions", "alert_incidents", "alert_rules", "devices", "groups",
                              "server_state", "device_activity_log", "sensor_history", "universe_history",
                              "network_sets", "network_set_assets"}) {
        SCOPED_TRACE(table);
        // No row matches; preparing the statement is enough to fail on a missing table or column.
        EXPECT_NO_THROW(db_.exec(std::string("DELETE FROM \"") + table + "\" WHERE rigId = 'none'"));
        // ORDER BY rowid fails to prepare on a WITHOUT ROWID table, so this also keeps the listed
        // tables ordinary rowid tables.
        EXPECT_NO_THROW(db_.execAndGet(std::string("SELECT count(*) FROM \"") + table + "\" WHERE rigId='r' ORDER BY rowid"));
    }
}

TEST_F(SchemaTest, NoSchemaObjectCallsTheServersOwnFunctions) {
    // The sql column is NULL for the indexes SQLite creates by itself for keys, hence the ifnull.
    SQLite::Statement query(db_, "SELECT name, ifnull(sql, '') FROM sqlite_master");
    while (query.executeStep()) {
        // An index, trigger or view that called such a function would fail on a connection where
        // it is not registered, for example in the sqlite command line shell. The common prefix
        // covers both the key and the trim function.
        EXPECT_THAT(query.getColumn(1).getString(), ::testing::Not(HasSubstr("korv_set_name")))
            << query.getColumn(0).getString();
    }
}

} // namespace
