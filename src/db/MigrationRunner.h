#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace SQLite {
class Database;
}

// Brings a database up to the schema of the running server by applying the numbered SQL files of the
// migrations directory ("NNNN_name.sql", four digits), each exactly once, in its own transaction together
// with its row in schema_migrations (version, name, checksum of the text, applied_at). An applied file
// whose text changed stops the run; a file renumbered between releases has its row moved; PRAGMA
// user_version mirrors the highest applied number.
//
// Threads: runs on the caller's thread and connection; the caller holds the store lock (start-up).
// Migration text must not begin or end a transaction (refused), and runs with the set-name SQL functions
// registered.

struct MigrationFile {
    std::int32_t version = 0;
    std::string name;
    std::filesystem::path path;
};

struct AppliedMigration {
    std::string name;
    std::string checksum;
};

// A migration whose number changed between releases although its text did not hash the same any more:
// the row (recordedVersion, name, recordedChecksum) is moved to fileVersion.
struct KnownRenumbering {
    std::string_view name;
    std::int32_t recordedVersion;
    std::int32_t fileVersion;
    std::string_view recordedChecksum;
};

namespace MigrationRunner {

// FNV-1a, 64 bit, standard parameters.
inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// The renumberings this server knows of: none, the project has no earlier releases.
std::span<const KnownRenumbering> knownRenumberings();

// True when a migration file has no row in schema_migrations (or that table is missing while files
// exist). Reads only. Logs "Failed to check pending migrations" and answers false on any error.
bool hasPending(SQLite::Database& database, const std::string& directory);

// Reconciles renumbered files, verifies applied ones, applies missing ones, sets PRAGMA user_version.
// True on success; every failure is logged and answers false (a failed migration leaves no trace).
bool applyPending(SQLite::Database& database, const std::string& directory);
bool applyPending(SQLite::Database& database, const std::string& directory,
                  std::span<const KnownRenumbering> renumberings);
// The same, with the reason of a failure (the text of its log line, or the database's error).
std::expected<void, std::string> apply(SQLite::Database& database, const std::string& directory,
                                       std::span<const KnownRenumbering> renumberings = knownRenumberings());

// The migration files directly inside `directory`, by ascending version; empty when the directory is
// missing. Other files are skipped (a ".sql" file with a malformed name is logged as skipped).
std::vector<MigrationFile> listMigrationFiles(const std::string& directory);

// Text naming the first two files that share a version, or nothing when every version is unique.
std::optional<std::string> numberingError(const std::vector<MigrationFile>& files);

std::map<std::int32_t, AppliedMigration> loadAppliedMigrations(SQLite::Database& database);
std::int32_t readUserVersion(SQLite::Database& database);
// The whole file, byte for byte; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// 16 lower-case hex digits of FNV-1a over the text without any carriage return (normalized) or over
// every byte (raw).
std::string hashSqlNormalized(std::string_view text);
std::string hashSqlRaw(std::string_view text);
// Whether `stored` is the normalized or raw checksum of `text`, or the raw checksum of `text` with its
// bare line feeds turned into CR LF.
bool matchesChecksum(const std::string& stored, std::string_view text);

} // namespace MigrationRunner
