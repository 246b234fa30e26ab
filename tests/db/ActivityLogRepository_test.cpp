/*
 * Runs the activity log repository against a real SQLite store and checks it from two sides:
 * through its own reads and through direct SQL on the tables. The second view catches a write and
 * a read that are wrong in matching ways. Some rows are written or damaged by SQL to reach states
 * that insert would not produce. The tests also cover the time parsing behind the stored
 * millisecond values and the alert events that certain inserts create.
 */
#include "db/ActivityLogRepository.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <SQLiteCpp/Statement.h>

#include <map>
#include <optional>

#include "StoreTestSupport.h"
#include "db/TimeUtils.h"
#include "foundation/CapturedLog.h"
#include "rest/UIDevice.h"
#include "rest/model/ActivityLogEntry.h"

namespace {

using korvtest::linesWith;
using namespace dbtest;
namespace model = org::openapitools::server::model;
using Entry = model::ActivityLogEntry;

// Sets only what the tests need for a successful insert; details, source, request id and metadata
// stay unset. Type and priority are converted from their JSON texts.
Entry makeEntry(const std::string& id, const std::string& deviceId, const std::string& timestamp) {
    Entry entry;
    entry.setId(id);
    entry.setDeviceId(deviceId);
    entry.setTimestamp(timestamp);
    entry.setSummary("Label changed");
    entry.setType(nlohmann::json("LABEL_UPDATE").get<model::ActivityLogEntryType>());
    entry.setPriority(nlohmann::json("INFO").get<model::ActivityLogEntryPriority>());
    return entry;
}

class ActivityLogRepositoryTest : public ::testing::Test {
protected:
    // The order of these members matters: the store is opened from root_ and the repository is
    // built on the open store. Destruction runs the other way round.
    StoreRoot root_;
    std::unique_ptr<Rideduvez> store_ = root_.open();
    ActivityLogRepository repository_{*store_};
};

TEST_F(ActivityLogRepositoryTest, EntriesRoundTripNewestFirstPerRigAndDevice) {
    // Each neighbour row tests one filter: a-3 shares the rig but not the device, b-1 the device
    // but not the rig. Both are newer than a-2, so a missing filter would also put the wrong entry
    // first.
    Entry full = makeEntry("a-2", "dev-1", "2024-03-05T14:07:09Z");
    full.setDetails("not stored");
    full.setSource("user");
    full.setRequestId("req-7");
    model::ActivityLogEntryMetadata metadata;
    metadata.setPropertyName("label");
    metadata.setNewValue("Wash \xC3\xA9");
    full.setMetadata(metadata);
    ASSERT_TRUE(repository_.insert("rig-a", makeEntry("a-1", "dev-1", "2024-03-05T14:07:08Z")));
    ASSERT_TRUE(repository_.insert("rig-a", full));
    ASSERT_TRUE(repository_.insert("rig-a", makeEntry("a-3", "dev-2", "2024-03-05T14:07:10Z")));
    ASSERT_TRUE(repository_.insert("rig-b", makeEntry("b-1", "dev-1", "2024-03-05T14:07:11Z")));

    // quote() tells NULL from an empty string, which plain output does not. An unset source is
    // stored as empty text and an unset request id as NULL. The times are milliseconds since 1970:
    // 14:07:08Z becomes 1709647628000, and a-2, one second later, ends in 9000.
    EXPECT_EQ(sqliteCli(root_.databaseFile(), "SELECT ts, source, quote(requestId), metadata FROM device_activity_log "
                                              "WHERE id IN ('a-1', 'a-2') ORDER BY id"),
              "1709647628000||NULL|\n1709647629000|user|'req-7'|{\"newValue\":\"Wash \xC3\xA9\",\"propertyName\":\"label\"}");

    const auto entries = repository_.getEntriesForDevice("rig-a", "dev-1");
    ASSERT_EQ(entries.size(), 2U);
    // The details text has no place in the table, so the entry read back equals the inserted one
    // without it.
    Entry expected = full;
    expected.unsetDetails();
    EXPECT_EQ(entries[0], expected);
    EXPECT_FALSE(entries[0].detailsIsSet());
    EXPECT_EQ(entries[1].getId(), "a-1");
    EXPECT_EQ(entries[1].getTimestamp(), "2024-03-05T14:07:08Z");
    // The stored empty text comes back as a source that is set but empty, whereas the NULL columns
    // come back as unset.
    EXPECT_TRUE(entries[1].sourceIsSet());
    EXPECT_EQ(entries[1].getSource(), "");
    EXPECT_FALSE(entries[1].requestIdIsSet());
    EXPECT_FALSE(entries[1].metadataIsSet());
}

TEST_F(ActivityLogRepositoryTest, TimestampsAndUnsetValuesAreChecked) {
    struct Case {
        std::string timestamp;
        bool typeSet;
        bool prioritySet;
        bool stored;
        std::string error;
    };
    // Text after the Z is ignored, but a fraction in front of it is an error, because the Z must
    // follow the seconds directly. The last two cases have a good time and fail on the missing
    // type or priority alone.
    const std::vector<Case> cases = {
        {"2024-03-05T14:07:09Zextra", true, true, true, ""},
        {"2024-03-05T14:07:09.250Z", true, true, false, "Failed to parse datetime string"},
        {"yesterday", true, true, false, "Failed to parse datetime string"},
        {"2024-03-05T14:07:09Z", false, true, false, "activity entry has no type"},
        {"2024-03-05T14:07:09Z", true, false, false, "activity entry has no priority"},
    };
    // Gives each case its own id, so no refusal in the loop can come from a duplicate; the first
    // and only stored case is e-0.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timestamp + " type " + std::to_string(c.typeSet) + " priority " + std::to_string(c.prioritySet));
        Entry entry = makeEntry("e-" + std::to_string(n++), "dev-1", c.timestamp);
        if (!c.typeSet) {
            // A default-constructed type stands for one that was never set.
            entry.setType(model::ActivityLogEntryType());
        }
        if (!c.prioritySet) {
            entry.unsetPriority();
        }
        CapturedLog log;
        EXPECT_EQ(repository_.insert("rig-a", entry), c.stored);
        if (!c.stored) {
            EXPECT_EQ(linesWith(log, "ActivityLogRepository::insert failed"), 1U);
            EXPECT_EQ(linesWith(log, c.error), 1U) << ::testing::PrintToString(log.lines());
        }
    }
    EXPECT_EQ(sqliteCli(root_.databaseFile(), "SELECT id, ts FROM device_activity_log"), "e-0|1709647629000");
    // The time is rebuilt from the stored number, so the "extra" of the input is gone.
    EXPECT_EQ(repository_.getEntriesForDevice("rig-a", "dev-1").at(0).getTimestamp(), "2024-03-05T14:07:09Z");

