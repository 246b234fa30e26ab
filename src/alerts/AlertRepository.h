#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "alerts/DeliveryIntent.h"
#include "db/ConnectionChanges.h"

class Rideduvez;

// The alert store: every SQL statement on the alert tables (rules, incidents, transitions, outbox,
// configuration events) and the per-rig alert settings, over the server's one connection.
//
// Errors: refusals are std::invalid_argument with fixed messages, checked in a fixed order (identities:
// 1..128 bytes of UTF-8, "Invalid alert identity"; revisions and times, documents, then the rig); database errors and stored JSON that does not parse
// propagate after a rollback. A write either happens whole or not at all.
//
// Threads and locks: any thread (the rule at mutex_). No public operation calls another one; the …Locked
// readers run inside the caller's transaction.
//
// Defined over AlertRepository.cpp (construction, rig check, kept reads, overview) and one file a concern,
// AlertRepository{Rules,Incidents,Outbox,DeliveryLists,Settings,Purge}.cpp; AlertRepositoryInternal.h
// holds what they share.
namespace ks::alerts {

// Rules a rig may hold besides the built-in one: each is evaluated every second.
inline constexpr std::int64_t kMaxRulesPerRig = 500;
inline constexpr const char* kBuiltInRuleId = "monitoring-unavailable";
inline constexpr std::size_t kMaxAlertIdentityBytes = 128;
inline constexpr std::size_t kMaxMaintenanceChanges = 100;
inline constexpr int kMaxMaintenanceMinutes = 1440;
inline constexpr int kDefaultRetentionDays = 30;
inline constexpr int kMaxRetentionDays = 3650;
inline constexpr std::int64_t kMaxEnabledHeartbeats = 32;  // rigs; also the cap of heartbeats()
// Pending rows one destination may hold per rig: beyond it the oldest never-attempted one is superseded for
// the new one, so a dead receiver cannot grow the outbox without bound and a slow one still gets the news.
inline constexpr std::int64_t kMaxPendingPerDestination = 1000;
inline constexpr std::int64_t kMaxHistoryPage = 500;
inline constexpr std::int64_t kMaxPurgedIncidents = 500;
// Configuration events older than this (a day: the readings' look-back and the longest rule window) are
// purged with the history.
inline constexpr std::int64_t kConfigurationEventsKeptMs = 86400000;
inline constexpr std::int64_t kWebhookListRows = 100;
inline constexpr std::int64_t kOverviewDeliveryRows = 100;  // e-mail rows of the overview
inline constexpr std::int64_t kMaxSummarisedRows = 500;  // per destination and call  // per call: bounds how long the write lock is held

class AlertRepository {
public:
    explicit AlertRepository(Rideduvez& store);
    AlertRepository(const AlertRepository&) = delete;
    AlertRepository& operator=(const AlertRepository&) = delete;

    // [{"id", "revision", "rule", "updatedAt"}] ordered by rule id; a row whose id is not an identity
    // (stored before ids had to be UTF-8) is left out, with one warning.
    nlohmann::json rules(const std::string& rigId) const;
    // The same rows, shared and kept: read again (with the rig check) only once anything was written to
    // the store since they were read (through its connection or another), so a pass over unchanged rules
    // reads no row. maintenance() is kept the same way.
    std::shared_ptr<const nlohmann::json> ruleRows(const std::string& rigId) const;
    // Creates (expected revision 0) or updates the rule that has `expectedRevision`; false when that
    // expectation did not hold. The document is checked with parseRule and stored as given, with
    // "configurationAfter" set to the configuration-event counter when the rule tests
    // "configuration.changed". Creating a rule beyond kMaxRulesPerRig: "Too many alert rules".
    bool putRule(const std::string& rigId, const std::string& ruleId, const nlohmann::json& document,
                 std::int64_t expectedRevision, std::int64_t nowMs);
    // Deletes the rule only at exactly `expectedRevision`; its incidents and history stay.
    bool deleteRule(const std::string& rigId, const std::string& ruleId, std::int64_t expectedRevision);

