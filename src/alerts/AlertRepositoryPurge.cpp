// AlertRepository's history purge.
#include "alerts/AlertRepositoryInternal.h"

namespace ks::alerts {

using namespace repository;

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

} // namespace ks::alerts
