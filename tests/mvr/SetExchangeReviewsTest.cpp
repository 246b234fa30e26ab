/*
 * Exercises the reviews that sit between an upload and its use. preview, stageDefinition and
 * prepareExport put an entry in one shared table and return its token; commit, edit and download
 * take the token up, and cancel drops it. The tests probe the table's limits (64 entries, 128 MiB,
 * 600 seconds, one rig and owner) by changing the fixture's clock, rig and owner between calls.
 * Others compare database rows before and after a refusal or failure, and run imports, edits and
 * exports on several threads at once.
 */
#include "SetExchangeTestSupport.h"
#include "mvr/Digest.h"
#include "foundation/HeapRelease.h"
#include "mvr/Import.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace {

using nlohmann::json;
using sxtest::outcome;
using sxtest::paddedGdtf;

class SetExchangeReviews : public sxtest::SetExchangeTest {};

// Follows one file from upload to saved Set and checks the stored result with outside tools
// instead of the service's own readers. Two previews are opened before the first commit, so that
// the second can later stand for a duplicate.
TEST_F(SetExchangeReviews, ImportRoadStoresTheFileOnceAndFindsDuplicates) {
  const std::string file = mvrtest::sample("scene.mvr");
  const json first = service->preview(file);
  const json second = service->preview(file);
  EXPECT_EQ(first.at("token").get<std::string>().size(), 36u);
  EXPECT_NE(first.at("token"), second.at("token"));
  EXPECT_EQ(first.at("snapshot").at("members").size(), 30u);
  EXPECT_EQ(first.at("snapshot").at("sourceHash"), ks::mvr::digest(file));
  EXPECT_EQ(first.at("warnings"), ks::mvr::importArchive(file).warnings);
  // Duplicates are looked up among saved Sets: the first review, still open, is not one for the
  // second.
  EXPECT_EQ(first.at("duplicates"), json::array());
  EXPECT_EQ(second.at("duplicates"), json::array());

  // Surrounding blanks are cut from the name. The last argument permits saving a file that another
  // Set already holds.
  const json set = service->commit(first.at("token"), "  Show  ", false);
  const std::string id = set.at("id");
  EXPECT_EQ(set.at("name"), "Show");
  EXPECT_EQ(set.at("completenessState"), "complete");
  EXPECT_EQ(set.at("snapshot").at("origin"), "mvr");
  EXPECT_EQ(set.at("snapshot").at("members").size(), 30u);
  // A successful commit uses up its review, so there is nothing left to cancel.
  EXPECT_EQ(outcome([&] { service->cancel(first.at("token")); }), sxtest::kExpiredOutcome);

  // The stored file is the upload byte for byte, and python3 reproduces the revision from the stored row.
  korvtest::PrivateTempDir dir("korv-sx-road");
  const std::string stored = dir.path().string() + "/source.mvr";
  sql("SELECT writefile('" + stored + "', bytes) FROM network_set_assets WHERE set_id='" + id +
      "' AND name='source.mvr'");
  EXPECT_EQ(korvtest::shellOutput("sha256sum < '" + stored + "' | cut -c1-64"), ks::mvr::digest(file) + "\n");
  // The revision is the SHA-256 of the stored snapshot text followed directly by the name, so a
  // rename alone changes it, and so would writing the same JSON in another form. The script must
  // not contain a single quote, because the shell call wraps it in them.
  const std::string python =
      "import hashlib,sqlite3,sys; r=sqlite3.connect(sys.argv[1]).execute("
      "\"SELECT snapshot_json,name FROM network_sets WHERE id=?\",(sys.argv[2],)).fetchone(); "
      "print(hashlib.sha256((r[0]+r[1]).encode()).hexdigest())";
  EXPECT_EQ(korvtest::shellOutput("python3 -c '" + python + "' '" + root.databaseFile().string() + "' " + id),
            set.at("revision").get<std::string>() + "\n");

  // A later preview names the saved Set; a commit without create-duplicate is refused and keeps its review.
  const json third = service->preview(file);
  ASSERT_EQ(third.at("duplicates").size(), 1u);
  EXPECT_EQ(third.at("duplicates")[0].at("id"), id);
  EXPECT_FALSE(third.at("duplicates")[0].contains("snapshot"));
  EXPECT_EQ(outcome([&] { service->commit(second.at("token"), "Other", false); }),
            "conflict: This file is already saved. Open that Set or choose to create another.");
  // Permitting a duplicate file does not permit a duplicate name, and names are compared without
  // regard to case: "show" collides with "Show".
  EXPECT_EQ(outcome([&] { service->commit(second.at("token"), "show", true); }),
            "conflict: A set named 'Show' already exists in this Rig. Choose another name.");
  const json copy = service->commit(second.at("token"), "Other", true);
  EXPECT_NE(copy.at("id"), id);
  // Each of the two Sets has its own copy of the source file, although the bytes are the same.
  EXPECT_EQ(sql("SELECT count(*) FROM network_set_assets WHERE name='source.mvr'"), "2");
  EXPECT_EQ(service->load(copy.at("id")).at("revision"), copy.at("revision"));

  // Unreadable files pass the import's own message through and keep nothing.
  EXPECT_EQ(outcome([&] { service->preview("not a zip"); }).rfind("invalid: ", 0), 0u);
}

