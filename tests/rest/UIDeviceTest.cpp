// The client device record: its own members, its JSON forms and the identity helpers.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rest/UIDevice.h"
#include "rest/model/DeviceNetworkInterface.h"
#include "rest/model/DmxPersonality.h"
#include "rest/model/KaldorInfo.h"
#include "rest/model/NodeType.h"
#include "rest/model/ProtocolStatus.h"
#include "rest/model/Sensor.h"
#include "rest/model/SlotInfo.h"

using namespace org::openapitools::server::model;
using nlohmann::json;

namespace {

// Only index, universe and name vary; the other values are fixed and reappear in the expected JSON
// texts. The name is set only when one is given: a port built without it has no name key in those
// texts.
UIDevice::Port makePort(int index, int universe, const std::string& name = {}) {
    UIDevice::Port port;
    port.setIndex(index);
    port.setTotal(2);
    port.setIsOutput(true);
    port.setProtocol("ArtNet");
    port.setUniverse(universe);
    port.setTarget("");
    if (!name.empty())
        port.setPortName(name);
    return port;
}

// Every key of the device record set, own members included.
UIDevice fullDevice() {
    // These values and the two JSON texts below belong together, so a change here needs the same
    // change there. Two keys are expected without being set here: readOnly as false and updates as
    // an empty list.
    UIDevice d("0a1b2c3d-0000-4000-8000-000000000001");
    d.setRdmUid("7ff7:10");
    d.setDeviceName("Wash 7");
    d.setRdmDeviceLabel("Wash 7");
    d.setArtnetLongName("Node long");
    d.setIpConfig("static");
    d.setDhcpCapable(true);
    d.setIpAddress("10.0.0.7");
    d.setSubnetMask("255.0.0.0");
    d.setDefaultGateway("10.0.0.1");
    d.setDmxUniverse(3);
    d.setDmxAddress(17);
    d.setMacAddress("00:1A:2B:3C:4D:5E");
    d.setIdentifying(true);
    d.setPosition(4);
    d.setModelDescription("Wash");
    d.setModelId("4660");
    d.setManufacturerLabel("Korv");
    d.setDmxFootprint(12);
    d.setDmxPersonalityLabel("Extended");
    // The expected JSON writes this as 2.0. nlohmann::json compares integers and floating-point
    // numbers by value, so the golden tests would accept 2 as well.
    d.setDmxPersonalityIndex(2);
    d.setDmxPersonalityCount(2);
    DmxPersonality personality;
    personality.setIndex(2);
    personality.setLabel("Extended");
    personality.setDmxFootprint(12);
    d.setDmxPersonalities({personality});
    SlotInfo slot;
    slot.setSlotOffset(0);
    slot.setSlotType(0);
    slot.setSlotLabelId(1);
    slot.setDefaultValue(0);
    d.setSlots({slot});
    // A zero that was set is still written: the device JSON expects this key with 0, just as it
    // expects factoryDefaults with false.
    d.setSubDeviceCount(0);
    d.setSensorCount(1);
    d.setSoftwareLabel("1.2.3");
    d.setProductCategory("Fixture");
    d.setProductDetails({"LED"});
    d.setAvailableLanguages({"en"});
    d.setBootSoftwareVersion("b1");
    d.setFactoryDefaults(false);
    d.setDeviceHours(10);
    d.setLampHours(5);
    d.setLampStrikes(2);
    d.setLampState(1);
    d.setLampOnMode(0);
    d.setDevicePowerCycles(7);
    NodeType fixture;
    // The JSON carries the enumeration as its text, Fixture, and not as a number.
    fixture.setValue(NodeType::eNodeType::FIXTURE);
    d.setNodeType(fixture);
    // Becomes a JSON object whose keys are texts, each with a list of texts. It belongs to the
    // detail that the summary leaves out.
    d.setRdmDeviceMap({{"0", {"a"}}});
    d.setPorts({makePort(0, 1)});
    Sensor sensor;
    sensor.setId(0);
    sensor.setDescription("Head");
    sensor.setType(0);
    sensor.setTypeLabel("Temperature");
    sensor.setUnit(1);
    sensor.setUnitLabel("Celsius");
    sensor.setPrefix(0);
    sensor.setPrefixLabel("None");
    sensor.setDisplayUnit("\xC2\xB0" "C");
    sensor.setCurrentValue(41.0);
    sensor.setRawCurrentValue(41);
    sensor.setSupportsRecordedValue(false);
    sensor.setSupportsDetectedRange(false);
    sensor.setStatus("normal");
    d.setSensors({sensor});
    DeviceNetworkInterface nic;
    nic.setInterfaceId(1);
    nic.setInterfaceType("Ethernet");
    nic.setIpConfig("static");
    d.setNetworkInterfaces({nic});
    d.setPrimaryInterfaceId(1);
    d.setConnectionStatus("connected");
    ProtocolStatus rdm;
    rdm.setProtocol("RDM");
    rdm.setConnectionState("connected");
    d.setProtocols({rdm});
    d.setLimitedRdm(false);
    d.setLastSeen("2026-12-17T10:00:00Z");
    d.setLastPolled("2026-12-17T10:00:01Z");
    d.setIsKaldor(true);
    d.setWrongSubnet(false);
    KaldorInfo info;
    KaldorDeviceSettings settings;
    settings.setDeviceName("Gate");
    settings.setDeviceType("KALDOR TQ10");
    info.setSettings(settings);
    d.setKaldorInfo(info);

    // A member of UIDevice itself, with no key in either expected JSON. It equals the list given
    // to setPorts, so only tests that make the two differ can tell which one is used.
    d.extractedPorts = {makePort(0, 1)};
    // Set by hand and not derived from the rdmUid above, which has the shorter form 7ff7:10. Both
    // texts appear unchanged in the JSON.
    d.stableId = "rdm:7FF7:00000010";
    // Holds what the summary JSON shows under kaldorInfo. The device JSON uses the same key for
    // the full record set just above, so the two forms differ below that key.
    UIDevice::KaldorSummary summary;
    summary.setFirmwareVersion("2.1");
    summary.setHasUpgradeAvailable(false);
    summary.setHttpPort(80);
    d.kaldorSummary = summary;
    d.problematic = true;
    d.problemReason = "duplicate IP";
    // Has no key in either JSON form, so this flag does not survive a trip through JSON.
    d.sharesParentIp = true;
    return d;
}

// The device JSON of fullDevice(), written out by hand.
const char* const kFullDeviceJson = R"({
  "id": "0a1b2c3d-0000-4000-8000-000000000001", "stableId": "rdm:7FF7:00000010",
  "problematic": true, "problemReason": "duplicate IP",
  "rdmUid": "7ff7:10", "deviceName": "Wash 7", "rdmDeviceLabel": "Wash 7", "artnetLongName": "Node long",
  "ipConfig": "static", "dhcpCapable": true, "ipAddress": "10.0.0.7", "subnetMask": "255.0.0.0",
  "defaultGateway": "10.0.0.1", "dmxUniverse": 3, "dmxAddress": 17, "macAddress": "00:1A:2B:3C:4D:5E",
  "identifying": true, "readOnly": false, "position": 4, "modelDescription": "Wash", "modelId": "4660",
  "manufacturerLabel": "Korv", "dmxFootprint": 12, "dmxPersonalityLabel": "Extended",
  "dmxPersonalityIndex": 2.0, "dmxPersonalityCount": 2,
  "dmxPersonalities": [{"index": 2, "label": "Extended", "dmxFootprint": 12}],
  "slots": [{"slotOffset": 0, "slotType": 0, "slotLabelId": 1, "defaultValue": 0}],
  "subDeviceCount": 0, "sensorCount": 1, "softwareLabel": "1.2.3", "productCategory": "Fixture",
  "productDetails": ["LED"], "availableLanguages": ["en"], "bootSoftwareVersion": "b1",
  "factoryDefaults": false, "deviceHours": 10, "lampHours": 5, "lampStrikes": 2, "lampState": 1,
  "lampOnMode": 0, "devicePowerCycles": 7, "nodeType": "Fixture", "rdmDeviceMap": {"0": ["a"]},
  "ports": [{"index": 0, "total": 2, "isOutput": true, "protocol": "ArtNet", "universe": 1, "target": ""}],
  "sensors": [{"id": 0, "description": "Head", "type": 0, "typeLabel": "Temperature", "unit": 1,
               "unitLabel": "Celsius", "prefix": 0, "prefixLabel": "None", "displayUnit": "\u00b0C",
               "currentValue": 41.0, "rawCurrentValue": 41, "supportsRecordedValue": false,
               "supportsDetectedRange": false, "status": "normal"}],
  "networkInterfaces": [{"interfaceId": 1, "interfaceType": "Ethernet", "ipConfig": "static"}],
  "primaryInterfaceId": 1, "connectionStatus": "connected",
  "protocols": [{"protocol": "RDM", "connectionState": "connected"}], "limitedRdm": false,
  "lastSeen": "2026-12-17T10:00:00Z", "lastPolled": "2026-12-17T10:00:01Z", "updates": [],
  "isKaldor": true, "wrongSubnet": false, "kaldorInfo": {"settings": {"deviceName": "Gate", "deviceType": "KALDOR TQ10"}}
})";

