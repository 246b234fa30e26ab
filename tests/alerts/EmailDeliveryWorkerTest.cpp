/*
 * Runs an e-mail delivery worker against outbox rows in the fixture's store and a scripted web
 * service, and checks what it sends and what it writes back. A test queues rows, scripts replies,
 * calls tick() with an explicit time and then reads the row's status, next attempt and document.
 * No test sleeps: time moves only through the arguments, so the order of the ticks and their
 * values form the scenario. Replies are used up in the order they were scripted, so a leftover
 * reply would answer the wrong request. Direct test e-mails go through the same service but leave
 * the outbox rows alone.
 */
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "DeliveryTestSupport.h"
#include "alerts/EmailCredentialStore.h"
#include "alerts/EmailDeliveryWorker.h"

namespace {

using nlohmann::json;
using alerttest::OutboxRow;
using ks::alerts::EmailCredentialStore;
using ks::alerts::EmailDeliveryResponse;
using ks::alerts::EmailDeliveryWorker;

constexpr std::int64_t kEmailNow = 1714566600000;
const std::string kEmailToken = "ksalert.AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";
// Shared by the table rows for 429, 500 and no reply: the sender gets one text for all of these
// while retries go on.
constexpr const char* kServiceBusy = "The email service is busy or unreachable. KorvSet will try again automatically.";

// The e-mail web service of the tests: answers from a script (an empty script: no reply), records requests,
// and can hold one until released.
class ScriptedEmailService {
public:
    // Records the request before it waits, so a test can inspect a request that is still held. The
    // wait gives up the mutex, which lets release() and requests() run meanwhile. With an empty
    // script it throws after recording, so a failed exchange still counts in requests().
    EmailDeliveryResponse operator()(bool accepted, const std::string& token, const json& notification) {
        std::unique_lock lock(mutex_);
        requests_.push_back({accepted, token, notification});
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holding_; });
        if (script_.empty())
            throw std::runtime_error("no reply");
        EmailDeliveryResponse response = script_.front();
        script_.pop_front();
        return response;
    }
    struct Request {
        bool accepted;
        std::string token;
        json notification;
    };
    // Appends one answer. Without a body the JSON is null, which is how the tests model a bare
    // status such as 503.
    void reply(std::int32_t status, const json& body = nullptr) {
        std::lock_guard lock(mutex_);
        script_.push_back({status, body});
    }
    // Call this before the pass starts. It also clears entered_, because an earlier request would
    // otherwise make awaitEntered() return at once.
    void hold() {
        std::lock_guard lock(mutex_);
        holding_ = true;
        entered_ = false;
    }
    // Blocks until a request has reached the service since the last hold(). It has no timeout, so
    // a pass that sends nothing would hang the test here.
    void awaitEntered() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return entered_; });
    }
    // Clears the flag under the mutex before notifying, so a request that is about to wait cannot
    // miss the change.
    void release() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }
    // Returns a copy made under the mutex, so the caller can index it while another thread is
    // still adding requests. A reference into the vector could dangle when it grows.
    std::vector<Request> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<EmailDeliveryResponse> script_;
    std::vector<Request> requests_;
    bool holding_ = false;
    bool entered_ = false;
};

class EmailDeliveryWorkerTest : public alerttest::DeliveryStoreFixture {
protected:
    // The worker reaches the service through a lambda that captures this, so both must live in the
    // same fixture object. The saved credentials belong to user-1, the default owner of the
    // helpers below, so a row for another owner tests the mismatch.
    EmailDeliveryWorkerTest()
        : credentials_(privateFolder(), keyFolder()),
          worker_(repository_, credentials_, [this](bool a, const std::string& t, const json& n) { return service_(a, t, n); }) {
        credentials_.save({kEmailToken, "user-1", "one@example.net", true});
    }

    // Builds the stored form of an e-mail row. The keys of extra are merged at the top level and
    // replace equal ones, so {"failures", 10} puts a row in the state it would have after ten
    // failed attempts.
    static json emailDocument(const std::string& deliveryId, const std::string& owner = "user-1",
                              const json& extra = json::object()) {
        json document = {{"owner", owner},
                         {"notification", {{"version", 1}, {"deliveryId", deliveryId}, {"event", "opened"}}}};
        document.update(extra);
        return document;
    }
    // Derives the destination from the document's owner, giving for example "email:user-1". row()
    // builds the same key, so the two must change together.
    void queueEmail(const std::string& transition, std::int64_t created, const json& document) {
        queue("rig-1", transition, "email:" + document.value("owner", std::string()), created, document);
    }
    OutboxRow row(const std::string& transition, const std::string& owner = "user-1") {
        return outbox("rig-1", transition, "email:" + owner);
    }

