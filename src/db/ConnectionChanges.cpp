#include "db/ConnectionChanges.h"

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

namespace ks::db {

ConnectionChanges connectionChanges(SQLite::Database& database) {
    ConnectionChanges key;
    key.connection = database.getHandle();
    key.totalChanges = sqlite3_total_changes64(database.getHandle());
    key.dataVersion = database.execAndGet("PRAGMA data_version").getInt64();
    return key;
}

} // namespace ks::db
