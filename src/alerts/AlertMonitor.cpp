/*
 * Turns each monitoring frame into incident transitions in the store and the delivery intents
 * queued with them. A tick first calls `activate`, which brings the trackers in line with the
 * rig's stored rules and open incidents, then judges the rules in a health pass and a rule pass
 * and feeds the results to one tracker per incident. A tracker's transition is written with its
 * intents before the tracker's new state is kept, so a failed write is met again on a later pass.
 * Ticks, rule removal, acknowledgement, reload and pause each take `mutex_`, and the helpers they
 * call rely on it being held for the trackers, the parsed rules and the maintenance values. The
 * results of a finished tick are published as one pass, and the frame of the pass it replaces goes
 * back to the caller when nobody else holds it.
 */
#include "alerts/AlertMonitorInternal.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <limits>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "alerts/AlertRepository.h"
#include "alerts/EmailIntents.h"
#include "alerts/IWebhookIntents.h"
#include "foundation/BoundedJson.h"

namespace ks::alerts {

using monitor::kNotApplicable;
using monitor::kUnjudged;
using monitor::truthText;

namespace {

using nlohmann::json;

// A signal of this prefix carries its window in its name, as whole seconds after the colon;
// `parsed` extracts it and `evaluateRule` fills the sample.
constexpr std::string_view kConfigurationWindowPrefix = "configuration.changed:";
// The health pass of `tick` writes samples under this name and the built-in rule compares it, so
// both must use the same constant.
constexpr const char* kUnavailableSignal = "monitoring.unavailable";
// The first frames after a rig switch may still miss devices that discovery has not found again yet.
constexpr std::int64_t kDiscoveryGraceMs = 10000;

// Anything but an array gives the empty set, so a document without the field can be passed as
// null. Duplicates collapse, and an element that is not a string throws.
std::set<std::string> stringSet(const json& array) {
    std::set<std::string> result;
    if (array.is_array())
        for (const json& element : array)
            result.insert(element.get<std::string>());
    return result;
}

// The set's order makes the array independent of the order in which targets were found: equal sets
// give equal arrays in the stored documents.
json sortedArray(const std::set<std::string>& values) {
    json array = json::array();
    for (const std::string& value : values)
        array.push_back(value);
    return array;
}

} // namespace

// The rule that watches the other rules. Its targets are rule ids, not devices: `tick` gives it a
// frame of its own with one sample per enabled rule, true when that rule could not be judged.
// `activate` stores this document for a rig that has no row under the built-in id.
json builtInRuleDocument() {
    return {{"version", 1},
            {"name", "Monitoring unavailable"},
            {"severity", "warning"},
            {"scope", {{"all", true}}},
            {"triggerDelayMs", 30000},
            {"recoveryDelayMs", 0},
            {"expression", {{"op", "compare"}, {"signal", kUnavailableSignal}, {"comparison", "eq"}, {"value", true}}}};
}

AlertMonitor::AlertMonitor(AlertRepository& repository, IdGenerator newId, IWebhookIntents* webhookIntents)
    : repository_(repository), newId_(std::move(newId)), webhookIntents_(webhookIntents) {
    // Checks the member because the parameter has been moved from. Without the check an empty
    // generator would go unnoticed until the first transition needs an id.
    if (!newId_)
        throw std::invalid_argument("Alert identity generator is required");
}

AlertMonitor::~AlertMonitor() = default;

// Keeps observation time from running backwards across all callers: after 5000, a call with 4000
// gives 5000 again. The trackers measure their delays on this value, so a late caller cannot
// shorten an elapsed time.
std::int64_t AlertMonitor::raiseObservation(std::int64_t observationMs) {
    lastObservation_ = std::max(lastObservation_, observationMs);
    return lastObservation_;
}

// Returns the cached parse of a rule row, or parses it again when the revision or the document
// differs. Each result is a separate shared object, so adding other rules does not move it, and a
// tracker that holds the previous one keeps it alive after the slot is replaced. If parsing
// throws, the slot keeps what it had and the next call tries again.
const AlertMonitor::ParsedRule& AlertMonitor::parsed(const json& row) {
    const std::string& id = row.at("id").get_ref<const std::string&>();
    const std::int64_t revision = row.at("revision").get<std::int64_t>();
    const json& document = row.at("rule");
    auto& slot = parsedRules_[id];
    // The document is compared as well: a rig reset may store another rule under a revision seen before.
    if (slot && slot->revision == revision && slot->document.get() == document)
        return *slot;
    RuleDefinition definition = parseRule(document);
    RuleEvaluator evaluator(definition.expression, definition.aggregation);
    std::vector<std::pair<std::string, std::int64_t>> windows;
    for (const std::string& signal : requiredSignals(definition.expression)) {
        if (!signal.starts_with(kConfigurationWindowPrefix))
            continue;
        // The parser wrote the suffix itself: whole seconds, at most one day.
        const std::int64_t seconds = std::stoll(signal.substr(signal.find(':') + 1));
        // "configuration.changed:600" gives a window of 600000 ms. The full signal name is kept
        // beside it because the samples are looked up by that name.
        windows.emplace_back(signal, seconds * 1000);
    }
    slot = std::make_shared<ParsedRule>(revision, document, std::move(definition), std::move(evaluator), std::move(windows));
    return *slot;
}

// Makes the trackers those of `rigId` and returns its rule rows. With the same rig, the built-in
// rule present and no reload asked for, nothing is rebuilt. Otherwise the trackers are restored
// from the open incidents in the store, into a separate map that replaces `tracked_` at the end. A
// throw on the way leaves `activeRig_` and `reloading_` as they were, so the next call rebuilds
// again.
std::shared_ptr<const json> AlertMonitor::activate(const std::string& rigId, std::int64_t now, std::int64_t wallMs) {
    std::shared_ptr<const json> kept = repository_.ruleRows(rigId);
    const auto hasBuiltIn = [&] {
        return std::any_of(kept->begin(), kept->end(), [](const json& row) {
            return row.at("id").get_ref<const std::string&>() == kBuiltInRuleId;
        });
    };
    const bool builtIn = hasBuiltIn();
    if (activeRig_ == rigId && builtIn && !reloading_)
        return kept;
    // The rows are read again after the write so that the returned list contains the built-in
    // rule; the tick walks exactly this list.
    if (!builtIn) {
        repository_.putRule(rigId, kBuiltInRuleId, builtInRuleDocument(), 0, 0);
        kept = repository_.ruleRows(rigId);
    }
    const json& rows = *kept;
    // The same rig read again: its alert rows were replaced underneath the monitor (a reset).
    const bool reread = activeRig_ == rigId;
    // The two flags differ. Another rig is fresh but not reread, a requested reload of the same
    // rig is both, and the same rig whose built-in row is missing is reread only: its parsed rules
    // and configuration baseline stay.
    const bool fresh = activeRig_ != rigId || reloading_;
    if (fresh)
        parsedRules_.clear();

    std::map<std::string, const ParsedRule*> definitions;  // the first row of an id wins
    for (const json& row : rows)
        if (const std::string& id = row.at("id").get_ref<const std::string&>(); !definitions.contains(id))
            definitions.emplace(id, &parsed(row));

    // Configuration changes already recorded when the rig is taken up must not trigger a rule.
    // With a baseline of 120, a change with sequence 120 is ignored and one with 121 counts. The
    // sequence is read from the store only if some rule has such a window.
    if (fresh) {
        configurationBaseline_ = 0;
        for (const auto& [id, rule] : definitions)
            if (!rule->configurationWindows.empty())
                configurationBaseline_ = repository_.activitySequence();
    }

    // Read before the loop because `notifying` decides on these values for the incidents closed in
    // it.
    readMaintenance(rigId);
    Tracked rebuilt;
    std::set<std::string> stored;
    for (const json& element : repository_.activeIncidents(rigId)) {
        const std::string& incidentId = element.at("id").get_ref<const std::string&>();
        const std::string& ruleId = element.at("ruleId").get_ref<const std::string&>();
        const json& incident = element.at("incident");
        // Noted before the rule is looked up, so an incident closed just below for want of its
        // rule is not taken for a vanished one further down and announced twice.
        stored.insert(incidentId);
        const auto rule = definitions.find(ruleId);
        if (rule == definitions.end()) {
            // The rule went while the monitor was away: its selection is gone with it, so the receivers are
            // those the incident's notifications went to.
            const json document = closedDocument(incident, "ruleDeleted", wallMs);
            const std::string transitionId = newId_();
            std::vector<DeliveryIntent> intents;
            if (notifying(document, wallMs))
                intents = orphanNotifications(rigId, ruleId, incidentId, transitionId, document, wallMs);
            repository_.recordTransition(rigId, transitionId, incidentId, ruleId, "resolved", document, wallMs, intents);
            continue;
        }
        const RuleDefinition& definition = rule->second->definition;
        TrackedIncident tracked;
        // The delays come from the rule as it is now, while the tracker starts as already active
        // with the stored targets, so an open incident does not wait for its trigger delay again
        // after a restart or a rig switch.
        tracked.tracker = IncidentTracker(definition.triggerDelay, definition.recoveryDelay);
        tracked.tracker.restoreActive(stringSet(incident.value("affectedTargets", json::array())),
                                      incident.contains("acknowledgedAt"), now);
        tracked.incidentId = incidentId;
        tracked.document = incident;
        // The revision is the one the incident was opened under, not the current one. If the rule
        // was changed in the meantime, the next tick sees the difference and closes the incident
        // as "ruleChanged".
        tracked.ruleRevision = incident.at("ruleRevision").get<std::int64_t>();
        tracked.rule = rule->second->shared_from_this();
        const std::string target = incident.value("targetId", std::string());
        // One open incident per rule and target. A rule that is not per device uses the empty
        // target, which is also what a document without "targetId" gives. A second incident under
        // the same key throws before `tracked_` is touched.
        if (!rebuilt[ruleId].emplace(target, std::move(tracked)).second)
            throw std::runtime_error("Duplicate active alert incident");
    }
    if (reread) {
        // Incidents followed here that the store no longer holds went with the rig's alert rows: their
        // receivers still hear that they ended (there is no incident left to record it on).
        for (const auto& [ruleId, incidents] : tracked_)
            for (const auto& [target, incident] : incidents)
                if (incident.tracker.state.active && !incident.incidentId.empty() && !stored.contains(incident.incidentId))
                    vanished(rigId, incident, ruleId, wallMs);
    }
    // The published pass is dropped along with the old trackers, since it describes rules and
    // incidents that were just replaced.
    tracked_ = std::move(rebuilt);
    activeRig_ = rigId;
    reloading_ = false;
    publishLocked(nullptr);
    return kept;
}

// Fills `results` and `unjudged` in the order of `targets` and returns the rule's aggregated
// truth. A rule without configuration windows reads the frame's samples directly. One with windows
// works on a copy, because its values depend on the rule's own starting sequence and must not
// reach other rules through the shared frame.
Truth AlertMonitor::evaluateRule(const ParsedRule& rule, const json& row, const MonitoringFrame& frame,
                                 const std::vector<const std::string*>& targets, std::int64_t now, std::int64_t wallMs,
                                 std::vector<Truth>& results, std::vector<bool>& unjudged) const {
    if (rule.configurationWindows.empty())
        return rule.evaluator.evaluateEach(frame.samples, targets, now, results, &unjudged);
    // Only a rule on recent configuration changes needs samples of its own.
    TargetSamples samples = frame.samples;
    const json& document = row.at("rule");
    const auto stored = document.find("configurationAfter");
    // The later of the rule's own starting point and the rig's baseline applies: 40 stored with a
    // baseline of 25 gives 40, so changes count from sequence 41. A missing value, or one that is
    // not a whole number from 0 up, counts as 0.
    const std::int64_t after = std::max(
        stored == document.end() ? std::int64_t{0}
                                 : ks::json::wholeNumberIn(*stored, 0, std::numeric_limits<std::int64_t>::max()).value_or(0),
        configurationBaseline_);
    for (const auto& [signal, windowMs] : rule.configurationWindows) {
        for (const auto& [target, changedAt] : frame.configurationChangedAt) {
            // Values are written only into samples the frame already has. A device without this
            // signal gets none, so it does not turn into one with a usable false reading.
            const auto own = samples.find(target);
            if (own == samples.end())
                continue;
            const auto sample = own->second.find(signal);
            if (sample == own->second.end())
                continue;
            const auto sequence = frame.configurationSequence.find(target);
            const bool later = sequence != frame.configurationSequence.end() && sequence->second > after;
            std::int64_t age = 0;
            // The stored change time may be any 64-bit value, so the difference is checked for
            // overflow instead of computed blindly. An overflow, or a change time ahead of the
            // wall clock, ends as false below.
            const bool overflow = __builtin_sub_overflow(wallMs, changedAt, &age);
            if (!overflow && age >= 0)
                age = runningAgeMs(changedAt, wallMs, age);
            // The window is half open: with 600000 ms, an age of 599999 is inside and 600000 is
            // not. The result is a definite true or false, never an empty value, so the rule can
            // judge a device that has had no recent change.
            sample->second.value = later && !overflow && age >= 0 && age < windowMs;
        }
    }
    return rule.evaluator.evaluateEach(samples, targets, now, results, &unjudged);
}

// Finds the targets whose signals can answer an expression. A comparison gives the targets of its
// signal, or all of the frame's when the signal has no set of its own. "And" intersects its
// children and other operators unite them: {d1, d2} and {d2, d3} give {d2} or {d1, d2, d3}. The
// result borrows a set of the frame where it can, so the frame must outlive it and keep that set
// unchanged.
AlertMonitor::Candidates AlertMonitor::compatible(const Expression& expression, const MonitoringFrame& frame,
                                                  SameSets& sameSets) {
    if (expression.op == ExpressionOp::Compare) {
        const auto found = frame.signalTargets.find(expression.predicate.signal);
        return Candidates{found == frame.signalTargets.end() ? &frame.targets : &found->second, {}};
    }
    if (expression.children.empty())
        return Candidates{};
    if (expression.children.size() == 1)
        return compatible(expression.children.front(), frame, sameSets);
    // Device signals usually share one target set: then nothing is combined or copied.
    Candidates first = compatible(expression.children.front(), frame, sameSets);
    std::vector<Candidates> others;
    bool same = true;
    for (auto child = std::next(expression.children.begin()); child != expression.children.end(); ++child) {
        // Children are collected even after a difference was found, because the merge below needs
        // every set and not just the ones compared.
        others.push_back(compatible(*child, frame, sameSets));
        const Candidates& other = others.back();
        if (!same || &other.get() == &first.get())
            continue;
        if (first.borrowed != nullptr && other.borrowed != nullptr) {
            // Two sets of the frame: compared once per tick, however many rules combine them.
            const auto [entry, fresh] = sameSets.try_emplace(std::minmax(first.borrowed, other.borrowed), false);
            // The ordered pair of addresses makes (a, b) and (b, a) one entry. Addresses identify
            // a set only while the frames stay where they are, which is why the cache lives for a
            // single tick.
            if (fresh)
                entry->second = *first.borrowed == *other.borrowed;
            same = entry->second;
        } else {
            same = other.get() == first.get();
        }
    }
    if (same)
        return first;
    TargetSet combined = first.get();
    for (const Candidates& next : others) {
        const TargetSet& other = next.get();
        TargetSet result;
        if (expression.op == ExpressionOp::And)
            std::set_intersection(combined.begin(), combined.end(), other.begin(), other.end(),
                                  std::inserter(result, result.end()));
        else
            std::set_union(combined.begin(), combined.end(), other.begin(), other.end(), std::inserter(result, result.end()));
        combined = std::move(result);
    }
    return Candidates{nullptr, std::move(combined)};
}

// Runs one monitor pass and returns a frame whose storage the caller may refill. The order
// matters: the health pass must finish before the built-in rule is judged, since its results are
// that rule's input, and trackers of deleted rules are closed before the remaining rules are
// walked. An exception keeps the new pass from being published, while transitions already recorded
// stay in the store.
MonitoringFrame AlertMonitor::tick(const std::string& rigId, MonitoringFrame frame, std::int64_t observationMs,
                                   std::int64_t wallMs) {
    const std::lock_guard guard(mutex_);
    if (observationMs < 0)
        throw std::invalid_argument("Negative alert observation time");
    const std::int64_t now = raiseObservation(observationMs);
    // The rows as activation read them (kept by the store while nothing is written).
    const std::shared_ptr<const json> kept = activate(rigId, now, wallMs);
    const json& rows = *kept;

    // The frames stay with the state report, which points into them; they replace the previous ones only
    // when the whole tick succeeded.
    auto pass = std::make_shared<Pass>();
    MonitoringFrame& working = pass->working;
    working = std::move(frame);
    MonitoringFrame& health = pass->health;

    // Kept apart from `activeRig_`, which `pause` clears: pausing and resuming the same rig does
    // not start the discovery grace again.
    if (tickRig_ != rigId) {
        tickRig_ = rigId;
        discoverySeen_ = false;
        rigSince_ = now;
    }
    if (working.discovering && *working.discovering)
        discoverySeen_ = true;
    // Grace lasts while discovery runs, and before any run was seen for the first 10 s on the rig.
    // For a rig taken up at 2000 that is up to 11999; at 12000 it is over. Once a discovery was
    // seen, its end ends the grace at once. A frame that does not say whether it is discovering
    // gets none.
    const bool grace =
        working.discovering && (*working.discovering || (!discoverySeen_ && now - rigSince_ < kDiscoveryGraceMs));
    if (grace)
        for (const std::string& target : working.disconnectedTargets)
            if (const auto own = working.samples.find(target); own != working.samples.end()) {
                // Noted because the frame may be handed back for reuse, and a partial refill
                // restores just what was noted as written. Samples cleared without this entry
                // could stay empty in a later pass.
                working.writes.samples.insert(target);
                for (auto& [signal, sample] : own->second)
                    sample.value.reset();
            }

    // Read on every tick, since `activate` returns early for an unchanged rig and then leaves the
    // values of an earlier call.
    readMaintenance(rigId);

    // Parsed once per revision; every row keeps its definition for both passes.
    std::vector<const ParsedRule*> rules;
    rules.reserve(rows.size());
    // The views point into the rows, which `kept` holds for the whole tick.
    std::set<std::string_view> storedIds;
    for (const json& row : rows) {
        rules.push_back(&parsed(row));
        storedIds.insert(row.at("id").get_ref<const std::string&>());
    }
    // Rules gone from the store leave the cache.
    std::erase_if(parsedRules_, [&](const auto& entry) { return !storedIds.contains(entry.first); });

    // The health pass. Its targets and results are those the rule pass would compute for the same rule on
    // the same frame, so they are kept for it: each rule is evaluated once per tick.
    std::vector<RuleState> states(rows.size());
    std::vector<bool> evaluated(rows.size(), false);
    SameSets sameSets;
    // Judges every enabled rule but the built-in one, and turns each into one target of the health
    // frame. Disabled rules are left out, so they cannot raise the built-in alert.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string& id = rows[i].at("id").get_ref<const std::string&>();
        const RuleDefinition& definition = rules[i]->definition;
        if (id == kBuiltInRuleId || !definition.enabled)
            continue;
        RuleState& state = states[i];
        state.candidates = compatible(definition.expression, working, sameSets);
        state.targets = resolveTargetRefs(definition.scope, state.candidates.get(), working.groups, working.targets);
        health.targets.insert(id);
        // A rule starts as unusable and stays so when the frame is unavailable, when it has no
        // targets, or when every result is Unknown. One target with a True or False result is
        // enough to make it usable, and so is having no device in scope to which the rule applies.
        bool unusable = true;
        if (working.available && notApplicable(definition, state, working)) {
            unusable = false;
        } else if (working.available && !state.targets.empty()) {
            state.condition =
                evaluateRule(*rules[i], rows[i], working, state.targets, now, wallMs, state.results, state.unjudged);
            evaluated[i] = true;
            unusable = std::all_of(state.results.begin(), state.results.end(),
                                   [](Truth truth) { return truth == Truth::Unknown; });
        }
        Sample sample{std::nullopt, now};
        // During grace the value stays empty, which leaves the rule's health open instead of
        // calling it unusable while devices are still being found. An unavailable frame is
        // reported even then.
        if (!(working.available && grace))
            sample.value = unusable;
        health.samples[id][kUnavailableSignal] = sample;
    }