    // Members are built in this order and destroyed in reverse: the worker needs finished
    // credentials, and the service its lambda calls must outlive it.
    ScriptedEmailService service_;
    EmailCredentialStore credentials_;
    EmailDeliveryWorker worker_;
};

// Three passes send three requests, one in each. A 202 "queued" answer keeps t1 pending and sets
// it aside for 300000 ms, which lets t2 go one second later. At exactly kEmailNow + 300000 t1 is
// due again.
TEST_F(EmailDeliveryWorkerTest, SentQueuedAndFollowedOneRequestPerPass) {
    queueEmail("t1", 1, emailDocument("t1"));
    queueEmail("t2", 2, emailDocument("t2"));
    queue("rig-1", "t0", "webhook:w", 0, json::object());  // not this worker's row
    service_.reply(202, {{"deliveryId", "t1"}, {"status", "queued"}});
    worker_.tick("rig-1", kEmailNow);
    ASSERT_EQ(service_.requests().size(), 1u);
    EXPECT_FALSE(service_.requests()[0].accepted);
    EXPECT_EQ(service_.requests()[0].token, kEmailToken);
    EXPECT_EQ(service_.requests()[0].notification["deliveryId"], "t1");
    OutboxRow first = row("t1");
    EXPECT_EQ(first.status, "pending");
    EXPECT_EQ(first.nextAttemptAt, kEmailNow + 300000);
    EXPECT_EQ(first.document["accepted"], true);
    EXPECT_EQ(first.document["acceptedAt"], kEmailNow);
    EXPECT_EQ(first.document["failures"], 0);
    EXPECT_EQ(first.document["message"], "Queued by the email service; waiting for the email provider.");
    // The token travels with the request but must not be stored in the outbox row.
    EXPECT_EQ(first.document.dump().find(kEmailToken), std::string::npos);

    service_.reply(200, {{"deliveryId", "t2"}, {"status", "sent"}});
    worker_.tick("rig-1", kEmailNow + 1000);  // t1 is not due: t2 goes
    EXPECT_EQ(row("t2").status, "sent");
    EXPECT_EQ(row("t2").document["message"],
              "Sent to the email provider. This does not confirm arrival in your inbox.");

    service_.reply(200, {{"deliveryId", "t1"}, {"status", "sent"}});
    worker_.tick("rig-1", kEmailNow + 300000);
    ASSERT_EQ(service_.requests().size(), 3u);
    EXPECT_TRUE(service_.requests()[2].accepted);  // an accepted e-mail is queried, not posted again
    EXPECT_EQ(row("t1").status, "sent");
}

// The 1000 webhook rows have creation times 1 to 1000 and the e-mail has 5000. A worker that read
// a limited batch of the oldest rows and filtered afterwards could miss the e-mail, yet a single
// pass must send it.
TEST_F(EmailDeliveryWorkerTest, AWebhookBacklogDelaysNoEmail) {
    sql("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<1000) "
        "INSERT INTO alert_outbox (rigId, transition_id, destination_id, created_at, document) "
        "SELECT 'rig-1', 'w' || x, 'webhook:busy', x, '{}' FROM n");
    queueEmail("t1", 5000, emailDocument("t1"));
    service_.reply(200, {{"deliveryId", "t1"}, {"status", "sent"}});
    worker_.tick("rig-1", kEmailNow);
    EXPECT_EQ(row("t1").status, "sent");
}

