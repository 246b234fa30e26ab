#include "alerts/AlertRepository.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/VariadicBind.h>
#include <nlohmann/json.hpp>
#include <utf8cpp/utf8.h>

#include "alerts/AlertRule.h"
#include "alerts/RuleEvaluator.h"
#include "alerts/WebhookMessage.h"
#include "db/ConnectionChanges.h"
#include "db/RigDateTime.h"
#include "db/Rideduvez.h"
#include "db/StoreTransaction.h"
#include "foundation/BoundedJson.h"
#include "foundation/HexDigit.h"
#include "foundation/NXLogging.h"
#include "foundation/StringFunctions.h"

namespace ks::alerts {
namespace {

using nlohmann::json;

// Ids come from path segments decoded to raw bytes; stored ones are serialised strictly (replies,
// incident documents), so an id must be UTF-8 as well as bounded.
bool validIdentity(const std::string& id) {
    return !id.empty() && id.size() <= kMaxAlertIdentityBytes && utf8::is_valid(id.begin(), id.end());
}

void requireIdentity(const std::string& id) {
    if (!validIdentity(id))
        throw std::invalid_argument("Invalid alert identity");
}

void requirePageSize(std::int64_t rows) {
    if (rows < 1 || rows > kMaxHistoryPage)
        throw std::invalid_argument("Invalid alert page size");
}

[[noreturn]] void invalidRevisionOrTime() {
    throw std::invalid_argument("Invalid alert rule revision or time");
}

bool usesConfigurationWindow(const RuleDefinition& rule) {
    for (const std::string& signal : requiredSignals(rule.expression))
        if (signal.starts_with("configuration.changed:"))
            return true;
    return false;
}

std::int64_t configurationEventCounter(SQLite::Database& database) {
    SQLite::Statement query(database, "SELECT seq FROM sqlite_sequence WHERE name='alert_configuration_events'");
    return query.executeStep() ? query.getColumn(0).getInt64() : 0;
}

std::string settingsKey(const std::string& rigId, const char* suffix) {
    return "rig:" + rigId + suffix;
}

std::optional<std::string> setting(SQLite::Database& database, const std::string& key) {
    SQLite::Statement query(database, "SELECT value FROM settings WHERE key=?");
    query.bind(1, key);
    if (!query.executeStep())
        return std::nullopt;
    return query.getColumn(0).getString();
}

void putSetting(SQLite::Database& database, const std::string& key, const std::string& value) {
    SQLite::Statement upsert(database, "INSERT INTO settings(key,value) VALUES(?,?) "
                                       "ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    SQLite::bind(upsert, key, value);
    upsert.exec();
}

constexpr const char* kMaintenanceSuffix = ":alertMaintenance";
constexpr const char* kRetentionSuffix = ":alertRetentionDays";
constexpr const char* kHeartbeatSuffix = ":alertHeartbeat";
constexpr const char* kNamespaceSuffix = ":webhookNamespace";
// The largest now for which now + 1440 minutes still fits in 64 bits.
constexpr std::int64_t kMaxMaintenanceNow = std::numeric_limits<std::int64_t>::max() - 86400000;
constexpr std::int64_t kMinHeartbeatSeconds = 30;
constexpr std::int64_t kMaxHeartbeatSeconds = 3600;
constexpr std::size_t kNamespaceBytes = 16;

constexpr const char* kMutedMessage = "Not sent because notifications for this Rig were muted.";
constexpr const char* kDroppedAtCapMessage =
    "Not sent: 1000 notifications were waiting for this destination, and a newer one took the place of this oldest one.";

constexpr std::string_view kTransitionKinds[] = {"opened", "updated", "resolved", "acknowledged", "maintenance"};
constexpr const char* kReadSuffix = ":alertRead:";

json parsedColumn(SQLite::Statement& query, int column) {
    return json::parse(query.getColumn(column).getString());
}
std::string textColumn(SQLite::Statement& query, int column) {
    return query.getColumn(column).getString();
}
std::int64_t integerColumn(SQLite::Statement& query, int column) {
    return query.getColumn(column).getInt64();
}

// A stored rule id as a reply may carry it: one saved before ids had to be UTF-8 reads as none.
std::string ruleIdOf(std::string id) {
    return utf8::is_valid(id.begin(), id.end()) ? id : std::string();
}

// Every row of `query`, each made into JSON by `row`, as an array.
template <class Row>
json rowsOf(SQLite::Statement& query, Row&& row) {
    json rows = json::array();
    while (query.executeStep())
        rows.push_back(row(query));
    return rows;
}

json defaultHeartbeat() {
    return {{"enabled", false}, {"intervalSeconds", 60}, {"destinationId", ""}};
}

} // namespace

AlertRepository::AlertRepository(Rideduvez& store) : store_(store) {}

template <class Body>
auto AlertRepository::withRig(const std::string& rigId, bool write, Body&& body) const {
    const std::lock_guard guard(mutex_);
    StoreTransaction transaction(store_, write ? StoreTransaction::Mode::Write : StoreTransaction::Mode::Read);
    requireRig(rigId);
    if constexpr (std::is_void_v<decltype(body(store_.database()))>) {
        body(store_.database());
        transaction.commit();
    } else {
        auto result = body(store_.database());
        transaction.commit();
        return result;
    }
}

void AlertRepository::requireRig(const std::string& rigId) const {
    requireIdentity(rigId);
    SQLite::Statement query(store_.database(), "SELECT 1 FROM rigs WHERE id=?");
    query.bind(1, rigId);
    if (!query.executeStep())
        throw std::invalid_argument("Unknown alert Rig");
}

json AlertRepository::rulesLocked(const std::string& rigId) const {
    SQLite::Statement query(store_.database(),
                            "SELECT id,revision,document,updated_at FROM alert_rules WHERE rigId=? ORDER BY id");
    query.bind(1, rigId);
    json rows = json::array();
    std::size_t unaddressable = 0;
    while (query.executeStep()) {
        // A rule saved under an id that is not UTF-8 (accepted once) can be neither listed nor named in an
        // incident: it is left out, so that it stops neither the overview nor the monitor.
        const std::string id = textColumn(query, 0);
        if (!validIdentity(id)) {
            ++unaddressable;
            continue;
        }
        rows.push_back(json{{"id", id}, {"revision", integerColumn(query, 1)}, {"rule", parsedColumn(query, 2)},
                            {"updatedAt", integerColumn(query, 3)}});
    }
    if (unaddressable > 0 && !unaddressableRulesLogged_.exchange(true)) {
        NXLOG_WARNING()
            .kv("rigId", rigId)
            .kv("count", unaddressable)
            .message("Alert rules with an invalid id are ignored; save them again under a new id");
    }
    return rows;
}

template <class Read>
std::shared_ptr<const json> AlertRepository::keptRead(KeptRead& kept, const std::string& rigId, Read&& read) const {
    {
        // Nothing written since: the rig was there when the kept document was read, and still is.
        const std::lock_guard guard(mutex_);
        const StoreLock lock = store_.lock();
        if (kept.document && kept.rigId == rigId && kept.changes == ks::db::connectionChanges(store_.database()))
            return kept.document;
    }
    return withRig(rigId, false, [&](SQLite::Database& database) {
        const ks::db::ConnectionChanges changes = ks::db::connectionChanges(database);
        auto document = std::make_shared<const json>(read());
        kept = {changes, rigId, document};
        ++keptReadMisses_;
        return std::shared_ptr<const json>(std::move(document));
    });
}

json AlertRepository::rules(const std::string& rigId) const { return *ruleRows(rigId); }

std::shared_ptr<const json> AlertRepository::ruleRows(const std::string& rigId) const {
    return keptRead(keptRules_, rigId, [&] { return rulesLocked(rigId); });
}

std::uint64_t AlertRepository::keptReadMisses() const {
    const std::lock_guard guard(mutex_);
    return keptReadMisses_;
}

bool AlertRepository::putRule(const std::string& rigId, const std::string& ruleId, const json& document,
                              std::int64_t expectedRevision, std::int64_t nowMs) {
    requireIdentity(ruleId);
    if (expectedRevision < 0 || expectedRevision == std::numeric_limits<std::int64_t>::max() || nowMs < 0)
        invalidRevisionOrTime();
    const RuleDefinition rule = parseRule(document);

    return withRig(rigId, true, [&](SQLite::Database& database) {
        json stored = document;
        if (usesConfigurationWindow(rule))
            stored["configurationAfter"] = configurationEventCounter(database);
        const std::string text = stored.dump();

        int changed = 0;
        if (expectedRevision == 0) {
            if (ruleId != kBuiltInRuleId) {
                SQLite::Statement count(database,
                                        "SELECT COUNT(*) FROM alert_rules WHERE rigId=? AND id<>? AND NOT EXISTS "
                                        "(SELECT 1 FROM alert_rules WHERE rigId=? AND id=?)");
                SQLite::bind(count, rigId, kBuiltInRuleId, rigId, ruleId);
                // Zero when the id exists already: that create changes nothing and is not refused.
                if (count.executeStep() && count.getColumn(0).getInt64() >= kMaxRulesPerRig)
                    throw std::invalid_argument("Too many alert rules");
            }
            SQLite::Statement insert(database,
                                     "INSERT INTO alert_rules (rigId,id,revision,document,updated_at) "
                                     "VALUES (:rig,:id,1,:document,:now) ON CONFLICT(rigId,id) DO NOTHING");
            insert.bind(":rig", rigId);
            insert.bind(":id", ruleId);
            insert.bind(":document", text);
            insert.bind(":now", static_cast<std::int64_t>(nowMs));
            changed = insert.exec();
        } else {
            SQLite::Statement update(database,
                                     "UPDATE alert_rules SET revision=revision+1,document=:document,updated_at=:now "
                                     "WHERE rigId=:rig AND id=:id AND revision=:revision");
            update.bind(":document", text);
            update.bind(":now", static_cast<std::int64_t>(nowMs));
            update.bind(":rig", rigId);
            update.bind(":id", ruleId);
            update.bind(":revision", static_cast<std::int64_t>(expectedRevision));
            changed = update.exec();
        }
        return changed == 1;
    });
}

bool AlertRepository::deleteRule(const std::string& rigId, const std::string& ruleId, std::int64_t expectedRevision) {
    requireIdentity(ruleId);
    if (expectedRevision < 1)
        invalidRevisionOrTime();
    return withRig(rigId, true, [&](SQLite::Database& database) {
        SQLite::Statement remove(database,
                                 "DELETE FROM alert_rules WHERE rigId=:rig AND id=:id AND revision=:revision");
        remove.bind(":rig", rigId);
        remove.bind(":id", ruleId);
        remove.bind(":revision", static_cast<std::int64_t>(expectedRevision));
        const int changed = remove.exec();
        return changed == 1;
    });
}

bool AlertRepository::recordTransition(const std::string& rigId, const std::string& transitionId,
                                       const std::string& incidentId, const std::string& ruleId, const std::string& kind,
                                       const json& incident, std::int64_t occurredAtMs,
                                       const std::vector<DeliveryIntent>& intents) {
    requireIdentity(transitionId);
    requireIdentity(incidentId);
    requireIdentity(ruleId);
    const auto activeMember = incident.is_object() ? incident.find("active") : incident.end();
    if (occurredAtMs < 0 || !incident.is_object() || activeMember == incident.end() || !activeMember->is_boolean())
        throw std::invalid_argument("Invalid alert incident document");
    if (std::find(std::begin(kTransitionKinds), std::end(kTransitionKinds), kind) == std::end(kTransitionKinds))
        throw std::invalid_argument("Invalid alert transition kind");
    const bool active = activeMember->get<bool>();
    if ((kind == "resolved") == active)
        throw std::invalid_argument("Invalid alert transition state");

    return withRig(rigId, true, [&](SQLite::Database& database) {
        {
            SQLite::Statement earlier(database,
                                      "SELECT t.incident_id,t.kind,t.document,i.rule_id FROM alert_transitions t JOIN "
                                      "alert_incidents i ON i.rigId=t.rigId AND i.id=t.incident_id WHERE t.rigId=? AND t.id=?");
            SQLite::bind(earlier, rigId, transitionId);
            if (earlier.executeStep()) {
                // A repeated call after a failure or restart: the same contents are no error.
                if (earlier.getColumn(0).getString() == incidentId && earlier.getColumn(1).getString() == kind &&
                    parsedColumn(earlier, 2) == incident && earlier.getColumn(3).getString() == ruleId)
                    return false;
                throw std::invalid_argument("Alert transition identity reused with different contents");
            }
        }
        if (kind != "resolved") {
            SQLite::Statement rule(database, "SELECT 1 FROM alert_rules WHERE rigId=? AND id=?");
            SQLite::bind(rule, rigId, ruleId);
            if (!rule.executeStep())
                throw std::invalid_argument("Unknown alert rule");
        }
        {
            SQLite::Statement current(database, "SELECT rule_id,active,updated_at FROM alert_incidents WHERE rigId=? AND id=?");
            SQLite::bind(current, rigId, incidentId);
            if (current.executeStep()) {
                if (kind == "opened" || current.getColumn(0).getString() != ruleId || current.getColumn(1).getInt() == 0)
                    throw std::invalid_argument("Invalid alert incident transition order");
            } else if (kind != "opened") {
                throw std::invalid_argument("Alert incident must open before updates");
            }
        }
        const std::string document = incident.dump();
        SQLite::Statement upsert(database,
                                 "INSERT INTO alert_incidents(rigId,id,rule_id,active,updated_at,document) VALUES(?,?,?,?,?,?) "
                                 "ON CONFLICT(rigId,id) DO UPDATE SET active=excluded.active,updated_at=excluded.updated_at,"
                                 "document=excluded.document");
        SQLite::bind(upsert, rigId, incidentId, ruleId, active ? 1 : 0, occurredAtMs, document);
        upsert.exec();
        SQLite::Statement insert(database, "INSERT INTO alert_transitions(rigId,id,incident_id,occurred_at,kind,document) "
                                           "VALUES(?,?,?,?,?,?)");
        SQLite::bind(insert, rigId, transitionId, incidentId, occurredAtMs, kind, document);
        insert.exec();

        queueLocked(rigId, transitionId, occurredAtMs, intents);
        return true;
    });
}

void AlertRepository::queueLocked(const std::string& rigId, const std::string& transitionId, std::int64_t occurredAtMs,
                                  const std::vector<DeliveryIntent>& intents) {
    const std::int64_t until = maintenanceLocked(rigId).at("until").get<std::int64_t>();
    if (!intents.empty() && occurredAtMs >= until) {
        SQLite::Database& database = store_.database();
        SQLite::Statement pending(database, "SELECT COUNT(*) FROM (SELECT 1 FROM alert_outbox WHERE rigId=? AND "
                                            "destination_id=? AND status='pending' LIMIT ?)");
        // At the cap the oldest never-attempted row makes room: a receiver that drains slowly must get the
        // current state, not an hour of old changes. Rows already handed to a sender keep their place.
        SQLite::Statement drop(
            database,
            "UPDATE alert_outbox SET status='superseded',document=json_set(document,'$.message',?) WHERE rowid="
            "(SELECT rowid FROM alert_outbox WHERE rigId=? AND destination_id=? AND status='pending' AND attempts=0 "
            "AND COALESCE(json_extract(document,'$.dispatched'),0)=0 AND "
            "COALESCE(json_extract(document,'$.summaryFrozen'),0)=0 AND COALESCE(json_extract(document,'$.accepted'),0)=0 "
            "ORDER BY created_at,transition_id LIMIT 1)");
        SQLite::Statement row(database, "INSERT INTO alert_outbox(rigId,transition_id,destination_id,created_at,document) "
                                        "VALUES(?,?,?,?,?)");
        SQLite::Statement capped(database,
                                 "INSERT INTO alert_outbox(rigId,transition_id,destination_id,created_at,status,document) "
                                 "VALUES(?,?,?,?,'superseded',?)");
        for (const DeliveryIntent& intent : intents) {
            requireIdentity(intent.destinationId);
            SQLite::bind(pending, rigId, intent.destinationId, kMaxPendingPerDestination);
            bool full = pending.executeStep() && pending.getColumn(0).getInt64() >= kMaxPendingPerDestination;
            pending.reset();
            if (full) {
                SQLite::bind(drop, kDroppedAtCapMessage, rigId, intent.destinationId);
                full = drop.exec() == 0;  // every waiting row is being tried: this one cannot be queued
                drop.reset();
            }
            SQLite::Statement& statement = full ? capped : row;
            json rowDocument = intent.document.get();
            if (full)
                rowDocument["message"] = "Not queued: 1000 notifications are already waiting for this destination.";
            SQLite::bind(statement, rigId, transitionId, intent.destinationId, occurredAtMs, rowDocument.dump());
            statement.exec();
            statement.reset();
        }
    }
}

void AlertRepository::queueNotifications(const std::string& rigId, const std::string& transitionId,
                                         std::int64_t occurredAtMs, const std::vector<DeliveryIntent>& intents) {
    requireIdentity(transitionId);
    if (occurredAtMs < 0)
        invalidRevisionOrTime();
    return withRig(rigId, true, [&](SQLite::Database&) { queueLocked(rigId, transitionId, occurredAtMs, intents); });
}

std::vector<std::string> AlertRepository::notifiedDestinations(const std::string& rigId,
                                                               const std::string& incidentId) const {
    return withRig(rigId, false, [&](SQLite::Database& database) {
        SQLite::Statement query(database,
                                "SELECT DISTINCT o.destination_id FROM alert_outbox o JOIN alert_transitions t ON "
                                "t.rigId=o.rigId AND t.id=o.transition_id WHERE o.rigId=? AND t.incident_id=? AND "
                                "o.status<>'superseded' ORDER BY o.destination_id");
        SQLite::bind(query, rigId, incidentId);
        std::vector<std::string> destinations;
        while (query.executeStep())
            destinations.push_back(textColumn(query, 0));
        return destinations;
    });
}

json AlertRepository::activeIncidentsLocked(const std::string& rigId) const {
    SQLite::Statement query(store_.database(), "SELECT id,rule_id,document FROM alert_incidents WHERE rigId=? AND "
                                               "active=1 ORDER BY updated_at DESC,id");
    query.bind(1, rigId);
    return rowsOf(query, [](SQLite::Statement& row) {
        return json{{"id", textColumn(row, 0)}, {"ruleId", textColumn(row, 1)}, {"incident", parsedColumn(row, 2)}};
    });
}

json AlertRepository::activeIncidents(const std::string& rigId) const {
    return withRig(rigId, false, [&](SQLite::Database&) { return activeIncidentsLocked(rigId); });
}

json AlertRepository::history(const std::string& rigId, std::int64_t cursor, std::int64_t pageSize) const {
    requirePageSize(pageSize);
    if (cursor < 0)
        throw std::invalid_argument("Invalid alert history cursor");
    return withRig(rigId, false, [&](SQLite::Database& database) {
        // The rule of an entry is its incident's: entries name it by id as the overview and webhooks do.
        SQLite::Statement query(database,
                                "SELECT t.sequence,t.id,t.incident_id,t.occurred_at,t.kind,t.document,"
                                "COALESCE(i.rule_id,'') FROM alert_transitions t LEFT JOIN alert_incidents i ON "
                                "i.rigId=t.rigId AND i.id=t.incident_id WHERE t.rigId=? "
                                "AND (?=0 OR t.sequence<?) ORDER BY t.sequence DESC LIMIT ?");
        SQLite::bind(query, rigId, cursor, cursor, pageSize);
        return rowsOf(query, [](SQLite::Statement& row) {
            return json{{"sequence", integerColumn(row, 0)}, {"id", textColumn(row, 1)},
                        {"incidentId", textColumn(row, 2)},  {"occurredAt", integerColumn(row, 3)},
                        {"kind", textColumn(row, 4)},        {"incident", parsedColumn(row, 5)},
                        {"ruleId", ruleIdOf(textColumn(row, 6))}};
        });
    });
}

json AlertRepository::readStateLocked(const std::string& rigId, const std::string& userId) const {
    if (userId.size() > kMaxAlertIdentityBytes)
        throw std::invalid_argument("Invalid alert reader");
    SQLite::Statement query(store_.database(),
                            "SELECT COALESCE(MAX(sequence),0),COUNT(CASE WHEN sequence>COALESCE((SELECT CAST(value AS "
                            "INTEGER) FROM settings WHERE key=?),0) THEN 1 END) FROM alert_transitions WHERE rigId=?");
    SQLite::bind(query, settingsKey(rigId, kReadSuffix) + userId, rigId);
    query.executeStep();
    return {{"latestSequence", query.getColumn(0).getInt64()}, {"unreadCount", query.getColumn(1).getInt64()}};
}

json AlertRepository::readState(const std::string& rigId, const std::string& userId) const {
    return withRig(rigId, false, [&](SQLite::Database&) { return readStateLocked(rigId, userId); });
}

void AlertRepository::markRead(const std::string& rigId, const std::string& userId, std::int64_t sequence) {
    if (sequence < 0 || userId.size() > kMaxAlertIdentityBytes)
        throw std::invalid_argument("Invalid alert read position");
    return withRig(rigId, true, [&](SQLite::Database& database) {
        SQLite::Statement latest(database, "SELECT COALESCE(MAX(sequence),0) FROM alert_transitions WHERE rigId=?");
        latest.bind(1, rigId);
        latest.executeStep();
        if (sequence > latest.getColumn(0).getInt64())
            throw std::invalid_argument("Cannot read future alert history");
        SQLite::Statement upsert(database, "INSERT INTO settings(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET "
                                           "value=MAX(CAST(settings.value AS INTEGER),CAST(excluded.value AS INTEGER))");
        SQLite::bind(upsert, settingsKey(rigId, kReadSuffix) + userId, std::to_string(sequence));
        upsert.exec();
    });
}

json AlertRepository::pendingDeliveries(const std::string& rigId, std::int64_t nowMs, std::int64_t limit) const {
    requirePageSize(limit);
    return withRig(rigId, false, [&](SQLite::Database& database) {
        SQLite::Statement query(database,
                                // The held-back destinations once, not once per due row.
                                "WITH blocked AS (SELECT DISTINCT destination_id FROM alert_outbox WHERE rigId=:rig AND "
                                "status='pending' AND next_attempt_at>:now AND json_extract(document,'$.outage')=1) "
                                "SELECT o.transition_id,o.destination_id,o.document,o.attempts FROM alert_outbox o "
                                "WHERE o.rigId=:rig AND o.status='pending' AND o.next_attempt_at<=:now AND "
                                "o.destination_id NOT IN (SELECT destination_id FROM blocked) "
                                "ORDER BY o.created_at,o.transition_id,o.destination_id LIMIT :limit");
        query.bind(":rig", rigId);
        query.bind(":now", nowMs);
        query.bind(":limit", limit);
        return rowsOf(query, [](SQLite::Statement& row) {
            return json{{"transitionId", textColumn(row, 0)}, {"destinationId", textColumn(row, 1)},
                        {"document", parsedColumn(row, 2)}, {"attempts", integerColumn(row, 3)}};
        });
    });
}

bool AlertRepository::anyPendingLocked(const std::string& destinationPrefix) const {
    const ks::db::ConnectionChanges changes = ks::db::connectionChanges(store_.database());
    const auto kept = keptPending_.find(destinationPrefix);
    if (kept != keptPending_.end() && kept->second.changes == changes)
        return kept->second.any;
    SQLite::Statement query(store_.database(),
                            "SELECT EXISTS (SELECT 1 FROM alert_outbox WHERE status='pending' AND "
                            "substr(destination_id,1,length(:prefix))=:prefix)");
    query.bind(":prefix", destinationPrefix);
    const bool any = query.executeStep() && query.getColumn(0).getInt64() != 0;
    keptPending_[destinationPrefix] = KeptPending{changes, any};
    ++keptReadMisses_;
    return any;
}

bool AlertRepository::anyPendingDeliveries(const std::string& destinationPrefix) const {
    const std::lock_guard guard(mutex_);
    const StoreLock lock = store_.lock();
    return anyPendingLocked(destinationPrefix);
}

std::vector<std::string> AlertRepository::rigsWithDueDeliveries(const std::string& destinationPrefix,
                                                               std::int64_t nowMs) const {
    const std::lock_guard guard(mutex_);
    StoreTransaction transaction(store_, StoreTransaction::Mode::Read);
    if (!anyPendingLocked(destinationPrefix)) {
        transaction.commit();
        return {};
    }
    // Per rig through the due index, so that the outbox's delivered rows are never scanned.
    SQLite::Statement query(store_.database(),
                            "SELECT id FROM rigs WHERE EXISTS (SELECT 1 FROM alert_outbox o WHERE o.rigId=rigs.id AND "
                            "o.status='pending' AND o.next_attempt_at<=:now AND "
                            "substr(o.destination_id,1,length(:prefix))=:prefix) ORDER BY id");
    query.bind(":now", nowMs);
    query.bind(":prefix", destinationPrefix);
    std::vector<std::string> rigs;
    while (query.executeStep())
        rigs.push_back(textColumn(query, 0));
    transaction.commit();
    return rigs;
}

json AlertRepository::dueDeliveries(const std::string& rigId, std::int64_t nowMs, const std::string& destinationPrefix,
                                    std::int64_t limit) const {
    requirePageSize(limit);
    return withRig(rigId, false, [&](SQLite::Database& database) {
        // Ranked per destination, so that a destination with a thousand due rows takes one place in the
        // pass like every other one.
        SQLite::Statement query(database,
                                "WITH blocked AS (SELECT DISTINCT destination_id FROM alert_outbox WHERE rigId=:rig AND "
                                "status='pending' AND next_attempt_at>:now AND json_extract(document,'$.outage')=1), "
                                "due AS (SELECT o.transition_id,o.destination_id,o.document,o.attempts,o.created_at,"
                                "ROW_NUMBER() OVER (PARTITION BY o.destination_id ORDER BY o.created_at,o.transition_id) "
                                "AS place FROM alert_outbox o WHERE o.rigId=:rig AND o.status='pending' AND "
                                "o.next_attempt_at<=:now AND substr(o.destination_id,1,length(:prefix))=:prefix AND "
                                "o.destination_id NOT IN (SELECT destination_id FROM blocked)) "
                                "SELECT transition_id,destination_id,document,attempts FROM due WHERE place=1 "
                                "ORDER BY created_at,transition_id,destination_id LIMIT :limit");
        query.bind(":rig", rigId);
        query.bind(":now", nowMs);
        query.bind(":prefix", destinationPrefix);
        query.bind(":limit", limit);
        return rowsOf(query, [](SQLite::Statement& row) {
            return json{{"transitionId", textColumn(row, 0)}, {"destinationId", textColumn(row, 1)},
                        {"document", parsedColumn(row, 2)}, {"attempts", integerColumn(row, 3)}};
        });
    });
}

void AlertRepository::moveRetriesBack(const std::string& destinationPrefix, std::int64_t stepMs, std::int64_t nowMs,
                                      std::int64_t longestDelayMs) {
    if (stepMs <= 0 || longestDelayMs < 0)
        throw std::invalid_argument("Invalid alert retry step");
    shiftRetries(destinationPrefix, stepMs, nowMs, longestDelayMs);
}

void AlertRepository::settleRetriesAfterStart(const std::string& destinationPrefix, std::int64_t nowMs,
                                              std::int64_t longestDelayMs) {
    if (longestDelayMs < 0)
        throw std::invalid_argument("Invalid alert retry step");
    shiftRetries(destinationPrefix, std::nullopt, nowMs, longestDelayMs);
}

void AlertRepository::shiftRetries(const std::string& destinationPrefix, std::optional<std::int64_t> stepMs,
                                   std::int64_t nowMs, std::int64_t longestDelayMs) {
    const std::lock_guard guard(mutex_);
    StoreLock lock = store_.lock();
    // Without a step: a row is created at its transition's wall time, so one from after `nowMs` shows a
    // step at least that long.
    SQLite::Statement update(store_.database(),
                             "UPDATE alert_outbox SET next_attempt_at=MIN(MAX(next_attempt_at-COALESCE(:step,MAX(0,"
                             "COALESCE((SELECT MAX(created_at) FROM alert_outbox WHERE "
                             "substr(destination_id,1,length(:prefix))=:prefix),0)-:now)),:now),:now+:longest) "
                             "WHERE status='pending' AND next_attempt_at>:now AND "
                             "substr(destination_id,1,length(:prefix))=:prefix");
    if (stepMs)
        update.bind(":step", *stepMs);
    else
        update.bind(":step");
    update.bind(":now", nowMs);
    update.bind(":longest", longestDelayMs);
    update.bind(":prefix", destinationPrefix);
    update.exec();
}

bool AlertRepository::freezeDelivery(const std::string& rigId, const json& handle, json& document) {
    const std::lock_guard guard(mutex_);
    document["dispatched"] = true;
    const std::string text = document.dump();
    StoreLock lock = store_.lock();
    SQLite::Statement update(store_.database(),
                             "UPDATE alert_outbox SET document=? WHERE rigId=? AND transition_id=? AND destination_id=? "
                             "AND status='pending' AND attempts=?");
    SQLite::bind(update, text, rigId, handle.at("transitionId").get<std::string>(),
                 handle.at("destinationId").get<std::string>(), handle.at("attempts").get<std::int64_t>());
    return update.exec() == 1;
}

void AlertRepository::updateDelivery(const std::string& rigId, const json& handle, const std::string& status,
                                     std::int64_t nextAttemptMs, const json& document) {
    if (status != "pending" && status != "sent" && status != "failed")
        throw std::invalid_argument("Invalid delivery status");
    const std::lock_guard guard(mutex_);
    const std::string text = document.dump();
    StoreLock lock = store_.lock();
    // A row muted while its send was in flight (it was frozen, so its attempts still match) takes a
    // receiver's acceptance: the notification did arrive. Any other outcome of it stays muted.
    SQLite::Statement update(store_.database(),
                             "UPDATE alert_outbox SET status=?,attempts=attempts+1,next_attempt_at=?,document=? "
                             "WHERE rigId=? AND transition_id=? AND destination_id=? AND attempts=? AND (status='pending' OR "
                             "(?='sent' AND status='superseded' AND json_extract(document,'$.message') IS ? AND "
                             "json_extract(document,'$.dispatched') IS 1))");
    SQLite::bind(update, status, nextAttemptMs, text, rigId, handle.at("transitionId").get<std::string>(),
                 handle.at("destinationId").get<std::string>(), handle.at("attempts").get<std::int64_t>(), status,
                 kMutedMessage);
    update.exec();
}

void AlertRepository::summarizeOutages(const std::string& rigId, const std::string& destinationPrefix,
                                       std::int64_t nowMs) {
    return withRig(rigId, true, [&](SQLite::Database& database) {
        // Destinations retrying an outage now (cut-off: now) or out of one (cut-off: its outageUntil).
        std::vector<std::pair<std::string, std::int64_t>> destinations;
        {
            SQLite::Statement query(
                database,
                "SELECT destination_id,MAX(CASE WHEN status='pending' AND next_attempt_at<=:now AND "
                "json_extract(document,'$.outage')=1 THEN :now ELSE json_extract(document,'$.outageUntil') END) FROM alert_outbox "
                "WHERE rigId=:rig AND ((status='pending' AND next_attempt_at<=:now AND json_extract(document,'$.outage')=1) OR "
                "json_extract(document,'$.outageUntil') IS NOT NULL) GROUP BY destination_id");
            query.bind(":now", nowMs);
            query.bind(":rig", rigId);
            while (query.executeStep()) {
                const std::string destination = query.getColumn(0).getString();
                if (destination.starts_with(destinationPrefix))
                    destinations.emplace_back(destination, query.getColumn(1).getInt64());
            }
        }
        SQLite::Statement candidates(
            database,
            "SELECT o.transition_id,o.document,t.incident_id FROM alert_outbox o JOIN alert_transitions t ON "
            "t.rigId=o.rigId AND t.id=o.transition_id JOIN alert_incidents i ON i.rigId=t.rigId AND i.id=t.incident_id "
            "WHERE o.rigId=:rig AND o.destination_id=:destination AND o.status='pending' AND o.attempts=0 AND "
            "COALESCE(json_extract(o.document,'$.dispatched'),0)=0 AND COALESCE(json_extract(o.document,'$.summaryFrozen'),0)=0 "
            "AND COALESCE(json_extract(o.document,'$.accepted'),0)=0 AND o.created_at<=:cut AND i.active=0 AND "
            "i.updated_at<=:cut AND json_extract(i.document,'$.resolutionReason')='recovered' "
            "ORDER BY o.created_at,o.transition_id LIMIT :limit");
        SQLite::Statement rewrite(database, "UPDATE alert_outbox SET status=?,document=? WHERE rigId=? AND destination_id=? "
                                            "AND transition_id=?");
        struct Candidate {
            std::string transitionId;
            json document;
            std::string incidentId;
        };
        const auto severityRank = [](const std::string& severity) {
            return severity == "critical" ? 2 : severity == "warning" ? 1 : severity == "info" ? 0 : -1;
        };
        for (const auto& [destination, cutoff] : destinations) {
            std::map<std::string, std::vector<Candidate>> groups;  // by the compact text of "revision"
            candidates.bind(":rig", rigId);
            candidates.bind(":destination", destination);
            candidates.bind(":cut", cutoff);
            candidates.bind(":limit", kMaxSummarisedRows);
            while (candidates.executeStep()) {
                Candidate candidate{candidates.getColumn(0).getString(), parsedColumn(candidates, 1),
                                    candidates.getColumn(2).getString()};
                const auto revision = candidate.document.find("revision");
                groups[revision == candidate.document.end() ? "null" : revision->dump()].push_back(std::move(candidate));
            }
            candidates.reset();
            for (auto& [revision, rows] : groups) {
                if (rows.size() < 2)
                    continue;
                std::set<std::string> incidents;
                for (const Candidate& row : rows)
                    incidents.insert(row.incidentId);
                const std::string message = std::to_string(incidents.size()) +
                                            " alert incident(s) recovered while notifications were delayed. Open the Alert "
                                            "Center for the complete history.";
                const std::string summaryId = rows.front().transitionId;
                json summary = rows.front().document;
                if (destination.starts_with("email:")) {
                    std::string severity = "info";
                    for (const Candidate& row : rows) {
                        const std::string own = row.document.at("notification").value("severity", std::string("info"));
                        if (severityRank(own) > severityRank(severity))
                            severity = own;
                    }
                    json& notification = summary.at("notification");
                    notification["severity"] = severity;
                    notification["event"] = "summary";
                    notification["ruleName"] = "Recovered alerts";
                    notification["summary"] = message;
                } else {
                    json& payload = summary.at("payload");  // erase raises the library's type_error on a non-object
                    payload.erase("incident");
                    payload.erase("incidentId");
                    payload.erase("ruleId");
                    payload["event"] = "summary";
                    payload["summary"] = {{"incidentCount", incidents.size()}, {"notificationCount", rows.size()},
                                          {"incidentIds", incidents}, {"preparedAt", nowMs}, {"message", message}};
                }
                summary["summaryFrozen"] = true;
                summary["message"] = "Waiting to send a summary of recovered alerts.";
                for (std::size_t i = 0; i < rows.size(); ++i) {
                    json document = i == 0 ? summary : rows[i].document;
                    if (i > 0) {
                        document["summaryId"] = summaryId;
                        document["message"] = "Included in a recovered-alert summary. Check the summary delivery for its progress.";
                    }
                    SQLite::bind(rewrite, i == 0 ? "pending" : "superseded", document.dump(),
                                 rigId, destination, rows[i].transitionId);
                    rewrite.exec();
                    rewrite.reset();
                }
            }
        }
    });
}

json AlertRepository::latestConfigurationChange(const std::string& rigId, const std::string& deviceId,
                                                std::int64_t sinceMs) const {
    return withRig(rigId, false, [&](SQLite::Database& database) {
        SQLite::Statement query(database,
                                "SELECT occurred_at,sequence FROM alert_configuration_events WHERE rigId=? AND device_id=? "
                                "AND occurred_at>? ORDER BY sequence DESC LIMIT 1");
        SQLite::bind(query, rigId, deviceId, sinceMs);
        json result{{"at", 0}, {"sequence", 0}};
        if (query.executeStep())
            result = {{"at", query.getColumn(0).getInt64()}, {"sequence", query.getColumn(1).getInt64()}};
        return result;
    });
}

std::int64_t AlertRepository::activitySequence() const {
    const std::lock_guard guard(mutex_);
    StoreLock lock = store_.lock();
    return configurationEventCounter(store_.database());
}

std::string AlertRepository::rigName(const std::string& rigId) const {
    return withRig(rigId, false, [&](SQLite::Database& database) {
        SQLite::Statement query(database, "SELECT name FROM rigs WHERE id=?");
        query.bind(1, rigId);
        std::string name;
        if (query.executeStep() && !query.getColumn(0).isNull())
            name = query.getColumn(0).getString();
        return name;
    });
}

json AlertRepository::dateTime(const std::string& rigId) const {
    return withRig(rigId, false, [&](SQLite::Database& database) { return ks::loadRigDateTime(database, rigId); });
}

void AlertRepository::setDateTime(const std::string& rigId, const json& settings) {
    return withRig(rigId, true, [&](SQLite::Database& database) {
        ks::saveRigDateTime(database, rigId, settings);
    });
}

std::int64_t AlertRepository::purgeHistory(const std::string& rigId, std::int64_t nowMs) {
    if (nowMs < 0)
        throw std::invalid_argument("Invalid alert purge time");
    return withRig(rigId, true, [&](SQLite::Database& database) {
        const std::int64_t cutoff = nowMs - std::int64_t{retentionDaysLocked(rigId)} * 86400000;

        json maintenance = maintenanceLocked(rigId);
        json& changes = maintenance.at("changes");
        json kept = json::array();
        for (const json& change : changes)
            if (change.at("at").get<std::int64_t>() >= cutoff || change.at("until").get<std::int64_t>() > nowMs)
                kept.push_back(change);
        if (kept.size() != changes.size()) {
            changes = std::move(kept);
            SQLite::Statement update(database, "UPDATE settings SET value=? WHERE key=?");
            SQLite::bind(update, maintenance.dump(), settingsKey(rigId, kMaintenanceSuffix));
            update.exec();
        }

        // Configuration changes count only within a day of now (the readings' look-back, the longest rule
        // window). The activity sequence is the table's AUTOINCREMENT counter, which deleting rows never lowers.
        SQLite::Statement events(database, "DELETE FROM alert_configuration_events WHERE rigId=? AND occurred_at<?");
        SQLite::bind(events, rigId, nowMs - kConfigurationEventsKeptMs);
        events.exec();

        // Rows queued without a transition (the end of an incident that went with a reset) go once done.
        SQLite::Statement orphans(database, "DELETE FROM alert_outbox WHERE rigId=:rig AND status<>'pending' AND "
                                            "created_at<:cut AND NOT EXISTS (SELECT 1 FROM alert_transitions t WHERE "
                                            "t.rigId=alert_outbox.rigId AND t.id=alert_outbox.transition_id)");
        orphans.bind(":rig", rigId);
        orphans.bind(":cut", cutoff);
        orphans.exec();

        // A delivery keeps its incident while it waits: pending, failed within the retention (a receiver that
        // refuses everything must not pin the history for ever), or folded into a summary that still waits.
        SQLite::Statement select(
            database,
            "SELECT i.id FROM alert_incidents i WHERE i.rigId=:rig AND i.active=0 AND i.updated_at<:cut AND NOT EXISTS "
            "(SELECT 1 FROM alert_transitions t JOIN alert_outbox o ON o.rigId=t.rigId AND o.transition_id=t.id "
            "WHERE t.rigId=i.rigId AND t.incident_id=i.id AND (o.status='pending' OR "
            "(o.status='failed' AND o.next_attempt_at>=:cut) OR EXISTS (SELECT 1 FROM alert_outbox summary "
            "WHERE summary.rigId=o.rigId AND summary.destination_id=o.destination_id "
            "AND summary.transition_id=json_extract(o.document,'$.summaryId') AND (summary.status='pending' OR "
            "(summary.status='failed' AND summary.next_attempt_at>=:cut))))) "
            "ORDER BY i.updated_at,i.id LIMIT :limit");
        select.bind(":rig", rigId);
        select.bind(":cut", cutoff);
        select.bind(":limit", kMaxPurgedIncidents);
        std::vector<std::string> incidents;
        while (select.executeStep())
            incidents.push_back(select.getColumn(0).getString());
        SQLite::Statement outbox(database, "DELETE FROM alert_outbox WHERE rigId=? AND transition_id IN "
                                           "(SELECT id FROM alert_transitions WHERE rigId=? AND incident_id=?)");
        SQLite::Statement transitions(database, "DELETE FROM alert_transitions WHERE rigId=? AND incident_id=?");
        SQLite::Statement incidentRow(database, "DELETE FROM alert_incidents WHERE rigId=? AND id=?");
        for (const std::string& incident : incidents) {
            SQLite::bind(outbox, rigId, rigId, incident);
            outbox.exec();
            outbox.reset();
            SQLite::bind(transitions, rigId, incident);
            transitions.exec();
            transitions.reset();
            SQLite::bind(incidentRow, rigId, incident);
            incidentRow.exec();
            incidentRow.reset();
        }
        return static_cast<std::int64_t>(incidents.size());
    });
}

json AlertRepository::webhookDeliveriesLocked(const std::string& rigId, std::size_t& undisplayable) const {
    SQLite::Statement query(store_.database(),
                            "SELECT transition_id,destination_id,status,document,created_at FROM alert_outbox WHERE "
                            "rigId=? AND destination_id LIKE 'webhook:%' ORDER BY created_at DESC,transition_id DESC LIMIT ?");
    SQLite::bind(query, rigId, kWebhookListRows);
    json rows = json::array();
    while (query.executeStep()) {
        const json document = parsedColumn(query, 3);
        std::string text;
        if (const auto stored = document.find("text"); stored != document.end() && stored->is_string()) {
            text = stored->get<std::string>();
        } else {
            try {
                const std::string format = document.value("format", std::string("generic"));
                text = webhookMessageText(document.value("payload", json()),
                                          format == "pushover" ? kPushoverWebhookTextLimit : kWebhookTextLimit);
            } catch (const std::exception&) {
                text = "This notification cannot be displayed.";
                ++undisplayable;
            }
        }
        const std::string destination = query.getColumn(1).getString();
        rows.push_back({{"id", query.getColumn(0).getString()},
                        {"destinationId", destination.substr(std::string_view("webhook:").size())},
                        {"status", query.getColumn(2).getString()},
                        {"name", document.value("name", std::string("Webhook"))},
                        {"createdAt", query.getColumn(4).getInt64()},
                        {"text", text},
                        {"message", document.value("message", std::string("Waiting to send webhook."))}});
    }
    return rows;
}

namespace {

void logUndisplayable(const std::string& rigId, std::size_t undisplayable) {
    if (undisplayable > 0) {
        NXLOG_WARNING().kv("rigId", rigId).kv("count", undisplayable).message("Alert webhook deliveries could not be displayed");
    }
}

} // namespace

json AlertRepository::webhookDeliveries(const std::string& rigId) const {
    std::size_t undisplayable = 0;
    json result = withRig(rigId, false, [&](SQLite::Database&) { return webhookDeliveriesLocked(rigId, undisplayable); });
    logUndisplayable(rigId, undisplayable);
    return result;
}

json AlertRepository::deliveryStatusLocked(const std::string& rigId, std::int64_t limit) const {
    SQLite::Statement query(store_.database(),
                            "SELECT transition_id,status,attempts,next_attempt_at,document,created_at FROM alert_outbox "
                            "WHERE rigId=? AND destination_id LIKE 'email:%' ORDER BY created_at DESC,transition_id DESC LIMIT ?");
    SQLite::bind(query, rigId, limit);
    json result = json::array();
    while (query.executeStep()) {
        const json document = parsedColumn(query, 4);
        const auto found = document.find("notification");
        const json notification = found == document.end() ? json() : *found;
        const auto member = [&](const char* key, const char* fallback) {
            return notification.is_null() ? std::string(fallback) : notification.value(key, std::string(fallback));
        };
        const std::string event = member("event", "");
        const std::string severity = member("severity", "info");
        const std::string ruleName = member("ruleName", "");
        const char* title = event == "opened"     ? "Alert opened"
                            : event == "resolved" ? "Alert resolved"
                            : event == "updated"  ? "Alert updated"
                            : event == "summary"  ? "Recovered alerts"
                                                  : "Test notification";
        const char* label = severity == "critical" ? "Critical" : severity == "warning" ? "Warning" : "Information";
        const std::string text = std::string("KorvSet: ") + title + "\nRig: " + member("rigName", "Unnamed Rig") + "\n" +
                                 label + ": " + member("ruleName", "Alert") + "\n" + member("summary", "");
        result.push_back({{"id", query.getColumn(0).getString()},
                          {"status", query.getColumn(1).getString()},
                          {"attempts", query.getColumn(2).getInt64()},
                          {"nextAttemptAt", query.getColumn(3).getInt64()},
                          {"ruleName", ruleName},
                          {"event", event},
                          {"createdAt", query.getColumn(5).getInt64()},
                          {"text", text},
                          {"message", document.value("message", std::string("Waiting to send email."))}});
    }
    return result;
}

json AlertRepository::deliveryStatus(const std::string& rigId, std::int64_t limit) const {
    requirePageSize(limit);
    return withRig(rigId, false, [&](SQLite::Database&) { return deliveryStatusLocked(rigId, limit); });
}

std::shared_ptr<const json> AlertRepository::overview(const std::string& rigId, const std::string& userId) const {
    {
        // Nothing written since: the rig was there when the kept document was read, and still is.
        const std::lock_guard guard(mutex_);
        const StoreLock lock = store_.lock();
        if (overview_.document && overview_.rigId == rigId && overview_.userId == userId &&
            overview_.changes == ks::db::connectionChanges(store_.database()))
            return overview_.document;
    }
    std::size_t undisplayable = 0;
    std::shared_ptr<const json> document = withRig(rigId, false, [&](SQLite::Database& database) {
        const ks::db::ConnectionChanges changes = ks::db::connectionChanges(database);
        auto made = std::make_shared<const json>(json{{"rules", rulesLocked(rigId)},
                                                      {"incidents", activeIncidentsLocked(rigId)},
                                                      {"retentionDays", retentionDaysLocked(rigId)},
                                                      {"heartbeat", heartbeatLocked(rigId)},
                                                      {"dateTime", ks::loadRigDateTime(database, rigId)},
                                                      {"maintenance", maintenanceLocked(rigId)},
                                                      {"deliveries", deliveryStatusLocked(rigId, kOverviewDeliveryRows)},
                                                      {"webhookDeliveries", webhookDeliveriesLocked(rigId, undisplayable)},
                                                      {"readState", readStateLocked(rigId, userId)},
                                                      {"webhookNamespace", webhookNamespaceLocked(rigId)}});
        overview_ = {changes, rigId, userId, made};
        return std::shared_ptr<const json>(std::move(made));
    });
    logUndisplayable(rigId, undisplayable);
    return document;
}

bool AlertRepository::retryWebhook(const std::string& rigId, const std::string& transitionId,
                                   const std::string& destinationId) {
    return withRig(rigId, true, [&](SQLite::Database& database) {
        SQLite::Statement update(database,
                                 "UPDATE alert_outbox SET status='pending',attempts=0,next_attempt_at=0,"
                                 "document=json_set(document,'$.dispatched',json('true')) WHERE rigId=? AND transition_id=? "
                                 "AND destination_id=? AND status='failed'");
        SQLite::bind(update, rigId, transitionId, "webhook:" + destinationId);
        const bool changed = update.exec() == 1;
        return changed;
    });
}

bool AlertRepository::retryDelivery(const std::string& rigId, const std::string& transitionId, const std::string& owner) {
    return withRig(rigId, true, [&](SQLite::Database& database) {
        const std::string destination = "email:" + owner;
        SQLite::Statement query(database, "SELECT document FROM alert_outbox WHERE rigId=? AND transition_id=? AND "
                                          "destination_id=? AND status='failed'");
        SQLite::bind(query, rigId, transitionId, destination);
        if (!query.executeStep())
            return false;
        json document = parsedColumn(query, 0);
        document["dispatched"] = true;
        document["accepted"] = false;
        document["failures"] = 0;
        document["message"] = "Waiting to retry email delivery.";
        SQLite::Statement update(database, "UPDATE alert_outbox SET status='pending',attempts=0,next_attempt_at=0,document=? "
                                           "WHERE rigId=? AND transition_id=? AND destination_id=? AND status='failed'");
        SQLite::bind(update, document.dump(), rigId, transitionId, destination);
        const bool changed = update.exec() == 1;
        return changed;
    });
}

json AlertRepository::maintenanceLocked(const std::string& rigId) const {
    const auto stored = setting(store_.database(), settingsKey(rigId, kMaintenanceSuffix));
    if (!stored)
        return {{"generation", 0}, {"until", 0}, {"changes", json::array()}};
    return json::parse(*stored);
}

json AlertRepository::maintenance(const std::string& rigId) const {
    return *keptRead(keptMaintenance_, rigId, [&] { return maintenanceLocked(rigId); });
}

void AlertRepository::setMaintenance(const std::string& rigId, int minutes, std::int64_t nowMs,
                                     const std::string& userId) {
    if (minutes < 0 || minutes > kMaxMaintenanceMinutes || nowMs < 0 || nowMs > kMaxMaintenanceNow)
        throw std::invalid_argument("Invalid maintenance duration or time");
    return withRig(rigId, true, [&](SQLite::Database& database) {
        json document = maintenanceLocked(rigId);
        if (minutes > 0) {
            document["generation"] = document.at("generation").get<std::int64_t>() + 1;
            document["until"] = nowMs + std::int64_t{minutes} * 60000;
        } else {
            if (document.at("until").get<std::int64_t>() <= nowMs)
                return;  // nothing runs: nothing to end, nothing written
            document["until"] = nowMs;
        }
        json& changes = document.at("changes");
        changes.push_back({{"at", nowMs}, {"until", document["until"]}, {"userId", userId}, {"muted", minutes > 0}});
        while (changes.size() > kMaxMaintenanceChanges)
            changes.erase(changes.begin());
        putSetting(database, settingsKey(rigId, kMaintenanceSuffix), document.dump());
        if (minutes > 0) {
            SQLite::Statement supersede(
                database,
                "UPDATE alert_outbox SET status='superseded',"
                "document=json_set(document,'$.message',?) "
                "WHERE rigId=? AND status IN ('pending','failed') "
                "AND coalesce(json_extract(document,'$.accepted'),0) IS NOT 1");
            SQLite::bind(supersede, kMutedMessage, rigId);
            supersede.exec();
        }
    });
}

int AlertRepository::retentionDaysLocked(const std::string& rigId) const {
    const auto stored = setting(store_.database(), settingsKey(rigId, kRetentionSuffix));
    if (!stored)
        return kDefaultRetentionDays;
    const json value = json::parse(*stored);
    const auto days = ks::json::wholeNumberIn(value, 1, kMaxRetentionDays);
    if (!days)
        throw std::runtime_error("Invalid stored alert retention");
    return static_cast<int>(*days);
}

int AlertRepository::retentionDays(const std::string& rigId) const {
    return withRig(rigId, false, [&](SQLite::Database&) { return retentionDaysLocked(rigId); });
}

void AlertRepository::setRetentionDays(const std::string& rigId, int days) {
    if (days < 1 || days > kMaxRetentionDays)
        throw std::invalid_argument("Alert retention must be between 1 and 3650 days");
    return withRig(rigId, true, [&](SQLite::Database& database) {
        putSetting(database, settingsKey(rigId, kRetentionSuffix), std::to_string(days));
    });
}

json AlertRepository::heartbeatLocked(const std::string& rigId) const {
    const auto stored = setting(store_.database(), settingsKey(rigId, kHeartbeatSuffix));
    return stored ? json::parse(*stored) : defaultHeartbeat();
}

json AlertRepository::heartbeat(const std::string& rigId) const {
    return withRig(rigId, false, [&](SQLite::Database&) { return heartbeatLocked(rigId); });
}

json AlertRepository::heartbeats() const {
    const std::lock_guard guard(mutex_);
    StoreTransaction transaction(store_, StoreTransaction::Mode::Read);
    SQLite::Statement query(store_.database(),
                            "SELECT rigs.id, settings.value FROM rigs JOIN settings "
                            "ON settings.key='rig:'||rigs.id||':alertHeartbeat' "
                            "WHERE json_extract(settings.value,'$.enabled') IS 1 ORDER BY rigs.id LIMIT ?");
    query.bind(1, static_cast<std::int64_t>(kMaxEnabledHeartbeats));
    json result =
        rowsOf(query, [](SQLite::Statement& row) { return json{{"rigId", textColumn(row, 0)}, {"config", parsedColumn(row, 1)}}; });
    transaction.commit();
    return result;
}

void AlertRepository::setHeartbeat(const std::string& rigId, const json& document) {
    const bool enabled = document.at("enabled").get<bool>();
    if (!ks::json::wholeNumberIn(document.at("intervalSeconds"), kMinHeartbeatSeconds, kMaxHeartbeatSeconds))
        throw std::invalid_argument("Heartbeat interval must be between 30 and 3600 seconds");
    if (enabled)
        requireIdentity(document.at("destinationId").get<std::string>());
    return withRig(rigId, true, [&](SQLite::Database& database) {
        if (enabled) {
            SQLite::Statement others(database,
                                     "SELECT COUNT(*) FROM rigs JOIN settings "
                                     "ON settings.key='rig:'||rigs.id||':alertHeartbeat' "
                                     "WHERE rigs.id<>? AND json_extract(settings.value,'$.enabled') IS 1");
            others.bind(1, rigId);
            if (others.executeStep() && others.getColumn(0).getInt64() >= kMaxEnabledHeartbeats)
                throw std::invalid_argument("Too many enabled heartbeats");
        }
        putSetting(database, settingsKey(rigId, kHeartbeatSuffix), document.dump());
    });
}

std::string AlertRepository::webhookNamespace(const std::string& rigId, bool create) {
    const std::lock_guard guard(mutex_);
    StoreTransaction transaction(store_, create ? StoreTransaction::Mode::Write : StoreTransaction::Mode::Read);
    SQLite::Database& database = store_.database();
    if (create) {
        requireRig(rigId);
        std::array<std::uint8_t, kNamespaceBytes> random{};
        StringFunctions::fillRandomBytes(random);
        SQLite::Statement insert(database, "INSERT OR IGNORE INTO settings(key,value) VALUES(?,?)");
        SQLite::bind(insert, settingsKey(rigId, kNamespaceSuffix), json(hexText(random)).dump());
        insert.exec();
    }
    std::string result = webhookNamespaceLocked(rigId);
    transaction.commit();
    return result;
}

std::string AlertRepository::webhookNamespaceLocked(const std::string& rigId) const {
    SQLite::Statement query(store_.database(), "SELECT settings.value FROM settings JOIN rigs ON rigs.id=? WHERE settings.key=?");
    SQLite::bind(query, rigId, settingsKey(rigId, kNamespaceSuffix));
    std::string result;
    if (query.executeStep())
        result = json::parse(query.getColumn(0).getString()).get<std::string>();
    return result;
}

} // namespace ks::alerts
