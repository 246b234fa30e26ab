/*
 * Checks which history rows a purge deletes, how it splits the work into batches, and that a
 * failing table does not stop the others. The fixture fills three history tables with rows of a
 * chosen time and builds jobs whose clock stands still at kNow, which makes the cutoff exact. A
 * job is run over all three tables with run, or over one named table with purgeTable.
 */
#include "db/HistoryPurgeJob.h"

#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "StoreTestSupport.h"
#include "foundation/CapturedLog.h"

namespace {

using namespace dbtest;

constexpr std::int64_t kNow = 1'709'647'629'000;  // 2024-03-05T14:07:09Z
constexpr std::int64_t kDay = 86'400'000;

class HistoryPurgeJobTest : public ::testing::Test {
protected:
    HistoryPurgeJobTest() : store_(root_.open()) {}

    // Every round adds one row to each of the three tables, so a count of 1 makes three rows in
    // the store and a full run reports three times what one table loses.
    void addRows(std::int64_t ts, int count = 1) {
        StoreLock lock = store_->lock();
        SQLite::Database& db = store_->database();
        for (int i = 0; i < count; ++i) {
            SQLite::Statement sensor(db, "INSERT INTO sensor_history (rigId, deviceId, sensorId, ts, value) VALUES ('r', 'd', 0, ?, 1.5)");
            sensor.bind(1, ts);
            sensor.exec();
            SQLite::Statement universe(db, "INSERT INTO universe_history (rigId, protocol, universeId, channel, ts, value) VALUES ('r', 'artnet', 0, 0, ?, 7)");
            universe.bind(1, ts);
            universe.exec();
            SQLite::Statement activity(db, "INSERT INTO device_activity_log (id, rigId, deviceId, ts) VALUES (?, 'r', 'd', ?)");
            // The counter goes on across calls, so two calls with the same time still produce
            // different ids.
            activity.bind(1, std::to_string(ts) + "-" + std::to_string(i) + "-" + std::to_string(counter_++));
            activity.bind(2, ts);
            activity.exec();
        }
    }
    // The table name and the condition are pasted into the statement because SQLite can bind
    // values but not names. The default condition 1 is true for every row.
    long long rows(const char* table, const std::string& where = "1") {
        StoreLock lock = store_->lock();
        return store_->database().execAndGet(std::string("SELECT count(*) FROM ") + table + " WHERE " + where).getInt64();
    }
    HistoryPurgeJob job(std::int32_t days, std::int64_t batch = 2000) {
        HistoryPurgeJob::Options options;
        options.nowMs = [] { return kNow; };
        options.batchRows = batch;
        // With the minimum and maximum equal to the batch size, the job has no room to adapt it,
        // and the number of batches can be predicted.
        options.minBatchRows = batch;
        options.maxBatchRows = batch;
        options.pauseBetweenBatches = std::chrono::microseconds(0);
        return HistoryPurgeJob(*store_, days, options);
    }

    StoreRoot root_;
    std::unique_ptr<Rideduvez> store_;
    int counter_ = 0;
};

TEST_F(HistoryPurgeJobTest, RowsAtTheCutoffStayAndOlderOnesGo) {
    // The limit is exclusive: a row exactly 30 days old stays and one a millisecond older goes.
    const std::int64_t cutoff = kNow - 30 * kDay;
    addRows(cutoff);
    addRows(cutoff - 1);
    addRows(kNow);
    const auto report = job(30).run();
    // One row from each of the three tables.
    EXPECT_EQ(report.rowsDeleted, 3);
    for (const char* table : {"sensor_history", "universe_history", "device_activity_log"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(rows(table), 2);
        EXPECT_EQ(rows(table, "ts = " + std::to_string(cutoff - 1)), 0);
    }
}

TEST_F(HistoryPurgeJobTest, ZeroRetentionRemovesEverythingBeforeNow) {
    // Zero days put the cutoff at kNow itself, so only the first row goes; the one at kNow and the
    // one five seconds ahead stay.
    addRows(kNow - 1);
    addRows(kNow);
    addRows(kNow + 5000);
    job(0).run();
    EXPECT_EQ(rows("sensor_history"), 2);
    EXPECT_EQ(rows("device_activity_log", "ts < " + std::to_string(kNow)), 0);
}

TEST_F(HistoryPurgeJobTest, DeletesInBatchesUntilNothingOldIsLeft) {
    addRows(kNow - 40 * kDay, 100);
    addRows(kNow, 3);
    const auto report = job(30, 7).purgeTable("sensor_history");
    EXPECT_EQ(report.rowsDeleted, 100);
    EXPECT_EQ(report.batches, 15);  // 14 full batches of 7 and one of 2
    EXPECT_EQ(rows("sensor_history"), 3);
    EXPECT_EQ(rows("universe_history"), 103);  // only the table asked for
}

TEST_F(HistoryPurgeJobTest, AFailingTableIsLoggedAndTheOthersAndTheVacuumStillRun) {
    // Enough rows that their removal frees pages for the incremental vacuum to return.
    addRows(kNow - 40 * kDay, 5);
    {
        StoreLock lock = store_->lock();
        store_->database().exec("DROP TABLE universe_history");
        store_->database().exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
            "INSERT INTO sensor_history (rigId, deviceId, sensorId, ts, value) SELECT 'r', 'd', i, 1, i FROM n");
    }
    // Measured after the fill and before the purge, so that the comparison at the end shows the
    // file shrinking.
    const long long pagesBefore = [&] {
        StoreLock lock = store_->lock();
        return store_->database().execAndGet("PRAGMA page_count").getInt64();
    }();
    CapturedLog log;
    const auto report = job(30).run();
    EXPECT_EQ(rows("sensor_history"), 0);
    EXPECT_EQ(rows("device_activity_log"), 0);
    // 20000 filled rows and 5 added ones from sensor_history, plus 5 from device_activity_log. The
    // dropped table adds nothing.
    EXPECT_EQ(report.rowsDeleted, 20005 + 5);

    bool failureLogged = false;
    for (const std::string& line : log.lines()) {
        failureLogged |= line.find("HistoryPurgeJob::purgeTable failed") != std::string::npos &&
                         line.find("universe_history") != std::string::npos;
    }
    EXPECT_TRUE(failureLogged);
    StoreLock lock = store_->lock();
    // Deleted rows leave their pages on the free list. An empty list together with a lower page
    // count means that the vacuum gave them back to the file system.
    EXPECT_EQ(store_->database().execAndGet("PRAGMA freelist_count").getInt(), 0);
    EXPECT_LT(store_->database().execAndGet("PRAGMA page_count").getInt64(), pagesBefore);
}

TEST_F(HistoryPurgeJobTest, OnlyTheHistoryTablesCanBePurged) {
    CapturedLog log;
    // The name holds a second statement, so it must be refused before it becomes part of any SQL.
    // Counting the rows of rigs afterwards would throw if the table were gone.
    const auto report = job(0).purgeTable("rigs; DROP TABLE rigs");
    EXPECT_EQ(report.batches, 0);
    EXPECT_EQ(rows("rigs"), 0);  // still there
    EXPECT_FALSE(log.lines().empty());
}

} // namespace
