/*
 * Tests WebhookWorker against a real store and repository, with a scripted sender in place of the
 * network. A notification takes the path of the real one: intents builds a document for each
 * selected destination, the fixture queues it as an outbox row, tick sends the rows that are due,
 * and the row then holds the status, message and next attempt. A test send goes through the same
 * sender but bypasses the outbox. Two kinds of time are in play: wall-clock milliseconds are
 * passed into each call, while waiting for a test's answer follows the manual monotonic clock,
 * which the tests move themselves.
 */
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "DeliveryTestSupport.h"
#include "alerts/WebhookMessage.h"
#include "alerts/WebhookStore.h"
#include "alerts/WebhookWorker.h"
#include "foundation/NXSystemTimeInterface.h"
#include "support/Eventually.h"

namespace {

using nlohmann::json;
using ks::alerts::WebhookDestination;
using ks::alerts::WebhookResult;
using ks::alerts::WebhookStore;
using ks::alerts::WebhookWorker;
using alerttest::OutboxRow;

// Wall-clock time in milliseconds; the fixture multiplies it by 1000 for the clock's microseconds.
// Due times are checked as offsets from it.
constexpr std::int64_t kNow = 1714566600000;
// One text covers a changed, disabled, removed or unreadable destination, so a failed row does not
// tell which of them it was.
constexpr const char* kChangedMessage =
    "This destination was changed, disabled or removed. This notification will not be sent to a different "
    "configuration.";
// Goes with rows that stay pending. It promises another attempt, so a row that has failed for good
// must carry a different text.
constexpr const char* kBusyMessage = "The webhook receiver is busy or unreachable. KorvSet will try again automatically.";

using alerttest::ScriptedSender;

// Wires the worker to the store and the scripted sender and offers helpers to save a destination,
// queue a notification for it and run a test send that has to wait.
class WebhookWorkerTest : public alerttest::DeliveryStoreFixture {
protected:
    // The sender is reached through a lambda that refers to sender_, so answers scripted after
    // construction still take effect in the next pass.
    WebhookWorkerTest()
        : clock_(kNow * 1000, 1000000),
          webhooks_(repository_, privateFolder(), keyFolder()),
          worker_(repository_, webhooks_,
                  [this](const WebhookDestination& d, const json& p, std::int64_t n) { return sender_(d, p, n); }) {}

    // Saves a new destination with revision 0, so it works once per id and rig; a later change has
    // to go through the store with the current revision.
    void destination(const std::string& id, const std::string& format = "generic", bool enabled = true,
                     const std::string& rig = "rig-1") {
        json body = alerttest::webhookBody();
        body["format"] = format;
        body["enabled"] = enabled;
        // The store refuses pushover without a token and recipient, so the helper supplies a pair
        // that it accepts.
        if (format == "pushover") {
            body["secret"] = "azOMEYwIR7bIfO3TECIUxSUdeFssGl";
            body["recipient"] = "uQiRzpo4DXghDmr9QzzfQu27cmVRsG";
        }
        ASSERT_TRUE(webhooks_.save(rig, id, body));
    }

    // Includes acknowledgedBy, a user's id, so that a test can check that it is left out of what
    // is sent to a receiver.
    static json incident() {
        return {{"active", true}, {"severity", "warning"}, {"ruleName", "Hot"}, {"acknowledgedBy", "user-9"},
                {"affectedTargets", {"a"}}};
    }

    // Queues the rule's notification for `destinationId` as the monitor would.
    void queueFor(const std::string& destinationId, const std::string& transition, std::int64_t created,
                  std::int64_t attempts = 0, const json& extra = json::object()) {
        // Goes through the worker's own intents, so the destination must be saved and enabled at
        // this moment, and the document records its current revision. Changing the destination
        // afterwards is what makes a row outdated.
        const auto intents = worker_.intents("rig-1", json::array({{{"id", destinationId}}}), "rule", "inc-1",
                                             transition, "opened", incident(), kNow);
        ASSERT_EQ(intents.size(), 1u);
        json document = intents.front().document;
        // Replaces top-level members whole: an extra "payload" takes the place of the entire
        // payload and is not merged into it.
        document.update(extra);
        queue("rig-1", transition, intents.front().destinationId, created, document, attempts);
    }

