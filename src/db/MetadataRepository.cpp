/*
 * Stores and reads the key/value pairs of the table metadata. Writing goes through one transaction
 * and reports database errors as false, while reading lets them pass to the caller as exceptions.
 */
#include "db/MetadataRepository.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/StoreTransaction.h"
#include "foundation/NXLogging.h"

bool MetadataRepository::storeMetadata(const Values& pairs) const {
    try {
        StoreTransaction transaction(store_);
        SQLite::Statement insert(transaction.database(),
                                 "INSERT OR REPLACE INTO metadata (key, value) VALUES (:key, :value)");
        for (const auto& [key, value] : pairs) {
            insert.bind(":key", key);
            insert.bind(":value", value);
            insert.exec();
            // SQLite refuses to bind to a statement that has been stepped and not reset, so the
            // second pair would fail without this.
            insert.reset();
            insert.clearBindings();
        }
        transaction.commit();
        return true;
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).message("MetadataRepository::storeMetadata failed");
        return false;
    }
}

bool MetadataRepository::getAllMetadata(Values& out) const {
    // Emptied before the query, so entries from an earlier call do not mix with the stored pairs.
    out.clear();
    StoreLock lock = store_.lock();
    SQLite::Statement query(store_.database(), "SELECT key, value FROM metadata");
    while (query.executeStep()) {
        out[query.getColumn(0).getString()] = query.getColumn(1).getString();
    }
    return true;
}
