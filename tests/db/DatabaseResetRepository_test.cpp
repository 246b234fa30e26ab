/*
 * Checks that resetting one rig, deleting a rig and resetting the whole database remove just the
 * rows they should, and that a refused delete changes nothing. Rows are written through the
 * store's own connection but read back through the sqlite3 shell, a separate process that sees
 * only what was committed. Tests fill rigs, keep a copy of the rows that must survive, run the
 * operation and compare. Table lists come from the schema, so a table added later takes part
 * without an edit to the queries.
 */
#include "db/DatabaseResetRepository.h"
#include "db/RigRepository.h"

#include <sstream>

#include <gtest/gtest.h>

#include "StoreTestSupport.h"
#include "foundation/CapturedLog.h"
#include "foundation/SessionContext.h"

namespace {

using namespace dbtest;

// Empty text gives no lines at all, not one empty line.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// gtest builds a new fixture for each test. Members are destroyed in reverse order, so the
// repository goes before the store it was built on, and the store before its root.
class DatabaseResetRepositoryTest : public ::testing::Test {
protected:
    // Some tests sign a user in. That session would otherwise reach the next test of the process,
    // where a reset could then write a cloud mark.
    ~DatabaseResetRepositoryTest() override { SessionContext::resetForTesting(); }

    std::string cli(const std::string& sql) const { return sqliteCli(root.databaseFile(), sql); }
    void exec(const std::string& sql) {
        StoreLock lock = store->lock();
        store->database().exec(sql);
    }

    // One row of the rig in every table that holds rows of rigs, two sets with their side rows.
    void fillRig(const std::string& rig) {
        const std::string r = "'" + rig + "'";
        std::string sql = "INSERT INTO rigs (id, name) VALUES (" + r + ", 'Rig " + rig + "');";
        for (const char* table : {"alert_rules", "alert_incidents"}) {
            sql += std::string("INSERT INTO ") + table + " (rigId, id, rule_id, active, updated_at, document) VALUES (" +
                   r + ", 'x', 'rule', 1, 1, '{}');";
        }
        // find returns the first match, so both replacements change the alert_rules statement,
        // which the loop builds first. The alert_incidents statement keeps its rule_id and active
        // columns.
        sql.replace(sql.find(", rule_id, active"), std::string(", rule_id, active").size(), ", revision");
        sql.replace(sql.find(", 'rule', 1, 1, '{}'"), std::string(", 'rule', 1, 1, '{}'").size(), ", 1, '{}', 1");
        // The outbox row names transition 't', which names incident 'x'. These ids are the same
        // for every rig, so a delete that matched them without rigId would also hit the other rig.
        sql += "INSERT INTO alert_transitions (rigId, id, incident_id, occurred_at, kind, document) VALUES (" + r +
               ", 't', 'x', 1, 'opened', '{}');"
               "INSERT INTO alert_outbox (rigId, transition_id, destination_id, created_at, document) VALUES (" + r +
               ", 't', 'webhook:w', 1, '{}');"
               "INSERT INTO alert_configuration_events (rigId, device_id, occurred_at) VALUES (" + r + ", 'd', 1);"
               "INSERT INTO devices (id, rigId, json) VALUES ('dev-" + rig + "', " + r + ", '{}');"
               "INSERT INTO groups (id, rigId, name) VALUES ('g-" + rig + "', " + r + ", 'g');"
               "INSERT INTO server_state (rigId, reason) VALUES (" + r + ", 'USER');"
               "INSERT INTO device_activity_log (id, rigId, deviceId, ts) VALUES ('a-" + rig + "', " + r + ", 'd', 1);"
               "INSERT INTO sensor_history (rigId, deviceId, sensorId, ts, value) VALUES (" + r + ", 'd', 0, 1, 2.5);"
               "INSERT INTO universe_history (rigId, protocol, universeId, ts, value) VALUES (" + r + ", 'artnet', 0, 1, 9);"
               "INSERT INTO settings (key, value) VALUES ('rig:" + rig + ":dateTime', '{}'), ('rig:" + rig +
               ":webhookNamespace', 'n');"
               "INSERT INTO rig_cloud_sync (rig_id, user_id, pending_reset_event_id) VALUES (" + r + ", 'someone', 'old');";
        // The abbreviation and adjustment rows name their set but not the rig, so the rig id is
        // built into the set id: s1-A and s2-A for rig A. The checks find the rows by that ending.
        for (const std::string& set : {"s1-" + rig, "s2-" + rig}) {
            const std::string s = "'" + set + "'";
            sql += "INSERT INTO network_sets (id, rigId, name) VALUES (" + s + ", " + r + ", " + s + ");"
                   "INSERT INTO network_set_abbreviations VALUES (" + s + ", 'S');"
                   "INSERT INTO network_set_name_adjustments (set_id, original_name) VALUES (" + s + ", 'old');"
                   "INSERT INTO network_set_assets (rigId, set_id, name, bytes) VALUES (" + r + ", " + s +
                   ", 'source.mvr', x'00');";
        }
        exec(sql);
    }