    // A test of `worker`, the manual clock moved on until it answers (a test without a reply waits for its
    // answer time on this clock).
    json testAnswered(WebhookWorker& worker, const std::string& rig, const std::string& id, std::int64_t at) {
        // test blocks until its answer is due on the manual clock, so it runs on a thread of its
        // own while this one moves the clock. Called directly, it would wait for a clock that
        // nobody advances.
        std::future<json> answer = std::async(std::launch::async, [&] { return worker.test(rig, id, at); });
        EXPECT_TRUE(korvtest::eventually([&] {
            clock_.advance(std::chrono::seconds(1));
            return answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
        }));
        // Also rethrows here whatever test threw on the other thread.
        return answer.get();
    }

    // Members are built in this order and destroyed in reverse. The worker is given webhooks_ and
    // a lambda that uses sender_, so it has to stay last.
    NXManualSystemTime clock_;
    ScriptedSender sender_;
    WebhookStore webhooks_;
    WebhookWorker worker_;
};

// Selections decide who is told about which event, and the destination's own state can still rule
// it out: disabled, removed and unknown ids give no intent.
TEST_F(WebhookWorkerTest, IntentsFollowTheSelections) {
    destination("a");
    destination("b");
    destination("off", "generic", false);
    destination("gone");
    ASSERT_TRUE(webhooks_.remove("rig-1", "gone", 1));
    // Listed with b before a, the reverse of the order in which they were saved, so the results
    // show that intents keep the order of the selections.
    const json selections = json::array({{{"id", "b"}, {"resolved", false}},
                                         {{"id", "a"}, {"updated", true}},
                                         {{"id", "off"}},
                                         {{"id", "gone"}},
                                         {{"id", "never-saved"}}});
    auto ids = [&](const std::string& event) {
        std::vector<std::string> out;
        for (const auto& intent : worker_.intents("rig-1", selections, "rule", "inc", "ev", event, incident(), kNow))
            out.push_back(intent.destinationId);
        return out;
    };
    // Without flags a destination gets "opened" and "resolved" but not "updated". Hence b, with
    // resolved set to false, is missing from the second list, and a is in the third only because
    // it asks for updates.
    EXPECT_EQ(ids("opened"), (std::vector<std::string>{"webhook:b", "webhook:a"}));
    EXPECT_EQ(ids("resolved"), (std::vector<std::string>{"webhook:a"}));
    EXPECT_EQ(ids("updated"), (std::vector<std::string>{"webhook:a"}));
    EXPECT_TRUE(ids("test").empty());
    EXPECT_TRUE(worker_.intents("rig-1", nullptr, "r", "i", "e", "opened", incident(), kNow).empty());
    EXPECT_TRUE(worker_.intents("rig-1", json::array(), "r", "i", "e", "opened", incident(), kNow).empty());

    const auto intents = worker_.intents("rig-1", json::array({{{"id", "a"}}}), "rule", "inc", "ev", "opened",
                                         incident(), kNow);
    ASSERT_EQ(intents.size(), 1u);
    // The payload carries the incident as given except for the user's id. The deliveryId in the
    // comparison joins the transition and the destination, "ev" and "a" giving "ev_a", and the
    // revision is what a later pass compares with the store.
    json expectedIncident = incident();
    expectedIncident.erase("acknowledgedBy");
    EXPECT_EQ(intents[0].document.get(),
              (json{{"name", "Ops"},
                    {"format", "generic"},
                    {"revision", 1},
                    {"payload",
                     {{"version", 1},
                      {"deliveryId", "ev_a"},
                      {"eventId", "ev"},
                      {"event", "opened"},
                      {"occurredAt", kNow},
                      {"dateTime", repository_.dateTime("rig-1")},
                      {"rig", {{"id", "rig-1"}, {"name", "Main"}}},
                      {"ruleId", "rule"},
                      {"incidentId", "inc"},
                      {"incident", expectedIncident}}}}));
}

// Two limits shape a pass: one row for each destination and 32 sends in total. What does not fit
// stays pending for the next pass.
TEST_F(WebhookWorkerTest, OneRowPerDestinationAndThirtyTwoSendsPerPass) {
    // The store holds at most 32 per rig; the 33rd is written as a row stored before sealing.
    for (int i = 0; i < 32; ++i)
        destination("d" + std::to_string(i));
    {
        // Written past the store in plain form, with the current namespace so that it is found.
        // The connection closes with the block, before the worker reads the row.
        SQLite::Database db((privateFolder() / "webhooks.db").string(), SQLite::OPEN_READWRITE);
        SQLite::Statement insert(db, "INSERT INTO destinations VALUES('rig-1', ?, 'd32', 1, ?)");
        insert.bind(1, repository_.webhookNamespace("rig-1", false));
        insert.bind(2, json{{"name", "Ops"}, {"url", "https://hooks.example.net/in"}, {"auth", "none"},
                            {"secret", ""}, {"enabled", true}, {"allowInsecure", false}}.dump());
        insert.exec();
    }
    // Rows t100 to t132 are created at 10 to 42, so d32 has the newest of them and is the one left
    // out when 32 have been chosen.
    for (int i = 0; i < 33; ++i)
        queueFor("d" + std::to_string(i), "t" + std::to_string(100 + i), 10 + i);
    // The id t099 sorts before t100 but the row is newer. That t100 goes first shows that age
    // decides, not the id.
    queueFor("d0", "t099", 50);  // a second, newer row of d0
    worker_.tick("rig-1", kNow);
    EXPECT_EQ(sender_.calls().size(), 32u);
    EXPECT_LE(sender_.maxInFlight(), 32);
    EXPECT_EQ(outbox("rig-1", "t100", "webhook:d0").status, "sent");
    EXPECT_EQ(outbox("rig-1", "t099", "webhook:d0").status, "pending");
    EXPECT_EQ(outbox("rig-1", "t132", "webhook:d32").status, "pending");
    // Two rows were left over, t099 of d0 and t132 of d32, so the second pass brings the count
    // from 32 to 34.
    worker_.tick("rig-1", kNow);
    EXPECT_EQ(sender_.calls().size(), 34u);
    EXPECT_EQ(outbox("rig-1", "t099", "webhook:d0").status, "sent");
    EXPECT_EQ(outbox("rig-1", "t132", "webhook:d32").status, "sent");
    const OutboxRow sent = outbox("rig-1", "t100", "webhook:d0");
    EXPECT_EQ(sent.document["message"], "The webhook receiver accepted the notification.");
    EXPECT_EQ(sent.document["dispatched"], true);
    EXPECT_EQ(sent.document["outage"], false);
    EXPECT_EQ(sent.attempts, 1);
}

// A payload that cannot be turned into a message fails its own row for good. It must neither throw
// out of tick nor hold up the rows behind it.
TEST_F(WebhookWorkerTest, ARowThatCannotBeRenderedFailsAloneAndTheNextRowsGoOut) {
    struct Case {
        const char* label;
        const char* member;
        json value;
    };
    // Each value replaces one payload member with something the message cannot be built from:
    // unusable date settings, text for a time, an array for the incident.
    const std::vector<Case> cases = {
        {"date-time settings the formatter refuses", "dateTime",
         {{"timeZone", "Nowhere/Else"}, {"dateFormat", "iso"}, {"hourCycle", "12"}}},
        {"a time that is no number", "occurredAt", "noon"},
        {"an incident that is no object", "incident", json::array({1})},
    };
    destination("ops");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string bad = "bad" + std::to_string(++n);
        const std::string next = "next" + std::to_string(n);
        // Built by hand and not with queueFor, whose extra argument would replace the whole
        // payload; here a single member has to be damaged.
        auto intents = worker_.intents("rig-1", json::array({{{"id", "ops"}}}), "rule", "inc-1", bad, "opened",
                                       incident(), kNow);
        ASSERT_EQ(intents.size(), 1u);
        json document = intents.front().document;
        document["payload"][c.member] = c.value;
        // The damaged row is older by one, so it is up first.
        queue("rig-1", bad, "webhook:ops", n * 10, document);
        queueFor("ops", next, n * 10 + 1);
        // Calls recorded for the previous case would otherwise break the count of one below.
        sender_.clear();
        EXPECT_NO_THROW(worker_.tick("rig-1", kNow));
        // A pass takes one row per destination, so the second one is there to reach the good row
        // queued behind the damaged one.
        EXPECT_NO_THROW(worker_.tick("rig-1", kNow));
        const OutboxRow failed = outbox("rig-1", bad, "webhook:ops");
        EXPECT_EQ(failed.status, "failed");
        EXPECT_EQ(failed.document.value("message", ""),
                  "This notification could not be prepared for this receiver and was not sent. Check the Rig's date "
                  "and time settings; later notifications are sent as usual.");
        EXPECT_EQ(outbox("rig-1", next, "webhook:ops").status, "sent");
        // One call, carrying the good row's event: the damaged row never got as far as the sender.
        ASSERT_EQ(sender_.calls().size(), 1u);
        EXPECT_EQ(sender_.calls()[0].payload.at("eventId"), next);
    }
}

