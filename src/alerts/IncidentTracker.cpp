/*
 * Turns timed evaluations into the transitions of one incident. An observation first passes the
 * time check. It then either settles a disagreement between the evaluated truth and the active
 * flag or, while the incident is open and the condition holds, compares the affected targets with
 * the recorded ones. Two separate pending timers hold back a change until it has lasted its delay.
 * Acknowledgements share the same time check, so their times and those of observations must form
 * one non-decreasing sequence.
 */
#include "alerts/IncidentTracker.h"

#include <algorithm>
#include <stdexcept>

namespace ks::alerts {
namespace {

std::set<std::string> targetsWith(const Evaluation& evaluation, Truth truth) {
    std::set<std::string> result;
    for (const auto& [id, value] : evaluation.targets)
        if (value == truth)
            result.insert(result.end(), id);
    return result;
}

} // namespace

IncidentTracker::IncidentTracker(std::int64_t triggerDelayMs, std::int64_t recoveryDelayMs)
    : triggerDelay(triggerDelayMs), recoveryDelay(recoveryDelayMs) {
    if (triggerDelayMs < 0 || recoveryDelayMs < 0)
        throw std::invalid_argument("Alert delays cannot be negative");
}

void IncidentTracker::checkTime(std::int64_t now) {
    // Checked before the assignment, so a rejected time changes nothing. An equal time passes.
    if (now < 0 || (lastObservedAt && now < *lastObservedAt))
        throw std::invalid_argument("Incident time must be monotonic");
    lastObservedAt = now;
}

std::optional<TransitionKind> IncidentTracker::observe(const Evaluation& evaluation, std::int64_t now) {
    checkTime(now);
    // Unknown breaks the continuity of the truth timer. With a trigger delay of 5000, True at 0,
    // Unknown at 3000 and True at 4000 open the incident at 9000 at the earliest, not at 5000.
    if (evaluation.truth == Truth::Unknown) {
        // A pending target change keeps its start.
        pendingSince.reset();
        return std::nullopt;
    }
    const bool holds = evaluation.truth == Truth::True;
    if (holds != state.active) {
        if (!pendingSince)
            pendingSince = now;
        const std::int64_t delay = holds ? triggerDelay : recoveryDelay;
        // With a delay of 0 the first disagreeing observation already passes, since the timer was
        // started at this same `now`.
        if (now - *pendingSince < delay)
            return std::nullopt;
        pendingSince.reset();
        if (holds) {
            // A target proposal can outlive the incident it was made in. Kept here, its old start
            // could let the same change through early in the new incident.
            pendingTargets.reset();
            // Replacing the whole state drops the previous incident's resolution and
            // acknowledgement, so the new one can be acknowledged again.
            state = IncidentState{};
            state.active = true;
            state.openedAt = now;
            // Unknown targets do not join at opening.
            state.targets = targetsWith(evaluation, Truth::True);
            return TransitionKind::Opened;
        }
        // The ended incident keeps its opening, acknowledgement and targets.
        state.active = false;
        state.resolvedAt = now;
        return TransitionKind::Resolved;
    }
    pendingSince.reset();
    if (!state.active)
        return std::nullopt;
    // An unknown target keeps its place but cannot join.
    std::set<std::string> proposed = targetsWith(evaluation, Truth::True);
    // A target missing from the evaluation altogether is not proposed and so leaves, unlike one
    // that is present but Unknown.
    for (const auto& [id, value] : evaluation.targets)
        if (value == Truth::Unknown && state.targets.contains(id))
            proposed.insert(id);
    if (proposed == state.targets) {
        pendingTargets.reset();
        return std::nullopt;
    }
    // A different proposal restarts the delay; only an identical set keeps ageing.
    if (!pendingTargets || *pendingTargets != proposed) {
        pendingTargets = proposed;
        pendingTargetsSince = now;
    }
    // One newcomer is enough for the trigger delay: from {a, b} to {b, c} waits for it, while from
    // {a, b} to {a} waits for the recovery delay.
    const bool adds = std::any_of(proposed.begin(), proposed.end(),
                                  [&](const std::string& id) { return !state.targets.contains(id); });
    const std::int64_t delay = adds ? triggerDelay : recoveryDelay;
    if (now - pendingTargetsSince < delay)
        return std::nullopt;
    state.targets = std::move(proposed);
    pendingTargets.reset();
    return TransitionKind::Updated;
}

std::optional<TransitionKind> IncidentTracker::acknowledge(std::int64_t now, const std::optional<std::string>& user) {
    checkTime(now);
    if (!state.active || state.acknowledgedAt)
        return std::nullopt;
    state.acknowledgedAt = now;
    if (user && !user->empty())
        state.acknowledgedBy = *user;
    else
        state.acknowledgedBy.reset();
    return TransitionKind::Acknowledged;
}

void IncidentTracker::restoreActive(const std::set<std::string>& targets, bool acknowledged, std::int64_t now) {
    if (lastObservedAt || state.active)
        throw std::logic_error("Incident restoration requires a fresh tracker");
    if (now < 0)
        throw std::invalid_argument("Incident time must be monotonic");
    lastObservedAt = now;
    state.active = true;
    state.targets = targets;
    // The acknowledgement gets the time of the restore, and its user stays empty. A later
    // acknowledge call then returns nothing.
    if (acknowledged)
        state.acknowledgedAt = now;
}

} // namespace ks::alerts
