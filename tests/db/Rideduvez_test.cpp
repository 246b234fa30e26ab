/*
 * Puts the store through complete starts: a new file, a repeated start, a changed app version,
 * older schemas, bad scripts, damaged files and a full disk. A typical test prepares a temporary
 * root, opens the store there, and judges the outcome by its metadata, the captured log, the error
 * text or the SQLite shell. Where raw file bytes are compared, the store is closed first, since
 * closing the last connection folds the write-ahead log into the main file. Helpers that read
 * through the store take its lock themselves.
 */
#include "db/Rideduvez.h"

#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "StoreTestSupport.h"
#include "db/MigrationRunner.h"
#include "foundation/CapturedLog.h"

namespace {

using korvtest::logged;

namespace fs = std::filesystem;
using namespace dbtest;
using ::testing::HasSubstr;

std::string metadataValue(Rideduvez& store, const std::string& key) {
    StoreLock lock = store.lock();
    SQLite::Statement query(store.database(), "SELECT value FROM metadata WHERE key = ?");
    query.bind(1, key);
    return query.executeStep() ? query.getColumn(0).getString() : "<none>";
}

// Takes the last listed migration as the highest version, so it relies on the listing's order and
// needs at least one file.
std::string expectedUserVersion() {
    return std::to_string(MigrationRunner::listMigrationFiles(migrationsDirectory().string()).back().version);
}

TEST(Rideduvez, NewDatabaseGetsTheWholeSchemaAndPassesTheSqliteShell) {
    StoreRoot root;
    std::vector<std::string> steps;
    Rideduvez::Options options;
    // The callback holds steps by reference, so steps must outlive the open. Each view is copied
    // into a string because the viewed text need not last beyond the call.
    options.onStep = [&](std::string_view step) { steps.emplace_back(step); };
    {
        CapturedLog log;
        auto store = root.open(migrationsDirectory(), options);
        EXPECT_EQ(steps, (std::vector<std::string>{"migrations", "ready"}));  // no backup of a new file
        EXPECT_EQ(metadataValue(*store, "app_version"), "1.0.0");
        EXPECT_EQ(metadataValue(*store, "auto_vacuum_upgraded"), "true");
        EXPECT_TRUE(logged(log, "Database initialized successfully"));
        // Taken only after the metadata checks, which lock for themselves. Being declared after
        // store, it is released before the store is destroyed.
        StoreLock lock = store->lock();
        // A superset match lets a later migration add tables without breaking this test, while a
        // missing table still fails it.
        EXPECT_THAT(userTables(store->database()),
                    ::testing::IsSupersetOf({"alert_configuration_events", "alert_incidents", "alert_outbox",
                                             "alert_rules", "alert_transitions", "dashboard_workspaces", "device_activity_log",
                                             "devices", "groups", "metadata", "network_set_abbreviations",
                                             "network_set_assets", "network_set_name_adjustments", "network_sets",
                                             "rig_cloud_sync", "rigs", "sensor_history", "server_state", "settings",
                                             "universe_history", "user_accounts"}));
    }
    EXPECT_FALSE(fs::exists(root.backupDirectory()));

    const fs::path db = root.databaseFile();
    // Write-ahead mode is recorded in the file itself, so a separate shell process sees it after
    // the store has closed.
    EXPECT_EQ(sqliteCli(db, "PRAGMA journal_mode;"), "wal");
    // 2 is SQLite's value for incremental auto-vacuum; 0 is none and 1 is full.
    EXPECT_EQ(sqliteCli(db, "PRAGMA auto_vacuum;"), "2");
    EXPECT_EQ(sqliteCli(db, "PRAGMA user_version;"), expectedUserVersion());
    EXPECT_EQ(sqliteCli(db, "PRAGMA integrity_check;"), "ok");
    EXPECT_EQ(sqliteCli(db, "SELECT value FROM settings WHERE key='metadata_uploaded';"), "false");
    // Nothing in the schema needs the server's own SQL functions: the shell can write and copy the file.
    EXPECT_EQ(sqliteCli(db, "INSERT INTO network_sets (id, rigId, name) VALUES ('x', 'r', 'Name'); "
                            "SELECT count(*) FROM network_sets;"),
              "1");
    const fs::path copy = root.root() / "copy.db";
    EXPECT_EQ(sqliteCli(db, "VACUUM INTO '" + copy.string() + "';"), "");
    EXPECT_EQ(sqliteCli(copy, "PRAGMA integrity_check;"), "ok");
}

TEST(Rideduvez, SecondStartChangesNothing) {
    StoreRoot root;
    // Closed at once, so that the bytes read next are the complete database and not a main file
    // with changes pending in its log.
    root.open().reset();
    const std::string before = readBytes(root.databaseFile());

    std::vector<std::string> steps;
    Rideduvez::Options options;
    options.onStep = [&](std::string_view step) { steps.emplace_back(step); };
    {
        CapturedLog log;
        auto store = root.open(migrationsDirectory(), options);
        EXPECT_FALSE(logged(log, "Running one-time VACUUM"));
        EXPECT_FALSE(logged(log, "Applying migration"));
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"migrations", "ready"}));
    EXPECT_FALSE(fs::exists(root.backupDirectory()));
    // Comparing inside EXPECT_TRUE keeps a failure from printing two whole binary databases.
    EXPECT_TRUE(readBytes(root.databaseFile()) == before) << "the second start wrote to the database file";
}

