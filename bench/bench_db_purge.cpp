// The history purge on a large table: 5M sensor_history rows of which 1M are older than the retention.
// Target: no batch holds the store lock (and the database's write lock) longer than 50 ms. A writer thread
// inserts one row at a time under the store lock while the purge runs and records its longest wait.
//
// Scripts as in bench_db_store.cpp. The database (about 0.5 GB) is built once in a temporary directory.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchStore.h"
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/HistoryPurgeJob.h"
#include "db/Rideduvez.h"
#include "db/StoreTransaction.h"
#include "foundation/AppPaths.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kTotalRows = 5'000'000;
constexpr std::int64_t kOldRows = 1'000'000;
// A fixed present, used both to place the rows in fill and as the purge's clock, so the number of
// expired rows does not depend on the day of the run. The writer thread's INSERT repeats the value
// as a literal: change both together.
constexpr std::int64_t kNowMs = 1'709'647'629'000;
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int32_t kRetentionDays = 30;

using bench::scriptsDirectory;

// Rows of 50 devices with 4 sensors each; the oldest kOldRows lie before the cut-off, the rest within the
// retention, all in time order as the sampler writes them.
void fill(Rideduvez& store) {
    // 5,000,000 rows in chunks of 250,000 make 20 transactions, which bounds the size of each one.
    constexpr std::int64_t kChunk = 250'000;
    const std::int64_t oldStart = kNowMs - (kRetentionDays + 10) * kDayMs;
    const std::int64_t cutoff = kNowMs - kRetentionDays * kDayMs;
    // The ten days before the cut-off are 864,000,000 ms, so the old rows lie 864 ms apart. The
    // last of them, n = 999,999, falls 864 ms before the cut-off.
    const std::int64_t oldStep = (cutoff - oldStart) / kOldRows;
    // Thirty days over 4,000,000 rows give a step of 648 ms, and the newest row ends up 647 ms
    // before kNowMs, so none lies in the future.
    const std::int64_t newStep = (kNowMs - cutoff) / (kTotalRows - kOldRows);
    for (std::int64_t first = 0; first < kTotalRows; first += kChunk) {
        StoreTransaction tx(store);
        // Any 200 consecutive rows cover each pair of device and sensor once: n = 205 gives
        // 'device-5' and sensor (205 / 50) % 4 = 0. The CASE picks the old or the new time scale
        // by comparing n with kOldRows.
        SQLite::Statement insert(tx.database(),
                                 "WITH RECURSIVE c(n) AS (SELECT ? UNION ALL SELECT n + 1 FROM c WHERE n < ?) "
                                 "INSERT INTO sensor_history (rigId, deviceId, sensorId, ts, value, rawValue) "
                                 "SELECT 'rig', 'device-' || (n % 50), (n / 50) % 4, "
                                 "CASE WHEN n < ? THEN ? + n * ? ELSE ? + (n - ?) * ? END, n / 7.0, n % 1000 FROM c");
        insert.bind(1, first);
        // The bound is the last n of the chunk, inclusive: the first chunk runs from 0 to 249,999
        // and the next starts at 250,000. The min keeps the last chunk within kTotalRows if that
        // is ever no multiple of kChunk.
        insert.bind(2, std::min(first + kChunk, kTotalRows) - 1);
        insert.bind(3, kOldRows);
        insert.bind(4, oldStart);
        insert.bind(5, oldStep);
        // One millisecond past the cut-off, so the count of expired rows does not hang on whether
        // the purge treats the cut-off itself as expired.
        insert.bind(6, cutoff + 1);
        insert.bind(7, kOldRows);
        insert.bind(8, newStep);
        insert.exec();
        tx.commit();
    }
}

