/*
 * Builds the keys that tell a cache whether rows read earlier may have changed.
 */
#include "db/ConnectionChanges.h"

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include <atomic>

namespace ks::db {

namespace {
// Keys take the value after the increment, so the first is 1 and 0 keeps meaning "no open write".
std::atomic<std::uint64_t> uncommittedKeys{0};
} // namespace

ConnectionChanges connectionChanges(SQLite::Database& database) {
    ConnectionChanges key;
    key.connection = database.getHandle();
    key.totalChanges = sqlite3_total_changes64(database.getHandle());
    key.dataVersion = database.execAndGet("PRAGMA data_version").getInt64();
    if (sqlite3_txn_state(database.getHandle(), nullptr) == SQLITE_TXN_WRITE)
        key.uncommitted = uncommittedKeys.fetch_add(1, std::memory_order_relaxed) + 1;
    return key;
}

std::optional<std::int64_t> changesOutsideTransaction(SQLite::Database& database) {
    sqlite3* handle = database.getHandle();
    // Autocommit is off in any explicit transaction, so one that has only read gives nothing too.
    if (sqlite3_get_autocommit(handle) == 0)
        return std::nullopt;
    return static_cast<std::int64_t>(sqlite3_total_changes64(handle));
}

} // namespace ks::db