TEST(Rideduvez, ChangedAppVersionTakesABackupAndArchivesOlderLogs) {
    StoreRoot root;
    {
        auto store = root.open();
        StoreLock lock = store->lock();
        // The schema is already current, so the differing version alone has to trigger the backup
        // on the next start.
        store->database().exec("UPDATE metadata SET value = '0.9.0' WHERE key = 'app_version'");
        store->database().exec(fixtureRows().at("rigs"));
    }
    writeBytes(root.logs() / "korvset-server-old.log", std::string(100000, 'a'));
    writeBytes(root.logs() / "korvset-server-older.log", "{\"message\":\"older\"}\n");
    writeBytes(root.currentLog(), "current session\n");
    // A subdirectory with a log in it shows that archiving takes only files directly inside the
    // logs directory.
    fs::create_directories(root.logs() / "nested");
    writeBytes(root.logs() / "nested" / "inside.log", "x");

    CapturedLog log;
    auto store = root.open();
    EXPECT_TRUE(logged(log, "App version changed"));
    EXPECT_EQ(metadataValue(*store, "app_version"), "1.0.0");

    const fs::path copy = root.backupDirectory() / "rideduvez.db";
    ASSERT_TRUE(fs::exists(copy));
    EXPECT_EQ(sqliteCli(copy, "PRAGMA integrity_check;"), "ok");
    EXPECT_EQ(sqliteCli(copy, "SELECT name FROM rigs;"), "Main");
    // The copy still says 0.9.0 while the live store says 1.0.0, which proves that the backup ran
    // before the stored version was updated.
    EXPECT_EQ(sqliteCli(copy, "SELECT value FROM metadata WHERE key='app_version';"), "0.9.0");

    const auto archives = root.logArchives();
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_THAT(archives[0].filename().string(), ::testing::MatchesRegex("logs-[0-9T:-]+Z\\.zip"));
    const auto test = runCommand("unzip -t " + shellQuote(archives[0].string()));
    EXPECT_EQ(test.exitCode, 0) << test.output;
    // This form of unzip prints bare entry names, one per line. The two old names cannot be
    // mistaken for each other, since "old.log" does not occur within "older.log".
    const auto listing = runCommand("unzip -Z1 " + shellQuote(archives[0].string()));
    EXPECT_THAT(listing.output, HasSubstr("korvset-server-old.log"));
    EXPECT_THAT(listing.output, HasSubstr("korvset-server-older.log"));
    EXPECT_THAT(listing.output, ::testing::Not(HasSubstr("current.log")));
    EXPECT_THAT(listing.output, ::testing::Not(HasSubstr("inside.log")));

    EXPECT_FALSE(fs::exists(root.logs() / "korvset-server-old.log"));
    // The current session's log must stay in place, while the old log checked above has to be gone
    // once archived.
    EXPECT_TRUE(fs::exists(root.currentLog()));
    EXPECT_TRUE(fs::exists(root.logs() / "nested" / "inside.log"));
}

