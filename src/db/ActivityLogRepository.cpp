#include "db/ActivityLogRepository.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "db/Rideduvez.h"
#include "db/StoreTransaction.h"
#include "db/TimeUtils.h"
#include "foundation/NXLogging.h"
#include "rest/UIDevice.h"
#include "rest/model/ActivityLogEntry.h"

namespace model = org::openapitools::server::model;
using nlohmann::json;

namespace {

// Up to this many entry ids are named in a summary warning.
constexpr std::size_t kExampleIds = 5;
// Times beyond this many milliseconds from the epoch (about 290,000 years) do not fit in microseconds.
constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max() / 1000;

struct SkippedRows {
    std::uint64_t count = 0;
    std::vector<std::string> exampleEntryIds;
};

template <class Enum>
const Enum& readEnum(std::map<std::string, Enum, std::less<>>& known, std::string_view text) {
    auto it = known.find(text);
    if (it == known.end()) {
        it = known.emplace(std::string(text), json(text).get<Enum>()).first;
    }
    return it->second;
}

// One prepared statement with two texts bound; errors are thrown as the wrapper throws them.
class EntryQuery {
public:
    EntryQuery(sqlite3* db, const char* sql, const std::string& first, const std::string& second) : db_(db) {
        check(sqlite3_prepare_v2(db_, sql, -1, &statement_, nullptr));
        check(sqlite3_bind_text(statement_, 1, first.data(), static_cast<int>(first.size()), SQLITE_STATIC));
        check(sqlite3_bind_text(statement_, 2, second.data(), static_cast<int>(second.size()), SQLITE_STATIC));
    }
    ~EntryQuery() { sqlite3_finalize(statement_); }
    EntryQuery(const EntryQuery&) = delete;
    EntryQuery& operator=(const EntryQuery&) = delete;

    sqlite3_stmt* statement() const { return statement_; }

    // True with a row to read, false after the last one.
    bool step() {
        const int result = sqlite3_step(statement_);
        if (result == SQLITE_ROW) {
            return true;
        }
        if (result != SQLITE_DONE) {
            throw SQLite::Exception(db_, result);
        }
        return false;
    }

private:
    void check(int result) const {
        if (result != SQLITE_OK) {
            throw SQLite::Exception(db_, result);
        }
    }

    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

// A text column as it is stored (NULL reads as empty).
std::string_view columnView(sqlite3_stmt* row, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
    if (text == nullptr) {
        return {};
    }
    return {text, static_cast<std::size_t>(sqlite3_column_bytes(row, column))};
}

// A text column up to its first NUL, the C string the enumeration texts are read as.
std::string_view columnCString(sqlite3_stmt* row, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
    return text == nullptr ? std::string_view() : std::string_view(text);
}

const std::string& columnText(sqlite3_stmt* row, int column, std::string& scratch) {
    const std::string_view text = columnView(row, column);
    scratch.assign(text.data(), text.size());
    return scratch;
}

// formatUtcSeconds for milliseconds since the epoch, without the C library's time conversion for the
// years 1970 to 9999 (the day's text is kept, as consecutive entries mostly share their day).
class TimestampFormatter {
public:
    const std::string& format(std::int64_t ms) {
        if (ms < 0 || ms >= kYear10000Ms) {
            text_ = formatUtcSeconds(UIDevice::WallTime(std::chrono::milliseconds(ms)));
            day_ = -1;
            return text_;
        }
        const std::int64_t seconds = ms / 1000;
        const std::int64_t day = seconds / 86400;
        if (day != day_) {
            const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(day))};
            text_.assign("0000-00-00T00:00:00Z");
            writeDigits(0, 4, static_cast<int>(date.year()));
            writeDigits(5, 2, static_cast<int>(static_cast<unsigned>(date.month())));
            writeDigits(8, 2, static_cast<int>(static_cast<unsigned>(date.day())));
            day_ = day;
        }
        const auto secondOfDay = static_cast<int>(seconds % 86400);
        writeDigits(11, 2, secondOfDay / 3600);
        writeDigits(14, 2, secondOfDay / 60 % 60);
        writeDigits(17, 2, secondOfDay % 60);
        return text_;
    }

private:
    static constexpr std::int64_t kYear10000Ms = 253'402'300'800'000;

    void writeDigits(std::size_t at, std::size_t width, int value) {
        for (std::size_t i = width; i-- > 0; value /= 10) {
            text_[at + i] = static_cast<char>('0' + value % 10);
        }
    }

    std::string text_;
    std::int64_t day_ = -1;
};

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads a JSON string with no escapes and only printable ASCII in it; false for anything else.
bool readPlainString(std::string_view text, std::size_t& at, std::string_view& out) {
    if (at >= text.size() || text[at] != '"') {
        return false;
    }
    const std::size_t start = ++at;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '"') {
            out = text.substr(start, at - start);
            ++at;
            return true;
        }
        if (c < 0x20 || c > 0x7e || c == '\\') {
            return false;
        }
    }
    return false;
}

