// Helper of the durability test: opens the store and writes transactions in a loop until it is killed.
//
//   db_durability_child <writable root> <init.sql> <migrations directory> [server-state <devices>]
//
// The database is <root>/data/rideduvez.db; <root>/logs/current.log plays the session's own log. Progress
// goes to standard output, one word per line, unbuffered: "backup" and "migrations" as the store reaches
// those steps and "ready" once it is open. Nothing is written per transaction, so the child never blocks
// on a full pipe and a kill lands wherever the loop happens to be.
//
// Transaction n writes five sensor_history rows (rigId "durability", ts n, sensorId 0..4) and, in a nested
// transaction, the metadata row "durability_counter" = n; every tenth transaction also writes a row it
// rolls back. A reader may therefore never see a ts with other than five rows, nor a counter that differs
// from the highest ts.
//
// With "server-state", the loop instead saves the server state of rig "durability" with the given number
// of devices: save n (counting on from the generation stored) names n in every device and in its universe
// map ("generation"), so a reader can tell a mix of two saves.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "DeviceTestRig.h"
#include "db/MetadataRepository.h"
#include "db/Rideduvez.h"
#include "db/ServerStateRepository.h"
#include "db/StoreTransaction.h"

namespace {

void say(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, data, left);
        if (written <= 0) {
            return;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

std::int64_t lastCommitted(Rideduvez& store) {
    StoreLock lock = store.lock();
    return store.database().execAndGet("SELECT COALESCE(MAX(ts), 0) FROM sensor_history WHERE rigId = 'durability'")
        .getInt64();
}

int saveServerStatesForever(Rideduvez& store, int deviceCount) {
    ServerStateRepository repository(store);
    std::optional<ServerState> stored;
    if (!repository.loadServerState("durability", stored)) {
        return 3;
    }
    int generation = stored ? std::stoi(stored->universeMap.at("generation").at(0)) : 0;
    for (;;) {
        ++generation;
        if (!repository.saveServerState("durability", dbtest::makeServerState(deviceCount, generation), "USER")) {
            return 3;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    const bool serverState = argc == 6 && std::string_view(argv[4]) == "server-state";
    if (argc != 4 && !serverState) {
        std::cerr << "usage: db_durability_child <writable root> <init.sql> <migrations directory> "
                     "[server-state <devices>]\n";
        return 2;
    }
    const std::string root = argv[1];
    ::setenv("KORVSET_WRITABLE_ROOT", root.c_str(), 1);
    try {
        Rideduvez::Options options;
        options.currentLogFile = root + "/logs/current.log";
        options.onStep = [](std::string_view step) { say(step); };
        Rideduvez store(root + "/data/rideduvez.db", argv[2], argv[3], options);
        if (serverState) {
            return saveServerStatesForever(store, std::atoi(argv[5]));
        }
        MetadataRepository metadata(store);

        for (std::int64_t n = lastCommitted(store) + 1;; ++n) {
            StoreTransaction outer(store);
            SQLite::Statement insert(outer.database(),
                                     "INSERT INTO sensor_history (rigId, deviceId, sensorId, ts, value, rawValue) "
                                     "VALUES ('durability', 'device', ?, ?, ?, ?)");
            for (int sensor = 0; sensor < 5; ++sensor) {
                insert.bind(1, sensor);
                insert.bind(2, n);
                insert.bind(3, static_cast<double>(n) / 10.0);
                insert.bind(4, static_cast<std::int64_t>(n));
                insert.exec();
                insert.reset();
            }
            if (!metadata.storeMetadata({{"durability_counter", std::to_string(n)}})) {
                return 3;
            }
            if (n % 10 == 0) {
                StoreTransaction discarded(store);
                discarded.database().exec(
                    "INSERT INTO sensor_history (rigId, deviceId, sensorId, ts) VALUES ('durability', 'x', 9, -1)");
                discarded.rollback();
            }
            outer.commit();
        }
    } catch (const std::exception& e) {
        std::cerr << "db_durability_child: " << e.what() << "\n";
        return 1;
    }
}
