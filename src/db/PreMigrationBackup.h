#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

// The backup taken before the store migrates an existing database: a consistent copy of the database and
// the older log files moved into a zip archive, both in backup/<application version> under the writable
// root. Best-effort: apart from creating its directories, every failure is logged and the start goes on.
//
// Threads: runs on the thread that initialises the store, holding the store lock, before any migration.
struct PreMigrationBackupReport {
    std::filesystem::path backupDirectory;
    std::filesystem::path databaseCopy;  // set when the copy was written
    std::filesystem::path logsArchive;   // set when an archive with at least one log was written
    std::vector<std::string> archivedLogs;  // file names, in archive order
};

namespace PreMigrationBackup {

// The copy inside the backup directory; one per application version, replaced by a later backup.
inline constexpr const char* kDatabaseCopyName = "rideduvez.db";
// VACUUM INTO writes here first (it refuses an existing file); renamed over the copy once complete.
inline constexpr const char* kPartialCopyName = "rideduvez.db.partial";

// 1. Copies the database with VACUUM INTO (a transactionally consistent copy that includes what is still
//    in the WAL) to a temporary name, syncs it and renames it over rideduvez.db.
// 2. Archives every regular file of the logs directory except `currentLogFile` (the session's own log,
//    compared by identity) into a new logs-<UTC time>.zip, so earlier archives are never overwritten, and
//    deletes the archived files only after the archive has been written and synced.
// Throws only the AppPaths error when the backup or logs directory cannot be made.
PreMigrationBackupReport run(SQLite::Database& database, const std::string& appVersion,
                             const std::string& databaseFile, const std::string& currentLogFile);

} // namespace PreMigrationBackup
