// AlertRepository's delivery lists (webhook rows, e-mail rows) and their retries.
#include "alerts/AlertRepositoryInternal.h"

#include "alerts/WebhookMessage.h"

namespace ks::alerts {

using namespace repository;

// Turns outbox rows into the lists a user sees and puts failed rows back into the queue. Webhook
// and e-mail rows share one table and are told apart by the prefix of destination_id, which the
// lists select on and the retries put back in front of the id they are given. The Locked readers
// run in a transaction that is already open, so that overview() can combine them with its other
// sections, while the public methods open their own through withRig. Both retries change a row
// only while its status is still 'failed'.
json AlertRepository::webhookDeliveriesLocked(const std::string& rigId, std::size_t& undisplayable) const {
    SQLite::Statement query(store_.database(),
                            "SELECT transition_id,destination_id,status,document,created_at FROM alert_outbox WHERE "
                            "rigId=? AND destination_id LIKE 'webhook:%' ORDER BY created_at DESC,transition_id DESC LIMIT ?");
    SQLite::bind(query, rigId, kWebhookListRows);
    json rows = json::array();
    while (query.executeStep()) {
        // Parsed outside the try below: a document that is not valid JSON ends the whole read with
        // its exception.
        const json document = parsedColumn(query, 3);
        std::string text;
        if (const auto stored = document.find("text"); stored != document.end() && stored->is_string()) {
            text = stored->get<std::string>();
        } else {
            try {
                // A missing format counts as "generic" and gets the ordinary limit. A format that
                // is not a string makes value() throw, which leads to the fixed text below.
                const std::string format = document.value("format", std::string("generic"));
                text = webhookMessageText(document.value("payload", json()),
                                          format == "pushover" ? kPushoverWebhookTextLimit : kWebhookTextLimit);
            } catch (const std::exception&) {
                text = "This notification cannot be displayed.";
                ++undisplayable;
            }
        }
        const std::string destination = query.getColumn(1).getString();
        // The query admits only ids that begin with the prefix, so substr stays in range.
        // "webhook:abc" is listed as "abc", the form retryWebhook expects back.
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

json AlertRepository::webhookDeliveries(const std::string& rigId) const {
    std::size_t undisplayable = 0;
    // The count lives outside the transaction, so it is still there for the warning after withRig
    // has returned.
    json result = withRig(rigId, false, [&](SQLite::Database&) { return webhookDeliveriesLocked(rigId, undisplayable); });
    logUndisplayable(rigId, undisplayable);
    return result;
}

// Does not check the limit itself: deliveryStatus does so before opening its transaction, and
// overview() passes a constant.
json AlertRepository::deliveryStatusLocked(const std::string& rigId, std::int64_t limit) const {
    SQLite::Statement query(store_.database(),
                            "SELECT transition_id,status,attempts,next_attempt_at,document,created_at FROM alert_outbox "
                            "WHERE rigId=? AND destination_id LIKE 'email:%' ORDER BY created_at DESC,transition_id DESC LIMIT ?");
    SQLite::bind(query, rigId, limit);
    json result = json::array();
    while (query.executeStep()) {
        const json document = parsedColumn(query, 4);
        const auto found = document.find("notification");
        // value() throws on a null document, so a row without a notification is kept as null here
        // and member() answers with its fallback instead.
        const json notification = found == document.end() ? json() : *found;
        const auto member = [&](const char* key, const char* fallback) {
            return notification.is_null() ? std::string(fallback) : notification.value(key, std::string(fallback));
        };
        const std::string event = member("event", "");
        const std::string severity = member("severity", "info");
        const std::string ruleName = member("ruleName", "");
        // An empty or unknown event falls through to the last title. A row without a notification
        // therefore reads "Test notification", "Unnamed Rig" and "Information: Alert".
        const char* title = event == "opened"     ? "Alert opened"
                            : event == "resolved" ? "Alert resolved"
                            : event == "updated"  ? "Alert updated"
                            : event == "summary"  ? "Recovered alerts"
                                                  : "Test notification";
        const char* label = severity == "critical" ? "Critical" : severity == "warning" ? "Warning" : "Information";
        // A missing rule name is shown as "Alert" in the text, while the ruleName field of the
        // same row stays empty.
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

bool AlertRepository::retryWebhook(const std::string& rigId, const std::string& transitionId,
                                   const std::string& destinationId) {
    return withRig(rigId, true, [&](SQLite::Database& database) {
        // json('true') stores a boolean, where a plain 'true' would be stored as a string. Setting
        // "dispatched" also matters to queueLocked: with attempts back at 0 the row would
        // otherwise look never attempted and could be dropped at the cap.
        SQLite::Statement update(database,
                                 "UPDATE alert_outbox SET status='pending',attempts=0,next_attempt_at=0,"
                                 "document=json_set(document,'$.dispatched',json('true')) WHERE rigId=? AND transition_id=? "
                                 "AND destination_id=? AND status='failed'");
        SQLite::bind(update, rigId, transitionId, "webhook:" + destinationId);
        // exec() gives the number of rows changed. A second retry of the same row finds it
        // pending, changes 0 rows and returns false.
        const bool changed = update.exec() == 1;
        return changed;
    });
}

bool AlertRepository::retryDelivery(const std::string& rigId, const std::string& transitionId, const std::string& owner) {
    return withRig(rigId, true, [&](SQLite::Database& database) {
        const std::string destination = "email:" + owner;
        // Read and rewritten in one write transaction, so the document cannot change between the
        // two statements.
        SQLite::Statement query(database, "SELECT document FROM alert_outbox WHERE rigId=? AND transition_id=? AND "
                                          "destination_id=? AND status='failed'");
        SQLite::bind(query, rigId, transitionId, destination);
        if (!query.executeStep())
            return false;
        json document = parsedColumn(query, 0);
        // Keeps the row out of queueLocked's choice of rows to drop, which takes only those with
        // attempts 0 and "dispatched" unset.
        document["dispatched"] = true;
        // The outcome of the earlier tries is cleared together with the attempts column, so the
        // row starts a new series.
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

} // namespace ks::alerts
