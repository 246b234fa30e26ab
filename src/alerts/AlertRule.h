#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/JsonValue.h"

// The alert rule document (version 1) and its parsed form, the vocabulary of the whole alerts area.
// parseRule checks a whole document and names the first problem; it keeps no state.
//
// Threads: every function may run on any thread at once.
namespace ks::alerts {

enum class ExpressionOp : std::int32_t { Compare = 0, And = 1, Or = 2, Not = 3 };
enum class Comparison : std::int32_t { Eq = 0, Ne = 1, Gt = 2, Gte = 3, Lt = 4, Lte = 5 };
enum class AggregateMode : std::int32_t { Any = 0, All = 1, Count = 2, Percent = 3 };

// A compared value or an observed one: bool, double or string (in this order of alternatives).
using AlertValue = std::variant<bool, double, std::string>;

inline constexpr std::int64_t kDefaultMaxAgeMs = 30000;

struct Predicate {
    // The suffixed id a frame holds the sample under: "sensor.value:3", "configuration.changed:60".
    std::string signal;
    Comparison comparison = Comparison::Eq;
    AlertValue value = true;
    std::int64_t maxAge = kDefaultMaxAgeMs;  // ms; a sample this old or older is stale
};

struct Expression {
    ExpressionOp op = ExpressionOp::Compare;
    Predicate predicate;               // meaningful only for Compare
    std::vector<Expression> children;  // document order; empty for Compare
};

struct TargetScope {
    bool all = false;
    std::set<std::string> devices;
    std::set<std::string> groups;
    std::set<std::string> excluded;

    bool operator==(const TargetScope&) const = default;
};

struct AggregatePolicy {
    AggregateMode mode = AggregateMode::Any;
    std::uint64_t count = 1;
    std::uint32_t percent = 100;
};

struct EmailSettings {
    bool enabled = false;
    bool opened = true;
    bool resolved = true;
    bool updated = false;
    std::string owner;  // empty unless enabled
};

struct RuleDefinition {
    std::string name;
    std::string notificationText;
    std::string severity = "warning";
    bool enabled = true;
    bool perDevice = false;
    Expression expression;
    AggregatePolicy aggregation;
    TargetScope scope;
    std::int64_t triggerDelay = 0;   // ms
    std::int64_t recoveryDelay = 0;  // ms
    EmailSettings email;
    // The document as given, unknown keys included; the webhook selections are read from its "webhooks".
    JsonValue document;
};

// Document limits.
inline constexpr std::size_t kMaxRuleDocumentBytes = 131072;  // compact serialisation
inline constexpr int kMaxExpressionDepth = 16;                 // the root is level 1
inline constexpr int kMaxExpressionNodes = 256;
inline constexpr std::int64_t kMaxRuleDelayMs = 604800000;     // seven days

// The parsed rule, or std::invalid_argument with the message of the first problem; the JSON library's
// out_of_range for a missing required key and type_error for an optional key of another JSON type.
RuleDefinition parseRule(const nlohmann::json& document);

// The structural rules of a tree and a policy (also for rules built in code); std::invalid_argument.
void validateRule(const Expression& expression, const AggregatePolicy& policy);

} // namespace ks::alerts
