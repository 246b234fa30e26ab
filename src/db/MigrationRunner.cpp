#include "db/MigrationRunner.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include "db/SetNameFunctions.h"
#include "foundation/NXLogging.h"

namespace fs = std::filesystem;

namespace MigrationRunner {
namespace {

constexpr const char* kCreateSchemaMigrations =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    "version INTEGER PRIMARY KEY, name TEXT NOT NULL, checksum TEXT NOT NULL, applied_at TEXT NOT NULL)";

std::string toHex(std::uint64_t value) {
    // Sixteen digits and the terminating zero. The fixed width matters because checksums are
    // compared as text: 255 becomes "00000000000000ff".
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return std::string(text, 16);
}

// FNV-1a with wrapping 64-bit multiplication. Leaving out carriage returns gives "a\r\nb" and
// "a\nb" the same hash, so a checkout with other line endings does not look like an edited
// migration.
std::uint64_t fnv1a(std::string_view text, bool skipCarriageReturns) {
    std::uint64_t hash = kFnvOffsetBasis;
    for (const char c : text) {
        if (skipCarriageReturns && c == '\r') {
            continue;
        }
        // Without the cast a byte above 127 would be sign-extended where char is signed, and the
        // hash would differ between platforms.
        hash ^= static_cast<unsigned char>(c);
        hash *= kFnvPrime;
    }
    return hash;
}

// Inserts a CR before every LF that is not already preceded by one.
std::string toCrLf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "a\nb\r\n" becomes "a\r\nb\r\n": the second line end already has its CR and is left
        // alone.
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
            out.push_back('\r');
        }
        out.push_back(text[i]);
    }
    return out;
}

// "NNNN_name.sql": exactly four decimal digits, an underscore, a name of at least one character and
// ".sql" (lower case). Gives the version and the name.
std::optional<std::pair<std::int32_t, std::string>> parseMigrationFileName(std::string_view fileName) {
    constexpr std::string_view kExtension = ".sql";
    // The length test comes first, since it makes reading index 4 valid. The shortest accepted
    // name has 10 characters.
    if (fileName.size() < 4 + 1 + 1 + kExtension.size() || !fileName.ends_with(kExtension) || fileName[4] != '_') {
        return std::nullopt;
    }
    std::int32_t version = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (fileName[i] < '0' || fileName[i] > '9') {
            return std::nullopt;
        }
        version = version * 10 + (fileName[i] - '0');
    }
    // "0012_add_rigs.sql" has 17 characters, so the name is the 17 - 5 - 4 = 8 characters from
    // index 5, "add_rigs", and the version is 12.
    return std::make_pair(version, std::string(fileName.substr(5, fileName.size() - 5 - kExtension.size())));
}

