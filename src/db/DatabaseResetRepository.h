#pragma once
#include <string>

class Rideduvez;
namespace SQLite {
class Database;
}

namespace ks::db {
// Deletes, inside the caller's write transaction, every row that belongs to the rig: the alert tables,
// devices, groups, server state, activity log, sensor and universe history, the rig's sets with their side
// tables, and the settings rows "rig:" + rig id + ":…" (all but "…:webhookNamespace" when
// keepWebhookNamespace). Neither the rigs row nor rig_cloud_sync is touched. Throws SQLite::Exception.
void deleteRigRows(SQLite::Database& database, const std::string& rigId, bool keepWebhookNamespace);
} // namespace ks::db

// Removes persisted data in bulk: everything (resetAll) or everything of one rig (resetRig). Both are all
// or nothing: one write transaction each, and a failure (logged "DatabaseResetRepository::resetAll failed"
// or "...::resetRig failed") rolls every step back. Neither throws.
class IDatabaseResetRepository {
public:
    virtual ~IDatabaseResetRepository() = default;
    // Empties every table but schema_migrations and SQLite's own, then puts back the settings row
    // "metadata_uploaded" = "false".
    virtual bool resetAll() = 0;
    // Deletes every row of the rig: the alert tables (configuration events included), devices, groups,
    // server state, activity log, sensor and universe history, the rig's sets with their abbreviations,
    // name adjustments and assets, and the settings rows "rig:" + rig id + ":…". The rigs row stays. With a
    // signed-in, non-guest session user it leaves that user's pending-reset mark in rig_cloud_sync. False
    // (logged warning, nothing deleted) for an empty rig id.
    virtual bool resetRig(const std::string& rigId) = 0;
};

// Threads: any thread. Each operation holds ks::sets::setStateMutex() (sets are deleted) and then the store
// lock for its whole run.
class DatabaseResetRepository final : public IDatabaseResetRepository {
public:
    explicit DatabaseResetRepository(Rideduvez& store) : store_(store) {}

    bool resetAll() override;
    bool resetRig(const std::string& rigId) override;

private:
    Rideduvez& store_;
};
