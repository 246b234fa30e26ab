#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "AlertTestSupport.h"
#include "alerts/AlertRepository.h"
#include "db/Rideduvez.h"
#include "db/StoreTestSupport.h"

namespace {

using nlohmann::json;

// A monitor-like writer, two worker-like threads freezing and updating (one per destination kind, as in
// the service: the freeze is a compare-and-set against other writers of the row, not a lock between two
// workers of one kind), a thread listing and retrying and one starting and ending maintenance, all at once
// on one store: nothing deadlocks, and no row is handed over twice for the same attempt. The retrier and
// the maintenance thread take one turn per incident the monitor records (they wait for its progress
// rather than spin): on a busy two-core machine, spinning writers would starve the monitor for minutes
// under a sanitizer while adding no interleaving that one turn per step does not.
TEST(AlertRepositoryConcurrency, WritersWorkersRetriesAndMaintenance) {
    dbtest::StoreRoot root;
    std::unique_ptr<Rideduvez> store = root.open();
    {
        StoreLock lock = store->lock();
        store->database().exec("INSERT INTO rigs (id, name) VALUES ('rig-1', 'Main')");
    }
    ks::alerts::AlertRepository repository(*store);
    ASSERT_TRUE(repository.putRule("rig-1", "rule", alerttest::offlineRule(), 0, 0));

    constexpr int kIncidents = 60;
    std::atomic<bool> writing{true};
    std::atomic<int> progress{0};  // incidents recorded; raised once more when the monitor is done
    std::mutex ownedMutex;
    std::map<std::tuple<std::string, std::string, std::int64_t>, int> owned;  // (transition, destination, attempts)

    std::thread monitor([&] {
        const std::vector<ks::alerts::DeliveryIntent> intents = {{"webhook:w", json{{"payload", json::object()}}},
                                                                 {"email:u", json{{"notification", json::object()}}}};
        for (int i = 0; i < kIncidents; ++i) {
            const std::string id = std::to_string(i);
            repository.recordTransition("rig-1", "o" + id, "i" + id, "rule", "opened", {{"active", true}}, 10 + i, intents);
            repository.recordTransition("rig-1", "r" + id, "i" + id, "rule", "resolved", {{"active", false}}, 20 + i, intents);
            progress.fetch_add(1);
            progress.notify_all();
        }
        writing = false;
        progress.fetch_add(1);
        progress.notify_all();
    });
    // One turn of `body` for each step of the monitor, until it is done.
    const auto perStep = [&](const auto& body) {
        int seen = 0;
        while (writing) {
            body();
            progress.wait(seen);
            seen = progress.load();
        }
    };
    // As in the service: one worker per destination kind, so a row has one worker that may freeze it.
    const auto worker = [&](int seed, const std::string& kind) {
        int pass = 0;
        while (writing || pass < 20) {
            ++pass;
            for (json handle : repository.pendingDeliveries("rig-1", 1000000, 20)) {
                if (!handle["destinationId"].get<std::string>().starts_with(kind)) continue;
                json document = handle["document"];
                if (!repository.freezeDelivery("rig-1", handle, document))
                    continue;
                {
                    const std::lock_guard guard(ownedMutex);
                    ++owned[{handle["transitionId"], handle["destinationId"], handle["attempts"].get<std::int64_t>()}];
                }
                // "pending" again (attempts + 1) or "sent": attempts only grow, so (row, attempts) names one hand-over.
                repository.updateDelivery("rig-1", handle, (pass + seed) % 3 == 0 ? "pending" : "sent", 0, document);
            }
        }
    };
    std::thread first(worker, 0, "webhook:");
    std::thread second(worker, 1, "email:");
    std::thread retrier([&] {
        perStep([&] {
            for (const json& row : repository.webhookDeliveries("rig-1"))
                if (row["status"] == "failed")
                    repository.retryWebhook("rig-1", row["id"], row["destinationId"]);
            for (const json& row : repository.deliveryStatus("rig-1", 100))
                if (row["status"] == "failed")
                    repository.retryDelivery("rig-1", row["id"], "u");
        });
    });
    std::thread maintenance([&] {
        std::int64_t now = 1;
        perStep([&] {
            repository.setMaintenance("rig-1", 1, now, "u");
            repository.setMaintenance("rig-1", 0, now + 1, "u");
            now += 10;
        });
    });
    for (std::thread* thread : {&monitor, &first, &second, &retrier, &maintenance})
        thread->join();

    for (const auto& [key, count] : owned)
        EXPECT_EQ(count, 1) << std::get<0>(key) << " " << std::get<1>(key) << " at attempt " << std::get<2>(key);
    EXPECT_EQ(repository.history("rig-1", 0, 500).size(), 2u * kIncidents);
    EXPECT_EQ(repository.activeIncidents("rig-1"), json::array());
}

} // namespace