bool tableExists(SQLite::Database& database, const char* table) {
    SQLite::Statement query(database, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    query.bind(1, table);
    return query.executeStep();
}

std::int32_t highestVersion(const std::map<std::int32_t, AppliedMigration>& applied) {
    // The map is ordered by version, so its last key is the highest. With no records the result is
    // 0, which is also the user_version of a new database.
    return applied.empty() ? 0 : applied.rbegin()->first;
}

// Refuses transaction control inside migration text: a COMMIT there would end the runner's transaction
// and leave the migration applied without its record.
struct TransactionGuard {
    // Lets executeMigrationText tell a refused statement from an ordinary SQL error, as both
    // arrive as an SQLite exception.
    bool refused = false;
};

int refuseTransactionControl(void* userData, int action, const char*, const char*, const char*, const char*) {
    // SQLite asks while it compiles a statement. Denying makes that statement fail before it runs;
    // BEGIN, COMMIT and ROLLBACK arrive as the first action, SAVEPOINT and RELEASE as the second.
    if (action == SQLITE_TRANSACTION || action == SQLITE_SAVEPOINT) {
        static_cast<TransactionGuard*>(userData)->refused = true;
        return SQLITE_DENY;
    }
    return SQLITE_OK;
}

void executeMigrationText(SQLite::Database& database, const MigrationFile& file, const std::string& text) {
    TransactionGuard guard;
    sqlite3* handle = database.getHandle();
    sqlite3_set_authorizer(handle, &refuseTransactionControl, &guard);
    try {
        database.exec(text);
    } catch (const SQLite::Exception& e) {
        // The authorizer is removed on both ways out: it points to the local guard, and while
        // installed it would also deny the runner's own COMMIT. Statements of the text that ran
        // before the error are undone by the caller's transaction.
        sqlite3_set_authorizer(handle, nullptr, nullptr);
        if (guard.refused) {
            throw std::runtime_error("Migration " + std::to_string(file.version) + "_" + file.name +
                                     " must not begin or end a transaction");
        }
        throw;
    }
    sqlite3_set_authorizer(handle, nullptr, nullptr);
}

// Moves the record of a migration whose file got a new number, so that apply does not execute it a
// second time. A record counts as the same migration when the name is equal and the checksum fits
// the file or a listed renumbering. For example, a record 7 "add_rigs" and a file
// 0009_add_rigs.sql with the same text turn into record 9. Returns false when the new number is
// already taken by another name.
bool reconcileRenumberedMigrations(SQLite::Database& database, const std::vector<MigrationFile>& files,
                                   std::span<const KnownRenumbering> renumberings) {
    auto applied = loadAppliedMigrations(database);
    for (const MigrationFile& file : files) {
        bool targetOccupied = false;
        if (auto it = applied.find(file.version); it != applied.end()) {
            // Number and name agree, so nothing has to move; whether the text still matches is
            // checked later in apply.
            if (it->second.name == file.name) {
                continue;
            }
            // Not an error yet. It becomes one if this file's own record turns up under another
            // number; otherwise apply compares the checksum of the record that holds the number.
            targetOccupied = true;
        }
        const std::string text = readFile(file.path);
        std::optional<std::int32_t> from;
        for (const auto& [version, row] : applied) {
            if (version == file.version || row.name != file.name) {
                continue;
            }
            // A listed renumbering must agree in name, both numbers and the recorded checksum. It
            // accepts a record whose checksum no longer fits the present text.
            const bool known = std::any_of(renumberings.begin(), renumberings.end(), [&](const auto& r) {
                return r.name == file.name && r.recordedVersion == version && r.fileVersion == file.version &&
                       r.recordedChecksum == row.checksum;
            });
            if (known || matchesChecksum(row.checksum, text)) {
                from = version;
                break;
            }
        }
        if (!from) {
            continue;
        }
        if (targetOccupied) {
            NXLOG_ERROR()
                .kv("fromVersion", *from)
                .kv("toVersion", file.version)
                .message("Cannot reconcile renumbered migration because target version is occupied");
            return false;
        }
        const std::string checksum = hashSqlNormalized(text);
        // Changing the row instead of replacing it keeps applied_at. The checksum is rewritten as
        // well, so that apply finds the present text recorded.
        SQLite::Statement update(database, "UPDATE schema_migrations SET version = ?, checksum = ? WHERE version = ?");
        update.bind(1, file.version);
        update.bind(2, checksum);
        update.bind(3, *from);
        update.exec();
        NXLOG_INFO()
            .kv("name", file.name)
            .kv("fromVersion", *from)
            .kv("toVersion", file.version)
            .message("Reconciled renumbered migration");
        // The local map follows the table, because later files are checked against it for occupied
        // numbers.
        AppliedMigration moved = applied[*from];
        moved.checksum = checksum;
        applied.erase(*from);
        applied[file.version] = std::move(moved);
    }
    return true;
}

bool setUserVersion(SQLite::Database& database, std::int32_t version) {
    try {
        // Written only when it differs, so that a start without migrations changes nothing in the file.
        if (readUserVersion(database) != version) {
            database.exec("PRAGMA user_version = " + std::to_string(version));
        }
        return true;
    } catch (const std::exception& e) {
        NXLOG_ERROR().kv("version", version).errorMessage(e.what()).message("Failed to set PRAGMA user_version");
        return false;
    }
}

} // namespace

std::span<const KnownRenumbering> knownRenumberings() {
    // With an empty list, the two-argument applyPending recognises renumbered files by name and
    // checksum alone.
    return {};
}