    for (auto rule = tracked_.begin(); rule != tracked_.end();) {
        if (storedIds.contains(rule->first)) {
            ++rule;
            continue;
        }
        // Each tracker is removed right after its closing was recorded. If a write throws, the
        // ones not yet closed remain tracked and the next tick goes on with them.
        while (!rule->second.empty()) {
            close(rule->second.begin()->second, rule->first, "ruleDeleted", wallMs);
            rule->second.erase(rule->second.begin());
        }
        rule = tracked_.erase(rule);
    }

    // The rule pass: settles each rule's condition, closes trackers that no longer fit it, feeds
    // the others and fills in the rule's state for the report.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string id = rows[i].at("id").get<std::string>();
        const std::int64_t revision = rows[i].at("revision").get<std::int64_t>();
        const ParsedRule& rule = *rules[i];
        const RuleDefinition& definition = rule.definition;
        const bool builtIn = id == kBuiltInRuleId;
        const MonitoringFrame& frameOfRule = builtIn ? health : working;
        RuleState& state = states[i];

        // Enabled ordinary rules have their targets from the health pass. The built-in rule can be
        // resolved only now that the health frame is complete, and a disabled rule still needs its
        // targets for the state report.
        if (builtIn || !definition.enabled) {
            state.candidates = compatible(definition.expression, frameOfRule, sameSets);
            state.targets =
                resolveTargetRefs(definition.scope, state.candidates.get(), frameOfRule.groups, frameOfRule.targets);
        }
        if (!evaluated[i])
            state.condition =
                evaluateRule(rule, rows[i], frameOfRule, state.targets, now, wallMs, state.results, state.unjudged);
        const auto ownTracked = tracked_.find(id);
        // Results computed from an unavailable frame are overwritten as a whole, even those that
        // came out False, because a False would let trackers recover. The unjudged marks go too,
        // as Unknown already covers them.
        if (!frameOfRule.available) {
            state.condition = Truth::Unknown;
            std::fill(state.results.begin(), state.results.end(), Truth::Unknown);
            state.unjudged.assign(state.results.size(), false);
            // Their incidents neither resolve nor count as removed while nothing can be seen.
            if (definition.perDevice && ownTracked != tracked_.end())
                for (const auto& [target, incident] : ownTracked->second)
                    if (!state.hasTarget(target))
                        state.extra.emplace(target, Truth::Unknown);
        }
        // With no enabled rule left there is nothing that could be unavailable. False lets an open
        // built-in incident recover, where Unknown would hold it.
        if (builtIn && state.targets.empty())
            state.condition = Truth::False;
        // No device in the scope can deliver the rule's signals: nothing to judge, nothing to raise.
        const bool inapplicable =
            !builtIn && definition.enabled && frameOfRule.available && notApplicable(definition, state, frameOfRule);
        if (inapplicable)
            state.condition = Truth::False;

