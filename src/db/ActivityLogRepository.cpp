#include "db/ActivityLogRepository.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/Rideduvez.h"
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

        StoreLock lock = store_.lock();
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
        SQLite::Statement query(store_.database(),
                                "SELECT id, ts, type, priority, summary, source, requestId, metadata FROM "
                                "device_activity_log WHERE rigId = :rigId AND deviceId = :deviceId ORDER BY ts DESC");
        query.bind(1, rigId);
        query.bind(2, deviceId);
        // Each distinct enumeration text goes through the record's JSON reader once per call.
        std::map<std::string, model::ActivityLogEntryType, std::less<>> types;
        std::map<std::string, model::ActivityLogEntryPriority, std::less<>> priorities;
        while (query.executeStep()) {
            ActivityLogEntry& entry = entries.emplace_back();
            entry.setId(query.getColumn(0).getString());
            try {
                entry.setType(readEnum(types, query.getColumn(2).getText()));
                entry.setPriority(readEnum(priorities, query.getColumn(3).getText()));
                if (!query.isColumnNull(7)) {
                    entry.setMetadata(json::parse(query.getColumn(7).getString(), nullptr, true, false)
                                          .get<model::ActivityLogEntryMetadata>());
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
            const std::int64_t ms = std::clamp<std::int64_t>(query.getColumn(1).getInt64(), -kMaxMs, kMaxMs);
            entry.setTimestamp(formatUtcSeconds(UIDevice::WallTime(std::chrono::milliseconds(ms))));
            entry.setSummary(query.getColumn(4).getString());
            if (!query.isColumnNull(5)) {
                entry.setSource(query.getColumn(5).getString());
            }
            if (!query.isColumnNull(6)) {
                entry.setRequestId(query.getColumn(6).getString());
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