    // A duplicate id is refused by the database.
    CapturedLog log;
    EXPECT_FALSE(repository_.insert("rig-a", makeEntry("e-0", "dev-1", "2024-03-05T14:07:09Z")));
    EXPECT_EQ(linesWith(log, "ActivityLogRepository::insert failed"), 1U);
}

TEST_F(ActivityLogRepositoryTest, ABadRowLeavesTheDevicesOtherEntriesReadable) {
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(repository_.insert("rig-a", makeEntry("e-" + std::to_string(i), "dev-1",
                                                          "2024-03-05T14:07:0" + std::to_string(i) + "Z")));
    }
    {
        // The damage is done by SQL under the store lock, which is released at the end of this
        // block, before the repository reads. Rows e-0 to e-3 are spoilt in three different ways;
        // e-4 stays intact.
        StoreLock lock = store_->lock();
        store_->database().exec("UPDATE device_activity_log SET type = 'INVALID_VALUE_OPENAPI_GENERATED' WHERE id = 'e-0'");
        store_->database().exec("UPDATE device_activity_log SET priority = 'LOUD' WHERE id IN ('e-1', 'e-2')");
        store_->database().exec("UPDATE device_activity_log SET metadata = '{' WHERE id = 'e-3'");
    }
    CapturedLog log;
    const auto entries = repository_.getEntriesForDevice("rig-a", "dev-1");
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].getId(), "e-4");
    // Four bad rows give three lines, because skipped rows are reported per kind of fault: one
    // type, two priorities, one metadata text.
    EXPECT_EQ(linesWith(log, "ActivityLogRepository::getEntriesForDevice skipped unreadable entries"), 3U);
    // The two rows with a bad priority share one line, and e-2 comes first because rows are read
    // newest first.
    EXPECT_EQ(linesWith(log, "\"exampleEntryIds\":\"e-2,e-1\""), 1U) << ::testing::PrintToString(log.lines());
}

