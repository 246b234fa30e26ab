#include "db/MigrationRunner.h"

#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "DbTestSupport.h"
#include "foundation/CapturedLog.h"

namespace {

namespace fs = std::filesystem;
using dbtest::TempDir;
using dbtest::writeBytes;

// Looks for a part of a line, so a test depends neither on the rest of the message nor on what
// else was logged.
bool containsLine(const CapturedLog& log, const std::string& text) {
    for (const std::string& line : log.lines()) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

class MigrationRunnerTest : public ::testing::Test {
protected:
    MigrationRunnerTest()
        : dir_((temp_ / "migrations").string()),
          db_((temp_ / "test.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE) {
        fs::create_directories(dir_);
    }

    // Writing a name again replaces its text; the checksum tests use this to change a script that
    // has already been applied.
    void write(const std::string& name, const std::string& text) { writeBytes(fs::path(dir_) / name, text); }
    bool hasTable(const std::string& table) {
        // The name is pasted between quotes in the SQL, so callers pass plain names without a
        // quote character.
        return db_.execAndGet("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='" + table + "'").getInt() == 1;
    }
    std::vector<int> recordedVersions() {
        std::vector<int> versions;
        // Preparing this query throws while schema_migrations does not exist, so a runner call has
        // to come first.
        SQLite::Statement query(db_, "SELECT version FROM schema_migrations ORDER BY version");
        while (query.executeStep()) {
            versions.push_back(query.getColumn(0).getInt());
        }
        return versions;
    }
    // Needs a recorded row for the version: with no row there is no column to read and SQLiteCpp
    // throws.
    std::string checksumOf(int version) {
        return db_.execAndGet("SELECT checksum FROM schema_migrations WHERE version=" + std::to_string(version)).getString();
    }
    // SQLite reports 0 for a database whose user_version was never set.
    int userVersion() { return db_.execAndGet("PRAGMA user_version").getInt(); }

    // Members are built in the order declared here: dir_ and db_ take their paths from temp_, so
    // temp_ has to stay first. Destruction runs backwards and closes the database before temp_
    // goes.
    TempDir temp_;
    std::string dir_;
    SQLite::Database db_;
};

TEST(MigrationChecksums, UseStandardFnv1a64) {
    // FNV-1a 64 reference values: the empty text hashes to the offset basis.
    EXPECT_EQ(MigrationRunner::hashSqlRaw(""), "cbf29ce484222325");
    EXPECT_EQ(MigrationRunner::hashSqlRaw("a"), "af63dc4c8601ec8c");
    EXPECT_EQ(MigrationRunner::hashSqlRaw("foobar"), "85944171f73967e8");
    // Normalising drops carriage returns and does not turn them into newlines: "a\r\nb\r" becomes
    // "a\nb", with nothing left of the final \r.
    EXPECT_EQ(MigrationRunner::hashSqlNormalized("a\r\nb\r"), MigrationRunner::hashSqlRaw("a\nb"));

    const std::string lf = "CREATE TABLE t (x);\nSELECT 1;\n";
    const std::string crlf = "CREATE TABLE t (x);\r\nSELECT 1;\r\n";
    EXPECT_TRUE(MigrationRunner::matchesChecksum(MigrationRunner::hashSqlNormalized(lf), crlf));
    // The file now has LF endings but the hash was taken over CRLF, so the match has to consider
    // the text with CRLF endings as well as the text as given.
    EXPECT_TRUE(MigrationRunner::matchesChecksum(MigrationRunner::hashSqlRaw(crlf), lf));  // recorded under CRLF
    EXPECT_TRUE(MigrationRunner::matchesChecksum(MigrationRunner::hashSqlRaw(crlf), crlf));
    // Line endings are forgiven, other whitespace is not: one trailing space is a mismatch.
    EXPECT_FALSE(MigrationRunner::matchesChecksum(MigrationRunner::hashSqlRaw(lf), lf + " "));
}

TEST_F(MigrationRunnerTest, ListsOnlyWellFormedNamesInVersionOrder) {
    // An accepted name has exactly four digits, an underscore, a non-empty name and a lower-case
    // .sql ending. Of these nine, 0010, 0002 and 0007 qualify. One ending is removed, so
    // 0007_double.sql.sql is listed as "double.sql".
    const char* files[] = {"0010_later.sql", "0002_first.sql", "002_three_digits.sql", "00003_five.sql",
                           "0004-hyphen.sql", "0005_.sql", "0006_upper.SQL", "0007_double.sql.sql", "README.md"};
    for (const char* name : files) {
        write(name, "SELECT 1;");
    }
    // A directory with a well-formed name is no migration; if it were listed, version 8 would
    // appear between 7 and 10.
    fs::create_directories(fs::path(dir_) / "0008_directory.sql");

    const auto listed = MigrationRunner::listMigrationFiles(dir_);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].version, 2);
    EXPECT_EQ(listed[0].name, "first");
    EXPECT_EQ(listed[1].version, 7);
    EXPECT_EQ(listed[1].name, "double.sql");
    EXPECT_EQ(listed[2].version, 10);
    // Gaps are allowed: 2, 7, 10 is a valid numbering.
    EXPECT_FALSE(MigrationRunner::numberingError(listed));
}

TEST_F(MigrationRunnerTest, MissingDirectoryIsNoWork) {
    CapturedLog log;
    const std::string missing = (temp_ / "absent").string();
    // A missing directory counts as an empty one, so nothing is pending and the run succeeds.
    EXPECT_FALSE(MigrationRunner::hasPending(db_, missing));
    EXPECT_TRUE(MigrationRunner::applyPending(db_, missing));
    EXPECT_TRUE(containsLine(log, "No migration files found"));
    EXPECT_EQ(userVersion(), 0);
}

TEST_F(MigrationRunnerTest, AppliesEachFileOnceAndMirrorsTheVersion) {
    write("0001_a.sql", "CREATE TABLE a (x);\n");
    // Plain SQLite has no korv_set_name_key, and the fixture opens db_ without adding it, so the
    // second statement works only if the runner registers the function on the connection it is
    // given.
    write("0002_b.sql", "CREATE TABLE b (x);\nINSERT INTO b VALUES (korv_set_name_key(' ABC '));\n");
    EXPECT_TRUE(MigrationRunner::hasPending(db_, dir_));  // no schema_migrations yet

    ASSERT_TRUE(MigrationRunner::applyPending(db_, dir_));
    EXPECT_EQ(recordedVersions(), (std::vector<int>{1, 2}));
    EXPECT_EQ(userVersion(), 2);
    EXPECT_EQ(db_.execAndGet("SELECT x FROM b").getString(), "abc");  // name functions are registered
    EXPECT_EQ(checksumOf(1), MigrationRunner::hashSqlNormalized("CREATE TABLE a (x);\n"));
    EXPECT_FALSE(MigrationRunner::hasPending(db_, dir_));

    // Applying again changes nothing (a second CREATE TABLE would fail).
    ASSERT_TRUE(MigrationRunner::applyPending(db_, dir_));

    write("0003_c.sql", "CREATE TABLE c (x);");
    // Version 3 has no row yet, which makes it pending; versions 1 and 2 are left alone by the
    // next run.
    EXPECT_TRUE(MigrationRunner::hasPending(db_, dir_));
    ASSERT_TRUE(MigrationRunner::applyPending(db_, dir_));
    EXPECT_EQ(userVersion(), 3);
}

TEST_F(MigrationRunnerTest, UserVersionFollowsRowsWithoutFiles) {
    write("0001_a.sql", "CREATE TABLE a (x);");
    ASSERT_TRUE(MigrationRunner::applyPending(db_, dir_));
    db_.exec("INSERT INTO schema_migrations VALUES (7, 'gone', 'x', datetime('now'))");
    CapturedLog log;
    ASSERT_TRUE(MigrationRunner::applyPending(db_, dir_));
    EXPECT_TRUE(containsLine(log, "DB version divergence detected"));
    // The highest recorded row decides, not the highest file: the files end at 1, the rows at 7.
    EXPECT_EQ(userVersion(), 7);
}

TEST_F(MigrationRunnerTest, LineEndingChangesAreAcceptedAndRecordsNormalized) {
    const std::string lf = "CREATE TABLE a (x);\nCREATE TABLE b (y);\n";
    const std::string crlf = "CREATE TABLE a (x);\r\nCREATE TABLE b (y);\r\n";
    write("0001_a.sql", lf);
    ASSERT_TRUE(MigrationRunner::applyPending(db_, dir_));
    const std::string normalized = checksumOf(1);

    write("0001_a.sql", crlf);
    ASSERT_TRUE(MigrationRunner::applyPending(db_, dir_));
    // The same statements with CRLF endings give the same normalised hash, so the row keeps its
    // value.
    EXPECT_EQ(checksumOf(1), normalized);

    // A row recorded with the raw checksum of the CRLF text is accepted and rewritten.
    db_.exec("UPDATE schema_migrations SET checksum='" + MigrationRunner::hashSqlRaw(crlf) + "' WHERE version=1");
    write("0001_a.sql", lf);
    ASSERT_TRUE(MigrationRunner::applyPending(db_, dir_));
    EXPECT_EQ(checksumOf(1), normalized);
}

TEST_F(MigrationRunnerTest, ChangedAppliedFileStopsTheRun) {
    write("0001_a.sql", "CREATE TABLE a (x);");
    ASSERT_TRUE(MigrationRunner::applyPending(db_, dir_));
    write("0001_a.sql", "CREATE TABLE a (x, y);");
    // This script is valid and pending. That its table is missing afterwards shows that a mismatch
    // in version 1 stops the run before later scripts are applied.
    write("0002_b.sql", "CREATE TABLE b (x);");

    CapturedLog log;
    const auto result = MigrationRunner::apply(db_, dir_);
    ASSERT_FALSE(result);
    // The message gives the number without leading zeros: 0001_a.sql is reported as 1_a.
    EXPECT_NE(result.error().find("Checksum mismatch for migration 1_a"), std::string::npos);
    EXPECT_TRUE(containsLine(log, "Checksum mismatch for migration"));
    EXPECT_FALSE(hasTable("b"));
}

TEST_F(MigrationRunnerTest, FailedMigrationLeavesNoTrace) {
    write("0001_a.sql", "CREATE TABLE a (x);");
    // Two statements succeed before the third fails on a table that does not exist. Rolling back
    // the script removes half and its row, while version 1, finished earlier, stays applied and
    // version 3 is not reached.
    write("0002_bad.sql", "CREATE TABLE half (x);\nINSERT INTO half VALUES (1);\nINSERT INTO missing VALUES (1);\n");
    write("0003_c.sql", "CREATE TABLE c (x);");

    EXPECT_FALSE(MigrationRunner::applyPending(db_, dir_));
    EXPECT_TRUE(hasTable("a"));
    EXPECT_FALSE(hasTable("half"));
    EXPECT_FALSE(hasTable("c"));
    EXPECT_EQ(recordedVersions(), (std::vector<int>{1}));
}

TEST_F(MigrationRunnerTest, MigrationTextMayNotControlTheTransaction) {
    // A COMMIT or END inside a script would make its first tables permanent before the rest had
    // run and before its row was written, so a later failure could no longer be undone.
    for (const char* text : {"CREATE TABLE d (x);\nCOMMIT;\nCREATE TABLE e (x);", "BEGIN;\nCREATE TABLE d (x);",
                             "SAVEPOINT s;\nCREATE TABLE d (x);\nRELEASE s;", "CREATE TABLE d (x);\nEND;"}) {
        SCOPED_TRACE(text);
        // One file name can be reused for each text because a refused script leaves no row, and so
        // no checksum to disagree with the next text.
        write("0001_control.sql", text);
        const auto result = MigrationRunner::apply(db_, dir_);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find("must not begin or end a transaction"), std::string::npos) << result.error();
        EXPECT_FALSE(hasTable("d"));
        // The query itself needs schema_migrations, so the refused run has created that table but
        // recorded nothing in it.
        EXPECT_TRUE(recordedVersions().empty());
    }
    // The refusal is lifted afterwards.
    db_.exec("BEGIN; CREATE TABLE after_run (x); COMMIT;");
    EXPECT_TRUE(hasTable("after_run"));
}