// Fixtures at every older schema state (init.sql plus the first k migrations), each with one row in every
// table it has: a start with all migrations keeps the rows, takes a sound backup of the old state and
// archives the logs.
TEST(Rideduvez, MigratesEveryOlderSchemaStateAndKeepsItsData) {
    const std::size_t total = migrationCount();
    ASSERT_GE(total, 1u);
    // k stops short of total, so at least one migration is always pending. With three migrations
    // the states are 0, 1 and 2, where 0 is the init script alone.
    for (std::size_t k = 0; k < total; ++k) {
        SCOPED_TRACE("schema state after " + std::to_string(k) + " migrations");
        StoreRoot root;
        std::map<std::string, long long> before;
        {
            auto store = root.open(firstMigrations(root.root() / "first", k));
            StoreLock lock = store->lock();
            for (const std::string& table : userTables(store->database())) {
                // A migration that adds a table also needs a row for it in fixtureRows().
                // Asserting here names the table, where at() would only throw.
                ASSERT_TRUE(fixtureRows().contains(table)) << "no fixture row for table " << table;
                store->database().exec(fixtureRows().at(table));
            }
            // Later counts are compared with this snapshot and not with 1, because the store keeps
            // rows of its own in metadata.
            before = rowCounts(store->database());
        }
        writeBytes(root.logs() / "korvset-server-previous.log", "{\"message\":\"previous run\"}\n");

        auto store = root.open();
        {
            StoreLock lock = store->lock();
            const auto after = rowCounts(store->database());
            for (const auto& [table, count] : before) {
                EXPECT_EQ(after.at(table), count) << table;
            }
            // The loop that fills the tables never sees one created by the last migration, so this
            // comparison is what catches a missing fixture row for it.
            EXPECT_EQ(after.size(), fixtureRows().size()) << "every table of the schema has a fixture row";
            // The two escaped bytes are one non-ASCII character in UTF-8, so this also checks that
            // such text survives the migrations unchanged.
            EXPECT_EQ(store->database().execAndGet("SELECT deviceName FROM devices").getString(), "Node \xC3\xA9");
        }
        store.reset();
        EXPECT_EQ(sqliteCli(root.databaseFile(), "PRAGMA user_version;"), expectedUserVersion());
        EXPECT_EQ(sqliteCli(root.databaseFile(), "PRAGMA integrity_check;"), "ok");

        const fs::path copy = root.backupDirectory() / "rideduvez.db";
        ASSERT_TRUE(fs::exists(copy));
        EXPECT_EQ(sqliteCli(copy, "PRAGMA integrity_check;"), "ok");
        // The copy must show the version from before the upgrade: for k = 2 it reads "2", although
        // the live file is already at the newest. This relies on migrations being numbered from 1
        // without gaps.
        EXPECT_EQ(sqliteCli(copy, "PRAGMA user_version;"), std::to_string(k == 0 ? 0 : k));
        // Comes from the metadata fixture row, so the copy holds the old data as well as the old
        // schema.
        EXPECT_EQ(sqliteCli(copy, "SELECT value FROM metadata WHERE key='fixture';"), "kept");
        const auto archives = root.logArchives();
        ASSERT_EQ(archives.size(), 1u);
        const auto test = runCommand("unzip -t " + shellQuote(archives[0].string()));
        EXPECT_EQ(test.exitCode, 0) << test.output;
    }
}

TEST(Rideduvez, InitScriptFailuresStopTheStart) {
    StoreRoot root;
    const fs::path partial = root.root() / "partial.sql";
    // Valid SQL that creates only two tables. It runs without error, so the check for required
    // tables has to reject it.
    writeBytes(partial, "CREATE TABLE IF NOT EXISTS devices (id TEXT PRIMARY KEY);\n"
                        "CREATE TABLE IF NOT EXISTS metadata (key TEXT PRIMARY KEY, value TEXT);\n");
    try {
        root.open(migrationsDirectory(), {}, partial);
        // FAIL() records the failure and returns from the test instead of throwing, so the handler
        // below does not swallow it.
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Database initialization failed: init.sql did not create required tables");
    }

    // The same root serves all three attempts, so this one and the next also meet whatever the
    // earlier failed start left behind.
    const fs::path missing = root.root() / "missing.sql";
    try {
        root.open(migrationsDirectory(), {}, missing);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Error initializing database: Failed to open DB init SQL file: " + missing.string());
    }

    const fs::path broken = root.root() / "broken.sql";
    writeBytes(broken, "CREATE TABLE nonsense (;");
    try {
        root.open(migrationsDirectory(), {}, broken);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        // Only the prefix is fixed here; the wording that follows for a syntax error is left open.
        EXPECT_THAT(e.what(), ::testing::StartsWith("Error initializing database: "));
    }
}

