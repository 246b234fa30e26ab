#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "alerts/AlertRule.h"
#include "alerts/MonitoringFrame.h"

// A parsed rule and a monitoring frame turned into a verdict, in three-valued logic: missing, stale,
// future-dated or mistyped data makes a condition Unknown, never False, except on a device the frame
// reports offline: what cannot be decided there is False (an offline device has no readings; its offline
// state is what it contributes).
//
// Threads: every function is pure; `evaluate` is const and may run on several threads at once.
namespace ks::alerts {

inline constexpr const char* kOfflineSignal = "device.offline";

enum class Truth : std::int32_t { False = 0, True = 1, Unknown = 2 };

struct Evaluation {
    Truth truth = Truth::Unknown;           // the rule's overall result
    std::map<std::string, Truth> targets;   // one entry per evaluated target
};

struct UnusableTargets {
    std::set<std::string> missing;      // named by the scope, not known to the frame
    std::set<std::string> unsupported;  // known, but the rule's condition cannot be evaluated on it
};

class RuleEvaluator {
public:
    // Runs the rule validation; std::invalid_argument with its message.
    RuleEvaluator(Expression expression, AggregatePolicy policy);

    // std::invalid_argument "Alert evaluation time cannot be negative" / "Alert target identity cannot
    // be empty"; a repeated target keeps its first result.
    Evaluation evaluate(const TargetSamples& samples, const std::vector<std::string>& targets, std::int64_t now) const;

    // The same verdict without the per-target map, for callers that evaluate many rules every second:
    // `results` gets the result of each target in order (targets must not repeat). The overall result.
    // `unjudged`, when given, gets one flag per target: its False stands for a device the frame reports
    // offline on which the condition could not be decided (no readings), not for a reading.
    Truth evaluateEach(const TargetSamples& samples, const std::vector<const std::string*>& targets, std::int64_t now,
                       std::vector<Truth>& results, std::vector<bool>* unjudged = nullptr) const;
    // The overall result of per-target results under the rule's aggregation (as the evaluations give it).
    Truth aggregateResults(const std::vector<Truth>& results) const;

    const Expression& expression() const { return expression_; }
    const AggregatePolicy& policy() const { return policy_; }

private:
    Truth aggregate(std::uint64_t n, std::uint64_t trueCount, std::uint64_t unknownCount) const;

    Expression expression_;
    AggregatePolicy policy_;
};

// Whether the samples of a target hold "device.offline" true.
bool reportedOffline(const SignalSamples& samples);

// The suffixed signal ids of every compare node, without repeats.
std::set<std::string> requiredSignals(const Expression& expression);

// The targets of a rule, ascending. `candidates`: targets on which the condition can be evaluated;
// `known`: every target the frame knows (an empty set skips that test). A candidate set of exactly
// {"server"} gives {"server"} whatever the scope says.
std::vector<std::string> resolveTargets(const TargetScope& scope, const TargetSet& candidates,
                                        const std::map<std::string, TargetSet>& groups, const TargetSet& known);
// The same targets as pointers to the elements of `candidates` (valid while that set is), ascending.
std::vector<const std::string*> resolveTargetRefs(const TargetScope& scope, const TargetSet& candidates,
                                                  const std::map<std::string, TargetSet>& groups, const TargetSet& known);

// Which targets the scope names (devices and group members) that cannot be evaluated, and why.
UnusableTargets unusableTargets(const TargetScope& scope, const TargetSet& candidates,
                                const std::map<std::string, TargetSet>& groups, const TargetSet& known);

} // namespace ks::alerts
