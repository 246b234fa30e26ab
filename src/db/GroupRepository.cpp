/*
 * Reads and writes the rows of the table groups, scoped by rig, and turns them into JSON objects.
 * A load can be answered from one kept result, which holds the groups of a single rig together
 * with the connection's change count at the time of reading. The writing methods do not touch that
 * kept result: their statements move the change count, and the next load then sees a different
 * number and reads the rows again. Methods that access the store take its lock, or a
 * StoreTransaction, before the first statement.
 */
#include "db/GroupRepository.h"

#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/ConnectionChanges.h"
#include "db/Rideduvez.h"
#include "db/StoreTransaction.h"
#include "foundation/NXLogging.h"
#include "foundation/StringFunctions.h"

namespace {

std::string compactJson(const nlohmann::json& value) {
    // Strict mode throws on text that is not valid UTF-8. In updateGroup this happens before the
    // UPDATE is run, so the patch fails as a whole and the stored row keeps its old members.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

} // namespace

// The groups of the rig read last, with the connection's change count they were read at. Under the store
// lock.
struct GroupRepository::Kept {
    // False until the first complete read outside a transaction; the other members except rowReads
    // mean nothing before that.
    bool valid = false;
    std::int64_t changes = 0;
    std::string rigId;
    nlohmann::json groups;
    std::size_t rowReads = 0;
};

GroupRepository::GroupRepository(Rideduvez& store) : store_(store), kept_(std::make_unique<Kept>()) {}

GroupRepository::~GroupRepository() = default;

std::size_t GroupRepository::rowReads() const {
    // The counter is changed under the same lock by loadGroups, which is const but writes through
    // kept_.
    StoreLock lock = store_.lock();
    return kept_->rowReads;
}

nlohmann::json GroupRepository::loadGroups(const std::string& rigId) const {
    nlohmann::json groups = nlohmann::json::array();
    if (rigId.empty()) {
        return groups;
    }
    StoreLock lock = store_.lock();
    // Taken before the rows are read and under the same lock, so the number describes the state
    // the rows come from. It is empty while a transaction is open; the kept groups are then
    // neither used nor replaced, because a rollback could undo what was read.
    const std::optional<std::int64_t> readAt = ks::db::changesOutsideTransaction(store_.database());
    Kept& kept = *kept_;
    // One rig is kept at a time: loading A, B and A again reads the rows three times even if
    // nothing was written, while A, A, B reads them twice.
    if (readAt && kept.valid && kept.changes == *readAt && kept.rigId == rigId) {
        return kept.groups;
    }
    ++kept.rowReads;
    SQLite::Statement query(store_.database(), "SELECT id, name, deviceIds, color FROM groups WHERE rigId = :rigId");
    query.bind(":rigId", rigId);
    while (query.executeStep()) {
        nlohmann::json group = {
            {"id", query.getColumn(0).getString()},
            {"name", query.getColumn(1).getString()},
            {"deviceIds", nlohmann::json::parse(query.getColumn(2).getString())},
        };
        if (!query.getColumn(3).isNull()) {
            group["color"] = query.getColumn(3).getString();
        }
        groups.push_back(std::move(group));
    }
    // Reached after the last row was parsed. A deviceIds text that is not JSON throws earlier and
    // leaves the previously kept groups as they were, though the read is already counted.
    if (readAt) {
        kept.valid = true;
        kept.changes = *readAt;
        kept.rigId = rigId;
        kept.groups = groups;
    }
    return groups;
}

nlohmann::json GroupRepository::createGroup(const std::string& rigId, const std::string& name,
                                            const std::optional<std::string>& color) const {
    if (rigId.empty()) {
        NXLOG_WARNING().message("GroupRepository::createGroup ignored without an active Rig");
        return nullptr;
    }
    // An empty colour counts as none, so the column holds either NULL or a non-empty text, and the
    // returned object has no "color" in the first case.
    const bool hasColor = color && !color->empty();
    const std::string id = StringFunctions::generateRandomId();
    try {
        StoreLock lock = store_.lock();
        SQLite::Statement insert(store_.database(),
                                 "INSERT INTO groups (id, rigId, name, deviceIds, color) "
                                 "VALUES (:id, :rigId, :name, :deviceIds, :color)");
        insert.bind(":id", id);
        insert.bind(":rigId", rigId);
        insert.bind(":name", name);
        insert.bind(":deviceIds", "[]");
        if (hasColor) {
            insert.bind(":color", *color);
        } else {
            // Binding a name without a value stores NULL, which loadGroups reads as "no colour".
            insert.bind(":color");
        }
        insert.exec();
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).message("GroupRepository::createGroup failed");
        throw;
    }
    // Built from the values just inserted instead of being read back; it must keep the same shape
    // as the objects loadGroups makes.
    nlohmann::json group = {{"id", id}, {"name", name}, {"deviceIds", nlohmann::json::array()}};
    if (hasColor) {
        group["color"] = *color;
    }
    return group;
}

