/*
 * Covers the queue of alert deliveries: which rows are due, how one is claimed and settled, what a
 * mute does to it, and how a backlog is folded into a summary. A delivery is read with
 * pendingDeliveries, whose result serves as a handle, then passed to freezeDelivery before the
 * send and to updateDelivery after it. Both writes check the handle against the stored row, so an
 * outdated handle changes nothing. Helpers insert rows directly, and times are small numbers
 * passed as arguments, so results do not depend on the clock.
 */
#include "AlertRepositoryTestSupport.h"

namespace {

using namespace alertrepositorytest;

TEST_F(AlertRepositoryOutbox, DueRowsAndOutages) {
    // The page size is checked before the rig is looked up, so an unknown rig with size 0 still
    // reports the size. The same rig with size 1 gets as far as the lookup.
    EXPECT_EQ(refusalOf([&] { repository_.pendingDeliveries("gone", 0, 0); }), "Invalid alert page size");
    EXPECT_EQ(refusalOf([&] { repository_.pendingDeliveries("rig-1", 0, 501); }), "Invalid alert page size");
    EXPECT_EQ(refusalOf([&] { repository_.pendingDeliveries("gone", 0, 1); }), "Unknown alert Rig");

    // The two numbers are the creation time and the time of the next attempt. Rows come out by
    // creation time, then transition, then destination, so the three made at 10 precede t0 made at
    // 20. t9 is the oldest but belongs to rig-2.
    row("t2", "webhook:a", 10, 100, json::object());
    row("t1", "webhook:a", 10, 0, json::object());
    row("t1", "email:u", 10, 0, json::object());
    row("t0", "webhook:b", 20, 101, json::object());
    row("t9", "webhook:c", 5, 0, json::object(), "rig-2");
    EXPECT_EQ(due(100), (std::vector<std::string>{"t1/email:u", "t1/webhook:a", "t2/webhook:a"}));  // at now: due
    EXPECT_EQ(due(101), (std::vector<std::string>{"t1/email:u", "t1/webhook:a", "t2/webhook:a", "t0/webhook:b"}));
    ASSERT_EQ(repository_.pendingDeliveries("rig-1", 101, 1).size(), 1u);

    // An outage row of webhook:a waiting until 200 holds back every row of webhook:a, not those of others.
    row("t3", "webhook:a", 30, 200, {{"outage", true}});
    // At 199 t1/webhook:a and t2/webhook:a have passed their own times of 0 and 100, yet they stay
    // back until the outage row itself is due.
    EXPECT_EQ(due(199), (std::vector<std::string>{"t1/email:u", "t0/webhook:b"}));
    EXPECT_EQ(due(200), (std::vector<std::string>{"t1/email:u", "t1/webhook:a", "t2/webhook:a", "t0/webhook:b", "t3/webhook:a"}));
}

// An idle delivery pass learns that nothing of its kind waits without reading a row while nothing was
// written; the next write shows.
TEST_F(AlertRepositoryOutbox, NothingPendingIsKeptUntilTheStoreChanges) {
    const auto pending = [&](const char* prefix) { return repository_.anyPendingDeliveries(prefix); };
    EXPECT_FALSE(pending("webhook:"));
    // Taken after the first query, which may have to read the table. The loop must not move the
    // counter, and that includes the query for due rigs.
    const std::uint64_t misses = repository_.keptReadMisses();
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_FALSE(pending("webhook:"));
        EXPECT_TRUE(repository_.rigsWithDueDeliveries("webhook:", 1000).empty());
    }
    EXPECT_EQ(repository_.keptReadMisses(), misses);

    row("t1", "webhook:a", 10, 500, json::object(), "rig-2");  // pending, due at 500
    EXPECT_TRUE(pending("webhook:"));
    EXPECT_FALSE(pending("email:"));
    EXPECT_TRUE(repository_.rigsWithDueDeliveries("webhook:", 499).empty());
    EXPECT_EQ(repository_.rigsWithDueDeliveries("webhook:", 500), std::vector<std::string>{"rig-2"});
    const json handle = repository_.pendingDeliveries("rig-2", 500, 1).at(0);
    repository_.updateDelivery("rig-2", handle, "sent", 0, handle.at("document"));
    EXPECT_FALSE(pending("webhook:"));
}

