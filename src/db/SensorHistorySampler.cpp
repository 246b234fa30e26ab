/*
 * Decides which sensor readings become history rows and inserts them on a thread of its own.
 * observe() compares a reading with the sensor's state under mutex_ and calls write() when a row
 * is due; write() queues the row under queueMutex_, and runWriter() takes rows from the front and
 * inserts them with no lock of the sampler held. The writer starts with the first queued row.
 * flush() and the destructor rely on rows_, writing_ and stopping_, which change only under
 * queueMutex_.
 */
#include "db/SensorHistorySampler.h"

#include "db/SensorHistoryRepository.h"
#include "foundation/NXLogging.h"
#include "foundation/SessionContext.h"

namespace {

bool sameValue(const std::optional<double>& a, const std::optional<double>& b) {
    if (a.has_value() != b.has_value()) {
        return false;
    }
    // Two absent values are equal. A NaN reading counts as a change each time, so such a sensor
    // gets its rows through the changed-reading branch of observe().
    return !a || *a == *b; // NaN equals nothing
}

} // namespace

std::size_t SensorHistorySampler::KeyHash::operator()(KeyView key) const noexcept {
    const auto sensor = static_cast<std::uint64_t>(static_cast<std::int64_t>(key.sensorId));
    return std::hash<std::string_view>{}(key.deviceId) ^ static_cast<std::size_t>(sensor * 2);
}

SensorHistorySampler::SensorHistorySampler(ISensorHistoryRepository& repository, std::chrono::milliseconds interval,
                                           std::function<std::string()> activeRigId)
    : repository_(repository), interval_(interval), activeRigId_(std::move(activeRigId)) {
    if (!activeRigId_) {
        activeRigId_ = [] {
            // Does not create the session. Without one the rig id is empty, and
            // SensorHistoryRepository::insert() skips such rows without logging.
            SessionContext* session = SessionContext::instanceIfCreated();
            return session != nullptr ? session->rigId() : std::string();
        };
    }
    states_.max_load_factor(1.0F);
}

SensorHistorySampler::~SensorHistorySampler() {
    {
        std::lock_guard lock(queueMutex_);
        // Set under the mutex, so the writer cannot miss the wake-up between testing its condition
        // and going to sleep.
        stopping_ = true;
    }
    queueWake_.notify_all();
    // The writer inserts every queued row before it ends.
    if (writer_.joinable()) {
        writer_.join();
    }
}

void SensorHistorySampler::flush() {
    std::unique_lock lock(queueMutex_);
    // writing_ covers the row already popped but not yet inserted. The wait is for an empty queue,
    // so rows queued meanwhile prolong it.
    queueDrained_.wait(lock, [this] { return rows_.empty() && !writing_; });
}

void SensorHistorySampler::runWriter() {
    std::unique_lock lock(queueMutex_);
    for (;;) {
        queueWake_.wait(lock, [this] { return stopping_ || !rows_.empty(); });
        // stopping_ alone does not end the thread; it leaves only when the queue is empty too.
        if (rows_.empty()) {
            if (stopping_) {
                return;
            }
            continue;
        }
        std::pair<std::string, SensorSample> next = std::move(rows_.front());
        rows_.pop_front();
        writing_ = true;
        // Released during the insert, so write() can go on queueing while the store is slow.
        lock.unlock();
        try {
            // The repository logs its own failure; a failed row is not retried.
            repository_.insert(next.first, next.second);
        } catch (const std::exception& e) {
            // An exception leaving the thread function would end the process.
            NXLOG_ERROR().deviceId(next.second.deviceId).errorMessage(e.what()).message("SensorHistorySampler: row not written");
        } catch (...) {
            NXLOG_ERROR().deviceId(next.second.deviceId).message("SensorHistorySampler: row not written");
        }
        lock.lock();
        writing_ = false;
        if (rows_.empty()) {
            queueDrained_.notify_all();
        }
    }
}

std::size_t SensorHistorySampler::trackedSensors() const {
    std::lock_guard lock(mutex_);
    return states_.size();
}

