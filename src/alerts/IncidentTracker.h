#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "alerts/RuleEvaluator.h"

// The state machine of one incident stream (one rule, or one rule and device): opens after the condition
// held for the trigger delay, resolves after it was false for the recovery delay, follows changes of the
// affected targets with the same delays, records an acknowledgement, and can be restored after a restart.
// It stores nothing, reads no clock and sends nothing; times are ms on the monitor's observation clock and
// must never decrease. An error leaves the tracker as it was.
//
// Threads: not synchronised; its owner calls it from one thread at a time.
namespace ks::alerts {

enum class TransitionKind : std::int32_t { Opened = 0, Updated = 1, Resolved = 2, Acknowledged = 3 };

struct IncidentState {
    bool active = false;
    std::optional<std::int64_t> openedAt;       // empty after a restore
    std::optional<std::int64_t> resolvedAt;
    std::optional<std::int64_t> acknowledgedAt;
    std::optional<std::string> acknowledgedBy;
    std::set<std::string> targets;              // of the current (or last) incident
};

struct IncidentTracker {
    // std::invalid_argument "Alert delays cannot be negative".
    IncidentTracker(std::int64_t triggerDelayMs, std::int64_t recoveryDelayMs);

    // Opened, Updated or Resolved; empty when nothing changed outwardly.
    std::optional<TransitionKind> observe(const Evaluation& evaluation, std::int64_t now);
    // Acknowledged, or empty (no active incident, or already acknowledged). An empty user records none.
    std::optional<TransitionKind> acknowledge(std::int64_t now, const std::optional<std::string>& user);
    // Once, on a fresh tracker, for an incident the store still holds as active: std::logic_error
    // "Incident restoration requires a fresh tracker" otherwise.
    void restoreActive(const std::set<std::string>& targets, bool acknowledged, std::int64_t now);
    // std::invalid_argument "Incident time must be monotonic" for a negative or earlier time; else records it.
    void checkTime(std::int64_t now);

    std::int64_t triggerDelay;
    std::int64_t recoveryDelay;
    std::optional<std::int64_t> lastObservedAt;
    std::optional<std::int64_t> pendingSince;           // since when the truth has disagreed with `active`
    std::optional<std::set<std::string>> pendingTargets;  // a proposed new target set of the open incident
    std::int64_t pendingTargetsSince = 0;
    IncidentState state;
};

} // namespace ks::alerts