// Unlike the failures above, an empty rig id is turned away without a log line.
TEST_F(ActivityLogRepositoryTest, EmptyRigIdWritesAndReadsNothingSilently) {
    CapturedLog log;
    EXPECT_FALSE(repository_.insert("", makeEntry("e-1", "dev-1", "2024-03-05T14:07:09Z")));
    EXPECT_TRUE(repository_.getEntriesForDevice("", "dev-1").empty());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(sqliteCli(root_.databaseFile(), "SELECT count(*) FROM device_activity_log"), "0");
}

// Stored rows are read as the record's JSON reader reads their metadata and as formatUtcSeconds writes
// their time, whichever way the repository takes for each row.
TEST_F(ActivityLogRepositoryTest, StoredMetadataAndTimesReadAsTheRecordReaderAndFormatterDo) {
    // No expected values are listed here: each text is judged below by what nlohmann's parser and
    // the record's conversion make of it. The set mixes plain objects with escapes, repeated and
    // unknown members, wrong value types, non-objects, broken syntax and invalid UTF-8.
    const std::vector<std::string> metadataTexts = {
        R"({"newValue":"7","propertyName":"dmxAddress"})",
        R"({})",
        R"( { "status" : "ok" , "message":"done", "previousValue":"1", "other":"x" } )",
        R"({"propertyName":"label","propertyName":"later"})",
        R"({"newValue":"caf\u00e9 \"q\""})",
        "{\"newValue\":\"caf\xC3\xA9\"}",
        R"({"newValue":5})",
        R"({"newValue":null})",
        R"({"other":[1,{"a":2}],"status":"s"})",
        R"([])",
        R"("text")",
        R"({"status":"s",})",
        R"({"status":"s"} trailing)",
        "{\"status\":\"bad\xC3\"}",
    };
    const std::vector<std::int64_t> times = {0, 1'709'647'629'000, 1'709'647'629'999, 951'782'400'000 /* leap day 2000 */,
                                             253'402'300'799'000, 253'402'300'800'000, -1'000, -62'135'596'800'000};
    {
        StoreLock lock = store_->lock();
        // Written by SQL because insert takes a metadata record, not raw text, and so could not
        // store the malformed ones.
        for (std::size_t i = 0; i < metadataTexts.size(); ++i) {
            SQLite::Statement insert(store_->database(),
                                     "INSERT INTO device_activity_log (id, rigId, deviceId, ts, type, priority, summary, "
                                     "metadata) VALUES (?, 'rig-a', 'dev-1', ?, 'LABEL_UPDATE', 'INFO', 's', ?)");
            insert.bind(1, "m-" + std::to_string(i));
            // One second apart, so each row has its own time: m-0 at 1000000000000, m-1 at
            // 1000000001000.
            insert.bind(2, static_cast<std::int64_t>(1'000'000'000'000 + 1000 * static_cast<std::int64_t>(i)));
            insert.bind(3, metadataTexts[i]);
            insert.exec();
        }
        for (std::size_t i = 0; i < times.size(); ++i) {
            SQLite::Statement insert(store_->database(),
                                     "INSERT INTO device_activity_log (id, rigId, deviceId, ts, type, priority, summary) "
                                     "VALUES (?, 'rig-a', 'dev-2', ?, 'LABEL_UPDATE', 'INFO', 's')");
            insert.bind(1, "t-" + std::to_string(i));
            insert.bind(2, times[i]);
            insert.exec();
        }
    }
    const auto withMetadata = repository_.getEntriesForDevice("rig-a", "dev-1");
    // Points into withMetadata, which is const and outlives the map, so the pointers stay valid.
    std::map<std::string, const Entry*> byId;
    for (const Entry& entry : withMetadata) {
        byId[entry.getId()] = &entry;
    }
    for (std::size_t i = 0; i < metadataTexts.size(); ++i) {
        SCOPED_TRACE(metadataTexts[i]);
        std::optional<model::ActivityLogEntryMetadata> expected;
        // A throw leaves expected empty, which means that the repository must skip the row. The
        // text with the trailing comma fails to parse, for example, so m-11 must be missing from
        // the result.
        try {
            expected = nlohmann::json::parse(metadataTexts[i]).get<model::ActivityLogEntryMetadata>();
        } catch (const std::exception&) {
        }
        const auto found = byId.find("m-" + std::to_string(i));
        ASSERT_EQ(found != byId.end(), expected.has_value());
        if (expected) {
            EXPECT_TRUE(found->second->metadataIsSet());
            EXPECT_EQ(found->second->getMetadata(), *expected);
            // Unset members are empty too, as in a fresh record.
            EXPECT_EQ(found->second->getMetadata().getNewValue(), expected->getNewValue());
            EXPECT_EQ(found->second->getMetadata().getPropertyName(), expected->getPropertyName());
        }
    }
    const auto withTimes = repository_.getEntriesForDevice("rig-a", "dev-2");
    ASSERT_EQ(withTimes.size(), times.size());
    for (const Entry& entry : withTimes) {
        // The number in the id leads back to the input, "t-3" to times[3], so this check does not
        // depend on the order of the result.
        const std::int64_t ms = times.at(std::stoul(entry.getId().substr(2)));
        EXPECT_EQ(entry.getTimestamp(), formatUtcSeconds(UIDevice::WallTime(std::chrono::milliseconds(ms)))) << ms;
    }
    // Newest first, the year 10000 row is at index 0 and the last second of 9999 at index 1.
    EXPECT_EQ(withTimes.at(1).getTimestamp(), "9999-12-31T23:59:59Z");
}

