/*
 * Checks how an alert event becomes an e-mail intent, meaning a destination and a stored document,
 * or none. The tests call free functions with a parsed rule, an incident and a time, so they need
 * no store or worker. They cover which events are mailed, the exact document and summary text, the
 * cleaning of labels and timestamps, and the check that an identity belongs to this install and
 * account.
 */
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "AlertTestSupport.h"
#include "alerts/EmailIntents.h"

namespace {

using nlohmann::json;
using ks::alerts::emailIntents;

// Sets only the switch and the owner of the e-mail settings and leaves the choice of events to
// parseRule(). The document test relies on this: "opened" and "resolved" must both yield an intent
// without being set.
ks::alerts::RuleDefinition mailedRule() {
    auto document = alerttest::offlineRule();
    document["severity"] = "critical";
    document["email"] = {{"enabled", true}, {"owner", "user-7"}};
    return ks::alerts::parseRule(document);
}

// Expected unchanged in the notification's dateTime.
const json kRigDateTime = {{"timeZone", "UTC"}, {"dateFormat", "iso"}, {"hourCycle", "24"}};

// The enabled flag overrides the three event flags, and a flag counts only for its own event.
// "acknowledged" and "maintenance" have no flag, so they yield nothing even with all of them on.
TEST(EmailIntents, SelectionByEvent) {
    struct SelectionCase {
        const char* label;
        bool enabled, opened, resolved, updated;
        const char* event;
        bool expected;
    };
    const std::vector<SelectionCase> cases = {
        {"opened selected", true, true, true, false, "opened", true},
        {"resolved switched off", true, true, false, false, "resolved", false},
        {"resolved selected", true, false, true, false, "resolved", true},
        {"updated off by default", true, true, true, false, "updated", false},
        {"updated selected", true, false, false, true, "updated", true},
        {"disabled", false, true, true, true, "opened", false},
        {"acknowledged never", true, true, true, true, "acknowledged", false},
        {"maintenance never", true, true, true, true, "maintenance", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto rule = mailedRule();
        rule.email.enabled = c.enabled;
        rule.email.opened = c.opened;
        rule.email.resolved = c.resolved;
        rule.email.updated = c.updated;
        // Not being mailed shows as an empty result, not as an error.
        EXPECT_EQ(emailIntents(rule, "Main", "ev-1", c.event, json::object(), 0, kRigDateTime).size(), c.expected ? 1u : 0u);
    }
}

// The whole document is compared, so an added or missing field fails the test. The tab in the rig
// name must arrive as a space.
TEST(EmailIntents, DocumentAndSummaries) {
    auto rule = mailedRule();
    const auto opened = emailIntents(rule, "Main\tHall", "ev-1", "opened", {{"affectedTargets", {"a", "b", "c"}}},
                                     1714566600000, kRigDateTime);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].destinationId, "email:user-7");
    EXPECT_EQ(opened[0].document.get(),
              (json{{"owner", "user-7"},
                    {"notification", {{"version", 1}, {"deliveryId", "ev-1"}, {"rigName", "Main Hall"}, {"ruleName", "Offline"},
                                      {"dateTime", kRigDateTime}, {"severity", "critical"}, {"event", "opened"},
                                      {"occurredAt", "2024-05-01T12:30:00Z"},
                                      {"summary", "The alert condition matches 3 selected target(s). Open the Alert Center to inspect the affected targets."}}}}));

    // The notification text follows after a blank line and keeps its line break, whereas control
    // characters in names become spaces.
    rule.notificationText = "Call the\nrigger";
    // The literal is split because a hex escape takes in all hex digits that follow: "\x011" would
    // be read as one escape, not as byte 1 and the digit 1.
    const auto resolved = emailIntents(rule, "Main", "ev-2", "resolved", {{"targetName", "Spot\x01" "1"}, {"affectedTargets", {"a"}}},
                                       0, kRigDateTime);
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0].document.get()["notification"]["summary"],
              "The alert condition has cleared.\nAffected: Spot 1\n\nCall the\nrigger");

    struct CountCase {
        json incident;
        const char* count;
    };
    // The count must cope with incidents of the wrong shape: a missing or null list counts 0 and a
    // lone string counts 1. These are also the values nlohmann's size() gives for such JSON.
    for (const auto& c : std::vector<CountCase>{{json::object(), "0"}, {{{"affectedTargets", nullptr}}, "0"},
                                                 {{{"affectedTargets", "a"}}, "1"}, {{{"affectedTargets", json::array()}}, "0"}}) {
        rule.notificationText.clear();
        const auto intent = emailIntents(rule, "Main", "ev-3", "opened", c.incident, 0, kRigDateTime);
        EXPECT_EQ(intent.at(0).document.get()["notification"]["summary"],
                  std::string("The alert condition matches ") + c.count +
                      " selected target(s). Open the Alert Center to inspect the affected targets.");
    }
}