// A row is bound to the destination as it was when queued. The changes below come between queueing
// and sending, and each of them must end the row without a send.
TEST_F(WebhookWorkerTest, ChangedDisabledRemovedOrUnreadableDestinationsGetNothing) {
    destination("moved");
    destination("off");
    destination("gone");
    destination("lost");
    destination("push", "pushover");
    // Queued while the destinations are still at revision 1 and enabled; intents would give
    // nothing for a disabled or removed one.
    queueFor("moved", "t1", 1);
    queueFor("off", "t2", 2);
    queueFor("gone", "t3", 3);
    queueFor("push", "t4", 4, 0, {{"payload", {{"deliveryId", "t4_push"}, {"event", "opened"},
                                                {"incident", {{"ruleName", std::string(3000, 'r')}}}}}});
    // The row says revision 1 and the store now says 2, which is enough to stop it, even if the
    // address had stayed the same.
    ASSERT_TRUE(webhooks_.save("rig-1", "moved", alerttest::webhookBody(1)));  // revision 2 now
    json off = alerttest::webhookBody(1);
    off["enabled"] = false;
    ASSERT_TRUE(webhooks_.save("rig-1", "off", off));
    queueFor("lost", "t5", 5);
    ASSERT_TRUE(webhooks_.remove("rig-1", "gone", 1));
    // Unreadable settings (a lost key) fail that row only.
    std::filesystem::remove(keyFolder() / "secret.key");

    worker_.tick("rig-1", kNow);
    EXPECT_TRUE(sender_.calls().empty());
    for (const auto& [transition, destinationId] : std::vector<std::pair<std::string, std::string>>{
             {"t1", "webhook:moved"}, {"t2", "webhook:off"}, {"t3", "webhook:gone"}, {"t5", "webhook:lost"}}) {
        const OutboxRow row = outbox("rig-1", transition, destinationId);
        EXPECT_EQ(row.status, "failed") << destinationId;
        EXPECT_EQ(row.document["message"], kChangedMessage) << destinationId;
        // dispatched marks a row that was handed to the receiver, so it must be absent when
        // nothing went out.
        EXPECT_FALSE(row.document.contains("dispatched")) << destinationId;
    }
    // The push destination's settings were sealed under the lost key too; saved again, it sends its text cut
    // to the push service's limit.
    json push = alerttest::webhookBody(1);
    push["format"] = "pushover";
    push["secret"] = "azOMEYwIR7bIfO3TECIUxSUdeFssGl";
    push["recipient"] = "uQiRzpo4DXghDmr9QzzfQu27cmVRsG";
    ASSERT_TRUE(webhooks_.save("rig-1", "push", push));
    queueFor("push", "t6", 6);
    // Changes the one value inside the stored payload and leaves the rest as the worker built it,
    // so the row can be rendered normally with a 3000-character rule name.
    sql("UPDATE alert_outbox SET document=json_set(document,'$.payload.incident.ruleName','" + std::string(3000, 'r') +
        "') WHERE transition_id='t6'");
    worker_.tick("rig-1", kNow);
    ASSERT_EQ(sender_.calls().size(), 1u);
    const std::string text = outbox("rig-1", "t6", "webhook:push").document["text"];
    EXPECT_LE(text.size(), ks::alerts::kPushoverWebhookTextLimit);
    // The lower bound shows that the text was shortened to fit and not replaced by a brief
    // stand-by message.
    EXPECT_GT(text.size(), 1000u);
}

