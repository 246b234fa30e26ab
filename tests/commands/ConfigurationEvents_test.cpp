// Configuration events from their writer to the alert rules that read them: the device activity logger
// writes entries through the activity repository, which adds a configuration event for each successful
// change; the alert store counts them and stamps "configuration.changed" rules with the count.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "alerts/AlertRepository.h"
#include "commands/DeviceActivityLogger.h"
#include "db/ActivityLogRepository.h"
#include "db/Rideduvez.h"
#include "db/StoreTestSupport.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/SessionContext.h"

namespace {

using nlohmann::json;
using Property = DevicePropertyType;

// Fixed time in microseconds, the unit the manual clock takes.
constexpr std::int64_t kWallMicros = 1797510000000000;  // 2026-12-17T12:20:00Z
// The same instant in milliseconds, 1797510000000, the unit in which the alert store reports a
// change and takes its lower time bound.
constexpr std::int64_t kWallMs = kWallMicros / 1000;

// Member order matters here. The store opens from the root, both repositories refer to the open
// store, and the logger refers to the activity repository and the store. Being declared last, the
// logger is destroyed first, while everything it writes through still exists.
class ConfigurationEventsFromTheLogger : public ::testing::Test {
protected:
    ConfigurationEventsFromTheLogger() : store_(root_.open()), activity_(*store_), alerts_(*store_) {
        sql("INSERT INTO rigs (id, name) VALUES ('rig-a', 'Main')");
        // The logger files entries under the rig of the current session, so the rig has to be set
        // before the first event is logged; the destructor clears it again for later tests.
        SessionContext::currentSession().setRigId("rig-a");
    }
    ~ConfigurationEventsFromTheLogger() override { SessionContext::currentSession().setRigId(""); }

    void sql(const std::string& statement) {
        StoreLock lock = store_->lock();
        store_->database().exec(statement);
    }
    // The table name is pasted into the text because SQLite cannot bind an identifier as a
    // parameter. The statement is destroyed before the lock is released, since locals go in
    // reverse order.
    std::int64_t count(const char* table) {
        StoreLock lock = store_->lock();
        SQLite::Statement query(store_->database(), std::string("SELECT COUNT(*) FROM ") + table);
        query.executeStep();
        return query.getColumn(0).getInt64();
    }
    // Logging only queues the event, so the flush has to come before any row is counted. A failed
    // ASSERT returns from this helper only; the calling test carries on.
    void logged(DeviceActivityEvent event) {
        logger_.log(std::move(event));
        ASSERT_TRUE(logger_.flush(std::chrono::seconds(30)));
    }

    NXManualSystemTime clock_{kWallMicros, 1};
    dbtest::StoreRoot root_;
    std::unique_ptr<Rideduvez> store_;
    ActivityLogRepository activity_;
    ks::alerts::AlertRepository alerts_;
    DeviceActivityLogger logger_{activity_, store_.get()};
};

TEST_F(ConfigurationEventsFromTheLogger, SuccessfulChangesCountAndRulesSeeTheCount) {
    const struct {
        const char* label;
        DeviceActivityEvent event;
        bool counts;
    } cases[] = {
        {"DMX address written", PropertyChangedEvent{"dev-1", Property::DmxAddress, 1, 10, "r1"}, true},
        {"reboot", DeviceRebootedEvent{"dev-2", "r2"}, true},
        {"failed action", UserActionFailedEvent{"dev-1", Property::DmxAddress, "Property update failed", "NACK", "", "rejected"}, false},
        {"identify toggled", IdentificationChangedEvent{"dev-1", true, "r3"}, false},
        {"discovery", DeviceDiscoveredEvent{"dev-3"}, false},
    };
    std::int64_t events = 0;
    std::int64_t entries = 0;
    // The cases share one store, so the totals accumulate: the five rows end with five entries but
    // two events, numbered 1 for dev-1 and 2 for dev-2.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        logged(c.event);
        events += c.counts ? 1 : 0;
        EXPECT_EQ(count("device_activity_log"), ++entries);
        EXPECT_EQ(count("alert_configuration_events"), events);
        EXPECT_EQ(alerts_.activitySequence(), events);
    }
    EXPECT_EQ(alerts_.latestConfigurationChange("rig-a", "dev-1", 0), (json{{"at", kWallMs}, {"sequence", 1}}));
    EXPECT_EQ(alerts_.latestConfigurationChange("rig-a", "dev-2", 0), (json{{"at", kWallMs}, {"sequence", 2}}));
    // The time bound is exclusive: a change at exactly kWallMs is not after kWallMs, and finding
    // none yields zeros, not an error. dev-3 also yields zeros, as its discovery entry added no
    // event.
    EXPECT_EQ(alerts_.latestConfigurationChange("rig-a", "dev-2", kWallMs), (json{{"at", 0}, {"sequence", 0}}));
    EXPECT_EQ(alerts_.latestConfigurationChange("rig-a", "dev-3", 0), (json{{"at", 0}, {"sequence", 0}}));

    const json rule = {{"version", 1},
                       {"name", "Recently changed"},
                       {"scope", {{"all", true}}},
                       {"expression", {{"op", "compare"}, {"signal", "configuration.changed"}, {"comparison", "eq"}, {"value", true}}}};
    ASSERT_TRUE(alerts_.putRule("rig-a", "changed", rule, 0, kWallMs));
    // The rule is stored after two events and therefore carries 2.
    EXPECT_EQ(alerts_.rules("rig-a")[0]["rule"]["configurationAfter"], 2);
}

TEST_F(ConfigurationEventsFromTheLogger, AFailedEventInsertLeavesNoEntry) {
    // A TEMP trigger exists only on the connection that creates it, so it works here because the
    // writer inserts through this same store. RAISE(ABORT) undoes just the failing statement; an
    // entry inserted earlier in the same transaction disappears only if that transaction is rolled
    // back.
    sql("CREATE TEMP TRIGGER refuse_events BEFORE INSERT ON alert_configuration_events "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // The flush inside this helper still succeeds although the write is refused: it tells that the
    // queue was worked off, not that rows were stored.
    logged(PropertyChangedEvent{"dev-1", Property::DmxAddress, 1, 10, "r1"});
    EXPECT_EQ(count("device_activity_log"), 0);
    EXPECT_EQ(count("alert_configuration_events"), 0);
    logged(DeviceDiscoveredEvent{"dev-1"});  // entries without an event still go in
    EXPECT_EQ(count("device_activity_log"), 1);
    EXPECT_EQ(alerts_.activitySequence(), 0);
}

} // namespace
