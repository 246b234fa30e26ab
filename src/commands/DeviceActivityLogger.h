#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "catalogue/IDeviceActivityLogger.h"

class IActivityLogRepository;
class Rideduvez;
namespace org::openapitools::server::model {
class ActivityLogEntry;
}

// The single writer of the per-device activity history: turns each event into one activity entry of
// the rig that is open when the event is logged, and stores it through the activity-log repository.
//
// log() never touches the database: it queues the event with the open rig and the time (bounded) and
// returns; one writer thread builds the entries and inserts them in batches, one store transaction per batch (when the store is
// given), so the tick thread never waits for SQLite and a burst of a thousand discoveries costs one
// transaction. A full queue drops the entry, counts it and logs the first drop of each overflow once.
// stop() (and the destructor) drain the queue within a bounded wait.
//
// Threads: log() from any thread (the tick thread with the tick lock held included); one mutex guards
// the queue (a leaf: nothing is called under it).
class DeviceActivityLogger final : public IDeviceActivityLogger {
public:
    using ActivityLogEntry = org::openapitools::server::model::ActivityLogEntry;

    struct Options {
        std::size_t queueCapacity = 20000;
        std::size_t maxBatchSize = 2000;
        // After the first entry of a batch the writer waits this long for the rest of a burst (a refresh
        // logs all its events within a few milliseconds), so a burst costs one transaction.
        std::chrono::milliseconds batchLinger{10};
        // How long stop() waits for the queue to drain before the rest is dropped (logged).
        std::chrono::milliseconds drainTimeout{2000};
    };

    // `store`, when given, wraps each batch in one StoreTransaction on it (the repository's store).
    explicit DeviceActivityLogger(IActivityLogRepository& repository, Rideduvez* store = nullptr);
    DeviceActivityLogger(IActivityLogRepository& repository, Rideduvez* store, Options options);
    ~DeviceActivityLogger() override;
    DeviceActivityLogger(const DeviceActivityLogger&) = delete;
    DeviceActivityLogger& operator=(const DeviceActivityLogger&) = delete;

    void log(DeviceActivityEvent event) override;

    // Waits until everything queued so far is written (or `timeout` passes); true when drained.
    bool flush(std::chrono::milliseconds timeout);
    // Drains the queue (bounded by Options::drainTimeout) and ends the writer; later log() calls are
    // dropped with one warning. Idempotent.
    void stop();

    // Entries dropped because the queue was full or the logger stopped.
    uint64_t droppedCount() const { return dropped_.load(); }
    uint64_t writtenCount() const { return written_.load(); }

    // The entry written for an event logged at `wallMicros` (the time source's wall clock by default).
    static ActivityLogEntry buildEntry(const DeviceActivityEvent& event);
    static ActivityLogEntry buildEntry(const DeviceActivityEvent& event, int64_t wallMicros);

private:
    // What log() queues: the entry is built on the writer thread, with the rig and time of logging.
    struct Pending {
        std::string rigId;
        int64_t wallMicros = 0;
        DeviceActivityEvent event;
    };
    void writerLoop();
    // Waits (lock held on `mutex_`) until everything queued so far is written; true when drained.
    bool waitDrained(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout);
    void persistBatch(std::deque<Pending>& batch);
    void persistLogEntry(const std::string& rigId, const ActivityLogEntry& entry);

    IActivityLogRepository& repository_;
    Rideduvez* store_;
    Options options_;

    std::mutex mutex_;  // guards the queue and its counts; a leaf: nothing is called under it
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::deque<Pending> queue_;
    uint64_t enqueued_ = 0;   // under mutex_
    uint64_t processed_ = 0;  // under mutex_
    bool stopping_ = false;
    bool overflowing_ = false;
    int drainWaiters_ = 0;    // under mutex_: flush() and stop() calls waiting for the queue to drain
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> written_{0};
    std::thread writer_;
};

// The summary of a property change ("DMX address changed from 1 to 10", "IP change requested from ...").
std::string formatPropertyChangeSummary(DevicePropertyType property, const nlohmann::json& previous,
                                        const nlohmann::json& next);
// The "ip" member of an object when it is a non-empty string, else the value's text.
std::string formatIpEndpoint(const nlohmann::json& value);