TEST_F(SetExchangeReviews, NamesAreCheckedInBytes) {
  // The limit is 255 bytes, not characters: 128 times a two-byte letter makes 256 bytes and is
  // refused. A name made up of spaces, tabs, carriage returns and line feeds counts as empty,
  // while a form feed or a no-break space passes.
  const std::vector<std::pair<std::string, bool>> names = {
      {std::string(255, 'a'), true},      {std::string(256, 'a'), false},
      {[] {
         std::string text;
         for (int i = 0; i < 128; ++i) text += "\xC3\xA9";
         return text;
       }(),
       false},
      {"", false},                        {"   ", false},
      {" \t\r\n", false},                 {"\f", true},
      {"\xC2\xA0", true},                 {" x ", true},
  };
  for (const auto& [name, accepted] : names) {
    EXPECT_EQ(outcome([&] { SetExchangeService::checkName(name); }),
              accepted ? "ok" : "invalid: Enter a Set name of up to 255 characters.")
        << json(name).dump();
  }
  // The service refuses before the review is looked at; the review stays.
  const json preview = service->preview(mvrtest::sample("plain.mvr"));
  EXPECT_EQ(outcome([&] { service->commit(preview.at("token"), "   ", false); }),
            "invalid: Enter a Set name of up to 255 characters.");
  EXPECT_EQ(outcome([&] { service->commit(preview.at("token"), "Plain", false); }), "ok");
}

// Staged definitions and prepared exports have tokens too, so commit has to check the kind of
// review. Refusing one must not use it up.
TEST_F(SetExchangeReviews, OnlyImportReviewsCommit) {
  const json set = imported("plain.mvr", "Plain");
  const std::string memberId = set.at("snapshot").at("members").begin().key();
  const json staged = service->stageDefinition(set.at("id"), memberId, set.at("revision"),
                                               mvrtest::sample("Acme@Wash.gdtf"));
  const json exported = service->prepareExport(set.at("id"), sxtest::exportRequest(set));
  ASSERT_TRUE(exported.contains("token")) << exported.dump();
  for (const json& token : {staged.at("token"), exported.at("token")}) {
    EXPECT_EQ(outcome([&] { service->commit(token, "New", true); }), "conflict: Choose an import review.");
  }
  // Each token still serves its own purpose.
  EXPECT_FALSE(service->download(exported.at("token")).empty());
  EXPECT_EQ(outcome([&] {
              service->edit(set.at("id"), {{"revision", set.at("revision")},
                                           {"definitions", {{memberId, staged.at("token")}}},
                                           {"plans", json::object()}});
            }),
            "ok");
}