void skipSpace(std::string_view text, std::size_t& at) {
    while (at < text.size() && isJsonSpace(text[at])) {
        ++at;
    }
}

// The stored metadata as the record's JSON reader takes it. The common form, one flat object of plain
// texts, is read directly; everything else (escapes, other values, repeated names, bad JSON) goes
// through the JSON library with the same results and the same errors.
void readMetadata(std::string_view text, model::ActivityLogEntryMetadata& out) {
    enum Field { kPropertyName, kPreviousValue, kNewValue, kStatus, kMessage, kFieldCount };
    static constexpr std::string_view kNames[kFieldCount] = {"propertyName", "previousValue", "newValue", "status",
                                                             "message"};
    std::string_view values[kFieldCount];
    bool found[kFieldCount] = {};
    const auto direct = [&] {
        std::size_t at = 0;
        skipSpace(text, at);
        if (at >= text.size() || text[at++] != '{') {
            return false;
        }
        skipSpace(text, at);
        if (at < text.size() && text[at] == '}') {
            ++at;
        } else {
            for (;;) {
                std::string_view name;
                std::string_view value;
                if (!readPlainString(text, at, name)) {
                    return false;
                }
                skipSpace(text, at);
                if (at >= text.size() || text[at++] != ':') {
                    return false;
                }
                skipSpace(text, at);
                if (!readPlainString(text, at, value)) {
                    return false;
                }
                for (int f = 0; f < kFieldCount; ++f) {
                    if (name == kNames[f]) {
                        if (found[f]) {
                            return false; // the library keeps the last one: leave repeats to it
                        }
                        found[f] = true;
                        values[f] = value;
                    }
                }
                skipSpace(text, at);
                if (at >= text.size()) {
                    return false;
                }
                const char next = text[at++];
                if (next == '}') {
                    break;
                }
                if (next != ',') {
                    return false;
                }
                skipSpace(text, at);
            }
        }
        skipSpace(text, at);
        return at == text.size();
    };
    if (!direct()) {
        out = json::parse(text, nullptr, true, false).get<model::ActivityLogEntryMetadata>();
        return;
    }
    // A member not in the text is left as in a fresh record: empty and unset.
    static const std::string kEmpty;
    std::string value;
    const auto member = [&](Field f) -> const std::string& {
        return found[f] ? value.assign(values[f].data(), values[f].size()) : kEmpty;
    };
    out.setPropertyName(member(kPropertyName));
    if (!found[kPropertyName]) {
        out.unsetPropertyName();
    }
    out.setPreviousValue(member(kPreviousValue));
    if (!found[kPreviousValue]) {
        out.unsetPreviousValue();
    }
    out.setNewValue(member(kNewValue));
    if (!found[kNewValue]) {
        out.unsetNewValue();
    }
    out.setStatus(member(kStatus));
    if (!found[kStatus]) {
        out.unsetStatus();
    }
    out.setMessage(member(kMessage));
    if (!found[kMessage]) {
        out.unsetMessage();
    }
}

} // namespace

bool ActivityLogRepository::insert(const std::string& rigId, const ActivityLogEntry& entry) {
    if (rigId.empty()) {
        return false;
    }
    try {
        // An unset value would be stored as "INVALID_VALUE_OPENAPI_GENERATED", which no reader accepts.
        if (entry.getType().getValue() == model::ActivityLogEntryType::eActivityLogEntryType::INVALID_VALUE_OPENAPI_GENERATED) {
            throw std::invalid_argument("activity entry has no type");
        }
        if (!entry.priorityIsSet() || entry.getPriority().getValue() ==
                                          model::ActivityLogEntryPriority::eActivityLogEntryPriority::INVALID_VALUE_OPENAPI_GENERATED) {
            throw std::invalid_argument("activity entry has no priority");
        }
        const std::int64_t ts = TimeUtils::timeStrToTimepoint(entry.getTimestamp()).time_since_epoch().count() / 1000;
        const std::string type = json(entry.getType()).get<std::string>();
        const std::string priority = json(entry.getPriority()).get<std::string>();
        std::string metadata;
        if (entry.metadataIsSet()) {
            metadata = json(entry.getMetadata()).dump(-1, ' ', false, json::error_handler_t::replace);
        }

        // A successful configuration or label change is also a configuration event of the alert store
        // ("configuration.changed" rules): both rows or neither.
        const bool configurationEvent =
            (entry.getType().getValue() == model::ActivityLogEntryType::eActivityLogEntryType::CONFIGURATION_CHANGE ||
             entry.getType().getValue() == model::ActivityLogEntryType::eActivityLogEntryType::LABEL_UPDATE) &&
            !(entry.metadataIsSet() && entry.getMetadata().statusIsSet() && entry.getMetadata().getStatus() == "error");

        StoreTransaction transaction(store_);
        SQLite::Statement statement(store_.database(),
                                    "INSERT INTO device_activity_log (id, rigId, deviceId, ts, type, priority, summary, "
                                    "source, requestId, metadata) VALUES (:id, :rigId, :deviceId, :ts, :type, "
                                    ":priority, :summary, :source, :requestId, :metadata)");
        statement.bind(1, entry.getId());
        statement.bind(2, rigId);
        statement.bind(3, entry.getDeviceId());
        statement.bind(4, ts);
        statement.bind(5, type);
        statement.bind(6, priority);
        statement.bind(7, entry.getSummary());
        statement.bind(8, entry.sourceIsSet() ? entry.getSource() : std::string());
        if (entry.requestIdIsSet()) {
            statement.bind(9, entry.getRequestId());
        } else {
            statement.bind(9);
        }
        if (entry.metadataIsSet()) {
            statement.bind(10, metadata);
        } else {
            statement.bind(10);
        }
        statement.exec();
        if (configurationEvent) {
            SQLite::Statement event(store_.database(), "INSERT INTO alert_configuration_events (rigId, device_id, "
                                                       "occurred_at) VALUES (?, ?, ?)");
            event.bind(1, rigId);
            event.bind(2, entry.getDeviceId());
            event.bind(3, ts);
            event.exec();
        }
        transaction.commit();
        return true;
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).message("ActivityLogRepository::insert failed");
        return false;
    }
}

