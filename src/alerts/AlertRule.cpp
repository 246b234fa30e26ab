/*
 * Turns a JSON alert rule into a RuleDefinition, refusing bad input by exception rather than
 * repairing it. parseRule reads the document field by field through small typed readers that apply
 * defaults and limits, and parseExpression builds the condition tree recursively. The finished
 * tree and aggregation policy then go through validateRule, which checks the rules that depend on
 * several parts together, such as how many children an operation needs. validateRule has external
 * linkage and also accepts an expression that never came from JSON, so it repeats some of the
 * parser's checks. No state outlives a call except constant tables and an empty JSON object.
 */
#include "alerts/AlertRule.h"

#include <array>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace ks::alerts {
namespace {

using nlohmann::json;

// The text limits count bytes, not characters: a 256-byte name holds only 128 characters that take
// two bytes each in UTF-8.
constexpr std::size_t kMaxRuleNameBytes = 256;
constexpr std::size_t kMaxNotificationTextBytes = 2000;
constexpr std::size_t kMaxWordBytes = 256;      // "op", "comparison"
constexpr std::size_t kMaxSignalBytes = 128;
constexpr std::size_t kMaxIdentifierBytes = 128;
constexpr std::size_t kMaxIdentifiersPerList = 10000;
constexpr std::size_t kMaxChildren = 256;
constexpr std::size_t kMaxValueTextBytes = 1024;
constexpr std::size_t kMaxWebhookSelections = 32;
constexpr std::size_t kMaxWebhookIdBytes = 100;
constexpr std::size_t kMaxOwnerBytes = 100;
constexpr std::int64_t kMaxSensorId = 255;
constexpr std::int64_t kDefaultWindowSeconds = 60;
constexpr std::int64_t kMaxWindowSeconds = 86400;
constexpr std::int64_t kMaxMaxAgeMs = 86400000;  // one day
constexpr std::int64_t kMaxCount = 1000000;

constexpr std::string_view kRuleSensorPrefix = "sensor.";
// The trailing colon matters: plain "configuration.changed" does not match this prefix and remains
// a usable signal.
constexpr std::string_view kRuleConfigurationWindowPrefix = "configuration.changed:";

// Being noreturn lets callers use the checked value straight afterwards, and lets comparisonValue
// end without a return statement.
[[noreturn]] void refuse(const char* message) {
    throw std::invalid_argument(message);
}

// The JSON library keeps every non-negative literal unsigned: such a value above the maximum is not a
// valid integer for the field at all, while a signed one outside the range is merely out of range.
std::int64_t integer(const json& object, const char* key, std::int64_t fallback, std::int64_t min, std::int64_t max) {
    // The fallback is returned without a range check, so callers must pass one they can accept.
    if (!object.is_object())
        return fallback;
    const auto found = object.find(key);
    if (found == object.end())
        return fallback;
    const json& value = *found;
    // Type is tested strictly: 5.0, "5" and null are all refused, and a key that is present with
    // null does not count as missing.
    if (!value.is_number_integer())
        refuse("Alert integer field is invalid");
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        // Comparing as unsigned keeps a value such as 2^63 from turning negative in the later
        // cast. It relies on max not being negative, which holds for every call here.
        if (number > static_cast<std::uint64_t>(max))
            refuse("Alert integer field is invalid");
        const auto whole = static_cast<std::int64_t>(number);
        if (whole < min)
            refuse("Alert integer field is outside its allowed range");
        return whole;
    }
    // Negative literals arrive here, as do integers that C++ code stored as signed, so both bounds
    // need testing.
    const auto whole = value.get<std::int64_t>();
    if (whole < min || whole > max)
        refuse("Alert integer field is outside its allowed range");
    return whole;
}

bool onlyBlanks(std::string_view text) {
    return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

// Returns a reference into the JSON value, which must therefore outlive the result. Text made up
// only of spaces, tabs and line breaks is refused like empty text, but surrounding blanks are
// kept, not trimmed.
const std::string& checkedText(const json& value, std::size_t maxBytes) {
    if (!value.is_string())
        refuse("Alert text field must be a string");
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty() || text.size() > maxBytes || onlyBlanks(text))
        refuse("Alert text field has invalid length");
    return text;
}