TEST_F(SetExchangeReviews, CountExpiryAndOwnership) {
  const std::string file = mvrtest::sample("plain.mvr");
  const std::string tableFull = "conflict: Finish or cancel an existing file review before opening another.";
  std::vector<std::string> tokens;
  // 64 reviews fill the table, and the next one is refused until a review is cancelled. The
  // replacement goes into tokens.back(), so the vector again lists the live tokens.
  for (int i = 0; i < 64; ++i) tokens.push_back(service->preview(file).at("token"));
  EXPECT_EQ(outcome([&] { service->preview(file); }), tableFull);
  service->cancel(tokens.back());
  tokens.back() = service->preview(file).at("token");

  // Exactly 600 s old is live, one microsecond more is not; the next prune removes every expired review.
  clock.advance(std::chrono::seconds(600));
  EXPECT_EQ(outcome([&] { service->cancel(tokens[0]); }), "ok");
  // tokens[0] was cancelled at exactly 600 s, so 63 reviews remain, and this step makes them too
  // old.
  clock.advance(std::chrono::microseconds(1));
  EXPECT_EQ(outcome([&] { service->cancel(tokens[1]); }), sxtest::kExpiredOutcome);
  // These 64 fit only if the 63 expired reviews no longer count. A refusal here would throw and
  // fail the test.
  for (int i = 0; i < 64; ++i) service->preview(file);
  EXPECT_EQ(outcome([&] { service->preview(file); }), tableFull);
  // Lets the full table expire, so that the previews in the loop below find room.
  clock.advance(std::chrono::seconds(601));

  // A rig or owner switch makes every review stale at once, and the next prune drops them for good: back
  // under the first rig and owner, the review is gone.
  for (const auto& [otherRig, otherOwner] : {std::pair{"rig-2", "session-1:user-1"}, std::pair{"rig-1", "session-2:"}}) {
    const std::string first = service->preview(file).at("token");
    rig = otherRig;
    owner = otherOwner;
    EXPECT_EQ(outcome([&] { service->commit(first, "Switched", true); }), sxtest::kExpiredOutcome);
    // This preview also prunes under the other rig or owner, which is what removes the first
    // review for good.
    const std::string second = service->preview(file).at("token");
    rig = "rig-1";
    owner = "session-1:user-1";
    EXPECT_EQ(outcome([&] { service->cancel(first); }), sxtest::kExpiredOutcome);
    EXPECT_EQ(outcome([&] { service->cancel(second); }), sxtest::kExpiredOutcome);
    service->preview(file);  // drops `second`
    // Returns to where the second review was opened. Rig and owner match again, so it would be
    // accepted if it were still in the table.
    rig = otherRig;
    owner = otherOwner;
    EXPECT_EQ(outcome([&] { service->cancel(second); }), sxtest::kExpiredOutcome);
    rig = "rig-1";
    owner = "session-1:user-1";
  }
}

// An import and a dropped review free what they held; each asks the heap-release thread to hand it back
// (trims are paced, so the second waits for the interval).
TEST_F(SetExchangeReviews, ImportAndDroppedReviewAskForAHeapRelease) {
  constexpr std::chrono::seconds kWait{30};
  const std::uint64_t before = ks::heap::releaseCount();
  const std::string token = service->preview(mvrtest::sample("plain.mvr")).at("token");
  ASSERT_TRUE(korvtest::eventually([&] { return ks::heap::releaseCount() > before; }, kWait));
  // A fresh baseline after the import's release, so that the wait below needs at least one more.
  const std::uint64_t afterImport = ks::heap::releaseCount();
  service->cancel(token);
  EXPECT_TRUE(korvtest::eventually([&] { return ks::heap::releaseCount() > afterImport; }, kWait));
}

