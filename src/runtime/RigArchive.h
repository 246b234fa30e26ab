#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace SQLite {
class Database;
}
class Rideduvez;

// The rig archive ("nolvar-rig", format version 1): one rig and every row that belongs to it, with a
// SHA-256 content digest over the canonical compact JSON text; and the pending reset notice of a rig for
// one user (table rig_cloud_sync).
namespace ks::cloud {

struct PendingReset {
    std::string eventId;
    std::string rigName;
    std::string createdAt;
};

// The archive of one rig as one JSON object, read in one deferred transaction on `database` (the caller
// owns the connection and any lock it needs). Throws std::invalid_argument "Rig id is required",
// std::runtime_error "Rig not found", and database errors. Invalid UTF-8 in a stored text becomes U+FFFD
// (one warning per export).
nlohmann::json exportRigArchive(SQLite::Database& database, const std::string& rigId);

// The archive's compact JSON text ("contentSha256" included), gzip-compressed. Streams the rows twice
// over one read snapshot (digest, then output) instead of building the whole tree; the text equals the
// compact dump of exportRigArchive's object taken at the same moment.
std::string gzipRigArchive(SQLite::Database& database, const std::string& rigId);
// The same through a read-only connection of its own on the store's file, opened and closed here: the
// store lock is not held while the export runs, so repository calls go on meanwhile.
std::string gzipRigArchive(const Rideduvez& store, const std::string& rigId);

// SHA-256 of the bytes, 64 lower-case hexadecimal digits.
std::string archiveSha256(std::string_view bytes);

// Under the store lock.
std::optional<PendingReset> pendingReset(const Rideduvez& store, const std::string& rigId, const std::string& userId);
// Clears the notice when eventId is the pending one; true when exactly one row changed.
bool acknowledgeReset(const Rideduvez& store, const std::string& rigId, const std::string& userId,
                      const std::string& eventId);
// The same on a connection the caller holds.
std::optional<PendingReset> pendingReset(SQLite::Database& database, const std::string& rigId,
                                         const std::string& userId);
bool acknowledgeReset(SQLite::Database& database, const std::string& rigId, const std::string& userId,
                      const std::string& eventId);

}  // namespace ks::cloud
