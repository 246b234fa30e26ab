/*
 * Reads and writes the rows of table rigs and hands them out as JSON. list(), load() and create()
 * build objects through rowToRig(), while listText() assembles its text from the column bytes and
 * must match list().dump() exactly, so a change to one path needs the same change in the other.
 * create() and remove() touch several tables and therefore run in a transaction; update() and
 * markOpened() are single statements under the store lock. Database errors of create(), update()
 * and remove() pass through throwMapped(); the reading methods and markOpened() let them out
 * unchanged.
 */
#include "db/RigRepository.h"

#include <cstring>

#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "db/ConnectionChanges.h"
#include "db/DatabaseResetRepository.h"
#include "db/Rideduvez.h"
#include "db/RigDateTime.h"
#include "db/SetState.h"
#include "db/StoreTransaction.h"
#include "db/TimeUtils.h"
#include "foundation/StringFunctions.h"

namespace {

// The column order is a contract: rowToRig() and the kMembers table in listText() address these
// columns by index 0 to 6.
constexpr const char* kRigColumns =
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
            // Nine digits at most, so the value cannot overflow. A tenth digit is left at text[i],
            // fails the comma test below and sends the whole text to the parser.
            while (i < end && text[i] >= '0' && text[i] <= '9' && digits < 9) {
                value = value * 10 + (text[i] - '0');
                ++i;
                ++digits;
            }
            // No digits (a minus sign, a space, an empty element) or a leading zero ends the
            // direct read. Whatever was collected so far is dropped, and the parser decides about
            // the full text: "[1, 2]" is accepted there, "[01]" throws.
            if (digits == 0 || (digits > 1 && text[i - digits] == '0')) break;
            universes.push_back(value);
            if (i == end) return universes;
            // A comma right before the closing bracket, as in "[1,]", is not JSON and is left for
            // the parser to refuse.
            if (text[i] != ',' || i + 1 == end) break;
            ++i;
        }
        // "[]" gives end == 1, so the loop never ran and the empty array is the answer.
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

// The stored list in the compact form dump() gives back unchanged: "[]" or decimal numbers without leading
// zeros (at most nine digits, as universesFromText reads them directly), separated by single commas.
bool isCompactUniverseText(std::string_view text) {
    if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
    if (text.size() == 2) return true;
    std::size_t i = 1;
    const std::size_t end = text.size() - 1;
    while (true) {
        const std::size_t start = i;
        while (i < end && text[i] >= '0' && text[i] <= '9') ++i;
        const std::size_t digits = i - start;
        // For "[10,7]" the runs are "10" and "7", and both pass. "[1,]" reaches this line with a
        // run of length 0 and "[01]" with a leading zero; both are refused, so listText() cannot
        // copy invalid JSON into its output.
        if (digits == 0 || digits > 9 || (digits > 1 && text[start] == '0')) return false;
        if (i == end) return true;
        if (text[i] != ',') return false;
        ++i;
    }
}

// Well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF), as dump() demands.
bool isUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t length;
        // The allowed range of the second byte; four lead bytes narrow it. After E0 a byte below
        // A0 would be an overlong form, after ED one above 9F a surrogate (ED A0 80 is U+D800),
        // after F0 one below 90 overlong, and after F4 one above 8F past U+10FFFF.
        unsigned char low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // Must come before p[1] is read: a sequence cut off at the end of the text would otherwise
        // be read past its end.
        if (static_cast<std::size_t>(end - p) < length) return false;
        if (p[1] < low || p[1] > high) return false;
        for (std::size_t k = 2; k < length; ++k)
            if (p[k] < 0x80 || p[k] > 0xBF) return false;
        p += length;
    }
    return true;
}

// A JSON string as dump() writes it without ensure_ascii: quote, backslash and control characters escaped,
// everything else as it is. False (nothing appended) for text that is not UTF-8.
bool appendJsonString(std::string& out, std::string_view text) {
    // Checked before the opening quote is written, so that on false the caller can append its own
    // replacement to an untouched out.
    if (!isUtf8(text)) return false;
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because with a signed char the bytes of multi-byte characters would be
        // negative and count as control characters below.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Plain stretches are copied in one piece. For a"b the quote at i = 1 flushes "a" and sets
        // run to 2, the escape follows, and the append after the loop adds "b".
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
    return true;
}

std::string_view textColumn(SQLite::Statement& row, int index) {
    // The blob is fetched before its size, the order SQLite asks for, and braces evaluate left to
    // right. The view points into SQLite's own buffer: it is valid only until the statement steps
    // again, is reset or is destroyed, so use it before the next executeStep().
    const SQLite::Column column = row.getColumn(index);
    return {static_cast<const char*>(column.getBlob()), static_cast<std::size_t>(column.getBytes())};
}

std::string universesText(const std::vector<std::int32_t>& universes) {
    return nlohmann::json(universes).dump();
}

