#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/ConnectionChanges.h"

class Rideduvez;

// A database failure of the rig repository; the message is the database's text.
class RigRepositoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The rig name is used by another rig (the unique constraint on rigs.name).
class RigRepositoryNameConflictError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The saved rigs (table rigs). A rig travels as a JSON object: "id", "name", "scopeMode",
// "selectedUniverses" (the stored JSON array), "createdAt", "updatedAt" and "lastOpenedAt" (stored time
// texts; "lastOpenedAt" empty until the first open). Rows of other tables that belong to a rig are left to
// the database reset.
class IRigRepository {
public:
    virtual ~IRigRepository() = default;
    // Most recently opened first, then never-opened rigs by updatedAt descending; ties by id ascending.
    // Database errors and a stored universe list that is not JSON are thrown.
    virtual nlohmann::json list() const = 0;
    // list() as the compact JSON text nlohmann's dump() gives (members in key order), byte for byte; throws
    // what list() or dump() would.
    virtual std::string listText() const;
    virtual std::optional<nlohmann::json> load(const std::string& id) const = 0;
    // Inserts the rig with a new random version-4 id and its default date and time settings in one
    // transaction and returns it. A used name throws RigRepositoryNameConflictError, another database error
    // RigRepositoryError; either leaves no row behind.
    virtual std::optional<nlohmann::json> create(const std::string& name, const std::string& scopeMode,
                                                 const std::vector<std::int32_t>& selectedUniverses) const = 0;
    // Replaces name, scope and universes and stamps updatedAt; false when no such rig. Errors as create.
    virtual bool update(const std::string& id, const std::string& name, const std::string& scopeMode,
                        const std::vector<std::int32_t>& selectedUniverses) const = 0;
    // Deletes the row and, in the same transaction, every row of the rig's data (as a rig reset deletes
    // them, its webhook namespace and rig_cloud_sync rows included); true when the row existed. Errors as
    // create (nothing is deleted then).
    virtual bool remove(const std::string& id) const = 0;
    // Sets lastOpenedAt (updatedAt stays: opening is no edit); true when the rig exists.
    virtual bool markOpened(const std::string& id, const std::string& openedAt) const = 0;
};

// Threads: any thread. Every operation holds the repository's mutex and then the store lock from start to
// end, so operations of one object never overlap. The repository logs nothing.
class RigRepository final : public IRigRepository {
public:
    explicit RigRepository(Rideduvez& store) : store_(store) {}

    // A new rig id: a random version-4 UUID (RAND_bytes) in lower-case 8-4-4-4-12 form.
    static std::string generateUuidV4();

    nlohmann::json list() const override;
    // Written straight from the rows, and kept until the database changes: a write through the store's
    // connection (its total change count) or by any other connection or process (PRAGMA data_version).
    std::string listText() const override;
    std::optional<nlohmann::json> load(const std::string& id) const override;
    std::optional<nlohmann::json> create(const std::string& name, const std::string& scopeMode,
                                         const std::vector<std::int32_t>& selectedUniverses) const override;
    bool update(const std::string& id, const std::string& name, const std::string& scopeMode,
                const std::vector<std::int32_t>& selectedUniverses) const override;
    bool remove(const std::string& id) const override;
    bool markOpened(const std::string& id, const std::string& openedAt) const override;

private:
    std::optional<nlohmann::json> loadLocked(const std::string& id) const;

    Rideduvez& store_;
    // Guards the cached list below; taken after `setStateMutex()` (where held), before the store lock.
    mutable std::mutex mutex_;
    mutable ks::db::ConnectionChanges listKey_;  // what listText_ was built from; guarded by mutex_
    mutable std::string listText_;  // guarded by mutex_
};
