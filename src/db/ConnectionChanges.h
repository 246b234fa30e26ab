#pragma once
#include <cstdint>
#include <optional>

namespace SQLite {
class Database;
}

namespace ks::db {

// What a cache of rows read through one SQLite connection was built from: the connection, the rows its
// own statements changed so far and the file's data version (which moves with every commit of another
// connection). Any difference means the rows may have changed; equal keys mean nothing was written since.
struct ConnectionChanges {
    const void* connection = nullptr;
    std::int64_t totalChanges = -1;
    std::int64_t dataVersion = -1;
    // Set (to a number no other key has) for a key read while the connection's own write transaction is
    // open: a rollback takes those writes back and moves neither count, so such a key matches no other.
    std::uint64_t uncommitted = 0;
    bool operator==(const ConnectionChanges&) const = default;
};

// Read it with the connection's lock held (for the server's store: its store lock).
ConnectionChanges connectionChanges(SQLite::Database& database);

// The cheaper key of a cache of rows that only this connection writes (the server's store: every writer of
// the file goes through it): SQLite's count of the rows the connection's statements changed so far, no
// statement run. Nothing while a transaction is open: a rollback takes changes back without counting
// them, so nothing read inside one may be kept. Read it with the connection's lock held.
std::optional<std::int64_t> changesOutsideTransaction(SQLite::Database& database);

} // namespace ks::db
