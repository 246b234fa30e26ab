// What the set-exchange service spends on an import: the set-state mutex left to other Set work while a
// file is read, no stored snapshot parsed to find Sets of the same file, and reviews that leave memory
// when their life ends without waiting for the next request.
#include "SetExchangeTestSupport.h"
#include "mvr/Archive.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

namespace {

using nlohmann::json;
using sxtest::outcome;

class SetExchangeBounds : public sxtest::SetExchangeTest {};

// The open-rig hook is asked once before the import and once after it, each time under the set-state mutex.
// Another thread that takes the mutex once the first question is answered holds it while the import has not
// asked the second one yet: the import itself holds no lock of the set order. A busy machine may run the
// whole import before the other thread wakes, which proves nothing either way, so the preview is tried again;
// an import that held the mutex throughout would never let the other thread in between the questions.
TEST_F(SetExchangeBounds, ImportLeavesTheSetStateMutexFree) {
  std::mutex mutex;
  std::condition_variable asked;
  int rigQuestions = 0;
  SetExchangeService exchange(
      *store, *repository,
      [&] {
        {
          std::lock_guard lock(mutex);
          ++rigQuestions;
        }
        asked.notify_all();
        return rig;
      },
      [this] { return owner; });
  // A scene of a few thousand fixtures: its import takes long enough that the other thread usually wakes
  // inside it even on a loaded machine.
  std::string fixtures;
  for (int n = 1; n <= 4000; ++n)
    fixtures += mvrtest::fixtureXml(mvrtest::uuidNumber(n), "F" + std::to_string(n), "", "", "<Address>1</Address>");
  const std::string file = ks::mvr::writeArchive({{"GeneralSceneDescription.xml", mvrtest::sceneXml(fixtures)}});
  bool heldDuringImport = false;
  for (int attempt = 0; attempt < 20 && !heldDuringImport; ++attempt) {
    {
      std::lock_guard lock(mutex);
      rigQuestions = 0;
    }
    auto preview = std::async(std::launch::async, [&] { return outcome([&] { exchange.preview(file); }); });
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(asked.wait_for(lock, std::chrono::seconds(60), [&] { return rigQuestions > 0; }));
    }
    {
      std::lock_guard setLock(ks::sets::setStateMutex());
      std::lock_guard lock(mutex);
      heldDuringImport = rigQuestions == 1;
    }
    EXPECT_EQ(preview.get(), "ok");
  }
  EXPECT_TRUE(heldDuringImport) << "the set-state mutex was free only once the import had ended";
}

// The search for Sets made from the same file reads a column: a stored snapshot that SQLite cannot parse
// no longer stops every import of the rig, and the Set made from the file is still found.
TEST_F(SetExchangeBounds, DuplicateSearchParsesNoStoredSnapshot) {
  {
    StoreLock lock = store->lock();
    store->database().exec("INSERT INTO network_sets (id, rigId, name, snapshot_json) VALUES "
                           "('unreadable', 'rig-1', 'Unreadable', '{\"sourceHash\":')");
  }
  const std::string file = mvrtest::sample("scene.mvr");
  json first;
  EXPECT_EQ(outcome([&] { first = service->preview(file); }), "ok");
  ASSERT_TRUE(first.contains("token"));
  EXPECT_EQ(first.at("duplicates"), json::array());
  {
    // The Set list reads every row of the rig: it goes before the list of duplicates is made.
    StoreLock lock = store->lock();
    store->database().exec("DELETE FROM network_sets WHERE id='unreadable'");
  }
  const std::string id = service->commit(first.at("token"), "Show", false).at("id");
  const json again = service->preview(file);
  ASSERT_EQ(again.at("duplicates").size(), 1u);
  EXPECT_EQ(again.at("duplicates")[0].at("id"), id);
  EXPECT_EQ(outcome([&] { service->commit(again.at("token"), "Other", false); }),
            "conflict: This file is already saved. Open that Set or choose to create another.");
}

// An expired review leaves the table (and its file memory) on the service's own sweep, with no request.
TEST_F(SetExchangeBounds, ExpiredReviewsAreDroppedWithoutARequest) {
  SetExchangeService exchange(*store, *repository, [this] { return rig; }, [this] { return owner; },
                              std::chrono::milliseconds(5));
  const std::string file = mvrtest::sample("scene.mvr");
  const json preview = exchange.preview(file);
  const std::size_t one = exchange.heldBytes();
  EXPECT_GT(one, file.size());
  clock.advance(std::chrono::seconds(600));
  // Still alive at exactly its life: the sweeps keep it.
  const json kept = exchange.preview(file);
  const std::size_t two = exchange.heldBytes();
  EXPECT_GT(two, one);
  clock.advance(std::chrono::microseconds(1));
  EXPECT_TRUE(korvtest::eventually([&] { return exchange.heldBytes() == two - one; }));
  EXPECT_EQ(outcome([&] { exchange.cancel(preview.at("token")); }), sxtest::kExpiredOutcome);
  EXPECT_EQ(outcome([&] { exchange.cancel(kept.at("token")); }), "ok");
  EXPECT_EQ(exchange.heldBytes(), 0u);
}

}  // namespace