TEST_F(AlertRepositoryOutbox, FreezeAndUpdateAreCompareAndSet) {
    row("t1", "webhook:a", 10, 0, {{"payload", 1}});
    const json handle = repository_.pendingDeliveries("rig-1", 0, 10).at(0);
    EXPECT_EQ(handle, (json{{"transitionId", "t1"}, {"destinationId", "webhook:a"}, {"document", {{"payload", 1}}}, {"attempts", 0}}));

    json stale = handle;
    stale["attempts"] = 1;
    json document = handle["document"];
    EXPECT_FALSE(repository_.freezeDelivery("rig-1", stale, document));
    EXPECT_EQ(document["dispatched"], true);  // the caller's copy changes anyway
    EXPECT_EQ(outbox("rig-1", "t1").second, (json{{"payload", 1}}));
    EXPECT_TRUE(repository_.freezeDelivery("rig-1", handle, document));
    EXPECT_EQ(outbox("rig-1", "t1").second, (json{{"payload", 1}, {"dispatched", true}}));

    // A caller cannot set superseded; the repository writes it when it mutes or folds a row. Names
    // match exactly, so Sent with a capital is refused.
    for (const char* status : {"superseded", "Sent", ""})
        EXPECT_EQ(refusalOf([&] { repository_.updateDelivery("rig-1", handle, status, 0, document); }), "Invalid delivery status");
    document["outage"] = true;
    // The first handle still works although freezing changed the stored document, so the match
    // cannot rest on the document that was read. This update raises attempts from 0 to 1, and the
    // same handle then fails on the next call.
    repository_.updateDelivery("rig-1", handle, "pending", 5000, document);
    repository_.updateDelivery("rig-1", handle, "sent", 0, json::object());  // the handle moved on: dropped
    EXPECT_EQ(outbox("rig-1", "t1").first, "pending");
    EXPECT_TRUE(repository_.pendingDeliveries("rig-1", 4999, 10).empty());
    const json next = repository_.pendingDeliveries("rig-1", 5000, 10).at(0);
    EXPECT_EQ(next["attempts"], 1);
    json sent = next["document"];
    sent["outage"] = false;
    repository_.updateDelivery("rig-1", next, "sent", 9000, sent);
    EXPECT_EQ(outbox("rig-1", "t1"), std::make_pair(std::string("sent"), sent));

    // t1 is sent by now, so the first pending row is t2. Maintenance supersedes it before it is
    // frozen, so the freeze fails and the later report of sent is dropped.
    row("t2", "webhook:a", 10, 0, json::object());
    const json muted = repository_.pendingDeliveries("rig-1", 0, 10).at(0);
    repository_.setMaintenance("rig-1", 5, 0, "u");
    json afterMute = muted["document"];
    EXPECT_FALSE(repository_.freezeDelivery("rig-1", muted, afterMute));
    repository_.updateDelivery("rig-1", muted, "sent", 0, afterMute);
    EXPECT_EQ(outbox("rig-1", "t2").first, "superseded");
}

TEST_F(AlertRepositoryOutbox, ASendInFlightWhenMaintenanceStartsIsListedByItsOutcome) {
    struct Case {
        const char* destination;
        const char* outcome;
        const char* listed;
    };
    // Each row is frozen before the mute begins, which sets these cases apart from t2 in the test
    // above. A reported sent replaces superseded, since the message did go out, while pending and
    // failed leave the row muted with its message.
    const std::vector<Case> cases = {
        {"webhook:a", "sent", "sent"},
        {"email:u", "sent", "sent"},
        {"webhook:a", "pending", "superseded"},  // a retry would have been muted
        {"webhook:a", "failed", "superseded"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.destination) + " " + c.outcome);
        const std::string transition = "f" + std::to_string(++n);
        sql("DELETE FROM alert_outbox");
        row(transition, c.destination, 10, 0, {{"payload", 1}});
        const json handle = repository_.pendingDeliveries("rig-1", 0, 10).at(0);
        json document = handle["document"];
        ASSERT_TRUE(repository_.freezeDelivery("rig-1", handle, document));
        repository_.setMaintenance("rig-1", 5, 1000 * n, "u");  // starts while the send is in flight
        document["message"] = "outcome";
        repository_.updateDelivery("rig-1", handle, c.outcome, 0, document);
        const auto [status, stored] = outbox("rig-1", transition);
        EXPECT_EQ(status, c.listed);
        if (std::string(c.listed) == "sent")
            EXPECT_EQ(stored.value("message", ""), "outcome");
        else
            EXPECT_EQ(stored.value("message", ""), "Not sent because notifications for this Rig were muted.");
        // Ends the window at the moment it began, so that the next case freezes its row outside a
        // mute.
        repository_.setMaintenance("rig-1", 0, 1000 * n, "u");
    }
}

TEST_F(AlertRepositoryOutbox, RigsWithDueRowsOfOneKind) {
    row("t1", "webhook:a", 10, 0, json::object(), "rig-2");
    row("t2", "email:u", 10, 500, json::object(), "rig-1");
    row("t3", "webhook:b", 10, 0, json::object(), "rig-1");
    sql("UPDATE alert_outbox SET status='sent' WHERE transition_id='t3'");
    using Rigs = std::vector<std::string>;
    EXPECT_EQ(repository_.rigsWithDueDeliveries("webhook:", 0), (Rigs{"rig-2"}));
    EXPECT_EQ(repository_.rigsWithDueDeliveries("email:", 499), Rigs{});
    EXPECT_EQ(repository_.rigsWithDueDeliveries("email:", 500), (Rigs{"rig-1"}));
}