TEST(Rideduvez, ChangedMigrationStopsTheStartWithTheFreshStartAdvice) {
    StoreRoot root;
    // A private copy, because the test edits one of the scripts and the shared directory must stay
    // as it is.
    const fs::path migrations = firstMigrations(root.root() / "migrations", migrationCount());
    root.open(migrations).reset();
    const fs::path first = MigrationRunner::listMigrationFiles(migrations.string()).front().path;
    // The added text is only an SQL comment, so the script's effect is the same. Its checksum
    // still differs from the one recorded when it was applied, and that alone must stop the start.
    writeBytes(first, readBytes(first) + "\n-- edited after release\n");
    try {
        root.open(migrations);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), ::testing::StartsWith("Database migrations failed. WARNING: deleting '" +
                                                    root.databaseFile().string() +
                                                    "' permanently deletes all local KorvSet data. To start with a "
                                                    "fresh database, stop KorvSet, delete that file, and restart."));
        EXPECT_THAT(e.what(), HasSubstr("Checksum mismatch"));
    }
}

TEST(Rideduvez, MigrationsSharingANumberStopTheStartBeforeAnyChange) {
    StoreRoot root;
    const fs::path migrations = firstMigrations(root.root() / "migrations", migrationCount());
    // Clashes with the copied migration that already has number 2. The SQL itself is valid, so the
    // shared number is the only reason to refuse.
    writeBytes(migrations / "0002_duplicate.sql", "CREATE TABLE duplicate (x);");
    try {
        root.open(migrations);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("Two database migrations share the number 2"));
        EXPECT_THAT(e.what(), HasSubstr("0002_duplicate.sql"));
    }
    // No rigs table means that the clash was found before any of the schema was built, not halfway
    // through the migrations.
    EXPECT_EQ(sqliteCli(root.databaseFile(), "SELECT count(*) FROM sqlite_master WHERE name='rigs';"), "0");
}

TEST(Rideduvez, SchemaBelowTheShippedMigrationsStopsTheStartNamingTheDirectory) {
    const auto files = MigrationRunner::listMigrationFiles(migrationsDirectory().string());
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(Rideduvez::shippedSchemaVersion(), files.back().version);
    struct Case {
        const char* what;
        // Empty differs from 0 here: with 0 the directory is created but holds no scripts.
        std::optional<std::size_t> copied;  // empty: no directory at all
        bool starts;
    } cases[] = {
        {"no directory", std::nullopt, false},
        {"an empty directory", 0, false},
        {"all but the last migration", migrationCount() - 1, false},
        {"every migration", migrationCount(), true},
    };
    for (const Case& c : cases) {
        StoreRoot root;
        const fs::path migrations = root.root() / "migrations";
        if (c.copied) firstMigrations(migrations, *c.copied);
        Rideduvez::Options options;
        // The requirement is set through the options. Other tests leave it out, which lets them
        // open stores with only the first few migrations.
        options.requiredSchemaVersion = Rideduvez::shippedSchemaVersion();
        if (c.starts) {
            EXPECT_NO_THROW(root.open(migrations, options)) << c.what;
            continue;
        }
        try {
            root.open(migrations, options);
            // Unlike FAIL(), this does not return, so the remaining cases still run.
            ADD_FAILURE() << c.what << ": started";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr("the migration scripts in '" + migrations.string() + "' are missing"))
                << c.what;
        }
    }
}

TEST(Rideduvez, VacuumMarkerOtherThanTrueRunsTheVacuumAgain) {
    StoreRoot root;
    {
        auto store = root.open();
        StoreLock lock = store->lock();
        // The file already has incremental auto-vacuum, so only the marker can cause another run.
        // The comparison is exact: 'TRUE' does not count as "true", and the start writes the
        // marker back in lower case.
        store->database().exec("UPDATE metadata SET value = 'TRUE' WHERE key = 'auto_vacuum_upgraded'");
    }
    CapturedLog log;
    auto store = root.open();
    EXPECT_TRUE(logged(log, "Running one-time VACUUM to enable incremental auto_vacuum on existing database"));
    EXPECT_EQ(metadataValue(*store, "auto_vacuum_upgraded"), "true");
}

