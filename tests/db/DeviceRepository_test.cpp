/*
 * Checks how devices are saved, loaded, marked as deleted and moved between rigs, and what happens
 * to damaged rows and text. Most tests save devices from makeRig or makeDevice, whose generation
 * argument tells an old save from a new one, and compare what loads with asStored of the input.
 * Where the stored form itself matters, the sqlite3 shell or Python reads the file directly.
 * Damage and refusals are made with plain SQL on the store's connection, and log lines are
 * captured to count the warnings.
 */
#include "db/DeviceRepository.h"

#include <gtest/gtest.h>

#include "DeviceTestRig.h"
#include "StoreTestSupport.h"
#include "db/StoreTransaction.h"
#include "foundation/CapturedLog.h"

namespace {

using namespace dbtest;

std::vector<std::string> matchingLines(const CapturedLog& log, const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& line : log.lines()) {
        if (line.find(text) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

class DeviceRepositoryTest : public ::testing::Test {
protected:
    std::vector<UIDevice> load(const std::string& rigId) {
        std::vector<UIDevice> devices;
        // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in void
        // functions.
        EXPECT_TRUE(repository_.loadDevices(rigId, devices));
        return devices;
    }
    void exec(const std::string& sql) {
        StoreLock lock = store_->lock();
        store_->database().exec(sql);
    }

    StoreRoot root_;
    std::unique_ptr<Rideduvez> store_ = root_.open();
    DeviceRepository repository_{*store_};
};

TEST_F(DeviceRepositoryTest, ThousandDeviceRigReadsBackFieldForField) {
    const auto rig = makeRig(1000, 1);
    ASSERT_TRUE(repository_.upsertDevices("rig-a", rig));
    const auto loaded = load("rig-a");
    ASSERT_EQ(loaded.size(), rig.size());
    for (std::size_t i = 0; i < rig.size(); ++i) {
        // ASSERT ends the test at the first device that differs, so a general fault does not print
        // a thousand pairs of JSON.
        ASSERT_EQ(loaded[i], asStored(rig[i])) << "device " << i << "\nsaved:  " << nlohmann::json(rig[i]).dump()
                                               << "\nloaded: " << nlohmann::json(loaded[i]).dump();
    }
    EXPECT_TRUE(loaded[0].kaldorInfoIsSet());
    EXPECT_FALSE(loaded[1].kaldorInfoIsSet());

    // Unset optional fields are NULL columns; the json column is the device JSON.
    const std::string odd = deviceIdOf(3);
    // Index 3 is odd, so it has no sensors and no limitedRdm; 3 % 4 is 3, so it has no DMX
    // address; and only device 0 has Kaldor info. It was last polled at second 1709647600 + 3,
    // stored in milliseconds.
    EXPECT_EQ(sqliteCli(root_.databaseFile(), "SELECT quote(dmxAddress), quote(sensorsJson), quote(kaldorInfoJson), "
                                              "quote(limitedRdm), lastPolledMs FROM devices WHERE id = '" + odd + "'"),
              "NULL|NULL|NULL|NULL|1709647603000");
    EXPECT_EQ(sqliteCli(root_.databaseFile(), "SELECT json FROM devices WHERE id = '" + odd + "'"),
              nlohmann::json(rig[3]).dump());
}

TEST_F(DeviceRepositoryTest, UpsertRefreshesTheRowInPlaceAndRevivesDeletedDevices) {
    ASSERT_TRUE(repository_.upsertDevices("rig-a", makeRig(3, 1)));
    ASSERT_TRUE(repository_.markDevicesDeleted("rig-a"));
    EXPECT_TRUE(load("rig-a").empty());

    // Device 1 again, changed: it keeps its place before device 2 and every column is new.
    UIDevice changed = makeDevice(1, 2);
    // makeDevice gives odd devices a gateway. Removing it shows that an update also clears a
    // column and does not keep the old value.
    changed.unsetDefaultGateway();
    // Saved in the order 2, 1, 0 but expected back as 0, 1, 2, so the order of a later save does
    // not move existing rows.
    ASSERT_TRUE(repository_.upsertDevices("rig-a", {makeDevice(2, 1), changed, makeDevice(0, 1)}));
    const auto loaded = load("rig-a");
    ASSERT_EQ(loaded.size(), 3U);
    EXPECT_EQ(loaded[0].getId(), deviceIdOf(0));
    EXPECT_EQ(loaded[1], asStored(changed));
    EXPECT_FALSE(loaded[1].defaultGatewayIsSet());
    EXPECT_EQ(loaded[2].getId(), deviceIdOf(2));
    // Marking left the rows in the table, and the second save reused them; inserting new ones
    // would have given six.
    EXPECT_EQ(sqliteCli(root_.databaseFile(), "SELECT count(*) FROM devices"), "3");
}

TEST_F(DeviceRepositoryTest, DevicesMovedFromAnotherRigAreLoggedOnce) {
    ASSERT_TRUE(repository_.upsertDevices("rig-a", makeRig(8, 1)));
    CapturedLog log;
    auto rigB = makeRig(8, 2);
    rigB.push_back(makeDevice(100, 2)); // new, not a move
    // A device id has one row in the whole table, so saving it under rig-b takes it away from
    // rig-a.
    ASSERT_TRUE(repository_.upsertDevices("rig-b", rigB));
    EXPECT_TRUE(load("rig-a").empty());
    EXPECT_EQ(load("rig-b").size(), 9U);

    const auto warnings = matchingLines(log, "moved devices stored under another Rig");
    ASSERT_EQ(warnings.size(), 1U) << ::testing::PrintToString(log.lines());
    EXPECT_NE(warnings[0].find("\"count\":\"8\""), std::string::npos) << warnings[0];
    // The count covers all eight moved devices, but the list names just the first five. The
    // closing quote after the fifth id checks that the list ends there.
    EXPECT_NE(warnings[0].find(deviceIdOf(0) + "," + deviceIdOf(1) + "," + deviceIdOf(2) + "," + deviceIdOf(3) +
                               "," + deviceIdOf(4) + "\""),
              std::string::npos)
        << warnings[0];

    // Saving the same rig again moves nothing.
    CapturedLog again;
    ASSERT_TRUE(repository_.upsertDevices("rig-b", rigB));
    EXPECT_TRUE(matchingLines(again, "moved devices").empty());
}

TEST_F(DeviceRepositoryTest, TextThatIsNotUtf8IsStoredRepaired) {
    UIDevice device = makeDevice(0, 1);
    // The bytes FF and FE never occur in UTF-8, and the C3 in the port name below starts a
    // two-byte character whose second byte is missing.
    device.setRdmDeviceLabel("Spot \xFF\xFE end");
    auto ports = device.getPorts();
    ports[0].setPortName("A\xC3");
    device.setPorts(ports);
    CapturedLog log;
    ASSERT_TRUE(repository_.upsertDevices("rig-a", {device, makeDevice(1, 1)}));
    const auto warnings = matchingLines(log, "replaced text that is not valid UTF-8");
    // Two damaged texts in one device give one warning, and the intact second device adds none.
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_NE(warnings[0].find(device.getId()), std::string::npos);

    // Every JSON column decodes strictly as UTF-8 and parses.
    const std::string script =
        "import sqlite3, json, sys\n"
        "db = sqlite3.connect(sys.argv[1])\n"
        "db.text_factory = bytes\n"
        "for row in db.execute('SELECT json, portsJson, kaldorInfoJson, sensorsJson FROM devices'):\n"
        "    for column in row:\n"
        "        if column is not None: json.loads(column.decode('utf-8', 'strict'))\n"
        "print('ok')\n";
    // text_factory = bytes makes Python hand over the raw column bytes, so the strict decoding
    // happens in the script. runCommand collects the error output too, so a traceback appears in
    // the failure message.
    const auto check = runCommand("python3 -c " + shellQuote(script) + " " + shellQuote(root_.databaseFile().string()));
    EXPECT_EQ(check.exitCode, 0) << check.output;
    EXPECT_EQ(check.output, "ok\n");

    const auto loaded = load("rig-a");
    ASSERT_EQ(loaded.size(), 2U);
    // Each bad byte became one U+FFFD, which is EF BF BD in UTF-8: two in the label, one in the
    // port name.
    EXPECT_EQ(loaded[0].getRdmDeviceLabel(), "Spot \xEF\xBF\xBD\xEF\xBF\xBD end");
    EXPECT_EQ(loaded[0].getPorts()[0].getPortName(), "A\xEF\xBF\xBD");
    EXPECT_EQ(loaded[1], asStored(makeDevice(1, 1)));
}

TEST_F(DeviceRepositoryTest, AFailedUpsertWritesNoDevice) {
    ASSERT_TRUE(repository_.upsertDevices("rig-a", makeRig(2, 1)));
    // Device 5 is the last of the six saved below, so the refusal comes after five devices that
    // could be written. Those must be undone: two devices remain, and device 0 still has its
    // generation 1 values.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON devices WHEN NEW.id = '" + deviceIdOf(5) +
         "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    CapturedLog log;
    EXPECT_FALSE(repository_.upsertDevices("rig-a", makeRig(6, 2)));
    EXPECT_EQ(matchingLines(log, "DeviceRepository::upsertDevices failed").size(), 1U);
    const auto loaded = load("rig-a");
    ASSERT_EQ(loaded.size(), 2U);
    EXPECT_EQ(loaded[0], asStored(makeDevice(0, 1)));
}

TEST_F(DeviceRepositoryTest, UnreadableRowsAreSkippedAndSummarisedPerReason) {
    ASSERT_TRUE(repository_.upsertDevices("rig-a", makeRig(10, 1)));
    // Seven rows fail with one message (NULL and empty text are both no JSON), two with messages of their
    // own; row 9 stays readable.
    const std::vector<std::pair<int, std::string>> damage = {
        {0, "portsJson = NULL"}, {1, "portsJson = ''"}, {2, "portsJson = NULL"}, {3, "portsJson = ''"},
        {4, "portsJson = NULL"}, {5, "portsJson = ''"}, {6, "portsJson = NULL"}, {7, "nodeType = ''"},
        {8, "nodeType = 'INVALID_VALUE_OPENAPI_GENERATED'"},
    };
    for (const auto& [index, change] : damage) {
        exec("UPDATE devices SET " + change + " WHERE id = '" + deviceIdOf(index) + "'");
    }
    CapturedLog log;
    const auto loaded = load("rig-a");
    ASSERT_EQ(loaded.size(), 1U);
    EXPECT_EQ(loaded[0].getId(), deviceIdOf(9));

    const auto warnings = matchingLines(log, "skipped unparseable persisted device entries");
    // One warning per distinct message, not per row: nine bad rows give three. The enum messages
    // start with 'U', which sorts before the '[' that opens a nlohmann parse error, and the empty
    // value comes before the named one.
    ASSERT_EQ(warnings.size(), 3U) << ::testing::PrintToString(log.lines());
    // In ascending order of the message text.
    EXPECT_NE(warnings[0].find("Unexpected value  in json cannot be converted to enum of type NodeType::eNodeType"),
              std::string::npos)
        << warnings[0];
    EXPECT_NE(warnings[0].find("\"count\":\"1\""), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("Unexpected value INVALID_VALUE_OPENAPI_GENERATED in json"), std::string::npos)
        << warnings[1];
    EXPECT_NE(warnings[2].find("parse_error"), std::string::npos) << warnings[2];
    EXPECT_NE(warnings[2].find("\"count\":\"7\""), std::string::npos) << warnings[2];
    // Seven rows share this message, but just the first five ids are given as examples.
    EXPECT_NE(warnings[2].find("\"exampleDeviceIds\":\"" + deviceIdOf(0) + "," + deviceIdOf(1) + "," +
                               deviceIdOf(2) + "," + deviceIdOf(3) + "," + deviceIdOf(4) + "\""),
              std::string::npos)
        << warnings[2];
}

TEST_F(DeviceRepositoryTest, NumbersOutOfRangeAndWrongShapesSkipTheRow) {
    ASSERT_TRUE(repository_.upsertDevices("rig-a", makeRig(5, 1)));
    // 4294967297 is 2^32 + 1, which cut to 32 bits would pass as universe 1. The other rows hold
    // valid JSON of the wrong shape: an object for a list, a number for a text and a sensor
    // without its fields. Row 3 is left alone.
    exec("UPDATE devices SET dmxUniverse = 4294967297 WHERE id = '" + deviceIdOf(0) + "'");
    exec("UPDATE devices SET portsJson = '{}' WHERE id = '" + deviceIdOf(1) + "'");
    exec("UPDATE devices SET rdmDeviceMapJson = '{\"a\":[1]}' WHERE id = '" + deviceIdOf(2) + "'");
    exec("UPDATE devices SET sensorsJson = '[{}]' WHERE id = '" + deviceIdOf(4) + "'");
    const auto loaded = load("rig-a");
    ASSERT_EQ(loaded.size(), 1U);
    EXPECT_EQ(loaded[0].getId(), deviceIdOf(3));
}

TEST_F(DeviceRepositoryTest, EmptyRigIdAndEmptyLists) {
    CapturedLog log;
    EXPECT_FALSE(repository_.upsertDevices("", makeRig(1, 1)));
    EXPECT_FALSE(repository_.markDevicesDeleted(""));
    // Filled beforehand to show that loading for an empty rig id succeeds and empties the caller's
    // list, whereas the two writing calls return false.
    std::vector<UIDevice> devices{makeDevice(0, 1)};
    EXPECT_TRUE(repository_.loadDevices("", devices));
    EXPECT_TRUE(devices.empty());
    EXPECT_EQ(matchingLines(log, "DeviceRepository::upsertDevices ignored without an active Rig").size(), 1U);
    EXPECT_EQ(matchingLines(log, "DeviceRepository::markDevicesDeleted ignored without an active Rig").size(), 1U);

    // An empty list is a successful save that writes nothing, and marking a rig without devices
    // succeeds as well, logging a count of 0.
    EXPECT_TRUE(repository_.upsertDevices("rig-a", {}));
    EXPECT_EQ(sqliteCli(root_.databaseFile(), "SELECT count(*) FROM devices"), "0");
    EXPECT_TRUE(repository_.markDevicesDeleted("rig-a"));
    const auto cleared = matchingLines(log, "Devices cleared for the active Rig");
    ASSERT_EQ(cleared.size(), 1U);
    EXPECT_NE(cleared[0].find("\"devices.marked\":\"0\""), std::string::npos) << cleared[0];
}

TEST_F(DeviceRepositoryTest, DeletedIdentitiesMostRecentlySeenFirst) {
    std::vector<UIDevice> devices;
    for (int i = 0; i < 4; ++i) {
        UIDevice d = makeDevice(i, 1);
        // Device 2 is seen at second 1005 and the others at 1000, so it must come first.
        d.setLastSeen(UIDevice::WallTime(std::chrono::seconds(1000 + (i == 2 ? 5 : 0))));
        devices.push_back(d);
    }
    devices[0].stableId = "stable-0";
    devices[1].stableId.clear(); // RDM UID empty for odd devices: falls back to the MAC address
    devices[2].stableId.clear();
    devices[2].setRdmUid("7ff7:00000002");
    devices[3].stableId.clear();
    devices[3].setRdmUid("");
    // Device 3 now has no stable id, RDM UID or MAC address, so nothing identifies it and it is
    // missing from the expected list.
    devices[3].setMacAddress("");
    ASSERT_TRUE(repository_.upsertDevices("rig-a", devices));
    ASSERT_TRUE(repository_.upsertDevices("rig-b", {makeDevice(9, 1)}));
    ASSERT_TRUE(repository_.markDevicesDeleted("rig-a"));

    std::vector<std::pair<std::string, std::string>> identities;
    ASSERT_TRUE(repository_.loadDeletedDeviceIdentities("rig-a", identities));
    // A stable id is used as it stands, otherwise the RDM UID with the prefix rdm:, otherwise the
    // MAC address with mac: and its colons removed. For device 1, substr(12, 2) gives 11, from 10
    // + 1 % 90, so the whole is mac:02aa00001101.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"rdm:7ff7:00000002", deviceIdOf(2)},
        {"mac:02aa0000" + devices[1].getMacAddress().substr(12, 2) + "01", deviceIdOf(1)},
        {"stable-0", deviceIdOf(0)},
    };
    EXPECT_EQ(identities, expected);
}

TEST_F(DeviceRepositoryTest, JoinsTheCallersTransaction) {
    {
        // Had the save committed on its own, the rollback could not take the three devices back.
        StoreTransaction outer(*store_);
        ASSERT_TRUE(repository_.upsertDevices("rig-a", makeRig(3, 1)));
        outer.rollback();
    }
    EXPECT_TRUE(load("rig-a").empty());
}

} // namespace