// The counts are in microseconds, so one second before 1970 reads as -1000000.
TEST(TimeUtils, TimeTextsReadAsUtc) {
    EXPECT_EQ(TimeUtils::timeStrToTimepoint("1970-01-01T00:00:00Z").time_since_epoch().count(), 0);
    EXPECT_EQ(TimeUtils::timeStrToTimepoint("2024-03-05T14:07:09Z").time_since_epoch().count(), 1'709'647'629'000'000);
    EXPECT_EQ(TimeUtils::timeStrToTimepoint("1969-12-31T23:59:59Z").time_since_epoch().count(), -1'000'000);
    // Empty text, a space in place of the T, a missing Z and a month 13.
    for (const char* bad : {"", "2024-03-05 14:07:09Z", "2024-03-05T14:07:09", "2024-13-05T14:07:09Z"}) {
        EXPECT_THROW(TimeUtils::timeStrToTimepoint(bad), std::runtime_error) << bad;
    }
}

} // namespace

namespace {

// Successful configuration and label changes are also configuration events of the alert store; failed
// actions, other types and failed inserts are not.
TEST_F(ActivityLogRepositoryTest, ConfigurationChangesBecomeAlertConfigurationEvents) {
    struct EventCase {
        const char* id;
        const char* type;
        const char* status;  // nullptr: no metadata status
        bool event;
    };
    const std::vector<EventCase> cases = {
        {"c-1", "CONFIGURATION_CHANGE", "success", true},
        {"c-2", "LABEL_UPDATE", nullptr, true},
        {"c-3", "CONFIGURATION_CHANGE", "error", false},
        {"c-4", "DEVICE_DISCOVERY", nullptr, false},
        {"c-1", "CONFIGURATION_CHANGE", nullptr, false},  // a duplicate id: the insert fails
    };
    // A running total, checked after each case so that a wrong event is pinned to its row: 1, 2,
    // 2, 2, 2.
    std::int64_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        Entry entry = makeEntry(c.id, "dev-9", "2024-03-05T14:07:09Z");
        entry.setType(nlohmann::json(c.type).get<model::ActivityLogEntryType>());
        if (c.status != nullptr) {
            model::ActivityLogEntryMetadata metadata;
            metadata.setStatus(c.status);
            entry.setMetadata(metadata);
        }
        // The result is not checked here, because the last case is meant to fail.
        repository_.insert("rig-a", entry);
        expected += c.event ? 1 : 0;
        EXPECT_EQ(sqliteCli(root_.databaseFile(), "SELECT COUNT(*) FROM alert_configuration_events;"), std::to_string(expected));
    }
    // The event takes its rig, device and time from the log entry.
    EXPECT_EQ(sqliteCli(root_.databaseFile(), "SELECT rigId, device_id, occurred_at FROM alert_configuration_events ORDER BY sequence LIMIT 1;"),
              "rig-a|dev-9|1709647629000");
    // All but the duplicate are logged: a failed action makes no event but still gets its log row.
    EXPECT_EQ(sqliteCli(root_.databaseFile(), "SELECT COUNT(*) FROM device_activity_log;"), "4");
}

} // namespace