TEST(Rideduvez, OlderFileWithoutIncrementalVacuumIsUpgradedOnce) {
    StoreRoot root;
    // A file made elsewhere, without auto-vacuum, holding the baseline tables.
    ASSERT_EQ(sqliteCli(root.databaseFile(), ".read " + initSql().string()), "");
    ASSERT_EQ(sqliteCli(root.databaseFile(), "PRAGMA auto_vacuum;"), "0");
    root.open().reset();
    EXPECT_EQ(sqliteCli(root.databaseFile(), "PRAGMA auto_vacuum;"), "2");
}

// One kind of unusable database file: prepare writes it into a fresh root, and expected is a
// fragment that the resulting error must contain.
struct BadFileCase {
    const char* label;
    std::function<void(const StoreRoot&)> prepare;
    const char* expected;
};

TEST(Rideduvez, HotRollbackJournalIsRolledBackThenChecked) {
    StoreRoot root;
    {
        auto store = root.open();
        StoreLock lock = store->lock();
        store->database().exec("INSERT INTO metadata(key, value) VALUES ('committed', 'kept')");
    }
    {
        // As when the switch to the write-ahead log failed: a rollback journal.
        SQLite::Database database(root.databaseFile().string(), SQLite::OPEN_READWRITE);
        SQLite::Statement mode(database, "PRAGMA journal_mode = DELETE");
        ASSERT_TRUE(mode.executeStep());
        ASSERT_EQ(mode.getColumn(0).getString(), "delete");
    }
    // A writer that dies mid-transaction, after its changes spilled into the file.
    const pid_t writer = ::fork();
    ASSERT_NE(writer, -1);
    if (writer == 0) {
        try {
            SQLite::Database database(root.databaseFile().string(), SQLite::OPEN_READWRITE);
            // With room for only two pages, SQLite has to write uncommitted pages into the
            // database file long before any commit. The insert below adds about 2 MB (2000 rows of
            // 1000 bytes), far more than fits.
            database.exec("PRAGMA cache_size = 2");
            database.exec("BEGIN");
            database.exec("UPDATE metadata SET value = 'changed' WHERE key = 'committed'");
            database.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                          "INSERT INTO metadata(key, value) SELECT 'uncommitted-' || i, zeroblob(1000) FROM n");
            // Gone without closing: the connection's close would roll the transaction back itself.
            ::_exit(0);
        } catch (...) {
            ::_exit(2);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The journal that stays behind holds the original pages, and the next connection needs it to
    // undo the spilled changes.
    ASSERT_TRUE(fs::exists(root.databaseFile().string() + "-journal"));

    std::unique_ptr<Rideduvez> store;
    ASSERT_NO_THROW(store = root.open());
    // The dead writer had set this to 'changed', so "kept" shows that the old page was restored.
    // The next check shows that the inserted rows are gone too.
    EXPECT_EQ(metadataValue(*store, "committed"), "kept");
    EXPECT_EQ(metadataValue(*store, "uncommitted-1"), "<none>");
}

TEST(Rideduvez, UnusableFilesGiveAClearErrorAndStayUntouched) {
    const std::vector<BadFileCase> cases = {
        {"garbage", [](const StoreRoot& root) { writeBytes(root.databaseFile(), std::string(8192, '\x5A')); },
         "not a SQLite database"},
        {"short",
         [](const StoreRoot& root) { writeBytes(root.databaseFile(), "SQLite format 3"); },
         "not a SQLite database"},
        {"truncated_mid_page",
         [](const StoreRoot& root) {
             root.open().reset();
             const std::string bytes = readBytes(root.databaseFile());
             // The extra 100 bytes keep the cut off a page boundary. For 40 pages of 4096 bytes it
             // falls at 82020, which is 20 pages and 100 bytes.
             writeBytes(root.databaseFile(), bytes.substr(0, bytes.size() / 2 + 100));
         },
         "truncated"},
        {"truncated_at_page",
         [](const StoreRoot& root) {
             root.open().reset();
             const std::string bytes = readBytes(root.databaseFile());
             // Exactly three whole pages (12288 bytes), so the length is a multiple of the page
             // size and the loss has to show up in the integrity check.
             writeBytes(root.databaseFile(), bytes.substr(0, 4096 * 3));
         },
         "integrity"},
        {"damaged_page",
         [](const StoreRoot& root) {
             root.open().reset();
             std::string bytes = readBytes(root.databaseFile());
             // Overwrites bytes 8192 to 12287, the third page. The header and the file length stay
             // correct, so only the integrity check can notice the damage.
             for (std::size_t i = 4096 * 2; i < 4096 * 3; ++i) {
                 bytes[i] = '\xA5';
             }
             writeBytes(root.databaseFile(), bytes);
         },
         "integrity"},
    };
    for (const BadFileCase& c : cases) {
        SCOPED_TRACE(c.label);
        StoreRoot root;
        c.prepare(root);
        // Read after the damage is done and before the open, so the comparison below covers
        // exactly what the failed start did.
        const std::string before = readBytes(root.databaseFile());
        try {
            root.open();
            FAIL() << "opened";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr(root.databaseFile().string()));
            EXPECT_THAT(e.what(), HasSubstr(c.expected));
            EXPECT_THAT(e.what(), HasSubstr("left unchanged"));
        }
        EXPECT_TRUE(readBytes(root.databaseFile()) == before);
        // The file has to be refused without leaving a write-ahead log beside it.
        EXPECT_FALSE(fs::exists(root.databaseFile().string() + "-wal"));
    }
}