// Retry times and the one-minute limit are compared with a clock that can jump backwards. Without
// a correction, an hour's jump would hold the retry for about an hour more.
TEST_F(EmailDeliveryWorkerTest, AWallClockSetBackHoldsNeitherRetriesNorTests) {
    constexpr std::int64_t kHourMs = 3600000;
    queueEmail("t1", 1, emailDocument("t1"));
    service_.reply(503);
    worker_.tick("rig-1", kEmailNow);
    ASSERT_EQ(row("t1").nextAttemptAt, kEmailNow + 30000);
    service_.reply(200, {{"deliveryId", "t1"}, {"status", "sent"}});
    // The pass at this time only moves the retry to back + 30000. The reply scripted above stays
    // unused until the pass at that moment, which is why one reply serves two ticks.
    const std::int64_t back = kEmailNow - kHourMs + 5000;
    worker_.tick("rig-1", back);
    EXPECT_EQ(row("t1").status, "pending");
    EXPECT_EQ(row("t1").nextAttemptAt, back + 30000);
    worker_.tick("rig-1", back + 30000);
    EXPECT_EQ(row("t1").status, "sent");

    service_.reply(200, {{"deliveryId", "test-1"}, {"status", "sent"}});
    EXPECT_EQ(worker_.test("rig-1", "user-1", "test-1", kEmailNow)["accepted"], true);
    // The clock is now an hour before the last test. This call is refused but starts the minute
    // anew from the earlier time, so test-3 is accepted 60000 ms later instead of after an hour
    // and a minute.
    EXPECT_EQ(worker_.test("rig-1", "user-1", "test-2", kEmailNow - kHourMs)["message"],
              "Wait one minute before sending another test email.");
    service_.reply(200, {{"deliveryId", "test-3"}, {"status", "sent"}});
    EXPECT_EQ(worker_.test("rig-1", "user-1", "test-3", kEmailNow - kHourMs + 60000)["accepted"], true);
}

// As for webhooks: the first pass after a start moves retries back by what the stored rows show.
TEST_F(EmailDeliveryWorkerTest, AWallClockSetBackWhileStoppedHoldsNoRetry) {
    constexpr std::int64_t kDayMs = 86400000;
    // Created at kEmailNow instead of 1, so the times stored in the row lie a day ahead of the
    // clock that the second worker sees.
    queueEmail("t1", kEmailNow, emailDocument("t1"));
    service_.reply(503);
    worker_.tick("rig-1", kEmailNow);
    ASSERT_EQ(row("t1").nextAttemptAt, kEmailNow + 30000);
    const std::int64_t back = kEmailNow - kDayMs;
    // A new worker on the same store has no memory of the earlier pass, so the jump can be
    // recognised only from the stored row. The first pass moves the retry, and the second one
    // sends.
    EmailDeliveryWorker restarted(repository_, credentials_,
                                  [this](bool a, const std::string& t, const json& n) { return service_(a, t, n); });
    service_.reply(200, {{"deliveryId", "t1"}, {"status", "sent"}});
    restarted.tick("rig-1", back);
    EXPECT_EQ(row("t1").status, "pending");
    EXPECT_EQ(row("t1").nextAttemptAt, back + 30000);
    restarted.tick("rig-1", back + 30000);
    EXPECT_EQ(row("t1").status, "sent");
}