// Required: a missing key raises the JSON library's out_of_range.
const std::string& text(const json& object, const char* key, std::size_t maxBytes) {
    return checkedText(object.at(key), maxBytes);
}

// A missing key gives an empty set. Repeated identifiers merge silently, but the list limit
// applies to the array before merging.
std::set<std::string> identifiers(const json& scope, const char* key) {
    std::set<std::string> result;
    const auto found = scope.find(key);
    if (found == scope.end())
        return result;
    if (!found->is_array() || found->size() > kMaxIdentifiersPerList)
        refuse("Invalid alert target selection");
    for (const json& entry : *found)
        result.insert(checkedText(entry, kMaxIdentifierBytes));
    return result;
}

constexpr std::array<std::pair<std::string_view, Comparison>, 6> kComparisonWords{{
    {"eq", Comparison::Eq},
    {"ne", Comparison::Ne},
    {"gt", Comparison::Gt},
    {"gte", Comparison::Gte},
    {"lt", Comparison::Lt},
    {"lte", Comparison::Lte},
}};

constexpr std::array<std::pair<std::string_view, ExpressionOp>, 4> kOperationWords{{
    {"compare", ExpressionOp::Compare},
    {"and", ExpressionOp::And},
    {"or", ExpressionOp::Or},
    {"not", ExpressionOp::Not},
}};

constexpr std::array<std::pair<std::string_view, AggregateMode>, 4> kModeWords{{
    {"any", AggregateMode::Any},
    {"all", AggregateMode::All},
    {"count", AggregateMode::Count},
    {"percent", AggregateMode::Percent},
}};

// Matching is exact and case-sensitive. The result points into the table, not at the word, so
// passing a temporary string is fine; nullptr means the word is unknown.
template <class Table>
auto lookup(const Table& table, std::string_view word) -> const typename Table::value_type* {
    for (const auto& entry : table)
        if (entry.first == word)
            return &entry;
    return nullptr;
}

// Every JSON number becomes a double, so integers beyond 2^53 may be rounded. An empty string is
// accepted here, unlike in checkedText, while null, arrays and objects are refused.
AlertValue comparisonValue(const json& value) {
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number()) {
        const double number = value.get<double>();
        if (!std::isfinite(number))
            refuse("Unsupported alert comparison value");
        return number;
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text.size() > kMaxValueTextBytes)
            refuse("Unsupported alert comparison value");
        return text;
    }
    refuse("Unsupported alert comparison value");
}

// The root has depth 1, and one counter is passed by reference through the whole tree, so the node
// limit covers all branches together. Both limits are tested before descending, which bounds the
// recursion.
Expression parseExpression(const json& node, int depth, int& counter) {
    if (depth > kMaxExpressionDepth || !node.is_object() || ++counter > kMaxExpressionNodes)
        refuse("Invalid alert expression structure");
    Expression expression;
    const auto* op = lookup(kOperationWords, text(node, "op", kMaxWordBytes));
    if (op == nullptr)
        refuse("Unsupported alert expression operation");
    expression.op = op->second;
    if (expression.op != ExpressionOp::Compare) {
        const json& children = node.at("children");
        // Only the upper limit is checked here. An empty "and" or a "not" with two children gets
        // through and is refused later by validateNode.
        if (!children.is_array() || children.size() > kMaxChildren)
            refuse("Invalid alert expression children");
        expression.children.reserve(children.size());
        for (const json& child : children)
            expression.children.push_back(parseExpression(child, depth + 1, counter));
        return expression;
    }
    Predicate& predicate = expression.predicate;
    predicate.signal = text(node, "signal", kMaxSignalBytes);
    // This view points into predicate.signal, and the appends below may reallocate that string, so
    // it must not be read after them.
    const std::string_view signal = predicate.signal;
    // Refuses a ready-made "sensor.value:3" as well as unknown sensor names, so the number can
    // only come through the range-checked sensorId field.
    if (signal.starts_with(kRuleSensorPrefix) && signal != "sensor.value" && signal != "sensor.outOfRange")
        refuse("Unsupported sensor source");
    if (signal.starts_with(kRuleConfigurationWindowPrefix))
        refuse("Use a configuration change window field");
    // The parameter is folded into the signal text: "sensor.value" with sensorId 3 becomes
    // "sensor.value:3", and "configuration.changed" without windowSeconds becomes
    // "configuration.changed:60".
    if (signal == "sensor.value" || signal == "sensor.outOfRange") {
        const auto sensorId = integer(node, "sensorId", 0, 0, kMaxSensorId);
        predicate.signal += ":" + std::to_string(sensorId);
    } else if (signal == "configuration.changed") {
        const auto window = integer(node, "windowSeconds", kDefaultWindowSeconds, 1, kMaxWindowSeconds);
        predicate.signal += ":" + std::to_string(window);
    }
    const auto* comparison = lookup(kComparisonWords, text(node, "comparison", kMaxWordBytes));
    if (comparison == nullptr)
        refuse("Unsupported alert comparison");
    predicate.comparison = comparison->second;
    predicate.value = comparisonValue(node.at("value"));
    predicate.maxAge = integer(node, "maxAgeMs", kDefaultMaxAgeMs, 1, kMaxMaxAgeMs);
    // Presence alone is enough to refuse, so even an empty "children" array is not allowed on a
    // comparison.
    if (node.contains("children"))
        refuse("Alert predicate cannot contain child expressions");
    return expression;
}