TEST_F(MigrationRunnerTest, EmptyFileStopsTheRun) {
    write("0001_empty.sql", "");
    CapturedLog log;
    // An empty script is an error and not a migration with no work, so it cannot be recorded as
    // applied.
    EXPECT_FALSE(MigrationRunner::applyPending(db_, dir_));
    EXPECT_TRUE(containsLine(log, "Migration file is empty or unreadable"));
}

TEST_F(MigrationRunnerTest, TwoFilesWithOneNumberAreRefused) {
    write("0001_a.sql", "CREATE TABLE a (x);");
    write("0002_b.sql", "CREATE TABLE b (x);");
    write("0002_c.sql", "CREATE TABLE c (x);");
    const auto error = MigrationRunner::numberingError(MigrationRunner::listMigrationFiles(dir_));
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("0002_b.sql and 0002_c.sql"), std::string::npos) << *error;

    EXPECT_FALSE(MigrationRunner::applyPending(db_, dir_));
    // Version 1 has no conflict of its own; the numbering of the whole list is checked before the
    // first script runs.
    EXPECT_FALSE(hasTable("a"));
}

TEST_F(MigrationRunnerTest, RenumberedFileMovesItsRow) {
    write("0008_scope_data_to_rig.sql", "CREATE TABLE scoped (x);");
    ASSERT_TRUE(MigrationRunner::applyPending(db_, dir_));
    // The name part and the text stay the same and the number alone changes, so row 8 can be
    // recognised as this file and moved to 13.
    fs::rename(fs::path(dir_) / "0008_scope_data_to_rig.sql", fs::path(dir_) / "0013_scope_data_to_rig.sql");

    CapturedLog log;
    ASSERT_TRUE(MigrationRunner::applyPending(db_, dir_));  // not applied again: CREATE TABLE would fail
    EXPECT_TRUE(containsLine(log, "Reconciled renumbered migration"));
    EXPECT_EQ(recordedVersions(), (std::vector<int>{13}));
    EXPECT_EQ(userVersion(), 13);
}

