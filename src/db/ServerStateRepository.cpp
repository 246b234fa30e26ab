/*
 * Saves and loads the snapshots of a rig in two places: rows of server_state written here, and
 * devices handed to the device repository. A save opens one StoreTransaction, writes the devices
 * and the new row inside it, deletes surplus rows and commits last, so leaving earlier undoes the
 * lot. A load reads the newest row, then fills in the rig's devices. Inner calls take the store
 * lock again on the same thread, so it has to be re-enterable.
 */
#include "db/ServerStateRepository.h"

#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/Rideduvez.h"
#include "db/StoreTransaction.h"
#include "db/TimeUtils.h"
#include "foundation/NXLogging.h"

using nlohmann::json;

// A failed check is only logged and leaves the flag false, so insertSnapshot then picks the
// statement without networkInterfaces.
ServerStateRepository::ServerStateRepository(Rideduvez& store) : store_(store), devices_(store) {
    try {
        StoreLock lock = store_.lock();
        SQLite::Statement columns(store_.database(), "PRAGMA table_info(server_state)");
        while (columns.executeStep()) {
            if (columns.getColumn(1).getString() == "networkInterfaces") {
                hasNetworkInterfacesColumn_ = true;
                break;
            }
        }
    } catch (const std::exception& e) {
        // The saves then report their own failure.
        NXLOG_ERROR().errorMessage(e.what()).message("ServerStateRepository: server_state columns unreadable");
    }
}

bool ServerStateRepository::loadLatest(const std::string& rigId, std::optional<ServerState>& out) const {
    out.reset();
    if (rigId.empty()) {
        return true;
    }
    try {
        StoreLock lock = store_.lock();
        SQLite::Statement query(store_.database(), "SELECT universeMap, lastUpdateTimestamp FROM server_state WHERE "
                                                   "rigId = :rigId ORDER BY id DESC LIMIT 1");
        query.bind(1, rigId);
        if (!query.executeStep()) {
            return true;
        }
        ServerState state;
        // The third argument keeps parse exceptions on, so malformed text, like JSON of another
        // shape, goes to the catch below and gives false.
        state.universeMap = json::parse(query.getColumn(0).getString(), nullptr, true, false)
                                .get<std::map<std::string, std::vector<std::string>>>();
        state.lastUpdateTimestamp = TimeUtils::timeStrToTimepoint(query.getColumn(1).getString());
        out = std::move(state);
        return true;
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).message("ServerStateRepository::loadLatest failed");
        out.reset();
        return false;
    }
}

bool ServerStateRepository::loadServerState(const std::string& rigId, std::optional<ServerState>& out) {
    out.reset();
    // One hold of the lock for the snapshot row and the devices: no save of another thread comes between.
    StoreLock lock = store_.lock();
    std::optional<ServerState> latest;
    if (!loadLatest(rigId, latest)) {
        return false;
    }
    if (!latest) {
        return true;
    }
    // Snapshot rows hold no devices, so these are the rig's current ones and not those of the time
    // the snapshot was made.
    if (!devices_.loadDevices(rigId, latest->devices)) {
        return false;
    }
    // Handed over only after both reads worked, so a device failure leaves out empty.
    out = std::move(latest);
    return true;
}

bool ServerStateRepository::saveServerState(const std::string& rigId, const ServerState& state,
                                            const std::string& reason) {
    if (rigId.empty()) {
        NXLOG_WARNING().message("ServerStateRepository::saveServerState ignored without an active Rig");
        return false;
    }
    try {
        StoreTransaction transaction(store_);
        // Returning before commit, here or after a failed insert, lets the transaction's
        // destructor roll back what was already written.
        if (!devices_.upsertDevices(rigId, state.devices)) {
            NXLOG_ERROR().message("Failed to persist devices for server state snapshot");
            return false;
        }
        if (!insertSnapshot(rigId, state, reason)) {
            NXLOG_ERROR().message("Failed to persist server state snapshot");
            return false;
        }
        // Runs after the insert, so the new row counts among those kept: with ids 1 to 21 for a
        // rig, the subquery picks 2 to 21 and row 1 goes. The rigId test in the outer WHERE keeps
        // other rigs' rows.
        SQLite::Statement prune(transaction.database(),
                                "DELETE FROM server_state WHERE rigId = :rigId AND id NOT IN (SELECT id FROM "
                                "server_state WHERE rigId = :rigId ORDER BY id DESC LIMIT :kept)");
        prune.bind(":rigId", rigId);
        prune.bind(":kept", kKeptSnapshots);
        prune.exec();
        transaction.commit();
        return true;
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).message("ServerStateRepository::saveServerState failed");
        return false;
    }
}

bool ServerStateRepository::insertSnapshot(const std::string& rigId, const ServerState& state,
                                           const std::string& reason) {
    try {
        StoreLock lock = store_.lock();
        SQLite::Statement insert(
            store_.database(),
            hasNetworkInterfacesColumn_
                ? "INSERT OR REPLACE INTO server_state (rigId, savedAt, reason, universeMap, networkInterfaces, "
                  "lastUpdateTimestamp) VALUES (:rigId, :savedAt, :reason, :universeMap, :networkInterfaces, "
                  ":lastUpdateTimestamp)"
                : "INSERT OR REPLACE INTO server_state (rigId, savedAt, reason, universeMap, lastUpdateTimestamp) "
                  "VALUES (:rigId, :savedAt, :reason, :universeMap, :lastUpdateTimestamp)");
        insert.bind(":rigId", rigId);
        insert.bind(":savedAt", TimeUtils::currentTimeStr());
        insert.bind(":reason", reason);
        // Ids with invalid UTF-8 get replacement characters; the strict handler would throw and
        // lose the whole save.
        insert.bind(":universeMap", json(state.universeMap).dump(-1, ' ', false, json::error_handler_t::replace));
        // Bound only when the chosen statement has this parameter, since binding an unknown name
        // throws.
        if (hasNetworkInterfacesColumn_) {
            insert.bind(":networkInterfaces", "[]");
        }
        insert.bind(":lastUpdateTimestamp", formatUtcSeconds(state.lastUpdateTimestamp));
        insert.exec();
        return true;
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).message("ServerStateRepository::insertSnapshot failed");
        return false;
    }
}