std::vector<MigrationFile> listMigrationFiles(const std::string& directory) {
    std::vector<MigrationFile> files;
    std::error_code ec;
    if (!fs::is_directory(directory, ec)) {
        // A missing directory gives an empty list, which apply treats as success with nothing to
        // do.
        return files;
    }
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        std::error_code statError;
        if (!fs::is_regular_file(path, statError)) {
            continue;
        }
        const std::string fileName = path.filename().string();
        const auto parsed = parseMigrationFileName(fileName);
        if (!parsed) {
            if (path.extension() == ".sql") {
                NXLOG_WARNING().kv("file", fileName).message("Skipping SQL file whose name is not NNNN_name.sql");
            }
            continue;
        }
        files.push_back(MigrationFile{parsed->first, parsed->second, path});
    }
    // Ordering by number puts files with the same number side by side, which numberingError relies
    // on. The file name as second key makes its message independent of the directory's order.
    std::stable_sort(files.begin(), files.end(), [](const MigrationFile& a, const MigrationFile& b) {
        return a.version != b.version ? a.version < b.version : a.path.filename() < b.path.filename();
    });
    return files;
}

std::optional<std::string> numberingError(const std::vector<MigrationFile>& files) {
    // Comparing neighbours is enough for a list sorted by version; an unsorted one could hide a
    // duplicate.
    for (std::size_t i = 1; i < files.size(); ++i) {
        if (files[i].version == files[i - 1].version) {
            return "Two database migrations share the number " + std::to_string(files[i].version) + ": " +
                   files[i - 1].path.filename().string() + " and " + files[i].path.filename().string();
        }
    }
    return std::nullopt;
}

std::map<std::int32_t, AppliedMigration> loadAppliedMigrations(SQLite::Database& database) {
    std::map<std::int32_t, AppliedMigration> applied;
    // Throws when the table does not exist, so callers create it or test for it first.
    SQLite::Statement query(database, "SELECT version, name, checksum FROM schema_migrations ORDER BY version ASC");
    while (query.executeStep()) {
        applied[query.getColumn(0).getInt()] =
            AppliedMigration{query.getColumn(1).getString(), query.getColumn(2).getString()};
    }
    return applied;
}

