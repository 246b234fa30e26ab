// AlertMonitor's rule states as the overview shows them: a published pass rendered with the store's rows,
// and whether a rule is applicable at all.
#include "alerts/AlertMonitorInternal.h"

#include <map>

#include <nlohmann/json.hpp>

#include "alerts/AlertRepository.h"

namespace ks::alerts {

using monitor::kNotApplicable;
using monitor::truthText;
using nlohmann::json;

// One remaining target settles the answer as false. With none left, the scope is sorted again
// against the frame, and a single missing device still gives false, so such a rule keeps its
// ordinary state.
bool AlertMonitor::notApplicable(const RuleDefinition& definition, const RuleState& state, const MonitoringFrame& frame) {
    if (!state.targets.empty())
        return false;
    // A listed device the frame does not know is missing, not inapplicable: the rule still names it.
    return unusableTargets(definition.scope, state.candidates.get(), frame.groups, frame.targets).missing.empty();
}

// Builds on a copy of the stored row, so the published pass stays unchanged for other readers.
json AlertMonitor::renderState(const RuleState& state) {
    json entry = state.row.get();
    entry["state"] = state.state;
    entry["conditionState"] = state.notApplicable ? kNotApplicable : truthText(state.condition);
    entry["judgedTargets"] = state.judged;
    json targets = json::object();
    // A position without an offline flag counts as online: results {False, True} with offline
    // {true} render as "offline" and "triggered".
    for (std::size_t t = 0; t < state.targets.size() && t < state.results.size(); ++t)
        targets[*state.targets[t]] = t < state.offline.size() && state.offline[t] ? "offline" : truthText(state.results[t]);
    for (const auto& [target, truth] : state.extra)
        targets[target] = truthText(truth);
    // Written after the judged targets, so "missing" or "unsupported" replaces an earlier text
    // under the same id.
    for (const std::string& target : state.unusable.missing)
        targets[target] = "missing";
    for (const std::string& target : state.unusable.unsupported)
        targets[target] = "unsupported";
    entry["targets"] = std::move(targets);
    return entry;
}

// The swap leaves the replaced pass in the parameter, which is then returned. Pass, rig and serial
// change under one lock, so a reader cannot pair a pass with another rig's id.
std::shared_ptr<AlertMonitor::Pass> AlertMonitor::publishLocked(std::shared_ptr<Pass> pass) {
    {
        const std::lock_guard guard(passMutex_);
        pass_.swap(pass);
        passRig_ = pass_ ? activeRig_ : std::string();
        ++passSerial_;
    }
    // The previous pass (frames of every device) is freed by the caller, outside the lock.
    return pass;
}

std::uint64_t AlertMonitor::passSerial() const {
    const std::lock_guard guard(passMutex_);
    return passSerial_;
}

json AlertMonitor::state(const std::string& rigId) {
    return state(rigId, json{{"rules", *repository_.ruleRows(rigId)},
                             {"incidents", repository_.activeIncidents(rigId)},
                             {"retentionDays", repository_.retentionDays(rigId)}});
}

json AlertMonitor::state(const std::string& rigId, const json& stored) const {
    // The shared pointer keeps the pass alive after the lock is released; the pointers in byId
    // lead into it.
    std::shared_ptr<const Pass> pass;
    {
        const std::lock_guard guard(passMutex_);
        if (rigId == passRig_)
            pass = pass_;
    }
    json rows = stored.at("rules");
    std::map<std::string, const RuleState*> byId;
    if (pass)
        for (const RuleState& state : pass->states)
            byId.emplace(state.row->at("id").get<std::string>(), &state);
    for (json& row : rows) {
        const auto found = byId.find(row.at("id").get<std::string>());
        // If the pass saw revision 3 and the store now holds 4, the old result is not shown for
        // the edited rule.
        if (found != byId.end() && found->second->row->at("revision") == row.at("revision")) {
            row = renderState(*found->second);
            continue;
        }
        const json& rule = row.at("rule");
        const auto enabled = rule.find("enabled");
        // A rule without "enabled" counts as enabled.
        row["state"] = enabled == rule.end() || *enabled == true ? "unknown" : "disabled";
        row["targets"] = json::object();
    }
    return {{"rules", std::move(rows)}, {"incidents", stored.at("incidents")}, {"retentionDays", stored.at("retentionDays")}};
}

} // namespace ks::alerts