// Maps each answer of the sender to what the row becomes: retried with a growing delay, failed at
// once, or failed after too many attempts. Each case has its own destination, and all of them fit
// into one pass.
TEST_F(WebhookWorkerTest, OutcomesAndBackOff) {
    struct Case {
        std::string id;
        WebhookResult result;
        std::int64_t attempts;
        std::string status;
        std::int64_t delayMs;  // of the next attempt; -1: not checked
        std::string message;
    };
    const std::string rejected =
        "The webhook receiver rejected this notification. Check the destination settings before retrying.";
    // The delay is 30 s doubled for each earlier attempt and capped at an hour: 4 attempts give
    // 30000 × 16 = 480000, while 7 would give 3840000 and become 3600000. For 429 it is at least
    // 900000, so 0 attempts give 900000 but 5 give 960000. With 11 earlier attempts the twelfth is
    // the last. A blocked address fails at once although its status is 0, which otherwise means a
    // retry.
    const std::vector<Case> cases{
        {"r0", {0, false}, 0, "pending", 30000, kBusyMessage},
        {"r1", {503, false}, 1, "pending", 60000, kBusyMessage},
        {"r408", {408, false}, 4, "pending", 480000, kBusyMessage},
        {"r429", {429, false}, 0, "pending", 900000, kBusyMessage},
        {"r429b", {429, false}, 5, "pending", 960000, kBusyMessage},
        {"r7", {500, false}, 7, "pending", 3600000, kBusyMessage},
        {"r10", {0, false}, 10, "pending", 3600000, kBusyMessage},
        {"r11", {0, false}, 11, "failed", -1,
         "Webhook delivery failed repeatedly. Check the receiver, then retry this delivery."},
        {"r302", {302, false}, 0, "failed", 60000,
         "The receiver requested a different address. Update the destination; redirects are not followed."},
        {"r404", {404, false}, 0, "failed", 60000, rejected},
        {"r401", {401, false}, 0, "failed", 60000,
         "The webhook receiver refused authorization. Check the destination\u2019s credentials."},
        {"rneg", {-1, false}, 0, "failed", 60000, rejected},
        {"blocked", {0, true}, 0, "failed", 60000,
         "This destination resolves to a protected address. Choose a reachable webhook receiver."},
    };
    for (const Case& c : cases) {
        destination(c.id);
        queueFor(c.id, "t-" + c.id, 1, c.attempts);
        sender_.answer(c.id, c.result);
    }
    destination("throws");
    queueFor("throws", "t-throws", 1);
    // An exception from the sender has to be treated like a missing reply: the row stays pending
    // and the other rows of the pass are still handled.
    sender_.raise("throws");
    worker_.tick("rig-1", kNow);
    for (const Case& c : cases) {
        const OutboxRow row = outbox("rig-1", "t-" + c.id, "webhook:" + c.id);
        EXPECT_EQ(row.status, c.status) << c.id;
        // The attempt counts whatever its outcome, including the rows that fail for good.
        EXPECT_EQ(row.attempts, c.attempts + 1) << c.id;
        if (c.delayMs >= 0) {
            EXPECT_EQ(row.nextAttemptAt - kNow, c.delayMs) << c.id;
        }
        EXPECT_EQ(row.document["message"], c.message) << c.id;
        // The outage mark follows the kind of answer, not the row's status: r11 has failed but
        // still carries it, because no reply points to a receiver that is down. A refusal such as
        // 404 shows that the receiver is up.
        const bool retryable = c.result.status == 0 || c.result.status == 408 || c.result.status == 429 ||
                               c.result.status >= 500;
        EXPECT_EQ(row.document.contains("outage"), retryable && !c.result.blocked) << c.id;
    }
    const OutboxRow thrown = outbox("rig-1", "t-throws", "webhook:throws");
    EXPECT_EQ(thrown.status, "pending");
    EXPECT_EQ(thrown.document["message"], kBusyMessage);
}

