#include "db/Rideduvez.h"

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/SQLiteCpp.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "db/DatabaseFileCheck.h"
#include "db/MigrationRunner.h"
#include "db/PreMigrationBackup.h"
#include "db/SetNameFunctions.h"
#include "foundation/AppPaths.h"
#include "foundation/NXLogging.h"
#include "foundation/SessionContext.h"

namespace fs = std::filesystem;

namespace {

constexpr int kBusyTimeoutMs = 2000; // waits for locks of other processes (the sqlite3 shell, backups)
constexpr const char* kAppVersionKey = "app_version";
// The value "true" says that the one-time VACUUM of step 9 is done or was not needed; a missing
// row or another value makes the next start consider it again.
constexpr const char* kVacuumMarkerKey = "auto_vacuum_upgraded";

// Returns the file's bytes unchanged. An empty result is ambiguous, so callers go by `opened`:
// true for an empty file, false for one that could not be opened or read.
std::string readTextFile(const fs::path& path, bool& opened) {
    opened = false;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return {};
    }
    opened = true;
    std::string text;
    char buffer[8192];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, count);
    }
    // fread returns 0 at the end of the file and on an error alike, so the stream is asked which
    // it was, and before fclose, after which it may no longer be used.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        // A read error discards the part already read, so half a script is never run as if it were
        // the whole.
        opened = false;
        return {};
    }
    return text;
}

// The name is compared exactly, letter case included, and a view of that name does not count.
bool tableExists(SQLite::Database& database, const char* table) {
    SQLite::Statement query(database, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    query.bind(1, table);
    return query.executeStep();
}

// The value of a metadata row; nothing when the row does not exist.
std::optional<std::string> readMetadata(SQLite::Database& database, const char* key) {
    // Preparing this throws when the metadata table does not exist, so calls belong after step 5,
    // which makes sure of it.
    SQLite::Statement query(database, "SELECT value FROM metadata WHERE key = ?");
    query.bind(1, key);
    if (!query.executeStep()) {
        return std::nullopt;
    }
    return query.getColumn(0).getString();
}

// OR REPLACE deletes a conflicting row and inserts a new one, so any column other than key and
// value would return to its default.
void writeMetadata(SQLite::Database& database, const char* key, const std::string& value) {
    SQLite::Statement insert(database, "INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)");
    insert.bind(1, key);
    insert.bind(2, value);
    insert.exec();
}

} // namespace

Rideduvez::Locations Rideduvez::defaultLocations() {
    return Locations{AppPaths::dbFile(), AppPaths::dbInitSql(), AppPaths::dbMigrations()};
}

// The number is fixed when the program is built, so it can differ from what the migrations
// directory holds at run time; step 8 compares the two.
std::int32_t Rideduvez::shippedSchemaVersion() { return KORV_SHIPPED_SCHEMA_VERSION; }

namespace {
// Only the default constructor uses these options. A store opened with explicit locations accepts
// whatever version it reaches unless its caller sets a requirement.
Rideduvez::Options shippedSchemaRequired() {
    Rideduvez::Options options;
    options.requiredSchemaVersion = Rideduvez::shippedSchemaVersion();
    return options;
}
} // namespace

// Entries are added but not removed singly, so a reference from keptStatement() stays valid while
// later calls add others. Each distinct text costs one prepared statement until the store closes,
// so values belong in parameters and not in the text.
struct Rideduvez::KeptStatements {
    std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> bySql;
};

Rideduvez::Rideduvez() : Rideduvez(defaultLocations(), shippedSchemaRequired()) {}

Rideduvez::Rideduvez(const Locations& locations, Options options)
    : Rideduvez(locations.databaseFile.string(), locations.initSql.string(), locations.migrationsDirectory.string(),
                std::move(options)) {}

Rideduvez::Rideduvez(std::string databaseFile, std::string initSqlFile, std::string migrationsDirectory,
                     Options options)
    : databaseFile_(std::move(databaseFile)),
      initSqlFile_(std::move(initSqlFile)),
      migrationsDirectory_(std::move(migrationsDirectory)),
      options_(std::move(options)) {
    // All members are initialised by now. If open() throws, the destructor does not run, which is
    // why open() closes the connection itself.
    open();
}