        // A per-device rule pairs its results with its trackers in one walk below; the trackers of any other
        // rule are closed here when the rule is disabled or changed.
        const bool perDevice = definition.enabled && definition.perDevice;
        if (ownTracked != tracked_.end() && !perDevice) {
            auto& incidents = ownTracked->second;
            for (auto entry = incidents.begin(); entry != incidents.end();) {
                // An incident opened under revision 3 is closed as "ruleChanged" when the row is
                // at 4. A disabled rule closes its incidents whatever their revision.
                if (definition.enabled && entry->second.ruleRevision == revision) {
                    ++entry;
                    continue;
                }
                close(entry->second, id, !definition.enabled ? "disabled" : "ruleChanged", wallMs);
                entry = incidents.erase(entry);
            }
            if (incidents.empty())
                tracked_.erase(ownTracked);
        }

        // Whether an incident of the rule is open after this pass.
        bool active = false;
        if (definition.enabled) {
            // Looked up anew because the entry may have been erased just above, or may not exist
            // yet for a new rule.
            auto& incidents = tracked_[id];
            if (perDevice) {
                static const std::string kNoName;
                // Results and trackers are both ordered by target id: one walk side by side gives every result
                // its tracker (a new device gets a fresh one) and finds the trackers to close: those of devices
                // no longer among the targets, and those of an older revision (replaced by fresh ones).
                std::vector<TrackedIncident*> slots;
                slots.reserve(state.targets.size() + state.extra.size());
                std::vector<std::pair<std::map<std::string, TrackedIncident>::iterator, bool>> closing;
                auto entry = incidents.begin();
                // Moves `entry` past the trackers that sort before `target`, listing them as
                // removed, and tells whether it now stands on the target's own. With trackers a,
                // c, d and results b, c: b lists a and gets a fresh tracker before c, c finds its
                // own, and the final call without a target lists d.
                const auto skipRemoved = [&](const std::string* target) {
                    for (; entry != incidents.end(); ++entry) {
                        const int order = target == nullptr ? -1 : entry->first.compare(*target);
                        if (order >= 0)
                            return order == 0;
                        closing.emplace_back(entry, false);
                    }
                    return false;
                };
                state.forEachResult([&](const std::string& target, Truth, std::size_t) {
                    if (!skipRemoved(&target))
                        entry = incidents.emplace_hint(entry, target, freshIncident(rule));
                    else if (entry->second.ruleRevision != revision)
                        closing.emplace_back(entry, true);
                    // Addresses of map values survive insertions and the removal of other entries,
                    // so the slots stay valid through the closing below. They are in result order,
                    // which the later walks count along.
                    slots.push_back(&entry->second);
                    ++entry;
                });
                skipRemoved(nullptr);
                // Closing waits until the walk is done, so no entry is removed under the iterator.
                // A tracker of an older revision is replaced in place, which keeps its slot
                // pointer good; one whose device is gone has no slot and is erased.
                for (const auto& [position, evaluated] : closing) {
                    close(position->second, id, evaluated ? "ruleChanged" : "targetRemoved", wallMs);
                    if (evaluated)
                        position->second = freshIncident(rule);
                    else
                        incidents.erase(position);
                }
                // A device in an open incident that went offline cannot be judged: its incident is held (its
                // result counts as Unknown, for the rule's aggregation too) until a reading decides again.
                std::size_t slot = 0;
                std::vector<Truth> fed;
                state.forEachResult([&](const std::string&, Truth, std::size_t index) {
                    if (!(slots[slot++]->tracker.state.active && state.isUnjudged(index)))
                        return;
                    // The results are copied only when some device has to be held. `state.results`
                    // itself stays as evaluated, because the state report and the count of judged
                    // devices are taken from it.
                    if (fed.empty())
                        fed = state.results;
                    fed[index] = Truth::Unknown;
                });
                const Truth condition = fed.empty() ? state.condition : rule.evaluator.aggregateResults(fed);
                slot = 0;
                state.forEachResult([&](const std::string& target, Truth result, std::size_t index) {
                    if (!fed.empty() && index != RuleState::kExtra)
                        result = fed[index];
                    // A device's tracker follows its own result only as far as the rule as a whole
                    // holds. If one of three devices is True but the aggregation needs more, the
                    // condition is False and so is this device's truth. Under an Unknown condition
                    // a True is held back as Unknown, while a False stays False.
                    Truth own = result;
                    if (condition == Truth::False)
                        own = Truth::False;
                    else if (condition == Truth::Unknown && result != Truth::False)
                        own = Truth::Unknown;
                    TrackedIncident& tracked = *slots[slot++];
                    if (observeIdle(tracked, own, now))
                        return;
                    Evaluation single;
                    single.truth = own;
                    single.targets.emplace(target, own);
                    const auto name = frameOfRule.targetNames.find(target);
                    observe(id, rule, target, tracked, single, now, wallMs,
                            name == frameOfRule.targetNames.end() ? kNoName : name->second);
                    active = active || tracked.tracker.state.active;
                });
            } else {
                // A rule that is not per device has a single incident, kept under the empty target
                // id.
                auto incident = incidents.find(std::string());
                if (incident == incidents.end())
                    incident = incidents.emplace(std::string(), freshIncident(rule)).first;
                // An affected device of the open incident that went offline cannot be judged: it counts as
                // Unknown (it keeps its place, the incident is held) until a reading decides again.
                const IncidentState& open = incident->second.tracker.state;
                std::vector<Truth> fed;
                // Just the devices already in the open incident are held. With d1 and d2 affected,
                // d2 going offline is fed as Unknown, while an offline d3 outside the incident
                // keeps its result and does not enter it.
                if (open.active)
                    for (std::size_t t = 0; t < state.targets.size() && t < state.results.size(); ++t)
                        if (state.isUnjudged(t) && open.targets.contains(*state.targets[t])) {
                            if (fed.empty())
                                fed = state.results;
                            fed[t] = Truth::Unknown;
                        }
                const Truth condition = fed.empty() ? state.condition : rule.evaluator.aggregateResults(fed);
                if (!observeIdle(incident->second, condition, now)) {
                    Evaluation evaluation;
                    evaluation.truth = condition;
                    state.forEachResult([&](const std::string& target, Truth result, std::size_t index) {
                        if (!fed.empty() && index != RuleState::kExtra)
                            result = fed[index];
                        // Results arrive in target order, so each one is appended at the end of
                        // the map without a search.
                        evaluation.targets.emplace_hint(evaluation.targets.end(), target, result);
                    });
                    observe(id, rule, std::string(), incident->second, evaluation, now, wallMs, std::string());
                }
                active = std::any_of(incidents.begin(), incidents.end(),
                                     [](const auto& entry) { return entry.second.tracker.state.active; });
            }
        }