// Follows one destination through an outage and its end, then a maintenance window, then the loss
// of its namespace.
TEST_F(WebhookWorkerTest, SuccessAfterAnOutageAndMaintenance) {
    destination("a");
    queueFor("a", "t1", 1);
    sender_.answer("a", {503, false});
    worker_.tick("rig-1", kNow);
    EXPECT_EQ(outbox("rig-1", "t1", "webhook:a").document["outage"], true);
    sender_.answer("a", {204, false});
    // Exactly the 30 s after the first failure, so the row has just become due.
    worker_.tick("rig-1", kNow + 30000);
    const OutboxRow recovered = outbox("rig-1", "t1", "webhook:a");
    EXPECT_EQ(recovered.status, "sent");
    // The mark stays in the document but turns false, and outageUntil records the time of the pass
    // that got through.
    EXPECT_EQ(recovered.document["outage"], false);
    EXPECT_EQ(recovered.document["outageUntil"], kNow + 30000);

    // Ten minutes from kNow. At 60000 ms the new row is held back and stays pending; at 600000 ms
    // it goes out, so the end of the window is no longer part of it.
    repository_.setMaintenance("rig-1", 10, kNow, "user-1");
    queueFor("a", "t2", 2);
    worker_.tick("rig-1", kNow + 60000);
    EXPECT_EQ(outbox("rig-1", "t2", "webhook:a").status, "pending");
    EXPECT_EQ(sender_.calls().size(), 2u);
    worker_.tick("rig-1", kNow + 600000);  // the window has ended
    EXPECT_EQ(outbox("rig-1", "t2", "webhook:a").status, "sent");

    sql("DELETE FROM settings WHERE key='rig:rig-1:webhookNamespace'");
    worker_.tick("", kNow);  // an empty rig only prunes
    EXPECT_FALSE(webhooks_.brief("rig-1", "a"));
    // Two sends for t1 and one for t2; the call with an empty rig added none.
    EXPECT_EQ(sender_.calls().size(), 3u);
}

