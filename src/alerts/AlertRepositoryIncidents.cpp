// AlertRepository's incidents: transitions with their outbox rows, active incidents, history and read positions.
#include "alerts/AlertRepositoryInternal.h"

namespace ks::alerts {

using namespace repository;

// Keeps each incident's current state, its history and the notifications that follow from it in
// step. recordTransition checks its arguments, then in one write transaction recognises a repeat,
// checks the order of states, writes the incident row and the transition, and hands the intents to
// queueLocked, which queueNotifications also uses on its own. Transition rows are the basis of
// history and of the unread count; markRead stores a reader's position under the settings key that
// readStateLocked reads. The public methods go through withRig, so the rig check comes after the
// checks of their other arguments and any exception undoes the whole write.
bool AlertRepository::recordTransition(const std::string& rigId, const std::string& transitionId,
                                       const std::string& incidentId, const std::string& ruleId, const std::string& kind,
                                       const json& incident, std::int64_t occurredAtMs,
                                       const std::vector<DeliveryIntent>& intents) {
    requireIdentity(transitionId);
    requireIdentity(incidentId);
    requireIdentity(ruleId);
    const auto activeMember = incident.is_object() ? incident.find("active") : incident.end();
    // The order of the tests matters: the iterator is dereferenced only once the document is known
    // to be an object that has the member.
    if (occurredAtMs < 0 || !incident.is_object() || activeMember == incident.end() || !activeMember->is_boolean())
        throw std::invalid_argument("Invalid alert incident document");
    if (std::find(std::begin(kTransitionKinds), std::end(kTransitionKinds), kind) == std::end(kTransitionKinds))
        throw std::invalid_argument("Invalid alert transition kind");
    const bool active = activeMember->get<bool>();
    // Equal values mean a contradiction. "resolved" with active=true compares true with true and
    // is refused, as is "updated" with active=false (false with false); "opened" with active=true
    // passes.
    if ((kind == "resolved") == active)
        throw std::invalid_argument("Invalid alert transition state");

    return withRig(rigId, true, [&](SQLite::Database& database) {
        {
            // This has to come before the order checks below: a repeated "opened" would find its
            // incident already there and a repeated "resolved" would find it closed, and both
            // would be refused instead of returning false. Returning here also keeps the intents
            // from being queued twice.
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
        // Deleting a rule leaves its incidents in place, so an open one must still be able to
        // resolve after its rule is gone. Opening or updating needs the rule.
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
                // An id can be opened once and "resolved" is final: a later alarm needs a new
                // incident id. The rule of an incident cannot change either.
                if (kind == "opened" || current.getColumn(0).getString() != ruleId || current.getColumn(1).getInt() == 0)
                    throw std::invalid_argument("Invalid alert incident transition order");
            } else if (kind != "opened") {
                throw std::invalid_argument("Alert incident must open before updates");
            }
        }
        // The same text goes to both tables: the incident row is overwritten by the next
        // transition, the transition row keeps this state for the history.
        const std::string document = incident.dump();
        // rule_id is left out of the update because the check above has already shown it to be
        // equal.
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

        // Part of the same transaction: an intent with an invalid destination id also undoes the
        // incident and the transition written above.
        queueLocked(rigId, transitionId, occurredAtMs, intents);
        return true;
    });
}

// Expects the caller's write transaction and rig check. The statements are prepared once and
// reused for each intent, which is why they are reset after use.
void AlertRepository::queueLocked(const std::string& rigId, const std::string& transitionId, std::int64_t occurredAtMs,
                                  const std::vector<DeliveryIntent>& intents) {
    // The time of the occurrence decides, not the current clock. With until=1000 an occurrence at
    // 999 queues nothing and one at 1000 is queued.
    const std::int64_t until = maintenanceLocked(rigId).at("until").get<std::int64_t>();
    if (!intents.empty() && occurredAtMs >= until) {
        SQLite::Database& database = store_.database();
        // The inner LIMIT stops the count at the cap, so a long backlog costs no more to test than
        // a full one.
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
            // Counted anew for each intent, so rows queued earlier in this loop are included.
            bool full = pending.executeStep() && pending.getColumn(0).getInt64() >= kMaxPendingPerDestination;
            pending.reset();
            if (full) {
                // Superseding one row takes the destination from 1000 pending rows to 999, and the
                // insert below brings it back to 1000.
                SQLite::bind(drop, kDroppedAtCapMessage, rigId, intent.destinationId);
                full = drop.exec() == 0;  // every waiting row is being tried: this one cannot be queued
                drop.reset();
            }
            // An intent that found no room is still stored, as 'superseded' with a message saying
            // why, so the notification leaves a trace in the outbox.
            SQLite::Statement& statement = full ? capped : row;
            json rowDocument = intent.document.get();
            if (full)
                rowDocument["message"] = "Not queued: 1000 notifications are already waiting for this destination.";
            // created_at is the time of the occurrence, and the drop above uses it to find the
            // oldest row.
            SQLite::bind(statement, rigId, transitionId, intent.destinationId, occurredAtMs, rowDocument.dump());
            statement.exec();
            statement.reset();
        }
    }
}

