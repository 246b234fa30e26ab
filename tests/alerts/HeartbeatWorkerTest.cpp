/*
 * Drives a heartbeat worker with explicit times and checks when it sends, what the payload says
 * and which status it reports afterwards. A test enables a heartbeat to a saved webhook
 * destination, calls tick() and reads the scripted sender's calls or the worker's status. A pass
 * covers the rigs with an enabled heartbeat, not only the open one named in the call. Due times,
 * wall-clock stamps, changed destinations, maintenance and parallel sending are covered in turn.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "DeliveryTestSupport.h"
#include "alerts/HeartbeatWorker.h"
#include "alerts/WebhookStore.h"

namespace {

using nlohmann::json;
using ks::alerts::HeartbeatWorker;
using ks::alerts::WebhookDestination;
using ks::alerts::WebhookResult;

constexpr std::int64_t kBeatAt = 1714566600000;

// The worker takes the webhook store and a lambda that uses sender_, so both are declared before
// it and outlive it.
class HeartbeatWorkerTest : public alerttest::DeliveryStoreFixture {
protected:
    HeartbeatWorkerTest()
        : webhooks_(repository_, privateFolder(), keyFolder()),
          worker_(repository_, webhooks_,
                  [this](const WebhookDestination& d, const json& p, std::int64_t n) { return sender_(d, p, n); }) {}

    // An enabled heartbeat of `rig` to a new destination "hb" (at its current revision).
    void enable(const std::string& rig = "rig-1", std::int64_t interval = 60) {
        ASSERT_TRUE(webhooks_.save(rig, "hb", alerttest::webhookBody()));
        // The heartbeat stores the destination's revision as it is now. A later edit raises a
        // mismatch, which AnEditedDestinationGetsNothing depends on, so a test that changes the
        // settings has to read the revision again.
        repository_.setHeartbeat(rig, {{"enabled", true},
                                       {"intervalSeconds", interval},
                                       {"destinationId", "hb"},
                                       {"destinationRevision", webhooks_.get(rig, "hb")->revision}});
    }
    // Counts the sends since the fixture was built, so the expected numbers within a test add up.
    std::size_t sends() { return sender_.calls().size(); }

    alerttest::ScriptedSender sender_;
    ks::alerts::WebhookStore webhooks_;
    HeartbeatWorker worker_;
};

// With nothing sent before, the first pass sends at once. The interval then runs from that send:
// 59999 ms later is too early and 60000 is due.
TEST_F(HeartbeatWorkerTest, SendsAtOnceThenAtEachDueTime) {
    enable();
    EXPECT_EQ(worker_.status("rig-1").at("message"), ks::alerts::kHeartbeatNoneSent);
    worker_.tick("rig-1", "install-7", true, kBeatAt);
    ASSERT_EQ(sends(), 1u);
    const json payload = sender_.calls().front().payload;
    EXPECT_EQ(payload.at("version"), 1);
    EXPECT_EQ(payload.at("event"), "heartbeat");
    EXPECT_EQ(payload.at("deliveryId"), "heartbeat_rig-1_" + std::to_string(kBeatAt));
    EXPECT_EQ(payload.at("occurredAt"), kBeatAt);
    EXPECT_EQ(payload.at("installId"), "install-7");
    EXPECT_EQ(payload.at("rig"), json({{"id", "rig-1"}, {"name", "Main"}}));
    EXPECT_TRUE(payload.at("dateTime").is_object());
    EXPECT_EQ(payload.at("monitoring").at("status"), "active");
    EXPECT_EQ(payload.at("monitoring").at("notificationsMuted"), false);
    EXPECT_EQ(worker_.status("rig-1"),
              json({{"accepted", true}, {"lastAttemptAt", kBeatAt}, {"message", ks::alerts::kHeartbeatAccepted}}));

    worker_.tick("rig-1", "install-7", true, kBeatAt + 59999);
    EXPECT_EQ(sends(), 1u);
    worker_.tick("rig-1", "install-7", true, kBeatAt + 60000);
    ASSERT_EQ(sends(), 2u);
    // The id contains the rig and the time of sending, so two heartbeats of one rig differ.
    EXPECT_NE(sender_.calls()[1].payload.at("deliveryId"), payload.at("deliveryId"));

    // A changed setting sends at once and restarts the interval.
    repository_.setHeartbeat("rig-1", {{"enabled", true},
                                       {"intervalSeconds", 120},
                                       {"destinationId", "hb"},
                                       {"destinationRevision", webhooks_.get("rig-1", "hb")->revision}});
    // Only one millisecond after the last send, so the new settings alone can be the cause.
    worker_.tick("rig-1", "install-7", true, kBeatAt + 60001);
    EXPECT_EQ(sends(), 3u);

    // Disabled: the next pass forgets the rig.
    repository_.setHeartbeat("rig-1", {{"enabled", false}, {"intervalSeconds", 60}, {"destinationId", "hb"}});
    worker_.tick("rig-1", "install-7", true, kBeatAt + 60002);
    EXPECT_EQ(worker_.status("rig-1"), json({{"message", ks::alerts::kHeartbeatNoneSent}}));
}

// Only rig-1 is named as open. With the health flag false it is "unavailable", and rig-2, which is
// not open, is "inactive" whatever the flag says.
TEST_F(HeartbeatWorkerTest, MonitoringStatusByOpenRigAndHealth) {
    enable("rig-1");
    enable("rig-2");
    worker_.tick("rig-1", "i", false, kBeatAt);
    std::map<std::string, std::string> statuses;
    // Collected by rig id because rigs send in parallel and the order of the calls is not fixed.
    for (const auto& call : sender_.calls())
        statuses[call.payload.at("rig").at("id")] = call.payload.at("monitoring").at("status");
    EXPECT_EQ(statuses, (std::map<std::string, std::string>{{"rig-1", "unavailable"}, {"rig-2", "inactive"}}));
}

// Of the listed answers only 200 and 204 count as accepted. A redirect such as 301 does not, nor
// does status 0.
TEST_F(HeartbeatWorkerTest, ReceiverStatusDecidesAcceptance) {
    enable();
    const struct {
        int status;
        bool accepted;
    } cases[] = {{204, true}, {200, true}, {301, false}, {404, false}, {500, false}, {0, false}};
    std::int64_t at = kBeatAt;
    for (const auto& c : cases) {
        sender_.answer("hb", WebhookResult{c.status, false});
        // Moves on by one full interval, so the heartbeat is due again for the next answer.
        at += 60000;
        worker_.tick("", "i", false, at);
        const json status = worker_.status("rig-1");
        EXPECT_EQ(status.at("accepted"), c.accepted) << c.status;
        EXPECT_EQ(status.at("lastAttemptAt"), at);
        EXPECT_EQ(status.at("message"), c.accepted ? ks::alerts::kHeartbeatAccepted : ks::alerts::kHeartbeatNotAccepted)
            << c.status;
    }
    // An exception from the sender must end in the ordinary "not accepted" status and not escape
    // from tick().
    sender_.raise("hb");
    worker_.tick("", "i", false, at + 60000);
    EXPECT_EQ(worker_.status("rig-1").at("message"), ks::alerts::kHeartbeatNotAccepted);
}

TEST_F(HeartbeatWorkerTest, AnEditedDestinationGetsNothing) {
    enable();
    // The current revision is passed along because this save changes an existing destination,
    // unlike the one in enable().
    json body = alerttest::webhookBody(webhooks_.get("rig-1", "hb")->revision);
    body["name"] = "Renamed";
    ASSERT_TRUE(webhooks_.save("rig-1", "hb", body));
    // The heartbeat still holds the old revision, so nothing goes out. The pass is nevertheless
    // recorded as an attempt, which lets the status explain the reason.
    worker_.tick("rig-1", "i", true, kBeatAt);
    EXPECT_EQ(sends(), 0u);
    EXPECT_EQ(worker_.status("rig-1"), json({{"accepted", false},
                                             {"lastAttemptAt", kBeatAt},
                                             {"message", ks::alerts::kHeartbeatDestinationChanged}}));
}

TEST_F(HeartbeatWorkerTest, MutedUntilTheMaintenanceEnds) {
    enable();
    repository_.setMaintenance("rig-1", 1, kBeatAt, "user-1");
    // Read back from the repository, so the test does not depend on how the length of the
    // maintenance is counted.
    const std::int64_t until = repository_.maintenance("rig-1").at("until").get<std::int64_t>();
    // The last millisecond of the maintenance. Heartbeats go on while notifications are muted;
    // only the flag in the payload changes.
    worker_.tick("", "i", true, until - 1);
    worker_.tick("", "i", true, until - 1 + 60000 * 2);  // not muted any more, but due again
    ASSERT_EQ(sends(), 2u);
    EXPECT_EQ(sender_.calls()[0].payload.at("monitoring").at("notificationsMuted"), true);
    EXPECT_EQ(sender_.calls()[1].payload.at("monitoring").at("notificationsMuted"), false);

    // Exactly at "until" the rig is no longer muted.
    repository_.setHeartbeat("rig-1", {{"enabled", true},
                                       {"intervalSeconds", 90},
                                       {"destinationId", "hb"},
                                       {"destinationRevision", webhooks_.get("rig-1", "hb")->revision}});
    repository_.setMaintenance("rig-1", 1, kBeatAt + 10 * 60000, "user-1");
    const std::int64_t later = repository_.maintenance("rig-1").at("until").get<std::int64_t>();
    // The end is exclusive: a rig is muted while the time is below "until", and at that value it
    // is not.
    worker_.tick("", "i", true, later);
    ASSERT_EQ(sends(), 3u);
    EXPECT_EQ(sender_.calls()[2].payload.at("monitoring").at("notificationsMuted"), false);
}

// The sender holds its calls until released, so awaitInFlight(32) can be satisfied only if all 32
// sends overlap. A worker sending one after another, or with fewer threads, would block here.
TEST_F(HeartbeatWorkerTest, EveryRigOfAPassSendsInParallel) {
    // Starts at 3 because rig-1 and rig-2 are already in the store.
    for (int i = 3; i <= 32; ++i)
        sql("INSERT INTO rigs (id, name) VALUES ('rig-" + std::to_string(i) + "', 'R" + std::to_string(i) + "')");
    for (int i = 1; i <= 32; ++i)
        enable("rig-" + std::to_string(i));
    sender_.hold();
    // The pass needs its own thread: its sends are held, and this thread has to release them.
    std::thread pass([&] { worker_.tick("", "i", true, kBeatAt); });
    sender_.awaitInFlight(32);
    sender_.release();
    pass.join();
    EXPECT_EQ(sends(), 32u);
    EXPECT_EQ(sender_.maxInFlight(), 32);
}

// The next heartbeat was due at kBeatAt + 60000, which is 61 minutes away once the clock has gone
// back an hour. The first pass after the jump sends nothing but counts the interval from the new
// time, so the second one sends.
TEST_F(HeartbeatWorkerTest, AWallClockSetBackDelaysTheNextHeartbeatByOneIntervalAtMost) {
    enable("rig-1", 60);
    worker_.tick("rig-1", "install-7", true, kBeatAt);
    ASSERT_EQ(sends(), 1u);
    const std::int64_t back = kBeatAt - 3600000;  // one hour back
    worker_.tick("rig-1", "install-7", true, back);
    EXPECT_EQ(sends(), 1u);
    worker_.tick("rig-1", "install-7", true, back + 60000);
    EXPECT_EQ(sends(), 2u);
}

TEST_F(HeartbeatWorkerTest, DueTimesFollowTheScheduleReadingAndStampsTheWallClock) {
    // The schedule reading stands still for an hour of wall-clock time (a paused venue): nothing more is
    // due; a heartbeat sent afterwards carries the true time.
    enable("rig-1", 60);
    worker_.tick("rig-1", "install-7", true, kBeatAt, 1000);
    ASSERT_EQ(sends(), 1u);
    // The fifth argument is the schedule reading. The wall clock is an hour on, but the reading
    // has moved only 59999 ms, so nothing is due. One more millisecond makes it 60000.
    worker_.tick("rig-1", "install-7", true, kBeatAt + 3600000, 1000 + 59999);
    EXPECT_EQ(sends(), 1u);
    worker_.tick("rig-1", "install-7", true, kBeatAt + 3600001, 1000 + 60000);
    ASSERT_EQ(sends(), 2u);
    EXPECT_EQ(sender_.calls()[1].payload.at("occurredAt"), kBeatAt + 3600001);
}

// Status 0 alone gives the general "not accepted" message. The second field of the result selects
// this more specific one.
TEST_F(HeartbeatWorkerTest, AProtectedAddressIsNamed) {
    enable();
    sender_.answer("hb", WebhookResult{0, true});
    worker_.tick("rig-1", "install-7", true, kBeatAt);
    EXPECT_EQ(worker_.status("rig-1").at("message"),
              "This destination resolves to a protected address. Choose a reachable webhook receiver.");
    EXPECT_EQ(worker_.status("rig-1").at("accepted"), false);
}

} // namespace