        state.notApplicable = inapplicable;
        state.judged = 0;
        for (std::size_t t = 0; t < state.results.size(); ++t)
            if (state.results[t] != Truth::Unknown && !state.isUnjudged(t))
                ++state.judged;
        // The first matching case wins. An Unknown condition is shown as "unknown" even with an
        // incident open. An incident held for an offline device shows as "triggered" when the
        // evaluated condition itself is False, because the held results are not used here.
        if (!definition.enabled) {
            state.state = "disabled";
        } else if (inapplicable && !active) {
            state.state = kNotApplicable;
        } else if (state.condition == Truth::Unknown) {
            state.state = "unknown";
        } else if (active) {
            state.state = "triggered";
        } else {
            // A rule whose every target is a device it cannot judge now watches nothing: it is not "normal".
            state.state = state.judged == 0 && !state.targets.empty() ? kUnjudged : "normal";
        }
        state.unusable = unusableTargets(definition.scope, state.candidates.get(), frameOfRule.groups, frameOfRule.targets);
        state.offline.assign(state.targets.size(), false);
        for (std::size_t t = 0; t < state.targets.size() && t < state.results.size(); ++t) {
            // Only a False needs the mark: it tells a reader that the quiet result comes from a
            // device reported offline and not from a good reading.
            if (state.results[t] != Truth::False)
                continue;
            const auto own = frameOfRule.samples.find(*state.targets[t]);
            state.offline[t] = own != frameOfRule.samples.end() && reportedOffline(own->second);
        }
        state.row = std::move(rows[i]);
    }
    // Handed over in one step after all rules are done, so a reader sees one whole pass. The
    // caller gets an empty frame when there was no earlier pass or someone still reads it.
    pass->states = std::move(states);
    const std::shared_ptr<Pass> replaced = publishLocked(std::move(pass));
    // No reader can take the replaced pass any more. When none holds it either (a reader let go of it with
    // a releasing decrement, which the fence pairs with), its working frame goes back to the caller.
    if (!replaced || replaced.use_count() != 1)
        return MonitoringFrame();
    std::atomic_thread_fence(std::memory_order_acquire);
    return std::move(replaced->working);
}