// The summary of fullDevice(): the detail keys gone, the gateway summary in place of the gateway record.
const char* const kFullSummaryJson = R"({
  "id": "0a1b2c3d-0000-4000-8000-000000000001", "stableId": "rdm:7FF7:00000010",
  "problematic": true, "problemReason": "duplicate IP",
  "rdmUid": "7ff7:10", "deviceName": "Wash 7", "rdmDeviceLabel": "Wash 7", "artnetLongName": "Node long",
  "ipConfig": "static", "dhcpCapable": true, "ipAddress": "10.0.0.7", "subnetMask": "255.0.0.0",
  "defaultGateway": "10.0.0.1", "dmxUniverse": 3, "dmxAddress": 17, "macAddress": "00:1A:2B:3C:4D:5E",
  "identifying": true, "readOnly": false, "position": 4, "modelDescription": "Wash", "modelId": "4660",
  "manufacturerLabel": "Korv", "dmxFootprint": 12, "dmxPersonalityLabel": "Extended",
  "dmxPersonalityIndex": 2.0, "dmxPersonalityCount": 2,
  "dmxPersonalities": [{"index": 2, "label": "Extended", "dmxFootprint": 12}],
  "softwareLabel": "1.2.3", "productCategory": "Fixture", "productDetails": ["LED"], "nodeType": "Fixture",
  "ports": [{"index": 0, "total": 2, "isOutput": true, "protocol": "ArtNet", "universe": 1, "target": ""}],
  "networkInterfaces": [{"interfaceId": 1, "interfaceType": "Ethernet", "ipConfig": "static"}],
  "primaryInterfaceId": 1, "connectionStatus": "connected",
  "protocols": [{"protocol": "RDM", "connectionState": "connected"}], "limitedRdm": false,
  "lastSeen": "2026-12-17T10:00:00Z", "lastPolled": "2026-12-17T10:00:01Z", "updates": [],
  "isKaldor": true, "wrongSubnet": false,
  "kaldorInfo": {"firmwareVersion": "2.1", "hasUpgradeAvailable": false, "httpPort": 80}
})";

}  // namespace

