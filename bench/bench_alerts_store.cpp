// The alert store on a real database: recording a transition with two intents, reading the due rows of a
// large outbox (every row, and one per destination), purging 500 incidents, and saving a webhook
// destination into the private database (its syncs included: run with TMPDIR on the disk under test).
#include <string>

#include <SQLiteCpp/Database.h>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "BenchStore.h"
#include "alerts/AlertRepository.h"
#include "alerts/WebhookStore.h"

namespace {

using nlohmann::json;

// Every benchmark here calls this once on its new store, before it makes a repository; all later
// rows and calls use the rig id 'rig'. The lock covers the direct use of the database and ends on
// return.
void addRig(Rideduvez& store) {
    StoreLock lock = store.lock();
    store.database().exec("INSERT INTO rigs (id, name) VALUES ('rig', 'Main')");
}

json rule() {
    return {{"version", 1}, {"name", "Offline"}, {"scope", {{"all", true}}},
            {"expression", {{"op", "compare"}, {"signal", "device.offline"}, {"comparison", "eq"}, {"value", true}}}};
}

void BM_RecordTransitionWithTwoIntents(benchmark::State& state) {
    bench::BenchStore benchStore("korv-bench-alerts");
    addRig(benchStore.store());
    ks::alerts::AlertRepository repository(benchStore.store());
    // The rule is stored first, since each transition below refers to it by its id.
    repository.putRule("rig", "rule", rule(), 0, 0);
    const json incident = {{"active", true}, {"ruleName", "Offline"}, {"targetName", "Spot 12"},
                           {"affectedTargets", {"rdm:7FF7:10000012"}}, {"severity", "warning"}};
    // One intent for each kind of destination; the prefix before the colon tells them apart, as
    // the "webhook:" argument of dueDeliveries shows.
    const std::vector<ks::alerts::DeliveryIntent> intents = {
        {"webhook:stage", json{{"name", "Stage"}, {"format", "slack"}, {"revision", 1}, {"payload", incident}}},
        {"email:user-1", json{{"owner", "user-1"}, {"notification", {{"summary", "x"}}}}}};
    // Gives each round ids of its own, so every call records a new incident instead of meeting an
    // old one. The first round uses "t0" and "i0" with the time 1001, as n has already moved on to
    // 1. The tables grow as the run goes on.
    std::int64_t n = 0;
    for (auto _ : state) {
        const std::string id = std::to_string(n++);
        repository.recordTransition("rig", "t" + id, "i" + id, "rule", "opened", incident, 1000 + n, intents);
    }
}
BENCHMARK(BM_RecordTransitionWithTwoIntents)->Unit(benchmark::kMicrosecond);

void BM_PendingDeliveriesOver100kRows(benchmark::State& state) {
    bench::BenchStore benchStore("korv-bench-alerts");
    addRig(benchStore.store());
    {
        // The inner block releases the lock before the timed loop starts.
        StoreLock lock = benchStore.store().lock();
        // A single INSERT fed by a counter, so 100,000 rows need one commit. Every tenth row is
        // pending, 10,000 in all; as x is then a multiple of 10, x % 40 puts them on d0, d10, d20
        // and d30, 2,500 each. The next attempt is at x * 10, so 5,000 pending rows lie at or
        // before 500000, the time asked for below. The outage flag is joined in as bare true or
        // false to stay a JSON boolean; 100 rows have it set.
        benchStore.store().database().exec(
            "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<100000) "
            "INSERT INTO alert_outbox (rigId, transition_id, destination_id, created_at, status, next_attempt_at, document) "
            "SELECT 'rig', 't' || x, 'webhook:d' || (x % 40), x, CASE WHEN x % 10 = 0 THEN 'pending' ELSE 'sent' END, "
            "x * 10, '{\"payload\":{\"event\":\"opened\"},\"outage\":' || CASE WHEN x % 997 = 0 THEN 'true' ELSE 'false' END || '}' FROM n");
    }
    ks::alerts::AlertRepository repository(benchStore.store());
    for (auto _ : state)
        benchmark::DoNotOptimize(repository.pendingDeliveries("rig", 500000, 500));
}
BENCHMARK(BM_PendingDeliveriesOver100kRows)->Unit(benchmark::kMillisecond);

// 100,000 rows, 10,000 of them pending over 40 destinations, 1,000 due rows on one of them.
void BM_DueDeliveriesPerDestinationOver100kRows(benchmark::State& state) {
    bench::BenchStore benchStore("korv-bench-alerts");
    addRig(benchStore.store());
    {
        StoreLock lock = benchStore.store().lock();
        // Two statements in one exec; n is defined again because a WITH clause ends with its
        // statement. The second one leaves out status and next_attempt_at, so the 1,000 rows of
        // 'webhook:busy' take the table's defaults. Their transition ids begin with 'b' to stay
        // apart from the 't' rows.
        benchStore.store().database().exec(
            "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<100000) "
            "INSERT INTO alert_outbox (rigId, transition_id, destination_id, created_at, status, next_attempt_at, document) "
            "SELECT 'rig', 't' || x, 'webhook:d' || (x % 40), x, CASE WHEN x % 10 = 0 THEN 'pending' ELSE 'sent' END, "
            "x * 10, '{\"payload\":{\"event\":\"opened\"},\"outage\":false}' FROM n;"
            "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<1000) "
            "INSERT INTO alert_outbox (rigId, transition_id, destination_id, created_at, document) "
            "SELECT 'rig', 'b' || x, 'webhook:busy', x, '{\"payload\":{\"event\":\"opened\"}}' FROM n");
    }
    ks::alerts::AlertRepository repository(benchStore.store());
    for (auto _ : state)
        benchmark::DoNotOptimize(repository.dueDeliveries("rig", 500000, "webhook:", 32));
}
BENCHMARK(BM_DueDeliveriesPerDestinationOver100kRows)->Unit(benchmark::kMillisecond);

// One save of an existing destination (a new revision): what PUT of a webhook destination waits for.
void BM_WebhookDestinationSave(benchmark::State& state) {
    bench::BenchStore benchStore("korv-bench-alerts");
    addRig(benchStore.store());
    ks::alerts::AlertRepository repository(benchStore.store());
    ks::alerts::WebhookStore webhooks(repository, benchStore.dataFolder() / "alert-private",
                                      benchStore.dataFolder() / "alert-keys", "https://push.example.net/1/messages.json");
    json body = {{"revision", 0}, {"name", "Stage"}, {"url", "https://hooks.example.net/in/secret-token"},
                 {"auth", "hmac"}, {"secret", "bench-secret-1"}, {"format", "slack"}};
    // Creates the destination with revision 0 outside the timing, so that each timed save is an
    // update. If it is refused, the loop is not entered.
    if (!webhooks.save("rig", "stage", body))
        state.SkipWithError("first save refused");
    // The revision the next save must name. This counts on each accepted save raising the stored
    // one by 1: the create sends 0, the first round 1, the second 2.
    std::int64_t revision = 1;
    for (auto _ : state) {
        body["revision"] = revision++;
        if (!webhooks.save("rig", "stage", body))
            state.SkipWithError("save refused");
    }
}
BENCHMARK(BM_WebhookDestinationSave)->Unit(benchmark::kMillisecond);

void BM_Purge500Incidents(benchmark::State& state) {
    bench::BenchStore benchStore("korv-bench-alerts");
    addRig(benchStore.store());
    ks::alerts::AlertRepository repository(benchStore.store());
    for (auto _ : state) {
        // A purge uses up its rows, so each round needs a new set, inserted with the clock
        // stopped. The ids are the same every time, which works because the round before has
        // removed them.
        state.PauseTiming();
        {
            StoreLock lock = benchStore.store().lock();
            // 500 inactive incidents, two transitions for each and one sent delivery for each
            // transition. The integer division (x + 1) / 2 makes the pairs: x = 1 and 2 give i1,
            // 999 and 1000 give i500.
            benchStore.store().database().exec(
                "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<500) "
                "INSERT INTO alert_incidents (rigId, id, rule_id, active, updated_at, document) "
                "SELECT 'rig', 'i' || x, 'r', 0, x, '{}' FROM n;"
                "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<1000) "
                "INSERT INTO alert_transitions (rigId, id, incident_id, occurred_at, kind, document) "
                "SELECT 'rig', 't' || x, 'i' || ((x + 1) / 2), x, 'resolved', '{}' FROM n;"
                "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<1000) "
                "INSERT INTO alert_outbox (rigId, transition_id, destination_id, created_at, status, document) "
                "SELECT 'rig', 't' || x, 'webhook:d', x, 'sent', '{}' FROM n;");
        }
        state.ResumeTiming();
        // 100 days in milliseconds, 8,640,000,000, is too large for a 32-bit int, hence the LL on
        // the first factor. The rows are stamped 1 to 1000, so all are nearly 100 days old by
        // then. The result counts incidents only, not the 2,000 rows that belong to them.
        if (repository.purgeHistory("rig", 100LL * 86400000) != 500)
            state.SkipWithError("not every incident was purged");
    }
}
BENCHMARK(BM_Purge500Incidents)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