Rideduvez::~Rideduvez() {
    // Waits for a thread that still holds the store. The lock is released at the end of this body,
    // before the members, the mutex among them, are destroyed.
    StoreLock lock(mutex_);
    kept_.reset(); // a connection with statements left open would not close
    database_.reset();
}

SQLite::Statement& Rideduvez::keptStatement(const std::string& sql) {
    // Covers only the lookup and the reset. The caller must already hold the lock to use the
    // result, and since the mutex is recursive it does not block itself here.
    StoreLock lock(mutex_);
    if (!kept_) kept_ = std::make_unique<KeptStatements>();
    auto found = kept_->bySql.find(sql);
    // The statement is prepared before emplace runs, so a text that does not prepare throws and
    // leaves no entry behind.
    if (found == kept_->bySql.end())
        found = kept_->bySql.emplace(sql, std::make_unique<SQLite::Statement>(*database_, sql)).first;
    SQLite::Statement& statement = *found->second;
    // The previous user's step result is of no concern here: only the state it left goes.
    static_cast<void>(statement.tryReset());
    // A reset keeps the bound values, so they are cleared separately; a parameter the next user
    // does not bind is then NULL and not a leftover.
    statement.clearBindings();
    return statement;
}

Rideduvez& Rideduvez::instance() {
    // A throwing construction leaves the static uninitialised; the next call tries again.
    static Rideduvez store;
    return store;
}

SQLite::Database& Rideduvez::GetDatabase() {
    return instance().database();
}

// The pointer is set once construction has succeeded, because a failed open() throws. The const
// covers the store object only: the connection handed out can be written through.
SQLite::Database& Rideduvez::database() const {
    return *database_;
}

// The caller has to keep the result in a named variable; a discarded temporary unlocks at once.
StoreLock Rideduvez::lock() const {
    return StoreLock(mutex_);
}

std::recursive_mutex& Rideduvez::mutex() const {
    return mutex_;
}

// Goes straight to the runner: the backup of step 7 and the comparison with requiredSchemaVersion
// belong to initDatabase() and are not repeated here.
bool Rideduvez::runMigrations() {
    StoreLock lock(mutex_);
    return MigrationRunner::applyPending(*database_, migrationsDirectory_.string());
}

// Runs the callback with the store lock held, as open() keeps it throughout. An exception from the
// callback stops the start like any other failure.
void Rideduvez::step(std::string_view name) const {
    if (options_.onStep) {
        options_.onStep(name);
    }
}

void Rideduvez::open() {
    StoreLock lock(mutex_);
    const std::string path = databaseFile_.string();

    // Nothing may write to a damaged file: even switching to WAL rewrites its header.
    if (auto check = ks::db::checkExistingDatabase(databaseFile_); !check) {
        NXLOG_ERROR().kv("path", path).errorMessage(check.error()).message("Database file cannot be used");
        throw std::runtime_error("The database file '" + path + "' cannot be used: " + check.error() +
                                 ". It was left unchanged; move it away to start with a new database.");
    }
    try {
        database_ = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    } catch (const SQLite::Exception& e) {
        NXLOG_ERROR().kv("path", path).errorMessage(e.what()).message("Failed to open database");
        throw std::runtime_error("Failed to open the database '" + path + "': " + e.what());
    }
    try {
        ks::sets::registerNameFunctions(*database_);
        database_->setBusyTimeout(kBusyTimeoutMs);
        // SQLite does not store this limit in the file, so it is set on the connection, and early
        // enough to bind init.sql and the migrations too. With 4096-byte pages a limit of 100
        // stops growth at 409600 bytes.
        if (options_.maxPageCount) {
            database_->exec("PRAGMA max_page_count = " + std::to_string(*options_.maxPageCount));
        }
        initDatabase();
    } catch (...) {
        // Unwinding has already destroyed the statements local to initDatabase(), so the
        // connection can close. The rethrow keeps the exception's type and text.
        database_.reset();
        throw;
    }
}