// Table of answers and the row they must leave behind. Temporary trouble keeps the row pending and
// counts a failure, while a final refusal fails it and leaves the counter alone.
TEST_F(EmailDeliveryWorkerTest, AnswersDecideTheRow) {
    struct Case {
        std::string name;
        EmailDeliveryResponse response;
        json extra;  // of the stored document
        std::string status;
        // Distance of the next attempt from kEmailNow. It is checked for failed rows too, since
        // they also get a time.
        std::int64_t delayMs;
        std::string message;
        std::int64_t failures;  // -1: absent
    };
    // Counted failures wait 30000 ms, doubled for each one before: the first gives 30000 and the
    // fourth 30000 * 8 = 240000. The eleventh would give 30720000 and is capped at 3600000. A 429
    // waits longer: its third failure gives 900000, not 120000. The twelfth failure ends the
    // retries. In the last case the service still says "pending" 86400000 ms after acceptedAt,
    // which fails the row although its failure count is 0.
    const std::vector<Case> cases{
        {"401", {401, nullptr}, json::object(), "failed", 300000,
         "Email permission is no longer valid. Reconnect your verified account under Setup, then retry this delivery.", -1},
        {"408", {408, nullptr}, json::object(), "failed", 300000,
         "The email service could not accept this alert. Check the service configuration before retrying.", -1},
        {"429", {429, nullptr}, {{"failures", 2}}, "pending", 900000, kServiceBusy, 3},
        {"0", {0, nullptr}, json::object(), "pending", 30000, kServiceBusy, 1},
        {"500 f10", {500, nullptr}, {{"failures", 10}}, "pending", 3600000, kServiceBusy, 11},
        {"500 f11", {500, nullptr}, {{"failures", 11}}, "failed", 3600000,
         "Email could not be delivered after repeated attempts. Check the connection, then retry this delivery.", 12},
        {"no id", {202, json{{"status", "queued"}}}, json::object(), "pending", 30000,
         "The email service did not confirm this delivery. KorvSet will check again automatically.", 1},
        {"other id", {202, json{{"deliveryId", "x"}, {"status", "queued"}}}, json::object(), "pending", 30000,
         "The email service did not confirm this delivery. KorvSet will check again automatically.", 1},
        {"suppressed", {200, json{{"deliveryId", "d"}, {"status", "suppressed"}}}, json::object(), "failed", 300000,
         "The email provider has blocked messages to this address. Contact support before retrying.", -1},
        {"failed", {200, json{{"deliveryId", "d"}, {"status", "failed"}}}, json::object(), "failed", 300000,
         "The email service could not send this message. Check the service before retrying.", -1},
        {"odd status", {200, json{{"deliveryId", "d"}, {"status", "lost"}}}, {{"failures", 3}}, "pending", 240000,
         "The email service has not confirmed the delivery status. KorvSet will check again automatically.", 4},
        {"a day queued", {200, json{{"deliveryId", "d"}, {"status", "pending"}}},
         {{"accepted", true}, {"acceptedAt", kEmailNow - 86400000}}, "failed", 300000,
         "The email service has not completed this delivery after a day. Check the service, then retry.", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves one row for the pass to pick, so a case cannot be answered with the previous
        // case's row.
        sql("DELETE FROM alert_outbox");
        queueEmail("t", 1, emailDocument("d", "user-1", c.extra));
        // Status 0 stands for no answer at all: nothing is scripted and the service throws.
        if (c.response.status != 0)
            service_.reply(c.response.status, c.response.body.get());
        worker_.tick("rig-1", kEmailNow);
        const OutboxRow r = row("t");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.nextAttemptAt - kEmailNow, c.delayMs);
        EXPECT_EQ(r.document["message"], c.message);
        if (c.failures < 0)
            EXPECT_FALSE(r.document.contains("failures"));
        else
            EXPECT_EQ(r.document["failures"], c.failures);
    }
}

// The missing answer marks the row as an outage. The confirmed one 30000 ms later, exactly when
// the retry is due, clears the mark and records its own time as the end.
TEST_F(EmailDeliveryWorkerTest, OutageEndsOnAConfirmedAnswer) {
    queueEmail("t", 1, emailDocument("d"));
    worker_.tick("rig-1", kEmailNow);  // no reply
    EXPECT_EQ(row("t").document["outage"], true);
    service_.reply(200, {{"deliveryId", "d"}, {"status", "sent"}});
    worker_.tick("rig-1", kEmailNow + 30000);
    const OutboxRow r = row("t");
    EXPECT_EQ(r.status, "sent");
    EXPECT_EQ(r.document["outage"], false);
    EXPECT_EQ(r.document["outageUntil"], kEmailNow + 30000);
}

// Both refusals happen before anything is sent, so the script stays empty and requests() must too.
TEST_F(EmailDeliveryWorkerTest, AuthorizationMustMatchTheOwner) {
    queueEmail("t1", 1, emailDocument("d1", "user-2"));
    queueEmail("t2", 2, emailDocument("d2"));
    worker_.tick("rig-1", kEmailNow);
    EXPECT_TRUE(service_.requests().empty());
    const OutboxRow mismatched = row("t1", "user-2");
    EXPECT_EQ(mismatched.status, "failed");
    EXPECT_FALSE(mismatched.document.contains("dispatched"));
    EXPECT_EQ(mismatched.document["message"], "Email is not authorized for this alert\u2019s account. Reconnect that "
                                              "account under Setup, then retry this delivery.");
    EXPECT_EQ(row("t2").status, "pending");  // the pass ended with the first e-mail row

    // The first pass failed t1, so t2 is next. Its owner matches the saved credentials, but they
    // are now disabled, and that alone must fail the row.
    credentials_.disable("user-1");
    worker_.tick("rig-1", kEmailNow);
    EXPECT_EQ(row("t2").status, "failed");
    EXPECT_TRUE(service_.requests().empty());
    worker_.tick("", kEmailNow);  // nothing to do without a rig
}

