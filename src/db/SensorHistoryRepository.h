#pragma once
#include <cstdint>
#include <optional>
#include <string>

class Rideduvez;

// One row of sensor_history: a reading of one RDM sensor of one client-facing device.
struct SensorSample {
    std::string deviceId;
    std::int32_t sensorId = 0;
    std::int64_t ts = 0; // milliseconds since the Unix epoch (UTC)
    std::optional<double> value;
    std::optional<std::int32_t> rawValue;
};

// Append-only history of sensor readings; the history purge deletes old rows.
class ISensorHistoryRepository {
public:
    virtual ~ISensorHistoryRepository() = default;
    // Writes one row (absent values as NULL). False when the rig id is empty (not logged) or the database
    // refuses (logged "SensorHistoryRepository::insert failed"). Never throws.
    virtual bool insert(const std::string& rigId, const SensorSample& sample) = 0;
};

// Threads: any thread; each call holds the store lock. No state of its own.
class SensorHistoryRepository final : public ISensorHistoryRepository {
public:
    explicit SensorHistoryRepository(Rideduvez& store) : store_(store) {}

    bool insert(const std::string& rigId, const SensorSample& sample) override;

private:
    Rideduvez& store_;
};