TEST(UIDevice, ConstructorSetsIdAndDefaults) {
    const UIDevice d("abc");
    EXPECT_EQ(d.getId(), "abc");
    EXPECT_FALSE(d.isReadOnly());
    EXPECT_TRUE(d.extractedPorts.empty());
    EXPECT_TRUE(d.stableId.empty());
    EXPECT_FALSE(d.kaldorSummary.has_value());
    EXPECT_FALSE(d.problematic);
    EXPECT_TRUE(d.problemReason.empty());
    EXPECT_FALSE(d.sharesParentIp);
    // An unset primary interface has its flag down and reads as -1, so code that skips the flag
    // can still recognise the missing id.
    EXPECT_FALSE(d.primaryInterfaceIdIsSet());
    EXPECT_EQ(d.getPrimaryInterfaceId(), -1);
}

TEST(UIDevice, DeviceJsonMatchesGolden) {
    const UIDevice d = fullDevice();
    // Parsed values are compared, so the order of keys and the spacing of the expected text do not
    // matter, but a missing or extra key at any depth fails.
    EXPECT_EQ(json(d), json::parse(kFullDeviceJson));
    // The base record's own "stableId" key gives way to the device's stable id.
    UIDevice other = d;
    // Two different places hold a stable id: setStableId fills the base record, stableId is the
    // device's own member. The JSON has a single key for both, and the own member wins.
    other.setStableId("from the record");
    EXPECT_EQ(json(other).at("stableId"), "rdm:7FF7:00000010");
}

