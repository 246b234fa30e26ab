/*
 * Checks what purgeHistory removes and what it must keep, along with the configuration event
 * counter, rig names and date settings that the same fixture serves. Incidents, configuration
 * events and maintenance changes each have their own age rule, and one purge call applies them for
 * a single rig. Rows are inserted with times on either side of each limit, then the tests compare
 * the returned count of incidents with what is left.
 */
#include "AlertRepositoryTestSupport.h"

namespace {

using namespace alertrepositorytest;

TEST_F(AlertRepositoryPurge, ConfigurationEventsAndRigDetails) {
    EXPECT_EQ(repository_.activitySequence(), 0);
    EXPECT_EQ(repository_.latestConfigurationChange("rig-1", "d", 0), (json{{"at", 0}, {"sequence", 0}}));
    sql("INSERT INTO alert_configuration_events (rigId, device_id, occurred_at) VALUES "
        "('rig-1', 'd', 500), ('rig-1', 'd', 300), ('rig-1', 'e', 900), ('rig-1', 'd', 50)");
    EXPECT_EQ(repository_.activitySequence(), 4);
    // The event with the highest sequence wins, not the one with the latest time. Events 1 (at
    // 500) and 2 (at 300) are both later than 100, so 2 is returned; event 4 (at 50) is too old.
    // The bound is exclusive, so asking after 500 finds nothing.
    EXPECT_EQ(repository_.latestConfigurationChange("rig-1", "d", 100), (json{{"at", 300}, {"sequence", 2}}));
    EXPECT_EQ(repository_.latestConfigurationChange("rig-1", "d", 500), (json{{"at", 0}, {"sequence", 0}}));
    EXPECT_EQ(refusalOf([&] { repository_.latestConfigurationChange("gone", "d", 0); }), "Unknown alert Rig");

    EXPECT_EQ(repository_.rigName("rig-1"), "Main");
    EXPECT_EQ(refusalOf([&] { repository_.rigName(""); }), "Invalid alert identity");
    const json settings = {{"timeZone", "Europe/Berlin"}, {"dateFormat", "iso"}, {"hourCycle", "12"}};
    repository_.setDateTime("rig-1", settings);
    EXPECT_EQ(repository_.dateTime("rig-1"), settings);
    EXPECT_EQ(repository_.dateTime("rig-2")["dateFormat"], "european");  // the defaults
    EXPECT_EQ(refusalOf([&] { repository_.setDateTime("rig-1", {{"timeZone", "Nowhere/Else"}, {"dateFormat", "iso"}, {"hourCycle", "12"}}); }),
              "Invalid time zone");
}

TEST_F(AlertRepositoryPurge, ConfigurationEventsOlderThanADayGoAndTheCounterKeepsCounting) {
    const std::int64_t now = 10 * kDayMs;
    sql("INSERT INTO alert_configuration_events (rigId, device_id, occurred_at) VALUES ('rig-1', 'd', " +
        std::to_string(now - kDayMs - 1) + "), ('rig-1', 'd', " + std::to_string(now - kDayMs) + "), ('rig-2', 'd', 1), "
        "('rig-1', 'e', " + std::to_string(now - kDayMs - 1) + ")");
    repository_.purgeHistory("rig-1", now);
    {
        StoreLock lock = store_->lock();
        // The inner ORDER BY feeds rows to group_concat by sequence, so the joined text can be
        // compared. The block releases statement and lock before the repository is used again.
        SQLite::Statement left(store_->database(),
                               "SELECT group_concat(rigId || '/' || device_id || '/' || sequence, ' ') FROM "
                               "(SELECT * FROM alert_configuration_events ORDER BY sequence)");
        ASSERT_TRUE(left.executeStep());
        EXPECT_EQ(left.getColumn(0).getString(), "rig-1/d/2 rig-2/d/3");  // another rig's purge is its own
    }
    // The newest event went too: the counter stays, and the next event follows it.
    EXPECT_EQ(repository_.activitySequence(), 4);
    sql("INSERT INTO alert_configuration_events (rigId, device_id, occurred_at) VALUES ('rig-1', 'd', " +
        std::to_string(now) + ")");
    EXPECT_EQ(repository_.latestConfigurationChange("rig-1", "d", 0), (json{{"at", now}, {"sequence", 5}}));
}

TEST_F(AlertRepositoryPurge, RetentionCutOffAndWaitingDeliveries) {
    const std::int64_t now = 100 * kDayMs;
    const std::int64_t cutoff = now - 30 * kDayMs;
    incident("at-cutoff", cutoff, {{"sent", 0}});
    // Of the eight incidents, this one and failed-long-ago go in the first purge. An incident
    // exactly at the cut-off stays, and so does an old one with a pending row or a failed row
    // dated no earlier than the cut-off.
    incident("before-cutoff", cutoff - 1, {{"sent", 0}, {"superseded", 0}});
    incident("pending-row", 1, {{"pending", 0}});
    incident("failed-recently", 1, {{"failed", cutoff}});
    incident("failed-long-ago", 1, {{"failed", cutoff - 1}});
    incident("still-active", 1, {}, 1);
    incident("summary", 1, {{"pending", 0}});  // its row t-summary/webhook:d0 carries a summary
    incident("folded", 2, {{"superseded", 0}}, 0, {{"summaryId", "t-summary"}});
    EXPECT_EQ(refusalOf([&] { repository_.purgeHistory("gone", -1); }), "Invalid alert purge time");

    EXPECT_EQ(repository_.purgeHistory("rig-1", now), 2);
    EXPECT_EQ(incidents(), (std::set<std::string>{"at-cutoff", "failed-recently", "folded", "pending-row", "still-active", "summary"}));
    EXPECT_EQ(count("alert_transitions"), 6);
    EXPECT_EQ(count("alert_outbox"), 5);

    sql("UPDATE alert_outbox SET status='sent' WHERE transition_id IN ('t-summary', 't-pending-row')");
    // Once sent, pending-row and summary lose their protection, and folded goes with the summary
    // it pointed to, which makes three.
    EXPECT_EQ(repository_.purgeHistory("rig-1", now), 3);  // the summary no longer pins the folded row
    EXPECT_EQ(incidents(), (std::set<std::string>{"at-cutoff", "failed-recently", "still-active"}));
}

TEST_F(AlertRepositoryPurge, AtMost500PerCallAndTheChangeLog) {
    sql("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<600) "
        "INSERT INTO alert_incidents (rigId, id, rule_id, active, updated_at, document) "
        "SELECT 'rig-1', printf('i%04d', x), 'r', 0, x, '{}' FROM n");
    const std::int64_t now = 100 * kDayMs;
    EXPECT_EQ(repository_.purgeHistory("rig-1", now), 500);
    const std::set<std::string> left = incidents();
    EXPECT_EQ(left.size(), 100u);
    // Ids are padded to four digits, so the first in text order is also the oldest one left.
    EXPECT_EQ(*left.begin(), "i0501");  // the oldest went first
    EXPECT_EQ(repository_.purgeHistory("rig-1", now), 100);
    EXPECT_EQ(repository_.purgeHistory("rig-1", now), 0);

    repository_.setMaintenance("rig-1", 60, now - 40 * kDayMs, "old");    // ended 40 days ago
    repository_.setMaintenance("rig-1", 1440, now - 31 * kDayMs, "long");  // ended 30 days ago
    repository_.setMaintenance("rig-1", 10, now - 1000, "recent");
    // Index 1 is the entry by "long", the second call above. Changes are judged by the end of
    // their window, so this one stays although it was made before the 30-day cut-off.
    sql("UPDATE settings SET value=json_set(value,'$.changes[1].until'," + std::to_string(now + 1) +
        ") WHERE key='rig:rig-1:alertMaintenance'");  // a window still in force, made 31 days ago
    repository_.purgeHistory("rig-1", now);
    std::vector<std::string> users;
    const json maintenance = repository_.maintenance("rig-1");
    for (const json& change : maintenance["changes"])
        users.push_back(change["userId"]);
    EXPECT_EQ(users, (std::vector<std::string>{"long", "recent"}));
}

} // namespace
