// A child process that opens the store and writes transactions in a loop is killed with SIGKILL at 50
// random moments: during its start (backup and migrations included) and during its write loop. After every
// kill the database must pass integrity_check, show no partial transaction or migration, the backup copy
// must be sound, no log file may be lost, and the store must start again.
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "StoreTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace dbtest;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kFillRows = 60000;   // rows of the deliberately slow last migration
constexpr int kFixtureHistoryRows = 40000;
constexpr int kFixtureLogs = 8;

class DurabilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        migrations_ = work_.path() / "migrations";
        firstMigrations(migrations_, migrationCount());
        writeBytes(migrations_ / "0900_durability_fill.sql",
                   "CREATE TABLE durability_fill (n INTEGER PRIMARY KEY, payload TEXT NOT NULL);\n"
                   "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < " +
                       std::to_string(kFillRows) +
                       ")\nINSERT INTO durability_fill SELECT n, hex(randomblob(16)) FROM c;\n");
        versions_.clear();
        for (const auto& file : MigrationRunner::listMigrationFiles(migrations_.string())) {
            versions_.push_back(file.version);
        }
        tablesAfter_ = tableSetsPerSchemaState();
        buildFixture();
    }

    // The user tables after init.sql and the first k migrations, for every k.
    std::vector<std::set<std::string>> tableSetsPerSchemaState() {
        std::vector<std::set<std::string>> sets;
        SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec(readBytes(initSql()));
        const auto files = MigrationRunner::listMigrationFiles(migrations_.string());
        for (std::size_t k = 0;; ++k) {
            const auto tables = userTables(db);
            sets.emplace_back(tables.begin(), tables.end());
            if (k == files.size()) {
                break;
            }
            const std::string text = readBytes(files[k].path);
            // The slow fill is not needed to know which tables it makes.
            db.exec(files[k].version == 900 ? text.substr(0, text.find('\n')) : text);
        }
        return sets;
    }

    // An older schema state (init.sql and the first migration) with enough data that the backup takes a
    // while, and log files of earlier sessions.
    void buildFixture() {
        fixture_ = work_.path() / "fixture";
        fs::create_directories(fixture_ / "data");
        fs::create_directories(fixture_ / "logs");
        {
            WritableRootScope scope(fixture_);
            Rideduvez store((fixture_ / "data" / "rideduvez.db").string(), initSql().string(),
                            firstMigrations(work_.path() / "first", 1).string());
            StoreLock lock = store.lock();
            store.database().exec(
                "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < " +
                std::to_string(kFixtureHistoryRows) +
                ") INSERT INTO sensor_history (rigId, deviceId, sensorId, ts, value) "
                "SELECT 'fixture', 'dev-' || (n % 50), n % 4, n * 1000, n / 3.0 FROM c");
        }
        std::mt19937 random(7);
        for (int i = 0; i < kFixtureLogs; ++i) {
            std::string content;
            for (int line = 0; line < 3000; ++line) {
                content += "{\"level\":\"info\",\"message\":\"session " + std::to_string(i) + " line " +
                           std::to_string(line) + " " + std::to_string(random()) + "\"}\n";
            }
            const std::string name = "korvset-server-2024-0" + std::to_string(i) + ".log";
            writeBytes(fixture_ / "logs" / name, content);
            logs_[name] = content;
        }
        writeBytes(fixture_ / "logs" / "current.log", "current session\n");
    }

    fs::path freshRoot(int index) {
        const fs::path root = work_.path() / ("run-" + std::to_string(index));
        fs::remove_all(root);
        fs::copy(fixture_, root, fs::copy_options::recursive);
        return root;
    }

    // Everything that must hold after a kill; then the store must start again on the root.
    void verifyAfterKill(const fs::path& root, const std::string& label) {
        SCOPED_TRACE(label);
        const fs::path file = root / "data" / "rideduvez.db";
        {
            SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
            ASSERT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");

            // Migrations: a prefix of the files is recorded, and exactly its tables exist.
            std::vector<int> recorded;
            SQLite::Statement query(db, "SELECT version FROM schema_migrations ORDER BY version");
            while (query.executeStep()) {
                recorded.push_back(query.getColumn(0).getInt());
            }
            ASSERT_LE(recorded.size(), versions_.size());
            EXPECT_TRUE(std::equal(recorded.begin(), recorded.end(), versions_.begin()));
            const auto tables = userTables(db);
            EXPECT_EQ(std::set<std::string>(tables.begin(), tables.end()), tablesAfter_[recorded.size()]);
            if (!recorded.empty() && recorded.back() == 900) {
                EXPECT_EQ(db.execAndGet("SELECT count(*) FROM durability_fill").getInt(), kFillRows);
            }
            EXPECT_EQ(db.execAndGet("SELECT count(*) FROM sensor_history WHERE rigId = 'fixture'").getInt(),
                      kFixtureHistoryRows);

            // Transactions: all five rows of a transaction or none, the counter with them, no discarded row.
            EXPECT_EQ(db.execAndGet("SELECT count(*) FROM (SELECT ts FROM sensor_history WHERE rigId = 'durability' "
                                    "GROUP BY ts HAVING count(*) != 5)")
                          .getInt(),
                      0);
            EXPECT_EQ(db.execAndGet("SELECT count(*) FROM sensor_history WHERE rigId = 'durability' AND ts < 0").getInt(), 0);
            const std::string maxTs =
                db.execAndGet("SELECT ifnull(max(ts), '') FROM sensor_history WHERE rigId = 'durability'").getString();
            const std::string counter =
                db.execAndGet("SELECT ifnull((SELECT value FROM metadata WHERE key = 'durability_counter'), '')").getString();
            EXPECT_EQ(counter, maxTs);
        }

        const fs::path copy = root / "backup" / Rideduvez::kAppVersion / "rideduvez.db";
        if (fs::exists(copy)) {
            SQLite::Database backup(copy.string(), SQLite::OPEN_READONLY);
            EXPECT_EQ(backup.execAndGet("PRAGMA integrity_check").getString(), "ok");
        }

        // Every log of the earlier sessions is still in the logs directory or in a complete archive.
        std::vector<fs::path> archives;
        std::error_code ec;
        for (fs::directory_iterator it(root / "backup" / Rideduvez::kAppVersion, ec), end; !ec && it != end;
             it.increment(ec)) {
            if (it->path().extension() == ".zip") {
                archives.push_back(it->path());
                const auto test = runCommand("unzip -tq " + shellQuote(it->path().string()));
                EXPECT_EQ(test.exitCode, 0) << test.output;
            }
        }
        for (const auto& [name, content] : logs_) {
            if (fs::exists(root / "logs" / name)) {
                EXPECT_EQ(readBytes(root / "logs" / name), content) << name;
                continue;
            }
            bool archived = false;
            for (const fs::path& archive : archives) {
                const auto extracted = runCommand("unzip -p " + shellQuote(archive.string()) + " " + shellQuote(name));
                archived |= extracted.exitCode == 0 && extracted.output == content;
            }
            EXPECT_TRUE(archived) << name << " was lost";
        }
        EXPECT_TRUE(fs::exists(root / "logs" / "current.log"));

        // The store starts again and finishes whatever the killed start left undone.
        WritableRootScope scope(root);
        EXPECT_NO_THROW(Rideduvez(file.string(), initSql().string(), migrations_.string(),
                                  Rideduvez::Options{(root / "logs" / "current.log").string(), {}, {}, {}}));
    }

    TempDir work_;
    fs::path migrations_;
    fs::path fixture_;
    std::vector<int> versions_;
    std::vector<std::set<std::string>> tablesAfter_;
    std::map<std::string, std::string> logs_;
};