// A test send shares the sender with the passes, so it gives way to a running pass. It also keeps
// a minimum spacing for each destination and explains its result in words.
TEST_F(WebhookWorkerTest, TestsAreBusyDuringAPassRateLimitedAndExplained) {
    destination("a");
    destination("b");
    destination("off", "generic", false);
    destination("a", "generic", true, "rig-2");
    queueFor("b", "t1", 1);
    sender_.hold();
    std::thread pass([&] { worker_.tick("rig-1", kNow); });
    // Waits until the pass is really inside the sender; without this the test below could start
    // before the pass and be accepted.
    sender_.awaitInFlight(1);
    EXPECT_EQ(worker_.test("rig-1", "a", kNow)["message"],
              "KorvSet is already delivering webhooks. Please try the test again in a few seconds.");
    // The pass thread is blocked in the sender, so it has to be released before the join or the
    // join would never return.
    sender_.release();
    pass.join();
    sender_.clear();

    EXPECT_THROW(worker_.test("rig-1", "off", kNow), std::invalid_argument);
    EXPECT_THROW(worker_.test("rig-1", "none", kNow), std::invalid_argument);
    // The busy answer above used the same destination and time, so acceptance here shows that a
    // test turned away as busy does not start the spacing.
    EXPECT_EQ(worker_.test("rig-1", "a", kNow),
              (json{{"accepted", true}, {"message", "The webhook receiver accepted the notification."}}));
    ASSERT_EQ(sender_.calls().size(), 1u);
    // A test has no event, rule or incident, so those members are missing. Its deliveryId is built
    // from the destination and the time of the test.
    EXPECT_EQ(sender_.calls()[0].payload,
              (json{{"version", 1},
                    {"deliveryId", "test_a_" + std::to_string(kNow)},
                    {"event", "test"},
                    {"occurredAt", kNow},
                    {"dateTime", repository_.dateTime("rig-1")},
                    {"rig", {{"id", "rig-1"}, {"name", "Main"}}}}));
    // One millisecond short of the spacing of 10000 ms. The refusal does not restart the wait, as
    // the loop below is accepted from kNow + 10000 on.
    EXPECT_EQ(worker_.test("rig-1", "a", kNow + 9999)["message"], "Wait a few seconds before sending another test.");
    // The id is the same but the rig differs, so the spacing must be kept by rig and id together.
    EXPECT_EQ(worker_.test("rig-2", "a", kNow + 9999)["accepted"], true);  // another rig's destination

    const std::string notAccepted =
        "The webhook receiver did not accept the test. Check the connection and settings, then try again.";
    struct Case {
        WebhookResult result;
        std::string message;
    };
    // 503, 429 and no reply share one text, while a rejection and a protected address have their
    // own, since those need a change of the settings.
    const Case cases[] = {
        {{404, false}, "The webhook receiver rejected this notification. Check the destination settings before retrying."},
        {{503, false}, notAccepted},
        {{0, false}, notAccepted},
        {{429, false}, notAccepted},
        {{0, true}, "This destination resolves to a protected address. Choose a reachable webhook receiver."},
    };
    // Steps of exactly one spacing, so each test is allowed as early as possible.
    std::int64_t at = kNow + 10000;
    for (const Case& c : cases) {
        sender_.answer("a", c.result);
        // Uses the helper because a test without a reply answers only when the manual clock has
        // moved on far enough.
        EXPECT_EQ(testAnswered(worker_, "rig-1", "a", at), (json{{"accepted", false}, {"message", c.message}}))
            << c.result.status;
        at += 10000;
    }
    EXPECT_EQ(outbox("rig-1", "t1", "webhook:b").attempts, 1);  // tests write nothing to the outbox
}