bool GroupRepository::updateGroup(const std::string& rigId, const std::string& groupId,
                                  const nlohmann::json& patch) const {
    if (rigId.empty()) {
        return false;
    }
    try {
        StoreTransaction transaction(store_);
        SQLite::Database& database = transaction.database();
        // Reading the current row inside the write transaction lets the patch start from what the
        // previous writer left. Members missing from the patch are written back with the values
        // read here.
        SQLite::Statement query(database, "SELECT name, deviceIds, color FROM groups WHERE id = :id AND rigId = :rigId");
        query.bind(":id", groupId);
        query.bind(":rigId", rigId);
        if (!query.executeStep()) {
            return false;
        }
        std::string name = query.getColumn(0).getString();
        std::string deviceIds = query.getColumn(1).getString();
        std::optional<std::string> color;
        if (!query.getColumn(2).isNull()) {
            color = query.getColumn(2).getString();
        }
        // Ends the read of the row before the same connection updates it; the values needed were
        // copied above.
        query.reset();

        if (patch.is_object()) {
            if (const auto it = patch.find("name"); it != patch.end()) {
                name = it->get<std::string>();
            }
            if (const auto it = patch.find("deviceIds"); it != patch.end()) {
                deviceIds = compactJson(*it);
            }
            if (const auto it = patch.find("color"); it != patch.end()) {
                // Null has to be tested first, since get<std::string>() throws on it. With a
                // stored colour "red", a patch without "color" keeps "red", while null and "" both
                // store NULL. A number throws and ends in the handler below, before the UPDATE.
                if (it->is_null()) {
                    color.reset();
                } else {
                    std::string text = it->get<std::string>();
                    color = text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
                }
            }
        }

        SQLite::Statement update(database,
                                 "UPDATE groups SET name = :name, deviceIds = :deviceIds, color = :color "
                                 "WHERE id = :id AND rigId = :rigId");
        update.bind(":name", name);
        update.bind(":deviceIds", deviceIds);
        if (color) {
            update.bind(":color", *color);
        } else {
            update.bind(":color");
        }
        update.bind(":id", groupId);
        update.bind(":rigId", rigId);
        update.exec();
        transaction.commit();
        return true;
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).message("GroupRepository::updateGroup failed");
        return false;
    }
}

bool GroupRepository::deleteGroup(const std::string& rigId, const std::string& groupId) const {
    if (rigId.empty()) {
        return false;
    }
    try {
        StoreLock lock = store_.lock();
        SQLite::Statement remove(store_.database(), "DELETE FROM groups WHERE id = :id AND rigId = :rigId");
        remove.bind(":id", groupId);
        remove.bind(":rigId", rigId);
        // exec() gives the number of deleted rows: 1 for a group of this rig, 0 for an unknown id
        // or a group of another rig. The second case returns false without a log entry.
        return remove.exec() > 0;
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).message("GroupRepository::deleteGroup failed");
        return false;
    }
}
