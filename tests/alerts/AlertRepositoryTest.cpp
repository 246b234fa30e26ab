#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "AlertTestSupport.h"
#include "alerts/AlertRepository.h"
#include "db/Rideduvez.h"
#include "db/StoreTestSupport.h"

namespace {

using nlohmann::json;
using ks::alerts::AlertRepository;

class AlertRepositoryRules : public alerttest::AlertStoreTest {
protected:
    AlertRepositoryRules() { sql("INSERT INTO rigs (id, name) VALUES ('rig-2', 'Side')"); }

    json ruleRow(const std::string& rig, const std::string& id) {
        for (const json& row : repository_.rules(rig))
            if (row["id"] == id)
                return row;
        return nullptr;
    }
};

json configurationRule() {
    json document = alerttest::offlineRule();
    document["expression"] = alerttest::compareNode("configuration.changed");
    return document;
}

TEST_F(AlertRepositoryRules, RevisionsDecideEveryWrite) {
    const json first = alerttest::offlineRule();
    json second = first;
    second["name"] = "Renamed";
    EXPECT_EQ(repository_.rules("rig-1"), json::array());

    EXPECT_TRUE(repository_.putRule("rig-1", "r1", first, 0, 1000));
    EXPECT_FALSE(repository_.putRule("rig-1", "r1", second, 0, 2000));  // create twice
    EXPECT_EQ(ruleRow("rig-1", "r1"), (json{{"id", "r1"}, {"revision", 1}, {"rule", first}, {"updatedAt", 1000}}));

    EXPECT_TRUE(repository_.putRule("rig-1", "r1", second, 1, 3000));
    EXPECT_FALSE(repository_.putRule("rig-1", "r1", second, 1, 4000));  // the same update again
    EXPECT_FALSE(repository_.putRule("rig-1", "nope", second, 1, 4000));
    EXPECT_EQ(ruleRow("rig-1", "r1"), (json{{"id", "r1"}, {"revision", 2}, {"rule", second}, {"updatedAt", 3000}}));
    EXPECT_TRUE(ruleRow("rig-2", "r1").is_null());  // rules are per rig

    EXPECT_FALSE(repository_.deleteRule("rig-1", "r1", 1));  // stale
    EXPECT_FALSE(ruleRow("rig-1", "r1").is_null());
    EXPECT_TRUE(repository_.deleteRule("rig-1", "r1", 2));
    EXPECT_EQ(repository_.rules("rig-1"), json::array());

    EXPECT_TRUE(repository_.putRule("rig-1", "b", first, 0, 1));
    EXPECT_TRUE(repository_.putRule("rig-1", "a", first, 0, 1));
    EXPECT_TRUE(repository_.putRule("rig-1", "B", first, 0, 1));
    std::vector<std::string> order;
    for (const json& row : repository_.rules("rig-1"))
        order.push_back(row["id"]);
    EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "b"}));  // byte order
}

// The overview's stored part is each operation's own reply, read once and handed out again until a write
// to the store, by any writer: the repository, another statement on the store's connection or another
// connection to the file.
TEST_F(AlertRepositoryRules, OverviewIsKeptUntilTheStoreChanges) {
    ASSERT_TRUE(repository_.putRule("rig-1", "r1", alerttest::offlineRule(), 0, 1000));
    const auto first = repository_.overview("rig-1", "user-1");
    const std::vector<std::pair<const char*, json>> parts = {
        {"rules", repository_.rules("rig-1")},
        {"incidents", repository_.activeIncidents("rig-1")},
        {"retentionDays", repository_.retentionDays("rig-1")},
        {"heartbeat", repository_.heartbeat("rig-1")},
        {"dateTime", repository_.dateTime("rig-1")},
        {"maintenance", repository_.maintenance("rig-1")},
        {"deliveries", repository_.deliveryStatus("rig-1", ks::alerts::kOverviewDeliveryRows)},
        {"webhookDeliveries", repository_.webhookDeliveries("rig-1")},
        {"readState", repository_.readState("rig-1", "user-1")},
        {"webhookNamespace", repository_.webhookNamespace("rig-1", false)},
    };
    for (const auto& [key, expected] : parts)
        EXPECT_EQ(first->at(key), expected) << key;
    EXPECT_EQ(first->size(), parts.size());
    EXPECT_EQ(repository_.overview("rig-1", "user-1"), first);  // nothing written: the same document
    EXPECT_NE(repository_.overview("rig-1", "user-2"), first);  // another reader
    EXPECT_THROW(repository_.overview("rig-9", "user-1"), std::invalid_argument);

    const auto updatedAt = [](const json& overview) { return overview.at("rules").at(0).at("updatedAt"); };
    const std::vector<std::tuple<const char*, std::function<void()>, std::function<bool(const json&)>>> writers = {
        {"the repository", [&] { repository_.setRetentionDays("rig-1", 7); },
         [](const json& overview) { return overview.at("retentionDays") == 7; }},
        {"the store's connection", [&] { sql("UPDATE alert_rules SET updated_at=5"); },
         [&](const json& overview) { return updatedAt(overview) == 5; }},
        {"another connection",
         [&] {
             SQLite::Database other(store_->databaseFile().string(), SQLite::OPEN_READWRITE);
             other.exec("UPDATE alert_rules SET updated_at=6");
         },
         [&](const json& overview) { return updatedAt(overview) == 6; }},
    };
    for (const auto& [writer, write, shows] : writers) {
        const auto before = repository_.overview("rig-1", "user-1");
        write();
        const auto after = repository_.overview("rig-1", "user-1");
        EXPECT_TRUE(shows(*after)) << writer << ": " << after->dump();
        EXPECT_EQ(repository_.overview("rig-1", "user-1"), after) << writer;
    }
}

