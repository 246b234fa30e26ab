/*
 * Begins, nests and ends transactions on the store's connection, using a depth counter in the
 * store. At depth 0 the constructor begins a real transaction; deeper ones become savepoints, and
 * an empty savepoint_ later tells end() which kind it has. commit(), rollback() and the destructor
 * all go through end(). SQLite may end a transaction by itself, so its real state is asked before
 * closing.
 */
#include "db/StoreTransaction.h"

#include <stdexcept>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include "foundation/NXLogging.h"

namespace {

bool inTransaction(SQLite::Database& database) {
    return sqlite3_get_autocommit(database.getHandle()) == 0;
}

} // namespace

StoreTransaction::StoreTransaction(Rideduvez& store, Mode mode) : store_(store), lock_(store.lock()) {
    SQLite::Database& database = store_.database();
    const int depth = store_.transactionDepth_;
    if (depth == 0) {
        database.exec(mode == Mode::Write ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
    } else {
        // SQLite ends a whole transaction by itself after some errors (disk full, I/O errors); joining it
        // then would run the statements without any transaction.
        if (!inTransaction(database)) {
            throw std::runtime_error("The enclosing database transaction was already rolled back");
        }
        // Inside one outer transaction the depth is 1, so this is korv_savepoint_2; the number
        // keeps nested names distinct.
        savepoint_ = "korv_savepoint_" + std::to_string(depth + 1);
        database.exec("SAVEPOINT " + savepoint_);
    }
    // Raised only after the SQL worked: when a constructor throws, no destructor runs that would
    // lower it again.
    depth_ = ++store_.transactionDepth_;
}

StoreTransaction::~StoreTransaction() {
    if (finished_) {
        return;
    }
    try {
        end(false);
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).message("Database transaction rollback failed");
    }
}

void StoreTransaction::commit() {
    end(true);
}

void StoreTransaction::rollback() {
    end(false);
}

void StoreTransaction::end(bool commit) {
    if (finished_) {
        throw std::logic_error("Database transaction already ended");
    }
    // With an inner transaction open the counter is 2 while the outer depth_ is 1, so ending the
    // outer one first throws before anything changes.
    if (depth_ != store_.transactionDepth_) {
        throw std::logic_error("Database transactions must end in the reverse order of their beginning");
    }
    // Set before any SQL runs, so that after a throwing statement the destructor does not end it
    // twice and lower the depth again.
    finished_ = true;
    --store_.transactionDepth_;
    SQLite::Database& database = store_.database();

    if (savepoint_.empty()) {
        if (!commit) {
            if (inTransaction(database)) {
                database.exec("ROLLBACK");
            }
            return;
        }
        if (!inTransaction(database)) {
            throw std::runtime_error("The database transaction was already rolled back");
        }
        try {
            database.exec("COMMIT");
        } catch (...) {
            // A failed COMMIT (busy, disk full) may leave the transaction open: never leave it to the
            // next user of the connection.
            if (inTransaction(database)) {
                try {
                    database.exec("ROLLBACK");
                } catch (const std::exception& e) {
                    NXLOG_ERROR().errorMessage(e.what()).message("Database rollback after a failed commit failed");
                }
            }
            throw;
        }
        return;
    }

    if (!inTransaction(database)) {
        if (commit) {
            throw std::runtime_error("The enclosing database transaction was already rolled back");
        }
        return;
    }
    if (commit) {
        database.exec("RELEASE " + savepoint_);
    } else {
        // ROLLBACK TO undoes the work but leaves the savepoint open; RELEASE then removes it.
        database.exec("ROLLBACK TO " + savepoint_);
        database.exec("RELEASE " + savepoint_);
    }
}
