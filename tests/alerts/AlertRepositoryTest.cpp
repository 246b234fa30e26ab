/*
 * Checks that what the repository keeps from earlier reads is handed out again by identity and
 * replaced after a write. Both tests first read with nothing written in between, then walk a table
 * of writers, each a label, a write and a predicate on the next read. The writers run in table
 * order against one store, so a later one builds on the revisions and rows the earlier ones left.
 * Reordering or inserting a writer means rechecking the values the following predicates expect.
 */
#include "AlertRepositoryTestSupport.h"

namespace {

using namespace alertrepositorytest;

// The overview's stored part is each operation's own reply, read once and handed out again until a write
// to the store, by any writer: the repository, another statement on the store's connection or another
// connection to the file.
TEST_F(AlertRepositoryRules, OverviewIsKeptUntilTheStoreChanges) {
    ASSERT_TRUE(repository_.putRule("rig-1", "r1", alerttest::offlineRule(), 0, 1000));
    const auto first = repository_.overview("rig-1", "user-1");
    // The parts are read after the overview, through the single operations, so the comparison
    // shows the combined document agrees with them field by field. The size check further down
    // catches an overview key that has no entry here.
    const std::vector<std::pair<const char*, json>> parts = {
        {"rules", repository_.rules("rig-1")},
        {"incidents", repository_.activeIncidents("rig-1")},
        {"retentionDays", repository_.retentionDays("rig-1")},
        {"heartbeat", repository_.heartbeat("rig-1")},
        {"dateTime", repository_.dateTime("rig-1")},
        {"maintenance", repository_.maintenance("rig-1")},
        {"deliveries", repository_.deliveryStatus("rig-1", ks::alerts::kOverviewDeliveryRows)},
        {"webhookDeliveries", repository_.webhookDeliveries("rig-1")},
        {"readState", repository_.readState("rig-1", "user-1")},
        {"webhookNamespace", repository_.webhookNamespace("rig-1", false)},
    };
    for (const auto& [key, expected] : parts)
        EXPECT_EQ(first->at(key), expected) << key;
    EXPECT_EQ(first->size(), parts.size());
    // The returned handles are compared, not the JSON behind them, so an equal document built
    // afresh would fail here.
    EXPECT_EQ(repository_.overview("rig-1", "user-1"), first);  // nothing written: the same document
    EXPECT_NE(repository_.overview("rig-1", "user-2"), first);  // another reader
    EXPECT_THROW(repository_.overview("rig-9", "user-1"), std::invalid_argument);

    const auto updatedAt = [](const json& overview) { return overview.at("rules").at(0).at("updatedAt"); };
    // A predicate has to be false before its own write, or a stale document would pass. The rule
    // is stored with time 1000, then set to 5 and to 6, so no two writers leave the same value.
    const std::vector<std::tuple<const char*, std::function<void()>, std::function<bool(const json&)>>> writers = {
        {"the repository", [&] { repository_.setRetentionDays("rig-1", 7); },
         [](const json& overview) { return overview.at("retentionDays") == 7; }},
        {"the store's connection", [&] { sql("UPDATE alert_rules SET updated_at=5"); },
         [&](const json& overview) { return updatedAt(overview) == 5; }},
        {"another connection",
         [&] {
             SQLite::Database other(store_->databaseFile().string(), SQLite::OPEN_READWRITE);
             other.exec("UPDATE alert_rules SET updated_at=6");
         },
         [&](const json& overview) { return updatedAt(overview) == 6; }},
    };
    for (const auto& [writer, write, shows] : writers) {
        const auto before = repository_.overview("rig-1", "user-1");
        write();
        const auto after = repository_.overview("rig-1", "user-1");
        EXPECT_TRUE(shows(*after)) << writer << ": " << after->dump();
        // The document read after the write is kept in its turn, so a write costs one fresh read
        // and not one per later call.
        EXPECT_EQ(repository_.overview("rig-1", "user-1"), after) << writer;
    }
}

// The rule rows and the maintenance document are read once and handed out again until anything is
// written to the store; the next read after a write, by any writer, shows it (a removed rig included).
TEST_F(AlertRepositoryRules, RuleRowsAndMaintenanceAreKeptUntilTheStoreChanges) {
    ASSERT_TRUE(repository_.putRule("rig-1", "r1", alerttest::offlineRule(), 0, 1000));
    const auto first = repository_.ruleRows("rig-1");
    const json maintenance = repository_.maintenance("rig-1");
    // Taken after both reads above have filled what is kept, so the passes below must leave the
    // counter exactly here.
    const std::uint64_t misses = repository_.keptReadMisses();
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_EQ(repository_.ruleRows("rig-1"), first);
        EXPECT_EQ(repository_.maintenance("rig-1"), maintenance);
    }
    EXPECT_EQ(repository_.keptReadMisses(), misses);  // nothing written: no row read, no rig checked
    EXPECT_EQ(repository_.rules("rig-1"), *first);
    EXPECT_THROW(repository_.ruleRows("rig-9"), std::invalid_argument);

    const auto updatedAt = [&] { return repository_.ruleRows("rig-1")->at(0).at("updatedAt"); };
    // The rule goes from revision 1 to 2, is deleted at 2, and "r2" is then inserted directly, so
    // updatedAt() again finds a first row. Maintenance from time 10000 for 5 minutes ends at 10000
    // + 300000 = 310000.
    const std::vector<std::tuple<const char*, std::function<void()>, std::function<bool()>>> writers = {
        {"a rule written", [&] { repository_.putRule("rig-1", "r1", alerttest::offlineRule(), 1, 2000); },
         [&] { return updatedAt() == 2000; }},
        {"a rule deleted", [&] { repository_.deleteRule("rig-1", "r1", 2); },
         [&] { return repository_.ruleRows("rig-1")->empty(); }},
        {"maintenance started", [&] { repository_.setMaintenance("rig-1", 5, 10000, "user-1"); },
         [&] { return repository_.maintenance("rig-1").at("until") == 10000 + 5 * 60000; }},
        {"the store's connection",
         [&] { sql("INSERT INTO alert_rules(rigId,id,revision,document,updated_at) VALUES('rig-1','r2',1,'"
                   + alerttest::offlineRule().dump() + "',5)"); },
         [&] { return updatedAt() == 5; }},
        {"another connection",
         [&] {
             SQLite::Database other(store_->databaseFile().string(), SQLite::OPEN_READWRITE);
             other.exec("UPDATE alert_rules SET updated_at=6");
         },
         [&] { return updatedAt() == 6; }},
        {"the rig removed", [&] { sql("DELETE FROM alert_rules; DELETE FROM rigs WHERE id='rig-1'"); },
         [&] {
             // Rows kept from before the removal would be returned without an exception, so
             // reaching the end of the try block counts as a failure.
             try {
                 repository_.ruleRows("rig-1");
             } catch (const std::invalid_argument& error) {
                 return std::string(error.what()) == "Unknown alert Rig";
             }
             return false;
         }},
    };
    for (const auto& [writer, write, shows] : writers) {
        // Both reads are repeated before the write so that there is something kept for it to
        // outdate.
        repository_.ruleRows("rig-1");
        repository_.maintenance("rig-1");
        write();
        EXPECT_TRUE(shows()) << writer;
    }
}

} // namespace