void BM_PurgeOneMillionOfFiveMillionRows(benchmark::State& state) {
    const fs::path scripts = scriptsDirectory();
    if (!fs::exists(scripts / "init.sql")) {
        state.SkipWithError(("no database scripts at " + scripts.string()).c_str());
        return;
    }
    std::string pattern = (fs::temp_directory_path() / "korv-bench-purge-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern holds the real directory name only after
    // this call.
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    const fs::path root = pattern;
    ::setenv("KORVSET_WRITABLE_ROOT", root.c_str(), 1);
    fs::create_directories(root / "data");
    Rideduvez store((root / "data" / "rideduvez.db").string(), (scripts / "init.sql").string(),
                    (scripts / "migrations").string());
    fill(store);

    std::vector<double> batchMs;
    std::vector<double> checkpointMs;
    HistoryPurgeJob::Options options;
    options.nowMs = [] { return kNowMs; };
    // A negative row count marks a checkpoint step, anything else a delete batch. Times are kept
    // in milliseconds: 12,500 µs is stored as 12.5.
    options.onStep = [&](std::int64_t rows, std::chrono::microseconds held) {
        (rows < 0 ? checkpointMs : batchMs).push_back(static_cast<double>(held.count()) / 1000.0);
    };
    HistoryPurgeJob job(store, kRetentionDays, options);
    // Takes its values by copy, so sorting leaves the caller's order alone. The index is rounded
    // down: for 21 values p = 0.99 gives 19.8, hence index 19, the second largest. With no values
    // the result is 0.
    const auto percentile = [](std::vector<double> values, double p) {
        if (values.empty()) {
            return 0.0;
        }
        std::sort(values.begin(), values.end());
        return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
    };
    // Counts strictly greater values, so a step of exactly 50.0 ms is not counted.
    const auto over = [](const std::vector<double>& values, double limit) {
        return static_cast<double>(std::count_if(values.begin(), values.end(), [&](double v) { return v > limit; }));
    };

    for (auto _ : state) {
        std::atomic<bool> stop{false};
        // longestWait and writes need no atomic: the writer thread alone touches them until join,
        // and they are read only after it.
        std::chrono::microseconds longestWait{0};
        std::int64_t writes = 0;
        std::thread writer([&] {
            while (!stop.load()) {
                const auto asked = Clock::now();
                StoreLock lock = store.lock();
                // Taken as soon as the lock is held, so the figure is the wait for the lock
                // without the insert that follows.
                longestWait = std::max(longestWait,
                                       std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked));
                // The row is stamped with the purge's present, so it lies within the retention and
                // adds nothing to the rows to delete.
                store.database().exec("INSERT INTO sensor_history (rigId, deviceId, sensorId, ts, value) "
                                      "VALUES ('rig', 'writer', 0, 1709647629000, 1.0)");
                ++writes;
                // Released before the sleep; otherwise the writer would hold up the purge for the
                // whole pause and distort the batch times.
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        // Measured separately because the benchmark's own time also includes starting and joining
        // the writer.
        const auto started = Clock::now();
        const HistoryPurgeJob::Report report = job.purgeTable("sensor_history");
        const auto elapsed = Clock::now() - started;
        // Must be set before join, as the writer loops until it sees the flag.
        stop = true;
        writer.join();

        state.counters["rows_deleted"] = static_cast<double>(report.rowsDeleted);
        state.counters["batches"] = static_cast<double>(report.batches);
        state.counters["longest_batch_ms"] = static_cast<double>(report.longestBatch.count()) / 1000.0;
        state.counters["longest_checkpoint_ms"] = static_cast<double>(report.longestCheckpoint.count()) / 1000.0;
        state.counters["total_s"] = std::chrono::duration<double>(elapsed).count();
        state.counters["writer_longest_wait_ms"] = static_cast<double>(longestWait.count()) / 1000.0;
        state.counters["writer_rows"] = static_cast<double>(writes);
        state.counters["batch_p50_ms"] = percentile(batchMs, 0.5);
        state.counters["batch_p99_ms"] = percentile(batchMs, 0.99);
        state.counters["batches_over_50ms"] = over(batchMs, 50.0);
        state.counters["checkpoint_p50_ms"] = percentile(checkpointMs, 0.5);
        state.counters["checkpoint_p99_ms"] = percentile(checkpointMs, 0.99);
        state.counters["checkpoints_over_50ms"] = over(checkpointMs, 50.0);
    }
    fs::remove_all(root);
}
// One iteration only: the purge uses up the expired rows, and a second pass would find none to
// delete.
BENCHMARK(BM_PurgeOneMillionOfFiveMillionRows)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
