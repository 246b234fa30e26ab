/*
 * Runs the pre-migration backup and the log archive against real files in temporary directories.
 * The fixture opens a store, and its helper backs up that store's live connection and returns a
 * report, which the tests compare with what is on disk. The copied database is read back through
 * the SQLite shell, so the check does not depend on the connection that was copied. The archive
 * tests follow the order create, add, commit, because a zip counts as finished after a successful
 * commit.
 */
#include "db/PreMigrationBackup.h"

#include <string>

#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "StoreTestSupport.h"
#include "db/LogArchive.h"
#include "foundation/CapturedLog.h"

namespace {

using korvtest::logged;

namespace fs = std::filesystem;
using namespace dbtest;
using ::testing::HasSubstr;

class PreMigrationBackupTest : public ::testing::Test {
protected:
    // root_ is declared before store_, so it exists when open() runs here and outlives the store
    // at teardown.
    PreMigrationBackupTest() : store_(root_.open()) {}

    PreMigrationBackupReport backup() {
        // Held for the whole backup because the run uses the store's connection. Tests that write
        // rows first release their own lock in an inner scope before calling this.
        StoreLock lock = store_->lock();
        return PreMigrationBackup::run(store_->database(), Rideduvez::kAppVersion, root_.databaseFile().string(),
                                       root_.currentLog().string());
    }

    StoreRoot root_;
    std::unique_ptr<Rideduvez> store_;
};

TEST_F(PreMigrationBackupTest, CopyHoldsCommitsStillInTheWriteAheadLog) {
    {
        StoreLock lock = store_->lock();
        store_->database().exec(fixtureRows().at("rigs"));  // committed, not checkpointed
    }
    // With a write-ahead log present, the new row may be missing from the main file, so a plain
    // file copy could lose it.
    ASSERT_TRUE(fs::exists(root_.databaseFile().string() + "-wal"));
    const auto report = backup();
    ASSERT_EQ(report.databaseCopy, root_.backupDirectory() / "rideduvez.db");
    EXPECT_EQ(sqliteCli(report.databaseCopy, "PRAGMA integrity_check;"), "ok");
    EXPECT_EQ(sqliteCli(report.databaseCopy, "SELECT name FROM rigs;"), "Main");
    // The copy is built under a temporary name, which must not remain after success.
    EXPECT_FALSE(fs::exists(root_.backupDirectory() / PreMigrationBackup::kPartialCopyName));
}

TEST_F(PreMigrationBackupTest, EmptyLogsDirectoryWritesNoArchive) {
    CapturedLog log;
    const auto report = backup();
    EXPECT_FALSE(report.databaseCopy.empty());
    EXPECT_TRUE(report.logsArchive.empty());
    EXPECT_TRUE(root_.logArchives().empty());
    EXPECT_TRUE(logged(log, "Backup: pre-migration backup complete"));
}

TEST_F(PreMigrationBackupTest, LaterBackupsReplaceTheCopyButKeepEveryArchive) {
    writeBytes(root_.logs() / "one.log", "1");
    const auto first = backup();
    {
        StoreLock lock = store_->lock();
        store_->database().exec(fixtureRows().at("rigs"));
    }
    writeBytes(root_.logs() / "two.log", "2");
    const auto second = backup();  // usually within the same second as the first

    ASSERT_FALSE(first.logsArchive.empty());
    ASSERT_FALSE(second.logsArchive.empty());
    EXPECT_NE(first.logsArchive, second.logsArchive);
    EXPECT_EQ(root_.logArchives().size(), 2u);
    // The first run moved one.log out of the logs directory, so the second archive lists two.log
    // alone.
    EXPECT_EQ(first.archivedLogs, std::vector<std::string>{"one.log"});
    EXPECT_EQ(second.archivedLogs, std::vector<std::string>{"two.log"});
    // The row was inserted between the two runs, so a count of 1 shows that the second copy
    // replaced the first.
    EXPECT_EQ(sqliteCli(second.databaseCopy, "SELECT count(*) FROM rigs;"), "1");
}

TEST_F(PreMigrationBackupTest, FailedCopyStillArchivesTheLogs) {
    // A directory where the temporary copy goes: it cannot be removed or written.
    fs::create_directories(root_.backupDirectory() / PreMigrationBackup::kPartialCopyName / "blocker");
    writeBytes(root_.logs() / "old.log", "old");
    CapturedLog log;
    const auto report = backup();
    EXPECT_TRUE(report.databaseCopy.empty());
    // A failed copy is reported by this message and an empty path, not by an exception, so the run
    // goes on to the logs.
    EXPECT_TRUE(logged(log, "Backup: failed to copy database"));
    EXPECT_EQ(report.archivedLogs, std::vector<std::string>{"old.log"});
    EXPECT_FALSE(fs::exists(root_.logs() / "old.log"));
}

TEST_F(PreMigrationBackupTest, BackupDirectoryThatCannotBeMadeStopsBeforeTouchingLogs) {
    writeBytes(root_.logs() / "old.log", "old");
    fs::create_directories(root_.root() / "backup");
    // A regular file takes the name that the version's backup directory needs.
    writeBytes(root_.root() / "backup" / Rideduvez::kAppVersion, "not a directory");
    EXPECT_THROW(backup(), std::runtime_error);  // the directory cannot be made: the caller stops
    EXPECT_TRUE(fs::exists(root_.logs() / "old.log"));
}

TEST(LogArchive, CommitFailureLeavesNoArchive) {
    TempDir dir;
    writeBytes(dir / "a.log", "alpha");
    writeBytes(dir / "b.log", "beta");
    auto archive = LogArchive::create(dir / "logs.zip");
    ASSERT_TRUE(archive);
    ASSERT_TRUE(archive->add(dir / "a.log", "a.log"));
    ASSERT_TRUE(archive->add(dir / "b.log", "b.log"));
    fs::remove(dir / "b.log");  // vanishes before the archive is written
    // Adding b.log succeeded while it existed. Its loss must fail the whole commit, leaving
    // neither a partial zip nor a deleted a.log.
    const auto result = archive->commit();
    EXPECT_FALSE(result);
    EXPECT_FALSE(fs::exists(dir / "logs.zip"));
    EXPECT_TRUE(fs::exists(dir / "a.log"));

    // An archive is never written over an existing file.
    writeBytes(dir / "taken.zip", "x");
    EXPECT_FALSE(LogArchive::create(dir / "taken.zip"));
    EXPECT_EQ(readBytes(dir / "taken.zip"), "x");
}

TEST(LogArchive, CommittedArchivePassesUnzip) {
    TempDir dir;
    writeBytes(dir / "a.log", std::string(200000, 'q'));
    auto archive = LogArchive::create(dir / "logs.zip");
    ASSERT_TRUE(archive);
    ASSERT_TRUE(archive->add(dir / "a.log", "a.log"));
    ASSERT_TRUE(archive->commit());
    const auto test = runCommand("unzip -t " + shellQuote((dir / "logs.zip").string()));
    EXPECT_EQ(test.exitCode, 0) << test.output;
    // Stored without compression, the entry alone would take 200000 bytes, so this bound tells the
    // two apart.
    EXPECT_LT(fs::file_size(dir / "logs.zip"), 10000u);  // deflated
    const auto content = runCommand("unzip -p " + shellQuote((dir / "logs.zip").string()) + " a.log");
    EXPECT_EQ(content.output, std::string(200000, 'q'));
}

} // namespace