    // Every table with a rigId column, from the schema itself.
    std::vector<std::string> rigTables() const {
        // The column name is compared exactly, so rig_cloud_sync, whose column is rig_id, is not
        // listed; rowsOf adds it by hand.
        return splitLines(cli("SELECT m.name FROM sqlite_master m, pragma_table_info(m.name) p WHERE m.type = 'table' "
                              "AND p.name = 'rigId' ORDER BY m.name"));
    }
    std::vector<std::string> setTables() const {
        return splitLines(cli("SELECT m.name FROM sqlite_master m, pragma_table_info(m.name) p WHERE m.type = 'table' "
                              "AND p.name = 'set_id' ORDER BY m.name"));
    }
    // Every row of the rig, read with the sqlite3 shell.
    std::string rowsOf(const std::string& rig) const {
        // Rows from the listed tables start with the table name, so a failed comparison shows
        // where the difference is. In LIKE an underscore stands for one character: 's_-A' matches
        // s1-A and s2-A.
        std::string sql;
        for (const std::string& table : rigTables()) {
            sql += "SELECT '" + table + "', * FROM \"" + table + "\" WHERE rigId = '" + rig + "';";
        }
        for (const std::string& table : setTables()) {
            sql += "SELECT '" + table + "', * FROM \"" + table + "\" WHERE set_id LIKE 's_-" + rig + "';";
        }
        sql += "SELECT * FROM settings WHERE key LIKE 'rig:" + rig + ":%'; SELECT * FROM rigs WHERE id = '" + rig +
               "'; SELECT * FROM rig_cloud_sync WHERE rig_id = '" + rig + "';";
        return cli(sql);
    }

