/*
 * Writes one sensor reading as one row of sensor_history and turns every standard exception into a
 * logged false.
 */
#include "db/SensorHistoryRepository.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/Rideduvez.h"
#include "foundation/NXLogging.h"

bool SensorHistoryRepository::insert(const std::string& rigId, const SensorSample& sample) {
    if (rigId.empty()) {
        return false;
    }
    try {
        StoreLock lock = store_.lock();
        SQLite::Statement statement(store_.database(),
                                    "INSERT INTO sensor_history (rigId, deviceId, sensorId, ts, value, rawValue) "
                                    "VALUES (:rigId, :deviceId, :sensorId, :ts, :value, :rawValue)");
        // Bound by position: SQLite numbers named parameters by first appearance, so :rigId is 1
        // and :rawValue is 6. Reordering the VALUES list means renumbering these calls.
        statement.bind(1, rigId);
        statement.bind(2, sample.deviceId);
        statement.bind(3, sample.sensorId);
        statement.bind(4, sample.ts);
        if (sample.value) {
            statement.bind(5, *sample.value);
        } else {
            // bind() with an index alone stores NULL, which keeps a missing reading distinct from
            // 0.
            statement.bind(5);
        }
        if (sample.rawValue) {
            statement.bind(6, *sample.rawValue);
        } else {
            statement.bind(6);
        }
        statement.exec();
        return true;
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).message("SensorHistoryRepository::insert failed");
        return false;
    }
}