bool ordered(Comparison comparison) {
    return comparison == Comparison::Gt || comparison == Comparison::Gte || comparison == Comparison::Lt ||
           comparison == Comparison::Lte;
}

// Checks the built tree rather than the JSON, with the same depth and node limits as the parser.
// The predicate of a group or negation node is not looked at.
void validateNode(const Expression& node, int depth, int& counter) {
    if (depth > kMaxExpressionDepth || ++counter > kMaxExpressionNodes)
        refuse("Alert expression exceeds complexity limit");
    switch (node.op) {
    case ExpressionOp::And:
    case ExpressionOp::Or:
        if (node.children.empty())
            refuse("Alert group cannot be empty");
        for (const Expression& child : node.children)
            validateNode(child, depth + 1, counter);
        return;
    case ExpressionOp::Not:
        if (node.children.size() != 1)
            refuse("Alert negation requires one child");
        validateNode(node.children.front(), depth + 1, counter);
        return;
    case ExpressionOp::Compare:
        break;
    default:
        refuse("Invalid alert operation");
    }
    const Predicate& predicate = node.predicate;
    if (!node.children.empty() || predicate.signal.empty() || predicate.maxAge <= 0)
        refuse("Invalid alert predicate");
    const bool number = std::holds_alternative<double>(predicate.value);
    // For example, "gt" with the string "5" parses but is refused here, while "eq" with "5" is
    // accepted.
    if (ordered(predicate.comparison) && !number)
        refuse("Ordered alert comparisons require a number");
    const auto comparison = static_cast<std::int32_t>(predicate.comparison);
    // The test relies on Eq and Lte being the lowest and highest enumerators.
    if (comparison < static_cast<std::int32_t>(Comparison::Eq) || comparison > static_cast<std::int32_t>(Comparison::Lte))
        refuse("Invalid alert comparison");
    if (number && !std::isfinite(std::get<double>(predicate.value)))
        refuse("Alert threshold must be finite");
}

} // namespace

// Only the number belonging to the chosen mode is checked; a mode outside the enumeration leaves
// the switch and reaches the final refusal.
void validateRule(const Expression& expression, const AggregatePolicy& policy) {
    int counter = 0;
    validateNode(expression, 1, counter);
    switch (policy.mode) {
    case AggregateMode::Any:
    case AggregateMode::All:
        return;
    case AggregateMode::Count:
        if (policy.count == 0)
            refuse("Alert count must be positive");
        return;
    case AggregateMode::Percent:
        if (policy.percent < 1 || policy.percent > 100)
            refuse("Invalid alert percentage");
        return;
    }
    refuse("Invalid alert aggregation");
}

