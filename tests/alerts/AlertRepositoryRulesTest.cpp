/*
 * Covers storing, updating, listing and deleting alert rules per rig. Each write names the
 * revision it expects: 0 creates a rule, and any other value must equal the stored revision, which
 * then rises by one. A mismatch returns false and changes nothing, while malformed input, an
 * unknown rig or a full rig throws std::invalid_argument. Configuration rules are also stamped
 * with the current event counter when they are written.
 */
#include "AlertRepositoryTestSupport.h"

namespace {

using namespace alertrepositorytest;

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
    // The row still shows 3000, the time of the accepted update, so the refused calls at 4000 left
    // no trace.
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

TEST_F(AlertRepositoryRules, ConfigurationAfterFollowsTheEventCounter) {
    json withOwnValue = alerttest::offlineRule();
    withOwnValue["configurationAfter"] = 99;
    ASSERT_TRUE(repository_.putRule("rig-1", "plain", withOwnValue, 0, 1));
    ASSERT_TRUE(repository_.putRule("rig-1", "before", configurationRule(), 0, 1));
    // The counter is shared by the rigs: the event of rig-2 makes it 3, and that is what "after"
    // gets in place of the caller's 1. "before" was written at 0 and is not restamped, and "plain"
    // is no configuration rule, so its own 99 stays.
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
    // Several cases break more than one rule on purpose, so the message shows which check runs
    // first: rule id, then revision and time, then document, then rig. The largest revision is
    // refused because an update stores revision + 1, which would overflow. In UTF-8, 0xFF cannot
    // occur, 0xC3 needs a second byte, and 0xC0 0xAF is a two-byte form of a one-byte character.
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
    // An id of exactly 128 bytes is accepted. Finding a single rule afterwards also shows that
    // none of the refused calls stored anything for rig-1.
    EXPECT_TRUE(repository_.putRule("rig-1", longest, alerttest::offlineRule(), 0, 0));
    EXPECT_EQ(repository_.rules("rig-1").size(), 1u);
}

TEST_F(AlertRepositoryRules, AtMost500RulesBesideTheBuiltInOne) {
    const json document = alerttest::offlineRule();
    // Stored first so that the loop proves it takes no place: the rig accepts kMaxRulesPerRig
    // further rules and refuses the next.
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
    // The rig is full of ordinary rules at this point, yet the built-in rule can be deleted and
    // created again. An ordinary rule needs a free place, which deleting r1 provides. Revision 1
    // fits both deletions, as neither rule was updated.
    ASSERT_TRUE(repository_.deleteRule("rig-1", ks::alerts::kBuiltInRuleId, 1));
    EXPECT_TRUE(repository_.putRule("rig-1", ks::alerts::kBuiltInRuleId, document, 0, 0));  // never refused
    ASSERT_TRUE(repository_.deleteRule("rig-1", "r1", 1));
    EXPECT_TRUE(repository_.putRule("rig-1", "one-more", document, 0, 0));
}

} // namespace