TEST_F(DurabilityTest, FiftyKillsAtRandomMomentsLoseNothing) {
    std::mt19937_64 random(std::random_device{}());
    const auto uniform = [&](milliseconds upTo) {
        std::uniform_int_distribution<long long> microseconds(0, std::max<long long>(1, upTo.count() * 1000));
        return std::chrono::microseconds(microseconds(random));
    };

    // One undisturbed start tells how long the phases take.
    milliseconds backupAt, migrationsAt, readyAt;
    {
        const fs::path root = freshRoot(0);
        Child child(root, migrations_);
        ASSERT_TRUE(child.waitFor("ready", milliseconds(60000))) << child.output();
        ASSERT_TRUE(child.seen("backup"));
        backupAt = child.at("backup");
        migrationsAt = child.at("migrations");
        readyAt = child.at("ready");
        child.runFor(milliseconds(50));
        child.kill();
        verifyAfterKill(root, "calibration");
    }
    std::printf("[          ] start phases: backup at %lld ms, migrations at %lld ms, ready at %lld ms\n",
                static_cast<long long>(backupAt.count()), static_cast<long long>(migrationsAt.count()),
                static_cast<long long>(readyAt.count()));

    int kills = 0;
    int duringBackup = 0;
    int duringMigrations = 0;
    int duringWrites = 0;
    const auto classify = [&](const Child& child) {
        if (child.seen("ready")) {
            ++duringWrites;
        } else if (child.seen("migrations")) {
            ++duringMigrations;
        } else if (child.seen("backup")) {
            ++duringBackup;
        }
    };

    // Starts killed at any moment, and kills aimed into the backup and into the migrations.
    for (int i = 0; i < 35 && !HasFatalFailure(); ++i) {
        const fs::path root = freshRoot(i + 1);
        {
            Child child(root, migrations_);
            if (i < 15) {
                child.runFor(uniform(readyAt));
            } else if (i < 25) {
                ASSERT_TRUE(child.waitFor("backup", milliseconds(30000))) << child.output();
                child.runFor(uniform(migrationsAt - backupAt));
            } else {
                ASSERT_TRUE(child.waitFor("migrations", milliseconds(30000))) << child.output();
                child.runFor(uniform(readyAt - migrationsAt));
            }
            child.kill();
            classify(child);
        }
        ++kills;
        verifyAfterKill(root, "start kill " + std::to_string(i));
        fs::remove_all(root);
    }

    // Kills in the middle of the write loop, one database throughout.
    const fs::path root = freshRoot(100);
    for (int i = 0; i < 15 && !HasFatalFailure(); ++i) {
        {
            Child child(root, migrations_);
            ASSERT_TRUE(child.waitFor("ready", milliseconds(60000))) << child.output();
            child.runFor(uniform(milliseconds(200)));
            child.kill();
            classify(child);
        }
        ++kills;
        verifyAfterKill(root, "write kill " + std::to_string(i));
    }
    {
        SQLite::Database db((root / "data" / "rideduvez.db").string(), SQLite::OPEN_READONLY);
        EXPECT_GT(db.execAndGet("SELECT count(DISTINCT ts) FROM sensor_history WHERE rigId = 'durability'").getInt(), 15)
            << "the children committed hardly any transaction";
    }

    std::printf("[          ] %d kills: %d during a backup, %d during migrations, %d during writes\n", kills,
                duringBackup, duringMigrations, duringWrites);
    EXPECT_EQ(kills, 50);
    EXPECT_GE(duringBackup, 1);
    EXPECT_GE(duringMigrations, 1);
    EXPECT_GE(duringWrites, 15);
}

} // namespace