TEST(Rideduvez, DatabasePathThatIsADirectoryOrUnreachableFails) {
    StoreRoot root;
    fs::create_directories(root.databaseFile());
    EXPECT_THROW(root.open(), std::runtime_error);

    // SQLite can create a missing file but not a missing parent directory. The constructor is
    // called directly here to pass a path outside the usual layout.
    const fs::path elsewhere = root.root() / "no-such-dir" / "rideduvez.db";
    try {
        Rideduvez store(elsewhere.string(), initSql().string(), migrationsDirectory().string());
        FAIL() << "opened";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("Failed to open the database '" + elsewhere.string()));
    }
}

TEST(Rideduvez, DataDirectoryThatIsARegularFileFails) {
    StoreRoot root;
    fs::remove_all(root.root() / "data");
    writeBytes(root.root() / "data", "not a directory");
    try {
        Rideduvez::defaultLocations();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("data"));
    }
    // The file in the way must not be replaced by a directory.
    EXPECT_EQ(readBytes(root.root() / "data"), "not a directory");
}

TEST(Rideduvez, FullDiskDuringMigrationGivesAClearErrorAndLeavesTheFile) {
    StoreRoot root;
    std::int64_t pages = 0;
    {
        // Stops after the first migration, so the later start has work left that needs new pages.
        auto store = root.open(firstMigrations(root.root() / "first", 1));
        StoreLock lock = store->lock();
        store->database().exec(fixtureRows().at("rigs"));
        // Moves everything from the write-ahead log into the main file, so the bytes read
        // afterwards already hold the row.
        store->database().exec("PRAGMA wal_checkpoint(TRUNCATE)");
        pages = store->database().execAndGet("PRAGMA page_count").getInt64();
    }
    const std::string before = readBytes(root.databaseFile());

    Rideduvez::Options options;
    // Capping the database at its present size imitates a full disk: if it has 30 pages, a request
    // for page 31 fails.
    options.maxPageCount = pages;
    try {
        root.open(migrationsDirectory(), options);
        FAIL() << "opened";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("database or disk is full"));
    }
    // The failed migration has to be undone completely, leaving the main file byte for byte as it
    // was.
    EXPECT_TRUE(readBytes(root.databaseFile()) == before);
    // The next start with room migrates normally.
    auto store = root.open();
    EXPECT_EQ(metadataValue(*store, "app_version"), "1.0.0");
}

TEST(Rideduvez, DefaultScriptsLieBesideTheProgram) {
    // Called on the spot, so the temporary root is gone before the checks and only the returned
    // paths remain.
    const auto locations = []() {
        StoreRoot root;
        return Rideduvez::defaultLocations();
    }();
    // On Linux this link leads to the running program, so the expected paths do not depend on the
    // working directory.
    const fs::path exeDir = fs::canonical("/proc/self/exe").parent_path();
    EXPECT_EQ(locations.initSql, exeDir / "data" / "db" / "init.sql");
    EXPECT_EQ(locations.migrationsDirectory, exeDir / "data" / "db" / "migrations");
    EXPECT_EQ(locations.databaseFile.filename(), "rideduvez.db");
}

} // namespace