// The rule rows and the maintenance document are read once and handed out again until anything is
// written to the store; the next read after a write, by any writer, shows it (a removed rig included).
TEST_F(AlertRepositoryRules, RuleRowsAndMaintenanceAreKeptUntilTheStoreChanges) {
    ASSERT_TRUE(repository_.putRule("rig-1", "r1", alerttest::offlineRule(), 0, 1000));
    const auto first = repository_.ruleRows("rig-1");
    const json maintenance = repository_.maintenance("rig-1");
    const std::uint64_t misses = repository_.keptReadMisses();
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_EQ(repository_.ruleRows("rig-1"), first);
        EXPECT_EQ(repository_.maintenance("rig-1"), maintenance);
    }
    EXPECT_EQ(repository_.keptReadMisses(), misses);  // nothing written: no row read, no rig checked
    EXPECT_EQ(repository_.rules("rig-1"), *first);
    EXPECT_THROW(repository_.ruleRows("rig-9"), std::invalid_argument);

    const auto updatedAt = [&] { return repository_.ruleRows("rig-1")->at(0).at("updatedAt"); };
    const std::vector<std::tuple<const char*, std::function<void()>, std::function<bool()>>> writers = {
        {"a rule written", [&] { repository_.putRule("rig-1", "r1", alerttest::offlineRule(), 1, 2000); },
         [&] { return updatedAt() == 2000; }},
        {"a rule deleted", [&] { repository_.deleteRule("rig-1", "r1", 2); },
         [&] { return repository_.ruleRows("rig-1")->empty(); }},
        {"maintenance started", [&] { repository_.setMaintenance("rig-1", 5, 10000, "user-1"); },
         [&] { return repository_.maintenance("rig-1").at("until") == 10000 + 5 * 60000; }},
        {"the store's connection",
         [&] { sql("INSERT INTO alert_rules(rigId,id,revision,document,updated_at) VALUES('rig-1','r2',1,'"
                   + alerttest::offlineRule().dump() + "',5)"); },
         [&] { return updatedAt() == 5; }},
        {"another connection",
         [&] {
             SQLite::Database other(store_->databaseFile().string(), SQLite::OPEN_READWRITE);
             other.exec("UPDATE alert_rules SET updated_at=6");
         },
         [&] { return updatedAt() == 6; }},
        {"the rig removed", [&] { sql("DELETE FROM alert_rules; DELETE FROM rigs WHERE id='rig-1'"); },
         [&] {
             try {
                 repository_.ruleRows("rig-1");
             } catch (const std::invalid_argument& error) {
                 return std::string(error.what()) == "Unknown alert Rig";
             }
             return false;
         }},
    };
    for (const auto& [writer, write, shows] : writers) {
        repository_.ruleRows("rig-1");
        repository_.maintenance("rig-1");
        write();
        EXPECT_TRUE(shows()) << writer;
    }
}

TEST_F(AlertRepositoryRules, ConfigurationAfterFollowsTheEventCounter) {
    json withOwnValue = alerttest::offlineRule();
    withOwnValue["configurationAfter"] = 99;
    ASSERT_TRUE(repository_.putRule("rig-1", "plain", withOwnValue, 0, 1));
    ASSERT_TRUE(repository_.putRule("rig-1", "before", configurationRule(), 0, 1));
    sql("INSERT INTO alert_configuration_events (rigId, device_id, occurred_at) VALUES "
        "('rig-1', 'd', 1), ('rig-1', 'd', 2), ('rig-2', 'e', 3)");
    json callerValue = configurationRule();
    callerValue["configurationAfter"] = 1;
    ASSERT_TRUE(repository_.putRule("rig-1", "after", callerValue, 0, 1));
    EXPECT_EQ(ruleRow("rig-1", "plain")["rule"]["configurationAfter"], 99);
    EXPECT_EQ(ruleRow("rig-1", "before")["rule"]["configurationAfter"], 0);
    EXPECT_EQ(ruleRow("rig-1", "after")["rule"]["configurationAfter"], 3);
}

