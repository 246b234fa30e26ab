/*
 * Stores network Sets as rows of network_sets, with the snapshot as JSON text and three side
 * tables for abbreviations, name adjustments and files. Writers take the set mutex, then the
 * store's lock or transaction, and what belongs together is committed together. A snapshot write
 * also derives source_hash and list_summary from the same JSON. Lists work from list_summary
 * without reading snapshots; when a row has no usable summary, the list starts again in a writing
 * transaction that computes and keeps it. Loads of a single Set parse the snapshot itself, unless
 * the caller recognises the stored text.
 */
#include "db/NetworkSetRepository.h"

#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/Rideduvez.h"
#include "db/SetNameFunctions.h"
#include "db/StoreTransaction.h"
#include "db/TimeUtils.h"
#include "foundation/NXLogging.h"
#include "foundation/StringFunctions.h"

namespace {

using SetLock = std::unique_lock<std::recursive_mutex>;

// Compared with std::string::size() after trimming, so the limit is in UTF-8 bytes: 127 two-byte
// letters (254 bytes) pass and 128 (256 bytes) are refused.
constexpr std::size_t kMaxNameBytes = 255;
// Counted in code points by codePoints(), so a letter followed by a separate combining accent
// already uses both.
constexpr std::size_t kMaxAbbreviationCharacters = 2;
// The column order is a contract: rowRecord reads indexes 0 to 5 and rowToSet reads the snapshot
// at index 6. The text ends after the table name so that the caller can append its own WHERE
// clause.
constexpr const char* kColumns =
    "SELECT id, name, created_at, updated_at, snapshot_version, completeness_state, snapshot_json FROM network_sets";

// Indent -1 puts the JSON on one line. The strict handler throws on text that is not valid UTF-8,
// so such a snapshot fails to be written instead of being stored with replaced characters.
std::string compactSetJson(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

// The snapshot's "sourceHash" for its own column (null when it has none, or one that is not text), so
// that the import's duplicate search never parses stored snapshots.
void bindSourceHash(SQLite::Statement& statement, const char* parameter, const nlohmann::json& snapshot) {
    // For a snapshot that is no object the iterator is set to end(), which leads to the null
    // branch below; bind() with the parameter name alone binds NULL.
    const auto hash = snapshot.is_object() ? snapshot.find("sourceHash") : snapshot.end();
    if (hash != snapshot.end() && hash->is_string()) {
        statement.bind(parameter, hash->get_ref<const std::string&>());
    } else {
        statement.bind(parameter);
    }
}

// Lets callers skip a side table that a database does not have. Preparing a statement against a
// missing table throws, so the question has to be asked before the statement is built.
bool tableExists(SQLite::Database& database, const char* table) {
    SQLite::Statement query(database, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    query.bind(1, table);
    return query.executeStep();
}

// "members" decides as soon as the key exists, whatever its value: {"members": null, "devices":
// {"a": {}}} gives 0, not 1. "devices" counts only as an object, so an array there gives 0.
// SummaryReader::read must keep the same precedence, or a list would show another count than a
// loaded Set.
std::size_t savedDeviceCount(const nlohmann::json& snapshot) {
    if (const auto members = snapshot.find("members"); members != snapshot.end()) {
        // Like the JSON library's size(): null 0, object and array their element count, any scalar 1.
        return members->size();
    }
    if (const auto devices = snapshot.find("devices"); devices != snapshot.end() && devices->is_object()) {
        return devices->size();
    }
    return 0;
}

// The members of a set record that a list shows, taken from its parsed snapshot.
struct SnapshotSummary {
    std::size_t savedDeviceCount = 0;
    // Empty means that the snapshot has no "origin" key, which addSummary turns into "capture". A
    // present origin is kept whatever its type, so that one that is no text, null included, raises
    // an error there instead of passing for a missing one.
    std::optional<nlohmann::json> origin;
    nlohmann::json selectedUniverseKeys = nlohmann::json::array();
};

SnapshotSummary summaryOf(const nlohmann::json& snapshot) {
    if (!snapshot.is_object()) {
        throw std::runtime_error("Stored set snapshot is not a JSON object");
    }
    SnapshotSummary summary;
    summary.savedDeviceCount = savedDeviceCount(snapshot);
    if (const auto origin = snapshot.find("origin"); origin != snapshot.end()) {
        summary.origin = *origin;
    }
    if (const auto universes = snapshot.find("selectedUniverseKeys");
        universes != snapshot.end() && universes->is_array()) {
        summary.selectedUniverseKeys = *universes;
    }
    return summary;
}

// The same summary read from the stored text without building the snapshot: a list of many large Sets
// would otherwise parse every device only to count them. The whole text still goes through the JSON
// library's parser, so malformed text raises the same errors; duplicate keys resolve as the parser's
// objects do (the last value wins, a repeated member key counts once).
class SummaryReader {
public:
    using json = nlohmann::json;

    // Use a new reader for each text: the depth, the counts and the captured values are not reset
    // here. The two flags ask for the whole input to be consumed and for comments to be refused.
    // The check for an object comes after the parse, so malformed text raises the parser's error
    // first.
    SnapshotSummary read(std::string_view text) {
        json::sax_parse(text.data(), text.data() + text.size(), this, nlohmann::json::input_format_t::json, true,
                        false);
        if (!topIsObject_) {
            throw std::runtime_error("Stored set snapshot is not a JSON object");
        }
        SnapshotSummary summary;
        if (members_.present) {
            summary.savedDeviceCount = members_.size();
        } else if (devices_.present && devices_.kind == Kind::Object) {
            summary.savedDeviceCount = devices_.size();
        }
        summary.origin = std::move(origin_);
        if (universes_.is_array()) {
            summary.selectedUniverseKeys = std::move(universes_);
        }
        return summary;
    }

    // SAX events.
    bool null() { return scalar(Kind::Null, [&](auto& dom) { return dom.null(); }); }
    bool boolean(bool value) { return scalar(Kind::Scalar, [&](auto& dom) { return dom.boolean(value); }); }
    bool number_integer(json::number_integer_t value) {
        return scalar(Kind::Scalar, [&](auto& dom) { return dom.number_integer(value); });
    }
    bool number_unsigned(json::number_unsigned_t value) {
        return scalar(Kind::Scalar, [&](auto& dom) { return dom.number_unsigned(value); });
    }
    bool number_float(json::number_float_t value, const json::string_t& text) {
        return scalar(Kind::Scalar, [&](auto& dom) { return dom.number_float(value, text); });
    }
    bool string(json::string_t& value) { return scalar(Kind::Scalar, [&](auto& dom) { return dom.string(value); }); }
    bool binary(json::binary_t& value) { return scalar(Kind::Scalar, [&](auto& dom) { return dom.binary(value); }); }
    bool start_object(std::size_t count) { return open(Kind::Object, [&](auto& dom) { return dom.start_object(count); }); }
    bool start_array(std::size_t count) { return open(Kind::Array, [&](auto& dom) { return dom.start_array(count); }); }
    bool end_object() { return close([](auto& dom) { return dom.end_object(); }); }
    bool end_array() { return close([](auto& dom) { return dom.end_array(); }); }
    // Inside a captured value the key belongs to the copy being built. Otherwise a key at depth 1
    // selects the field that the next value fills, and a key at depth 2 is an element of a
    // "members" or "devices" object. Deeper keys are ignored.
    bool key(json::string_t& name) {
        if (capture_) {
            return capture_->key(name);
        }
        if (depth_ == 1) {
            field_ = name == "members" ? Field::Members
                     : name == "devices" ? Field::Devices
                     : name == "origin" ? Field::Origin
                     : name == "selectedUniverseKeys" ? Field::Universes
                                                      : Field::Other;
        } else if (depth_ == 2 && counted_ != nullptr) {
            // A set rather than a counter, because a parsed object holds a repeated key once:
            // {"a": 1, "a": 2} counts as 1.
            counted_->keys.insert(name);
        }
        return true;
    }
    // A template, so that the error is thrown with the type the parser passed in. Taking the
    // library's base exception class instead would slice it, and handlers for the specific error
    // would no longer match.
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        throw error;
    }

private:
    enum class Kind { Scalar, Null, Object, Array };
    enum class Field { Other, Members, Devices, Origin, Universes };

    // What the element count of a member would be in the parsed snapshot.
    struct Counted {
        bool present = false;
        Kind kind = Kind::Null;
        std::size_t elements = 0;
        std::set<std::string> keys;

        std::size_t size() const {
            switch (kind) {
            case Kind::Null: return 0;
            case Kind::Scalar: return 1;
            case Kind::Object: return keys.size();
            case Kind::Array: return elements;
            }
            return 0;
        }
        // Clears what an earlier value of the same key left behind. With "members": [1, 2]
        // followed by "members": {"a": 1}, the count ends as 1, the size of the last value.
        void begin(Kind valueKind) {
            present = true;
            kind = valueKind;
            elements = 0;
            keys.clear();
        }
    };

    Counted* countedFor(Field field) {
        return field == Field::Members ? &members_ : field == Field::Devices ? &devices_ : nullptr;
    }

    // A value starting at the top level's member (depth 1): counted or captured as a whole.
    template <class Event>
    bool beginMember(Kind kind, Event&& event) {
        // The event that starts the value is part of it, so it is replayed into the capture right
        // after that is created. A scalar ends with this one event and the capture is dropped at
        // once; an object or array keeps it until close() returns to the depth noted here.
        if (Counted* counted = countedFor(field_)) {
            counted->begin(kind);
        } else if (field_ == Field::Origin || field_ == Field::Universes) {
            json& target = field_ == Field::Origin ? origin_.emplace() : universes_;
            // Drops the value of an earlier duplicate key, so that "selectedUniverseKeys" given
            // twice keeps its last value only.
            target = json();
            capture_.emplace(target, true);
            captureDepth_ = depth_;
            const bool ok = event(*capture_);
            if (kind != Kind::Object && kind != Kind::Array) {
                capture_.reset();
            }
            return ok;
        }
        return true;
    }

    template <class Event>
    bool scalar(Kind kind, Event&& event) {
        if (capture_) {
            return event(*capture_);
        }
        if (depth_ == 1) {
            return beginMember(kind, event);
        }
        // A scalar directly inside the "members" or "devices" array is one element. Elements of an
        // object are counted by their keys, and values at depth 3 or more belong to an element
        // already counted.
        if (depth_ == 2 && counted_ != nullptr && counted_->kind == Kind::Array) {
            ++counted_->elements;
        }
        return true;
    }

    // Starts an object or array and raises the depth after handling it, so the checks see the
    // depth outside the new container. For {"members": [{"x": 1}, 5]}, the array begins the count
    // at depth 1, the inner object adds one at depth 2, "x" and its value lie at depth 3 and are
    // ignored, and 5 adds the second: 2 elements.
    template <class Event>
    bool open(Kind kind, Event&& event) {
        if (capture_) {
            ++depth_;
            return event(*capture_);
        }
        if (depth_ == 0) {
            topIsObject_ = kind == Kind::Object;
        } else if (depth_ == 1) {
            // Null for every other member, so that keys and elements inside "origin" or an
            // unrelated object are not counted.
            counted_ = countedFor(field_);
            beginMember(kind, event);
        } else if (depth_ == 2 && counted_ != nullptr && counted_->kind == Kind::Array) {
            ++counted_->elements;
        }
        ++depth_;
        return true;
    }

    template <class Event>
    bool close(Event&& event) {
        // Lowered first, so that the comparison below sees the depth outside the value that ends.
        // For "origin": {"a": {"b": 1}} the depth goes 1, 2, 3, 2, 1, and the capture ends at the
        // last step, not at the inner object.
        --depth_;
        if (capture_) {
            const bool ok = event(*capture_);
            if (depth_ == captureDepth_) {
                capture_.reset();
            }
            return ok;
        }
        if (depth_ == 1) {
            counted_ = nullptr;
        }
        return true;
    }

    std::size_t depth_ = 0;
    bool topIsObject_ = false;
    Field field_ = Field::Other;
    Counted members_;
    Counted devices_;
    // Set only while the parser is inside an object or array that is the value of "members" or
    // "devices"; it points into this reader.
    Counted* counted_ = nullptr;
    std::optional<json> origin_;
    json universes_;
    // Builds the copy of "origin" or "selectedUniverseKeys" through a reference to origin_ or
    // universes_, so neither may be replaced or moved while this is engaged. The class lives in
    // the JSON library's detail namespace, which is not public API: check it when the library is
    // upgraded.
    std::optional<nlohmann::detail::json_sax_dom_parser<json>> capture_;
    std::size_t captureDepth_ = 0;
};

// The members of a set record that its row holds itself.
nlohmann::json rowRecord(SQLite::Statement& row, const std::string& rigId) {
    // Reads columns by position, so each query passed here must select id, name, created_at,
    // updated_at, snapshot_version and completeness_state first and in this order. The rig id is
    // not selected; it comes from the caller, whose WHERE clause has already matched it.
    return {
        {"id", row.getColumn(0).getString()},
        {"name", row.getColumn(1).getString()},
        {"createdAt", row.getColumn(2).getString()},
        {"updatedAt", row.getColumn(3).getString()},
        {"snapshotVersion", row.getColumn(4).getInt64()},
        {"completenessState", row.getColumn(5).getString()},
        {"rigId", rigId},
    };
}

void addSummary(nlohmann::json& record, const SnapshotSummary& summary) {
    record["savedDeviceCount"] = summary.savedDeviceCount;
    // get<std::string>() throws the library's type error for an origin that is no text. That error
    // is how such a snapshot fails both a list and a load, and what bindListSummary turns into a
    // NULL summary.
    record["origin"] = summary.origin ? summary.origin->get<std::string>() : std::string("capture");
    record["selectedUniverseKeys"] = summary.selectedUniverseKeys;
}

nlohmann::json setRecord(SQLite::Statement& row, const std::string& rigId, const SnapshotSummary& summary) {
    nlohmann::json record = rowRecord(row, rigId);
    addSummary(record, summary);
    return record;
}

// A row with its snapshot; `snapshotText` keeps the stored text when asked for. With `isKnown` accepting
// the text, the row's own members only.
nlohmann::json rowToSet(SQLite::Statement& row, const std::string& rigId, std::string* snapshotText,
                        const std::function<bool(std::string_view)>* isKnown = nullptr) {
    if (isKnown != nullptr) {
        const SQLite::Column column = row.getColumn(6);
        // The text first: SQLite gives its length in bytes only after converting the value.
        const char* stored = column.getText();
        const auto length = static_cast<std::size_t>(column.getBytes());
        // The view points into memory that SQLite owns and that ends when the statement is stepped
        // or reset, so the callback must compare it on the spot and not keep it. On a match
        // nothing is parsed: the result has no "snapshot", count, origin or universe keys, and
        // `snapshotText` is left as it was.
        if ((*isKnown)(std::string_view(stored, length))) {
            return rowRecord(row, rigId);
        }
    }
    std::string text = row.getColumn(6).getString();
    // Parses with exceptions on and comments refused, so a damaged snapshot throws here. The text
    // is handed to the caller only after the parse and the summary have succeeded.
    nlohmann::json snapshot = nlohmann::json::parse(text, nullptr, true, false);
    nlohmann::json set = setRecord(row, rigId, summaryOf(snapshot));
    set["snapshot"] = std::move(snapshot);
    if (snapshotText != nullptr) {
        *snapshotText = std::move(text);
    }
    return set;
}

// Adds the member only when a row exists; a Set without an abbreviation has no "abbreviation" key
// rather than an empty one. The caller passes in whether the table exists.
void addAbbreviation(SQLite::Database& database, bool tablePresent, nlohmann::json& set) {
    if (!tablePresent) {
        return;
    }
    SQLite::Statement query(database, "SELECT abbreviation FROM network_set_abbreviations WHERE set_id=?");
    query.bind(1, set["id"].get<std::string>());
    if (query.executeStep()) {
        set["abbreviation"] = query.getColumn(0).getString();
    }
}

// What a list shows of a snapshot, as the column list_summary keeps it: compact JSON of "origin",
// "savedDeviceCount" and "selectedUniverseKeys". Throws what a list of the snapshot throws (an origin that
// is no text).
std::string listSummaryText(const SnapshotSummary& summary) {
    nlohmann::json record = nlohmann::json::object();
    addSummary(record, summary);
    return compactSetJson(record);
}

// The stored summary's members, or none when the text is not one listSummaryText writes (the column was
// emptied by a snapshot write, or written by someone else): the list then reads the snapshot.
std::optional<nlohmann::json> storedSummary(std::string_view text) {
    // Parsing without exceptions gives a discarded value for malformed or empty text. That value
    // is no object, so the check below rejects it like any other foreign content.
    nlohmann::json summary = nlohmann::json::parse(text, nullptr, false);
    if (!summary.is_object() || summary.size() != 3) {
        return std::nullopt;
    }
    const auto count = summary.find("savedDeviceCount");
    const auto origin = summary.find("origin");
    const auto universes = summary.find("selectedUniverseKeys");
    // The types are the ones listSummaryText writes. The parser reads a whole number without a
    // sign as unsigned, so a count of -1 or 2.5 is rejected and the summary is computed anew from
    // the snapshot.
    if (count == summary.end() || !count->is_number_unsigned() || origin == summary.end() || !origin->is_string() ||
        universes == summary.end() || !universes->is_array()) {
        return std::nullopt;
    }
    return summary;
}

// Binds the list summary of a snapshot being written; a snapshot a list cannot summarise (not an object,
// an origin that is no text) gets none, so that the list reads it and raises its error.
void bindListSummary(SQLite::Statement& statement, const char* parameter, const nlohmann::json& snapshot) {
    // Two handlers are needed because the JSON library's exceptions do not derive from
    // std::runtime_error, which summaryOf throws for a snapshot that is no object. Either way the
    // snapshot itself can still be written.
    try {
        statement.bind(parameter, listSummaryText(summaryOf(snapshot)));
    } catch (const nlohmann::json::exception&) {
        statement.bind(parameter);
    } catch (const std::runtime_error&) {
        statement.bind(parameter);
    }
}

// Writes a Set's snapshot with the columns that follow from it (source_hash, list_summary) and the row's
// own members; false when the Set is not in the rig. The snapshot's write empties list_summary (the
// trigger of migration 0007), so the summary is written by a statement of its own after it.
bool writeSnapshot(SQLite::Database& database, const std::string& rigId, const std::string& setId,
                   std::int32_t snapshotVersion, const std::string& completenessState, const nlohmann::json& snapshot) {
    // Opens no transaction; the callers do, so that the snapshot and its summary are committed
    // together or not at all.
    SQLite::Statement update(database,
                             "UPDATE network_sets SET updated_at = :updatedAt, snapshot_version = :snapshotVersion, "
                             "completeness_state = :completenessState, snapshot_json = :snapshot, "
                             "source_hash = :sourceHash WHERE id = :id AND rigId = :rigId");
    update.bind(":updatedAt", TimeUtils::currentTimeStr());
    update.bind(":snapshotVersion", snapshotVersion);
    update.bind(":completenessState", completenessState);
    update.bind(":snapshot", compactSetJson(snapshot));
    bindSourceHash(update, ":sourceHash", snapshot);
    update.bind(":id", setId);
    update.bind(":rigId", rigId);
    if (update.exec() == 0) {
        return false;
    }
    // Needs no rig in its condition: the update above has just matched this id in the rig, within
    // the same transaction. Placed before that update, the summary would be emptied again.
    SQLite::Statement summary(database, "UPDATE network_sets SET list_summary = :summary WHERE id = :id");
    bindListSummary(summary, ":summary", snapshot);
    summary.bind(":id", setId);
    summary.exec();
    return true;
}

// A listed row: the set record with its side members, and its stored summary text when it has one.
struct ListedRow {
    nlohmann::json set;
    // Kept as raw text so that listSets can parse it after its transaction has ended. Empty stands
    // for a NULL column.
    std::optional<std::string> summary;
};

// The rig's rows in list order (most recently changed first, ties by id), read from their own columns:
// no snapshot text is read. Call with the store lock held.
std::vector<ListedRow> listedRows(SQLite::Database& database, const std::string& rigId) {
    const bool abbreviations = tableExists(database, "network_set_abbreviations");
    const bool adjustments = tableExists(database, "network_set_name_adjustments");
    // The first six columns follow rowRecord's order, but index 6 is list_summary here and not the
    // snapshot, so these rows must not go to rowToSet.
    SQLite::Statement query(database,
                            "SELECT id, name, created_at, updated_at, snapshot_version, completeness_state, "
                            "list_summary FROM network_sets WHERE rigId = :rigId ORDER BY updated_at DESC, id ASC");
    query.bind(":rigId", rigId);
    std::optional<SQLite::Statement> previous;
    if (adjustments) {
        // Prepared once and run again for each row. "previousName" is set only while the
        // adjustment is unacknowledged, so acknowledging it removes the member from the next list.
        previous.emplace(database,
                         "SELECT original_name FROM network_set_name_adjustments WHERE set_id=? AND acknowledged=0");
    }
    std::optional<SQLite::Statement> abbreviation;
    if (abbreviations) {
        abbreviation.emplace(database, "SELECT abbreviation FROM network_set_abbreviations WHERE set_id=?");
    }
    std::vector<ListedRow> rows;
    while (query.executeStep()) {
        ListedRow row{rowRecord(query, rigId), std::nullopt};
        if (!query.getColumn(6).isNull()) {
            row.summary = query.getColumn(6).getString();
        }
        const std::string id = query.getColumn(0).getString();
        if (previous) {
            // SQLite refuses to bind a statement that has been stepped until it is reset, so the
            // reset must come before the bind on each turn. The same holds for the abbreviation
            // below.
            previous->reset();
            previous->bind(1, id);
            if (previous->executeStep()) {
                row.set["previousName"] = previous->getColumn(0).getString();
            }
        }
        if (abbreviation) {
            abbreviation->reset();
            abbreviation->bind(1, id);
            if (abbreviation->executeStep()) {
                row.set["abbreviation"] = abbreviation->getColumn(0).getString();
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::size_t codePoints(const std::string& text) {
    std::size_t count = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Skips UTF-8 continuation bytes (0x80 to 0xBF) and counts the byte that starts each
        // character: a two-byte letter such as C3 A9 counts as 1, as does a plain ASCII letter.
        if (byte < 0x80 || byte > 0xBF) {
            ++count;
        }
    }
    return count;
}

} // namespace

// Returns the trimmed name, which is what callers must store. Throws std::invalid_argument for an
// empty or too long name and NetworkSetConflictError for one in use. The callers hold the set
// mutex from this check through the write, so that another writer using that mutex cannot take the
// name in between.
std::string NetworkSetRepository::checkedName(const std::string& rigId, const std::string& name,
                                              const std::string& excludedId) const {
    std::string trimmed = ks::sets::trimName(name);
    if (trimmed.empty() || trimmed.size() > kMaxNameBytes) {
        throw std::invalid_argument("Enter a Set name of up to 255 characters.");
    }
    // Names are compared by the key that korv_set_name_key gives, not byte by byte, so the
    // function must be registered on this connection. The excluded id lets renameSet match its own
    // row: a Set may keep its name or change it to another with the same key.
    SQLite::Statement query(store_.database(),
                            "SELECT name FROM network_sets WHERE rigId=? AND korv_set_name_key(name)=korv_set_name_key(?) "
                            "AND id!=?");
    query.bind(1, rigId);
    query.bind(2, trimmed);
    query.bind(3, excludedId);
    if (query.executeStep()) {
        // Quotes the name as the other Set stores it, which may be spelled differently from the
        // one asked for.
        throw ks::sets::NetworkSetConflictError("A set named '" + query.getColumn(0).getString() +
                                                "' already exists in this Rig. Choose another name.");
    }
    return trimmed;
}

nlohmann::json NetworkSetRepository::listSets(const std::string& rigId) const {
    // A read takes no set lock: its one read transaction sees the rig's Sets as one write left them, and
    // it reads the rows' own columns only (no snapshot), so the store lock is held for the rows alone
    // and lists keep neither the set writers nor the store waiting.
    std::vector<ListedRow> rows;
    {
        StoreTransaction transaction(store_, StoreTransaction::Mode::Read);
        rows = listedRows(transaction.database(), rigId);
        transaction.commit();
    }
    // From here on the rows are private copies, so parsing the summaries does not hold up the
    // store.
    nlohmann::json sets = nlohmann::json::array();
    for (ListedRow& row : rows) {
        std::optional<nlohmann::json> summary = row.summary ? storedSummary(*row.summary) : std::nullopt;
        if (!summary) {
            // One unusable summary discards the list built so far, because the summary has to be
            // written and this read transaction has ended. The other method reads the rows again,
            // so its answer comes from one transaction instead of mixing two states.
            return listFillingSummaries(rigId);
        }
        row.set.update(*summary);
        sets.push_back(std::move(row.set));
    }
    return sets;
}

// Uses the store's default transaction mode, not the read mode of listSets, because it writes.
// Summaries that are still usable are kept as they are. A snapshot that cannot be summarised
// throws before the commit, so the whole list fails rather than leaving out one Set.
nlohmann::json NetworkSetRepository::listFillingSummaries(const std::string& rigId) const {
    StoreTransaction transaction(store_);
    SQLite::Database& database = transaction.database();
    std::vector<ListedRow> rows = listedRows(database, rigId);
    SQLite::Statement text(database, "SELECT snapshot_json FROM network_sets WHERE id=?");
    // Leaves updated_at alone: filling in a summary is no change to the Set and must not move it
    // up in the list.
    SQLite::Statement keep(database, "UPDATE network_sets SET list_summary=? WHERE id=?");
    nlohmann::json sets = nlohmann::json::array();
    for (ListedRow& row : rows) {
        std::optional<nlohmann::json> summary = row.summary ? storedSummary(*row.summary) : std::nullopt;
        if (!summary) {
            // A reference into row.set, so the row may be moved into the result only after the
            // last use of the id below.
            const std::string& id = row.set["id"].get_ref<const std::string&>();
            text.reset();
            text.bind(1, id);
            if (!text.executeStep()) {
                throw std::logic_error("A listed Set left its own transaction");
            }
            const SQLite::Column column = text.getColumn(0);
            // The text first: SQLite gives its length in bytes only after converting the value.
            const char* stored = column.getText();
            const auto length = static_cast<std::size_t>(column.getBytes());
            // The text belongs to the `text` statement and stays valid until that is reset in the
            // next turn, so the reader can work on it without a copy.
            const std::string summaryText = listSummaryText(SummaryReader().read(std::string_view(stored, length)));
            // Parsed back from the text being stored, so this list gives the same members as later
            // lists that read the column.
            summary = nlohmann::json::parse(summaryText);
            keep.reset();
            keep.bind(1, summaryText);
            keep.bind(2, id);
            keep.exec();
        }
        row.set.update(*summary);
        sets.push_back(std::move(row.set));
    }
    transaction.commit();
    return sets;
}

std::optional<nlohmann::json> INetworkSetRepository::loadSetWithText(const std::string& rigId,
                                                                      const std::string& setId,
                                                                      std::string& snapshotText) const {
    // This default cannot supply the stored text, so it clears the argument: an empty text tells
    // the caller that there is nothing to compare later.
    snapshotText.clear();
    return loadSet(rigId, setId);
}

std::optional<nlohmann::json> INetworkSetRepository::loadSetUnlessKnown(
    const std::string& rigId, const std::string& setId, std::string& snapshotText,
    const std::function<bool(std::string_view)>&) const {
    // This default does not ask the predicate and loads the full Set, so a caller must be ready
    // for a complete result even for a text it knows.
    return loadSetWithText(rigId, setId, snapshotText);
}

// The three loads lead to loadSetUnlessKnown, the reverse of the interface's defaults, where the
// text variants lead back to loadSet. Override them together: with the default loadSetWithText in
// place, it and this method would call each other without end.
std::optional<nlohmann::json> NetworkSetRepository::loadSet(const std::string& rigId, const std::string& setId) const {
    std::string unused;
    return loadSetWithText(rigId, setId, unused);
}

std::optional<nlohmann::json> NetworkSetRepository::loadSetWithText(const std::string& rigId, const std::string& setId,
                                                                    std::string& snapshotText) const {
    return loadSetUnlessKnown(rigId, setId, snapshotText, nullptr);
}

std::optional<nlohmann::json> NetworkSetRepository::loadSetUnlessKnown(
    const std::string& rigId, const std::string& setId, std::string& snapshotText,
    const std::function<bool(std::string_view)>& isKnown) const {
    // Cleared before anything can fail, so it is empty when the Set is not found, when its text is
    // already known and when an error is thrown.
    snapshotText.clear();
    // The set mutex comes before the store lock, as in the writers below. Taking them in the
    // opposite order could deadlock with a writer on another thread.
    SetLock setLock(ks::sets::setStateMutex());
    try {
        StoreLock lock = store_.lock();
        SQLite::Database& database = store_.database();
        SQLite::Statement query(database, std::string(kColumns) + " WHERE id = :id AND rigId = :rigId");
        query.bind(":id", setId);
        query.bind(":rigId", rigId);
        if (!query.executeStep()) {
            // Not found is an empty result and is not logged, whereas a database or JSON error is
            // logged and thrown again, so callers can tell the two apart.
            return std::nullopt;
        }
        // An empty function, which loadSetWithText passes as nullptr, becomes a null pointer here,
        // so rowToSet does not call it and parses the snapshot.
        nlohmann::json set = rowToSet(query, rigId, &snapshotText, isKnown ? &isKnown : nullptr);
        addAbbreviation(database, tableExists(database, "network_set_abbreviations"), set);
        return set;
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).kv("setId", setId).message("NetworkSetRepository::loadSet failed");
        throw;
    }
}

std::optional<nlohmann::json> NetworkSetRepository::createSet(const std::string& rigId, const std::string& name,
                                                              std::int32_t snapshotVersion,
                                                              const std::string& completenessState,
                                                              const nlohmann::json& snapshot) const {
    // Held until the new Set has been read back. loadSet locks the same mutex again on this
    // thread, which works because it is recursive.
    SetLock setLock(ks::sets::setStateMutex());
    StoreTransaction transaction(store_);
    // Runs inside the transaction that inserts the row. There is no try block in this method, so a
    // bad or taken name reaches the caller as its own exception, as do database errors.
    const std::string storedName = checkedName(rigId, name, "");
    const std::string id = StringFunctions::generateRandomId();
    const std::string now = TimeUtils::currentTimeStr();
    SQLite::Statement insert(transaction.database(),
                             "INSERT INTO network_sets (id, name, created_at, updated_at, snapshot_version, "
                             "completeness_state, snapshot_json, rigId, source_hash, list_summary) VALUES (:id, :name, "
                             ":createdAt, :updatedAt, :snapshotVersion, :completenessState, :snapshot, :rigId, "
                             ":sourceHash, :listSummary)");
    insert.bind(":id", id);
    insert.bind(":name", storedName);
    insert.bind(":createdAt", now);
    insert.bind(":updatedAt", now);
    insert.bind(":snapshotVersion", snapshotVersion);
    insert.bind(":completenessState", completenessState);
    insert.bind(":snapshot", compactSetJson(snapshot));
    insert.bind(":rigId", rigId);
    bindSourceHash(insert, ":sourceHash", snapshot);
    // An insert can carry the summary in the same statement, unlike the update in writeSnapshot,
    // which needs a second one.
    bindListSummary(insert, ":listSummary", snapshot);
    insert.exec();
    transaction.commit();
    // Reads the committed row back, so the caller gets the same form as from any other load,
    // including the trimmed name.
    return loadSet(rigId, id);
}

bool NetworkSetRepository::replaceSnapshot(const std::string& rigId, const std::string& setId,
                                           std::int32_t snapshotVersion, const std::string& completenessState,
                                           const nlohmann::json& snapshot) const {
    SetLock setLock(ks::sets::setStateMutex());
    try {
        StoreTransaction transaction(store_);
        if (!writeSnapshot(transaction.database(), rigId, setId, snapshotVersion, completenessState, snapshot)) {
            // Returns without a commit. False also stands for a failure, but only a failure is
            // logged.
            return false;
        }
        transaction.commit();
        return true;
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).kv("setId", setId).message("NetworkSetRepository::replaceSnapshot failed");
        return false;
    }
}

bool INetworkSetRepository::replaceSnapshotAndFiles(const std::string& rigId, const std::string& setId,
                                                    std::int32_t snapshotVersion, const std::string& completenessState,
                                                    const nlohmann::json& snapshot,
                                                    const std::set<std::string>&) const {
    // This default ignores the files to keep and removes none.
    return replaceSnapshot(rigId, setId, snapshotVersion, completenessState, snapshot);
}

bool NetworkSetRepository::replaceSnapshotAndFiles(const std::string& rigId, const std::string& setId,
                                                   std::int32_t snapshotVersion, const std::string& completenessState,
                                                   const nlohmann::json& snapshot,
                                                   const std::set<std::string>& keptFiles) const {
    SetLock setLock(ks::sets::setStateMutex());
    try {
        StoreTransaction transaction(store_);
        SQLite::Database& database = transaction.database();
        // The snapshot and the removal of files share one transaction, so a failed delete also
        // leaves the old snapshot in place.
        if (!writeSnapshot(database, rigId, setId, snapshotVersion, completenessState, snapshot)) {
            return false;
        }
        if (tableExists(database, "network_set_assets")) {
            // The names are gathered first and deleted afterwards, so that the query does not run
            // over a table that changes beneath it. With a.gdtf, b.gdtf and source.mvr stored and
            // {a.gdtf} to keep, only b.gdtf goes; an empty set to keep drops everything but
            // source.mvr, which the query leaves out.
            std::vector<std::string> dropped;
            SQLite::Statement files(database,
                                    "SELECT name FROM network_set_assets WHERE rigId=? AND set_id=? AND name!='source.mvr'");
            files.bind(1, rigId);
            files.bind(2, setId);
            while (files.executeStep()) {
                std::string name = files.getColumn(0).getString();
                if (!keptFiles.contains(name)) {
                    dropped.push_back(std::move(name));
                }
            }
            for (const std::string& name : dropped) {
                SQLite::Statement remove(database, "DELETE FROM network_set_assets WHERE rigId=? AND set_id=? AND name=?");
                remove.bind(1, rigId);
                remove.bind(2, setId);
                remove.bind(3, name);
                remove.exec();
            }
        }
        transaction.commit();
        return true;
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).kv("setId", setId).message("NetworkSetRepository::replaceSnapshot failed");
        return false;
    }
}

bool NetworkSetRepository::renameSet(const std::string& rigId, const std::string& setId,
                                     const std::string& name) const {
    SetLock setLock(ks::sets::setStateMutex());
    StoreLock lock = store_.lock();
    // Outside the try block on purpose of the result: a bad or taken name is thrown to the caller,
    // while an error of the update below is logged and answers false. The store lock is already
    // held, so check and update run under one lock.
    const std::string storedName = checkedName(rigId, name, setId);
    try {
        SQLite::Statement update(store_.database(),
                                 "UPDATE network_sets SET name = :name, updated_at = :updatedAt WHERE id = :id AND "
                                 "rigId = :rigId");
        update.bind(":name", storedName);
        update.bind(":updatedAt", TimeUtils::currentTimeStr());
        update.bind(":id", setId);
        update.bind(":rigId", rigId);
        // One statement needs no explicit transaction. No changed row means that the rig has no
        // such Set; a successful rename also sets updated_at, which moves the Set to the front of
        // the list.
        return update.exec() > 0;
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).kv("setId", setId).message("NetworkSetRepository::renameSet failed");
        return false;
    }
}