TEST_F(AlertRepositorySummaries, WebhookOutageFoldsRecoveredNotifications) {
    // t1 to t3 share destination and revision, and their incidents have recovered, so they form
    // one group. The rows t4 to t9 each miss a condition and must stay untouched.
    queued("t1", "i1", "webhook:a", 10, webhookDoc(1));
    queued("t2", "i1", "webhook:a", 11, webhookDoc(1));
    queued("t3", "i2", "webhook:a", 12, webhookDoc(1));
    queued("t4", "i3", "webhook:a", 13, webhookDoc(2));             // another revision, alone
    queued("t5", "i4", "webhook:a", 14, webhookDoc(1), "ruleChanged");  // not recovered
    queued("t6", "i5", "webhook:a", 15, webhookDoc(1), "recovered", 1);  // still active
    queued("t7", "i6", "webhook:a", 500, webhookDoc(1));             // after the cut-off
    queued("t8", "i7", "webhook:b", 10, webhookDoc(1));              // no outage there
    queued("t9", "i7", "webhook:b", 11, webhookDoc(1));
    // This row puts webhook:a in an outage. Without one, even a matching pair such as t8 and t9 on
    // webhook:b is not folded.
    queued("o1", "i8", "webhook:a", 1, {{"revision", 1}, {"outage", true}, {"payload", json::object()}}, "recovered", 1);
    sql("UPDATE alert_outbox SET attempts=2, next_attempt_at=100 WHERE transition_id='o1'");

    repository_.summarizeOutages("rig-1", "email:", 100);  // other prefix: nothing
    EXPECT_EQ(outbox("rig-1", "t1").first, "pending");
    EXPECT_FALSE(outbox("rig-1", "t1").second.contains("summaryFrozen"));

    repository_.summarizeOutages("rig-1", "webhook:", 100);
    const auto [status, summary] = outbox("rig-1", "t1");
    EXPECT_EQ(status, "pending");
    const std::string message = "2 alert incident(s) recovered while notifications were delayed. Open the Alert Center for the complete history.";
    // The oldest row of the group turns into the summary, so t1 stays pending. It counts three
    // notifications, t1 to t3, but two incidents, because t1 and t2 both belong to i1.
    EXPECT_EQ(summary, (json{{"revision", 1}, {"summaryFrozen", true}, {"message", "Waiting to send a summary of recovered alerts."},
                             {"payload", {{"event", "summary"}, {"summary", {{"incidentCount", 2}, {"notificationCount", 3},
                                          {"incidentIds", {"i1", "i2"}}, {"preparedAt", 100}, {"message", message}}}}}}));
    for (const char* folded : {"t2", "t3"}) {
        const auto [foldedStatus, document] = outbox("rig-1", folded);
        EXPECT_EQ(foldedStatus, "superseded");
        EXPECT_EQ(document["summaryId"], "t1");
        EXPECT_EQ(document["message"], "Included in a recovered-alert summary. Check the summary delivery for its progress.");
    }
    for (const char* untouched : {"t4", "t5", "t6", "t7", "t8", "t9"}) {
        SCOPED_TRACE(untouched);
        EXPECT_EQ(outbox("rig-1", untouched).first, "pending");
        EXPECT_FALSE(outbox("rig-1", untouched).second.contains("summaryId"));
    }
    repository_.summarizeOutages("rig-1", "webhook:", 100);  // a second call changes nothing
    EXPECT_EQ(outbox("rig-1", "t1").second, summary);
}

TEST_F(AlertRepositorySummaries, EmailSummaryTakesTheHighestSeverity) {
    const auto mail = [](const char* severity) {
        return json{{"owner", "u"}, {"notification", {{"severity", severity}, {"event", "opened"}, {"ruleName", "R"}}}};
    };
    struct SeverityCase {
        std::vector<const char*> severities;
        const char* expected;
    };
    int n = 0;
    for (const auto& c : std::vector<SeverityCase>{{{"info", "warning"}, "warning"}, {{"warning", "critical", "info"}, "critical"},
                                                   {{"odd", "strange"}, "info"}}) {
        // One counter names destinations and transitions, so cases cannot collide: the first uses
        // email:u0 with m1 and m2, the second email:u3 with m4 to m6.
        const std::string destination = "email:u" + std::to_string(n++);
        std::string first;
        for (const char* severity : c.severities) {
            const std::string transition = "m" + std::to_string(n++);
            if (first.empty())
                first = transition;
            queued(transition, "inc-" + transition, destination, 10 + n, mail(severity));
        }
        // No row here has outage set to true; an outageUntil of 90 is enough for folding at 100.
        // The mails are created at 12 to 20, before that end.
        sql("INSERT INTO alert_outbox (rigId, transition_id, destination_id, created_at, document) VALUES ('rig-1', 'ended" +
            std::to_string(n) + "', '" + destination + "', 1, '{\"outageUntil\": 90}')");
        repository_.summarizeOutages("rig-1", "email:", 100);
        const json notification = outbox("rig-1", first).second["notification"];
        EXPECT_EQ(notification["severity"], c.expected);
        EXPECT_EQ(notification["event"], "summary");
        EXPECT_EQ(notification["ruleName"], "Recovered alerts");
        // Each mail has its own incident, so the text starts with the number of severities, such
        // as "2 ". Two characters suffice for counts of one digit.
        EXPECT_EQ(notification["summary"].get<std::string>().substr(0, 2), std::to_string(c.severities.size()) + " ");
    }
}

} // namespace
