// AlertRepository's delivery outbox: due rows, the retry shift after a clock step, freeze and update, and the outage summaries.
#include "alerts/AlertRepositoryInternal.h"

namespace ks::alerts {

using namespace repository;

// Reads one page of a Rig's due rows across its destinations, oldest first. A pending row marked
// as an outage whose next attempt is still ahead holds back every due row of its destination; once
// that row is due itself, the hold ends and the queued rows appear too. The transitionId,
// destinationId and attempts of a returned row form the handle that freezeDelivery and
// updateDelivery match on.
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

// The caller must already hold mutex_ and the store's lock or a transaction: the first guards
// keptPending_, and the second keeps the change mark and the query on the same state of the store.
// The prefix is compared with substr, not LIKE, so % and _ in it are ordinary characters.
bool AlertRepository::anyPendingLocked(const std::string& destinationPrefix) const {
    const ks::db::ConnectionChanges changes = ks::db::connectionChanges(store_.database());
    const auto kept = keptPending_.find(destinationPrefix);
    // A kept answer counts only while the connection's change mark equals the one stored with it,
    // so a write makes it stale without any code here having to clear it.
    if (kept != keptPending_.end() && kept->second.changes == changes)
        return kept->second.any;
    SQLite::Statement query(store_.database(),
                            "SELECT EXISTS (SELECT 1 FROM alert_outbox WHERE status='pending' AND "
                            "substr(destination_id,1,length(:prefix))=:prefix)");
    query.bind(":prefix", destinationPrefix);
    const bool any = query.executeStep() && query.getColumn(0).getInt64() != 0;
    // The mark was read before the query ran. Storing the false answer matters as much as the true
    // one, since it lets rigsWithDueDeliveries skip its search of the Rigs while nothing is
    // waiting.
    keptPending_[destinationPrefix] = KeptPending{changes, any};
    ++keptReadMisses_;
    return any;
}

bool AlertRepository::anyPendingDeliveries(const std::string& destinationPrefix) const {
    const std::lock_guard guard(mutex_);
    const StoreLock lock = store_.lock();
    return anyPendingLocked(destinationPrefix);
}

// Lists Rig ids in id order, so callers visit them in a steady order. Destinations held back by an
// outage are not filtered out here, so a listed Rig can still give an empty result from
// dueDeliveries.
std::vector<std::string> AlertRepository::rigsWithDueDeliveries(const std::string& destinationPrefix,
                                                               std::int64_t nowMs) const {
    const std::lock_guard guard(mutex_);
    StoreTransaction transaction(store_, StoreTransaction::Mode::Read);
    // Inside the transaction, so the quick check and the query below see the same state. The check
    // ignores due times: a single pending row that is not yet due still leads to the full query.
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

// Returns at most one row per destination, its oldest due one, under the same outage hold as
// pendingDeliveries. With 1000 due rows for A, one for B and a limit of 10, the result has two
// rows. A destination's later rows surface only after its first has left the pending state or been
// given a later attempt time.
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

// For a clock known to have gone back by stepMs. Each call shifts the waiting rows again, so it
// must run once per step; calling it twice for one step would bring retries forward twice as far.
void AlertRepository::moveRetriesBack(const std::string& destinationPrefix, std::int64_t stepMs, std::int64_t nowMs,
                                      std::int64_t longestDelayMs) {
    if (stepMs <= 0 || longestDelayMs < 0)
        throw std::invalid_argument("Invalid alert retry step");
    shiftRetries(destinationPrefix, stepMs, nowMs, longestDelayMs);
}

// For a start, when the size of a step is not known: the empty step makes shiftRetries derive one
// from the rows' creation times.
void AlertRepository::settleRetriesAfterStart(const std::string& destinationPrefix, std::int64_t nowMs,
                                              std::int64_t longestDelayMs) {
    if (longestDelayMs < 0)
        throw std::invalid_argument("Invalid alert retry step");
    shiftRetries(destinationPrefix, std::nullopt, nowMs, longestDelayMs);
}

// Works across all Rigs, on pending rows that are not yet due. The new time is the old one less
// the step, kept between nowMs and nowMs + longestDelayMs. With now 1000000, step 600000 and
// longest 3600000, a retry at 1900000 moves to 1300000, and one at 1200000 would land at 600000
// and becomes due at 1000000. Without a step, rows of any status count towards the newest creation
// time; if none is later than nowMs the step is 0 and only the upper bound acts.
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
    // The one-argument bind sets SQL NULL, which is what makes COALESCE in the statement fall
    // through to the derived step.
    if (stepMs)
        update.bind(":step", *stepMs);
    else
        update.bind(":step");
    update.bind(":now", nowMs);
    update.bind(":longest", longestDelayMs);
    update.bind(":prefix", destinationPrefix);
    update.exec();
}

// Marks a row as being sent and stores the exact document that goes out; from then on
// summarizeOutages leaves it alone. False means the row is no longer pending or its attempts have
// moved on since the handle was read, so the claim failed. An unknown Rig also gives false, as no
// row matches.
bool AlertRepository::freezeDelivery(const std::string& rigId, const json& handle, json& document) {
    const std::lock_guard guard(mutex_);
    // Changes the caller's own document, which therefore carries the mark even when the result is
    // false.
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

// Records the outcome of an attempt. Raising attempts uses up the handle: one read at attempts 2
// leaves the row at 3, so a second report with it matches nothing. A report that matches no row is
// dropped silently.
void AlertRepository::updateDelivery(const std::string& rigId, const json& handle, const std::string& status,
                                     std::int64_t nextAttemptMs, const json& document) {
    // The status "superseded" is refused here; it is set by other paths, such as summarizeOutages.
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
    // The status is bound twice, as the new value and for the test against 'sent'. The stored
    // message is what tells a muted row from one folded into a summary, so changing the text of
    // kMutedMessage would stop rows muted under the old text from matching.
    SQLite::bind(update, status, nextAttemptMs, text, rigId, handle.at("transitionId").get<std::string>(),
                 handle.at("destinationId").get<std::string>(), handle.at("attempts").get<std::int64_t>(), status,
                 kMutedMessage);
    update.exec();
}

// Replaces the backlog of recovered alerts that built up during an outage with one summary per
// destination and revision. It all happens in one write transaction, so a summary and the rows it
// stands for change together. Run it before reading due rows: the summary row keeps its attempts,
// so a handle read earlier would still match, and freezeDelivery would write the older document
// over the summary.
void AlertRepository::summarizeOutages(const std::string& rigId, const std::string& destinationPrefix,
                                       std::int64_t nowMs) {
    return withRig(rigId, true, [&](SQLite::Database& database) {
        // Destinations retrying an outage now (cut-off: now) or out of one (cut-off: its outageUntil).
        std::vector<std::pair<std::string, std::int64_t>> destinations;
        {
            // MAX picks the latest cut-off when a destination has several such rows, and it
            // ignores rows that give NULL. An outage row still waiting for its next attempt does
            // not select its destination by itself. The inner scope ends this query before the
            // rewriting starts.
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
        // Takes only rows nobody has tried, frozen or summarised, whose incident had already
        // recovered by the cut-off. Alerts still active, or closed for another reason, keep their
        // own notifications.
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
        // An unknown severity ranks below "info", so it can never replace the starting value:
        // "info", "warning" and an unknown text together give "warning".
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
                // Rows of different revisions never share a summary. Revisions 3, 3 and 4 give a
                // group of two and a single row; a missing revision is grouped with an explicit
                // null.
                groups[revision == candidate.document.end() ? "null" : revision->dump()].push_back(std::move(candidate));
            }
            // Ends the read before its table is rewritten, and allows the parameters to be bound
            // again for the next destination, which SQLite refuses on a statement that has been
            // stepped but not reset.
            candidates.reset();
            for (auto& [revision, rows] : groups) {
                // A lone row gains nothing from a summary and stays pending with its own text.
                if (rows.size() < 2)
                    continue;
                // One incident can have several notifications, for example for opening and
                // resolving. Two rows of incident a and one of b give an incidentCount of 2 and a
                // notificationCount of 3, and the message speaks of 2.
                std::set<std::string> incidents;
                for (const Candidate& row : rows)
                    incidents.insert(row.incidentId);
                const std::string message = std::to_string(incidents.size()) +
                                            " alert incident(s) recovered while notifications were delayed. Open the Alert "
                                            "Center for the complete history.";
                // The query's order carries over into the group, so the front is its oldest row.
                // It becomes the summary under its existing key, and the fields not replaced
                // below, such as its revision, stay as they were.
                const std::string summaryId = rows.front().transitionId;
                json summary = rows.front().document;
                // Email documents hold their content under "notification", the others under
                // "payload". A document without the expected member throws out of the body before
                // withRig commits.
                if (destination.starts_with("email:")) {
                    std::string severity = "info";
                    for (const Candidate& row : rows) {
                        // A notification without a severity counts as "info".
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
                    // These members describe a single incident and would contradict a summary of
                    // several.
                    payload.erase("incident");
                    payload.erase("incidentId");
                    payload.erase("ruleId");
                    payload["event"] = "summary";
                    payload["summary"] = {{"incidentCount", incidents.size()}, {"notificationCount", rows.size()},
                                          {"incidentIds", incidents}, {"preparedAt", nowMs}, {"message", message}};
                }
                // Keeps later runs from choosing this row as a candidate and folding one summary
                // into another, which would lose its counts and incident ids.
                summary["summaryFrozen"] = true;
                summary["message"] = "Waiting to send a summary of recovered alerts.";
                // Row 0 stays pending and carries the summary. The others become superseded, which
                // takes them out of the due queries, and summaryId lets them be traced to the
                // delivery that replaced them.
                for (std::size_t i = 0; i < rows.size(); ++i) {
                    json document = i == 0 ? summary : rows[i].document;
                    if (i > 0) {
                        document["summaryId"] = summaryId;
                        document["message"] = "Included in a recovered-alert summary. Check the summary delivery for its progress.";
                    }
                    // Attempts and next_attempt_at are left alone, so the summary goes out when
                    // its oldest row would have.
                    SQLite::bind(rewrite, i == 0 ? "pending" : "superseded", document.dump(),
                                 rigId, destination, rows[i].transitionId);
                    rewrite.exec();
                    rewrite.reset();
                }
            }
        }
    });
}

} // namespace ks::alerts
