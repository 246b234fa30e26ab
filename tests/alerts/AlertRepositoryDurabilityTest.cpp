// The alert store killed mid-write: a child process (alert-eval --record-until-killed) records openings with
// two outbox rows each until SIGKILL; the file is then checked with the sqlite3 program.
#include <chrono>
#include <memory>
#include <string>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "alerts/AlertRepository.h"
#include "db/ChildProcess.h"
#include "db/Rideduvez.h"
#include "db/StoreTestSupport.h"
#include "support/Peers.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One statement through the sqlite3 program: its output without the final line feed.
std::string sqliteAnswer(const dbtest::fs::path& database, const std::string& statement) {
    dbtest::Child cli("sqlite3", {database.string(), statement});
    EXPECT_TRUE(cli.finish(60s)) << statement;
    std::string output = cli.output();
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

TEST(AlertRepositoryDurability, KilledWhileRecordingLeavesWholeTransitions) {
    if (const std::string reason = korvtest::missingProgram({"sqlite3"}); !reason.empty())
        KORV_NEEDS_PEER(reason);
    dbtest::StoreRoot root;
    root.open().reset();  // created and migrated
    const dbtest::fs::path file = root.databaseFile();
    {
        dbtest::Child child(KORV_ALERT_EVAL, {"--db", file.string(), "--record-until-killed"});
        ASSERT_TRUE(child.waitFor("recording", 60s)) << child.output();
        child.runFor(1s);
        child.kill();
    }
    const auto answer = [&](const std::string& statement) { return sqliteAnswer(file, statement); };
    EXPECT_EQ(answer("PRAGMA integrity_check"), "ok");
    EXPECT_GE(std::stoll(answer("SELECT COUNT(*) FROM alert_transitions")), 1);
    // Each transition with both of its rows, no row without its transition, no incident without one.
    EXPECT_EQ(answer("SELECT COUNT(*) FROM alert_transitions t WHERE (SELECT COUNT(*) FROM alert_outbox o "
                     "WHERE o.rigId=t.rigId AND o.transition_id=t.id) <> 2"),
              "0");
    EXPECT_EQ(answer("SELECT COUNT(*) FROM alert_outbox o WHERE NOT EXISTS (SELECT 1 FROM alert_transitions t "
                     "WHERE t.rigId=o.rigId AND t.id=o.transition_id)"),
              "0");
    EXPECT_EQ(answer("SELECT COUNT(*) FROM alert_incidents i WHERE NOT EXISTS (SELECT 1 FROM alert_transitions t "
                     "WHERE t.rigId=i.rigId AND t.incident_id=i.id)"),
              "0");

    // The purge removes the transitions with the highest sequences; later ones still get higher ones.
    auto store = root.open();
    ks::alerts::AlertRepository repository(*store);
    const std::string newest = answer("SELECT incident_id FROM alert_transitions ORDER BY sequence DESC LIMIT 1");
    ASSERT_TRUE(repository.recordTransition("rig-1", "resolve", newest, "offline", "resolved", {{"active", false}}, 1000, {}));
    const std::int64_t highest = std::stoll(answer("SELECT MAX(sequence) FROM alert_transitions"));
    {
        StoreLock lock = store->lock();
        store->database().exec("UPDATE alert_outbox SET status='sent'");
    }
    EXPECT_EQ(repository.purgeHistory("rig-1", 1000 + 31LL * 86400000), 1);
    EXPECT_LT(std::stoll(answer("SELECT MAX(sequence) FROM alert_transitions")), highest);
    ASSERT_TRUE(repository.recordTransition("rig-1", "after", "after", "offline", "opened", {{"active", true}}, 2000, {}));
    EXPECT_GT(std::stoll(answer("SELECT sequence FROM alert_transitions WHERE id='after'")), highest);
}

} // namespace