// Reviews count their file and their payload; a new one fits when the sum stays within 128 MiB, and a
// prepared export counts too.
TEST_F(SetExchangeReviews, ByteLimitCountsFilesAndPayloads) {
  constexpr std::size_t kLimit = 128u << 20;
  korvtest::PrivateTempDir dir("korv-sx-bytes");
  const json set = imported("plain.mvr", "Plain");
  const std::string id = set.at("id");
  const std::string memberId = set.at("snapshot").at("members").begin().key();
  // Takes the bytes by value so that a large file can be moved on to the service instead of copied
  // again.
  const auto stage = [&](std::string bytes) {
    return service->stageDefinition(id, memberId, set.at("revision"), std::move(bytes));
  };
  // Every padded file has the same definition, so one payload size serves them all.
  const json probe = stage(paddedGdtf(dir, 4096));
  // The payload counts as its JSON text, so the same object is built here and measured. Taking
  // this size off a file's size makes file and payload together come to a round number.
  const std::size_t payload = json{{"memberId", memberId}, {"plan", probe.at("plan")}}.dump().size();
  service->cancel(probe.at("token"));

  // File and payload make 50 MiB, so two such reviews hold 100 MiB. The 28 MiB left are met
  // exactly by fits and exceeded by one byte by over.
  const std::size_t half = (50u << 20) - payload;
  const json a = stage(paddedGdtf(dir, half));
  const json b = stage(paddedGdtf(dir, half));  // 100 MiB held
  const std::string fits = paddedGdtf(dir, (28u << 20) - payload);
  const std::string over = paddedGdtf(dir, (28u << 20) - payload + 1);
  // If the file were accepted against expectation, the cancel in the lambda would free it again,
  // and the sizes that follow would still add up.
  EXPECT_EQ(outcome([&] { service->cancel(stage(over).at("token")); }), sxtest::kLargeFileOutcome);
  const json c = stage(fits);  // exactly 128 MiB
  service->cancel(c.at("token"));

  // Ten bytes left: the export is built but not kept, and the table is as before.
  const std::string almost = paddedGdtf(dir, kLimit - 2 * (half + payload) - payload - 10);
  const json d = stage(almost);
  EXPECT_EQ(outcome([&] { service->prepareExport(id, sxtest::exportRequest(set)); }),
            sxtest::kLargeFileOutcome);
  service->cancel(d.at("token"));
  // The same size goes in a second time, so the refused export left nothing on the count.
  const json again = stage(almost);
  service->cancel(again.at("token"));
  // Dropping a leaves 50 MiB held, and the export refused above now fits.
  service->cancel(a.at("token"));
  EXPECT_TRUE(service->prepareExport(id, sxtest::exportRequest(set)).contains("token"));
  service->cancel(b.at("token"));
}

// Gives one Set in each of two rigs an adjusted name. planSet saves into whichever rig is set at
// that moment, so rig is switched around the second call.
TEST_F(SetExchangeReviews, AcknowledgedNamesOfTheOpenRigOnly) {
  const std::string one = planSet("One", json::object());
  rig = "rig-2";
  const std::string two = planSet("Two", json::object());
  rig = "rig-1";
  sql("INSERT INTO network_set_name_adjustments (set_id, original_name) VALUES ('" + one + "', 'one'), ('" + two +
      "', 'two')");
  EXPECT_EQ(repository->listSets("rig-1")[0].at("previousName"), "one");

  rig.clear();
  EXPECT_EQ(outcome([&] { service->acknowledgeNames(); }), "conflict: Open a Rig before working with Sets.");
  // Both rows are still 0 after the refusal; as the values are equal, the order of group_concat
  // does not matter.
  EXPECT_EQ(sql("SELECT group_concat(acknowledged) FROM network_set_name_adjustments"), "0,0");
  rig = "rig-1";
  service->acknowledgeNames();
  // The first column is 1 for the Set of rig-1 and 0 for the other, so sorting by it gives a fixed
  // order whatever the ids are. Expected are 0|0 for the Set left alone and 1|1 for the
  // acknowledged one.
  EXPECT_EQ(sql("SELECT set_id = '" + one + "', acknowledged FROM network_set_name_adjustments ORDER BY 1"),
            "0|0\n1|1");
  EXPECT_FALSE(repository->listSets("rig-1")[0].contains("previousName"));
  EXPECT_EQ(repository->listSets("rig-2")[0].at("previousName"), "two");
}

