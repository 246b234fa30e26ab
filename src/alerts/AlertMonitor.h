#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "alerts/AlertRule.h"
#include "alerts/DeliveryIntent.h"
#include "alerts/IncidentTracker.h"
#include "alerts/MonitoringFrame.h"
#include "alerts/RuleEvaluator.h"
#include "foundation/JsonValue.h"

// The alert monitor: evaluates the rules of the open rig on a monitoring frame once a second, turns the
// results into incidents through one tracker per rule (or rule and device), records every transition with
// the notifications it owes in the alert store, watches the monitoring itself through the built-in rule
// "monitoring-unavailable", and keeps a per-rule state report for the overview.
//
// Times: observation time (ms of the alert service's monotonic clock) for delays and trackers, never
// allowed to go backwards here (a smaller time is raised to the largest seen); wall time (UTC ms) for
// everything stored.
//
// Errors: std::invalid_argument "Alert identity generator is required" (constructor) and "Negative alert
// observation time"; std::runtime_error "Duplicate active alert incident" when the store holds two open
// incidents of one rule and target; anything the store, the parser or a tracker throws propagates. A
// tracked incident changes only after its transition was recorded, so a failed pass is retried whole by
// the next one (with new transition ids).
//
// Threads and locks: any thread (the rules at mutex_ and passMutex_).
//
// Defined in AlertMonitor.cpp (activation, the tick, incidents and their notifications) and
// AlertMonitorState.cpp (the published pass and the rule states rendered from it).
namespace ks::alerts {

class AlertRepository;
class IWebhookIntents;

// The document of the built-in rule, stored at revision 1 when a rig is first activated.
nlohmann::json builtInRuleDocument();

class AlertMonitor {
public:
    using IdGenerator = std::function<std::string()>;

    // `webhookIntents` may be null (no webhook notifications); it must outlive the monitor.
    AlertMonitor(AlertRepository& repository, IdGenerator newId, IWebhookIntents* webhookIntents);
    ~AlertMonitor();
    AlertMonitor(const AlertMonitor&) = delete;
    AlertMonitor& operator=(const AlertMonitor&) = delete;

    // One evaluation of every rule of the rig on `frame` (the caller's copy; the monitor works on it).
    // Returns the frame of the pass this one replaced when no reader holds that pass any more (else an
    // empty frame): refilled by the caller (refillFrame), it keeps its entries for the next tick.
    MonitoringFrame tick(const std::string& rigId, MonitoringFrame frame, std::int64_t observationMs,
                         std::int64_t wallMs);
    // Forgets the active rig and its trackers; open incidents stay open in the store.
    void pause(std::int64_t observationMs);
    // The store's alert rows of the active rig were replaced (a rig or demo reset): the next activation
    // reads the rig again, and the receivers of an incident that vanished with them hear that it ended.
    void reload();
    // {"rules": rule rows with "state", "conditionState", "targets"; "incidents"; "retentionDays"}: the
    // store's rows with the states of the latest completed tick (a row whose revision that tick did not
    // see is "unknown"). Waits neither for a running tick nor for the monitor's mutex.
    nlohmann::json state(const std::string& rigId);
    // The same from rows already read: `stored` holds "rules", "incidents" and "retentionDays" as
    // AlertRepository::overview gives them.
    nlohmann::json state(const std::string& rigId, const nlohmann::json& stored) const;
    // Counts the passes published so far (a completed tick, or none after an activation or pause): while
    // it stays, `state` renders the same pass. Read it before `state`.
    std::uint64_t passSerial() const;
    // Deletes the rule at `expectedRevision` and closes its incidents ("ruleDeleted"); false for a stale
    // revision, an unknown rule or the built-in rule.
    bool removeRule(const std::string& rigId, const std::string& ruleId, std::int64_t expectedRevision,
                    std::int64_t observationMs, std::int64_t wallMs);
    // True when the open incident was acknowledged now; false when unknown or already acknowledged.
    bool acknowledge(const std::string& rigId, const std::string& incidentId, const std::string& userId,
                     std::int64_t observationMs, std::int64_t wallMs);

private:
    struct ParsedRule;
    struct TrackedIncident {
        IncidentTracker tracker{0, 0};
        // The rule as the incident follows it: who hears of its end when the rule is changed, disabled
        // or deleted.
        std::shared_ptr<const ParsedRule> rule;
        std::string incidentId;  // empty before the first opening
        JsonValue document;      // null before the first opening
        std::int64_t ruleRevision = 0;
        std::optional<std::int64_t> resumeSince;
    };
    // rule id → target key ("" for a combined rule) → tracker: byte-wise order, the order of closing.
    using Tracked = std::map<std::string, std::map<std::string, TrackedIncident>>;

