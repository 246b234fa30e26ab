/*
 * Runs webhook delivery with real threads. In the first test, delivery passes, test sends and
 * store edits overlap on one worker and one store, with a counting function in place of the
 * network, and the outbox is read once the threads have ended. In the second, 32 host lookups wait
 * on a local UDP socket that takes their queries and sends nothing back, until one shared flag
 * stops them. Neither test needs an outside network.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "DeliveryTestSupport.h"
#include "alerts/WebhookSend.h"
#include "alerts/WebhookStore.h"
#include "alerts/WebhookWorker.h"
#include "support/Eventually.h"

namespace {

using nlohmann::json;
using ks::alerts::WebhookDestination;
using ks::alerts::WebhookResult;
using ks::alerts::WebhookStore;
using ks::alerts::WebhookWorker;

constexpr std::int64_t kRaceNow = 1714566600000;

class WebhookDeliveryRace : public alerttest::DeliveryStoreFixture {
protected:
    WebhookDeliveryRace()
        : webhooks_(repository_, privateFolder(), keyFolder()),
          worker_(repository_, webhooks_, [this](const WebhookDestination&, const json&, std::int64_t) {
              sends_.fetch_add(1);
              // Makes each send last a little, so that the other threads get time to run in the
              // middle of a pass.
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
              return WebhookResult{200, false};
          }) {}

    // Members are built in this order and destroyed in reverse. The counter and the store
    // therefore exist before the worker that uses them and outlive it.
    std::atomic<int> sends_{0};
    WebhookStore webhooks_;
    WebhookWorker worker_;
};

TEST_F(WebhookDeliveryRace, PassesRaceTestsSavesRemovesAndPrunes) {
    // Queues 32 destinations with 2 targets each, 64 rows in all, before any thread starts.
    for (int i = 0; i < 32; ++i) {
        const std::string id = "d" + std::to_string(i);
        ASSERT_TRUE(webhooks_.save("rig-1", id, alerttest::webhookBody()));
        for (int t = 0; t < 2; ++t) {
            const auto intents = worker_.intents("rig-1", json::array({{{"id", id}}}), "rule", "inc",
                                                 "t" + std::to_string(t), "opened", json{{"active", true}}, kRaceNow);
            // ASSERT stops the test here, because the next statement reads the first intent.
            ASSERT_EQ(intents.size(), 1u);
            queue("rig-1", "t" + std::to_string(t), intents[0].destinationId, t, intents[0].document);
        }
    }
    std::atomic<bool> passesDone{false};
    std::thread passes([&] {
        for (int i = 0; i < 4; ++i)
            worker_.tick("rig-1", kRaceNow);
        // Ends the loop of the test thread, so test sends go on for as long as the passes run.
        passesDone = true;
    });
    std::thread tests([&] {
        // Moves forward by 10000 on each round, so no two test sends carry the same time.
        std::int64_t at = kRaceNow;
        while (!passesDone) {
            const json answer = worker_.test("rig-1", "d0", at);
            EXPECT_TRUE(answer.contains("accepted"));
            at += 10000;
        }
    });
    std::thread edits([&] {
        // A save has to name the revision it replaces: the first passes 0, the next 1, and after
        // 20 saves the removal passes 20. A lost or doubled write would make one of these calls
        // fail.
        std::int64_t revision = 0;
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(webhooks_.save("rig-2", "other", alerttest::webhookBody(revision)));
            ++revision;
            webhooks_.prune();
        }
        EXPECT_TRUE(webhooks_.remove("rig-2", "other", revision));
    });
    passes.join();
    tests.join();
    edits.join();
    // Every row went out exactly once, whatever ran beside the passes.
    for (int i = 0; i < 32; ++i)
        for (int t = 0; t < 2; ++t)
            EXPECT_EQ(outbox("rig-1", "t" + std::to_string(t), "webhook:d" + std::to_string(i)).status, "sent");
    // The 64 rows need one send each, and the test sends may add to the count, so there is only a
    // lower bound.
    EXPECT_GE(sends_.load(), 64);
}

// Thirty-two lookups at once, each on its own resolver channel, asking a local server that never answers;
// the stop check ends them all.
TEST(WebhookResolverRace, ParallelLookupsStopTogether) {
    const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the system picks a free one, and getsockname then reads it back
    // for the resolver setting.
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
    ks::alerts::setWebhookResolverServersForTesting("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));

    std::atomic<bool> stop{false};
    std::atomic<int> emptyAnswers{0};
    std::vector<std::thread> lookups;
    // The index is captured by value because the loop changes it while the threads run; the rest
    // are references to locals that live until the joins.
    for (int i = 0; i < 32; ++i)
        lookups.emplace_back([&, i] {
            const auto addresses =
                ks::alerts::resolveWebhookHost("host-" + std::to_string(i) + ".invalid", [&] { return stop.load(); });
            if (addresses.empty())
                emptyAnswers.fetch_add(1);
        });
    int queries = 0;
    // Empties the socket without blocking: recv gives -1 when nothing waits. A lookup may send its
    // query more than once, hence at least 32 packets.
    EXPECT_TRUE(korvtest::eventually([&] {
        char packet[512];
        while (::recv(server, packet, sizeof packet, MSG_DONTWAIT) > 0)
            ++queries;
        return queries >= 32;
    }));
    // Set only after the queries were seen, so that lookups are stopped while they wait and not
    // before they have asked.
    stop = true;
    for (auto& lookup : lookups)
        lookup.join();
    // Comes after the joins, so the resolver setting and the socket stay in place while a lookup
    // may still use them.
    ks::alerts::setWebhookResolverServersForTesting("");
    ::close(server);
    EXPECT_EQ(emptyAnswers.load(), 32);
}

} // namespace
