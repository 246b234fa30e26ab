/*
 * Pins down what the alert rule parser and the validator accept and the exact error each refusal
 * gives. Two tables drive most of it: one edits a valid JSON document and hands it to parseRule,
 * the other edits an Expression and AggregatePolicy built in C++ and hands them to validateRule.
 * Each row starts from a fresh valid object, so a row shows the effect of its own edit alone.
 * Further tests check the parsed fields and defaults, the signal catalogue, and the rule and
 * signature examples in the API document, which are cut out of the YAML text by a small brace
 * scanner.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "AlertTestSupport.h"
#include "alerts/AlertRule.h"
#include "alerts/SignalCatalogue.h"
#include "alerts/WebhookSend.h"
#include "support/FilesAndWaits.h"

namespace {

using nlohmann::json;
using ks::alerts::parseRule;

// Separates the ways a document can be refused. InvalidArgument is a std::invalid_argument whose
// message is compared. OutOfRange and TypeError are the JSON library's own exceptions, raised when
// a required key is absent or a value has the wrong type, and for those the type alone is checked.
enum class Raised { Nothing, InvalidArgument, OutOfRange, TypeError };

// One row of the parser table. The change function edits a valid document in place, and an empty
// function leaves it valid.
struct RuleCase {
    const char* label;
    std::function<void(json&)> change;
    Raised raised;
    const char* message = "";  // for InvalidArgument
};

// The compare counts as a level, so nestedNots(16) is 15 negations around one compare and
// nestedNots(17) is 16 around it. These are the two sides of the depth limit. A value of 1 or less
// gives the bare compare.
json nestedNots(int levels) {  // `levels` nodes deep, a compare at the bottom
    json node = alerttest::compareNode();
    // Starts at 1 because the compare already is the first level. Each round wraps the tree so far
    // as the single child of a new negation.
    for (int level = 1; level < levels; ++level)
        node = json{{"op", "not"}, {"children", json::array({node})}};
    return node;
}

// The group itself is a node too, so the tree has children + 1 nodes: wideAnd(255) makes 256 and
// is accepted, wideAnd(256) makes 257 and is refused. Its depth stays at two, which keeps the
// depth limit out of the result.
json wideAnd(int children) {
    json node{{"op", "and"}, {"children", json::array()}};
    for (int i = 0; i < children; ++i)
        node["children"].push_back(alerttest::compareNode());
    return node;
}

// Every id differs (hook-0, hook-1 and so on), so a refusal comes from the number of selections
// and not from the check for duplicates.
json webhookSelections(int count) {
    json list = json::array();
    for (int i = 0; i < count; ++i)
        list.push_back({{"id", "hook-" + std::to_string(i)}});
    return list;
}

// The document padded with an unknown key so that its compact form is exactly `bytes` long.
json paddedTo(json document, std::size_t bytes) {
    // The size without any padding: the compact document plus the 9 characters that the new key,
    // its quotes, colon and comma add. The comma is counted, so the document must be an object
    // that already has a member, and it must not contain "pad" yet.
    const std::size_t base = document.dump().size() + std::string(R"(,"pad":"")").size();
    // Each x takes one byte in the output because it needs no escaping. With a base of 209 bytes
    // and a target of 131072, 130863 of them are added. The target must not be below the base, or
    // the unsigned subtraction wraps round to a huge length.
    document["pad"] = std::string(bytes - base, 'x');
    return document;
}

void set(json& document, const char* pointer, json value) {
    // Indexing with a JSON pointer creates an object key that is missing, so rows can add a field
    // such as windowSeconds as well as replace one.
    document[json::json_pointer(pointer)] = std::move(value);
}

// Integers as the parser of JSON text holds them: a non-negative literal is unsigned (hence the `u`).
const std::vector<RuleCase>& ruleCases() {
    // Whether a number is held signed or unsigned decides which message a row expects. The delay
    // limit is 7 * 24 * 3600 * 1000 = 604800000 ms; 604800001u gives "is invalid", while the same
    // number as a std::int64_t gives "is outside its allowed range". A plain 0 or -1 is signed and
    // so also gets the range message. Keep the suffix and the message in step when adding a row.
    // Limits mostly come as a pair, the last accepted value and the first refused one.
    static const std::vector<RuleCase> cases = {
        {"minimal", [](json&) {}, Raised::Nothing},
        {"size limit exactly", [](json& d) { d = paddedTo(d, 131072); }, Raised::Nothing},
        {"size limit plus one", [](json& d) { d = paddedTo(d, 131073); }, Raised::InvalidArgument, "Unsupported alert rule document"},
        {"not an object", [](json& d) { d = json::array({d}); }, Raised::InvalidArgument, "Unsupported alert rule document"},
        {"version absent", [](json& d) { d.erase("version"); }, Raised::InvalidArgument, "Unsupported alert rule document"},
        {"version 2", [](json& d) { d["version"] = 2u; }, Raised::InvalidArgument, "Alert integer field is invalid"},
        {"version 0", [](json& d) { d["version"] = 0; }, Raised::InvalidArgument, "Alert integer field is outside its allowed range"},
        {"version -1", [](json& d) { d["version"] = -1; }, Raised::InvalidArgument, "Alert integer field is outside its allowed range"},
        {"version 1.0", [](json& d) { d["version"] = 1.0; }, Raised::InvalidArgument, "Alert integer field is invalid"},
        {"version text", [](json& d) { d["version"] = "1"; }, Raised::InvalidArgument, "Alert integer field is invalid"},
        {"trigger delay seven days", [](json& d) { d["triggerDelayMs"] = 604800000; }, Raised::Nothing},
        {"trigger delay one more", [](json& d) { d["triggerDelayMs"] = 604800001u; }, Raised::InvalidArgument, "Alert integer field is invalid"},
        {"signed delay above the maximum", [](json& d) { d["triggerDelayMs"] = std::int64_t{604800001}; }, Raised::InvalidArgument, "Alert integer field is outside its allowed range"},
        {"trigger delay negative", [](json& d) { d["triggerDelayMs"] = -1; }, Raised::InvalidArgument, "Alert integer field is outside its allowed range"},
        {"recovery delay one more", [](json& d) { d["recoveryDelayMs"] = 604800001u; }, Raised::InvalidArgument, "Alert integer field is invalid"},
        {"name 256 bytes", [](json& d) { d["name"] = std::string(256, 'n'); }, Raised::Nothing},
        {"name 257 bytes", [](json& d) { d["name"] = std::string(257, 'n'); }, Raised::InvalidArgument, "Alert text field has invalid length"},
        {"name of blanks", [](json& d) { d["name"] = "   "; }, Raised::InvalidArgument, "Alert text field has invalid length"},
        {"name of tabs and line breaks", [](json& d) { d["name"] = "\t\r\n"; }, Raised::InvalidArgument, "Alert text field has invalid length"},
        {"name empty", [](json& d) { d["name"] = ""; }, Raised::InvalidArgument, "Alert text field has invalid length"},
        {"name a number", [](json& d) { d["name"] = 5; }, Raised::InvalidArgument, "Alert text field must be a string"},
        {"name absent", [](json& d) { d.erase("name"); }, Raised::OutOfRange},
        {"notification text 2000 bytes", [](json& d) { d["notificationText"] = std::string(2000, 't'); }, Raised::Nothing},
        {"notification text 2001 bytes", [](json& d) { d["notificationText"] = std::string(2001, 't'); }, Raised::InvalidArgument, "Notification text is too long"},
        {"notification text blank", [](json& d) { d["notificationText"] = "  "; }, Raised::Nothing},
        {"notification text null", [](json& d) { d["notificationText"] = nullptr; }, Raised::TypeError},
        {"severity in capitals", [](json& d) { d["severity"] = "Warning"; }, Raised::InvalidArgument, "Invalid alert severity"},
        {"severity a number", [](json& d) { d["severity"] = 3; }, Raised::TypeError},
        {"enabled null", [](json& d) { d["enabled"] = nullptr; }, Raised::TypeError},
        {"grouping lower case p", [](json& d) { d["grouping"] = "perdevice"; }, Raised::InvalidArgument, "Invalid alert grouping"},
        {"expression absent", [](json& d) { d.erase("expression"); }, Raised::OutOfRange},
        {"expression not an object", [](json& d) { d["expression"] = json::array(); }, Raised::InvalidArgument, "Invalid alert expression structure"},
        {"16 levels", [](json& d) { d["expression"] = nestedNots(16); }, Raised::Nothing},
        {"17 levels", [](json& d) { d["expression"] = nestedNots(17); }, Raised::InvalidArgument, "Invalid alert expression structure"},
        {"256 nodes", [](json& d) { d["expression"] = wideAnd(255); }, Raised::Nothing},
        {"257 nodes", [](json& d) { d["expression"] = wideAnd(256); }, Raised::InvalidArgument, "Invalid alert expression structure"},
        {"op unknown", [](json& d) { set(d, "/expression/op", "xor"); }, Raised::InvalidArgument, "Unsupported alert expression operation"},
        {"op absent", [](json& d) { d["expression"].erase("op"); }, Raised::OutOfRange},
        {"group without children key", [](json& d) { d["expression"] = {{"op", "or"}}; }, Raised::OutOfRange},
        {"group children not an array", [](json& d) { d["expression"] = {{"op", "or"}, {"children", json::object()}}; }, Raised::InvalidArgument, "Invalid alert expression children"},
        {"and without children", [](json& d) { d["expression"] = {{"op", "and"}, {"children", json::array()}}; }, Raised::InvalidArgument, "Alert group cannot be empty"},
        {"not with two children", [](json& d) { d["expression"] = {{"op", "not"}, {"children", {alerttest::compareNode(), alerttest::compareNode()}}}; }, Raised::InvalidArgument, "Alert negation requires one child"},
        {"unknown sensor signal", [](json& d) { set(d, "/expression/signal", "sensor.temperature"); }, Raised::InvalidArgument, "Unsupported sensor source"},
        {"window in the signal", [](json& d) { set(d, "/expression/signal", "configuration.changed:30"); }, Raised::InvalidArgument, "Use a configuration change window field"},
        {"window zero", [](json& d) { set(d, "/expression/signal", "configuration.changed"); set(d, "/expression/windowSeconds", 0); }, Raised::InvalidArgument, "Alert integer field is outside its allowed range"},
        {"sensor id 256", [](json& d) { set(d, "/expression/signal", "sensor.value"); set(d, "/expression/sensorId", 256u); }, Raised::InvalidArgument, "Alert integer field is invalid"},
        {"sensor id on another signal ignored", [](json& d) { set(d, "/expression/sensorId", "x"); }, Raised::Nothing},
        {"signal absent", [](json& d) { d["expression"].erase("signal"); }, Raised::OutOfRange},
        {"signal 129 bytes", [](json& d) { set(d, "/expression/signal", std::string(129, 's')); }, Raised::InvalidArgument, "Alert text field has invalid length"},
        {"comparison unknown", [](json& d) { set(d, "/expression/comparison", "EQ"); }, Raised::InvalidArgument, "Unsupported alert comparison"},
        {"value absent", [](json& d) { d["expression"].erase("value"); }, Raised::OutOfRange},
        {"value null", [](json& d) { set(d, "/expression/value", nullptr); }, Raised::InvalidArgument, "Unsupported alert comparison value"},
        {"value an array", [](json& d) { set(d, "/expression/value", json::array()); }, Raised::InvalidArgument, "Unsupported alert comparison value"},
        {"value text 1024 bytes", [](json& d) { set(d, "/expression/value", std::string(1024, 'v')); }, Raised::Nothing},
        {"value text 1025 bytes", [](json& d) { set(d, "/expression/value", std::string(1025, 'v')); }, Raised::InvalidArgument, "Unsupported alert comparison value"},
        {"value empty text", [](json& d) { set(d, "/expression/value", ""); }, Raised::Nothing},
        {"gt against true", [](json& d) { set(d, "/expression/comparison", "gt"); }, Raised::InvalidArgument, "Ordered alert comparisons require a number"},
        {"max age zero", [](json& d) { set(d, "/expression/maxAgeMs", 0); }, Raised::InvalidArgument, "Alert integer field is outside its allowed range"},
        {"max age one day and one", [](json& d) { set(d, "/expression/maxAgeMs", 86400001u); }, Raised::InvalidArgument, "Alert integer field is invalid"},
        {"compare with empty children", [](json& d) { set(d, "/expression/children", json::array()); }, Raised::InvalidArgument, "Alert predicate cannot contain child expressions"},
        {"scope absent", [](json& d) { d.erase("scope"); }, Raised::OutOfRange},
        {"scope not an object", [](json& d) { d["scope"] = true; }, Raised::InvalidArgument, "Invalid alert scope"},
        {"scope list not an array", [](json& d) { set(d, "/scope/devices", "a"); }, Raised::InvalidArgument, "Invalid alert target selection"},
        {"scope list 10001 entries", [](json& d) { set(d, "/scope/groups", json(std::vector<std::string>(10001, "g"))); }, Raised::InvalidArgument, "Invalid alert target selection"},
        {"scope list with a number", [](json& d) { set(d, "/scope/excluded", {"a", 7}); }, Raised::InvalidArgument, "Alert text field must be a string"},
        {"scope id 129 bytes", [](json& d) { set(d, "/scope/devices", {std::string(129, 'd')}); }, Raised::InvalidArgument, "Alert text field has invalid length"},
        {"aggregation not an object", [](json& d) { d["aggregation"] = json::array(); }, Raised::InvalidArgument, "Invalid alert aggregation"},
        {"aggregation mode unknown", [](json& d) { set(d, "/aggregation/mode", "most"); }, Raised::InvalidArgument, "Invalid alert aggregation mode"},
        {"count zero", [](json& d) { set(d, "/aggregation/mode", "count"); set(d, "/aggregation/count", 0); }, Raised::InvalidArgument, "Alert integer field is outside its allowed range"},
        {"count checked whatever the mode", [](json& d) { set(d, "/aggregation/count", 1000001u); }, Raised::InvalidArgument, "Alert integer field is invalid"},
        {"percent 101", [](json& d) { set(d, "/aggregation/percent", 101u); }, Raised::InvalidArgument, "Alert integer field is invalid"},
        {"32 webhook selections", [](json& d) { d["webhooks"] = webhookSelections(32); }, Raised::Nothing},
        {"33 webhook selections", [](json& d) { d["webhooks"] = webhookSelections(33); }, Raised::InvalidArgument, "Invalid webhook selection"},
        {"webhooks not an array", [](json& d) { d["webhooks"] = json::object(); }, Raised::InvalidArgument, "Invalid webhook selection"},
        {"webhook selection not an object", [](json& d) { d["webhooks"] = {"a"}; }, Raised::TypeError},
        {"webhook id absent", [](json& d) { d["webhooks"] = {{{"opened", true}}}; }, Raised::OutOfRange},
        {"webhook id 101 bytes", [](json& d) { d["webhooks"] = {{{"id", std::string(101, 'w')}}}; }, Raised::InvalidArgument, "Alert text field has invalid length"},
        {"duplicate webhook", [](json& d) { d["webhooks"] = {{{"id", "a"}}, {{"id", "a"}}}; }, Raised::InvalidArgument, "Duplicate webhook selection"},
        {"webhook without events", [](json& d) { d["webhooks"] = {{{"id", "a"}, {"opened", false}, {"resolved", false}}}; }, Raised::InvalidArgument, "Select a webhook event"},
        {"email not an object", [](json& d) { d["email"] = "me"; }, Raised::InvalidArgument, "Invalid email delivery settings"},
        {"email off without owner or events", [](json& d) { d["email"] = {{"enabled", false}, {"opened", false}, {"resolved", false}}; }, Raised::Nothing},
        {"email on without owner", [](json& d) { d["email"] = {{"enabled", true}}; }, Raised::OutOfRange},
        {"email on without events", [](json& d) { d["email"] = {{"enabled", true}, {"owner", "u"}, {"opened", false}, {"resolved", false}}; }, Raised::InvalidArgument, "Select an email transition"},
        {"email owner 101 bytes", [](json& d) { d["email"] = {{"enabled", true}, {"owner", std::string(101, 'o')}}; }, Raised::InvalidArgument, "Alert text field has invalid length"},
    };
    return cases;
}

TEST(AlertRuleParse, TableOfDocuments) {
    for (const RuleCase& c : ruleCases()) {
        // All rows share the same assertions, so without the label a failure would not tell which
        // document caused it.
        SCOPED_TRACE(c.label);
        // Taken anew for each row; a shared document would carry the edits of earlier rows into
        // later ones.
        json document = alerttest::offlineRule();
        c.change(document);
        switch (c.raised) {
        case Raised::Nothing:
            EXPECT_NO_THROW(parseRule(document));
            break;
        case Raised::InvalidArgument:
            // Written out instead of using EXPECT_THROW because the message has to be read from
            // the exception. Any other exception type is not caught here and fails the test.
            try {
                parseRule(document);
                // Reached when parseRule returns normally. The failure is recorded and the loop
                // goes on, so one run reports every row that is wrong.
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
            break;
        case Raised::OutOfRange:
            // This is the library's exception for at() on an absent key. It does not derive from
            // std::out_of_range, so the two cannot be swapped here.
            EXPECT_THROW(parseRule(document), json::out_of_range);
            break;
        case Raised::TypeError:
            // Raised by the library when a value is converted to a type it does not hold, such as
            // null to a string. Fields that go through the parser's own text or integer checks
            // give std::invalid_argument instead.
            EXPECT_THROW(parseRule(document), json::type_error);
            break;
        }
    }
}

// Goes through real JSON text, so the numbers have the types a received document would have.
// Fields left out of the text matter as much as those present: the checks below rely on the
// missing sensorId, windowSeconds, maxAgeMs and email events to see the defaults.
TEST(AlertRuleParse, FieldsOfACompleteDocument) {
    const json document = json::parse(R"({
        "version": 1, "name": "  Hot fixtures", "notificationText": "Check the rig", "severity": "critical",
        "enabled": false, "grouping": "perDevice", "triggerDelayMs": 5000, "recoveryDelayMs": 7000,
        "expression": {"op": "or", "children": [
            {"op": "compare", "signal": "sensor.value", "sensorId": 7, "comparison": "gt", "value": 40, "maxAgeMs": 9000},
            {"op": "compare", "signal": "configuration.changed", "comparison": "eq", "value": true},
            {"op": "compare", "signal": "sensor.outOfRange", "comparison": "ne", "value": "x"},
            {"op": "compare", "signal": "device.temperature", "comparison": "eq", "value": 1.5}]},
        "scope": {"all": false, "devices": ["b", "a", "b"], "groups": ["g"], "excluded": ["c"]},
        "aggregation": {"mode": "percent", "percent": 50, "count": 3},
        "webhooks": [{"id": "a"}],
        "email": {"enabled": true, "owner": "user-1", "updated": true},
        "extra": {"kept": true}
    })");
    const auto rule = parseRule(document);
    // Blanks count only when nothing else is there: a name made of blanks alone is refused in the
    // table, but one with other characters is stored untrimmed.
    EXPECT_EQ(rule.name, "  Hot fixtures");  // leading blanks kept
    EXPECT_EQ(rule.notificationText, "Check the rig");
    EXPECT_EQ(rule.severity, "critical");
    EXPECT_FALSE(rule.enabled);
    EXPECT_TRUE(rule.perDevice);
    EXPECT_EQ(rule.triggerDelay, 5000);
    EXPECT_EQ(rule.recoveryDelay, 7000);
    ASSERT_EQ(rule.expression.op, ks::alerts::ExpressionOp::Or);
    // Fatal on purpose of the indexing that follows: with fewer children the accesses below would
    // run past the end of the vector.
    ASSERT_EQ(rule.expression.children.size(), 4u);
    const auto& sensor = rule.expression.children[0].predicate;
    // The sensor id becomes part of the signal name, so later code can find the sample by one
    // string. Here "sensor.value" with sensorId 7 turns into "sensor.value:7".
    EXPECT_EQ(sensor.signal, "sensor.value:7");
    EXPECT_EQ(sensor.comparison, ks::alerts::Comparison::Gt);
    // The document holds the integer 40, yet the parsed threshold equals the one built from the
    // double 40.0.
    EXPECT_EQ(sensor.value, ks::alerts::AlertValue(40.0));
    EXPECT_EQ(sensor.maxAge, 9000);
    // The change window is folded into the name in the same way, with 60 seconds when
    // windowSeconds is absent. A document may not write the suffix itself; the table shows
    // "configuration.changed:30" being refused.
    EXPECT_EQ(rule.expression.children[1].predicate.signal, "configuration.changed:60");
    // The default sample age, 30 seconds, for a compare without maxAgeMs.
    EXPECT_EQ(rule.expression.children[1].predicate.maxAge, 30000);
    // Without a sensorId the suffix is still added, with id 0.
    EXPECT_EQ(rule.expression.children[2].predicate.signal, "sensor.outOfRange:0");
    EXPECT_EQ(rule.expression.children[2].predicate.value, ks::alerts::AlertValue(std::string("x")));
    // A device signal gets no suffix. This name is not among the catalogue's ids and still parses,
    // whereas an unknown name beginning with "sensor." is refused.
    EXPECT_EQ(rule.expression.children[3].predicate.signal, "device.temperature");
    // The selection is a set, so the repeated "b" collapses and the order in the document is lost.
    EXPECT_EQ(rule.scope.devices, (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(rule.scope.groups, (std::set<std::string>{"g"}));
    EXPECT_EQ(rule.scope.excluded, (std::set<std::string>{"c"}));
    EXPECT_EQ(rule.aggregation.mode, ks::alerts::AggregateMode::Percent);
    EXPECT_EQ(rule.aggregation.percent, 50u);
    // The count is kept although the mode is percent. This matches the table, where a count out of
    // range is refused whatever the mode.
    EXPECT_EQ(rule.aggregation.count, 3u);
    EXPECT_TRUE(rule.email.enabled);
    // The document names neither opened nor resolved; both default to true once the email settings
    // are present.
    EXPECT_TRUE(rule.email.opened);
    EXPECT_TRUE(rule.email.resolved);
    EXPECT_TRUE(rule.email.updated);
    EXPECT_EQ(rule.email.owner, "user-1");
    // The whole input is kept beside the parsed fields, including the key "extra" that the parser
    // has no field for.
    EXPECT_EQ(rule.document.get(), document);
}

// Parses the same document the table rows start from, so these values are also what every row has
// before its edit.
TEST(AlertRuleParse, DefaultsOfAMinimalDocument) {
    const auto rule = parseRule(alerttest::offlineRule());
    EXPECT_EQ(rule.severity, "warning");
    EXPECT_TRUE(rule.enabled);
    EXPECT_FALSE(rule.perDevice);
    EXPECT_EQ(rule.aggregation.mode, ks::alerts::AggregateMode::Any);
    // Count 1 and percent 100 both lie inside the ranges the parser enforces, so the defaults
    // would pass the checks if they were written out in a document.
    EXPECT_EQ(rule.aggregation.count, 1u);
    EXPECT_EQ(rule.aggregation.percent, 100u);
    EXPECT_TRUE(rule.scope.all);
    EXPECT_FALSE(rule.email.enabled);
    // The event switches are on even while email as a whole is off; a reader of these fields must
    // look at enabled first.
    EXPECT_TRUE(rule.email.opened);
    EXPECT_TRUE(rule.email.resolved);
    EXPECT_FALSE(rule.email.updated);
    EXPECT_TRUE(rule.email.owner.empty());
    EXPECT_EQ(rule.expression.predicate.value, ks::alerts::AlertValue(true));
}

TEST(AlertRuleParse, EmailOwnerIsNotReadWhileDisabled) {
    auto document = alerttest::offlineRule();
    // The owner is a number, which is not valid text. Parsing without an exception and ending with
    // an empty owner shows that the value is passed over while email is off.
    document["email"] = {{"enabled", false}, {"owner", 42}};
    EXPECT_TRUE(parseRule(document).email.owner.empty());
}

// One row of the validator table. It works on built objects because some bad values, such as
// infinity, NaN or an enum value without a name, cannot be written in JSON text.
struct ValidationCase {
    const char* label;
    std::function<void(ks::alerts::Expression&, ks::alerts::AggregatePolicy&)> change;
    const char* message;  // empty: valid
};

// Sets the signal and leaves the rest to the defaults of Expression, which therefore have to
// describe a valid compare. The first row of the table checks exactly that.
ks::alerts::Expression builtCompare() {
    ks::alerts::Expression node;
    node.predicate.signal = "device.offline";
    return node;
}

TEST(AlertRuleValidation, TableOfBuiltRules) {
    using namespace ks::alerts;
    // Builds a group with the given number of identical compares. With 256 children the group
    // makes the 257th node; with 0 it stays empty, either to be refused as such or to be filled by
    // the caller.
    const auto group = [](ExpressionOp op, std::size_t children) {
        Expression node;
        node.op = op;
        node.children.assign(children, builtCompare());
        return node;
    };
    // The size limits match the parser's, but the message differs. The 17-level row starts with
    // one compare and wraps it 16 times, copying the tree into the new parent before replacing it.
    // The numbers cast to enums are values the validator has no case for. Unlike the parser, the
    // validator accepts a count of zero when the mode is All, so the count and percent rows set
    // their mode explicitly.
    const std::vector<ValidationCase> cases = {
        {"valid compare", [](Expression&, AggregatePolicy&) {}, ""},
        {"17 levels", [&](Expression& e, AggregatePolicy&) {
             for (int i = 1; i < 17; ++i) { Expression outer = group(ExpressionOp::Not, 0); outer.children.push_back(e); e = outer; }
         }, "Alert expression exceeds complexity limit"},
        {"257 nodes", [&](Expression& e, AggregatePolicy&) { e = group(ExpressionOp::Or, 256); }, "Alert expression exceeds complexity limit"},
        {"empty and", [&](Expression& e, AggregatePolicy&) { e = group(ExpressionOp::And, 0); }, "Alert group cannot be empty"},
        {"empty or", [&](Expression& e, AggregatePolicy&) { e = group(ExpressionOp::Or, 0); }, "Alert group cannot be empty"},
        {"not of two", [&](Expression& e, AggregatePolicy&) { e = group(ExpressionOp::Not, 2); }, "Alert negation requires one child"},
        {"unknown operation", [](Expression& e, AggregatePolicy&) { e.op = static_cast<ExpressionOp>(9); }, "Invalid alert operation"},
        {"compare with children", [](Expression& e, AggregatePolicy&) { e.children.push_back(builtCompare()); }, "Invalid alert predicate"},
        {"empty signal", [](Expression& e, AggregatePolicy&) { e.predicate.signal.clear(); }, "Invalid alert predicate"},
        {"zero max age", [](Expression& e, AggregatePolicy&) { e.predicate.maxAge = 0; }, "Invalid alert predicate"},
        {"lte against text", [](Expression& e, AggregatePolicy&) { e.predicate.comparison = Comparison::Lte; e.predicate.value = std::string("1"); }, "Ordered alert comparisons require a number"},
        {"unknown comparison", [](Expression& e, AggregatePolicy&) { e.predicate.comparison = static_cast<Comparison>(6); }, "Invalid alert comparison"},
        {"infinite threshold", [](Expression& e, AggregatePolicy&) { e.predicate.value = std::numeric_limits<double>::infinity(); }, "Alert threshold must be finite"},
        {"nan threshold", [](Expression& e, AggregatePolicy&) { e.predicate.comparison = Comparison::Gt; e.predicate.value = std::nan(""); }, "Alert threshold must be finite"},
        {"count zero", [](Expression&, AggregatePolicy& p) { p.mode = AggregateMode::Count; p.count = 0; }, "Alert count must be positive"},
        {"percent zero", [](Expression&, AggregatePolicy& p) { p.mode = AggregateMode::Percent; p.percent = 0; }, "Invalid alert percentage"},
        {"percent 101", [](Expression&, AggregatePolicy& p) { p.mode = AggregateMode::Percent; p.percent = 101; }, "Invalid alert percentage"},
        {"count zero ignored for all", [](Expression&, AggregatePolicy& p) { p.mode = AggregateMode::All; p.count = 0; }, ""},
        {"unknown mode", [](Expression&, AggregatePolicy& p) { p.mode = static_cast<AggregateMode>(4); }, "Invalid alert aggregation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Expression expression = builtCompare();
        // Left at its defaults, which must be valid too, since most rows change the expression
        // alone.
        AggregatePolicy policy;
        c.change(expression, policy);
        // Looks at the first character because comparing the pointer with a literal would compare
        // addresses, not text.
        if (*c.message == '\0') {
            EXPECT_NO_THROW(validateRule(expression, policy));
            continue;
        }
        try {
            validateRule(expression, policy);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(SignalCatalogue, NineSignalsInOrderWithSortedKeys) {
    const json catalogue = ks::alerts::signalCatalogue();
    // The order is part of what is checked: each position is compared, so moving an entry fails
    // the test just as removing one does.
    const std::vector<std::string> ids = {"device.offline", "device.warning", "device.error", "device.wrongSubnet",
        "sensor.value", "sensor.outOfRange", "configuration.changed", "controller.present", "network.error"};
    // Fatal, since the loop and the lines after it index a const JSON array, where an index past
    // the end is undefined behaviour and not an exception.
    ASSERT_EQ(catalogue.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(catalogue[i]["id"], ids[i]);
    // Comparing the full text fixes the set of keys as well as their values. The keys come out
    // alphabetically because json stores objects in a sorted map.
    EXPECT_EQ(catalogue[4].dump(), R"({"id":"sensor.value","label":"Sensor value","scope":"device","type":"number"})");
    EXPECT_EQ(catalogue[8].dump(), R"({"id":"network.error","label":"Network monitoring problem","scope":"server","type":"boolean"})");
}

// The JSON value that follows `marker` in `text` (a YAML flow mapping written as JSON), or null.
json jsonAfter(const std::string& text, const std::string& marker) {
    const std::size_t at = text.find(marker);
    // The second search starts one character after the first hit, so a marker that occurs twice is
    // refused instead of silently using the first place.
    if (at == std::string::npos || text.find(marker, at + 1) != std::string::npos)
        return nullptr;  // absent, or not one place
    // Searching past the marker keeps a brace inside the marker from being taken as the start. If
    // no brace follows, this is npos and the loop condition ends the scan before it begins.
    const std::size_t first = text.find('{', at + marker.size());
    int depth = 0;
    // Braces inside strings must not be counted. The signature example needs this, because its
    // body is a string that itself contains JSON.
    bool quoted = false;
    for (std::size_t i = first; first != std::string::npos && i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // Steps over the character after a backslash, so an escaped quote does not end the
            // string and an escaped backslash does not hide the real closing quote.
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '{') {
            // The depth falls again only on a closing brace outside strings. For {"a":{"b":1}} it
            // runs 1, 2, 1, 0, and the scan ends at the brace that brings it to 0.
            ++depth;
        } else if (c == '}' && --depth == 0) {
            // The length i + 1 - first includes the closing brace. Text that is balanced but not
            // strict JSON, such as a YAML mapping with unquoted keys, makes the parser throw and
            // so fails the calling test.
            return json::parse(text.substr(first, i + 1 - first));
        }
    }
    // No opening brace, or one that is never closed. Callers assert that the result is an object
    // before they read from it.
    return nullptr;
}

TEST(ApiDocument, ItsExampleRuleParsesAndItsExampleSignatureChecksOut) {
    const std::string document = korvtest::readText(std::string(KORV_SOURCE_DIR) + "/api/openapi.yaml");
    // The marker is a comment line in the YAML file and must match it word for word; rewording it
    // on one side alone gives null and fails the next assertion.
    const json example = jsonAfter(document, "# The alert tests parse this example with the server's rule parser.");
    ASSERT_TRUE(example.is_object());
    EXPECT_EQ(example.at("revision"), 0);
    // The example is a whole request in which the rule sits beside its revision, so only the inner
    // object goes to the parser.
    const ks::alerts::RuleDefinition rule = parseRule(example.at("rule"));
    EXPECT_EQ(rule.name, "Hot fixtures");
    EXPECT_TRUE(rule.perDevice);
    EXPECT_EQ(rule.expression.children.size(), 2u);
    EXPECT_EQ(rule.expression.children[0].predicate.signal, "sensor.value:0");
    EXPECT_EQ(rule.triggerDelay, 10000);
    // Read from the kept document, as the webhook selections are not looked at here through a
    // parsed field.
    EXPECT_EQ(rule.document.get().at("webhooks").at(0).at("id"), "stage");

    const json signed_ = jsonAfter(document, "x-signature-example:");
    ASSERT_TRUE(signed_.is_object());
    // The body is passed as the string it is in the example. Parsing and printing it again could
    // change spacing or key order, and the signature would no longer match.
    EXPECT_EQ(ks::alerts::webhookSignature(signed_.at("secret"), signed_.at("timestamp"), signed_.at("body")),
              signed_.at("signature").get<std::string>());
    // What the document shows is what a delivery carries: the body parses, the timestamp is whole seconds.
    EXPECT_EQ(json::parse(signed_.at("body").get<std::string>()).at("occurredAt").get<std::int64_t>() / 1000,
              std::stoll(signed_.at("timestamp").get<std::string>()));
}

} // namespace