// Handles the frequent case of an idle tracker without a True result and returns true when it did.
// On false nothing has been changed and the caller must go through `observe`.
bool AlertMonitor::observeIdle(TrackedIncident& entry, Truth truth, std::int64_t now) {
    if (entry.tracker.state.active || truth == Truth::True)
        return false;
    // An idle tracker that sees no condition only notes the time: it reads nothing of an evaluation but its
    // result, opens nothing and records nothing (and an error leaves it as it was). Most trackers of a
    // per-device rule are here on every pass, so no copy is made.
    entry.tracker.observe(Evaluation{truth, {}}, now);
    // A pass without the condition breaks the waiting time after a maintenance, just as it does in
    // `observe`.
    if (entry.document->is_object() && entry.document->value("maintenancePending", false))
        entry.resumeSince.reset();
    return true;
}

// The tracker shares ownership of the parsed rule, so `close` can still use the selection it
// followed after the rule was changed or left the cache. The incident id stays empty until the
// incident opens.
AlertMonitor::TrackedIncident AlertMonitor::freshIncident(const ParsedRule& rule) {
    TrackedIncident fresh;
    fresh.rule = rule.shared_from_this();
    fresh.tracker = IncidentTracker(rule.definition.triggerDelay, rule.definition.recoveryDelay);
    fresh.ruleRevision = rule.revision;
    return fresh;
}

