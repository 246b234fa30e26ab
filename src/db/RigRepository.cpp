#include "db/RigRepository.h"

#include <cstring>

#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "db/Rideduvez.h"
#include "db/RigDateTime.h"
#include "db/StoreTransaction.h"
#include "db/TimeUtils.h"
#include "foundation/StringFunctions.h"

namespace {

constexpr const char* kColumns =
    "SELECT id, name, scope_mode, selected_universes_json, created_at, updated_at, last_opened_at FROM rigs";

// The stored universe list: the compact text the repository writes ("[1,2,3]") is read directly; any
// other text goes through the JSON parser (which throws for text that is not JSON).
nlohmann::json universesFromText(const std::string& text) {
    nlohmann::json universes = nlohmann::json::array();
    std::size_t i = 0;
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        i = 1;
        const std::size_t end = text.size() - 1;
        while (i < end) {
            std::int64_t value = 0;
            std::size_t digits = 0;
            while (i < end && text[i] >= '0' && text[i] <= '9' && digits < 9) {
                value = value * 10 + (text[i] - '0');
                ++i;
                ++digits;
            }
            if (digits == 0 || (digits > 1 && text[i - digits] == '0')) break;
            universes.push_back(value);
            if (i == end) return universes;
            if (text[i] != ',' || i + 1 == end) break;
            ++i;
        }
        if (end == 1) return universes;
    }
    return nlohmann::json::parse(text);
}

nlohmann::json rowToRig(SQLite::Statement& row) {
    // Members assigned one by one: an initializer list would copy every text twice.
    nlohmann::json rig = nlohmann::json::object();
    rig["id"] = row.getColumn(0).getString();
    rig["name"] = row.getColumn(1).getString();
    rig["scopeMode"] = row.getColumn(2).getString();
    rig["selectedUniverses"] = universesFromText(row.getColumn(3).getString());
    rig["createdAt"] = row.getColumn(4).getString();
    rig["updatedAt"] = row.getColumn(5).getString();
    rig["lastOpenedAt"] = row.getColumn(6).getString();
    return rig;
}

std::string universesText(const std::vector<std::int32_t>& universes) {
    return nlohmann::json(universes).dump();
}

// The typed form of a database failure of create and update.
[[noreturn]] void throwMapped(const SQLite::Exception& e) {
    if (e.getExtendedErrorCode() == SQLITE_CONSTRAINT_UNIQUE && std::strstr(e.what(), "rigs.name") != nullptr) {
        throw RigRepositoryNameConflictError(e.what());
    }
    throw RigRepositoryError(e.what());
}

} // namespace

std::string RigRepository::generateUuidV4() {
    return StringFunctions::uuidToString(StringFunctions::randomUuidV4());
}

nlohmann::json RigRepository::list() const {
    std::lock_guard guard(mutex_);
    StoreLock lock = store_.lock();
    SQLite::Statement query(store_.database(),
                            std::string(kColumns) + " ORDER BY last_opened_at DESC, updated_at DESC, id ASC");
    nlohmann::json rigs = nlohmann::json::array();
    while (query.executeStep()) {
        rigs.push_back(rowToRig(query));
    }
    return rigs;
}

std::optional<nlohmann::json> RigRepository::loadLocked(const std::string& id) const {
    StoreLock lock = store_.lock();
    SQLite::Statement query(store_.database(), std::string(kColumns) + " WHERE id = :id");
    query.bind(":id", id);
    if (!query.executeStep()) {
        return std::nullopt;
    }
    return rowToRig(query);
}

std::optional<nlohmann::json> RigRepository::load(const std::string& id) const {
    std::lock_guard guard(mutex_);
    return loadLocked(id);
}

std::optional<nlohmann::json> RigRepository::create(const std::string& name, const std::string& scopeMode,
                                                    const std::vector<std::int32_t>& selectedUniverses) const {
    std::lock_guard guard(mutex_);
    const std::string id = generateUuidV4();
    try {
        StoreTransaction transaction(store_);
        SQLite::Database& database = transaction.database();
        const std::string now = TimeUtils::currentTimeStr();
        SQLite::Statement insert(database,
                                 "INSERT INTO rigs (id, name, scope_mode, selected_universes_json, created_at, "
                                 "updated_at) VALUES (:id, :name, :scopeMode, :selectedUniverses, :createdAt, "
                                 ":updatedAt)");
        insert.bind(":id", id);
        insert.bind(":name", name);
        insert.bind(":scopeMode", scopeMode);
        insert.bind(":selectedUniverses", universesText(selectedUniverses));
        insert.bind(":createdAt", now);
        insert.bind(":updatedAt", now);
        if (insert.exec() > 0) {
            ks::saveRigDateTime(database, id, ks::defaultRigDateTime());
        }
        transaction.commit();
    } catch (const SQLite::Exception& e) {
        throwMapped(e);
    }
    return loadLocked(id);
}

bool RigRepository::update(const std::string& id, const std::string& name, const std::string& scopeMode,
                           const std::vector<std::int32_t>& selectedUniverses) const {
    std::lock_guard guard(mutex_);
    try {
        StoreLock lock = store_.lock();
        SQLite::Statement update(store_.database(),
                                 "UPDATE rigs SET name = :name, scope_mode = :scopeMode, selected_universes_json = "
                                 ":selectedUniverses, updated_at = :updatedAt WHERE id = :id");
        update.bind(":name", name);
        update.bind(":scopeMode", scopeMode);
        update.bind(":selectedUniverses", universesText(selectedUniverses));
        update.bind(":updatedAt", TimeUtils::currentTimeStr());
        update.bind(":id", id);
        return update.exec() > 0;
    } catch (const SQLite::Exception& e) {
        throwMapped(e);
    }
}

bool RigRepository::remove(const std::string& id) const {
    std::lock_guard guard(mutex_);
    StoreLock lock = store_.lock();
    SQLite::Statement remove(store_.database(), "DELETE FROM rigs WHERE id = :id");
    remove.bind(":id", id);
    return remove.exec() > 0;
}

bool RigRepository::markOpened(const std::string& id, const std::string& openedAt) const {
    std::lock_guard guard(mutex_);
    StoreLock lock = store_.lock();
    SQLite::Statement update(store_.database(), "UPDATE rigs SET last_opened_at = :openedAt WHERE id = :id");
    update.bind(":openedAt", openedAt);
    update.bind(":id", id);
    return update.exec() > 0;
}
