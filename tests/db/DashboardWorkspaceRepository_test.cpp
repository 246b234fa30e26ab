/*
 * Checks optimistic locking in the dashboard workspace store: a save names the revision it builds
 * on and succeeds only if that is the stored one. Direct SQL under the store lock plants bad
 * documents and inspects rows without going through the repository. The cases run from plain saves
 * and stale revisions to unreadable documents and eight threads racing for one revision.
 */
#include "db/DashboardWorkspaceRepository.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "StoreTestSupport.h"
#include "foundation/CapturedLog.h"

namespace {

using namespace dbtest;
using Status = DashboardWorkspaceSaveStatus;
using nlohmann::json;

class DashboardWorkspaceRepositoryTest : public ::testing::Test {
protected:
    // Plants a document at revision 3 without any check by the repository. REPLACE lets it run
    // again for the same scope.
    void storeRaw(const std::string& document) {
        StoreLock lock = store->lock();
        SQLite::Statement insert(store->database(), "INSERT OR REPLACE INTO dashboard_workspaces (scope, schema_version, "
                                                    "revision, document) VALUES ('site', 1, 3, ?)");
        insert.bind(1, document);
        insert.exec();
    }

    StoreRoot root;
    std::unique_ptr<Rideduvez> store = root.open();
    DashboardWorkspaceRepository repository{*store};
};

// Revision 0 stands for nothing stored yet, and each successful save adds one. The third save
// still names 1 when 2 is stored, so it is refused and gets the current record back.
TEST_F(DashboardWorkspaceRepositoryTest, RevisionsGuardEverySave) {
    std::optional<DashboardWorkspaceRecord> loaded;
    ASSERT_TRUE(repository.load("site", loaded));
    EXPECT_FALSE(loaded);

    const json first = json::array({{{"name", "Bühne"}}});
    auto result = repository.save("site", 0, 1, first);
    ASSERT_EQ(result.status, Status::Saved);
    EXPECT_EQ(result.record->revision, 1);

    const json second = json::array({{{"name", "FOH"}}});
    result = repository.save("site", 1, 1, second);
    ASSERT_EQ(result.status, Status::Saved);
    EXPECT_EQ(result.record->revision, 2);

    result = repository.save("site", 1, 1, first);
    ASSERT_EQ(result.status, Status::Conflict);
    ASSERT_TRUE(result.record);
    EXPECT_EQ(result.record->revision, 2);
    EXPECT_EQ(result.record->document, second);

    ASSERT_TRUE(repository.load("site", loaded));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->document, second);

    // Non-ASCII text is stored as UTF-8, not escaped, and reads back unchanged.
    ASSERT_EQ(repository.save("other", 0, 1, first).status, Status::Saved);
    StoreLock lock = store->lock();
    EXPECT_EQ(store->database().execAndGet("SELECT document FROM dashboard_workspaces WHERE scope = 'other'").getString(),
              "[{\"name\":\"Bühne\"}]");
}

// With no row there is no record to return, and the refused save must not create one.
TEST_F(DashboardWorkspaceRepositoryTest, FirstSaveWithAnotherRevisionConflictsWithoutRecord) {
    const auto result = repository.save("site", 5, 1, json::array());
    EXPECT_EQ(result.status, Status::Conflict);
    EXPECT_FALSE(result.record);
    StoreLock lock = store->lock();
    EXPECT_EQ(store->database().execAndGet("SELECT count(*) FROM dashboard_workspaces").getInt(), 0);
}

TEST_F(DashboardWorkspaceRepositoryTest, StoredDocumentThatIsNoArrayFailsLoadAndSave) {
    for (const std::string stored : {"{\"a\":1}", "not json"}) {
        SCOPED_TRACE(stored);
        storeRaw(stored);
        CapturedLog log;
        std::optional<DashboardWorkspaceRecord> loaded;
        EXPECT_FALSE(repository.load("site", loaded));
        EXPECT_FALSE(loaded);
        // Names the planted revision 3, so the failure comes from the document and not from a
        // conflict.
        const auto result = repository.save("site", 3, 1, json::array());
        EXPECT_EQ(result.status, Status::Failed);
        EXPECT_FALSE(result.record);
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0].find("DashboardWorkspaceRepository::load failed"), std::string::npos);
        EXPECT_NE(lines[1].find("Stored dashboard workspace document is invalid"), std::string::npos);
        // The stored text must survive the failed save. The lock ends with this pass of the loop,
        // before storeRaw takes it again.
        StoreLock lock = store->lock();
        EXPECT_EQ(store->database().execAndGet("SELECT document FROM dashboard_workspaces").getString(), stored);
    }
}

TEST_F(DashboardWorkspaceRepositoryTest, ConcurrentSavesOfOneRevisionHaveOneWinner) {
    ASSERT_EQ(repository.save("site", 0, 1, json::array()).status, Status::Saved);
    std::atomic<int> saved{0};
    std::atomic<int> conflicts{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // i is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, i] {
            const auto result = repository.save("site", 1, 1, json::array({i}));
            if (result.status == Status::Saved) {
                ++saved;
            } else if (result.status == Status::Conflict && result.record && result.record->revision == 2) {
                // Counts only conflicts that report the winner's revision 2. A failed save lands
                // in neither counter, so the totals of 1 and 7 also rule out errors.
                ++conflicts;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(saved.load(), 1);
    EXPECT_EQ(conflicts.load(), 7);
}

} // namespace