// Feeds one evaluation to a tracker and records what comes of it: an opening, a change of targets,
// a recovery, or a maintenance step when nothing else happened. The document is brought up to date
// before the intents are built from it, and intents and transition go to the store in one call.
void AlertMonitor::observe(const std::string& ruleId, const ParsedRule& rule, const std::string& targetKey,
                           TrackedIncident& entry, const Evaluation& evaluation, std::int64_t now, std::int64_t wallMs,
                           const std::string& targetName) {
    const RuleDefinition& definition = rule.definition;
    // Stored back only once its transition was recorded: a failed write leaves the tracker as it was.
    TrackedIncident copy = entry;
    json& document = copy.document.get();
    const std::int64_t generation = maintenanceGeneration_;
    const bool muting = maintenanceUntil_ > wallMs;

    bool maintenanceChanged = false;
    // A new generation means a maintenance was set since the incident last took note. An incident
    // stamped 3 that meets generation 4 is marked pending, even if that maintenance has already
    // ended, and then has to show its condition again before it notifies.
    if (copy.tracker.state.active && document.is_object() &&
        document.value("maintenanceGeneration", std::int64_t{0}) != generation) {
        document["maintenanceGeneration"] = generation;
        document["maintenancePending"] = true;
        document["maintenancePhase"] = "muted";
        copy.resumeSince.reset();
        maintenanceChanged = true;
    }

    std::string kind;
    const auto transition = copy.tracker.observe(evaluation, now);
    // Acknowledgements come in through `acknowledge`; one from an observation would be recorded
    // here without a user or a time.
    if (transition == TransitionKind::Acknowledged)
        throw std::logic_error("Observation cannot acknowledge an alert");
    if (transition == TransitionKind::Opened) {
        copy.incidentId = newId_();
        // An incident that opens during a maintenance is recorded at once but marked pending. Its
        // opening is announced later, when the block below resumes it.
        document = {{"active", true},
                    {"ruleRevision", copy.ruleRevision},
                    {"ruleName", definition.name},
                    {"severity", definition.severity},
                    {"targetId", targetKey},
                    {"openedAt", wallMs},
                    {"maintenanceGeneration", generation},
                    {"maintenancePending", muting}};
        kind = "opened";
    } else if (transition == TransitionKind::Updated) {
        kind = "updated";
    } else if (transition == TransitionKind::Resolved) {
        document["active"] = false;
        document["resolvedAt"] = wallMs;
        document["resolutionReason"] = "recovered";
        kind = "resolved";
    }

    bool resumed = false;
    if (document.is_object() && document.value("maintenancePending", false)) {
        if (!muting && evaluation.truth == Truth::True && copy.tracker.state.active) {
            if (!copy.resumeSince)
                copy.resumeSince = now;
            // After the maintenance the condition must hold for the trigger delay once more. With
            // a delay of 30000 and True first seen at 100000, the incident resumes at 130000. Any
            // pass in between that is not True starts the wait over, and a delay of 0 resumes in
            // the same pass.
            if (now - *copy.resumeSince >= definition.triggerDelay) {
                document["maintenancePending"] = false;
                document["maintenancePhase"] = "resumed";
                resumed = true;
            }
        } else {
            copy.resumeSince.reset();
        }
    }
    // A maintenance step is recorded under its own kind only if the tracker reported nothing. An
    // update that coincides with a resume stays "updated" in the store.
    if (kind.empty() && (maintenanceChanged || resumed))
        kind = "maintenance";
    // Nothing to record, but the copy is still kept: it carries the delays the tracker is counting
    // and the time since which the condition is back.
    if (kind.empty()) {
        entry = std::move(copy);
        return;
    }

    const std::set<std::string>& current = copy.tracker.state.targets;
    std::set<std::string> previous;
    // Read before "affectedTargets" is overwritten below. With {a, b} stored and {b, c} now, c is
    // added and a is removed.
    if (kind == "updated" && document.contains("affectedTargets"))
        previous = stringSet(document["affectedTargets"]);
    // The document is carried from transition to transition, so the lists of an earlier update
    // would otherwise show up in a later resolution.
    document.erase("addedTargets");
    document.erase("removedTargets");
    if (kind == "updated") {
        std::set<std::string> added;
        std::set<std::string> removed;
        std::set_difference(current.begin(), current.end(), previous.begin(), previous.end(),
                            std::inserter(added, added.end()));
        std::set_difference(previous.begin(), previous.end(), current.begin(), current.end(),
                            std::inserter(removed, removed.end()));
        document["addedTargets"] = sortedArray(added);
        document["removedTargets"] = sortedArray(removed);
    }
    // An empty name leaves the stored one in place, so an incident keeps the name of a device the
    // frame no longer names.
    if (!targetName.empty() && targetKey != kServerTarget)
        document["targetName"] = targetName;
    document["notificationText"] = definition.notificationText;
    document["affectedTargets"] = sortedArray(current);
    document["updatedAt"] = wallMs;

    const std::string transitionId = newId_();
    // Nothing goes out during a maintenance or while the incident is pending, which includes a
    // recovery in that time. A maintenance step by itself is silent too; a resume is the exception
    // and is sent as "opened", since for the receivers the alert starts there.
    const bool notify = !muting && !document.value("maintenancePending", false) && !(kind == "maintenance" && !resumed);
    std::vector<DeliveryIntent> intents;
    if (notify)
        intents = notifications(activeRig_, definition, ruleId, copy.incidentId, transitionId, resumed ? "opened" : kind,
                                document, wallMs);
    repository_.recordTransition(activeRig_, transitionId, copy.incidentId, ruleId, kind, document, wallMs, intents);
    entry = std::move(copy);
}

