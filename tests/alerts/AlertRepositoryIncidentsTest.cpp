/*
 * Checks what recordTransition accepts and leaves in the store, then the reads and the purge that
 * work on its rows. One call writes a history row, moves the incident on and, outside maintenance,
 * queues a row for each intent; a refused call leaves none of these behind. Transitions carry both
 * a time and a sequence, and the tests keep apart which of the two a read goes by.
 */
#include "AlertRepositoryTestSupport.h"

namespace {

using namespace alertrepositorytest;

TEST_F(AlertRepositoryTransitions, OrderAndRepeats) {
    EXPECT_TRUE(record("t1", "i1", "opened", true, 100, twoIntents()));
    // A repeat with the same id and contents returns false instead of throwing and adds no rows,
    // so a caller unsure of its first try can call again.
    EXPECT_FALSE(record("t1", "i1", "opened", true, 100, twoIntents()));  // the same call again
    EXPECT_EQ(count("alert_outbox"), 2);
    EXPECT_EQ(count("alert_transitions"), 1);

    struct OrderCase {
        const char* label;
        std::function<void()> call;
        const char* message;
    };
    // The cases share one store in which i1 is open through t1 alone, and most reuse the id t2.
    // That works only while each refusal stores nothing: a t2 left by one case would turn later
    // ones into reused-identity errors. "opened twice" needs a new id as well, since a known id is
    // compared with its stored contents before the order is looked at.
    const std::vector<OrderCase> cases = {
        {"reused id, other document", [&] { repository_.recordTransition("rig-1", "t1", "i1", "rule", "opened", incidentDoc(true, "x"), 100, {}); },
         "Alert transition identity reused with different contents"},
        {"reused id, other kind", [&] { record("t1", "i1", "updated", true); }, "Alert transition identity reused with different contents"},
        {"reused id, other incident", [&] { record("t1", "i2", "opened", true); }, "Alert transition identity reused with different contents"},
        {"update before open", [&] { record("t2", "i9", "updated", true); }, "Alert incident must open before updates"},
        {"opened twice", [&] { record("t2", "i1", "opened", true); }, "Invalid alert incident transition order"},
        {"unknown rule", [&] { record("t2", "i2", "opened", true, 100, {}, "nope"); }, "Unknown alert rule"},
        {"bad kind", [&] { record("t2", "i1", "closed", true); }, "Invalid alert transition kind"},
        {"resolved while active", [&] { record("t2", "i1", "resolved", true); }, "Invalid alert transition state"},
        {"updated while inactive", [&] { record("t2", "i1", "updated", false); }, "Invalid alert transition state"},
        {"negative time", [&] { record("t2", "i1", "updated", true, -1); }, "Invalid alert incident document"},
        {"no active member", [&] { repository_.recordTransition("rig-1", "t2", "i1", "rule", "updated", json{{"x", 1}}, 1, {}); }, "Invalid alert incident document"},
        {"active not a boolean", [&] { repository_.recordTransition("rig-1", "t2", "i1", "rule", "updated", json{{"active", 1}}, 1, {}); }, "Invalid alert incident document"},
        {"129-byte transition id", [&] { record(std::string(129, 't'), "i1", "updated", true); }, "Invalid alert identity"},
        {"empty destination rolls back", [&] { record("t2", "i1", "updated", true, 200, {{"webhook:w1", json::object()}, {"", json::object()}}); }, "Invalid alert identity"},
        {"unknown rig", [&] { repository_.recordTransition("gone", "t2", "i1", "rule", "updated", incidentDoc(true), 1, {}); }, "Unknown alert Rig"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(refusalOf(c.call), c.message);
    }
    // The empty-destination case has a good intent ahead of the bad one, so a write that was not
    // undone would show here as 2 transitions and 3 outbox rows.
    EXPECT_EQ(count("alert_transitions"), 1);
    EXPECT_EQ(count("alert_outbox"), 2);

    EXPECT_TRUE(record("t2", "i1", "acknowledged", true, 150));
    EXPECT_TRUE(record("t3", "i1", "maintenance", true, 160));
    // Once the rule is gone, its open incident can be resolved but not updated, so it need not
    // stay active for good. The refused update stored nothing, which leaves t4 free for the
    // resolution.
    ASSERT_TRUE(repository_.deleteRule("rig-1", "rule", 1));
    EXPECT_EQ(refusalOf([&] { record("t4", "i1", "updated", true, 170); }), "Unknown alert rule");
    EXPECT_TRUE(record("t4", "i1", "resolved", false, 180));  // a resolution for a deleted rule
    EXPECT_EQ(refusalOf([&] { record("t5", "i1", "resolved", false, 190); }), "Invalid alert incident transition order");
    EXPECT_EQ(repository_.activeIncidents("rig-1"), json::array());
}

TEST_F(AlertRepositoryTransitions, MaintenanceAndTheOutboxCap) {
    // 10 minutes from 1000 is 1000 + 10 * 60000 = 601000, and the end is exclusive: m1 at 600999
    // queues nothing, m2 at 601000 queues both intents. The incident is opened all the same, or
    // the update m2 would be refused.
    repository_.setMaintenance("rig-1", 10, 1000, "u");  // until 601000
    EXPECT_TRUE(record("m1", "i1", "opened", true, 600999, twoIntents()));
    EXPECT_EQ(count("alert_outbox"), 0);
    EXPECT_EQ(count("alert_incidents"), 1);
    EXPECT_TRUE(record("m2", "i1", "updated", true, 601000, twoIntents()));
    EXPECT_EQ(count("alert_outbox"), 2);

    // 998 old rows and m2 make 999 waiting for webhook:w1, so m3 fills the limit and m4 goes over
    // it. Their created_at of 1 makes them older than the m rows.
    sql("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<998) "
        "INSERT INTO alert_outbox (rigId, transition_id, destination_id, created_at, document) "
        "SELECT 'rig-1', 'old' || x, 'webhook:w1', 1, '{}' FROM n");
    EXPECT_TRUE(record("m3", "i1", "updated", true, 700000, twoIntents()));  // the 1000th pending row
    // A row a sender holds keeps its place at the cap; the oldest never-attempted one makes room.
    sql("UPDATE alert_outbox SET document='{\"dispatched\":true}' WHERE transition_id='old1'");
    EXPECT_TRUE(record("m4", "i1", "updated", true, 700001, twoIntents()));  // the 1001st
    const auto statuses = [&](const std::string& pattern) {
        StoreLock lock = store_->lock();
        // A document without a message gives NULL, which getString returns as an empty string;
        // hence the "" in the rows below.
        SQLite::Statement query(store_->database(), "SELECT transition_id, status, json_extract(document,'$.message') "
                                                    "FROM alert_outbox WHERE destination_id='webhook:w1' AND "
                                                    "transition_id LIKE ? ORDER BY transition_id");
        query.bind(1, pattern);
        std::vector<std::vector<std::string>> rows;
        while (query.executeStep())
            rows.push_back({query.getColumn(0).getString(), query.getColumn(1).getString(), query.getColumn(2).getString()});
        return rows;
    };
    using Rows = std::vector<std::vector<std::string>>;
    EXPECT_EQ(statuses("m%"), (Rows{{"m2", "pending", ""}, {"m3", "pending", ""}, {"m4", "pending", ""}}));
    const std::string dropped =
        "Not sent: 1000 notifications were waiting for this destination, and a newer one took the place of this oldest one.";
    EXPECT_EQ(statuses("old1"), (Rows{{"old1", "pending", ""}}));
    // The old rows share one created_at, so the transition id decides, as text: old10 comes right
    // after old1, ahead of old2. old1 is passed over for its dispatched mark.
    EXPECT_EQ(statuses("old10"), (Rows{{"old10", "superseded", dropped}}));
    EXPECT_EQ(count("alert_outbox WHERE destination_id='webhook:w1' AND status='pending'"), 1000);
    EXPECT_EQ(count("alert_outbox WHERE destination_id='email:user-7' AND status='pending'"), 3);  // not capped

    // When every waiting row has been tried already, nothing makes room and the new row is not queued.
    sql("UPDATE alert_outbox SET attempts=1 WHERE status='pending'");
    // The transition itself is still recorded, hence true; its webhook row is stored as
    // superseded, with the reason, rather than left out.
    EXPECT_TRUE(record("m5", "i1", "updated", true, 700002, twoIntents()));
    EXPECT_EQ(statuses("m5"),
              (Rows{{"m5", "superseded", "Not queued: 1000 notifications are already waiting for this destination."}}));
}

TEST_F(AlertRepositoryTransitions, HistoryPagesAndReadPositions) {
    EXPECT_EQ(repository_.readState("rig-1", ""), (json{{"latestSequence", 0}, {"unreadCount", 0}}));
    EXPECT_NO_THROW(repository_.markRead("rig-1", "", 0));
    ASSERT_TRUE(record("a", "i1", "opened", true, 10));
    ASSERT_TRUE(record("b", "i2", "opened", true, 30));
    // c is recorded last but happened before b, so time and sequence disagree: active incidents go
    // by time, i2 (30) before i1 (20), while history goes by sequence, c before b.
    ASSERT_TRUE(record("c", "i1", "updated", true, 20));
    const json active = repository_.activeIncidents("rig-1");
    ASSERT_EQ(active.size(), 2u);
    EXPECT_EQ(active[0]["id"], "i2");  // updated_at 30 before 20
    EXPECT_EQ(active[1]["ruleId"], "rule");
    EXPECT_EQ(active[1]["incident"], incidentDoc(true));

    const json newest = repository_.history("rig-1", 0, 2);
    ASSERT_EQ(newest.size(), 2u);
    EXPECT_EQ(newest[0]["id"], "c");
    EXPECT_EQ(newest[0]["kind"], "updated");
    EXPECT_EQ(newest[0]["occurredAt"], 20);
    EXPECT_EQ(newest[1]["id"], "b");
    // The cursor is exclusive: with b's sequence only a is left. A cursor of 0, as above, starts
    // from the newest.
    const json older = repository_.history("rig-1", newest[1]["sequence"], 2);
    ASSERT_EQ(older.size(), 1u);
    EXPECT_EQ(older[0]["id"], "a");
    EXPECT_EQ(older[0]["incidentId"], "i1");
    EXPECT_EQ(older[0].value("ruleId", ""), "rule");  // as the overview and the webhook body name it
    EXPECT_EQ(newest[0].value("ruleId", ""), "rule");
    EXPECT_EQ(repository_.history("rig-1", 0, 500).size(), 3u);
    EXPECT_EQ(refusalOf([&] { repository_.history("gone", 0, 0); }), "Invalid alert page size");
    EXPECT_EQ(refusalOf([&] { repository_.history("rig-1", 0, 501); }), "Invalid alert page size");
    EXPECT_EQ(refusalOf([&] { repository_.history("rig-1", -1, 5); }), "Invalid alert history cursor");

    const std::int64_t latest = newest[0]["sequence"];
    const std::string reader(128, 'u');
    EXPECT_EQ(repository_.readState("rig-1", reader), (json{{"latestSequence", latest}, {"unreadCount", 3}}));
    // A position covers everything up to and including its sequence, so latest - 1 leaves just c
    // unread of the three.
    repository_.markRead("rig-1", reader, latest - 1);
    EXPECT_EQ(repository_.readState("rig-1", reader)["unreadCount"], 1);
    repository_.markRead("rig-1", reader, 0);  // never lowered
    EXPECT_EQ(repository_.readState("rig-1", reader)["unreadCount"], 1);
    repository_.markRead("rig-1", reader, latest);
    EXPECT_EQ(repository_.readState("rig-1", reader)["unreadCount"], 0);
    EXPECT_EQ(repository_.readState("rig-1", "other")["unreadCount"], 3);
    EXPECT_EQ(refusalOf([&] { repository_.markRead("rig-1", reader, latest + 1); }), "Cannot read future alert history");
    EXPECT_EQ(refusalOf([&] { repository_.markRead("rig-1", reader + "u", 1); }), "Invalid alert read position");
    EXPECT_EQ(refusalOf([&] { repository_.markRead("rig-1", "", -1); }), "Invalid alert read position");
    EXPECT_EQ(refusalOf([&] { repository_.readState("rig-1", reader + "u"); }), "Invalid alert reader");
    // Both arguments are wrong here and the rig is named: readState checks it before the reader,
    // while history above checks the page size before the rig.
    EXPECT_EQ(refusalOf([&] { repository_.readState("gone", reader + "u"); }), "Unknown alert Rig");
}

// Read positions and history cursors compare sequences by number: a purge that removed the newest
// transition must not let the next one reuse its sequence.
TEST_F(AlertRepositoryTransitions, SequencesAreNeverReusedAfterAPurge) {
    ASSERT_TRUE(record("s1", "old", "opened", true, 10));
    ASSERT_TRUE(record("s2", "old", "resolved", false, 20));
    const std::int64_t newest = repository_.readState("rig-1", "")["latestSequence"];
    // Both transitions go though the result is 1, so it does not count transitions. The LL
    // matters: 100 * 86400000 is 8640000000, too much for a 32-bit int.
    ASSERT_EQ(repository_.purgeHistory("rig-1", 100LL * 86400000), 1);
    EXPECT_EQ(repository_.readState("rig-1", ""), (json{{"latestSequence", 0}, {"unreadCount", 0}}));
    ASSERT_TRUE(record("s3", "new", "opened", true, 100LL * 86400000));
    // The purge left the table empty, so a number taken from its highest row would start again at
    // 1. SQLite keeps the last AUTOINCREMENT value in sqlite_sequence, apart from the rows, and
    // deleting them does not lower it.
    EXPECT_EQ(repository_.readState("rig-1", "")["latestSequence"], newest + 1);
    EXPECT_EQ(dbtest::sqliteCli(root_.databaseFile(), "SELECT seq FROM sqlite_sequence WHERE name='alert_transitions';"),
              std::to_string(newest + 1));
}

} // namespace
