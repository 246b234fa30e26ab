/*
 * Checks the webhook and email lists read from the outbox, and the retries that put a failed row
 * back in line. Each test stores rows with statusRow, choosing destination, time, status and
 * document, then compares what the repository's lists make of them: which rows belong, their
 * order, the fallbacks for absent members and the rendered text. The second test goes on to retry
 * rows and reads both the stored document and the pending queue.
 */
#include "AlertRepositoryTestSupport.h"

namespace {

using namespace alertrepositorytest;

TEST_F(AlertRepositoryLists, WebhookList) {
    const json payload = {{"rig", {{"name", "Main"}}}, {"incident", {{"notificationText", std::string(3000, 'x')}}}};
    statusRow("a", "webhook:push", 10, "pending", {{"format", "pushover"}, {"payload", payload}});
    statusRow("b", "webhook:chat", 10, "sent", {{"name", "Chat"}, {"format", "slack"}, {"payload", payload}, {"message", "Sent"}});
    statusRow("c", "webhook:chat", 20, "failed", {{"text", "Stored text"}});
    statusRow("d", "webhook:chat", 5, "failed", {{"payload", {{"rig", {{"name", 5}}}}}});  // cannot be rendered
    statusRow("e", "email:u", 30, "pending", {{"notification", json::object()}});
    const json list = repository_.webhookDeliveries("rig-1");
    // Five rows, four listed: "e" goes to an email destination. Newest first gives c (20), b and a
    // (10), d (5).
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0], (json{{"id", "c"}, {"destinationId", "chat"}, {"status", "failed"}, {"name", "Webhook"}, {"createdAt", 20},
                             {"text", "Stored text"}, {"message", "Waiting to send webhook."}}));
    EXPECT_EQ(list[1]["id"], "b");  // same time: the greater transition id first
    EXPECT_EQ(list[1]["name"], "Chat");
    EXPECT_EQ(list[1]["message"], "Sent");
    // The 3000-character text is cut by format: 1800 for slack here, 1024 for pushover below.
    EXPECT_EQ(list[1]["text"].get<std::string>().size(), 1800u);
    EXPECT_EQ(list[2]["text"].get<std::string>().size(), 1024u);  // pushover
    // A number for the rig name costs only this row its text; the other rows are still listed.
    EXPECT_EQ(list[3]["text"], "This notification cannot be displayed.");
}

TEST_F(AlertRepositoryLists, EmailListAndRetries) {
    // The rig "gone" does not matter yet: the page size, 1 to 500, is checked first.
    EXPECT_EQ(refusalOf([&] { repository_.deliveryStatus("gone", 0); }), "Invalid alert page size");
    EXPECT_EQ(refusalOf([&] { repository_.deliveryStatus("gone", 501); }), "Invalid alert page size");
    statusRow("a", "email:u", 10, "failed", {{"notification", {{"event", "opened"}, {"severity", "critical"}, {"rigName", "R"},
                                                                {"ruleName", "N"}, {"summary", "S"}}}, {"failures", 4}, {"accepted", true}});
    statusRow("b", "email:u", 10, "sent", {{"notification", json::object()}, {"message", "Sent to the email provider."}});
    statusRow("c", "webhook:w", 10, "failed", {{"payload", json::object()}});
    const json list = repository_.deliveryStatus("rig-1", 500);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (json{{"id", "b"}, {"status", "sent"}, {"attempts", 3}, {"nextAttemptAt", 77}, {"ruleName", ""}, {"event", ""},
                             {"createdAt", 10}, {"text", "KorvSet: Test notification\nRig: Unnamed Rig\nInformation: Alert\n"},
                             {"message", "Sent to the email provider."}}));
    EXPECT_EQ(list[1]["text"], "KorvSet: Alert opened\nRig: R\nCritical: N\nS");
    EXPECT_EQ(list[1]["message"], "Waiting to send email.");
    EXPECT_EQ(repository_.deliveryStatus("rig-1", 1).size(), 1u);

    EXPECT_FALSE(repository_.retryDelivery("rig-1", "a", "other"));
    EXPECT_FALSE(repository_.retryDelivery("rig-1", "b", "u"));  // sent
    EXPECT_TRUE(repository_.retryDelivery("rig-1", "a", "u"));
    EXPECT_FALSE(repository_.retryDelivery("rig-1", "a", "u"));
    const auto [status, document] = outbox("rig-1", "a");
    EXPECT_EQ(status, "pending");
    // The retry starts the attempts again from 0, so this mark is what still tells the row from
    // one never tried; the outbox cap passes over such rows.
    EXPECT_EQ(document["dispatched"], true);
    EXPECT_EQ(document["accepted"], false);
    EXPECT_EQ(document["failures"], 0);
    EXPECT_EQ(document["message"], "Waiting to retry email delivery.");

    EXPECT_FALSE(repository_.retryWebhook("rig-1", "c", "other"));
    EXPECT_TRUE(repository_.retryWebhook("rig-1", "c", "w"));
    EXPECT_FALSE(repository_.retryWebhook("rig-1", "c", "w"));
    EXPECT_EQ(outbox("rig-1", "c"), std::make_pair(std::string("pending"), json{{"payload", json::object()}, {"dispatched", true}}));
    // The rows were stored with nextAttemptAt 77, yet are due at time 0: a retry clears the wait
    // too.
    const json retried = repository_.pendingDeliveries("rig-1", 0, 10);
    ASSERT_EQ(retried.size(), 2u);
    EXPECT_EQ(retried[0]["attempts"], 0);
    EXPECT_EQ(refusalOf([&] { repository_.retryWebhook("gone", "c", "w"); }), "Unknown alert Rig");
}

} // namespace