// Collects the intents of both channels for one transition: e-mail first, then webhooks. The rig's
// name is read from the store only when e-mail is enabled, and without a webhook provider the list
// holds the e-mail part alone. A rule without a webhook selection passes an empty array.
std::vector<DeliveryIntent> AlertMonitor::notifications(const std::string& rigId, const RuleDefinition& definition,
                                                        const std::string& ruleId, const std::string& incidentId,
                                                        const std::string& transitionId, const std::string& kind,
                                                        const json& document, std::int64_t wallMs) {
    const std::string rigName = definition.email.enabled ? repository_.rigName(rigId) : std::string();
    std::vector<DeliveryIntent> intents =
        emailIntents(definition, rigName, transitionId, kind, document, wallMs, repository_.dateTime(rigId));
    if (webhookIntents_ != nullptr) {
        const json& ruleDocument = definition.document.get();
        const auto selections = ruleDocument.find("webhooks");
        auto webhooks = webhookIntents_->intents(rigId, selections == ruleDocument.end() ? json::array() : *selections,
                                                 ruleId, incidentId, transitionId, kind, document, wallMs);
        std::move(webhooks.begin(), webhooks.end(), std::back_inserter(intents));
    }
    return intents;
}

std::vector<DeliveryIntent> AlertMonitor::orphanNotifications(const std::string& rigId, const std::string& ruleId,
                                                              const std::string& incidentId,
                                                              const std::string& transitionId, const json& document,
                                                              std::int64_t wallMs) {
    // A stand-in for the rule as far as its notifications go: its name, severity and text are on the
    // incident, and each destination that was told of the incident is selected for its end.
    RuleDefinition definition;
    definition.name = document.value("ruleName", std::string("Alert"));
    definition.severity = document.value("severity", std::string("warning"));
    definition.notificationText = document.value("notificationText", std::string());
    json webhooks = json::array();
    for (const std::string& destination : repository_.notifiedDestinations(rigId, incidentId)) {
        // "webhook:7" becomes the selection {"id": "7"}, the form a rule document uses. A rule has
        // a single e-mail owner, so the first e-mail destination is taken; destinations with
        // another prefix are passed over.
        if (destination.starts_with("webhook:")) {
            webhooks.push_back({{"id", destination.substr(std::string_view("webhook:").size())}});
        } else if (destination.starts_with("email:") && !definition.email.enabled) {
            definition.email.enabled = true;
            definition.email.owner = destination.substr(std::string_view("email:").size());
        }
    }
    definition.document = json{{"webhooks", std::move(webhooks)}};
    return notifications(rigId, definition, ruleId, incidentId, transitionId, "resolved", document, wallMs);
}