TEST_F(AlertRepositoryRules, RefusalsInTheirOrder) {
    struct RefusalCase {
        const char* label;
        std::function<void(AlertRepository&)> call;
        const char* message;
    };
    const std::string longest(128, 'i');
    const std::string tooLong(129, 'i');
    json invalid = alerttest::offlineRule();
    invalid["severity"] = "loud";
    const std::vector<RefusalCase> cases = {
        {"rule id 129 bytes before the rig", [&](AlertRepository& r) { r.putRule("gone", tooLong, invalid, -1, -1); }, "Invalid alert identity"},
        {"empty rule id", [&](AlertRepository& r) { r.deleteRule("rig-1", "", 1); }, "Invalid alert identity"},
        {"rule id with a byte that is not UTF-8", [&](AlertRepository& r) { r.putRule("rig-1", "r\xFF", alerttest::offlineRule(), 0, 0); }, "Invalid alert identity"},
        {"rule id with a cut sequence", [&](AlertRepository& r) { r.putRule("rig-1", "r\xC3", alerttest::offlineRule(), 0, 0); }, "Invalid alert identity"},
        {"rule id with an overlong sequence", [&](AlertRepository& r) { r.deleteRule("rig-1", "\xC0\xAF", 1); }, "Invalid alert identity"},
        {"negative revision before the document", [&](AlertRepository& r) { r.putRule("gone", "r", invalid, -1, 0); }, "Invalid alert rule revision or time"},
        {"largest revision", [&](AlertRepository& r) { r.putRule("rig-1", "r", alerttest::offlineRule(), std::numeric_limits<std::int64_t>::max(), 0); }, "Invalid alert rule revision or time"},
        {"negative time", [&](AlertRepository& r) { r.putRule("rig-1", "r", alerttest::offlineRule(), 0, -1); }, "Invalid alert rule revision or time"},
        {"delete at revision 0", [&](AlertRepository& r) { r.deleteRule("rig-1", "r", 0); }, "Invalid alert rule revision or time"},
        {"document before the rig", [&](AlertRepository& r) { r.putRule("gone", "r", invalid, 0, 0); }, "Invalid alert severity"},
        {"empty rig id", [&](AlertRepository& r) { r.putRule("", "r", alerttest::offlineRule(), 0, 0); }, "Invalid alert identity"},
        {"rig id 129 bytes", [&](AlertRepository& r) { r.rules(tooLong); }, "Invalid alert identity"},
        {"unknown rig", [&](AlertRepository& r) { r.rules("gone"); }, "Unknown alert Rig"},
        {"unknown rig on delete", [&](AlertRepository& r) { r.deleteRule("gone", "r", 1); }, "Unknown alert Rig"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            c.call(repository_);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_TRUE(repository_.putRule("rig-1", longest, alerttest::offlineRule(), 0, 0));
    EXPECT_EQ(repository_.rules("rig-1").size(), 1u);
}

TEST_F(AlertRepositoryRules, AtMost500RulesBesideTheBuiltInOne) {
    const json document = alerttest::offlineRule();
    ASSERT_TRUE(repository_.putRule("rig-1", ks::alerts::kBuiltInRuleId, document, 0, 0));
    for (int i = 0; i < ks::alerts::kMaxRulesPerRig; ++i)
        ASSERT_TRUE(repository_.putRule("rig-1", "r" + std::to_string(i), document, 0, 0)) << i;
    try {
        repository_.putRule("rig-1", "one-more", document, 0, 0);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Too many alert rules");
    }
    EXPECT_FALSE(repository_.putRule("rig-1", "r0", document, 0, 0));  // an existing id: unchanged, not refused
    EXPECT_TRUE(repository_.putRule("rig-1", "r0", document, 1, 1));   // updates go on
    EXPECT_TRUE(repository_.putRule("rig-2", "r0", document, 0, 0));   // per rig
    ASSERT_TRUE(repository_.deleteRule("rig-1", ks::alerts::kBuiltInRuleId, 1));
    EXPECT_TRUE(repository_.putRule("rig-1", ks::alerts::kBuiltInRuleId, document, 0, 0));  // never refused
    ASSERT_TRUE(repository_.deleteRule("rig-1", "r1", 1));
    EXPECT_TRUE(repository_.putRule("rig-1", "one-more", document, 0, 0));
}

} // namespace

namespace {

class AlertRepositorySettings : public AlertRepositoryRules {
protected:
    std::string outboxRow(const std::string& rig, const std::string& transition, const std::string& status, const json& document) {
        sql("INSERT INTO alert_outbox (rigId, transition_id, destination_id, created_at, status, document) VALUES ('" + rig +
            "', '" + transition + "', 'webhook:w', 1, '" + status + "', '" + document.dump() + "')");
        return transition;
    }
    std::int64_t count(const std::string& table) {
        StoreLock lock = store_->lock();
        SQLite::Statement query(store_->database(), "SELECT COUNT(*) FROM " + table);
        query.executeStep();
        return query.getColumn(0).getInt64();
    }
    std::pair<std::string, json> outbox(const std::string& rig, const std::string& transition) {
        StoreLock lock = store_->lock();
        SQLite::Statement query(store_->database(), "SELECT status, document FROM alert_outbox WHERE rigId=? AND transition_id=?");
        query.bind(1, rig);
        query.bind(2, transition);
        EXPECT_TRUE(query.executeStep());
        return {query.getColumn(0).getString(), json::parse(query.getColumn(1).getString())};
    }
};

constexpr std::int64_t kSettingsNow = 1714566600000;

TEST_F(AlertRepositorySettings, Defaults) {
    EXPECT_EQ(repository_.maintenance("rig-1"), (json{{"changes", json::array()}, {"generation", 0}, {"until", 0}}));
    EXPECT_EQ(repository_.retentionDays("rig-1"), 30);
    EXPECT_EQ(repository_.heartbeat("rig-1"), (json{{"enabled", false}, {"intervalSeconds", 60}, {"destinationId", ""}}));
    EXPECT_EQ(repository_.heartbeats(), json::array());
    EXPECT_EQ(repository_.webhookNamespace("rig-1", false), "");
    EXPECT_EQ(repository_.webhookNamespace("gone", false), "");
    EXPECT_THROW(repository_.maintenance("gone"), std::invalid_argument);
}

TEST_F(AlertRepositorySettings, MaintenanceWindows) {
    struct Refusal { int minutes; std::int64_t now; };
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
    EXPECT_EQ(window["generation"], 1);
    EXPECT_EQ(window["until"], kSettingsNow + 1000);
    EXPECT_EQ(window["changes"].back(), (json{{"at", kSettingsNow + 1000}, {"until", kSettingsNow + 1000}, {"userId", "u2"}, {"muted", false}}));
    EXPECT_EQ(outbox("rig-1", "later").first, "pending");

    for (int i = 0; i < 101; ++i)
        repository_.setMaintenance("rig-1", 1, kSettingsNow + 2000 + i, "u");
    window = repository_.maintenance("rig-1");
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
    EXPECT_THROW(repository_.setHeartbeat("rig-1", {{"intervalSeconds", 60}}), json::out_of_range);
    EXPECT_THROW(repository_.setHeartbeat("rig-1", {{"enabled", "yes"}, {"intervalSeconds", 60}}), json::type_error);
    const json disabled = {{"enabled", false}, {"intervalSeconds", 30}, {"destinationId", ""}, {"extra", 1}};
    repository_.setHeartbeat("rig-1", disabled);
    EXPECT_EQ(repository_.heartbeat("rig-1"), disabled);

    std::string rigs;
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

namespace {

class AlertRepositoryTransitions : public AlertRepositorySettings {
protected:
    AlertRepositoryTransitions() {
        EXPECT_TRUE(repository_.putRule("rig-1", "rule", alerttest::offlineRule(), 0, 0));
    }

    static json incidentDoc(bool active, const std::string& note = "") {
        return {{"active", active}, {"ruleName", "Offline"}, {"note", note}};
    }
    static std::vector<ks::alerts::DeliveryIntent> twoIntents() {
        return {{"webhook:w1", json{{"payload", 1}}}, {"email:user-7", json{{"notification", 2}}}};
    }
    bool record(const std::string& transition, const std::string& incident, const std::string& kind, bool active,
                std::int64_t at = 100, std::vector<ks::alerts::DeliveryIntent> intents = {},
                const std::string& rule = "rule") {
        return repository_.recordTransition("rig-1", transition, incident, rule, kind, incidentDoc(active), at, intents);
    }
};

std::string refusalOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "accepted";
}

TEST_F(AlertRepositoryTransitions, OrderAndRepeats) {
    EXPECT_TRUE(record("t1", "i1", "opened", true, 100, twoIntents()));
    EXPECT_FALSE(record("t1", "i1", "opened", true, 100, twoIntents()));  // the same call again
    EXPECT_EQ(count("alert_outbox"), 2);
    EXPECT_EQ(count("alert_transitions"), 1);

    struct OrderCase {
        const char* label;
        std::function<void()> call;
        const char* message;
    };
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
    EXPECT_EQ(count("alert_transitions"), 1);
    EXPECT_EQ(count("alert_outbox"), 2);

    EXPECT_TRUE(record("t2", "i1", "acknowledged", true, 150));
    EXPECT_TRUE(record("t3", "i1", "maintenance", true, 160));
    ASSERT_TRUE(repository_.deleteRule("rig-1", "rule", 1));
    EXPECT_EQ(refusalOf([&] { record("t4", "i1", "updated", true, 170); }), "Unknown alert rule");
    EXPECT_TRUE(record("t4", "i1", "resolved", false, 180));  // a resolution for a deleted rule
    EXPECT_EQ(refusalOf([&] { record("t5", "i1", "resolved", false, 190); }), "Invalid alert incident transition order");
    EXPECT_EQ(repository_.activeIncidents("rig-1"), json::array());
}

TEST_F(AlertRepositoryTransitions, MaintenanceAndTheOutboxCap) {
    repository_.setMaintenance("rig-1", 10, 1000, "u");  // until 601000
    EXPECT_TRUE(record("m1", "i1", "opened", true, 600999, twoIntents()));
    EXPECT_EQ(count("alert_outbox"), 0);
    EXPECT_EQ(count("alert_incidents"), 1);
    EXPECT_TRUE(record("m2", "i1", "updated", true, 601000, twoIntents()));
    EXPECT_EQ(count("alert_outbox"), 2);

    sql("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<998) "
        "INSERT INTO alert_outbox (rigId, transition_id, destination_id, created_at, document) "
        "SELECT 'rig-1', 'old' || x, 'webhook:w1', 1, '{}' FROM n");
    EXPECT_TRUE(record("m3", "i1", "updated", true, 700000, twoIntents()));  // the 1000th pending row
    // A row a sender holds keeps its place at the cap; the oldest never-attempted one makes room.
    sql("UPDATE alert_outbox SET document='{\"dispatched\":true}' WHERE transition_id='old1'");
    EXPECT_TRUE(record("m4", "i1", "updated", true, 700001, twoIntents()));  // the 1001st
    const auto statuses = [&](const std::string& pattern) {
        StoreLock lock = store_->lock();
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
    EXPECT_EQ(statuses("old10"), (Rows{{"old10", "superseded", dropped}}));
    EXPECT_EQ(count("alert_outbox WHERE destination_id='webhook:w1' AND status='pending'"), 1000);
    EXPECT_EQ(count("alert_outbox WHERE destination_id='email:user-7' AND status='pending'"), 3);  // not capped

    // When every waiting row has been tried already, nothing makes room and the new row is not queued.
    sql("UPDATE alert_outbox SET attempts=1 WHERE status='pending'");
    EXPECT_TRUE(record("m5", "i1", "updated", true, 700002, twoIntents()));
    EXPECT_EQ(statuses("m5"),
              (Rows{{"m5", "superseded", "Not queued: 1000 notifications are already waiting for this destination."}}));
}

TEST_F(AlertRepositoryTransitions, HistoryPagesAndReadPositions) {
    EXPECT_EQ(repository_.readState("rig-1", ""), (json{{"latestSequence", 0}, {"unreadCount", 0}}));
    EXPECT_NO_THROW(repository_.markRead("rig-1", "", 0));
    ASSERT_TRUE(record("a", "i1", "opened", true, 10));
    ASSERT_TRUE(record("b", "i2", "opened", true, 30));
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
    EXPECT_EQ(refusalOf([&] { repository_.readState("gone", reader + "u"); }), "Unknown alert Rig");
}

} // namespace

namespace {

class AlertRepositoryOutbox : public AlertRepositorySettings {
protected:
    void row(const std::string& transition, const std::string& destination, std::int64_t created, std::int64_t next,
             const json& document, const std::string& rig = "rig-1") {
        sql("INSERT INTO alert_outbox (rigId, transition_id, destination_id, created_at, next_attempt_at, document) VALUES ('" +
            rig + "', '" + transition + "', '" + destination + "', " + std::to_string(created) + ", " + std::to_string(next) +
            ", '" + document.dump() + "')");
    }
    std::vector<std::string> due(std::int64_t now) {
        std::vector<std::string> keys;
        for (const json& handle : repository_.pendingDeliveries("rig-1", now, 500))
            keys.push_back(handle["transitionId"].get<std::string>() + "/" + handle["destinationId"].get<std::string>());
        return keys;
    }
};

TEST_F(AlertRepositoryOutbox, DueRowsAndOutages) {
    EXPECT_EQ(refusalOf([&] { repository_.pendingDeliveries("gone", 0, 0); }), "Invalid alert page size");
    EXPECT_EQ(refusalOf([&] { repository_.pendingDeliveries("rig-1", 0, 501); }), "Invalid alert page size");
    EXPECT_EQ(refusalOf([&] { repository_.pendingDeliveries("gone", 0, 1); }), "Unknown alert Rig");

    row("t2", "webhook:a", 10, 100, json::object());
    row("t1", "webhook:a", 10, 0, json::object());
    row("t1", "email:u", 10, 0, json::object());
    row("t0", "webhook:b", 20, 101, json::object());
    row("t9", "webhook:c", 5, 0, json::object(), "rig-2");
    EXPECT_EQ(due(100), (std::vector<std::string>{"t1/email:u", "t1/webhook:a", "t2/webhook:a"}));  // at now: due
    EXPECT_EQ(due(101), (std::vector<std::string>{"t1/email:u", "t1/webhook:a", "t2/webhook:a", "t0/webhook:b"}));
    ASSERT_EQ(repository_.pendingDeliveries("rig-1", 101, 1).size(), 1u);

    // An outage row of webhook:a waiting until 200 holds back every row of webhook:a, not those of others.
    row("t3", "webhook:a", 30, 200, {{"outage", true}});
    EXPECT_EQ(due(199), (std::vector<std::string>{"t1/email:u", "t0/webhook:b"}));
    EXPECT_EQ(due(200), (std::vector<std::string>{"t1/email:u", "t1/webhook:a", "t2/webhook:a", "t0/webhook:b", "t3/webhook:a"}));
}

// An idle delivery pass learns that nothing of its kind waits without reading a row while nothing was
// written; the next write shows.
TEST_F(AlertRepositoryOutbox, NothingPendingIsKeptUntilTheStoreChanges) {
    const auto pending = [&](const char* prefix) { return repository_.anyPendingDeliveries(prefix); };
    EXPECT_FALSE(pending("webhook:"));
    const std::uint64_t misses = repository_.keptReadMisses();
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_FALSE(pending("webhook:"));
        EXPECT_TRUE(repository_.rigsWithDueDeliveries("webhook:", 1000).empty());
    }
    EXPECT_EQ(repository_.keptReadMisses(), misses);

    row("t1", "webhook:a", 10, 500, json::object(), "rig-2");  // pending, due at 500
    EXPECT_TRUE(pending("webhook:"));
    EXPECT_FALSE(pending("email:"));
    EXPECT_TRUE(repository_.rigsWithDueDeliveries("webhook:", 499).empty());
    EXPECT_EQ(repository_.rigsWithDueDeliveries("webhook:", 500), std::vector<std::string>{"rig-2"});
    const json handle = repository_.pendingDeliveries("rig-2", 500, 1).at(0);
    repository_.updateDelivery("rig-2", handle, "sent", 0, handle.at("document"));
    EXPECT_FALSE(pending("webhook:"));
}

TEST_F(AlertRepositoryOutbox, FreezeAndUpdateAreCompareAndSet) {
    row("t1", "webhook:a", 10, 0, {{"payload", 1}});
    const json handle = repository_.pendingDeliveries("rig-1", 0, 10).at(0);
    EXPECT_EQ(handle, (json{{"transitionId", "t1"}, {"destinationId", "webhook:a"}, {"document", {{"payload", 1}}}, {"attempts", 0}}));

    json stale = handle;
    stale["attempts"] = 1;
    json document = handle["document"];
    EXPECT_FALSE(repository_.freezeDelivery("rig-1", stale, document));
    EXPECT_EQ(document["dispatched"], true);  // the caller's copy changes anyway
    EXPECT_EQ(outbox("rig-1", "t1").second, (json{{"payload", 1}}));
    EXPECT_TRUE(repository_.freezeDelivery("rig-1", handle, document));
    EXPECT_EQ(outbox("rig-1", "t1").second, (json{{"payload", 1}, {"dispatched", true}}));

    for (const char* status : {"superseded", "Sent", ""})
        EXPECT_EQ(refusalOf([&] { repository_.updateDelivery("rig-1", handle, status, 0, document); }), "Invalid delivery status");
    document["outage"] = true;
    repository_.updateDelivery("rig-1", handle, "pending", 5000, document);
    repository_.updateDelivery("rig-1", handle, "sent", 0, json::object());  // the handle moved on: dropped
    EXPECT_EQ(outbox("rig-1", "t1").first, "pending");
    EXPECT_TRUE(repository_.pendingDeliveries("rig-1", 4999, 10).empty());
    const json next = repository_.pendingDeliveries("rig-1", 5000, 10).at(0);
    EXPECT_EQ(next["attempts"], 1);
    json sent = next["document"];
    sent["outage"] = false;
    repository_.updateDelivery("rig-1", next, "sent", 9000, sent);
    EXPECT_EQ(outbox("rig-1", "t1"), std::make_pair(std::string("sent"), sent));

    row("t2", "webhook:a", 10, 0, json::object());
    const json muted = repository_.pendingDeliveries("rig-1", 0, 10).at(0);
    repository_.setMaintenance("rig-1", 5, 0, "u");
    json afterMute = muted["document"];
    EXPECT_FALSE(repository_.freezeDelivery("rig-1", muted, afterMute));
    repository_.updateDelivery("rig-1", muted, "sent", 0, afterMute);
    EXPECT_EQ(outbox("rig-1", "t2").first, "superseded");
}

TEST_F(AlertRepositoryOutbox, ASendInFlightWhenMaintenanceStartsIsListedByItsOutcome) {
    struct Case {
        const char* destination;
        const char* outcome;
        const char* listed;
    };
    const std::vector<Case> cases = {
        {"webhook:a", "sent", "sent"},
        {"email:u", "sent", "sent"},
        {"webhook:a", "pending", "superseded"},  // a retry would have been muted
        {"webhook:a", "failed", "superseded"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.destination) + " " + c.outcome);
        const std::string transition = "f" + std::to_string(++n);
        sql("DELETE FROM alert_outbox");
        row(transition, c.destination, 10, 0, {{"payload", 1}});
        const json handle = repository_.pendingDeliveries("rig-1", 0, 10).at(0);
        json document = handle["document"];
        ASSERT_TRUE(repository_.freezeDelivery("rig-1", handle, document));
        repository_.setMaintenance("rig-1", 5, 1000 * n, "u");  // starts while the send is in flight
        document["message"] = "outcome";
        repository_.updateDelivery("rig-1", handle, c.outcome, 0, document);
        const auto [status, stored] = outbox("rig-1", transition);
        EXPECT_EQ(status, c.listed);
        if (std::string(c.listed) == "sent")
            EXPECT_EQ(stored.value("message", ""), "outcome");
        else
            EXPECT_EQ(stored.value("message", ""), "Not sent because notifications for this Rig were muted.");
        repository_.setMaintenance("rig-1", 0, 1000 * n, "u");
    }
}

TEST_F(AlertRepositoryOutbox, RigsWithDueRowsOfOneKind) {
    row("t1", "webhook:a", 10, 0, json::object(), "rig-2");
    row("t2", "email:u", 10, 500, json::object(), "rig-1");
    row("t3", "webhook:b", 10, 0, json::object(), "rig-1");
    sql("UPDATE alert_outbox SET status='sent' WHERE transition_id='t3'");
    using Rigs = std::vector<std::string>;
    EXPECT_EQ(repository_.rigsWithDueDeliveries("webhook:", 0), (Rigs{"rig-2"}));
    EXPECT_EQ(repository_.rigsWithDueDeliveries("email:", 499), Rigs{});
    EXPECT_EQ(repository_.rigsWithDueDeliveries("email:", 500), (Rigs{"rig-1"}));
}

} // namespace

namespace {

constexpr std::int64_t kDayMs = 86400000;

class AlertRepositoryPurge : public AlertRepositorySettings {
protected:
    // A resolved incident with one transition and, for each status given, one outbox row.
    void incident(const std::string& id, std::int64_t updatedAt, const std::vector<std::pair<std::string, std::int64_t>>& rows = {},
                  int active = 0, const json& rowDocument = json::object()) {
        sql("INSERT INTO alert_incidents (rigId, id, rule_id, active, updated_at, document) VALUES ('rig-1', '" + id + "', 'r', " +
            std::to_string(active) + ", " + std::to_string(updatedAt) + ", '{}')");
        sql("INSERT INTO alert_transitions (rigId, id, incident_id, occurred_at, kind, document) VALUES ('rig-1', 't-" + id +
            "', '" + id + "', " + std::to_string(updatedAt) + ", 'resolved', '{}')");
        int n = 0;
        for (const auto& [status, next] : rows)
            sql("INSERT INTO alert_outbox (rigId, transition_id, destination_id, created_at, status, next_attempt_at, document) "
                "VALUES ('rig-1', 't-" + id + "', 'webhook:d" + std::to_string(n++) + "', 1, '" + status + "', " +
                std::to_string(next) + ", '" + rowDocument.dump() + "')");
    }
    std::set<std::string> incidents() {
        StoreLock lock = store_->lock();
        SQLite::Statement query(store_->database(), "SELECT id FROM alert_incidents");
        std::set<std::string> ids;
        while (query.executeStep())
            ids.insert(query.getColumn(0).getString());
        return ids;
    }
};

TEST_F(AlertRepositoryPurge, ConfigurationEventsAndRigDetails) {
    EXPECT_EQ(repository_.activitySequence(), 0);
    EXPECT_EQ(repository_.latestConfigurationChange("rig-1", "d", 0), (json{{"at", 0}, {"sequence", 0}}));
    sql("INSERT INTO alert_configuration_events (rigId, device_id, occurred_at) VALUES "
        "('rig-1', 'd', 500), ('rig-1', 'd', 300), ('rig-1', 'e', 900), ('rig-1', 'd', 50)");
    EXPECT_EQ(repository_.activitySequence(), 4);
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
    EXPECT_EQ(*left.begin(), "i0501");  // the oldest went first
    EXPECT_EQ(repository_.purgeHistory("rig-1", now), 100);
    EXPECT_EQ(repository_.purgeHistory("rig-1", now), 0);

    repository_.setMaintenance("rig-1", 60, now - 40 * kDayMs, "old");    // ended 40 days ago
    repository_.setMaintenance("rig-1", 1440, now - 31 * kDayMs, "long");  // ended 30 days ago
    repository_.setMaintenance("rig-1", 10, now - 1000, "recent");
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

namespace {

class AlertRepositoryLists : public AlertRepositoryOutbox {
protected:
    void statusRow(const std::string& transition, const std::string& destination, std::int64_t created,
                   const std::string& status, const json& document) {
        sql("INSERT INTO alert_outbox (rigId, transition_id, destination_id, created_at, status, attempts, next_attempt_at, "
            "document) VALUES ('rig-1', '" + transition + "', '" + destination + "', " + std::to_string(created) + ", '" +
            status + "', 3, 77, '" + document.dump() + "')");
    }
};

TEST_F(AlertRepositoryLists, WebhookList) {
    const json payload = {{"rig", {{"name", "Main"}}}, {"incident", {{"notificationText", std::string(3000, 'x')}}}};
    statusRow("a", "webhook:push", 10, "pending", {{"format", "pushover"}, {"payload", payload}});
    statusRow("b", "webhook:chat", 10, "sent", {{"name", "Chat"}, {"format", "slack"}, {"payload", payload}, {"message", "Sent"}});
    statusRow("c", "webhook:chat", 20, "failed", {{"text", "Stored text"}});
    statusRow("d", "webhook:chat", 5, "failed", {{"payload", {{"rig", {{"name", 5}}}}}});  // cannot be rendered
    statusRow("e", "email:u", 30, "pending", {{"notification", json::object()}});
    const json list = repository_.webhookDeliveries("rig-1");
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0], (json{{"id", "c"}, {"destinationId", "chat"}, {"status", "failed"}, {"name", "Webhook"}, {"createdAt", 20},
                             {"text", "Stored text"}, {"message", "Waiting to send webhook."}}));
    EXPECT_EQ(list[1]["id"], "b");  // same time: the greater transition id first
    EXPECT_EQ(list[1]["name"], "Chat");
    EXPECT_EQ(list[1]["message"], "Sent");
    EXPECT_EQ(list[1]["text"].get<std::string>().size(), 1800u);
    EXPECT_EQ(list[2]["text"].get<std::string>().size(), 1024u);  // pushover
    EXPECT_EQ(list[3]["text"], "This notification cannot be displayed.");
}

TEST_F(AlertRepositoryLists, EmailListAndRetries) {
    EXPECT_EQ(refusalOf([&] { repository_.deliveryStatus("gone", 0); }), "Invalid alert page size");
    EXPECT_EQ(refusalOf([&] { repository_.deliveryStatus("gone", 501); }), "Invalid alert page size");
    statusRow("a", "email:u", 10, "failed", {{"notification", {{"event", "opened"}, {"severity", "critical"}, {"rigName", "R"},
                                                                {"ruleName", "N"}, {"summary", "S"}}}, {"failures", 4}, {"accepted", true}});
    statusRow("b", "email:u", 10, "sent", {{"notification", json::object()}, {"message", "Sent to the email provider."}});
    statusRow("c", "webhook:w", 10, "failed", {{"payload", json::object()}});
    const json list = repository_.deliveryStatus("rig-1", 500);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (json{{"id", "b"}, {"status", "sent"}, {"attempts", 3}, {"nextAttemptAt", 77}, {"ruleName", ""}, {"event", ""},
                             {"createdAt", 10}, {"text", "KorvSet: Test notification\nRig: Unnamed Rig\nInformation: Alert\n"},
                             {"message", "Sent to the email provider."}}));
    EXPECT_EQ(list[1]["text"], "KorvSet: Alert opened\nRig: R\nCritical: N\nS");
    EXPECT_EQ(list[1]["message"], "Waiting to send email.");
    EXPECT_EQ(repository_.deliveryStatus("rig-1", 1).size(), 1u);

    EXPECT_FALSE(repository_.retryDelivery("rig-1", "a", "other"));
    EXPECT_FALSE(repository_.retryDelivery("rig-1", "b", "u"));  // sent
    EXPECT_TRUE(repository_.retryDelivery("rig-1", "a", "u"));
    EXPECT_FALSE(repository_.retryDelivery("rig-1", "a", "u"));
    const auto [status, document] = outbox("rig-1", "a");
    EXPECT_EQ(status, "pending");
    EXPECT_EQ(document["dispatched"], true);
    EXPECT_EQ(document["accepted"], false);
    EXPECT_EQ(document["failures"], 0);
    EXPECT_EQ(document["message"], "Waiting to retry email delivery.");

    EXPECT_FALSE(repository_.retryWebhook("rig-1", "c", "other"));
    EXPECT_TRUE(repository_.retryWebhook("rig-1", "c", "w"));
    EXPECT_FALSE(repository_.retryWebhook("rig-1", "c", "w"));
    EXPECT_EQ(outbox("rig-1", "c"), std::make_pair(std::string("pending"), json{{"payload", json::object()}, {"dispatched", true}}));
    const json retried = repository_.pendingDeliveries("rig-1", 0, 10);
    ASSERT_EQ(retried.size(), 2u);
    EXPECT_EQ(retried[0]["attempts"], 0);
    EXPECT_EQ(refusalOf([&] { repository_.retryWebhook("gone", "c", "w"); }), "Unknown alert Rig");
}

} // namespace