void SensorHistorySampler::observe(std::string_view deviceId, std::int32_t sensorId, std::optional<double> value,
                                   std::optional<std::int32_t> rawValue, WallTime when) {
    std::lock_guard lock(mutex_);
    auto it = states_.find(KeyView{deviceId, sensorId});
    if (it == states_.end()) {
        // Only new keys are refused; sensors already in the table go on being sampled. Entries are
        // never removed, and the warning comes once per sampler.
        if (states_.size() >= kMaxTrackedSensors) {
            if (!fullWarned_) {
                fullWarned_ = true;
                NXLOG_WARNING()
                    .kv("limit", kMaxTrackedSensors)
                    .deviceId(std::string(deviceId))
                    .message("SensorHistorySampler tracks no more sensors; readings of further sensors are dropped");
            }
            return;
        }
        // The first reading starts both the debounce and the wait for the first row.
        PendingState fresh{value, rawValue, when, false, when};
        states_.emplace(Key{std::string(deviceId), sensorId}, fresh);
        return;
    }
    PendingState& state = it->second;
    // A wall clock set back must not hold the sensor's rows back until it catches up again.
    if (when < state.startedAt) {
        state.startedAt = when;
    }
    if (when < state.lastRowAt) {
        state.lastRowAt = when;
    }

    if (!sameValue(value, state.lastValue) || rawValue != state.lastRawValue) {
        state.lastValue = value;
        state.lastRawValue = rawValue;
        state.startedAt = when;
        state.written = false;
        // With a 5 s interval and a value changing every second from t = 0, rows come at t = 5, 10
        // and so on. After a quiet stretch the first changed reading is written at once, without
        // debounce.
        if (when - state.lastRowAt >= interval_) {
            write(deviceId, sensorId, state, when);
        }
        return;
    }
    // With 5 s and a steady value first seen at t = 0, the reading at t = 5 is written; later
    // equal ones find written set.
    if (!state.written && when - state.startedAt >= interval_) {
        write(deviceId, sensorId, state, when);
    }
}

// Runs with mutex_ held, so activeRigId_ must not call back into observe() or trackedSensors().
void SensorHistorySampler::write(std::string_view deviceId, std::int32_t sensorId, PendingState& state,
                                 WallTime when) {
    SensorSample sample;
    sample.deviceId = std::string(deviceId);
    sample.sensorId = sensorId;
    // Microseconds to whole milliseconds: 1,234,567 becomes 1,234.
    sample.ts = when.time_since_epoch().count() / 1000;
    sample.value = state.lastValue;
    sample.rawValue = state.lastRawValue;
    // The rig is the one open when the reading was decided on, not when the writer gets to it.
    std::string rigId = activeRigId_();
    {
        std::lock_guard lock(queueMutex_);
        if (stopping_) {
            // Shutting down: nothing more is queued.
        } else if (rows_.size() >= kMaxQueuedRows) {
            if (!queueFullWarned_) {
                queueFullWarned_ = true;
                NXLOG_WARNING()
                    .kv("limit", kMaxQueuedRows)
                    .deviceId(sample.deviceId)
                    .message("SensorHistorySampler: too many rows waiting for the store; rows are dropped");
            }
        } else {
            // The warning is re-armed only if the queue stays below the limit with this row added.
            // A queue hovering between 99,999 and 100,000 rows thus does not warn again for each
            // drop.
            if (rows_.size() + 1 < kMaxQueuedRows) {
                queueFullWarned_ = false;
            }
            rows_.emplace_back(std::move(rigId), std::move(sample));
            if (!writer_.joinable()) {
                writer_ = std::thread([this] { runWriter(); });
            }
        }
    }
    queueWake_.notify_one();
    // Written whatever insert will answer: a failed write or one without an open rig is not retried.
    state.written = true;
    // Moves for dropped rows too, so a changing sensor waits a full interval before its next
    // attempt.
    state.lastRowAt = when;
}
