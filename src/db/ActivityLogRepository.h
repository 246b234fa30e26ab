#pragma once
#include <string>
#include <vector>

class Rideduvez;

namespace org::openapitools::server::model {
class ActivityLogEntry;
}

// The device activity entries of every rig, in the table device_activity_log: one row per entry, its time
// kept as whole seconds in milliseconds since the Unix epoch. The repository only inserts and reads; rig
// resets and the history purge delete.
class IActivityLogRepository {
public:
    using ActivityLogEntry = org::openapitools::server::model::ActivityLogEntry;

    virtual ~IActivityLogRepository() = default;
    // Writes one entry (its `details` are not kept). False with nothing written when the rig id is empty
    // (not logged), and, logged "ActivityLogRepository::insert failed", when the entry has no type or no
    // priority, when its timestamp is not a time text "%Y-%m-%dT%H:%M:%SZ", or when the database refuses
    // (a duplicate id). Metadata text that is not valid UTF-8 is stored with U+FFFD in its place.
    // A "CONFIGURATION_CHANGE" or "LABEL_UPDATE" entry whose metadata "status" is not "error" also adds
    // (rig, device id, time) to alert_configuration_events, in the same transaction: both or neither.
    virtual bool insert(const std::string& rigId, const ActivityLogEntry& entry) = 0;
    // Every entry of the device in the rig, newest first (equal times in the database's order). A row
    // whose type, priority or metadata cannot be read is skipped; after the scan one warning per reason
    // gives the count and up to five entry ids. Database errors are thrown (SQLite::Exception).
    virtual std::vector<ActivityLogEntry> getEntriesForDevice(const std::string& rigId,
                                                              const std::string& deviceId) const = 0;
};

// Threads: any thread (the activity logger's callers, REST handlers); each call holds the store lock for
// its whole run. No state of its own.
class ActivityLogRepository final : public IActivityLogRepository {
public:
    explicit ActivityLogRepository(Rideduvez& store) : store_(store) {}

    bool insert(const std::string& rigId, const ActivityLogEntry& entry) override;
    std::vector<ActivityLogEntry> getEntriesForDevice(const std::string& rigId,
                                                      const std::string& deviceId) const override;

private:
    Rideduvez& store_;
};