std::int32_t readUserVersion(SQLite::Database& database) {
    SQLite::Statement query(database, "PRAGMA user_version");
    return query.executeStep() ? query.getColumn(0).getInt() : 0;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // An unreadable file looks like an empty one; apply rejects both with the same message.
        return {};
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string hashSqlNormalized(std::string_view text) {
    return toHex(fnv1a(text, true));
}

std::string hashSqlRaw(std::string_view text) {
    return toHex(fnv1a(text, false));
}

bool matchesChecksum(const std::string& stored, std::string_view text) {
    // Three forms are accepted: the normalized hash, the raw hash of the text as it is, and the
    // raw hash it would have with CRLF line ends. The last covers a record made from a CRLF file
    // that is now stored with LF. A raw hash of LF text also fits a file that now has CRLF,
    // because normalizing removes the CRs again.
    return stored == hashSqlNormalized(text) || stored == hashSqlRaw(text) || stored == hashSqlRaw(toCrLf(text));
}

bool hasPending(SQLite::Database& database, const std::string& directory) {
    try {
        const auto files = listMigrationFiles(directory);
        if (files.empty()) {
            return false;
        }
        // A database without the table has no recorded migration, so the files present are
        // pending; loading the records would throw here.
        if (!tableExists(database, "schema_migrations")) {
            return true;
        }
        const auto applied = loadAppliedMigrations(database);
        // Compares numbers and nothing else. A renumbered file counts as pending until apply has
        // moved its record, and a changed text does not show up here.
        return std::any_of(files.begin(), files.end(),
                           [&](const MigrationFile& file) { return !applied.contains(file.version); });
    } catch (const std::exception& e) {
        NXLOG_WARNING().errorMessage(e.what()).message("Failed to check pending migrations");
        return false;
    }
}

bool applyPending(SQLite::Database& database, const std::string& directory) {
    return apply(database, directory, knownRenumberings()).has_value();
}

bool applyPending(SQLite::Database& database, const std::string& directory,
                  std::span<const KnownRenumbering> renumberings) {
    return apply(database, directory, renumberings).has_value();
}

std::expected<void, std::string> apply(SQLite::Database& database, const std::string& directory,
                                       std::span<const KnownRenumbering> renumberings) {
    try {
        ks::sets::registerNameFunctions(database);
        database.exec(kCreateSchemaMigrations);

        const auto files = listMigrationFiles(directory);
        if (files.empty()) {
            NXLOG_INFO().kv("dir", directory).message("No migration files found");
            return {};
        }
        // Checked before any record is moved or any text runs, since the number is the key under
        // which a migration is recorded.
        if (auto error = numberingError(files)) {
            NXLOG_ERROR().kv("dir", directory).errorMessage(*error).message("Database migrations are misnumbered");
            return std::unexpected(*error);
        }
        if (!reconcileRenumberedMigrations(database, files, renumberings)) {
            return std::unexpected("Cannot reconcile renumbered migration because target version is occupied");
        }

        // Loaded again because the reconciliation may have changed numbers and checksums in the
        // table.
        auto applied = loadAppliedMigrations(database);
        const std::int32_t pragmaVersion = readUserVersion(database);
        // A difference is logged and does not stop the run. With user_version 10 and a highest
        // record of 12, the run continues from the records and sets user_version to 12 at the end.
        if (pragmaVersion != highestVersion(applied)) {
            NXLOG_WARNING()
                .kv("pragmaUserVersion", pragmaVersion)
                .kv("schemaMigrationsMax", highestVersion(applied))
                .message("DB version divergence detected");
        }

        for (const MigrationFile& file : files) {
            // Applied files are read too, because their text has to be compared with the recorded
            // checksum. A file that was emptied after it was applied therefore stops the run.
            const std::string text = readFile(file.path);
            if (text.empty()) {
                NXLOG_ERROR().kv("path", file.path.string()).message("Migration file is empty or unreadable");
                return std::unexpected("Migration file is empty or unreadable: " + file.path.string());
            }
            const std::string checksum = hashSqlNormalized(text);
            // The lookup goes by number, not by the highest version: with records 1 and 3 and
            // files 1, 2 and 3, file 2 is executed now.
            if (auto it = applied.find(file.version); it != applied.end()) {
                if (!matchesChecksum(it->second.checksum, text)) {
                    NXLOG_ERROR()
                        .kv("version", file.version)
                        .kv("name", file.name)
                        .message("Checksum mismatch for migration");
                    return std::unexpected("Checksum mismatch for migration " + std::to_string(file.version) + "_" +
                                           file.name);
                }
                // The record matched in one of the raw forms and is rewritten in the normalized
                // one. A failure here is just logged, since the old checksum is still accepted at
                // the next start.
                if (it->second.checksum != checksum) {
                    try {
                        SQLite::Statement update(database, "UPDATE schema_migrations SET checksum = ? WHERE version = ?");
                        update.bind(1, checksum);
                        update.bind(2, file.version);
                        update.exec();
                        it->second.checksum = checksum;
                    } catch (const std::exception& e) {
                        NXLOG_WARNING()
                            .kv("version", file.version)
                            .errorMessage(e.what())
                            .message("Failed to update migration checksum to normalized format");
                    }
                }
                continue;
            }

            NXLOG_INFO().kv("version", file.version).kv("name", file.name).message("Applying migration");
            // IMMEDIATE takes the write lock at the start, so a competing writer is met before any
            // text runs. If an exception leaves this block, the destructor rolls back both the
            // text's changes and the record.
            SQLite::Transaction transaction(database, SQLite::TransactionBehavior::IMMEDIATE);
            executeMigrationText(database, file, text);
            SQLite::Statement record(database,
                                     "INSERT INTO schema_migrations (version, name, checksum, applied_at) "
                                     "VALUES (?, ?, ?, datetime('now'))");
            record.bind(1, file.version);
            record.bind(2, file.name);
            record.bind(3, checksum);
            record.exec();
            transaction.commit();
            // Keeps the map in step with the table, as the highest version below is taken from it.
            applied[file.version] = AppliedMigration{file.name, checksum};
        }

        // Covers records without a file as well, so user_version does not fall when a migration
        // file is missing from the directory.
        const std::int32_t highest = highestVersion(applied);
        if (!setUserVersion(database, highest)) {
            return std::unexpected("Failed to set PRAGMA user_version");
        }
        NXLOG_INFO()
            .kv("schemaMigrationsMax", highest)
            .kv("pragmaUserVersion", readUserVersion(database))
            .message("Migration status");
        return {};
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).message("Failed applying migrations");
        return std::unexpected(e.what());
    }
}

} // namespace MigrationRunner