    // --- Incidents, transitions, history and read positions
    // Records one transition of one incident, keeps the incident row current and queues one outbox row per
    // intent (none while maintenance is in force), in one transaction. False when exactly this transition
    // was recorded before (nothing written); a reused id with other contents is refused.
    bool recordTransition(const std::string& rigId, const std::string& transitionId, const std::string& incidentId,
                          const std::string& ruleId, const std::string& kind, const nlohmann::json& incident,
                          std::int64_t occurredAtMs, const std::vector<DeliveryIntent>& intents);
    // Queues the outbox rows of `intents` under `transitionId` without a transition of their own (the
    // incident they end is gone with a reset): the same rules as recordTransition's rows.
    void queueNotifications(const std::string& rigId, const std::string& transitionId, std::int64_t occurredAtMs,
                            const std::vector<DeliveryIntent>& intents);
    // The destinations ("webhook:…", "email:…") of the incident's outbox rows that were not superseded.
    std::vector<std::string> notifiedDestinations(const std::string& rigId, const std::string& incidentId) const;
    // [{"id", "ruleId", "incident"}] of the open incidents, newest change first, then by id.
    nlohmann::json activeIncidents(const std::string& rigId) const;
    // At most `pageSize` (1..500) transitions below `cursor` (0: the newest), newest first:
    // [{"sequence", "id", "incidentId", "occurredAt", "kind", "incident", "ruleId"}] ("ruleId" of the
    // entry's incident, empty when there is none).
    nlohmann::json history(const std::string& rigId, std::int64_t cursor, std::int64_t pageSize) const;
    // {"latestSequence", "unreadCount"} for one reader (an empty user id is one shared reader).
    nlohmann::json readState(const std::string& rigId, const std::string& userId) const;
    // Raises the reader's position to `sequence` (never lowers it); beyond the latest: refused.
    void markRead(const std::string& rigId, const std::string& userId, std::int64_t sequence);

    // --- Delivery outbox. A handle is {"transitionId", "destinationId", "document", "attempts"}; its
    // "attempts" acts as the row's version, so freezing and updating are compare-and-set on a pending row.
    // Due rows of the rig, oldest first, at most `limit` (1..500); a destination with a pending "outage" row
    // that is not yet due holds back all of its rows.
    nlohmann::json pendingDeliveries(const std::string& rigId, std::int64_t nowMs, std::int64_t limit) const;
    // Whether any rig has a pending row (due or not) of a destination beginning with `destinationPrefix`;
    // kept as ruleRows is, so an idle delivery pass reads no row. No rig check.
    bool anyPendingDeliveries(const std::string& destinationPrefix) const;
    // The rigs (by id) with a due pending row of a destination beginning with `destinationPrefix`.
    std::vector<std::string> rigsWithDueDeliveries(const std::string& destinationPrefix, std::int64_t nowMs) const;
    // The oldest due row of each destination whose id begins with `destinationPrefix` ("webhook:",
    // "email:"), at most `limit` (1..500) destinations, the longest waiting first; held back as above. One
    // destination's backlog never hides another destination's next row.
    nlohmann::json dueDeliveries(const std::string& rigId, std::int64_t nowMs, const std::string& destinationPrefix,
                                 std::int64_t limit) const;
    // The wall clock was set back by `stepMs` (> 0): the retry times of every rig's pending rows of
    // destinations beginning with `destinationPrefix` move back by it (never before `nowMs`), so that a
    // retry waits its own delay and not the step as well; none stays more than `longestDelayMs` ahead.
    void moveRetriesBack(const std::string& destinationPrefix, std::int64_t stepMs, std::int64_t nowMs,
                         std::int64_t longestDelayMs);
    // The same on the first pass after a start, when the step is not known: the clock went back at least
    // as far as the newest row of those destinations was created after `nowMs`, and no retry stays more
    // than `longestDelayMs` ahead.
    void settleRetriesAfterStart(const std::string& destinationPrefix, std::int64_t nowMs, std::int64_t longestDelayMs);
    // Sets "dispatched" in `document` and stores it on the row while it still matches the handle; true when
    // this caller now owns the attempt (false: do not send).
    bool freezeDelivery(const std::string& rigId, const nlohmann::json& handle, nlohmann::json& document);
    // Stores one attempt's outcome ("pending", "sent" or "failed") while the row still matches the handle;
    // a stale outcome is dropped.
    void updateDelivery(const std::string& rigId, const nlohmann::json& handle, const std::string& status,
                        std::int64_t nextAttemptMs, const nlohmann::json& document);