// Test e-mails share the service with the queue, so a test is refused while a pass is under way.
// The refusals for being busy or not authorized must not use up the minute: the accepted test
// below runs at the same kEmailNow.
TEST_F(EmailDeliveryWorkerTest, TestsAreBusyAuthorizedOncePerMinuteAndExplained) {
    queueEmail("t1", 1, emailDocument("d1"));
    service_.hold();
    std::thread pass([&] { worker_.tick("rig-1", kEmailNow); });
    // Without this wait the test call could run before the pass has begun and would not meet a
    // busy worker.
    service_.awaitEntered();
    EXPECT_EQ(worker_.test("rig-1", "user-1", "test_1", kEmailNow)["message"],
              "KorvSet is already delivering email. Please try the test again shortly.");
    service_.release();
    pass.join();

    const json reconnect = {{"accepted", false},
                            {"message", "Reconnect email alerts to your verified account before sending a test."}};
    EXPECT_EQ(worker_.test("rig-1", "", "test_1", kEmailNow), reconnect);
    EXPECT_EQ(worker_.test("rig-1", "user-2", "test_1", kEmailNow), reconnect);

    service_.reply(202, {{"deliveryId", "test_1"}, {"status", "queued"}});
    EXPECT_EQ(worker_.test("rig-1", "user-1", "test_1", kEmailNow),
              (json{{"accepted", true},
                    {"message", "The email service queued the test. Check your inbox and spam folder shortly."}}));
    // The held request of the pass came first, so the test's request is the last one. Comparing
    // the whole object also catches added fields.
    const json sent = service_.requests().back().notification;
    EXPECT_EQ(sent, (json{{"version", 1},
                          {"deliveryId", "test_1"},
                          {"rigName", "Main"},
                          {"ruleName", "Email delivery test"},
                          {"dateTime", repository_.dateTime("rig-1")},
                          {"severity", "info"},
                          {"event", "test"},
                          {"occurredAt", "2024-05-01T12:30:00Z"},
                          {"summary", "This is a test of email notifications from KorvSet. No alert condition was "
                                      "triggered."}}));
    // One millisecond short of the minute and for another rig: the limit is shared between rigs.
    EXPECT_EQ(worker_.test("rig-2", "user-1", "test_2", kEmailNow + 59999),
              (json{{"accepted", false}, {"message", "Wait one minute before sending another test email."}}));

    struct Case {
        EmailDeliveryResponse response;
        bool accepted;
        std::string message;
    };
    const std::vector<Case> cases{
        {{200, json{{"deliveryId", "test_x"}, {"status", "sent"}}}, true,
         "The email provider accepted the test. Check your inbox and spam folder."},
        {{200, json{{"deliveryId", "test_x"}, {"status", "suppressed"}}}, false,
         "The email provider has blocked messages to this address. Contact support before retrying."},
        {{400, nullptr}, false,
         "The test email was not sent because the email service rejected the message. Update KorvSet, or contact "
         "support if this continues."},
        {{403, nullptr}, false,
         "The test email was not sent. Reconnect email alerts to your verified account, then try again."},
        {{200, json{{"deliveryId", "other"}, {"status", "sent"}}}, false,
         "The email service did not confirm the test. It may still arrive. Check your connection and email "
         "authorization before trying again."},
    };
    // Starts at the first moment a new test is allowed, and the step of 60000 keeps the later
    // cases off the limit as well. Refused answers therefore need the same spacing here as
    // accepted ones.
    std::int64_t at = kEmailNow + 60000;
    for (const Case& c : cases) {
        service_.reply(c.response.status, c.response.body.get());
        EXPECT_EQ(worker_.test("rig-1", "user-1", "test_x", at), (json{{"accepted", c.accepted}, {"message", c.message}}));
        at += 60000;
    }
    EXPECT_EQ(row("t1").attempts, 1);  // tests write nothing to the outbox
}

} // namespace