TEST_F(SetExchangeReviews, NoOpenRigRefusesEverything) {
  const json set = imported("plain.mvr", "Plain");
  const std::string id = set.at("id");
  const std::string memberId = set.at("snapshot").at("members").begin().key();
  const json preview = service->preview(mvrtest::sample("plain.mvr"));
  const std::string before = rows();
  rig.clear();
  const std::string gdtf = mvrtest::sample("Acme@Wash.gdtf");
  // The ids and tokens were obtained while a rig was open. download gets an import token, which
  // with an open rig brings a different message, so the check for a rig has to come first.
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"load", [&] { service->load(id); }},
      {"preview", [&] { service->preview(mvrtest::sample("plain.mvr")); }},
      {"commit", [&] { service->commit(preview.at("token"), "New", true); }},
      {"cancel", [&] { service->cancel(preview.at("token")); }},
      {"acknowledgeNames", [&] { service->acknowledgeNames(); }},
      {"edit", [&] { service->edit(id, {{"revision", set.at("revision")}, {"plans", json::object()}}); }},
      {"attachDefinition", [&] { service->attachDefinition(id, memberId, set.at("revision"), gdtf); }},
      {"stageDefinition", [&] { service->stageDefinition(id, memberId, set.at("revision"), gdtf); }},
      {"prepareExport", [&] { service->prepareExport(id, sxtest::exportRequest(set)); }},
      {"download", [&] { service->download(preview.at("token")); }},
  };
  for (const auto& [name, operation] : operations) {
    EXPECT_EQ(outcome(operation), "conflict: Open a Rig before working with Sets.") << name;
  }
  EXPECT_EQ(rows(), before);
  rig = "rig-1";
  // The review works again under its own rig: none of the refused calls, preview included, removed
  // it.
  EXPECT_EQ(outcome([&] { service->cancel(preview.at("token")); }), "ok");
}

// A full disk inside the transaction of commit, edit or attachDefinition leaves no Set, name or file
// changed, and the review stays for another attempt.
TEST_F(SetExchangeReviews, FullDiskChangesNothing) {
  const json set = imported("plain.mvr", "Plain");
  const std::string id = set.at("id");
  const std::string memberId = set.at("snapshot").at("members").begin().key();
  std::int64_t pages = 0;
  {
    // The checkpoint moves the write-ahead log into the database file, so that page_count is read
    // with nothing pending. The inner block releases the store lock before reopen.
    StoreLock lock = store->lock();
    store->database().exec("PRAGMA wal_checkpoint(TRUNCATE)");
    pages = store->database().execAndGet("PRAGMA page_count").getInt64();
  }
  Rideduvez::Options full;
  // With the present size as the cap, SQLite reports a full disk as soon as a write needs one more
  // page. Small changes may still fit into free space, hence the large definition below.
  full.maxPageCount = pages;
  reopen(full);
  korvtest::PrivateTempDir dir("korv-sx-full");
  const std::string large = paddedGdtf(dir, 64 * 1024);  // needs pages the store cannot grow
  // Both reviews are opened with the cap in place, so the failures below come from saving them.
  const json preview = service->preview(mvrtest::sample("scene.mvr"));
  const json staged = service->stageDefinition(id, memberId, set.at("revision"), large);
  const std::string before = rows();

  const std::string diskFull = "other: database or disk is full";
  EXPECT_EQ(outcome([&] { service->commit(preview.at("token"), "Scene", true); }), diskFull);
  // Definition, label and name travel in one call, so any part written before the failure would
  // show up in rows().
  EXPECT_EQ(outcome([&] {
              service->edit(id, {{"revision", set.at("revision")},
                                 {"definitions", {{memberId, staged.at("token")}}},
                                 {"plans", {{memberId, {{"label", "Renamed fixture"}}}}},
                                 {"name", "Renamed"}});
            }),
            diskFull);
  EXPECT_EQ(outcome([&] { service->attachDefinition(id, memberId, set.at("revision"), large); }), diskFull);
  EXPECT_EQ(rows(), before);

  // With room again, the same reviews go through.
  {
    StoreLock lock = store->lock();
    // The limit belongs to the open connection, so it can be raised without another reopen, and
    // the service keeps its reviews.
    store->database().exec("PRAGMA max_page_count = 1000000000");
  }
  EXPECT_EQ(service->commit(preview.at("token"), "Scene", true).at("name"), "Scene");
  // The revision from before the failures is still accepted, since the failed calls changed
  // nothing.
  const json edited = service->edit(id, {{"revision", set.at("revision")},
                                         {"definitions", {{memberId, staged.at("token")}}},
                                         {"plans", json::object()},
                                         {"name", "Renamed"}});
  EXPECT_EQ(edited.at("name"), "Renamed");
  // Exactly one file besides the source is expected. A leftover from a failed attempt would add a
  // row to the output.
  EXPECT_EQ(sql("SELECT length(bytes) FROM network_set_assets WHERE set_id='" + id + "' AND name!='source.mvr'"),
            std::to_string(large.size()));
}