    // A rule parsed once per stored revision (and document), with what every pass derives from it.
    struct ParsedRule : std::enable_shared_from_this<ParsedRule> {
        ParsedRule(std::int64_t revision, JsonValue document, RuleDefinition definition, RuleEvaluator evaluator,
                   std::vector<std::pair<std::string, std::int64_t>> windows)
            : revision(revision), document(std::move(document)), definition(std::move(definition)),
              evaluator(std::move(evaluator)), configurationWindows(std::move(windows)) {}
        std::int64_t revision = 0;
        JsonValue document;
        RuleDefinition definition;
        RuleEvaluator evaluator;
        // (signal id, window in ms) of the "configuration.changed:" signals.
        std::vector<std::pair<std::string, std::int64_t>> configurationWindows;
    };

    // The targets on which an expression can be evaluated: a frame's own set where one set decides, a set
    // of its own where children combine (so a pass does not copy a thousand ids per rule).
    struct Candidates {
        const TargetSet* borrowed = nullptr;
        TargetSet own;
        const TargetSet& get() const { return borrowed != nullptr ? *borrowed : own; }
    };

    // What one tick found for one rule; rendered as a rule state entry by `state`. The targets point into
    // `candidates`, which point into the frames of the same pass.
    struct RuleState {
        JsonValue row;
        const char* state = "unknown";
        Truth condition = Truth::Unknown;
        Candidates candidates;
        std::vector<const std::string*> targets;  // ascending
        std::vector<Truth> results;               // one per target
        std::map<std::string, Truth> extra;       // tracked devices no frame shows (Unknown)
        UnusableTargets unusable;
        bool notApplicable = false;  // see notApplicable(): False for the trackers, "notApplicable" shown
        // Per target (as `results`): False only because the frame reports the device offline. Worked out in
        // the tick, so a reader of a published pass never reads the frame's maps (the tick may move them out
        // once no reader holds the pass).
        std::vector<bool> offline;
        // Per target (as `results`): a device offline on which the condition could not be decided. Such a
        // target neither opens nor ends an incident: its open incident is held until a reading decides.
        std::vector<bool> unjudged;
        // How many targets this pass judged on their readings (a decided result, not an unjudged one).
        std::size_t judged = 0;

        bool hasTarget(const std::string& target) const {
            return std::binary_search(targets.begin(), targets.end(), &target,
                                      [](const std::string* a, const std::string* b) { return *a < *b; });
        }
        // Every per-target result, ascending by target id, with its index in `targets` (kExtra for an
        // entry of `extra`).
        static constexpr std::size_t kExtra = static_cast<std::size_t>(-1);
        template <class Visit>
        void forEachResult(Visit&& visit) const {
            auto more = extra.begin();
            for (std::size_t i = 0; i < targets.size(); ++i) {
                for (; more != extra.end() && more->first < *targets[i]; ++more)
                    visit(more->first, more->second, kExtra);
                visit(*targets[i], results[i], i);
            }
            for (; more != extra.end(); ++more)
                visit(more->first, more->second, kExtra);
        }
        bool isUnjudged(std::size_t index) const { return index < unjudged.size() && unjudged[index]; }
    };

    // The frames of one tick and the rule states that point into them.
    struct Pass {
        MonitoringFrame working;
        MonitoringFrame health;
        std::vector<RuleState> states;
    };