// The typed form of a database failure of create and update.
[[noreturn]] void throwMapped(const SQLite::Exception& e) {
    // SQLite names the column in the message ("UNIQUE constraint failed: rigs.name"), which tells
    // a used name from a clash on another unique column. The two error types are siblings, so a
    // handler for RigRepositoryError does not catch a name conflict.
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
                            std::string(kRigColumns) + " ORDER BY last_opened_at DESC, updated_at DESC, id ASC");
    nlohmann::json rigs = nlohmann::json::array();
    while (query.executeStep()) {
        rigs.push_back(rowToRig(query));
    }
    return rigs;
}

std::string IRigRepository::listText() const { return list().dump(); }

std::string RigRepository::listText() const {
    std::lock_guard guard(mutex_);
    StoreLock lock = store_.lock();
    SQLite::Database& database = store_.database();
    // Taken before the rows are read. If another process commits in between, the text is stored
    // under the older key and the next call merely rebuilds it; a key taken afterwards could mark
    // outdated text as current.
    const ks::db::ConnectionChanges key = ks::db::connectionChanges(database);
    if (key == listKey_) return listText_;

    SQLite::Statement query(database, std::string(kRigColumns) + " ORDER BY last_opened_at DESC, updated_at DESC, id ASC");
    std::string out;
    out.reserve(listText_.size() + 64);
    out += '[';
    bool first = true;
    // Members in key order, as dump() writes a json object.
    static constexpr struct {
        const char* name;
        int column;
    } kMembers[] = {{"createdAt", 4}, {"id", 0},          {"lastOpenedAt", 6},      {"name", 1},
                    {"scopeMode", 2}, {"selectedUniverses", 3}, {"updatedAt", 5}};
    while (query.executeStep()) {
        out += first ? "{" : ",{";
        first = false;
        bool firstMember = true;
        for (const auto& member : kMembers) {
            if (!firstMember) out += ',';
            firstMember = false;
            out += '"';
            out += member.name;
            out += "\":";
            const std::string_view text = textColumn(query, member.column);
            // This column already holds JSON, so it goes in without quotes. "[1,2]" is copied as
            // it stands, while "[1, 2]" is parsed and dumped to lose its space, as list().dump()
            // would do.
            if (member.column == 3) {
                if (isCompactUniverseText(text))
                    out += text;
                else
                    out += universesFromText(std::string(text)).dump();
            } else if (!appendJsonString(out, text)) {
                // Not UTF-8: dump() throws its own error for it.
                out += nlohmann::json(std::string(text)).dump();
            }
        }
        out += '}';
    }
    out += ']';
    // Reached only once all rows are written out; an error while reading them leaves the previous
    // key and text paired.
    listKey_ = key;
    listText_ = out;
    return out;
}

// The caller must hold mutex_, which is not recursive: create() would deadlock if it called load()
// instead.
std::optional<nlohmann::json> RigRepository::loadLocked(const std::string& id) const {
    StoreLock lock = store_.lock();
    SQLite::Statement query(store_.database(), std::string(kRigColumns) + " WHERE id = :id");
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
        // One time for both stamps, so a new rig has createdAt equal to updatedAt.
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
    // Read back after the commit, so the caller gets the row as stored, including lastOpenedAt,
    // which the insert does not set.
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
        // SQLite counts matched rows even when the new values equal the old ones, so 0 means that
        // no rig has this id.
        return update.exec() > 0;
    } catch (const SQLite::Exception& e) {
        throwMapped(e);
    }
}

bool RigRepository::remove(const std::string& id) const {
    // Every route reaches a rig's data through its row: rows left behind could never be read, exported or
    // removed again, so they go with it, all or nothing. The webhook namespace goes too, and with it the
    // rig's destinations in the private alert store (its webhook pass drops namespaces no rig names).
    std::unique_lock setLock(ks::sets::setStateMutex());
    // Second in the lock order: set state mutex, mutex_, then the store. Taking them in another
    // order elsewhere could deadlock.
    std::lock_guard guard(mutex_);
    try {
        StoreTransaction transaction(store_);
        SQLite::Database& database = transaction.database();
        SQLite::Statement remove(database, "DELETE FROM rigs WHERE id = :id");
        remove.bind(":id", id);
        // An unknown id leaves before the commit and before other tables are touched.
        if (remove.exec() == 0) return false;
        ks::db::deleteRigRows(database, id, false);
        SQLite::Statement cloud(database, "DELETE FROM rig_cloud_sync WHERE rig_id = :id");
        cloud.bind(":id", id);
        cloud.exec();
        transaction.commit();
        return true;
    } catch (const SQLite::Exception& e) {
        throwMapped(e);
    }
}

bool RigRepository::markOpened(const std::string& id, const std::string& openedAt) const {
    std::lock_guard guard(mutex_);
    StoreLock lock = store_.lock();
    // This write also moves the connection's change count, so the next listText() rebuilds its
    // text with the new order.
    SQLite::Statement update(store_.database(), "UPDATE rigs SET last_opened_at = :openedAt WHERE id = :id");
    update.bind(":openedAt", openedAt);
    update.bind(":id", id);
    return update.exec() > 0;
}