    StoreRoot root;
    std::unique_ptr<Rideduvez> store = root.open();
    DatabaseResetRepository repository{*store};
};

TEST_F(DatabaseResetRepositoryTest, ResetRigRemovesEveryRowOfTheRigAndNoOther) {
    fillRig("A");
    fillRig("B");
    // The fixture covers every table that holds rows of a rig, also tables added later.
    for (const std::string& table : rigTables()) {
        // A new table that fillRig does not fill fails here. Without this check, the zero counts
        // after the reset would prove nothing for it.
        EXPECT_NE(cli("SELECT count(*) FROM \"" + table + "\" WHERE rigId = 'B'"), "0") << table;
    }
    for (const std::string& table : setTables()) {
        EXPECT_NE(cli("SELECT count(*) FROM \"" + table + "\" WHERE set_id LIKE '%-B'"), "0") << table;
    }
    const std::string rowsOfB = rowsOf("B");

    CapturedLog log;
    ASSERT_TRUE(repository.resetRig("A"));
    for (const std::string& table : rigTables()) {
        EXPECT_EQ(cli("SELECT count(*) FROM \"" + table + "\" WHERE rigId = 'A'"), "0") << table;
    }
    for (const std::string& table : setTables()) {
        EXPECT_EQ(cli("SELECT count(*) FROM \"" + table + "\" WHERE set_id LIKE '%-A'"), "0") << table;
    }
    // Of its settings only the webhook namespace stays: its destinations still carry the ends of the
    // incidents the reset closed.
    EXPECT_EQ(cli("SELECT group_concat(key, '|') FROM settings WHERE key LIKE 'rig:A:%'"), "rig:A:webhookNamespace");
    // The rig itself, and without a signed-in user no mark: the earlier row of someone else stays.
    EXPECT_EQ(cli("SELECT name FROM rigs WHERE id = 'A'"), "Rig A");
    EXPECT_EQ(cli("SELECT user_id, pending_reset_event_id FROM rig_cloud_sync WHERE rig_id = 'A'"), "someone|old");
    EXPECT_EQ(rowsOf("B"), rowsOfB);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_NE(log.lines().back().find("Rig reset: persisted data for the active Rig removed"), std::string::npos);
}

// A deleted rig can never be opened again, so nothing of it may stay behind: the rows a reset removes, its
// webhook namespace (its destinations then go from the private store), its cloud rows and the rig itself.
TEST_F(DatabaseResetRepositoryTest, DeletingARigRemovesEveryRowOfItAndNoOther) {
    fillRig("A");
    fillRig("B");
    const std::string rowsOfB = rowsOf("B");
    RigRepository rigs(*store);
    ASSERT_TRUE(rigs.remove("A"));
    EXPECT_EQ(rowsOf("A"), "");
    EXPECT_EQ(rowsOf("B"), rowsOfB);
    EXPECT_FALSE(rigs.remove("A"));
}

// The ids are ones that LIKE would get wrong, as it treats % and _ as wildcards and ignores ASCII
// case. The pattern 'rig:%:%' would match all six keys, 'rig:a_:%' also rig:ab:x and rig:AB:x, and
// 'rig:a:%' also rig:A:x.
TEST_F(DatabaseResetRepositoryTest, SettingsOfTheRigMatchByExactPrefix) {
    exec("INSERT INTO settings (key, value) VALUES ('rig:%:x', '1'), ('rig:a_:x', '1'), ('rig:A:x', '1'), "
         "('rig:ab:x', '1'), ('rig:AB:x', '1'), ('rig:a:x', '1')");
    // The order of the cases matters: each reset takes one key from what the case before left.
    // Keys sort by byte value, so upper case comes first and '_' falls between upper and lower
    // case.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"%", "metadata_uploaded|rig:A:x|rig:AB:x|rig:a:x|rig:a_:x|rig:ab:x"},
        {"a_", "metadata_uploaded|rig:A:x|rig:AB:x|rig:a:x|rig:ab:x"},
        {"a", "metadata_uploaded|rig:A:x|rig:AB:x|rig:ab:x"},
        {"A", "metadata_uploaded|rig:AB:x|rig:ab:x"},
    };
    for (const auto& [rig, remaining] : cases) {
        ASSERT_TRUE(repository.resetRig(rig));
        EXPECT_EQ(cli("SELECT group_concat(key, '|') FROM (SELECT key FROM settings ORDER BY key)"), remaining) << rig;
    }
}

TEST_F(DatabaseResetRepositoryTest, PendingResetMarkOnlyForASignedInUser) {
    fillRig("A");
    // The time differs from run to run, so its length is compared and not its text.
    const auto marks = [&] {
        return cli("SELECT user_id, pending_reset_rig_name, length(pending_reset_at) FROM rig_cloud_sync "
                   "WHERE rig_id = 'A' ORDER BY user_id");
    };
    ASSERT_TRUE(repository.resetRig("A"));
    EXPECT_EQ(marks(), "someone||0");

    SessionContext::initialize("");
    SessionContext::currentSession().setUser("u-1", "tech@example.com", "Tech");
    SessionContext::currentSession().setGuest(true);
    ASSERT_TRUE(repository.resetRig("A"));
    EXPECT_EQ(marks(), "someone||0");

    // The same user without the guest flag now gets a mark, in a row beside that of 'someone'.
    SessionContext::currentSession().setGuest(false);
    ASSERT_TRUE(repository.resetRig("A"));
    EXPECT_EQ(marks(), "someone||0\nu-1|Rig A|19");
    const std::string first = cli("SELECT pending_reset_event_id FROM rig_cloud_sync WHERE user_id = 'u-1'");
    // The event id has the form of a version 4 UUID: 36 characters, the version digit at index 14
    // and the variant digit at index 19. The size check comes first so that both indexes are in
    // range.
    ASSERT_EQ(first.size(), 36u);
    EXPECT_EQ(first[14], '4');
    EXPECT_NE(std::string("89ab").find(first[19]), std::string::npos);

    // Another reset updates the user's row in place, with the rig's current name and a new event
    // id. A second row would show up as an extra line in marks().
    exec("UPDATE rigs SET name = 'Renamed' WHERE id = 'A'");
    ASSERT_TRUE(repository.resetRig("A"));
    EXPECT_EQ(marks(), "someone||0\nu-1|Renamed|19");
    EXPECT_NE(cli("SELECT pending_reset_event_id FROM rig_cloud_sync WHERE user_id = 'u-1'"), first);

    // A rig without a rigs row loses its rows and gets no mark.
    fillRig("C");
    exec("DELETE FROM rigs WHERE id = 'C'");
    ASSERT_TRUE(repository.resetRig("C"));
    EXPECT_EQ(cli("SELECT count(*) FROM devices WHERE rigId = 'C'"), "0");
    // The user filter is needed because fillRig gave rig C a row of 'someone' as well.
    EXPECT_EQ(cli("SELECT count(*) FROM rig_cloud_sync WHERE rig_id = 'C' AND user_id = 'u-1'"), "0");
}

