/*
 * Deletes expired rows from the history tables in small statements, so that the store lock is held
 * for short stretches. For each table, purgeTable computes one cut-off, then repeats a limited
 * DELETE until a batch comes back short; after each full batch it runs a checkpoint and adjusts
 * the batch size to the measured time. The run over all tables adds up the counts, keeps the
 * longest times and finishes with the incremental vacuum. An exception ends the work on the
 * current table or the vacuum, and the report still carries what was counted before it.
 */
#include "db/HistoryPurgeJob.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/Rideduvez.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"

namespace {

constexpr std::int64_t kMsPerDay = 86400000;
constexpr std::array<const char*, 3> kTables = {"sensor_history", "universe_history", "device_activity_log"};

// Gives back the constant from kTables, not the caller's pointer. A table name cannot be bound as
// a parameter, so purgeTable puts it into the SQL text, and this lookup limits that text to the
// listed names.
const char* knownTable(const char* table) {
    for (const char* known : kTables) {
        if (table != nullptr && std::strcmp(table, known) == 0) {
            return known;
        }
    }
    return nullptr;
}

std::chrono::microseconds elapsedSince(std::chrono::steady_clock::time_point started) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
}

} // namespace

HistoryPurgeJob::HistoryPurgeJob(Rideduvez& store, std::int32_t retentionDays)
    : HistoryPurgeJob(store, retentionDays, Options{}) {}

HistoryPurgeJob::HistoryPurgeJob(Rideduvez& store, std::int32_t retentionDays, Options options)
    : store_(store), retentionDays_(retentionDays), options_(std::move(options)) {
    // A batch size of 0 would loop forever, because 0 deleted rows are not fewer than 0, and
    // SQLite takes a negative LIMIT as no limit. The maximum is raised to the minimum because
    // std::clamp needs ordered bounds.
    options_.minBatchRows = std::max<std::int64_t>(1, options_.minBatchRows);
    options_.maxBatchRows = std::max(options_.minBatchRows, options_.maxBatchRows);
}

std::int64_t HistoryPurgeJob::nowMs() const {
    if (options_.nowMs) {
        return options_.nowMs();
    }
    return NXSystemTimeInterface::current().getCurrentTimeInMicroseconds() / 1000;
}

HistoryPurgeJob::Report HistoryPurgeJob::run() {
    Report total;
    for (const char* table : kTables) {
        const Report report = purgeTable(table);
        // Counts are summed, whereas the two durations are maxima: batches of 12 ms and 18 ms give
        // a longestBatch of 18 ms.
        total.rowsDeleted += report.rowsDeleted;
        total.batches += report.batches;
        total.longestBatch = std::max(total.longestBatch, report.longestBatch);
        total.longestCheckpoint = std::max(total.longestCheckpoint, report.longestCheckpoint);
    }
    try {
        StoreLock lock = store_.lock();
        // Each step of the pragma returns one free page; stepping to the end runs all of them.
        SQLite::Statement vacuum(store_.database(), "PRAGMA incremental_vacuum(500)");
        while (vacuum.executeStep()) {
        }
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).message("HistoryPurgeJob: incremental_vacuum failed");
    }
    return total;
}

HistoryPurgeJob::Report HistoryPurgeJob::purgeTable(const char* requested) {
    Report report;
    const char* table = knownTable(requested);
    if (table == nullptr) {
        NXLOG_ERROR()
            .kv("table", requested == nullptr ? "" : requested)
            .errorMessage("not a history table")
            .message("HistoryPurgeJob::purgeTable failed");
        return report;
    }
    // Calculated once, so rows that expire during the purge wait for the next one and the loop has
    // a fixed goal. The product is 64-bit: 30 days are 2,592,000,000 ms, more than a 32-bit
    // integer holds.
    const std::int64_t cutoff = nowMs() - static_cast<std::int64_t>(retentionDays_) * kMsPerDay;
    // The inner SELECT carries the LIMIT because SQLite accepts LIMIT directly on DELETE only when
    // built with that option.
    const std::string sql = std::string("DELETE FROM \"") + table + "\" WHERE rowid IN (SELECT rowid FROM \"" + table +
                            "\" WHERE ts < ? LIMIT ?)";
    try {
        std::int64_t batchRows = std::clamp(options_.batchRows, options_.minBatchRows, options_.maxBatchRows);
        for (;;) {
            std::int64_t deleted = 0;
            std::chrono::microseconds held{0};
            {
                StoreLock lock = store_.lock();
                // Real elapsed time on purpose: this measures the lock, not a schedule of the venue clock.
                const auto started = std::chrono::steady_clock::now();
                SQLite::Statement batch(store_.database(), sql);
                batch.bind(1, cutoff);
                batch.bind(2, batchRows);
                deleted = batch.exec();
                held = elapsedSince(started);
            }
            report.longestBatch = std::max(report.longestBatch, held);
            if (options_.onStep) {
                options_.onStep(deleted, held);
            }
            report.rowsDeleted += deleted;
            ++report.batches;
            // A short batch means that no older rows were left when it ran. With batchRows 1000, a
            // result of 1000 continues and 999 stops; exactly 1000 expired rows therefore take a
            // second batch that deletes 0.
            if (deleted < batchRows) {
                break;
            }
            // Waiting threads get the lock between the batch and the checkpoint, and after both.
            std::this_thread::sleep_for(options_.pauseBetweenBatches);
            std::chrono::microseconds checkpointHeld{0};
            {
                StoreLock lock = store_.lock();
                const auto started = std::chrono::steady_clock::now();
                // PASSIVE copies what it can without waiting for readers or writers, so it does
                // not block on them while the store lock is held.
                SQLite::Statement checkpoint(store_.database(), "PRAGMA wal_checkpoint(PASSIVE)");
                while (checkpoint.executeStep()) {
                }
                checkpointHeld = elapsedSince(started);
            }
            report.longestCheckpoint = std::max(report.longestCheckpoint, checkpointHeld);
            if (options_.onStep) {
                options_.onStep(-1, checkpointHeld);
            }
            // With the default target of 20 ms, a batch of 1000 rows that held the lock for 8 ms
            // is followed by 2000 rows, and one that took 25 ms by 500. From 10 to 20 ms the size
            // stays, which keeps it from swinging back and forth. The checkpoint's time plays no
            // part.
            if (held * 2 < options_.targetBatchDuration) {
                batchRows = std::min(batchRows * 2, options_.maxBatchRows);
            } else if (held > options_.targetBatchDuration) {
                batchRows = std::max(batchRows / 2, options_.minBatchRows);
            }
            std::this_thread::sleep_for(options_.pauseBetweenBatches);
        }
    } catch (const std::exception& e) {
        NXLOG_ERROR().kv("table", table).errorMessage(e.what()).message("HistoryPurgeJob::purgeTable failed");
    }
    return report;
}
