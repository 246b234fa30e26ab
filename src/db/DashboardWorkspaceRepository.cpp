/*
 * Loads and saves workspaces with optimistic locking: a save names the revision it was based on
 * and is refused when the stored one differs. Both paths read the row through one helper, which
 * throws on a bad document; load and save turn that exception into a logged failure.
 */
#include "db/DashboardWorkspaceRepository.h"

#include <stdexcept>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "db/Rideduvez.h"
#include "db/StoreTransaction.h"
#include "foundation/NXLogging.h"

namespace {

// Call with the store lock held.
std::optional<DashboardWorkspaceRecord> loadWorkspace(SQLite::Database& database, const std::string& scope) {
    SQLite::Statement query(database,
                            "SELECT schema_version, revision, document FROM dashboard_workspaces WHERE scope = :scope");
    query.bind(":scope", scope);
    if (!query.executeStep()) {
        return std::nullopt;
    }
    // With exceptions off, malformed text parses to a discarded value, which is not an array, so
    // it takes the same throw as valid JSON of another type.
    nlohmann::json document = nlohmann::json::parse(query.getColumn(2).getString(), nullptr, false);
    if (!document.is_array()) {
        throw std::runtime_error("Stored dashboard workspace document is invalid");
    }
    DashboardWorkspaceRecord record;
    record.schemaVersion = query.getColumn(0).getInt();
    record.revision = query.getColumn(1).getInt64();
    record.document = std::move(document);
    return record;
}

// Strict mode throws on text that is not valid UTF-8, so such a document makes the save Failed
// before its statement runs.
std::string compact(const nlohmann::json& document) {
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

} // namespace

bool DashboardWorkspaceRepository::load(const std::string& scope,
                                        std::optional<DashboardWorkspaceRecord>& out) const {
    out.reset();
    try {
        StoreLock lock = store_.lock();
        out = loadWorkspace(store_.database(), scope);
        return true;
    } catch (const std::exception& e) {
        out.reset();
        NXLOG_ERROR().errorMessage(e.what()).message("DashboardWorkspaceRepository::load failed");
        return false;
    }
}

DashboardWorkspaceSaveResult DashboardWorkspaceRepository::save(const std::string& scope,
                                                                std::int64_t expectedRevision,
                                                                std::int32_t schemaVersion,
                                                                const nlohmann::json& document) {
    using Status = DashboardWorkspaceSaveStatus;
    try {
        // Opened before the read, so the revision compared and the row written belong to one
        // transaction.
        StoreTransaction transaction(store_);
        SQLite::Database& database = transaction.database();
        // A stored document that cannot be read throws here, so a save ends as Failed and does not
        // overwrite it.
        const std::optional<DashboardWorkspaceRecord> current = loadWorkspace(database, scope);
        std::int64_t newRevision = 1;
        if (current) {
            // With revision 5 stored, a save naming 4 gets Conflict and the record at 5; one
            // naming 5 goes on and stores 6.
            if (current->revision != expectedRevision) {
                return {Status::Conflict, current};
            }
            newRevision = expectedRevision + 1;
            SQLite::Statement update(database,
                                     "UPDATE dashboard_workspaces SET schema_version = :schemaVersion, revision = "
                                     ":revision, document = :document, updated_at = CURRENT_TIMESTAMP WHERE scope = "
                                     ":scope AND revision = :expectedRevision");
            update.bind(":schemaVersion", schemaVersion);
            update.bind(":revision", newRevision);
            update.bind(":document", compact(document));
            update.bind(":scope", scope);
            update.bind(":expectedRevision", expectedRevision);
            // The WHERE clause checks the revision again. No row changed means it no longer
            // matches, so the workspace is read afresh for the answer.
            if (update.exec() != 1) {
                return {Status::Conflict, loadWorkspace(database, scope)};
            }
        } else {
            // Without a row only 0 is accepted: a save naming 3 gets Conflict with no record,
            // while one naming 0 inserts revision 1.
            if (expectedRevision != 0) {
                return {Status::Conflict, std::nullopt};
            }
            SQLite::Statement insert(database,
                                     "INSERT INTO dashboard_workspaces (scope, schema_version, revision, document) "
                                     "VALUES (:scope, :schemaVersion, :revision, :document)");
            insert.bind(":scope", scope);
            insert.bind(":schemaVersion", schemaVersion);
            insert.bind(":revision", newRevision);
            insert.bind(":document", compact(document));
            insert.exec();
        }
        // Must come before the Saved result: if the commit throws, the caller gets Failed instead.
        transaction.commit();
        return {Status::Saved, DashboardWorkspaceRecord{schemaVersion, newRevision, document}};
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).message("DashboardWorkspaceRepository::save failed");
        return {Status::Failed, std::nullopt};
    }
}