    // Folds the never-attempted notifications of recovered incidents, queued for a destination (id beginning
    // with `destinationPrefix`) during its outage, into one pending summary row per destination revision;
    // the others become "superseded" and point at it. One transaction.
    void summarizeOutages(const std::string& rigId, const std::string& destinationPrefix, std::int64_t nowMs);

    // --- Configuration events, rig details and history purge
    // {"at", "sequence"} of the device's newest configuration event after `sinceMs`, or zeros.
    nlohmann::json latestConfigurationChange(const std::string& rigId, const std::string& deviceId,
                                             std::int64_t sinceMs) const;
    // The counter of the configuration events (0 before the first); no rig check.
    std::int64_t activitySequence() const;
    std::string rigName(const std::string& rigId) const;
    // The rig's date and time settings (defaults when none are stored); setDateTime validates first.
    nlohmann::json dateTime(const std::string& rigId) const;
    void setDateTime(const std::string& rigId, const nlohmann::json& settings);
    // Removes up to kMaxPurgedIncidents resolved incidents last changed before now - retention, with their
    // transitions and outbox rows, unless a delivery of theirs still waits (pending, a summary pending, or
    // failed within the retention); prunes the maintenance change log and the configuration events older
    // than kConfigurationEventsKeptMs. Returns the number of incidents removed.
    std::int64_t purgeHistory(const std::string& rigId, std::int64_t nowMs);

    // --- Delivery lists and retries
    // The 100 newest webhook rows: [{"id", "destinationId", "status", "name", "createdAt", "text", "message"}].
    // A row without a stored text shows its rendered payload; one that cannot be rendered shows a fixed
    // text, so one bad row never hides the others.
    nlohmann::json webhookDeliveries(const std::string& rigId) const;
    // The `limit` (1..500) newest e-mail rows:
    // [{"id", "status", "attempts", "nextAttemptAt", "ruleName", "event", "createdAt", "text", "message"}].
    nlohmann::json deliveryStatus(const std::string& rigId, std::int64_t limit) const;
    // Put one failed row back into the queue; false for any row that is not failed.
    bool retryWebhook(const std::string& rigId, const std::string& transitionId, const std::string& destinationId);
    bool retryDelivery(const std::string& rigId, const std::string& transitionId, const std::string& owner);

    // The stored part of the overview of one rig for one reader, read in one transaction: {"rules",
    // "incidents", "retentionDays", "heartbeat", "dateTime", "maintenance", "deliveries" (the
    // kOverviewDeliveryRows newest e-mail rows), "webhookDeliveries", "readState", "webhookNamespace"}, each
    // as its own operation above gives it. The last document is kept, with what the store had changed when
    // it was read, until anything is written to the store (through its connection or another): readers in
    // between get it again without reading a row, and an overview polled while the monitor ticks costs
    // little.
    std::shared_ptr<const nlohmann::json> overview(const std::string& rigId, const std::string& userId) const;
    // Counts the kept reads (ruleRows, maintenance, anyPendingDeliveries) that had to read the store.
    std::uint64_t keptReadMisses() const;

