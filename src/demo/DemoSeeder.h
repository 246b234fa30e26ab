#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/SensorHistoryRepository.h"

namespace SQLite {
class Database;
}

class Rideduvez;

// Fills the demo database from the venue scene so that a fresh demo shows a populated rig "demo": the rig,
// one device row per scene device, thirty days of sensor and DMX history at 15-minute steps, device groups,
// an activity log, a saved server state, settings, the dashboard and the alert rules, and the metadata
// rows that remember the seed (demo_seed_fingerprint, demo_seeded_at_ms, demo_simulation_epoch_ms).
//
// Threads and locks: runs on its caller's thread and holds the store lock for the whole call; the writes
// are one StoreTransaction (BEGIN IMMEDIATE), so other threads' statements never run inside it. Takes no
// lock of its own and keeps no state in memory. Time is the process time source's wall clock.
namespace ks::demo {

class DemoSeeder {
public:
    // Part of the fingerprint: a change of what the seed writes must reseed existing demo databases.
    static constexpr int kSeederVersion = 5;
    // The history: a sample every 15 minutes from E = T - 2591100000 ms to T, 2880 in all.
    static constexpr std::int64_t kHistoryStepMs = 900000;
    static constexpr std::int64_t kHistorySpanMs = 2591100000;

    // Seeds unless `force` is false and the stored fingerprint equals this scene's (same scene, seeder
    // version and applied migrations): true when it wrote, false when it skipped. The seed time T is the
    // later of now and the previous seed time + 1, so every seed's T is greater than the last one's.
    //
    // Throws, with nothing written: "Invalid demo metadata demo_seeded_at_ms: <value>" (stored time not a
    // decimal 64-bit integer, or at its largest value); "Demo seed refused: the database holds rigs other
    // than the demo rig" (a database never seeded by the demo that holds another rig: its data are not
    // the demo's to wipe); "Unable to allocate demo fingerprint context" / "Unable to compute demo
    // fingerprint"; a scene item missing or mistyped (std::runtime_error naming it, the dashboard's
    // "Demo venue scene is missing ..." messages, or the JSON library's errors, invalid UTF-8 included);
    // SQLite::Exception for database errors. A failure after the transaction began rolls it back whole.
    //
    // `stopRequested` (none: never) is asked once the store lock is held, before the rows of each device
    // and the history of each DMX generator, before the remaining rows and before the commit: once it
    // answers true the seed throws "Demo seed stopped" and rolls back whole, so a shutdown waits for one
    // device's history at most, not for the whole seed.
    //
    // A seed replaces every alert rule, incident and sent outbox row (queued deliveries stay): after one
    // that wrote, the caller has the alert service reload rig "demo" from the store, and reads
    // demo_simulation_epoch_ms for the venue.
    //
    // `alsoWrite` (none: nothing) runs inside the seed's transaction just before its commit, for rows that
    // must stand or fall with the seed; what it throws rolls the seed back and is thrown on.
    static bool seed(Rideduvez& store, const nlohmann::json& scene, bool force,
                     const std::function<bool()>& stopRequested = {},
                     const std::function<void(SQLite::Database&)>& alsoWrite = {});

    // The recorded samples of one sensor of one device of rig "demo" strictly before `beforeMs`, one per
    // 15-minute bucket of the Unix epoch (the bucket's latest row), in ascending time. Rows of other
    // writers take part. Holds the store lock; throws SQLite::Exception on database errors.
    static std::vector<SensorSample> recordedSensorHistory(Rideduvez& store, const std::string& deviceId,
                                                           std::int32_t sensorId, std::int64_t beforeMs);

    // The seed fingerprint of this scene on this database: lowercase hex SHA-256 of the scene's stored
    // JSON, ":seeder=5" and ":<version>:<checksum>" per applied migration. Holds the store lock.
    static std::string fingerprint(Rideduvez& store, const nlohmann::json& scene);
};

}  // namespace ks::demo