// Writes no row to alert_transitions. Since notifiedDestinations joins on that table, rows queued
// here under an id without a transition do not appear in its result.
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
        // Several transitions of one incident can notify the same destination, hence DISTINCT. An
        // unknown incident id gives an empty list, not an error.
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
    // The id settles the order of incidents changed in the same millisecond, so repeated reads
    // list them alike.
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

// To page, pass the last sequence received as the next cursor. With sequences 9, 7 and 4 and a
// page size of 2, cursor 0 gives 9 and 7, and cursor 7 gives 4; an empty array marks the end.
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
        // The cursor is bound twice because the condition names it twice: once to recognise 0 as
        // "from the newest", once as the exclusive upper bound.
        SQLite::bind(query, rigId, cursor, cursor, pageSize);
        return rowsOf(query, [](SQLite::Statement& row) {
            return json{{"sequence", integerColumn(row, 0)}, {"id", textColumn(row, 1)},
                        {"incidentId", textColumn(row, 2)},  {"occurredAt", integerColumn(row, 3)},
                        {"kind", textColumn(row, 4)},        {"incident", parsedColumn(row, 5)},
                        {"ruleId", ruleIdOf(textColumn(row, 6))}};
        });
    });
}

// An empty user id passes the length check and has a position of its own, under the key without a
// user part.
json AlertRepository::readStateLocked(const std::string& rigId, const std::string& userId) const {
    if (userId.size() > kMaxAlertIdentityBytes)
        throw std::invalid_argument("Invalid alert reader");
    // Unread entries are counted as rows, not as a difference of sequences. With sequences 5, 6
    // and 8 and a stored position of 6 the result is latest 8 and unread 1. Without a stored
    // position all 3 are unread, and a rig without transitions gives 0 and 0.
    SQLite::Statement query(store_.database(),
                            "SELECT COALESCE(MAX(sequence),0),COUNT(CASE WHEN sequence>COALESCE((SELECT CAST(value AS "
                            "INTEGER) FROM settings WHERE key=?),0) THEN 1 END) FROM alert_transitions WHERE rigId=?");
    SQLite::bind(query, settingsKey(rigId, kReadSuffix) + userId, rigId);
    // An aggregate without GROUP BY yields exactly one row, even over an empty table, so the
    // result of the step needs no test.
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
        // Read in the same write transaction as the upsert, so the limit still holds when the
        // position is stored.
        SQLite::Statement latest(database, "SELECT COALESCE(MAX(sequence),0) FROM alert_transitions WHERE rigId=?");
        latest.bind(1, rigId);
        latest.executeStep();
        // For a rig without transitions the latest is 0, so 0 is the only position accepted.
        if (sequence > latest.getColumn(0).getInt64())
            throw std::invalid_argument("Cannot read future alert history");
        // The position is bound as text, and compared as text "9" would beat "10"; the casts
        // compare numbers. With 10 stored, a late call with 7 leaves 10, so calls may arrive in
        // any order.
        SQLite::Statement upsert(database, "INSERT INTO settings(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET "
                                           "value=MAX(CAST(settings.value AS INTEGER),CAST(excluded.value AS INTEGER))");
        // Must be built exactly as in readStateLocked, or the stored position would not be found
        // there.
        SQLite::bind(upsert, settingsKey(rigId, kReadSuffix) + userId, std::to_string(sequence));
        upsert.exec();
    });
}

} // namespace ks::alerts