// Works on a copy, so the tracked incident stays open in memory if the write that follows fails.
// The reason tells these endings apart from a normal recovery, which `observe` records as
// "recovered".
json AlertMonitor::closedDocument(const json& incident, const char* reason, std::int64_t wallMs) {
    json document = incident;
    document["active"] = false;
    document["resolvedAt"] = wallMs;
    document["resolutionReason"] = reason;
    return document;
}

// The end time itself no longer counts as maintenance: with `until` at 5000, 4999 is muted and
// 5000 is not, the same boundary `observe` uses. An incident still pending ends without a message.
// The answer is only as fresh as the last `readMaintenance`.
bool AlertMonitor::notifying(const json& document, std::int64_t wallMs) const {
    return maintenanceUntil_ <= wallMs && !(document.is_object() && document.value("maintenancePending", false));
}

void AlertMonitor::readMaintenance(const std::string& rigId) {
    const json maintenance = repository_.maintenance(rigId);
    maintenanceGeneration_ = maintenance.at("generation").get<std::int64_t>();
    maintenanceUntil_ = maintenance.at("until").get<std::int64_t>();
}

// Records the end of an open incident and leaves the tracker itself untouched, so the caller has
// to erase or replace it. A tracker that is not active has nothing in the store and is passed
// over.
void AlertMonitor::close(const TrackedIncident& incident, const std::string& ruleId, const char* reason,
                         std::int64_t wallMs) {
    if (!incident.tracker.state.active)
        return;
    // Whoever heard of the opening hears of the end, whatever ended it: the rule as the incident followed
    // it decides (a changed rule's new selection, a deleted rule's none, would leave the receiver waiting).
    const json document = closedDocument(incident.document.get(), reason, wallMs);
    const std::string transitionId = newId_();
    std::vector<DeliveryIntent> intents;
    if (incident.rule && notifying(document, wallMs))
        intents = notifications(activeRig_, incident.rule->definition, ruleId, incident.incidentId, transitionId,
                                "resolved", document, wallMs);
    repository_.recordTransition(activeRig_, transitionId, incident.incidentId, ruleId, "resolved", document, wallMs,
                                 intents);
}

// Queues the closing messages alone. There is no transition to write, and an incident without a
// rule, or one that is muted, sends nothing.
void AlertMonitor::vanished(const std::string& rigId, const TrackedIncident& incident, const std::string& ruleId,
                            std::int64_t wallMs) {
    const json document = closedDocument(incident.document.get(), "ruleDeleted", wallMs);
    if (!incident.rule || !notifying(document, wallMs))
        return;
    const std::string transitionId = newId_();
    const std::vector<DeliveryIntent> intents = notifications(rigId, incident.rule->definition, ruleId,
                                                              incident.incidentId, transitionId, "resolved", document, wallMs);
    repository_.queueNotifications(rigId, transitionId, wallMs, intents);
}

// Sets a flag and no more, so it does not wait for the store. The next tick, removal or
// acknowledgement does the reading in `activate`.
void AlertMonitor::reload() {
    const std::lock_guard guard(mutex_);
    reloading_ = true;
}

// Forgets the rig without closing anything: open incidents remain open in the store. Clearing
// `activeRig_` makes the next `activate` restore them, even for the same rig.
void AlertMonitor::pause(std::int64_t /*observationMs*/) {
    const std::lock_guard guard(mutex_);
    activeRig_.clear();
    publishLocked(nullptr);
    tracked_.clear();
    parsedRules_.clear();
}

// Deletes a rule and closes its incidents at once instead of on the next tick. False means nothing
// was deleted: the built-in rule, or a deletion the store did not carry out, for which
// `expectedRevision` is passed on.
bool AlertMonitor::removeRule(const std::string& rigId, const std::string& ruleId, std::int64_t expectedRevision,
                              std::int64_t observationMs, std::int64_t wallMs) {
    const std::lock_guard guard(mutex_);
    if (observationMs < 0)
        throw std::invalid_argument("Negative alert observation time");
    if (ruleId == kBuiltInRuleId)
        return false;
    // Activation comes before the deletion so that the rule's open incidents are tracked, with
    // their parsed rule, and can be closed with the right receivers.
    activate(rigId, raiseObservation(observationMs), wallMs);
    if (!repository_.deleteRule(rigId, ruleId, expectedRevision))
        return false;
    readMaintenance(rigId);
    if (const auto rule = tracked_.find(ruleId); rule != tracked_.end()) {
        // The rule is already gone from the store here. If a write throws, the remaining trackers
        // are closed by the next tick, which finds their rule id missing among the rows.
        while (!rule->second.empty()) {
            close(rule->second.begin()->second, ruleId, "ruleDeleted", wallMs);
            rule->second.erase(rule->second.begin());
        }
        tracked_.erase(rule);
    }
    return true;
}

// Searches all trackers of the rig for the incident. False means that it is not tracked or that
// its tracker did not accept the acknowledgement; in both cases nothing is written.
bool AlertMonitor::acknowledge(const std::string& rigId, const std::string& incidentId, const std::string& userId,
                               std::int64_t observationMs, std::int64_t wallMs) {
    const std::lock_guard guard(mutex_);
    if (observationMs < 0)
        throw std::invalid_argument("Negative alert observation time");
    const std::int64_t now = raiseObservation(observationMs);
    activate(rigId, now, wallMs);
    for (auto& [ruleId, incidents] : tracked_) {
        for (auto& [target, incident] : incidents) {
            if (incident.incidentId != incidentId)
                continue;
            // Changed on a copy that is stored back after the write, so a failed write leaves the
            // incident unacknowledged in memory as well.
            TrackedIncident copy = incident;
            if (!copy.tracker.acknowledge(now, userId))
                return false;
            json& document = copy.document.get();
            document["acknowledgedAt"] = wallMs;
            if (!userId.empty())
                document["acknowledgedBy"] = userId;
            // The empty intent list means that an acknowledgement notifies nobody, which is also
            // why the maintenance values are not read here.
            repository_.recordTransition(activeRig_, newId_(), copy.incidentId, ruleId, "acknowledged", document, wallMs, {});
            incident = std::move(copy);
            return true;
        }
    }
    return false;
}

} // namespace ks::alerts
