// The demo seed on a migrated database, checked through the sqlite3 shell: the rows of the committed scene,
// the skip and force rules, the seed time, the fingerprint against python's, whole rollbacks on scene faults
// and on a stop request, the refusal of a database that is not the demo's, and the recorded sensor history.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "DemoSeedTestSupport.h"
#include "db/DashboardWorkspaceRepository.h"
#include "demo/DemoSeeder.h"
#include "demo/DmxWaveform.h"
#include "demo/VenueNodeSensor.h"
#include "simulator/SensorSimulation.h"

using nlohmann::json;
using ks::demo::DemoSeeder;
using namespace demoseed;

namespace {

// Looks in the committed scene, not in a test's mutated copy, so it fits a mutated seed only while
// the mutation leaves uiUuid values and the wanted ids alone.
std::string uuidOf(const std::string& id) { return sceneDevice(committedScene(), id).at("uiUuid").get<std::string>(); }

// Forces the seed by default, so that an unchanged fingerprint cannot turn the call into a skip.
// The bool from seed is dropped: a skipped and a completed seed both come back as "no error".
std::string seedThrowMessage(SeedStore& seeded, const json& scene, bool force = true) {
    try {
        DemoSeeder::seed(seeded.store(), scene, force);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// Seeds an empty store once and then reads the tables through the sqlite3 shell, so the
// expectations see committed rows and not the seeder's own view. Expected values come from the
// scene where they vary with it and are written out where the seed fixes them.
TEST(DemoSeeder, FreshDatabaseHoldsTheDemoRig) {
    SeedStore seeded;
    const json& scene = committedScene();
    ASSERT_TRUE(DemoSeeder::seed(seeded.store(), scene, false));
    const std::int64_t seedTime = kSeedClockMs;
    // E, the time of the oldest sample. 2880 samples with both ends included leave 2879 gaps, and
    // 2591100000 / 2879 = 900000 ms, so the samples lie 15 minutes apart.
    const std::int64_t epoch = seedTime - kSpanMs;
    const std::string range = "2880|" + std::to_string(epoch) + "|" + std::to_string(seedTime);

    // History: every device and every generator from E to T, 2880 samples each.
    std::string expected;
    // One line per device in scene order. The query sorts by min(rowid), so it also checks that
    // the devices' histories were inserted in that order. The last newline is cut off before
    // comparing because the shell's answer comes without one.
    for (const auto& device : scene.at("devices")) expected += device.at("uiUuid").get<std::string>() + "|0|" + range + "\n";
    EXPECT_EQ(seeded.cli("SELECT deviceId,sensorId,count(*),min(ts),max(ts) FROM sensor_history WHERE rigId='demo' "
                         "GROUP BY deviceId ORDER BY min(rowid)"),
              expected.substr(0, expected.size() - 1));
    // Raw readings are tenths: a raw 235 has to be stored with the value 23.5.
    EXPECT_EQ(seeded.cli("SELECT count(*) FROM sensor_history WHERE value <> rawValue / 10.0"), "0");
    expected.clear();
    for (const auto& generator : scene.at("dmxGenerators"))
        expected += generator.at("protocol").get<std::string>() + "|" + generator.at("universe").dump() + "|0|" + range + "\n";
    EXPECT_EQ(seeded.cli("SELECT protocol,universeId,max(channel),count(*),min(ts),max(ts) FROM universe_history "
                         "WHERE rigId='demo' AND channel=0 GROUP BY protocol,universeId ORDER BY min(rowid)"),
              expected.substr(0, expected.size() - 1));
    // Values follow the simulated waveforms at the offset from E.
    const std::int64_t offset = 7 * DemoSeeder::kHistoryStepMs;
    // Sample 7 lies 7 * 900000 = 6300000 ms after E. The waveform gets that offset and not the
    // wall-clock time, so the same sample number gives the same value whenever the seed runs. The
    // sensor's number selects the waveform and has to match the device queried.
    const int raw = evaluateSensorSimulationValue(ks::demo::venueNodeSensor(3), offset);
    EXPECT_EQ(seeded.cli("SELECT rawValue FROM sensor_history WHERE deviceId='" + uuidOf("first-electric-node") +
                         "' AND ts=" + std::to_string(epoch + offset)),
              std::to_string(raw));
    // Generator 1 is the sACN one on universe 17; the WHERE clause below names the same pair and
    // must change with it.
    const json& sacn = scene.at("dmxGenerators").at(1);
    EXPECT_EQ(seeded.cli("SELECT value FROM universe_history WHERE protocol='sacn' AND universeId=17 AND ts=" +
                         std::to_string(epoch + offset)),
              std::to_string(ks::demo::evaluateDmxWaveform(sacn.at("waveform"), offset)));

    // Devices: node type by role, the three Kaldor gateways, fixed texts, the device JSON.
    EXPECT_EQ(seeded.cli("SELECT group_concat(position || ':' || nodeType || ':' || isKaldor, ' ') FROM "
                         "(SELECT * FROM devices ORDER BY position)"),
              "0:Node:0 1:Node:0 2:Node:0 3:Node:1 4:Node:1 5:Node:0 6:Node:1 7:Node:0 8:Node:0 9:Node:0 "
              "10:Fixture:0 11:Fixture:0 12:Fixture:0 13:Fixture:0 14:Fixture:0");
    // The fixed texts are conditions of the count, so a single device that differs in one column
    // lowers the result below 15.
    EXPECT_EQ(seeded.cli("SELECT count(*) FROM devices WHERE rigId='demo' AND connectionStatus='disconnected' AND "
                         "subnetMask='255.255.255.0' AND portsJson='[]' AND sensorsJson='[]' AND protocolsJson="
                         "'[{\"protocol\":\"artnet\",\"connectionState\":\"disconnected\"},{\"protocol\":\"rdm\","
                         "\"connectionState\":\"disconnected\"},{\"protocol\":\"llrp\",\"connectionState\":\"disconnected\"}]'"),
              "15");
    const json& pit = sceneDevice(scene, "orchestra-pit-node");
    // Two different values go by the name stableId: inside the JSON it is the scene id, while the
    // column holds the "rdm:" form with upper-case digits. The JSON keeps rdmUid in lower case, as
    // the scene has it.
    EXPECT_EQ(seeded.cli("SELECT json || '|' || stableId || '|' || sensorCount FROM devices WHERE position=0"),
              R"({"connectionStatus":"disconnected","deviceName":"Orchestra Pit Node","id":")" + uuidOf("orchestra-pit-node") +
                  R"(","ipAddress":"10.42.0.11","macAddress":"0a:4b:56:00:01:01","manufacturerLabel":"Halvard Stageworks",)"
                  R"("modelDescription":"Halvard Node 4","rdmDeviceLabel":"Orchestra Pit Node","rdmUid":"7ff0:00010100",)"
                  R"("sensorCount":0,"softwareLabel":"2.4.1","stableId":"orchestra-pit-node","subnetMask":"255.255.255.0"}|)"
                  R"(rdm:7FF0:00010100|0)");
    // Pins the scene value from which the literals above were written, so that an edited scene
    // shows up here as the cause.
    EXPECT_EQ(pit.at("rdmUid"), "7ff0:00010100");

    // Groups in scene order with the palette and the members' uiUuid values.
    EXPECT_EQ(seeded.cli("SELECT id || ' ' || color || ' ' || json_array_length(deviceIds) FROM groups ORDER BY rowid"),
              "network-gateways #E57373 10\nstage-infrastructure #FFB74D 5\nfront-of-house #FFF176 4\n"
              "moving-lights #81C784 2");
    // The member list is stored as compact JSON without spaces, so the expected text has none
    // after the comma.
    EXPECT_EQ(seeded.cli("SELECT deviceIds FROM groups WHERE id='moving-lights'"),
              "[\"" + uuidOf("house-left-moving-head") + "\",\"" + uuidOf("house-right-moving-head") + "\"]");

    // Activity: five entries per device, 6 hours apart, each device 30 hours after the last.
    EXPECT_EQ(seeded.cli("SELECT count(*) FROM device_activity_log WHERE source='demo-seeder' AND metadata='{\"demo\":true}'"), "75");
    // Times are shown relative to E. Device 2 begins at 2 * 30 h + 6 h = 66 h = 237600000 ms, and
    // each step adds 21600000 ms, ending at 90 h. The id is built from device position and entry
    // number, as in demo-2-4.
    EXPECT_EQ(seeded.cli("SELECT id,ts-" + std::to_string(epoch) + ",type,priority,summary FROM device_activity_log "
                         "WHERE deviceId='" + uuidOf("sl-fly-gallery-node") + "' ORDER BY ts"),
              "demo-2-0|237600000|DEVICE_DISCOVERY|INFO|Venue device discovered\n"
              "demo-2-1|259200000|DEVICE_DISCOVERY|INFO|Venue device discovered\n"
              "demo-2-2|280800000|LABEL_UPDATE|INFO|Device label updated during venue setup\n"
              "demo-2-3|302400000|FIRMWARE_UPDATE|INFO|Firmware maintenance completed\n"
              "demo-2-4|324000000|DEVICE_DISCOVERY|WARNING|Brief network interruption");

    // Saved state: universes keyed by universe + 1.
    const json universeMap = json::parse(seeded.cli("SELECT universeMap FROM server_state"));
    // The pit node's universe 16 is therefore found under "17".
    EXPECT_EQ(universeMap.at("17"), json::array({uuidOf("orchestra-pit-node")}));
    EXPECT_EQ(universeMap.at("1").size(), 5u);
    // An entry here would mean that universe 16 had been stored without the shift by one.
    EXPECT_FALSE(universeMap.contains("16"));
    EXPECT_EQ(seeded.cli("SELECT rigId,savedAt,reason,lastUpdateTimestamp FROM server_state"),
              "demo|2025-12-06T06:00:00Z|demo_seed|2025-12-06T06:00:00Z");

    // Filtering by description leaves out settings rows that did not come from the seed. Both
    // places that hold the universe selection must list it in the same order.
    EXPECT_EQ(seeded.cli("SELECT key || '=' || value || ' (' || description || ')' FROM settings WHERE description="
                         "'KorvSet demo setting' ORDER BY key"),
              "client_settings={\"selectedUniverses\":[5,17,1,2,33]} (KorvSet demo setting)\n"
              "korvset_settings={\"server\":{\"discovery\":{\"startupDurationSeconds\":60},\"protocols\":{\"signet\":"
              "{\"managerTuidHex\":\"7FF7800000DE\",\"mode\":\"active\",\"securityMode\":\"open\"}},\"sensorPolling\":"
              "{\"allowPassiveTransport\":false,\"mode\":\"on_demand\"}}} (KorvSet demo setting)\n"
              "universe_selection=[5,17,1,2,33] (KorvSet demo setting)");
    // The line ends in "|" because last_opened_at is empty: the seeded rig has never been opened.
    // Rig times are ISO text, unlike the millisecond numbers in metadata and alert_rules.
    EXPECT_EQ(seeded.cli("SELECT id,name,scope_mode,selected_universes_json,created_at,updated_at,last_opened_at FROM rigs"),
              "demo|Demo Venue|all|[]|2025-12-06T06:00:00Z|2025-12-06T06:00:00Z|");
    // The fingerprint is computed again here, after the seed, and must equal the stored one. It
    // therefore may not depend on rows that the seed itself writes; otherwise the next start would
    // never skip.
    EXPECT_EQ(seeded.cli("SELECT key || '=' || value FROM metadata WHERE description='KorvSet demo seed metadata' ORDER BY key"),
              "demo_seed_fingerprint=" + DemoSeeder::fingerprint(seeded.store(), scene) +
                  "\ndemo_seeded_at_ms=" + std::to_string(seedTime) + "\ndemo_simulation_epoch_ms=" + std::to_string(epoch));
    EXPECT_EQ(seeded.cli("SELECT group_concat(id || '@' || updated_at, ' ') FROM alert_rules WHERE rigId='demo' AND revision=1"),
              "demo-fixtures-hot@" + std::to_string(seedTime) + " demo-node-offline@" + std::to_string(seedTime));

    // The dashboard reads back as the API serves it.
    std::optional<DashboardWorkspaceRecord> workspace;
    // load reports success through its return value and the row through the optional, so both are
    // asserted before the record is used.
    ASSERT_TRUE(DashboardWorkspaceRepository(seeded.store()).load("site", workspace));
    ASSERT_TRUE(workspace.has_value());
    EXPECT_EQ(workspace->schemaVersion, 1);
    EXPECT_EQ(workspace->revision, 1);
    EXPECT_EQ(workspace->document.get().at(0).at("id"), "venue-overview");

    // Both implementations must agree on the same scene and database file; a change to the
    // fingerprint in one needs the same change in the other.
    EXPECT_EQ(DemoSeeder::fingerprint(seeded.store(), scene), seeded.pythonFingerprint(scene));
    EXPECT_EQ(seeded.cli("PRAGMA integrity_check"), "ok");
}

// Runs four seeds on one store: a first one, an unforced repeat that must not write, a forced one
// with the clock ahead and a forced one with the clock behind. Each step depends on the seed time
// left by the one before.
TEST(DemoSeeder, SecondStartSkipsAndForcedSeedsMoveTimeOn) {
    SeedStore seeded;
    const json& scene = committedScene();
    // Tables outside the seed's keep their rows.
    seeded.database().exec(
        "INSERT INTO metadata(key,value) VALUES('install_id','kept');"
        "INSERT INTO network_sets(id,rigId,name,created_at,updated_at,snapshot_version,completeness_state,snapshot_json) "
        "VALUES('s-1','demo','Show','t','t',2,'complete','{}')");
    // An existing metadata row does not make the seed refuse or skip; only the seed's own keys in
    // that table are its concern.
    ASSERT_TRUE(DemoSeeder::seed(seeded.store(), scene, false));
    EXPECT_EQ(seeded.cli("SELECT (SELECT value FROM metadata WHERE key='install_id') || ' ' || (SELECT name FROM network_sets)"),
              "kept Show");
    const std::string first = seeded.dump();
    // The clock moves on before the repeat so that a seed that wrongly ran would store another
    // time and change the dump.
    seeded.setClockMs(kSeedClockMs + 60000);
    EXPECT_FALSE(DemoSeeder::seed(seeded.store(), scene, false));
    EXPECT_EQ(seeded.dump(), first);

    ASSERT_TRUE(DemoSeeder::seed(seeded.store(), scene, true));
    EXPECT_EQ(seeded.metadata("demo_seeded_at_ms"), std::to_string(kSeedClockMs + 60000));
    // The forced seed replaces the history: 2880 * 15 = 43200 rows, where appending would have
    // left more.
    EXPECT_EQ(seeded.cli("SELECT count(*) FROM sensor_history"), std::to_string(2880 * 15));

    // A clock behind the stored seed time: T is the stored one + 1, and the history moves with it.
    seeded.setClockMs(kSeedClockMs - 3600000);
    ASSERT_TRUE(DemoSeeder::seed(seeded.store(), scene, true));
    // The clock is an hour behind the first seed, but the stored time is kSeedClockMs + 60000, so
    // the new one is one more, 60001. Seed times thus keep rising even when the clock does not.
    const std::int64_t seedTime = kSeedClockMs + 60001;
    EXPECT_EQ(seeded.metadata("demo_seeded_at_ms"), std::to_string(seedTime));
    EXPECT_EQ(seeded.metadata("demo_simulation_epoch_ms"), std::to_string(seedTime - kSpanMs));
    EXPECT_EQ(seeded.cli("SELECT min(ts),max(ts) FROM universe_history"),
              std::to_string(seedTime - kSpanMs) + "|" + std::to_string(seedTime));
}

// A forced seed (a reset) takes the alert history but no delivery still waiting to be sent: a receiver
// gets what was queued for it, an incident or transition gone or not.
TEST(DemoSeeder, AForcedSeedKeepsTheDeliveriesStillQueued) {
    SeedStore seeded;
    ASSERT_TRUE(DemoSeeder::seed(seeded.store(), committedScene(), false));
    // One row for each outcome, with created_at 1 to 5 giving the result a fixed order. Only the
    // status decides what stays: the two pending rows go to different destinations and both
    // survive, while sent, failed and superseded rows are removed.
    seeded.database().exec(
        "INSERT INTO alert_outbox(rigId,transition_id,destination_id,created_at,status,document) VALUES"
        "('demo','t-pending','webhook:w1',1,'pending','{}'),('demo','t-retry','email:e1',2,'pending','{}'),"
        "('demo','t-sent','webhook:w1',3,'sent','{}'),('demo','t-failed','webhook:w1',4,'failed','{}'),"
        "('demo','t-superseded','webhook:w1',5,'superseded','{}')");
    ASSERT_TRUE(DemoSeeder::seed(seeded.store(), committedScene(), true));
    EXPECT_EQ(seeded.cli("SELECT group_concat(transition_id || ':' || status, ' ') FROM "
                         "(SELECT * FROM alert_outbox ORDER BY created_at)"),
              "t-pending:pending t-retry:pending");
}

// The applied migrations are part of the fingerprint, so a start without force seeds again when
// they change. The test changes them in three ways: a new script, an altered checksum and a NULL
// checksum.
TEST(DemoSeeder, MigrationChangesReseedAndNullChecksumsCountEmpty) {
    dbtest::TempDir scripts;
    // The migrations live in a temporary directory, so that the probe script added below does not
    // land in the source tree. `scripts` has to outlive both opens.
    const auto migrations = dbtest::firstMigrations(scripts / "migrations", dbtest::migrationCount());
    dbtest::StoreRoot root;
    NXManualSystemTime clock(kSeedClockMs * 1000);
    const json& scene = committedScene();
    {
        // The inner block closes this store before the new script is written; the open that
        // follows it is the one that meets the extra migration.
        auto store = root.open(migrations);
        ASSERT_TRUE(DemoSeeder::seed(*store, scene, false));
        EXPECT_FALSE(DemoSeeder::seed(*store, scene, false));
    }
    // An added migration.
    dbtest::writeBytes(migrations / "0099_demo_probe.sql", "CREATE TABLE demo_probe (x INTEGER);\n");
    auto store = root.open(migrations);
    const std::string before = dbtest::sqliteCli(root.databaseFile(), "SELECT value FROM metadata WHERE key='demo_seed_fingerprint'");
    // The stored fingerprint still belongs to the earlier set of migrations, and the mismatch is
    // what makes the unforced seed on the next line run.
    EXPECT_NE(DemoSeeder::fingerprint(*store, scene), before);
    EXPECT_TRUE(DemoSeeder::seed(*store, scene, false));
    // The seed before this one stored the new fingerprint, so the same call now skips.
    EXPECT_FALSE(DemoSeeder::seed(*store, scene, false));

    // A changed checksum; then a NULL one (a table without the constraint), which python reads as empty.
    const auto lock = store->lock();
    // No script is touched here: changing the recorded checksum of version 2 is enough to bring on
    // a new seed.
    store->database().exec("UPDATE schema_migrations SET checksum='0123' WHERE version=2");
    EXPECT_TRUE(DemoSeeder::seed(*store, scene, false));
    // Rows are copied before the old table is dropped, and the copy then takes its name, so the
    // fingerprint reads the loose table as if it were the real one. Only version 2 loses its
    // checksum.
    store->database().exec("CREATE TABLE loose (version INTEGER PRIMARY KEY, checksum TEXT);"
                           "INSERT INTO loose SELECT version, checksum FROM schema_migrations;"
                           "DROP TABLE schema_migrations; ALTER TABLE loose RENAME TO schema_migrations;"
                           "UPDATE schema_migrations SET checksum=NULL WHERE version=2");
    const std::string withNull = DemoSeeder::fingerprint(*store, scene);
    EXPECT_EQ(withNull, pythonFingerprint(scene, root.databaseFile(), root.root()));
    store->database().exec("UPDATE schema_migrations SET checksum='' WHERE version=2");
    EXPECT_EQ(DemoSeeder::fingerprint(*store, scene), withNull);
}

// Scene faults found after the transaction began leave the database exactly as it was.
TEST(DemoSeeder, SceneFaultsRollBackWhole) {
    SeedStore seeded;
    // Seeds a good scene first, so that a rollback has content to restore and a partial delete
    // would show in the digest.
    ASSERT_TRUE(DemoSeeder::seed(seeded.store(), committedScene(), false));
    const std::string before = seeded.digest();
    struct Case {
        const char* name;
        std::function<void(json&)> mutate;
        // Compared as a substring, because the UTF-8 text is only part of the JSON library's
        // message while the others are the demo's own sentences.
        std::string message;
    };
    const std::vector<Case> cases = {
        {"only Art-Net generators",
         [](json& s) {
             // With every generator on Art-Net, the search for a sACN one finds nothing. This is
             // the error that demoDashboardDocument raises for a missing protocol, which shows
             // that the seed builds the dashboard too.
             for (auto& g : s["dmxGenerators"]) g["protocol"] = "artnet";
         },
         "Demo venue scene is missing a sacn DMX generator"},
        {"non-text uiUuid", [](json& s) { s["devices"][4]["uiUuid"] = 4; }, "Demo venue scene device 4 needs a text uiUuid"},
        {"no fly-gallery node", [](json& s) { s["devices"][1]["id"] = "elsewhere"; },
         "Demo venue scene is missing device sr-fly-gallery-node"},
        {"no gateway group", [](json& s) { s["groups"][0]["name"] = "Gateways"; },
         "Demo venue scene is missing group Network Gateways"},
        {"missing label", [](json& s) { s["devices"][14].erase("label"); }, "Demo venue scene device 14 needs a text label"},
        {"invalid UTF-8", [](json& s) { s["devices"][2]["label"] = "Fly \xC3"; }, "UTF-8"},
    };
    for (const Case& c : cases) {
        // Each case starts from the committed scene, so one fault at a time is tested. Device 14,
        // the one without a label, is the last of the 15, and "\xC3" opens a two-byte UTF-8
        // sequence that the string then leaves unfinished.
        json scene = committedScene();
        c.mutate(scene);
        // The second call is in the streamed message, which GoogleTest evaluates only on failure,
        // so a passing case seeds once.
        EXPECT_NE(seedThrowMessage(seeded, scene).find(c.message), std::string::npos) << c.name << ": " << seedThrowMessage(seeded, scene);
        EXPECT_EQ(seeded.digest(), before) << c.name;
    }
    // The digest sees a change: a good forced seed moves every time.
    ASSERT_TRUE(DemoSeeder::seed(seeded.store(), committedScene(), true));
    EXPECT_NE(seeded.digest(), before);
}

// A seed asked to stop (a shutdown during a reset) throws at its next check and rolls back whole,
// wherever that check falls: before the first write, amid the history, just before the commit.
TEST(DemoSeeder, AStopRequestRollsBackWhole) {
    SeedStore seeded;
    int checks = 0;
    // A full seed with a callback that never stops it counts how many times the seed asks. The
    // loop below uses that number to place its stops.
    ASSERT_TRUE(DemoSeeder::seed(seeded.store(), committedScene(), false, [&] {
        ++checks;
        return false;
    }));
    // Four or more checks keep the three stopping points apart: 4 gives 1, 2 and 4, while 3 would
    // give 1, 1 and 3.
    ASSERT_GT(checks, 3);
    const std::string before = seeded.digest();
    for (const int stopAt : {1, checks / 2, checks}) {
        int asked = 0;
        std::string message = "no error";
        try {
            // Answers true at exactly one check and false again afterwards. A seed that ignored
            // the answer would therefore run on, and `asked` would pass stopAt.
            DemoSeeder::seed(seeded.store(), committedScene(), true, [&] { return ++asked == stopAt; });
        } catch (const std::exception& e) {
            message = e.what();
        }
        // For the last stopping point this also needs the forced seed to ask at least as often as
        // the counted first one; with fewer checks it would finish, and the message would stay "no
        // error".
        EXPECT_EQ(message, "Demo seed stopped") << "stop at check " << stopAt;
        EXPECT_EQ(asked, stopAt) << "the seed went on after the check that stopped it";
        EXPECT_EQ(seeded.digest(), before) << "stop at check " << stopAt;
    }
}

TEST(DemoSeeder, RefusesDatabaseOfAnotherRigAndBadSeedTimes) {
    SeedStore seeded;
    // The rig carries the demo's name but another id, so the refusal shows that the id is what
    // counts.
    seeded.database().exec("INSERT INTO rigs(id,name) VALUES('r1','Demo Venue')");
    const std::string before = seeded.dump();
    // Not forced: the refusal already applies to an ordinary start on a database that the demo has
    // never seeded.
    EXPECT_EQ(seedThrowMessage(seeded, committedScene(), false),
              "Demo seed refused: the database holds rigs other than the demo rig");
    EXPECT_EQ(seeded.dump(), before);

    // Once the demo has seeded the database, its own later rigs never block a reset.
    seeded.database().exec("DELETE FROM rigs");
    ASSERT_TRUE(DemoSeeder::seed(seeded.store(), committedScene(), false));
    // The same kind of foreign rig as before, but this time the demo's own seed is already in the
    // database.
    seeded.database().exec("INSERT INTO rigs(id,name) VALUES('r2','Second')");
    EXPECT_TRUE(DemoSeeder::seed(seeded.store(), committedScene(), true));

    // The stored time must be plain decimal digits, so trailing letters, a leading space, a plus
    // sign and an exponent are refused. 9223372036854775807 does fit in 64 bits, but the seed time
    // after it, one more, would not. The last value does not fit at all.
    for (const std::string stored : {"12a", "", " 5", "+5", "1e5", "9223372036854775807", "99999999999999999999"}) {
        seeded.database().exec("UPDATE metadata SET value='" + stored + "' WHERE key='demo_seeded_at_ms'");
        // Taken after the UPDATE, since the bad value is itself a change; the digest then has to
        // stay the same through the failed seed.
        const std::string state = seeded.digest();
        EXPECT_EQ(seedThrowMessage(seeded, committedScene()), "Invalid demo metadata demo_seeded_at_ms: " + stored);
        EXPECT_EQ(seeded.digest(), state) << stored;
    }
}

// Edge cases of the rows, as mutations of the committed scene.
TEST(DemoSeeder, SceneMutationsShapeTheRows) {
    SeedStore seeded;
    json scene = committedScene();
    // Five more groups make nine for a palette of eight, so the ninth gets the first colour,
    // #E57373, again. Each list holds an unknown id, which is dropped, and a repeated one, which
    // is kept twice in its place.
    for (int k = 0; k < 5; ++k)
        scene["groups"].push_back({{"id", "extra-" + std::to_string(k)}, {"name", "Extra " + std::to_string(k)},
                                   {"devices", json::array({"followspot-right", "nowhere", "orchestra-pit-node", "followspot-right"})}});
    // "ethernet_fixture" still counts as a fixture, while device 0, left without a role, falls
    // back to a node.
    scene["devices"][10]["role"] = "ethernet_fixture";
    scene["devices"][0].erase("role");
    // The text "yes" is not the boolean true, so the flag stays 0.
    scene["devices"][1]["responderConfig"]["protocols"]["kaldor"] = {{"enabled", "yes"}};
    // nlohmann::json turns a list of key and value pairs into an object, so this is two keys and
    // not an array. The count follows the value's size: 2 for the object, 1 for the bare number 7
    // on device 5, and 0 for device 6, where the key is gone.
    scene["devices"][2]["responderConfig"]["device"]["rdm"]["sensors"] = {{"a", 1}, {"b", 2}};
    scene["devices"][5]["responderConfig"]["device"]["rdm"]["sensors"] = 7;
    scene["devices"][6]["responderConfig"]["device"]["rdm"].erase("sensors");
    ASSERT_TRUE(DemoSeeder::seed(seeded.store(), scene, false));
    EXPECT_EQ(seeded.cli("SELECT group_concat(color, ' ') FROM (SELECT color FROM groups ORDER BY rowid)"),
              "#E57373 #FFB74D #FFF176 #81C784 #4FC3F7 #7986CB #CE93D8 #A1887F #E57373");
    EXPECT_EQ(seeded.cli("SELECT deviceIds FROM groups WHERE id='extra-0'"),
              "[\"" + uuidOf("followspot-right") + "\",\"" + uuidOf("orchestra-pit-node") + "\",\"" + uuidOf("followspot-right") + "\"]");
    EXPECT_EQ(seeded.cli("SELECT group_concat(nodeType || ':' || isKaldor || ':' || sensorCount, ' ') FROM "
                         "(SELECT * FROM devices WHERE position IN (0,1,2,5,6,10) ORDER BY position)"),
              "Node:0:0 Node:0:0 Node:0:2 Node:0:1 Node:1:0 Fixture:0:0");
}

// Checks the read side: recordedSensorHistory returns at most one sample per history step, in time
// order, for one device and sensor of the demo rig and strictly before a given time.
TEST(DemoSeeder, RecordedSensorHistory) {
    SeedStore seeded;
    ASSERT_TRUE(DemoSeeder::seed(seeded.store(), committedScene(), false));
    const std::string device = uuidOf("sr-fly-gallery-node");
    const std::int64_t epoch = kSeedClockMs - kSpanMs;
    const std::int64_t step = DemoSeeder::kHistoryStepMs;

    // `before` equal to a sample's time excludes it.
    auto samples = DemoSeeder::recordedSensorHistory(seeded.store(), device, 0, epoch + 3 * step);
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[2].ts, epoch + 2 * step);
    EXPECT_EQ(samples[2].deviceId, device);
    // The sensor number 1 is this device's position in the scene, and the offset is again counted
    // from E.
    EXPECT_EQ(samples[2].rawValue, evaluateSensorSimulationValue(ks::demo::venueNodeSensor(1), 2 * step));
    EXPECT_DOUBLE_EQ(*samples[2].value, *samples[2].rawValue / 10.0);
    // An unknown device gives an empty result, not an error. INT64_MAX serves as "no upper limit"
    // here and in the next line.
    EXPECT_TRUE(DemoSeeder::recordedSensorHistory(seeded.store(), "no-such-device", 0, INT64_MAX).empty());
    EXPECT_EQ(DemoSeeder::recordedSensorHistory(seeded.store(), device, 0, INT64_MAX).size(), 2880u);