// Takes no lock, which works because databaseFile_ does not change after construction. The
// set-name functions and the cache size belong to the main connection and are not set up here, so
// SQL that calls those functions does not prepare on this one.
std::unique_ptr<SQLite::Database> Rideduvez::openReadOnly() const {
    auto database = std::make_unique<SQLite::Database>(databaseFile_.string(),
                                                       SQLite::OPEN_READONLY | SQLite::OPEN_NOMUTEX);
    database->setBusyTimeout(kBusyTimeoutMs);
    return database;
}

void Rideduvez::initDatabase() {
    SQLite::Database& db = *database_;
    const std::string path = databaseFile_.string();

    // 1.
    NXLOG_INFO().kv("path", databaseFile_.parent_path().string()).message("Using data directory");
    NXLOG_INFO().kv("path", path).message("Initializing database");
    NXLOG_INFO().kv("path", initSqlFile_.string()).message("Using init SQL file");
    NXLOG_INFO().kv("path", migrationsDirectory_.string()).message("Using migrations directory");
    // The first is the header the program was compiled with, the second the library it runs with;
    // the two can differ.
    NXLOG_INFO().kv("sqlite3Header", SQLITE_VERSION).kv("sqlite3Lib", sqlite3_libversion()).message("SQLite3 versions");
    NXLOG_INFO().kv("version", SQLITECPP_VERSION).message("SQLiteCpp version");

    // 2. Before init.sql creates a table, so a new file gets incremental auto-vacuum at once. Set only
    // when it differs: the pragma rewrites the header even when nothing changes.
    try {
        // 2 is INCREMENTAL, 0 NONE and 1 FULL. In a file that already has tables, a change from 0
        // takes effect only with a VACUUM, which step 9 runs on this same connection.
        if (db.execAndGet("PRAGMA auto_vacuum").getInt() != 2) {
            db.exec("PRAGMA auto_vacuum = INCREMENTAL");
        }
    } catch (const std::exception& e) {
        NXLOG_WARNING().errorMessage(e.what()).message("Failed to set auto_vacuum = INCREMENTAL");
    }
    // 3.
    try {
        // WAL mode is recorded in the file, while synchronous and cache_size hold for the
        // connection and are set at every start. With NORMAL in WAL mode a power cut can lose the
        // latest commits but leaves the database consistent. A negative cache_size counts KiB.
        db.exec("PRAGMA journal_mode = WAL");
        db.exec("PRAGMA synchronous = NORMAL");
        // A page cache of up to 16 MiB (SQLite's default is 2 MiB): a device's activity log or a
        // universe's history spans more pages than that, and each read would fetch them again.
        db.exec("PRAGMA cache_size = -16384");
    } catch (const std::exception& e) {
        NXLOG_WARNING().errorMessage(e.what()).message("Failed to set journal_mode = WAL / synchronous = NORMAL");
    }

    // 4. init.sql creates what is missing; whether the file already held the tables decides what is logged
    // and whether the one-time vacuum (step 9) is due.
    const bool created = !tableExists(db, "devices");
    try {
        NXLOG_INFO().message("Running init.sql");
        bool opened = false;
        const std::string script = readTextFile(initSqlFile_, opened);
        if (!opened) {
            NXLOG_ERROR().kv("path", initSqlFile_.string()).message("Failed to open DB init SQL file");
            // Thrown inside the try, so the handler below logs it again and the caller sees "Error
            // initializing database: Failed to open DB init SQL file: " and the path.
            throw std::runtime_error("Failed to open DB init SQL file: " + initSqlFile_.string());
        }
        // Runs at every start, also on a database full of data, so the script's statements must
        // tolerate that their work is already done. The first one that fails ends the run.
        db.exec(script);
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).message("Error initializing database");
        throw std::runtime_error(std::string("Error initializing database: ") + e.what());
    }

    // 5.
    if (!tableExists(db, "devices") || !tableExists(db, "metadata") || !tableExists(db, "settings")) {
        NXLOG_ERROR().message("Failed to create tables, please check init.sql");
        throw std::runtime_error("Database initialization failed: init.sql did not create required tables");
    }
    if (created)
        NXLOG_INFO().kv("path", path).message("Created a new database");
    else
        NXLOG_INFO().kv("path", path).message("Opened the existing database");

    // Two files with one number would be applied in no defined order: refuse before anything changes.
    if (auto error = MigrationRunner::numberingError(MigrationRunner::listMigrationFiles(migrationsDirectory_.string()))) {
        NXLOG_ERROR().kv("dir", migrationsDirectory_.string()).errorMessage(*error).message("Database migrations are misnumbered");
        throw std::runtime_error(*error + ". Remove or renumber one of them.");
    }

    // 6.
    std::string storedVersion;
    try {
        // A missing row becomes an empty string, which step 7 takes as nothing to back up and step
        // 10 as a version still to be recorded.
        storedVersion = readMetadata(db, kAppVersionKey).value_or("");
    } catch (const std::exception& e) {
        NXLOG_WARNING().errorMessage(e.what()).message("Could not read stored app version");
    }

    // 7.
    bool backupDue = false;
    // Any difference in version counts, a return to an older program included. With the same
    // version, a backup is due only when a migration is waiting.
    if (!storedVersion.empty()) {
        if (storedVersion != kAppVersion) {
            NXLOG_INFO().kv("from", storedVersion).kv("to", kAppVersion).message("App version changed");
            backupDue = true;
        } else {
            backupDue = MigrationRunner::hasPending(db, migrationsDirectory_.string());
        }
    }
    if (backupDue) {
        step("backup");
        std::string currentLog = options_.currentLogFile;
        if (currentLog.empty()) {
            if (const SessionContext* session = SessionContext::instanceIfCreated()) {
                currentLog = session->logFilePath();
            }
        }
        // Placed before step 8 so that the copy holds the data as it was before the migrations.
        // The report is not needed here.
        PreMigrationBackup::run(db, kAppVersion, path, currentLog);
    }

    // 8.
    step("migrations");
    if (auto applied = MigrationRunner::apply(db, migrationsDirectory_.string()); !applied) {
        const std::string text = "Database migrations failed. WARNING: deleting '" + path +
                                 "' permanently deletes all local KorvSet data. To start with a fresh database, "
                                 "stop KorvSet, delete that file, and restart.";
        NXLOG_ERROR().errorMessage(applied.error()).message(text);
        throw std::runtime_error(text + " (Cause: " + applied.error() + ")");
    }
    // The runner takes an empty or short directory as nothing to do; the program cannot run on that.
    if (options_.requiredSchemaVersion) {
        const std::int32_t reached = db.execAndGet("PRAGMA user_version").getInt();
        // Only a lower version stops the start: with 12 required, 9 throws, while 14, left by a
        // newer program, passes.
        if (reached < *options_.requiredSchemaVersion) {
            const std::string text = "Database schema is at version " + std::to_string(reached) + ", below version " +
                                     std::to_string(*options_.requiredSchemaVersion) +
                                     " that this program needs: the migration scripts in '" +
                                     migrationsDirectory_.string() + "' are missing or incomplete. Reinstall KorvSet.";
            NXLOG_ERROR().kv("dir", migrationsDirectory_.string()).message(text);
            throw std::runtime_error(text);
        }
    }

    // 9.
    try {
        if (readMetadata(db, kVacuumMarkerKey).value_or("") != "true") {
            // A database created now has had incremental auto-vacuum since before its first table (step 2).
            if (!created) {
                NXLOG_INFO().message("Running one-time VACUUM to enable incremental auto_vacuum on existing database");
                // Rebuilds the whole file, so it can take long on a large one. SQLite refuses
                // VACUUM inside a transaction, so none may be open here.
                db.exec("VACUUM");
            }
            // Reached only when VACUUM did not throw, so a failed one is tried again at the next
            // start.
            writeMetadata(db, kVacuumMarkerKey, "true");
        }
    } catch (const std::exception& e) {
        NXLOG_WARNING().errorMessage(e.what()).message("Failed to run one-time auto_vacuum upgrade");
    }

    // 10. Written only when it differs, so that a start with nothing to do leaves the file as it was.
    try {
        // Recording the version after the migrations matters: when they throw, the old version
        // stays in place, and the next start again finds a change and takes its backup.
        if (storedVersion != kAppVersion) {
            writeMetadata(db, kAppVersionKey, kAppVersion);
        }
    } catch (const std::exception& e) {
        NXLOG_WARNING().errorMessage(e.what()).message("Failed to store app version");
    }

    // 11.
    NXLOG_INFO().message("Database initialized successfully");
    step("ready");
}