// Imports, edits, exports and the repository's own readers on several threads at once: every operation
// finishes (one lock order: set state, reviews, store) and each thread's work is all there afterwards.
TEST_F(SetExchangeReviews, ConcurrentWorkFinishes) {
  const std::string file = mvrtest::sample("plain.mvr");
  std::vector<std::string> failures;
  std::mutex failuresMutex;
  // Starts a thread that runs work for rounds 0 to 7. outcome turns an exception into text,
  // because one that escaped the thread would end the process. work is copied, as the function
  // object passed in is a temporary; what is captured by reference must live until the joins.
  const auto run = [&](const std::function<void(int)>& work) {
    return std::thread([&, work] {
      for (int round = 0; round < 8; ++round) {
        if (std::string result = outcome([&] { work(round); }); result != "ok") {
          std::lock_guard lock(failuresMutex);
          failures.push_back(result);
        }
      }
    });
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // t is copied because the loop moves on while the thread runs. Names differ by thread and
    // round, and true lets the same file be saved repeatedly.
    threads.push_back(run([&, t](int round) {
      const json preview = service->preview(file);
      service->commit(preview.at("token"), "Import " + std::to_string(t) + "-" + std::to_string(round), true);
    }));
  }
  const json set = imported("plain.mvr", "Edited");
  const std::string memberId = sxtest::memberByLabel(set, "Fixture 1");
  // No other thread edits this Set, so the revision just loaded is still current and a refused
  // edit counts as a failure. The rounds run in order, which leaves the label at "Round 7".
  threads.push_back(run([&](int round) {
    const json current = service->load(set.at("id"));
    service->edit(set.at("id"), {{"revision", current.at("revision")},
                                 {"plans", {{memberId, {{"label", "Round " + std::to_string(round)}}}}}});
  }));
  threads.push_back(run([&](int) {
    // The edits on the other thread may change the Set between these steps: that is a refusal, not a fault.
    try {
      const json exported = service->prepareExport(set.at("id"), sxtest::exportRequest(service->load(set.at("id"))));
      service->download(exported.at("token"));
    } catch (const ks::sets::NetworkSetConflictError& error) {
      // The refusals of prepareExport and download both open with this sentence and differ after
      // it. Any other conflict is thrown on and ends up in failures.
      if (std::string(error.what()).rfind("The Set changed.", 0) != 0) throw;
    }
  }));
  threads.push_back(run([&](int) {
    repository->listSets(rig);
    service->acknowledgeNames();
  }));
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<std::string>());
  // Two threads with 8 imports each make 16 Sets, and "Edited" is the 17th.
  EXPECT_EQ(repository->listSets(rig).size(), 17u);
  EXPECT_EQ(service->load(set.at("id")).at("snapshot").at("members").at(memberId).at("plan").at("label"), "Round 7");
}

}  // namespace
