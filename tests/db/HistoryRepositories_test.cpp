/*
 * Checks the repositories that store sensor and universe history, and the sampler that decides
 * which sensor readings become rows. Repository tests write through the store and read the rows
 * back from the database file with sqliteCli. Sampler tests feed observe with invented times and
 * call flush before they look at the result, because observe does not wait for a row to be
 * written. Most of them replace the repository with one that records or blocks; the last test
 * joins the sampler to the real one.
 */
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <limits>

#include <gtest/gtest.h>

#include "StoreTestSupport.h"
#include "db/SensorHistoryRepository.h"
#include "db/SensorHistorySampler.h"
#include "db/UniverseHistoryRepository.h"
#include "foundation/CapturedLog.h"

namespace {

using namespace dbtest;
using std::chrono::seconds;
using WallTime = SensorHistorySampler::WallTime;

class HistoryRepositoriesTest : public ::testing::Test {
protected:
    std::string cli(const std::string& sql) { return sqliteCli(root_.databaseFile(), sql); }

    StoreRoot root_;
    std::unique_ptr<Rideduvez> store_ = root_.open();
};

TEST_F(HistoryRepositoriesTest, SensorRowsWithAndWithoutValues) {
    SensorHistoryRepository repository(*store_);
    ASSERT_TRUE(repository.insert("rig-a", SensorSample{"dev-1", 3, 1709647629000, 21.5, 215}));
    // A negative sensor id is stored unchanged, and absent values become NULL instead of 0.
    ASSERT_TRUE(repository.insert("rig-a", SensorSample{"dev-1", -1, 1709647630000, std::nullopt, std::nullopt}));
    CapturedLog log;
    // An empty rig id is refused quietly: the result is false, but nothing is logged.
    EXPECT_FALSE(repository.insert("", SensorSample{"dev-1", 3, 1, 1.0, 1}));
    EXPECT_TRUE(log.lines().empty());
    // The quote function prints a missing value as the word NULL, which would otherwise look like
    // an empty field.
    EXPECT_EQ(cli("SELECT rigId, deviceId, sensorId, ts, quote(value), quote(rawValue) FROM sensor_history ORDER BY ts"),
              "rig-a|dev-1|3|1709647629000|21.5|215\nrig-a|dev-1|-1|1709647630000|NULL|NULL");
}

TEST_F(HistoryRepositoriesTest, UniverseBatchesAreAllOrNothing) {
    UniverseHistoryRepository repository(*store_);
    // An empty batch succeeds even without a rig, since there is nothing to write. One sample is
    // enough to make the missing rig a failure.
    EXPECT_TRUE(repository.insertMany("", {}));
    EXPECT_FALSE(repository.insertMany("", {UniverseSample{"artnet", 0, 1, 1000, 255}}));
    ASSERT_TRUE(repository.insertMany("rig-a", {UniverseSample{"artnet", 0, 1, 1000, 255},
                                                UniverseSample{"sacn", 7, std::nullopt, 2000, 0}}));
    EXPECT_EQ(cli("SELECT rigId, protocol, universeId, quote(channel), ts, value FROM universe_history ORDER BY ts"),
              "rig-a|artnet|0|1|1000|255\nrig-a|sacn|7|NULL|2000|0");

    {
        // The trigger refuses only the value 13, the second row of the batch below. The first row,
        // 12, is acceptable by itself, so the count stays at 2 only if it is taken back as well.
        StoreLock lock = store_->lock();
        store_->database().exec("CREATE TRIGGER refuse BEFORE INSERT ON universe_history WHEN NEW.value = 13 "
                                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    CapturedLog log;
    EXPECT_FALSE(repository.insertMany("rig-a", {UniverseSample{"artnet", 1, 1, 3000, 12},
                                                 UniverseSample{"artnet", 1, 2, 3000, 13}}));
    EXPECT_EQ(cli("SELECT count(*) FROM universe_history"), "2");
    ASSERT_FALSE(log.lines().empty());
    EXPECT_NE(log.lines().back().find("UniverseHistoryRepository::insertMany failed"), std::string::npos);
}

// The samples of a whole universe go in several statements: the rows keep list order and their fields,
// and a refused row in any statement leaves none of the batch.
TEST_F(HistoryRepositoriesTest, LargeUniverseBatchesKeepTheirOrderAndStayAllOrNothing) {
    UniverseHistoryRepository repository(*store_);
    {
        StoreLock lock = store_->lock();
        // The other rows get values from 0 to 255, so 300 can come only from the row that a case
        // wants refused.
        store_->database().exec("CREATE TRIGGER refuse BEFORE INSERT ON universe_history WHEN NEW.value = 300 "
                                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    struct Case {
        int rows;
        int refusedRow;  // -1: none
    };
    // The statements are kept by the store: batches of the shapes just refused go in afterwards.
    const Case cases[] = {{1, -1}, {64, -1}, {130, -1}, {130, 129}, {130, 70}, {600, 0}, {130, -1}, {600, -1}};
    CapturedLog log;
    int64_t ts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows, refused row " + std::to_string(c.refusedRow));
        // Each case has its own time, so the query below finds the rows of this case alone
        // although earlier batches stay in the table.
        ++ts;
        std::vector<UniverseSample> samples;
        std::string expected;
        for (int i = 0; i < c.rows; ++i) {
            // Row 5 has no channel, which puts a NULL in the middle of the larger batches. The
            // other rows count through the channels and then move to the next universe: row 511 is
            // universe 1, channel 511, and row 512 is universe 2, channel 0.
            const std::optional<std::int32_t> channel = i == 5 ? std::nullopt : std::optional<std::int32_t>(i % 512);
            samples.push_back(UniverseSample{i % 2 ? "sacn" : "artnet", 1 + i / 512, channel, ts,
                                             i == c.refusedRow ? 300 : (i * 7) % 256});
            if (!expected.empty()) expected += "\n";
            expected += samples.back().protocol + "|" + std::to_string(samples.back().universeId) + "|" +
                        (channel ? std::to_string(*channel) : "NULL") + "|" + std::to_string(samples.back().value);
        }
        EXPECT_EQ(repository.insertMany("rig-a", samples), c.refusedRow < 0);
        // Ordering by rowid gives the order of insertion, which must be the order of the list. For
        // a refused batch the result must be empty: with row 70 of 130 refused, the 70 rows before
        // it have to vanish too.
        EXPECT_EQ(cli("SELECT protocol, universeId, quote(channel), value FROM universe_history WHERE ts = " +
                      std::to_string(ts) + " ORDER BY rowid"),
                  c.refusedRow < 0 ? expected : "");
    }
}

// Records what the sampler writes.
class RecordingRepository : public ISensorHistoryRepository {
public:
    // A row without a rig is recorded although the answer is false, so a test can see that the
    // sampler tried to write it.
    bool insert(const std::string& rigId, const SensorSample& sample) override {
        rigs.push_back(rigId);
        samples.push_back(sample);
        return !rigId.empty();
    }
    std::vector<std::string> rigs;
    std::vector<SensorSample> samples;
};

// One reading, in seconds after a common start. The raw value defaults to 0, so a case that leaves
// it out changes only the value.
struct Reading {
    int atSeconds;
    std::optional<double> value;
    std::optional<std::int32_t> raw = 0;
};

struct Written {
    int atSeconds;
    std::optional<double> value;
    bool operator==(const Written&) const = default;
};

// Runs the readings of one sensor through a new sampler with an interval of 10 seconds and returns
// the rows it wrote. Times are moved to a fixed start and back again: second 10 becomes the time
// 1700000010000 in milliseconds and is returned as 10.
std::vector<Written> sample(const std::vector<Reading>& readings) {
    RecordingRepository repository;
    SensorHistorySampler sampler(repository, std::chrono::milliseconds(10000), [] { return std::string("rig-a"); });
    for (const Reading& r : readings) {
        sampler.observe("dev-1", 0, r.value, r.raw, WallTime(seconds(1'700'000'000 + r.atSeconds)));
    }
    // Rows may still be on their way to the repository when observe returns, so the recorded
    // samples are complete only after the flush.
    sampler.flush();
    std::vector<Written> written;
    for (const SensorSample& s : repository.samples) {
        written.push_back({static_cast<int>(s.ts / 1000 - 1'700'000'000), s.value});
    }
    return written;
}

TEST(SensorHistorySampler, WritesSettledReadingsOnceAndChangingOnesOncePerInterval) {
    struct Case {
        const char* name;
        std::vector<Reading> readings;
        std::vector<Written> written;
    };
    // NaN is not equal to itself, so every such reading looks like a change from the one before.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A value must hold for 10 seconds before it is written, and a change starts the wait again.
    // In the third case 21.5 returns at second 13, has held for only 7 seconds at second 20, and
    // is written at 23. When the clock jumps back from 100 to 50, the wait starts at 50 and the
    // row comes at 60. A value that keeps changing is written as it stands when the interval is
    // over, not as an average.
    const std::vector<Case> cases = {
        {"stable, written once at 10 s", {{0, 21.5}, {5, 21.5}, {10, 21.5}, {15, 21.5}, {30, 21.5}}, {{10, 21.5}}},
        {"changed before settling", {{0, 21.5}, {9, 22.0}, {19, 22.0}}, {{19, 22.0}}},
        {"return to an old value is written again",
         {{0, 21.5}, {10, 21.5}, {12, 22.0}, {13, 21.5}, {20, 21.5}, {23, 21.5}},
         {{10, 21.5}, {23, 21.5}}},
        {"alternating every 2 s: one row per 10 s",
         {{0, 1.0}, {2, 2.0}, {4, 1.0}, {6, 2.0}, {8, 1.0}, {10, 2.0}, {12, 1.0}, {14, 2.0}, {16, 1.0}, {18, 2.0},
          {20, 1.0}, {22, 2.0}, {24, 1.0}, {26, 2.0}, {28, 1.0}, {30, 2.0}},
         {{10, 2.0}, {20, 1.0}, {30, 2.0}}},
        {"raw value now absent is a change", {{0, 5.0, 1}, {5, 5.0, std::nullopt}, {15, 5.0, std::nullopt}}, {{15, 5.0}}},
        {"NaN never settles, but is written once per interval", {{0, nan}, {5, nan}, {10, nan}}, {{10, nan}}},
        {"clock set back", {{100, 1.0}, {50, 1.0}, {59, 1.0}, {60, 1.0}}, {{60, 1.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto written = sample(c.readings);
        // A wrong number of rows ends the test here, because the loop below indexes both lists by
        // the same position.
        ASSERT_EQ(written.size(), c.written.size());
        for (std::size_t i = 0; i < written.size(); ++i) {
            EXPECT_EQ(written[i].atSeconds, c.written[i].atSeconds) << i;
            // An ordinary comparison would fail for two NaN values, so this case asks only that
            // both are NaN.
            if (c.written[i].value && std::isnan(*c.written[i].value)) {
                EXPECT_TRUE(written[i].value && std::isnan(*written[i].value));
            } else {
                EXPECT_EQ(written[i].value, c.written[i].value) << i;
            }
        }
    }
}

TEST(SensorHistorySampler, SensorsAreTrackedApartAndTheTableIsBounded) {
    RecordingRepository repository;
    std::string rig;
    // The callback reads the variable by reference, so the test can open a rig later by assigning
    // to it.
    SensorHistorySampler sampler(repository, std::chrono::milliseconds(1000), [&] { return rig; });
    const WallTime t0(seconds(1'700'000'000));
    // Each of the three sensors gets two equal readings one interval apart, which settles it and
    // gives exactly one row. Sharing a device or a sensor number must not mix them up.
    for (const auto& [device, sensor] : std::vector<std::pair<std::string, int>>{{"a", 0}, {"a", 1}, {"b", 0}}) {
        sampler.observe(device, sensor, 1.0, 1, t0);
        sampler.observe(device, sensor, 1.0, 1, t0 + seconds(1));
    }
    sampler.flush();
    ASSERT_EQ(repository.samples.size(), 3U);
    EXPECT_EQ(repository.samples[1].deviceId, "a");
    EXPECT_EQ(repository.samples[1].sensorId, 1);
    EXPECT_EQ(repository.samples[2].deviceId, "b");
    // Without an open rig the reading counts as written and is not retried.
    EXPECT_EQ(repository.rigs[0], "");
    rig = "rig-a";
    // The value is still the same and a rig is now open, but the attempt made without a rig was
    // this value's only one, so the count stays at 3.
    sampler.observe("a", 0, 1.0, 1, t0 + seconds(5));
    sampler.flush();
    EXPECT_EQ(repository.samples.size(), 3U);

    CapturedLog log;
    // Starts from the sensors already tracked and offers ten more than fit. These readings come
    // only once per sensor, so they produce no rows.
    for (std::size_t i = sampler.trackedSensors(); i < SensorHistorySampler::kMaxTrackedSensors + 10; ++i) {
        sampler.observe("dev-" + std::to_string(i), 0, 1.0, 1, t0);
    }
    EXPECT_EQ(sampler.trackedSensors(), SensorHistorySampler::kMaxTrackedSensors);
    // Ten sensors are turned away, but the warning must appear only once so that it can't flood
    // the log.
    std::size_t warnings = 0;
    for (const auto& line : log.lines()) {
        warnings += line.find("SensorHistorySampler tracks no more sensors") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(warnings, 1U);
    // Sensors already tracked go on.
    sampler.observe("a", 0, 2.0, 2, t0 + seconds(10));
    sampler.flush();
    // The changed value of the tracked sensor arrives long after its last row, so it is written at
    // once and makes the fourth row.
    EXPECT_EQ(repository.samples.size(), 4U);
}

// The thread that applies snapshots never waits for the store: with the repository blocked inside a
// row, readings go on being observed; the rows follow in their order once it goes on, the rig each was
// decided under.
TEST(SensorHistorySampler, ABlockedStoreDoesNotHoldObserveBack) {
    // Holds the caller inside insert until the test sets released. Both flags and the rows are
    // guarded by the mutex, and waiting on the condition gives the mutex up, so the test can take
    // it while the insert is stuck.
    struct BlockingRepository : ISensorHistoryRepository {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
        std::vector<std::pair<std::string, SensorSample>> rows;
        bool insert(const std::string& rigId, const SensorSample& sample) override {
            std::unique_lock lock(mutex);
            entered = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            rows.emplace_back(rigId, sample);
            return true;
        }
    } repository;
    std::string rig = "rig-a";
    SensorHistorySampler sampler(repository, std::chrono::milliseconds(1000), [&] { return rig; });
    const WallTime t0(seconds(1'700'000'000));
    // The promise lets the test wait for the observing thread with a time limit; a plain join
    // would hang if observe were blocked.
    std::promise<void> observed;
    std::future<void> done = observed.get_future();
    std::thread pass([&] {
        // The first two readings settle 1.0 after the interval of one second. The third is a
        // change one interval after that row, so it becomes a second row while the first is still
        // stuck in the repository.
        sampler.observe("dev-1", 0, 1.0, 1, t0);
        sampler.observe("dev-1", 0, 1.0, 1, t0 + seconds(1));  // a row: the repository blocks in it
        sampler.observe("dev-1", 0, 2.0, 2, t0 + seconds(2));  // another, behind it
        observed.set_value();
    });
    // This has to be asked before the repository is released; afterwards observe could return even
    // if it did wait for the store.
    const bool returned = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    {
        std::unique_lock lock(repository.mutex);
        // A failure here is not fatal on purpose: leaving the test early would destroy a thread
        // that was not joined, which ends the whole process. The release below happens in either
        // case, so the join can finish.
        EXPECT_TRUE(repository.changed.wait_for(lock, std::chrono::seconds(30), [&] { return repository.entered; }));
        repository.released = true;
    }
    repository.changed.notify_all();
    pass.join();
    EXPECT_TRUE(returned) << "observe waited for the store";
    // The rig changes only after the join, so no observe call is reading it. Both rows must still
    // carry rig-a, the rig at the time they were decided, even if one is written after this line.
    rig = "rig-b";
    sampler.flush();
    std::lock_guard lock(repository.mutex);
    ASSERT_EQ(repository.rows.size(), 2U);
    EXPECT_EQ(repository.rows[0].first, "rig-a");
    EXPECT_EQ(repository.rows[0].second.value, 1.0);
    EXPECT_EQ(repository.rows[1].first, "rig-a");
    EXPECT_EQ(repository.rows[1].second.value, 2.0);
}

TEST_F(HistoryRepositoriesTest, SamplerWritesThroughTheRepository) {
    SensorHistoryRepository repository(*store_);
    SensorHistorySampler sampler(repository, std::chrono::milliseconds(10000), [] { return std::string("rig-a"); });
    const WallTime t0(seconds(1'709'647'620));
    sampler.observe("dev-1", 2, 21.5, 215, t0);
    // The row takes the time of the reading that completes the interval, not of the first one:
    // 1709647620 seconds plus 10000 milliseconds gives 1709647630000.
    sampler.observe("dev-1", 2, 21.5, 215, t0 + std::chrono::milliseconds(10'000));
    sampler.flush();
    EXPECT_EQ(cli("SELECT rigId, deviceId, sensorId, ts, value, rawValue FROM sensor_history"),
              "rig-a|dev-1|2|1709647630000|21.5|215");
}

} // namespace