std::vector<IActivityLogRepository::ActivityLogEntry>
ActivityLogRepository::getEntriesForDevice(const std::string& rigId, const std::string& deviceId) const {
    std::vector<ActivityLogEntry> entries;
    if (rigId.empty()) {
        return entries;
    }
    std::map<std::string, SkippedRows> skipped;
    {
        StoreLock lock = store_.lock();
        // The records have no move constructor: the list is sized first and each entry filled in place.
        SQLite::Statement count(store_.database(), "SELECT count(*) FROM device_activity_log WHERE rigId = :rigId AND "
                                                   "deviceId = :deviceId");
        count.bind(1, rigId);
        count.bind(2, deviceId);
        if (count.executeStep()) {
            entries.reserve(static_cast<std::size_t>(count.getColumn(0).getInt64()));
        }
        // Rows are read straight from SQLite: for tens of thousands of rows the wrapper's per-column
        // objects and temporary strings are a large share of the call.
        EntryQuery query(store_.database().getHandle(),
                         "SELECT id, ts, type, priority, summary, source, requestId, metadata FROM "
                         "device_activity_log WHERE rigId = ?1 AND deviceId = ?2 ORDER BY ts DESC",
                         rigId, deviceId);
        sqlite3_stmt* row = query.statement();
        // Each distinct enumeration text goes through the record's JSON reader once per call.
        std::map<std::string, model::ActivityLogEntryType, std::less<>> types;
        std::map<std::string, model::ActivityLogEntryPriority, std::less<>> priorities;
        TimestampFormatter timestamps;
        model::ActivityLogEntryMetadata metadata;
        std::string scratch; // one buffer for the texts the setters copy
        while (query.step()) {
            ActivityLogEntry& entry = entries.emplace_back();
            entry.setId(columnText(row, 0, scratch));
            try {
                entry.setType(readEnum(types, columnCString(row, 2)));
                entry.setPriority(readEnum(priorities, columnCString(row, 3)));
                if (sqlite3_column_type(row, 7) != SQLITE_NULL) {
                    readMetadata(columnView(row, 7), metadata);
                    entry.setMetadata(metadata);
                }
            } catch (const std::exception& e) {
                SkippedRows& rows = skipped[e.what()];
                ++rows.count;
                if (rows.exampleEntryIds.size() < kExampleIds) {
                    rows.exampleEntryIds.push_back(entry.getId());
                }
                entries.pop_back();
                continue;
            }
            entry.setDeviceId(deviceId);
            // Clamped so that a damaged value cannot overflow the microsecond time point.
            const std::int64_t ms = std::clamp<std::int64_t>(sqlite3_column_int64(row, 1), -kMaxMs, kMaxMs);
            entry.setTimestamp(timestamps.format(ms));
            entry.setSummary(columnText(row, 4, scratch));
            if (sqlite3_column_type(row, 5) != SQLITE_NULL) {
                entry.setSource(columnText(row, 5, scratch));
            }
            if (sqlite3_column_type(row, 6) != SQLITE_NULL) {
                entry.setRequestId(columnText(row, 6, scratch));
            }
        }
    }
    for (const auto& [reason, rows] : skipped) {
        std::string ids;
        for (const std::string& id : rows.exampleEntryIds) {
            ids += ids.empty() ? id : "," + id;
        }
        NXLOG_WARNING()
            .kv("rigId", rigId)
            .kv("count", rows.count)
            .kv("exampleEntryIds", ids)
            .errorMessage(reason)
            .message("ActivityLogRepository::getEntriesForDevice skipped unreadable entries");
    }
    return entries;
}