// A label is limited to 200 bytes, not characters, and must not end in half a UTF-8 character.
// Input with nothing but blanks or control characters becomes "Unnamed", while a leading space
// before real text stays.
TEST(EmailIntents, LabelAndTimestamp) {
    using ks::alerts::email::label;
    using ks::alerts::email::timestamp;
    // Cutting at 200 bytes would keep 199 letters and the first byte of the two-byte character.
    // The whole character has to go, which leaves 199 bytes.
    std::string split(199, 'a');
    split += "\xC3\xA9";
    split += std::string(99, 'b');  // 300 bytes; bytes 200 and 201 form one character
    struct LabelCase {
        std::string in;
        std::string out;
    };
    const std::vector<LabelCase> cases = {
        {"Front\tTruss\nLeft", "Front Truss Left"},
        {"   ", "Unnamed"},
        {"", "Unnamed"},
        {"\t\n", "Unnamed"},
        {" lead", " lead"},
        {"del\x7F" "x \xC3\xA9", "del x \xC3\xA9"},
        {std::string(200, 'n'), std::string(200, 'n')},
        {std::string(201, 'n'), std::string(200, 'n')},
        {split, std::string(199, 'a')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(label(c.in), c.out) << c.in;
    EXPECT_EQ(timestamp(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(timestamp(1999), "1970-01-01T00:00:01Z");
    EXPECT_EQ(timestamp(1714566600000), "2024-05-01T12:30:00Z");
    // Milliseconds are cut toward zero. Rounding down would turn -999 into second -1, the last
    // second of 1969.
    EXPECT_EQ(timestamp(-999), "1970-01-01T00:00:00Z");
    // The largest input must neither overflow nor be cut to a four-digit year.
    EXPECT_EQ(timestamp(std::numeric_limits<std::int64_t>::max()), "292278994-08-17T07:12:55Z");
}

// The install must match and the identity's demo flag must equal the mode. Outside demo the
// subject must also equal the expected one. An empty subject is refused even when the expected one
// is empty too, so two missing values do not count as a match.
TEST(EmailIntents, AcceptsEmailIdentity) {
    struct IdentityCase {
        const char* label;
        json identity;
        std::string expectedSubject;
        bool demo;
        bool accepted;
    };
    const std::vector<IdentityCase> cases = {
        {"matching", {{"installId", "i-1"}, {"subject", "u-1"}}, "u-1", false, true},
        {"other install", {{"installId", "i-2"}, {"subject", "u-1"}}, "u-1", false, false},
        {"other subject", {{"installId", "i-1"}, {"subject", "u-2"}}, "u-1", false, false},
        {"empty expected subject", {{"installId", "i-1"}, {"subject", "u-1"}}, "", false, false},
        {"empty subject", {{"installId", "i-1"}, {"subject", ""}}, "", false, false},
        {"demo accepts any subject", {{"installId", "i-1"}, {"subject", "anyone"}, {"demo", true}}, "", true, true},
        {"demo identity outside demo", {{"installId", "i-1"}, {"subject", "u-1"}, {"demo", true}}, "u-1", false, false},
        {"plain identity in demo", {{"installId", "i-1"}, {"subject", "u-1"}}, "u-1", true, false},
        {"demo with empty subject", {{"installId", "i-1"}, {"subject", ""}, {"demo", true}}, "", true, false},
        {"other install, no subject", {{"installId", "i-2"}}, "u-1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ks::alerts::acceptsEmailIdentity(c.identity, "i-1", c.expectedSubject, c.demo), c.accepted);
    }
    // Missing or mistyped fields throw instead of returning false. The order of the checks shows
    // here: another install without a subject is simply refused in the table above, but with the
    // right install the missing subject is read and throws.
    EXPECT_THROW(ks::alerts::acceptsEmailIdentity({{"subject", "u-1"}}, "i-1", "u-1", false), json::out_of_range);
    EXPECT_THROW(ks::alerts::acceptsEmailIdentity({{"installId", "i-1"}}, "i-1", "u-1", false), json::out_of_range);
    EXPECT_THROW(ks::alerts::acceptsEmailIdentity({{"installId", "i-1"}, {"subject", 5}}, "i-1", "u-1", false), json::type_error);
}

} // namespace