TEST_F(DatabaseResetRepositoryTest, AFailureMidwayChangesNothing) {
    fillRig("A");
    SessionContext::initialize("");
    // With a user signed in, the reset also has a cloud mark to write, so the comparison of dumps
    // covers that row too.
    SessionContext::currentSession().setUser("u-1", "tech@example.com", "Tech");
    const std::string before = cli(".dump");
    // SQLite fires the trigger for each deleted row, so the universe_history row from fillRig is
    // what makes both resets fail. RAISE passes 'refused' on as the error message, which the log
    // check below looks for.
    exec("CREATE TRIGGER refuse BEFORE DELETE ON universe_history BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const std::string withTrigger = cli(".dump");

    CapturedLog log;
    EXPECT_FALSE(repository.resetRig("A"));
    EXPECT_FALSE(repository.resetAll());
    EXPECT_EQ(cli(".dump"), withTrigger);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("DatabaseResetRepository::resetRig failed"), std::string::npos);
    EXPECT_NE(lines[0].find("refused"), std::string::npos);
    EXPECT_NE(lines[1].find("DatabaseResetRepository::resetAll failed"), std::string::npos);

    exec("DROP TRIGGER refuse");
    EXPECT_EQ(cli(".dump"), before);

    CapturedLog warning;
    EXPECT_FALSE(repository.resetRig(""));
    ASSERT_EQ(warning.lines().size(), 1u);
    EXPECT_NE(warning.lines()[0].find("DatabaseResetRepository::resetRig ignored without an active Rig"),
              std::string::npos);
    EXPECT_EQ(cli(".dump"), before);
}

TEST_F(DatabaseResetRepositoryTest, ResetAllEmptiesEveryTableButTheMigrationHistory) {
    fillRig("A");
    // These fill tables that fillRig leaves empty and move one setting off its default. The last
    // table is named added "later", with a space and quotes, so the reset has to read table names
    // from the schema and double the quotes when it builds SQL.
    exec("INSERT INTO metadata (key, value) VALUES ('install_id', 'x');"
         "INSERT INTO dashboard_workspaces (scope, schema_version, revision, document) VALUES ('site', 1, 1, '[]');"
         "INSERT INTO user_accounts (uid, email) VALUES ('u', 'e');"
         "UPDATE settings SET value = 'true' WHERE key = 'metadata_uploaded';"
         "CREATE TABLE \"added \"\"later\"\"\" (x); INSERT INTO \"added \"\"later\"\"\" VALUES (1);");
    const std::string migrations = cli("SELECT * FROM schema_migrations");
    ASSERT_NE(migrations, "");

    CapturedLog log;
    ASSERT_TRUE(repository.resetAll());
    StoreLock lock = store->lock();
    for (const auto& [table, count] : rowCounts(store->database())) {
        EXPECT_EQ(count, table == "settings" ? 1 : 0) << table;
    }
    lock.unlock();
    // The value was set to 'true' above, so 'false' shows that the row went back to its default
    // and was not simply kept.
    EXPECT_EQ(cli("SELECT key, description, value FROM settings"), "metadata_uploaded|Metadata sent to sentry|false");
    EXPECT_EQ(cli("SELECT * FROM schema_migrations"), migrations);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_NE(log.lines().back().find("Database reset: all persisted data removed"), std::string::npos);
    EXPECT_NE(log.lines().back().find("db.tables.cleared"), std::string::npos);
}

} // namespace
