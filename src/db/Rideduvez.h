#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Version.h"

namespace SQLite {
class Database;
class Statement;
}

// The lock of a store: held for every repository call and for the whole of every transaction.
using StoreLock = std::unique_lock<std::recursive_mutex>;

// The server's database rideduvez.db: owner of its one SQLite connection and of the store lock.
//
// Construction opens (or creates) the file, checks an existing file read-only first (header and
// quick_check; a damaged file is left untouched and stops the start), registers the set-name SQL
// functions, sets the pragmas (incremental auto-vacuum, WAL, synchronous NORMAL, busy timeout 2000 ms),
// runs init.sql, takes the pre-migration backup when one is due, applies the numbered migrations, runs the
// one-time VACUUM of older files and records the application version. Any failure throws
// std::runtime_error with a text meant for the user; the partly opened connection is closed again.
//
// Threads and locks: one connection serves every thread. Whoever uses database() holds lock() (or a
// StoreTransaction, which holds it) for the whole of the work, statements and their results included.
// The mutex is recursive, so repository calls may nest inside a caller's transaction on the same thread.
// It is the innermost lock of the server: take set-state, review, repository and alert mutexes before
// it, and nothing after it; never call out (observers, I/O, other services) while holding it.
class Rideduvez {
public:
    // The version recorded in metadata "app_version"; a change takes a pre-migration backup.
    static constexpr const char* kAppVersion = KORVSET_VERSION;

    struct Locations {
        std::filesystem::path databaseFile;
        std::filesystem::path initSql;
        std::filesystem::path migrationsDirectory;
    };

    struct Options {
        // The log file of the current session, never archived by the backup. Empty: the file of the
        // process's SessionContext when one exists.
        std::string currentLogFile;
        // Limits the database to this many pages on the connection (tests of a full disk).
        std::optional<std::int64_t> maxPageCount;
        // Called on the constructing thread as initialisation reaches "backup", "migrations" and "ready".
        std::function<void(std::string_view step)> onStep;
        // The start stops when the schema ends below this version after the migrations (the default
        // locations: shippedSchemaVersion()). Empty: whatever the directory holds is enough.
        std::optional<std::int32_t> requiredSchemaVersion;
    };

    // The highest migration number this build ships (data/db/migrations at build time).
    static std::int32_t shippedSchemaVersion();

    // The default locations: rideduvez.db in the writable root's data directory (created when missing;
    // throws the AppPaths error when it cannot be), the scripts in data/db beside the program.
    static Locations defaultLocations();

    Rideduvez();
    Rideduvez(std::string databaseFile, std::string initSqlFile, std::string migrationsDirectory,
              Options options = {});
    explicit Rideduvez(const Locations& locations, Options options = {});
    ~Rideduvez();

    Rideduvez(const Rideduvez&) = delete;
    Rideduvez& operator=(const Rideduvez&) = delete;

    // The process-wide store, created with the default locations on the first call (concurrent first
    // callers wait for one construction). A failed construction throws to the caller and the next call
    // tries again. It lives until the process exits.
    static Rideduvez& instance();
    // instance().database()
    static SQLite::Database& GetDatabase();

    // The connection; use it only while holding lock().
    SQLite::Database& database() const;
    StoreLock lock() const;
    std::recursive_mutex& mutex() const;

    // A statement of the connection prepared once and kept until the store closes, for statements a
    // repository runs many times a second. Each call hands it over reset, with every parameter cleared
    // (NULL): whatever the previous user left (a step that failed or stopped at a row, bindings to its own
    // strings) is gone. Use it only while holding lock(), and not across calls that may fetch the same
    // text. Throws SQLite::Exception when the text does not prepare.
    SQLite::Statement& keptStatement(const std::string& sql);

    // A read-only connection of its own on the same file, for a long export that must not hold the store
    // lock: in WAL mode one read transaction on it sees one snapshot while writers go on. The one exception
    // to one connection per file; never write through it, and use it from one thread at a time (it is
    // opened without SQLite's own mutex). Throws SQLite::Exception when it cannot open.
    std::unique_ptr<SQLite::Database> openReadOnly() const;

    // Applies the migrations again (under the lock); true on success.
    bool runMigrations();

    const std::filesystem::path& databaseFile() const { return databaseFile_; }
    const std::filesystem::path& initSqlFile() const { return initSqlFile_; }
    const std::filesystem::path& migrationsDirectory() const { return migrationsDirectory_; }

private:
    friend class StoreTransaction;

    void open();
    void initDatabase();
    void step(std::string_view name) const;

    std::filesystem::path databaseFile_;
    std::filesystem::path initSqlFile_;
    std::filesystem::path migrationsDirectory_;
    Options options_;
    // The store lock: held for every use of the connection (statements and their results) and for the
    // whole of a transaction; recursive for nested transactions. The innermost lock of the server.
    mutable std::recursive_mutex mutex_;
    // Nesting depth of StoreTransaction on the thread that holds mutex_ (0: none open).
    int transactionDepth_ = 0;
    std::unique_ptr<SQLite::Database> database_;
    // The kept statements by their text (lock()); finalized before the connection closes.
    struct KeptStatements;
    std::unique_ptr<KeptStatements> kept_;
};