// Refusals made here are std::invalid_argument, but a missing required key or a wrongly typed
// optional one raises the JSON library's own exceptions, so callers must expect both kinds.
RuleDefinition parseRule(const json& document) {
    // The size test serialises once, before anything else is read.
    if (!document.is_object() || document.dump().size() > kMaxRuleDocumentBytes || !document.contains("version"))
        refuse("Unsupported alert rule document");
    if (integer(document, "version", 0, 1, 1) != 1)
        refuse("Unsupported alert rule document");

    RuleDefinition rule;
    // Keeps the whole input, which is where the webhook selections remain: they are checked below
    // but not copied into a field of their own.
    rule.document = document;
    rule.name = text(document, "name", kMaxRuleNameBytes);
    rule.notificationText = document.value("notificationText", std::string());
    if (rule.notificationText.size() > kMaxNotificationTextBytes)
        refuse("Notification text is too long");
    rule.severity = document.value("severity", std::string("warning"));
    if (rule.severity != "info" && rule.severity != "warning" && rule.severity != "critical")
        refuse("Invalid alert severity");
    rule.enabled = document.value("enabled", true);
    const std::string grouping = document.value("grouping", std::string("combined"));
    if (grouping != "combined" && grouping != "perDevice")
        refuse("Invalid alert grouping");
    rule.perDevice = grouping == "perDevice";

    int counter = 0;
    rule.expression = parseExpression(document.at("expression"), 1, counter);

    const json& scope = document.at("scope");
    if (!scope.is_object())
        refuse("Invalid alert scope");
    rule.scope.all = scope.value("all", false);
    rule.scope.devices = identifiers(scope, "devices");
    rule.scope.groups = identifiers(scope, "groups");
    rule.scope.excluded = identifiers(scope, "excluded");

    // A named static object gives the reference below something lasting to bind to when the key is
    // missing. The defaults then yield mode "any", count 1 and percent 100.
    static const json kNoAggregation = json::object();
    const auto aggregationFound = document.find("aggregation");
    const json& aggregation = aggregationFound == document.end() ? kNoAggregation : *aggregationFound;
    if (!aggregation.is_object())
        refuse("Invalid alert aggregation");
    const auto* mode = lookup(kModeWords, aggregation.value("mode", std::string("any")));
    if (mode == nullptr)
        refuse("Invalid alert aggregation mode");
    rule.aggregation.mode = mode->second;
    // Count and percent are range-checked whatever the mode, so a count of 0 is refused even with
    // "any".
    rule.aggregation.count = static_cast<std::uint64_t>(integer(aggregation, "count", 1, 1, kMaxCount));
    rule.aggregation.percent = static_cast<std::uint32_t>(integer(aggregation, "percent", 100, 1, 100));

    rule.triggerDelay = integer(document, "triggerDelayMs", 0, 0, kMaxRuleDelayMs);
    rule.recoveryDelay = integer(document, "recoveryDelayMs", 0, 0, kMaxRuleDelayMs);

    if (const auto webhooks = document.find("webhooks"); webhooks != document.end()) {
        if (!webhooks->is_array() || webhooks->size() > kMaxWebhookSelections)
            refuse("Invalid webhook selection");
        std::set<std::string> seen;
        for (const json& selection : *webhooks) {
            // insert reports false for an id already seen, so an exact repeat refuses the whole
            // rule.
            if (!seen.insert(text(selection, "id", kMaxWebhookIdBytes)).second)
                refuse("Duplicate webhook selection");
            const bool opened = selection.value("opened", true);
            const bool resolved = selection.value("resolved", true);
            const bool updated = selection.value("updated", false);
            // A selection with only an id passes, because opened and resolved default to true.
            // Refusal needs both switched off and updated not switched on.
            if (!opened && !resolved && !updated)
                refuse("Select a webhook event");
        }
    }

    if (const auto email = document.find("email"); email != document.end()) {
        if (!email->is_object())
            refuse("Invalid email delivery settings");
        rule.email.enabled = email->value("enabled", false);
        rule.email.opened = email->value("opened", true);
        rule.email.resolved = email->value("resolved", true);
        rule.email.updated = email->value("updated", false);
        // With email disabled, the owner is neither required nor read, and having every transition
        // off is accepted.
        if (rule.email.enabled) {
            rule.email.owner = text(*email, "owner", kMaxOwnerBytes);
            if (!rule.email.opened && !rule.email.resolved && !rule.email.updated)
                refuse("Select an email transition");
        }
    }

    // Must come after both the expression and the aggregation are filled in, since it judges the
    // finished values.
    validateRule(rule.expression, rule.aggregation);
    return rule;
}

} // namespace ks::alerts