TEST_F(MigrationRunnerTest, RenumberingOntoAnOccupiedVersionStops) {
    write("0008_scope_data_to_rig.sql", "CREATE TABLE scoped (x);");
    write("0013_other.sql", "CREATE TABLE other (x);");
    ASSERT_TRUE(MigrationRunner::applyPending(db_, dir_));
    // Removing the file leaves its row behind, so version 13 still belongs to "other" when the
    // renamed script claims it. Moving row 8 there would lose one of the two records; the run
    // stops and keeps both.
    fs::remove(fs::path(dir_) / "0013_other.sql");
    fs::rename(fs::path(dir_) / "0008_scope_data_to_rig.sql", fs::path(dir_) / "0013_scope_data_to_rig.sql");

    CapturedLog log;
    EXPECT_FALSE(MigrationRunner::applyPending(db_, dir_));
    EXPECT_TRUE(containsLine(log, "Cannot reconcile renumbered migration because target version is occupied"));
    EXPECT_EQ(recordedVersions(), (std::vector<int>{8, 13}));
}

TEST_F(MigrationRunnerTest, KnownRenumberingMovesARowWhoseChecksumNoLongerMatches) {
    write("0001_base.sql", "CREATE TABLE base (x);");
    ASSERT_TRUE(MigrationRunner::applyPending(db_, dir_));
    // The recorded checksum does not match the script written below, so an unchanged text cannot
    // link this row to the file.
    db_.exec("INSERT INTO schema_migrations VALUES (10, 'add_user_accounts', '0123456789abcdef', datetime('now'))");
    write("0015_add_user_accounts.sql", "CREATE TABLE accounts (x);");

    // The entry gives the name, the old version, the new version and the checksum recorded in the
    // old row. With it, row 10 may move to 15 although the text differs.
    const KnownRenumbering table[] = {{"add_user_accounts", 10, 15, "0123456789abcdef"}};
    ASSERT_TRUE(MigrationRunner::applyPending(db_, dir_, table));
    EXPECT_EQ(recordedVersions(), (std::vector<int>{1, 15}));
    EXPECT_FALSE(hasTable("accounts"));  // moved, not applied
    // The moved row takes the checksum of the present file, so that later runs compare equal
    // without the table.
    EXPECT_EQ(checksumOf(15), MigrationRunner::hashSqlNormalized("CREATE TABLE accounts (x);"));
    EXPECT_TRUE(MigrationRunner::knownRenumberings().empty());
}

} // namespace
