#pragma once
#include <chrono>
#include <cstdint>
#include <functional>

class Rideduvez;

// Keeps the time-series tables bounded: deletes sensor_history, universe_history and device_activity_log
// rows whose ts (wall-clock ms) lies more than the retention before now, then returns up to 500 free pages
// to the file system (PRAGMA incremental_vacuum(500)). The bootstrap runs run() from the periodic task
// "history-purge".
//
// Rows go in batches, each one statement under the store lock, and the lock is released between batches,
// so other threads never wait for a whole purge. Between batches the write-ahead log is checkpointed on
// its own, so that SQLite's automatic checkpoint (which copies the log into the database and syncs it)
// never runs inside the commit of a batch. Nothing is logged on success; failures are logged and the
// next table (and the vacuum) still run. Never throws.
//
// Threads: run() on the caller's thread (the purge task); takes only the store lock, per batch.
class HistoryPurgeJob {
public:
    struct Options {
        // Rows of the first delete statement. The size then adapts so that one statement takes about
        // targetBatchDuration, within [minBatchRows, maxBatchRows]: rows of a large table are spread over
        // many index pages, so the cost of a row varies with the table and the disk.
        std::int64_t batchRows = 1000;
        std::int64_t minBatchRows = 100;
        std::int64_t maxBatchRows = 20000;
        std::chrono::microseconds targetBatchDuration{20000};
        // Pause after each full batch and after each checkpoint, so that waiting threads get the lock.
        std::chrono::microseconds pauseBetweenBatches{500};
        // Wall-clock now in ms since the Unix epoch; empty: the process time source.
        std::function<std::int64_t()> nowMs;
        // Told after every step how long it held the store lock: a delete of `rows` rows, or a checkpoint
        // (rows -1). Runs on the purging thread without the lock; for measurements.
        std::function<void(std::int64_t rows, std::chrono::microseconds lockHeld)> onStep;
    };

    struct Report {
        std::int64_t rowsDeleted = 0;
        std::int64_t batches = 0;
        // Longest time one batch held the store lock (and with it the database's write lock).
        std::chrono::microseconds longestBatch{0};
        // Longest time one checkpoint between batches held the store lock.
        std::chrono::microseconds longestCheckpoint{0};
    };

    HistoryPurgeJob(Rideduvez& store, std::int32_t retentionDays);
    HistoryPurgeJob(Rideduvez& store, std::int32_t retentionDays, Options options);

    // One pass: the three tables in order, then the incremental vacuum.
    Report run();
    // The old rows of one of the three tables; any other name is refused (logged). Cut-off: now minus
    // retention days, rows with ts strictly below it go.
    Report purgeTable(const char* table);

private:
    std::int64_t nowMs() const;

    Rideduvez& store_;
    std::int32_t retentionDays_;
    Options options_;
};