    // --- All with the mutex held.
    std::int64_t raiseObservation(std::int64_t observationMs);
    // Returns the rig's rule rows as read (after storing the built-in rule when it was missing).
    std::shared_ptr<const nlohmann::json> activate(const std::string& rigId, std::int64_t now, std::int64_t wallMs);
    const ParsedRule& parsed(const nlohmann::json& row);
    // Whether two target sets of a frame hold the same ids, by their addresses (ascending).
    using SameSets = std::map<std::pair<const TargetSet*, const TargetSet*>, bool>;
    static Candidates compatible(const Expression& expression, const MonitoringFrame& frame, SameSets& sameSets);
    // The rule on its samples (with the configuration-change values of this rule): the overall result.
    // `unjudged` as RuleEvaluator::evaluateEach gives it.
    Truth evaluateRule(const ParsedRule& rule, const nlohmann::json& row, const MonitoringFrame& frame,
                       const std::vector<const std::string*>& targets, std::int64_t now, std::int64_t wallMs,
                       std::vector<Truth>& results, std::vector<bool>& unjudged) const;
    // Handles an idle tracker that sees no condition (true) without copying anything.
    static bool observeIdle(TrackedIncident& entry, Truth truth, std::int64_t now);
    static TrackedIncident freshIncident(const ParsedRule& rule);
    // One evaluation of a tracked incident (a combined rule's whole evaluation, or one device's result).
    void observe(const std::string& ruleId, const ParsedRule& rule, const std::string& targetKey, TrackedIncident& entry,
                 const Evaluation& evaluation, std::int64_t now, std::int64_t wallMs, const std::string& targetName);
    // The notifications of one transition of the rig as `definition` selects them.
    std::vector<DeliveryIntent> notifications(const std::string& rigId, const RuleDefinition& definition,
                                              const std::string& ruleId,
                                              const std::string& incidentId, const std::string& transitionId,
                                              const std::string& kind, const nlohmann::json& document,
                                              std::int64_t wallMs);
    // Records the end of an open incident for `reason`; whoever its rule selected for "resolved" hears of
    // it, muted as a recovery would be.
    void close(const TrackedIncident& incident, const std::string& ruleId, const char* reason, std::int64_t wallMs);
    // The "resolved" document of an open incident closed for `reason`.
    static nlohmann::json closedDocument(const nlohmann::json& incident, const char* reason, std::int64_t wallMs);
    // Whether notifications go out at `wallMs` for an incident document (not muted, not held by maintenance).
    bool notifying(const nlohmann::json& document, std::int64_t wallMs) const;
    // The "resolved" notifications of an incident whose rule is gone from the store: to each destination
    // that its earlier notifications went to.
    std::vector<DeliveryIntent> orphanNotifications(const std::string& rigId, const std::string& ruleId,
                                                    const std::string& incidentId, const std::string& transitionId,
                                                    const nlohmann::json& document, std::int64_t wallMs);
    // Tells the receivers of a tracked incident that vanished from the store (a reset) that it ended.
    void vanished(const std::string& rigId, const TrackedIncident& incident, const std::string& ruleId,
                  std::int64_t wallMs);
    // maintenanceGeneration_ and maintenanceUntil_ from the store.
    void readMaintenance(const std::string& rigId);
    // A target whose result is False while the frame reports it offline shows "offline".
    static nlohmann::json renderState(const RuleState& state);
    // An enabled rule whose scope leaves no target that can deliver its signals, and names no device
    // the frame does not know.
    static bool notApplicable(const RuleDefinition& definition, const RuleState& state, const MonitoringFrame& frame);
    // Replaces the published pass (null: none) as that of activeRig_; with the mutex held. Returns the
    // replaced one.
    std::shared_ptr<Pass> publishLocked(std::shared_ptr<Pass> pass);

    AlertRepository& repository_;
    IdGenerator newId_;
    IWebhookIntents* webhookIntents_;

    // Serialises tick, pause, removeRule and acknowledge and guards every member below but the published
    // pass (passRig_, pass_, passSerial_); the first lock of the alerts (before the worker pass locks, the webhook store's and the repository's
    // mutexes); the store and IWebhookIntents are called under it and take only their own locks.
    mutable std::mutex mutex_;
    std::string activeRig_;
    std::int64_t lastObservation_ = 0;
    Tracked tracked_;
    // The latest successful tick of `passRig_` (null after activation): guarded by passMutex_, a leaf taken
    // alone, and replaced whole, never changed while published, so `state` renders it while the next tick
    // runs.
    mutable std::mutex passMutex_;
    std::string passRig_;
    std::shared_ptr<Pass> pass_;
    std::uint64_t passSerial_ = 0;
    // The rig's maintenance document as read by the latest tick: its generation and "until" (UTC ms).
    std::int64_t maintenanceGeneration_ = 0;
    std::int64_t maintenanceUntil_ = 0;
    std::int64_t configurationBaseline_ = 0;
    std::string tickRig_;
    bool discoverySeen_ = false;
    std::int64_t rigSince_ = 0;
    // Of the active rig only: emptied whenever another rig is activated.
    std::map<std::string, std::shared_ptr<ParsedRule>> parsedRules_;
    bool reloading_ = false;  // set by reload(), cleared by the next activation
};

} // namespace ks::alerts
