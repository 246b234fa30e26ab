/*
 * Covers the settings kept per rig: maintenance windows, history retention, heartbeats and the
 * webhook namespace. Each has a default that is read until something is stored, and each setter
 * checks its input before it writes. Maintenance reaches beyond its own setting, because starting
 * a window also supersedes waiting deliveries of that rig. Heartbeats share one limit across rigs,
 * so that test creates extra rigs to reach it.
 */
#include "AlertRepositoryTestSupport.h"

namespace {

using namespace alertrepositorytest;

TEST_F(AlertRepositorySettings, Defaults) {
    EXPECT_EQ(repository_.maintenance("rig-1"), (json{{"changes", json::array()}, {"generation", 0}, {"until", 0}}));
    EXPECT_EQ(repository_.retentionDays("rig-1"), 30);
    EXPECT_EQ(repository_.heartbeat("rig-1"), (json{{"enabled", false}, {"intervalSeconds", 60}, {"destinationId", ""}}));
    EXPECT_EQ(repository_.heartbeats(), json::array());
    EXPECT_EQ(repository_.webhookNamespace("rig-1", false), "");
    // Reading without creating gives an empty text even for an unknown rig, whereas maintenance
    // throws for one.
    EXPECT_EQ(repository_.webhookNamespace("gone", false), "");
    EXPECT_THROW(repository_.maintenance("gone"), std::invalid_argument);
}

TEST_F(AlertRepositorySettings, MaintenanceWindows) {
    struct Refusal { int minutes; std::int64_t now; };
    // A window lasts at most 1440 minutes, which is 86400000 ms. The last case is one past the
    // latest start from which the longest window still fits in 64 bits, and it is refused even for
    // 10 minutes. Using "gone" shows that these checks come before the rig lookup.
    for (const Refusal r : {Refusal{1441, 0}, Refusal{-1, 0}, Refusal{10, -1},
                            Refusal{10, std::numeric_limits<std::int64_t>::max() - 86400000 + 1}}) {
        try {
            repository_.setMaintenance("gone", r.minutes, r.now, "u");
            ADD_FAILURE() << r.minutes << " " << r.now;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Invalid maintenance duration or time");
        }
    }
    repository_.setMaintenance("rig-1", 0, kSettingsNow, "u");  // nothing runs: nothing written
    EXPECT_EQ(repository_.maintenance("rig-1")["changes"].size(), 0u);

    // Pending and failed rows are superseded and their message is replaced, so "x" disappears. A
    // row marked accepted stays pending, and sent rows and other rigs are not touched.
    outboxRow("rig-1", "pending", "pending", {{"payload", 1}});
    outboxRow("rig-1", "failed", "failed", {{"message", "x"}});
    outboxRow("rig-1", "accepted", "pending", {{"accepted", true}});
    outboxRow("rig-1", "sent", "sent", json::object());
    outboxRow("rig-2", "other", "pending", json::object());
    repository_.setMaintenance("rig-1", 1440, kSettingsNow, "u1");
    json window = repository_.maintenance("rig-1");
    EXPECT_EQ(window["generation"], 1);
    EXPECT_EQ(window["until"], kSettingsNow + 86400000);
    EXPECT_EQ(window["changes"], (json{{{"at", kSettingsNow}, {"until", kSettingsNow + 86400000}, {"userId", "u1"}, {"muted", true}}}));
    const std::string muted = "Not sent because notifications for this Rig were muted.";
    EXPECT_EQ(outbox("rig-1", "pending"), std::make_pair(std::string("superseded"), json{{"payload", 1}, {"message", muted}}));
    EXPECT_EQ(outbox("rig-1", "failed"), std::make_pair(std::string("superseded"), json{{"message", muted}}));
    EXPECT_EQ(outbox("rig-1", "accepted").first, "pending");
    EXPECT_EQ(outbox("rig-1", "sent").first, "sent");
    EXPECT_EQ(outbox("rig-2", "other").first, "pending");

    outboxRow("rig-1", "later", "pending", json::object());
    repository_.setMaintenance("rig-1", 0, kSettingsNow + 1000, "u2");  // early end supersedes nothing
    window = repository_.maintenance("rig-1");
    // An early end is logged as a change, but the generation counts started windows and stays at
    // 1.
    EXPECT_EQ(window["generation"], 1);
    EXPECT_EQ(window["until"], kSettingsNow + 1000);
    EXPECT_EQ(window["changes"].back(), (json{{"at", kSettingsNow + 1000}, {"until", kSettingsNow + 1000}, {"userId", "u2"}, {"muted", false}}));
    EXPECT_EQ(outbox("rig-1", "later").first, "pending");

    for (int i = 0; i < 101; ++i)
        repository_.setMaintenance("rig-1", 1, kSettingsNow + 2000 + i, "u");
    window = repository_.maintenance("rig-1");
    // One earlier start and 101 new ones give 102. The log would hold 103 entries, but it keeps
    // the newest 100, so the entries of u1 and u2 and the one for i = 0 drop out and the first
    // left is at 2001.
    EXPECT_EQ(window["generation"], 102);
    ASSERT_EQ(window["changes"].size(), 100u);
    EXPECT_EQ(window["changes"].front()["at"], kSettingsNow + 2001);
    EXPECT_EQ(window["changes"].back()["at"], kSettingsNow + 2100);
}

TEST_F(AlertRepositorySettings, Retention) {
    for (const int days : {0, 3651, -1}) {
        try {
            repository_.setRetentionDays("gone", days);
            ADD_FAILURE() << days;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Alert retention must be between 1 and 3650 days");
        }
    }
    repository_.setRetentionDays("rig-1", 3650);
    EXPECT_EQ(repository_.retentionDays("rig-1"), 3650);
    repository_.setRetentionDays("rig-1", 1);
    EXPECT_EQ(repository_.retentionDays("rig-1"), 1);
    // Stored values are checked again on reading: a JSON string, a fraction form such as 30.0 and
    // numbers out of range are refused. The error is a runtime_error rather than the
    // invalid_argument a setter throws. The UPDATE needs the row that the calls above created.
    for (const char* stored : {"'\"30\"'", "'30.0'", "'0'", "'3651'", "'-5'"}) {
        sql(std::string("UPDATE settings SET value=") + stored + " WHERE key='rig:rig-1:alertRetentionDays'");
        try {
            repository_.retentionDays("rig-1");
            ADD_FAILURE() << stored;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid stored alert retention");
        }
    }
}

TEST_F(AlertRepositorySettings, Heartbeats) {
    struct HeartbeatRefusal {
        json document;
        const char* message;
    };
    // The interval must be an integer even when the heartbeat is disabled, so 60.0 is refused. The
    // destination is required only when it is enabled, as the accepted document with an empty one
    // shows below.
    const std::vector<HeartbeatRefusal> refusals = {
        {{{"enabled", true}, {"intervalSeconds", 29}, {"destinationId", "d"}}, "Heartbeat interval must be between 30 and 3600 seconds"},
        {{{"enabled", true}, {"intervalSeconds", 3601}, {"destinationId", "d"}}, "Heartbeat interval must be between 30 and 3600 seconds"},
        {{{"enabled", true}, {"intervalSeconds", 60.5}, {"destinationId", "d"}}, "Heartbeat interval must be between 30 and 3600 seconds"},
        {{{"enabled", false}, {"intervalSeconds", 60.0}}, "Heartbeat interval must be between 30 and 3600 seconds"},
        {{{"enabled", true}, {"intervalSeconds", 60}, {"destinationId", std::string(129, 'd')}}, "Invalid alert identity"},
        {{{"enabled", true}, {"intervalSeconds", 60}, {"destinationId", ""}}, "Invalid alert identity"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.document.dump());
        try {
            repository_.setHeartbeat("rig-1", r.document);
            ADD_FAILURE();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), r.message);
        }
    }
    // A missing or mistyped enabled flag surfaces as the JSON library's own exception, not as
    // invalid_argument.
    EXPECT_THROW(repository_.setHeartbeat("rig-1", {{"intervalSeconds", 60}}), json::out_of_range);
    EXPECT_THROW(repository_.setHeartbeat("rig-1", {{"enabled", "yes"}, {"intervalSeconds", 60}}), json::type_error);
    const json disabled = {{"enabled", false}, {"intervalSeconds", 30}, {"destinationId", ""}, {"extra", 1}};
    repository_.setHeartbeat("rig-1", disabled);
    EXPECT_EQ(repository_.heartbeat("rig-1"), disabled);

    std::string rigs;
    // Makes h100 to h132, one rig more than may have an enabled heartbeat. Three-digit numbers
    // keep text order equal to numeric order for the list check.
    for (int i = 0; i < 33; ++i)
        rigs += std::string(i ? "," : "") + "('h" + std::to_string(100 + i) + "', 'h" + std::to_string(100 + i) + "')";
    sql("INSERT INTO rigs (id, name) VALUES " + rigs);
    const json enabled = {{"enabled", true}, {"intervalSeconds", 3600}, {"destinationId", "d"}, {"destinationRevision", 2}};
    for (int i = 0; i < 32; ++i)
        repository_.setHeartbeat("h" + std::to_string(100 + i), enabled);
    try {
        repository_.setHeartbeat("h132", enabled);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Too many enabled heartbeats");
    }
    EXPECT_NO_THROW(repository_.setHeartbeat("h100", enabled));  // the rig itself is not counted
    EXPECT_NO_THROW(repository_.setHeartbeat("h132", disabled));
    // The list holds enabled heartbeats in order of rig id, so rig-1 and h132, both stored as
    // disabled, are left out.
    const json list = repository_.heartbeats();
    ASSERT_EQ(list.size(), 32u);
    EXPECT_EQ(list.front(), (json{{"rigId", "h100"}, {"config", enabled}}));
    EXPECT_EQ(list.back()["rigId"], "h131");
}

TEST_F(AlertRepositorySettings, WebhookNamespaceIsMadeOnceAndStaysStable) {
    EXPECT_THROW(repository_.webhookNamespace("gone", true), std::invalid_argument);
    const std::string made = repository_.webhookNamespace("rig-1", true);
    EXPECT_EQ(made.size(), 32u);
    EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(repository_.webhookNamespace("rig-1", true), made);
    EXPECT_EQ(repository_.webhookNamespace("rig-1", false), made);
    EXPECT_NE(repository_.webhookNamespace("rig-2", true), made);
    sql("DELETE FROM rigs WHERE id='rig-1'");
    EXPECT_EQ(repository_.webhookNamespace("rig-1", false), "");  // a removed rig reads none
}

} // namespace