TEST(UIDevice, SummaryJsonMatchesGolden) {
    // The comparison is exact in both directions: it also fails when a detail key such as slots,
    // sensors or lampHours finds its way into the summary.
    EXPECT_EQ(fullDevice().toSummaryJson(), json::parse(kFullSummaryJson));
}

TEST(UIDevice, SummaryWithoutGatewayDataOrReasonDropsThoseKeys) {
    UIDevice d = fullDevice();
    // Only the summary data goes; the full KaldorInfo record stays in the device. That separates
    // the two forms: the summary loses the key, while the device JSON checked at the end still has
    // it.
    d.kaldorSummary.reset();
    d.problemReason.clear();
    d.problematic = false;
    d.stableId.clear();
    const json summary = d.toSummaryJson();
    EXPECT_FALSE(summary.contains("kaldorInfo"));  // even though the base record carries one
    EXPECT_FALSE(summary.contains("problemReason"));
    // Empty texts are not treated alike: an empty stableId is still written as an empty text,
    // whereas an empty problemReason drops its key. The problematic flag is written even when
    // false.
    EXPECT_EQ(summary.at("stableId"), "");
    EXPECT_EQ(summary.at("problematic"), false);
    const json full = d;
    EXPECT_FALSE(full.contains("problemReason"));
    EXPECT_TRUE(full.contains("kaldorInfo"));
}

TEST(UIDevice, JsonReadsBackTheStoredMembers) {
    const UIDevice d = fullDevice();
    UIDevice back = json(d).get<UIDevice>();
    EXPECT_EQ(back.stableId, d.stableId);
    EXPECT_TRUE(back.problematic);
    EXPECT_EQ(back.problemReason, "duplicate IP");
    // Writing the device again must give the same JSON. This cannot cover extractedPorts and
    // sharesParentIp, which have no key there.
    EXPECT_EQ(json(back), json(d));
}

TEST(UIDevice, InvalidUtf8InATextMakesTheJsonThrow) {
    // Why the catalogue sanitises every device text: one bad byte breaks every dump of the device.
    UIDevice d("x");
    // The byte 0xFF occurs nowhere in valid UTF-8.
    d.setDeviceName("\xFF");
    // The json value takes the bytes as they are; it is dump, with its default strict error
    // handling, that checks them and throws.
    EXPECT_THROW(json(d).dump(), json::type_error);
}

