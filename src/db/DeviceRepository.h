#pragma once
#include <string>
#include <utility>
#include <vector>

class Rideduvez;
class UIDevice;

// The client-facing devices of every rig, in the table devices: one row per device id in the whole
// database (the id is the key), flat columns of the REST Device record from which the device is read
// back, and the device JSON (to_json of UIDevice), which is written for the rig archive and never read
// here. Reads keep the order in which rows were first inserted.
//
// Every operation takes the rig id first; with an empty rig id writes log a warning and return false,
// reads return true with nothing. No operation throws.
class IDeviceRepository {
public:
    virtual ~IDeviceRepository() = default;

    // Inserts or updates one row per device, in one transaction (a savepoint inside a caller's
    // transaction): either every device is written or none is. A device stored under another rig moves to
    // this one (one warning per call names how many and up to five ids). Devices of the rig that are not
    // in the list stay as they are. A text that is not valid UTF-8 is stored with U+FFFD in its place, in
    // the JSON and the flat columns alike (one warning per call names the devices). False (logged
    // "DeviceRepository::upsertDevices failed") when the database refuses.
    virtual bool upsertDevices(const std::string& rigId, const std::vector<UIDevice>& devices) = 0;
    // The rig's devices not marked deleted, in insertion order. A row that cannot be read back (bad JSON
    // in a JSON column, an unknown node type, a number out of range) is skipped; after the scan one
    // warning per distinct reason gives the count and up to five device ids. False on a database error
    // (devices read before it stay in `out`).
    virtual bool loadDevices(const std::string& rigId, std::vector<UIDevice>& out) const = 0;
    // Marks every row of the rig deleted; a later upsert of a device makes it present again.
    virtual bool markDevicesDeleted(const std::string& rigId) = 0;
};

// Threads: any thread; every call holds the store lock for its whole run. No state of its own.
class DeviceRepository final : public IDeviceRepository {
public:
    explicit DeviceRepository(Rideduvez& store) : store_(store) {}

    bool upsertDevices(const std::string& rigId, const std::vector<UIDevice>& devices) override;
    bool loadDevices(const std::string& rigId, std::vector<UIDevice>& out) const override;
    bool markDevicesDeleted(const std::string& rigId) override;

    // (canonical stable id, device id) of each deleted device of the rig that has a canonical id, the
    // most recently seen first (ties: the later-inserted row first). False on a database error.
    bool loadDeletedDeviceIdentities(const std::string& rigId,
                                     std::vector<std::pair<std::string, std::string>>& out) const;

private:
    Rideduvez& store_;
};
