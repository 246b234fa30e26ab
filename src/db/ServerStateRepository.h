#pragma once
#include <optional>
#include <string>

#include "db/DeviceRepository.h"
#include "db/ServerState.h"

class Rideduvez;

// Snapshots of each rig's server state in the table server_state (universe map, last update time, when
// and why it was saved); the devices live in the devices table through the device repository. The latest
// snapshot of a rig is its row with the highest id. No operation throws.
class IServerStateRepository {
public:
    virtual ~IServerStateRepository() = default;
    // The rig's latest snapshot with the rig's current devices, read under one hold of the store lock.
    // True with `out` empty for an empty rig id or a rig without a snapshot; false (logged) when the row
    // or the devices cannot be read, and then `out` stays empty.
    virtual bool loadServerState(const std::string& rigId, std::optional<ServerState>& out) = 0;
    // The devices and a new snapshot row in one transaction (a savepoint inside a caller's one), so a
    // reader sees either all of this save or none of it; the rig keeps its latest kKeptSnapshots rows.
    // False with nothing changed when the rig id is empty (warning) or a write fails (error).
    virtual bool saveServerState(const std::string& rigId, const ServerState& state, const std::string& reason) = 0;
};

// Threads: any thread (the runtime factory, the network controller's save triggers, shutdown); every call
// holds the store lock for its whole run. No state besides the schema check made at construction.
class ServerStateRepository final : public IServerStateRepository {
public:
    // Snapshots kept per rig; older rows are deleted by each save (only the latest is ever read).
    static constexpr int kKeptSnapshots = 20;

    // Checks once whether server_state has the column networkInterfaces (it is written "[]" when it has).
    explicit ServerStateRepository(Rideduvez& store);

    bool loadServerState(const std::string& rigId, std::optional<ServerState>& out) override;
    bool saveServerState(const std::string& rigId, const ServerState& state, const std::string& reason) override;

    // The latest snapshot row without devices; true with `out` empty when there is none.
    bool loadLatest(const std::string& rigId, std::optional<ServerState>& out) const;
    // Writes one snapshot row (savedAt: now from the process time source).
    bool insertSnapshot(const std::string& rigId, const ServerState& state, const std::string& reason);

private:
    Rideduvez& store_;
    DeviceRepository devices_;
    bool hasNetworkInterfacesColumn_ = false;
};
