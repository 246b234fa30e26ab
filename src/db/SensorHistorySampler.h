#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "db/SensorHistoryRepository.h"


// Turns the stream of sensor readings into history rows. Readings arrive far more often than they change:
// a reading is written once it has stayed the same for the debounce interval, stamped with the time it was
// first seen to have lasted that long, and only once while it stays. A reading that keeps changing faster
// than the interval is still written: a changed reading is written when the sensor has had no row for at
// least the interval (or, before its first row, since its first reading), so such a sensor gets about one
// row per interval.
//
// Rows go to the rig that SessionContext holds as open (nothing is written while none is); a failed or
// skipped write counts as written. The table of sensors is bounded by kMaxTrackedSensors: the keys come
// from devices on the network; readings of further sensors are dropped (one warning).
//
// Rows are inserted by the sampler's own writer thread, in the order observe() decided them: a refresh
// pass that applies snapshots never waits for the store lock. At most kMaxQueuedRows wait for the writer;
// a row past them is dropped (one warning each time the queue fills up), as a failed write is. flush()
// waits until the rows queued before it are written; the destructor writes what is queued, then stops.
//
// Threads: observe() from any thread that applies device snapshots, never the tick thread. The sampler's
// mutex serialises the calls; it is never held while a row is inserted (the writer takes the store lock
// without it).
class SensorHistorySampler {
public:
    using WallTime = std::chrono::sys_time<std::chrono::microseconds>;

    static constexpr std::size_t kMaxTrackedSensors = 100'000;
    static constexpr std::size_t kMaxQueuedRows = 100'000;

    struct PendingState {
        std::optional<double> lastValue;
        std::optional<std::int32_t> lastRawValue;
        // When the current reading was first seen.
        WallTime startedAt{};
        // The current reading has been written.
        bool written = false;
        // When the sensor's last row was written, or its first reading arrived before any row.
        WallTime lastRowAt{};
    };

    struct Key {
        std::string deviceId;
        std::int32_t sensorId = 0;
    };
    struct KeyView {
        std::string_view deviceId;
        std::int32_t sensorId = 0;
    };
    // String hash of the device id XOR twice the sign-extended sensor id; also for lookups without a copy.
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(KeyView key) const noexcept;
        std::size_t operator()(const Key& key) const noexcept { return (*this)(KeyView{key.deviceId, key.sensorId}); }
    };
    struct KeyEqual {
        using is_transparent = void;
        static KeyView view(const Key& key) { return {key.deviceId, key.sensorId}; }
        static KeyView view(KeyView key) { return key; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const noexcept {
            return view(a).sensorId == view(b).sensorId && view(a).deviceId == view(b).deviceId;
        }
    };

    // `activeRigId` gives the rig the rows belong to; empty: the open rig of SessionContext.
    SensorHistorySampler(ISensorHistoryRepository& repository, std::chrono::milliseconds interval,
                         std::function<std::string()> activeRigId = {});
    ~SensorHistorySampler();

    SensorHistorySampler(const SensorHistorySampler&) = delete;
    SensorHistorySampler& operator=(const SensorHistorySampler&) = delete;

    void observe(std::string_view deviceId, std::int32_t sensorId, std::optional<double> value,
                 std::optional<std::int32_t> rawValue, WallTime when);

    std::size_t trackedSensors() const;

    // Returns once every row queued before the call has been handed to the repository.
    void flush();

private:
    void write(std::string_view deviceId, std::int32_t sensorId, PendingState& state, WallTime when);
    void runWriter();

    ISensorHistoryRepository& repository_;
    const std::chrono::microseconds interval_;
    std::function<std::string()> activeRigId_;
    // Guards `states_` and `fullWarned_`; taken before `queueMutex_` and before the store lock (held
    // while it inserts).
    mutable std::mutex mutex_;
    std::unordered_map<Key, PendingState, KeyHash, KeyEqual> states_;
    bool fullWarned_ = false;

    // The writer's queue, under its own mutex (taken after mutex_ when both are held).
    std::mutex queueMutex_;
    std::condition_variable queueWake_;
    std::condition_variable queueDrained_;
    std::deque<std::pair<std::string, SensorSample>> rows_;  // rig id, row
    bool writing_ = false;
    bool stopping_ = false;
    bool queueFullWarned_ = false;
    std::thread writer_;  // started with the first row
};