// A pass has to pick the oldest row of each destination. Taking the oldest rows overall would fill
// it with the backlog and starve the other destination.
TEST_F(WebhookWorkerTest, OneDestinationsBacklogDelaysNoOtherDestination) {
    destination("busy");
    destination("other");
    queueFor("busy", "b0", 1);
    // A thousand more due rows of one destination, older than the other destination's row.
    sql("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<1000) "
        "INSERT INTO alert_outbox (rigId, transition_id, destination_id, created_at, document) "
        "SELECT 'rig-1', 'b' || x, 'webhook:busy', 1 + x, o.document FROM n JOIN alert_outbox o ON o.transition_id='b0'");
    // Newer than the whole backlog, which was created at 1 to 1001, so it would come last if rows
    // were simply taken by age.
    queueFor("other", "o1", 5000);
    worker_.tick("rig-1", kNow);
    EXPECT_EQ(outbox("rig-1", "o1", "webhook:other").status, "sent");
    EXPECT_EQ(outbox("rig-1", "b0", "webhook:busy").status, "sent");
    EXPECT_EQ(outbox("rig-1", "b1", "webhook:busy").status, "pending");
}

// Due times and the last test time are stored as wall-clock values. After the clock is set back
// they lie far in the future, and the worker has to pull them in.
TEST_F(WebhookWorkerTest, AWallClockSetBackHoldsNeitherRetriesNorTests) {
    constexpr std::int64_t kHourMs = 3600000;
    destination("a");
    queueFor("a", "t1", 1);
    sender_.answer("a", WebhookResult{503, false});
    worker_.tick("rig-1", kNow);
    ASSERT_EQ(outbox("rig-1", "t1", "webhook:a").nextAttemptAt, kNow + 30000);
    // One hour back: the retry still waits its own 30 s, no more.
    sender_.answer("a", WebhookResult{200, false});
    // 3595000 ms before kNow. Left alone, the retry due at kNow + 30000 would be 3625000 ms away,
    // about an hour instead of 30 s.
    const std::int64_t back = kNow - kHourMs + 5000;
    // This pass sees a time before that of the previous pass. It moves the retry to a full 30 s
    // from now and sends nothing yet.
    worker_.tick("rig-1", back);
    EXPECT_EQ(outbox("rig-1", "t1", "webhook:a").status, "pending");
    EXPECT_EQ(outbox("rig-1", "t1", "webhook:a").nextAttemptAt, back + 30000);
    worker_.tick("rig-1", back + 30000);
    EXPECT_EQ(outbox("rig-1", "t1", "webhook:a").status, "sent");

    // A test made before the step refuses the next one for one spacing at most.
    EXPECT_EQ(worker_.test("rig-1", "a", kNow)["accepted"], true);
    // Still refused, as the time since the last test cannot be known after the step. The wait then
    // counts from here, so the next line is accepted one interval later although that is still
    // well before kNow.
    EXPECT_EQ(worker_.test("rig-1", "a", kNow - kHourMs)["message"], "Wait a few seconds before sending another test.");
    EXPECT_EQ(worker_.test("rig-1", "a", kNow - kHourMs + ks::alerts::kWebhookTestIntervalMs)["accepted"], true);
}