void checkSetAbbreviation(const std::string& abbreviation) {
    // Counts after trimming, so spaces at the ends do not use up the limit. An empty abbreviation
    // passes; setAbbreviation takes it as a removal.
    if (codePoints(ks::sets::trimName(abbreviation)) > kMaxAbbreviationCharacters) {
        throw std::invalid_argument("Use an abbreviation of up to two characters.");
    }
}

bool NetworkSetRepository::setAbbreviation(const std::string& rigId, const std::string& setId,
                                           const std::string& abbreviation) const {
    SetLock setLock(ks::sets::setStateMutex());
    checkSetAbbreviation(abbreviation);
    const std::string trimmed = ks::sets::trimName(abbreviation);
    try {
        StoreTransaction transaction(store_);
        SQLite::Database& database = transaction.database();
        // The abbreviations table is addressed by set_id alone, so the rig has to be checked here.
        // Without this query a caller could change the abbreviation of a Set in another rig.
        SQLite::Statement exists(database, "SELECT 1 FROM network_sets WHERE id=? AND rigId=?");
        exists.bind(1, setId);
        exists.bind(2, rigId);
        if (!exists.executeStep()) {
            return false;
        }
        // Blank input deletes the row instead of storing an empty text, so loads and lists leave
        // the member out. Deleting a row that does not exist still counts as success.
        if (trimmed.empty()) {
            SQLite::Statement remove(database, "DELETE FROM network_set_abbreviations WHERE set_id=?");
            remove.bind(1, setId);
            remove.exec();
        } else {
            // The conflict clause relies on set_id being unique in the table. Neither branch
            // touches updated_at, so the Set keeps its place in the list.
            SQLite::Statement upsert(database,
                                     "INSERT INTO network_set_abbreviations(set_id, abbreviation) VALUES(?, ?) ON "
                                     "CONFLICT(set_id) DO UPDATE SET abbreviation=excluded.abbreviation");
            upsert.bind(1, setId);
            upsert.bind(2, trimmed);
            upsert.exec();
        }
        transaction.commit();
        return true;
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).kv("setId", setId).message("NetworkSetRepository::setAbbreviation failed");
        return false;
    }
}