namespace {

class AlertRepositorySummaries : public AlertRepositoryPurge {
protected:
    // An incident in one of its states and one queued row for `destination`.
    void queued(const std::string& transition, const std::string& incidentId, const std::string& destination, std::int64_t created,
                const json& document, const std::string& reason = "recovered", int active = 0, std::int64_t resolvedAt = 50) {
        sql("INSERT OR IGNORE INTO alert_incidents (rigId, id, rule_id, active, updated_at, document) VALUES ('rig-1', '" + incidentId +
            "', 'r', " + std::to_string(active) + ", " + std::to_string(resolvedAt) + ", '" +
            json{{"resolutionReason", reason}}.dump() + "')");
        sql("INSERT INTO alert_transitions (rigId, id, incident_id, occurred_at, kind, document) VALUES ('rig-1', '" + transition +
            "', '" + incidentId + "', " + std::to_string(created) + ", 'opened', '{}')");
        sql("INSERT INTO alert_outbox (rigId, transition_id, destination_id, created_at, document) VALUES ('rig-1', '" + transition +
            "', '" + destination + "', " + std::to_string(created) + ", '" + document.dump() + "')");
    }
    static json webhookDoc(int revision) {
        return {{"revision", revision}, {"payload", {{"event", "opened"}, {"incident", {{"x", 1}}}, {"incidentId", "i"}, {"ruleId", "r"}}}};
    }
};

TEST_F(AlertRepositorySummaries, WebhookOutageFoldsRecoveredNotifications) {
    queued("t1", "i1", "webhook:a", 10, webhookDoc(1));
    queued("t2", "i1", "webhook:a", 11, webhookDoc(1));
    queued("t3", "i2", "webhook:a", 12, webhookDoc(1));
    queued("t4", "i3", "webhook:a", 13, webhookDoc(2));             // another revision, alone
    queued("t5", "i4", "webhook:a", 14, webhookDoc(1), "ruleChanged");  // not recovered
    queued("t6", "i5", "webhook:a", 15, webhookDoc(1), "recovered", 1);  // still active
    queued("t7", "i6", "webhook:a", 500, webhookDoc(1));             // after the cut-off
    queued("t8", "i7", "webhook:b", 10, webhookDoc(1));              // no outage there
    queued("t9", "i7", "webhook:b", 11, webhookDoc(1));
    queued("o1", "i8", "webhook:a", 1, {{"revision", 1}, {"outage", true}, {"payload", json::object()}}, "recovered", 1);
    sql("UPDATE alert_outbox SET attempts=2, next_attempt_at=100 WHERE transition_id='o1'");

    repository_.summarizeOutages("rig-1", "email:", 100);  // other prefix: nothing
    EXPECT_EQ(outbox("rig-1", "t1").first, "pending");
    EXPECT_FALSE(outbox("rig-1", "t1").second.contains("summaryFrozen"));

    repository_.summarizeOutages("rig-1", "webhook:", 100);
    const auto [status, summary] = outbox("rig-1", "t1");
    EXPECT_EQ(status, "pending");
    const std::string message = "2 alert incident(s) recovered while notifications were delayed. Open the Alert Center for the complete history.";
    EXPECT_EQ(summary, (json{{"revision", 1}, {"summaryFrozen", true}, {"message", "Waiting to send a summary of recovered alerts."},
                             {"payload", {{"event", "summary"}, {"summary", {{"incidentCount", 2}, {"notificationCount", 3},
                                          {"incidentIds", {"i1", "i2"}}, {"preparedAt", 100}, {"message", message}}}}}}));
    for (const char* folded : {"t2", "t3"}) {
        const auto [foldedStatus, document] = outbox("rig-1", folded);
        EXPECT_EQ(foldedStatus, "superseded");
        EXPECT_EQ(document["summaryId"], "t1");
        EXPECT_EQ(document["message"], "Included in a recovered-alert summary. Check the summary delivery for its progress.");
    }
    for (const char* untouched : {"t4", "t5", "t6", "t7", "t8", "t9"}) {
        SCOPED_TRACE(untouched);
        EXPECT_EQ(outbox("rig-1", untouched).first, "pending");
        EXPECT_FALSE(outbox("rig-1", untouched).second.contains("summaryId"));
    }
    repository_.summarizeOutages("rig-1", "webhook:", 100);  // a second call changes nothing
    EXPECT_EQ(outbox("rig-1", "t1").second, summary);
}

TEST_F(AlertRepositorySummaries, EmailSummaryTakesTheHighestSeverity) {
    const auto mail = [](const char* severity) {
        return json{{"owner", "u"}, {"notification", {{"severity", severity}, {"event", "opened"}, {"ruleName", "R"}}}};
    };
    struct SeverityCase {
        std::vector<const char*> severities;
        const char* expected;
    };
    int n = 0;
    for (const auto& c : std::vector<SeverityCase>{{{"info", "warning"}, "warning"}, {{"warning", "critical", "info"}, "critical"},
                                                   {{"odd", "strange"}, "info"}}) {
        const std::string destination = "email:u" + std::to_string(n++);
        std::string first;
        for (const char* severity : c.severities) {
            const std::string transition = "m" + std::to_string(n++);
            if (first.empty())
                first = transition;
            queued(transition, "inc-" + transition, destination, 10 + n, mail(severity));
        }
        sql("INSERT INTO alert_outbox (rigId, transition_id, destination_id, created_at, document) VALUES ('rig-1', 'ended" +
            std::to_string(n) + "', '" + destination + "', 1, '{\"outageUntil\": 90}')");
        repository_.summarizeOutages("rig-1", "email:", 100);
        const json notification = outbox("rig-1", first).second["notification"];
        EXPECT_EQ(notification["severity"], c.expected);
        EXPECT_EQ(notification["event"], "summary");
        EXPECT_EQ(notification["ruleName"], "Recovered alerts");
        EXPECT_EQ(notification["summary"].get<std::string>().substr(0, 2), std::to_string(c.severities.size()) + " ");
    }
}

} // namespace

namespace {

// Read positions and history cursors compare sequences by number: a purge that removed the newest
// transition must not let the next one reuse its sequence.
TEST_F(AlertRepositoryTransitions, SequencesAreNeverReusedAfterAPurge) {
    ASSERT_TRUE(record("s1", "old", "opened", true, 10));
    ASSERT_TRUE(record("s2", "old", "resolved", false, 20));
    const std::int64_t newest = repository_.readState("rig-1", "")["latestSequence"];
    ASSERT_EQ(repository_.purgeHistory("rig-1", 100LL * 86400000), 1);
    EXPECT_EQ(repository_.readState("rig-1", ""), (json{{"latestSequence", 0}, {"unreadCount", 0}}));
    ASSERT_TRUE(record("s3", "new", "opened", true, 100LL * 86400000));
    EXPECT_EQ(repository_.readState("rig-1", "")["latestSequence"], newest + 1);
    EXPECT_EQ(dbtest::sqliteCli(root_.databaseFile(), "SELECT seq FROM sqlite_sequence WHERE name='alert_transitions';"),
              std::to_string(newest + 1));
}

} // namespace