    // Another writer's rows take part: a later row in a bucket gives the bucket's time and values (also
    // NULL ones); rows of another rig or sensor do not.
    seeded.database().exec("INSERT INTO sensor_history(rigId,deviceId,sensorId,ts,value,rawValue) VALUES "
                           "('demo','" + device + "',0," + std::to_string(epoch + step + 5000) + ",99.5,995),"
                           "('demo','" + device + "',0," + std::to_string(epoch + 2 * step + 10) + ",NULL,NULL),"
                           "('other','" + device + "',0," + std::to_string(epoch + 2 * step + 20) + ",1,1),"
                           "('demo','" + device + "',1," + std::to_string(epoch + 2 * step + 30) + ",1,1)");
    samples = DemoSeeder::recordedSensorHistory(seeded.store(), device, 0, epoch + 3 * step);
    // Still three: the added rows replace samples within their buckets and do not add any.
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[1].ts, epoch + step + 5000);
    EXPECT_EQ(samples[1].value, 99.5);
    EXPECT_EQ(samples[1].rawValue, 995);
    EXPECT_EQ(samples[2].ts, epoch + 2 * step + 10);
    // The NULL row wins as a whole; the seeded reading earlier in the same bucket must not fill
    // the gap.
    EXPECT_FALSE(samples[2].value.has_value());
    EXPECT_FALSE(samples[2].rawValue.has_value());
}

}  // namespace