bool NetworkSetRepository::deleteSet(const std::string& rigId, const std::string& setId) const {
    SetLock setLock(ks::sets::setStateMutex());
    try {
        StoreTransaction transaction(store_);
        SQLite::Database& database = transaction.database();
        SQLite::Statement remove(database, "DELETE FROM network_sets WHERE id = :id AND rigId = :rigId");
        remove.bind(":id", setId);
        remove.bind(":rigId", rigId);
        // Must come before the side tables are touched: two of them are cleared by set_id alone,
        // so this match on the rig keeps a call with the wrong rig from removing another rig's
        // rows.
        if (remove.exec() == 0) {
            return false;
        }
        // The set's side rows go with it: its files (an imported MVR of up to 100 MB, GDTF definitions)
        // and name adjustments would otherwise stay forever, since nothing else names a deleted set.
        for (const char* table : {"network_set_abbreviations", "network_set_name_adjustments"}) {
            if (tableExists(database, table)) {
                // A table name cannot be a bound parameter, so it is joined into the SQL; it comes
                // from the literals in the loop above. The id is still bound.
                SQLite::Statement side(database, std::string("DELETE FROM ") + table + " WHERE set_id=?");
                side.bind(1, setId);
                side.exec();
            }
        }
        if (tableExists(database, "network_set_assets")) {
            SQLite::Statement assets(database, "DELETE FROM network_set_assets WHERE rigId=? AND set_id=?");
            assets.bind(1, rigId);
            assets.bind(2, setId);
            assets.exec();
        }
        // Ends the one transaction around all the deletes, so an error in a side table leaves the
        // Set and its rows as they were.
        transaction.commit();
        return true;
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).kv("setId", setId).message("NetworkSetRepository::deleteSet failed");
        return false;
    }
}