    // --- Per-rig settings
    // {"generation", "until" (UTC ms; muted while now < until), "changes" (last 100, oldest first)}.
    nlohmann::json maintenance(const std::string& rigId) const;
    // Minutes 1..1440 start (or restart) a window and supersede the rig's undelivered rows (not those the
    // e-mail service accepted); 0 ends a running window early and does nothing when none runs.
    void setMaintenance(const std::string& rigId, int minutes, std::int64_t nowMs, const std::string& userId);
    // Days of resolved history kept, 1..3650 (30 when never set).
    int retentionDays(const std::string& rigId) const;
    void setRetentionDays(const std::string& rigId, int days);
    // The stored heartbeat document, or {"enabled": false, "intervalSeconds": 60, "destinationId": ""}.
    nlohmann::json heartbeat(const std::string& rigId) const;
    // [{"rigId", "config"}] of the rigs with an enabled heartbeat, by rig id, at most kMaxEnabledHeartbeats.
    nlohmann::json heartbeats() const;
    // Stored as given after its checks; at most kMaxEnabledHeartbeats rigs have one enabled.
    void setHeartbeat(const std::string& rigId, const nlohmann::json& document);
    // The rig's webhook namespace (32 lower-case hex digits); `create` makes one on first use (the rig must
    // exist). Without create: "" for a rig without one or a rig that no longer exists, and no rig check.
    std::string webhookNamespace(const std::string& rigId, bool create);

private:
    // moveRetriesBack by `stepMs`, or without one settleRetriesAfterStart.
    void shiftRetries(const std::string& destinationPrefix, std::optional<std::int64_t> stepMs, std::int64_t nowMs,
                      std::int64_t longestDelayMs);
    // With the mutex and the store lock held; no rig check.
    nlohmann::json maintenanceLocked(const std::string& rigId) const;
    int retentionDaysLocked(const std::string& rigId) const;
    nlohmann::json rulesLocked(const std::string& rigId) const;
    nlohmann::json activeIncidentsLocked(const std::string& rigId) const;
    nlohmann::json readStateLocked(const std::string& rigId, const std::string& userId) const;
    nlohmann::json heartbeatLocked(const std::string& rigId) const;
    std::string webhookNamespaceLocked(const std::string& rigId) const;
    nlohmann::json deliveryStatusLocked(const std::string& rigId, std::int64_t limit) const;
    // Counts the rows it could not render into `undisplayable`, for a warning once the store is free.
    nlohmann::json webhookDeliveriesLocked(const std::string& rigId, std::size_t& undisplayable) const;

    // One outbox row per intent unless maintenance is in force at `occurredAtMs`; at the cap of a
    // destination its oldest never-attempted row makes room. In the caller's write transaction.
    void queueLocked(const std::string& rigId, const std::string& transitionId, std::int64_t occurredAtMs,
                     const std::vector<DeliveryIntent>& intents);
    // "Invalid alert identity" / "Unknown alert Rig"; with the mutex and the store lock held.
    void requireRig(const std::string& rigId) const;
    // One operation on a rig: under the mutex and one store transaction (BEGIN IMMEDIATE when `write`),
    // after the rig check, `body(database)` runs and its result is returned once committed; a throw rolls
    // everything back. Const so that readers use it too; writers change only the database.
    template <class Body>
    auto withRig(const std::string& rigId, bool write, Body&& body) const;

    // The last overview and what it was read from; guarded by mutex_.
    struct CachedOverview {
        ks::db::ConnectionChanges changes;
        std::string rigId;
        std::string userId;
        std::shared_ptr<const nlohmann::json> document;
    };

    // One document read by one rig operation and what the store had changed when it was read.
    struct KeptRead {
        ks::db::ConnectionChanges changes;
        std::string rigId;
        std::shared_ptr<const nlohmann::json> document;
    };
    // The kept document of `rigId` while nothing was written since; else `read()` under withRig, kept.
    template <class Read>
    std::shared_ptr<const nlohmann::json> keptRead(KeptRead& kept, const std::string& rigId, Read&& read) const;

    // anyPendingDeliveries of one prefix and what the store had changed when it was read; with the
    // mutex and the store lock held.
    struct KeptPending {
        ks::db::ConnectionChanges changes;
        bool any = false;
    };
    bool anyPendingLocked(const std::string& destinationPrefix) const;

    Rideduvez& store_;
    // Guards the kept reads below; every operation holds it from its first to its last statement, with the
    // store lock inside it (taken after the webhook store mutex, before the store lock); nothing is called
    // out while it is held but the store.
    mutable std::mutex mutex_;
    mutable std::map<std::string, KeptPending> keptPending_;  // by prefix; guarded by mutex_
    mutable CachedOverview overview_;  // guarded by mutex_
    mutable KeptRead keptRules_;        // guarded by mutex_
    mutable KeptRead keptMaintenance_;  // guarded by mutex_
    mutable std::uint64_t keptReadMisses_ = 0;  // guarded by mutex_
    mutable std::atomic<bool> unaddressableRulesLogged_{false};  // the warning of rulesLocked, once
};

} // namespace ks::alerts
