#pragma once
#include <string>

#include "db/Rideduvez.h"

// A transaction on the store's connection that holds the store lock from construction to its end.
//
// The outermost transaction of a thread begins with BEGIN IMMEDIATE (Write: takes the write lock at once,
// so two writers never deadlock on an upgrade) or BEGIN DEFERRED (Read: consistent reads of several
// statements). A transaction begun while the same thread already has one open joins it as a SAVEPOINT: its
// commit releases the savepoint (the outer transaction decides), its rollback undoes only its own work.
// Other threads wait for the lock, so a rollback never touches another thread's writes.
//
// Destroying an uncommitted transaction rolls it back. commit() and the constructor throw
// SQLite::Exception (or std::logic_error when used out of order); the destructor never throws.
//
// Repositories use this class, never SQLite::Transaction or BEGIN/COMMIT statements of their own.
class StoreTransaction {
public:
    enum class Mode { Read, Write };

    explicit StoreTransaction(Rideduvez& store, Mode mode = Mode::Write);
    ~StoreTransaction();

    StoreTransaction(const StoreTransaction&) = delete;
    StoreTransaction& operator=(const StoreTransaction&) = delete;

    SQLite::Database& database() const { return store_.database(); }
    // True when this transaction joined one of the same thread as a savepoint.
    bool nested() const { return depth_ > 1; }

    void commit();
    void rollback();

private:
    void end(bool commit);

    Rideduvez& store_;
    StoreLock lock_;
    int depth_ = 0;
    std::string savepoint_;
    bool finished_ = false;
};