TEST(UIDevice, CopiesAreIndependentAndSelfAssignmentKeepsTheDevice) {
    const UIDevice d = fullDevice();
    UIDevice copy = d;
    EXPECT_EQ(copy, d);
    // One change to a member of the device's own and one to the base record, so the independence
    // of both parts is tested.
    copy.extractedPorts.clear();
    copy.setDeviceName("other");
    EXPECT_EQ(d.extractedPorts.size(), 1u);
    EXPECT_EQ(d.getDeviceName(), "Wash 7");
    // Going through a reference keeps this a true self-assignment at run time without the compiler
    // warning that copy = copy can draw.
    UIDevice& alias = copy;
    copy = alias;
    // The changed name must survive, not the original one: the assignment may neither clear the
    // device nor bring back earlier values.
    EXPECT_EQ(copy.getDeviceName(), "other");
    EXPECT_EQ(copy.stableId, d.stableId);
}

// A copy shares the device's lists and records with the version it was copied from until one of them
// changes: a change on the copy, by a setter or by reading JSON into it, leaves the original as it was.
TEST(UIDevice, ChangingACopysListsOrRecordsLeavesTheOriginal) {
    // Each entry must change the JSON of fullDevice(), or the first check in the loop fails.
    // Emptying sensors does so; emptying updates would not, as that list is already empty there.
    const std::vector<std::pair<const char*, std::function<void(UIDevice&)>>> changes = {
        {"ports", [](UIDevice& d) { d.setPorts({makePort(1, 2, "moved")}); }},
        {"protocols", [](UIDevice& d) { d.setProtocols({}); }},
        {"sensors", [](UIDevice& d) { d.setSensors({}); }},
        {"networkInterfaces", [](UIDevice& d) { d.setNetworkInterfaces({}); }},
        {"dmxPersonalities", [](UIDevice& d) { d.setDmxPersonalities({}); }},
        {"slots", [](UIDevice& d) { d.setSlots({}); }},
        {"productDetails", [](UIDevice& d) { d.setProductDetails({"LED", "RGB"}); }},
        {"availableLanguages", [](UIDevice& d) { d.setAvailableLanguages({}); }},
        {"rdmDeviceMap", [](UIDevice& d) { d.setRdmDeviceMap({{"1", {"b"}}}); }},
        {"kaldorInfo", [](UIDevice& d) { d.setKaldorInfo(KaldorInfo{}); }},
        {"read from JSON", [](UIDevice& d) {
             // Reads into the existing copy instead of creating a new device, so lists and records
             // that may still be shared are overwritten in place. The edits reach into nested
             // values: the universe of the first port goes from 1 to 9.
             json j = d;
             j["ports"][0]["universe"] = 9;
             j["protocols"] = json::array();
             j["kaldorInfo"]["settings"]["deviceName"] = "Other gate";
             from_json(j, d);
         }},
    };
    const UIDevice original = fullDevice();
    // Kept as text, which cannot change along with the device should a change leak through shared
    // data.
    const std::string before = json(original).dump();
    for (const auto& [member, change] : changes) {
        SCOPED_TRACE(member);
        UIDevice copy = original;
        // Made before the change, so a third device holds the same data. A change to the middle
        // one must reach neither its source nor its own copy.
        UIDevice copyOfCopy = copy;
        change(copy);
        // Shows that the change took effect; without this, a change that did nothing would pass
        // all the checks below.
        EXPECT_NE(json(copy).dump(), before);
        EXPECT_EQ(json(original).dump(), before);
        EXPECT_EQ(json(copyOfCopy).dump(), before);
        // The right-hand side is built afresh and shares nothing with the copies, so it is an
        // independent measure for the original.
        EXPECT_EQ(original, fullDevice());
    }
}

TEST(UIDevice, GetPortAtIndexReturnsTheFirstMatch) {
    UIDevice d("x");
    // List position and port index differ on purpose in this data: position 1 holds index 0.
    // Asking for index 0 must give universe 20, the earlier of two matches, and asking for index 1
    // must give universe 10 from position 0.
    d.setPorts({makePort(1, 10), makePort(0, 20, "first"), makePort(0, 30, "second")});
    d.extractedPorts = {makePort(5, 50)};
    // Stops the test before the next line reads the value of an empty optional.
    ASSERT_TRUE(d.getPortAtIndex(0).has_value());
    EXPECT_EQ(d.getPortAtIndex(0)->getUniverse(), 20);
    EXPECT_EQ(d.getPortAtIndex(1)->getUniverse(), 10);
    EXPECT_FALSE(d.getPortAtIndex(5).has_value());  // only the base record's ports count
}

