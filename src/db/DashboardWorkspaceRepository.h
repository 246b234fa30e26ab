#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "foundation/JsonValue.h"

class Rideduvez;

// A stored dashboard workspace: the document (a JSON array of dashboards), the caller's schema version
// and the revision that guards against lost updates.
struct DashboardWorkspaceRecord {
    std::int32_t schemaVersion = 0;
    std::int64_t revision = 0;
    JsonValue document;
};

enum class DashboardWorkspaceSaveStatus { Saved = 0, Conflict = 1, Failed = 2 };

// Saved: the stored workspace (new revision). Conflict: the workspace as stored now, or none when the
// scope has no row. Failed: none.
struct DashboardWorkspaceSaveResult {
    DashboardWorkspaceSaveStatus status = DashboardWorkspaceSaveStatus::Failed;
    std::optional<DashboardWorkspaceRecord> record;
};

// The users' dashboard layouts in dashboard_workspaces: one document per scope (the server uses "site"),
// not scoped by rig.
class IDashboardWorkspaceRepository {
public:
    virtual ~IDashboardWorkspaceRepository() = default;
    // Fills `out` with the scope's workspace, or leaves it empty when the scope was never saved; true.
    // False (logged "DashboardWorkspaceRepository::load failed") on a database error or a stored document
    // that is not a JSON array; `out` is then empty.
    virtual bool load(const std::string& scope, std::optional<DashboardWorkspaceRecord>& out) const = 0;
    // Stores `document` as revision expectedRevision + 1 when the stored revision is expectedRevision (0:
    // no row yet). Of concurrent saves naming one revision exactly one is Saved; the others get Conflict
    // with the winner's workspace. Database errors: Failed (logged "DashboardWorkspaceRepository::save
    // failed"), nothing written. The document is stored as given (the caller validates it).
    virtual DashboardWorkspaceSaveResult save(const std::string& scope, std::int64_t expectedRevision,
                                              std::int32_t schemaVersion, const nlohmann::json& document) = 0;
};

// Threads: any thread; each call holds the store lock, a save one write transaction.
class DashboardWorkspaceRepository final : public IDashboardWorkspaceRepository {
public:
    explicit DashboardWorkspaceRepository(Rideduvez& store) : store_(store) {}

    bool load(const std::string& scope, std::optional<DashboardWorkspaceRecord>& out) const override;
    DashboardWorkspaceSaveResult save(const std::string& scope, std::int64_t expectedRevision,
                                      std::int32_t schemaVersion, const nlohmann::json& document) override;

private:
    Rideduvez& store_;
};
