/*
 * Saves server states through the repository into a real store, loads them back and compares both
 * the result and the rows in the database file. A save writes the rig's devices and one snapshot
 * row as a unit, and a load joins the newest snapshot of the rig with its stored devices. The
 * tests hold both to that: triggers make one half of a save fail, and damaged rows make a load
 * fail. The device rig helpers put a generation number into the universe map and the device names,
 * which tells which save a row came from.
 */
#include "db/ServerStateRepository.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "DeviceTestRig.h"
#include "StoreTestSupport.h"
#include "db/StoreTransaction.h"
#include "foundation/CapturedLog.h"

namespace {

using korvtest::linesWith;
using namespace dbtest;
using WallTime = std::chrono::sys_time<std::chrono::microseconds>;

class ServerStateRepositoryTest : public ::testing::Test {
protected:
    // Changes the database behind the repository's back. The lock lasts only for this call, so it
    // is free again when the test goes on to the repository.
    void exec(const std::string& sql) {
        StoreLock lock = store_->lock();
        store_->database().exec(sql);
    }
    // Reads the database file from outside store_, so it shows what was really committed and not
    // what the store's own connection sees.
    std::string cli(const std::string& sql) { return sqliteCli(root_.databaseFile(), sql); }

    // The order matters: the store is opened in the root, and the repository is built on the store
    // and must not outlive it.
    StoreRoot root_;
    std::unique_ptr<Rideduvez> store_ = root_.open();
    ServerStateRepository repository_{*store_};
};

TEST_F(ServerStateRepositoryTest, NothingToLoad) {
    // The result starts out filled, so the empty optional afterwards shows that the load cleared
    // it. Finding nothing still returns true; false is kept for a failed read.
    std::optional<ServerState> state = ServerState{};
    EXPECT_TRUE(repository_.loadServerState("", state));
    EXPECT_FALSE(state);
    // Devices without a snapshot are not loaded.
    DeviceRepository devices(*store_);
    ASSERT_TRUE(devices.upsertDevices("rig-a", makeRig(2, 1)));
    state = ServerState{};
    EXPECT_TRUE(repository_.loadServerState("rig-a", state));
    EXPECT_FALSE(state);
}

TEST_F(ServerStateRepositoryTest, LatestSaveLoadsWithTheRigsDevices) {
    const ServerState first = makeServerState(1000, 1);
    ServerState second = makeServerState(1000, 2);
    second.lastUpdateTimestamp = WallTime(std::chrono::microseconds(1'709'647'629'750'000)); // .75 s dropped
    ASSERT_TRUE(repository_.saveServerState("rig-a", first, "AUTO_SAVE"));
    ASSERT_TRUE(repository_.saveServerState("rig-a", second, "USER"));

    std::optional<ServerState> loaded;
    ASSERT_TRUE(repository_.loadServerState("rig-a", loaded));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->universeMap, second.universeMap);
    // The stored text has whole seconds only, so 14:07:09.75 comes back as 14:07:09 and is not
    // rounded up to 14:07:10.
    EXPECT_EQ(loaded->lastUpdateTimestamp, WallTime(std::chrono::seconds(1'709'647'629)));
    ASSERT_EQ(loaded->devices.size(), second.devices.size());
    for (std::size_t i = 0; i < second.devices.size(); ++i) {
        // The devices must come back in the order they were saved. asStored gives the form a
        // device has after a trip through the table, which is why the original is not compared
        // directly.
        ASSERT_EQ(loaded->devices[i], asStored(second.devices[i])) << "device " << i;
    }
    EXPECT_EQ(cli("SELECT reason, universeMap, networkInterfaces, lastUpdateTimestamp FROM server_state ORDER BY id DESC "
                  "LIMIT 1"),
              "USER|{\"10.0.0.1:0\":[\"7ff7:1\",\"7ff7:2\"],\"generation\":[\"2\"]}|[]|2024-03-05T14:07:09Z");
}

TEST_F(ServerStateRepositoryTest, TheEpochAndEmptyMapsRoundTrip) {
    // Empty maps are written as {} and the default time as the epoch, so an empty state still
    // counts as a snapshot and loads as a filled optional.
    ASSERT_TRUE(repository_.saveServerState("rig-a", ServerState{}, "NONE"));
    EXPECT_EQ(cli("SELECT universeMap, lastUpdateTimestamp FROM server_state"), "{}|1970-01-01T00:00:00Z");
    std::optional<ServerState> loaded;
    ASSERT_TRUE(repository_.loadServerState("rig-a", loaded));
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->universeMap.empty());
    EXPECT_TRUE(loaded->devices.empty());
    EXPECT_EQ(loaded->lastUpdateTimestamp.time_since_epoch().count(), 0);
}

TEST_F(ServerStateRepositoryTest, AnUnreadableSnapshotFailsTheLoad) {
    // These are SQL literals with their own quotes: an array instead of an object, text that is no
    // JSON, a universe whose value is a string instead of a list, and a NULL.
    for (const char* map : {"'[]'", "'not json'", "'{\"a\":\"b\"}'", "NULL"}) {
        SCOPED_TRACE(map);
        exec("DELETE FROM server_state");
        exec(std::string("INSERT INTO server_state (rigId, universeMap, lastUpdateTimestamp) VALUES ('rig-a', ") + map +
             ", '2024-03-05T14:07:09Z')");
        CapturedLog log;
        std::optional<ServerState> loaded = ServerState{};
        EXPECT_FALSE(repository_.loadServerState("rig-a", loaded));
        EXPECT_FALSE(loaded);
        EXPECT_EQ(linesWith(log, "ServerStateRepository::loadLatest failed"), 1U);
    }
    // The row left by the last pass gets a readable map, so the time without seconds and zone is
    // the only thing left to fail on.
    exec("UPDATE server_state SET universeMap = '{}', lastUpdateTimestamp = '2024-03-05 14:07'");
    CapturedLog log;
    std::optional<ServerState> loaded;
    EXPECT_FALSE(repository_.loadServerState("rig-a", loaded));
    EXPECT_EQ(linesWith(log, "Failed to parse datetime string"), 1U);
}

TEST_F(ServerStateRepositoryTest, EachRigKeepsItsLatestTwentySnapshots) {
    // The other rig saves first and so owns the oldest row. Pruning that counted across rigs would
    // remove it during the 21 saves below.
    ASSERT_TRUE(repository_.saveServerState("rig-b", makeServerState(1, 0), "USER"));
    for (int i = 1; i <= 21; ++i) {
        ASSERT_TRUE(repository_.saveServerState("rig-a", makeServerState(1, i), "AUTO_SAVE"));
    }
    // The oldest row kept is the second save.
    EXPECT_NE(cli("SELECT universeMap FROM server_state WHERE rigId = 'rig-a' ORDER BY id LIMIT 1")
                  .find("\"generation\":[\"2\"]"),
              std::string::npos);
    // Of the saves 1 to 21, number 1 is dropped and 2 to 21 remain, which makes 20.
    EXPECT_EQ(cli("SELECT rigId, count(*) FROM server_state GROUP BY rigId ORDER BY rigId"), "rig-a|20\nrig-b|1");
    std::optional<ServerState> loaded;
    ASSERT_TRUE(repository_.loadServerState("rig-a", loaded));
    EXPECT_EQ(loaded->universeMap.at("generation"), std::vector<std::string>{"21"});
}

TEST_F(ServerStateRepositoryTest, AFailedDeviceWriteAddsNoSnapshotAndChangesNoDevice) {
    ASSERT_TRUE(repository_.saveServerState("rig-a", makeServerState(3, 1), "USER"));
    // The devices exist since the first save, so the next one reaches them as updates. Only one of
    // the three is refused; a save that kept the other two would leave names ending in g2.
    exec("CREATE TRIGGER refuse BEFORE UPDATE ON devices WHEN NEW.id = '" + deviceIdOf(2) +
         "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    CapturedLog log;
    EXPECT_FALSE(repository_.saveServerState("rig-a", makeServerState(3, 2), "USER"));
    EXPECT_EQ(linesWith(log, "Failed to persist devices for server state snapshot"), 1U);
    EXPECT_EQ(cli("SELECT count(*) FROM server_state"), "1");
    EXPECT_EQ(cli("SELECT count(*) FROM devices WHERE deviceName LIKE '% g2'"), "0");

    // A snapshot row that fails takes the device writes back with it.
    exec("DROP TRIGGER refuse");
    // Now the devices can be written and the snapshot insert is refused, which tests the other
    // half of the same transaction.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON server_state BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_FALSE(repository_.saveServerState("rig-a", makeServerState(3, 3), "USER"));
    EXPECT_EQ(linesWith(log, "Failed to persist server state snapshot"), 1U);
    EXPECT_EQ(cli("SELECT count(*) FROM devices WHERE deviceName LIKE '% g3'"), "0");
}

TEST_F(ServerStateRepositoryTest, EmptyRigIdWritesNothing) {
    CapturedLog log;
    EXPECT_FALSE(repository_.saveServerState("", makeServerState(1, 1), "USER"));
    EXPECT_EQ(linesWith(log, "ServerStateRepository::saveServerState ignored without an active Rig"), 1U);
    EXPECT_EQ(cli("SELECT (SELECT count(*) FROM server_state) + (SELECT count(*) FROM devices)"), "0");
}

TEST_F(ServerStateRepositoryTest, ATableWithoutTheInterfacesColumnTakesTheShortInsert) {
    exec("ALTER TABLE server_state DROP COLUMN networkInterfaces");
    // Built after the column is gone, so whatever it learns about the table it learns from the
    // changed one.
    ServerStateRepository repository(*store_);
    ASSERT_TRUE(repository.saveServerState("rig-a", makeServerState(1, 1), "USER"));
    std::optional<ServerState> loaded;
    ASSERT_TRUE(repository.loadServerState("rig-a", loaded));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->devices.size(), 1U);
}

TEST_F(ServerStateRepositoryTest, ACallersRollbackTakesTheSaveBack) {
    {
        // The save runs inside a transaction that is already open. Its success is only
        // provisional: the outer rollback removes the snapshot and the devices together.
        StoreTransaction outer(*store_);
        ASSERT_TRUE(repository_.saveServerState("rig-a", makeServerState(2, 1), "USER"));
        outer.rollback();
    }
    EXPECT_EQ(cli("SELECT (SELECT count(*) FROM server_state) + (SELECT count(*) FROM devices)"), "0");
}

TEST(ServerState, JsonForm) {
    ServerState state = makeServerState(1, 1);
    state.devices[0].problematic = true;
    const nlohmann::json j = state;
    EXPECT_EQ(j.at("lastUpdateTimestamp"), "2024-03-05T14:07:10Z");
    EXPECT_EQ(j.at("universeMap").at("generation"), nlohmann::json({"1"}));
    ASSERT_EQ(j.at("devices").size(), 1U);
    // A device inside the state has the same JSON form as a device converted alone.
    EXPECT_EQ(j.at("devices")[0], nlohmann::json(state.devices[0]));
    EXPECT_EQ(j.at("devices")[0].at("problematic"), true);
}

} // namespace