TEST(UIDevice, LastSeenAndPolledAreWholeUtcSeconds) {
    using namespace std::chrono;
    struct Case {
        UIDevice::WallTime time;
        const char* text;
    };
    const sys_seconds base = sys_days{2026y / December / 17} + 10h + 20min + 30s;
    // The times are rounded down, not to the nearest second: 1.9 s after 10:20:30 gives 10:20:31.
    // Before 1970 the direction matters too: 100 ms before the epoch belongs to 23:59:59 of the
    // day before, where cutting towards zero would give midnight.
    const Case cases[] = {
        {base + 1900ms, "2026-12-17T10:20:31Z"},
        {base, "2026-12-17T10:20:30Z"},
        {UIDevice::WallTime{} - 100ms, "1969-12-31T23:59:59Z"},
    };
    for (const Case& c : cases) {
        UIDevice d("x");
        // Here the setters take a time point, while fullDevice() passes them finished text; the
        // getters return text either way.
        d.setLastSeen(c.time);
        d.setLastPolled(c.time);
        EXPECT_EQ(d.getLastSeen(), c.text);
        EXPECT_EQ(d.getLastPolled(), c.text);
    }
}

TEST(CanonicalStableId, FirstNonEmptySourceWins) {
    struct Case {
        const char* stableId;
        const char* rdmUid;
        const char* mac;
        std::optional<std::string> expected;
    };
    // The order is stable id, then RDM UID, then MAC address. A stable id is returned as it
    // stands, and the other two get the prefix rdm: or mac:. A MAC text such as ::-- has no hex
    // digits left after normalising and counts as empty, so there is no id at all.
    const Case cases[] = {
        {"", "", "AA-BB-CC-DD-EE-FF", "mac:aabbccddeeff"},
        {"", "", "", std::nullopt},
        {"", "", "::--", std::nullopt},
        {"mac:1", "7ff7:10", "AA:BB:CC:DD:EE:FF", "mac:1"},
        {"", "7FF7:0010", "AA:BB:CC:DD:EE:FF", "rdm:7FF7:0010"},  // the UID text unchanged
        {"", "", "aa:bb:cc", "mac:aabbcc"},                     // no length check
    };
    for (const Case& c : cases)
        EXPECT_EQ(ks::network::canonicalStableId(c.stableId, c.rdmUid, c.mac), c.expected) << c.mac;

    UIDevice d("x");
    d.setRdmUid("1:2");
    d.setMacAddress("00:11:22:33:44:55");
    // The overload for a device follows the same order. Its own stableId is still empty, so the
    // UID comes before the MAC address; once the member is set below, it wins over both.
    EXPECT_EQ(ks::network::canonicalStableId(d), "rdm:1:2");
    d.stableId = "rdm:0001:00000002";
    EXPECT_EQ(ks::network::canonicalStableId(d), "rdm:0001:00000002");
}

TEST(CanonicalStableId, NormalizeMacKeepsHexDigitsLowerCased) {
    // Separators of any kind may be mixed, since whatever is not a hex digit is dropped.
    EXPECT_EQ(ks::network::normalizeMac("00:1A:2b-3C.4d 5E"), "001a2b3c4d5e");
    EXPECT_EQ(ks::network::normalizeMac("xyz"), "");
    // Other letters are skipped one by one and do not make the text invalid: g and h go, 0 and 1
    // stay. A non-empty result is therefore no proof of a well-formed address.
    EXPECT_EQ(ks::network::normalizeMac("g0h1"), "01");
}