// The wall clock set back while the server was stopped: the first pass of the next start knows no step,
// but a row created after its time shows one, and no retry stays more than the longest back-off ahead.
TEST_F(WebhookWorkerTest, AWallClockSetBackWhileStoppedHoldsNoRetry) {
    constexpr std::int64_t kDayMs = 86400000;
    destination("a");
    destination("b");
    // Created at kNow, a day after the time of the restarted worker's first pass. That is the sign
    // of the step for this row.
    queueFor("a", "t1", kNow);
    sender_.answer("a", WebhookResult{503, false});
    worker_.tick("rig-1", kNow);
    ASSERT_EQ(outbox("rig-1", "t1", "webhook:a").nextAttemptAt, kNow + 30000);
    // Created at 1, so its age shows no step. It is queued after the pass above, so it has not
    // been sent yet.
    queueFor("b", "t2", 1);
    sql("UPDATE alert_outbox SET next_attempt_at=" + std::to_string(kNow + kDayMs) + " WHERE transition_id='t2'");

    const std::int64_t back = kNow - kDayMs;
    // Shares the outbox and the store with the first worker but has no memory of its passes, as
    // after a restart.
    WebhookWorker restarted(repository_, webhooks_,
                            [this](const WebhookDestination& d, const json& p, std::int64_t n) { return sender_(d, p, n); });
    restarted.tick("rig-1", back);
    // The row from the future gets its own back-off of 30 s again. The row of b is merely limited
    // to the longest back-off, one hour, instead of the two days that its stored time would mean.
    EXPECT_EQ(outbox("rig-1", "t1", "webhook:a").nextAttemptAt, back + 30000);
    EXPECT_EQ(outbox("rig-1", "t2", "webhook:b").nextAttemptAt, back + 3600000);
    sender_.answer("a", WebhookResult{200, false});
    restarted.tick("rig-1", back + 30000);
    EXPECT_EQ(outbox("rig-1", "t1", "webhook:a").status, "sent");
}

// The time a failed test takes would tell a closed port from a filtered or silent one. The answer
// must therefore come at the same moment after the start, whatever the cause.
TEST_F(WebhookWorkerTest, ATestWithoutAReplyTellsNothingByItsTime) {
    destination("a");
    const std::string notAccepted =
        "The webhook receiver did not accept the test. Check the connection and settings, then try again.";
    // How long each send takes before it ends without a reply: a closed port answers at once, a filtered
    // one lets the connect run out, a silent listener the read, a trickling one the whole request.
    const struct {
        const char* cause;
        std::chrono::milliseconds takes;
    } cases[] = {
        {"refused", std::chrono::milliseconds(0)},
        {"filtered", std::chrono::milliseconds(ks::alerts::kWebhookConnectMs)},
        {"silent", std::chrono::milliseconds(ks::alerts::kWebhookIoMs)},
        {"trickling", std::chrono::milliseconds(ks::alerts::kWebhookRequestMs)},
    };
    // Each round builds its own worker, so the spacing between tests does not refuse the later
    // rounds, which use the same time.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        std::atomic<bool> sent{false};
        WebhookWorker worker(repository_, webhooks_, [&](const WebhookDestination&, const json&, std::int64_t) {
            // Stands for the time the send takes. The clock moves before sent is set: the other
            // way round, this step could land after the test has put the clock just before the
            // answer time and push it past.
            clock_.advance(c.takes);
            sent = true;
            return WebhookResult{0, false};
        });
        // Read before the test starts, as the answer time is counted from there.
        const std::int64_t startedUs = clock_.getMonotonicTimeInMicroseconds();
        std::future<json> answer = std::async(std::launch::async, [&] { return worker.test("rig-1", "a", kNow); });
        ASSERT_TRUE(korvtest::eventually([&] { return sent.load(); }));
        const std::int64_t answerUs = startedUs + ks::alerts::kWebhookTestNoReplyMs * 1000;
        // One millisecond before the answer is due. The wait of 200 ms below is real time and
        // shows that the test is still holding its answer back.
        clock_.setMonotonicTimeInMicroseconds(answerUs - 1000);
        EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        // Reaching the exact time must be enough; get would block if the worker waited any longer.
        clock_.setMonotonicTimeInMicroseconds(answerUs);
        EXPECT_EQ(answer.get(), (json{{"accepted", false}, {"message", notAccepted}}));
    }
}

} // namespace
