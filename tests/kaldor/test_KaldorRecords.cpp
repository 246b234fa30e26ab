/*
 * Checks how the KALDOR records are read from and written to JSON, without a gateway or a manager.
 * Small helpers call from_json and to_json directly and hand back the record, the error text or
 * the key order, and the tests compare these with literal values. The first tests cover reading:
 * numeric ranges, missing keys, tolerant fields and the special cases of single records. The later
 * ones cover the written keys and then send records through text and back. Several expectations
 * differ between a record read from an empty object and a newly made one, so the two must not be
 * taken as the same.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "KaldorTestSupport.h"
#include "TestHttpServer.h"
#include "kaldor/KaldorCueRecords.h"
#include "kaldor/KaldorNetworkRecords.h"
#include "kaldor/KaldorRecords.h"

using namespace kaldor;
using nlohmann::json;

namespace {

// Reads into a value-initialized record, so a field that the reader leaves alone shows the
// record's own initial value.
template <class T>
T read(const json& j) {
    T value{};
    from_json(j, value);
    return value;
}

// Gives the text of the library's type error, or an empty string when the read succeeds. Any other
// exception passes through and fails the test.
template <class T>
std::string failureOf(const json& j) {
    try {
        T value{};
        from_json(j, value);
    } catch (const json::type_error& e) {
        return e.what();
    }
    return "";
}

// Lists the keys in the order the object stores them. The library's default object is a sorted
// map, so this is byte order and also the order in which dump() writes them.
std::vector<std::string> keysOf(const json& j) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

// Writer -> reader gives the record back (for the fields the writer carries).
template <class T, class Same>
void expectRoundTrip(const T& original, Same same) {
    // Goes through text and not just through the json value, so escaping and the number kinds
    // chosen by the parser are covered as well. The comparison gets the original first and the
    // record read back second.
    json j;
    to_json(j, original);
    T back{};
    from_json(json::parse(j.dump()), back);
    EXPECT_TRUE(same(original, back)) << j.dump();
}

} // namespace

TEST(KaldorRecords, NumericReadingRules) {
    struct Case {
        json value;
        std::uint16_t expected; // ptUniverse; missing key gives 0
    };
    const std::vector<Case> cases = {
        {json(7), 7}, {json(true), 1}, {json(false), 0}, {json(99.9), 99}, {json(-0.5), 0},
        {json(65535), 65535}, {json(7u), 7},
        // Out of range: keeps the missing-key value instead of wrapping (70000 would wrap to 4464).
        {json(70000), 0}, {json(-1), 0}, {json(1e30), 0}, {json(18446744073709551615u), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read<DmxPort>(json{{"ptUniverse", c.value}}).universe, c.expected) << c.value.dump();
    // 300 does not fit the field and gives 0, not the 44 that wrapping to a byte would leave.
    EXPECT_EQ(read<DmxPort>(json{{"ptMode", 300}}).mode, 0);
    EXPECT_EQ(read<DmxPort>(json{{"ptPriority", true}}).priority, 1);
    EXPECT_EQ(read<DmxPort>(json{{"ptPriority", 99.9}}).priority, 99);
    EXPECT_EQ(read<DmxPort>(json{{"ptSendValue", 70000}}).sendValue, 255); // its own missing-key value
    // 3000000000 is above 2147483647, the largest signed 32-bit number, so the action falls back
    // to 0.
    EXPECT_EQ(read<EmergencyCue>(json{{"stEmergencyAction", 3000000000.0}}).action, 0);

    // Wrong kinds fail the whole record with the library's type error.
    EXPECT_NE(failureOf<DmxPort>(json{{"ptUniverse", "5"}}).find("type must be number, but is string"), std::string::npos);
    // A null is a wrong kind here and is not treated like a missing key.
    EXPECT_NE(failureOf<DmxPort>(json{{"ptUniverse", nullptr}}).find("type must be number, but is null"), std::string::npos);
    EXPECT_NE(failureOf<DeviceSettings>(json{{"DeviceName", 12}}).find("type must be string, but is number"), std::string::npos);
    EXPECT_NE(failureOf<DmxMerge>(json::array()).find("cannot use value() with array"), std::string::npos);
    EXPECT_NE(failureOf<Cue>(json{{"dmxdata", json::array({1, 2})}}).find("type must be number"), std::string::npos);
}

// 256 does not fit, so the timeout gets its missing-key value 1, and the log has to name both the
// key and the refused number.
TEST(KaldorRecords, OutOfRangeValuesAreLoggedNotWrapped) {
    kaldor_test::TempDir dir;
    std::string text;
    {
        kaldor_test::CapturedLog log(dir.file("range.log"));
        EXPECT_EQ(read<DeviceSettings>(json{{"DisplayTimeout", 256}}).displayTimeout, 1);
        // Taken while the capture still exists; the text is checked after it has ended.
        text = log.text();
    }
    EXPECT_NE(text.find("DisplayTimeout"), std::string::npos);
    EXPECT_NE(text.find("256"), std::string::npos);
}

// Keeps apart two sets of defaults: what a reader fills in for missing keys and what a new record
// starts with. They agree for the device settings but differ for a port's universes (0 against 1)
// and for DHCP (on against off).
TEST(KaldorRecords, NewRecordsAndMissingKeys) {
    const DeviceSettings fromEmpty = read<DeviceSettings>(json::object());
    const DeviceSettings fresh;
    // Compared through the writer, so this covers just the fields that the writer puts out.
    EXPECT_EQ(json(fromEmpty), json(fresh));
    EXPECT_EQ(fresh.displayTimeout, 1);
    EXPECT_EQ(fresh.ledBrightness, 6);
    EXPECT_EQ(fresh.startupCueNumber, 1);

    const DmxPort port = read<DmxPort>(json::object());
    EXPECT_EQ(port.universe, 0);
    EXPECT_EQ(port.mergeUniverse, 0);
    EXPECT_EQ(port.resendUniverse, 0);
    const DmxPort newPort;
    EXPECT_EQ(newPort.universe, 1);
    EXPECT_EQ(newPort.mergeUniverse, 1);
    EXPECT_EQ(newPort.resendUniverse, 1);
    // The remaining port defaults are the same whether the port was read from an empty object or
    // newly made.
    for (const DmxPort* p : {&port, &newPort}) {
        EXPECT_EQ(p->sendValue, 255);
        EXPECT_EQ(p->resendProtocol, 2);
        EXPECT_EQ(p->priority, 100);
        EXPECT_EQ(p->rangeTo, 512);
        EXPECT_EQ(p->emergencyLevel, 255);
        EXPECT_EQ(p->status.portStatus, -1);
        EXPECT_EQ(p->status.deviceCount, -1);
    }
    EXPECT_TRUE(read<IpConfig>(json::object()).isDhcp);
    EXPECT_FALSE(IpConfig{}.isDhcp);
}

// Covers the lenient readers, which never fail on these inputs. Text is read as a leading decimal
// number, so " 7x" gives 7, and what cannot be read or does not fit gives the fallback passed as
// the last argument.
TEST(KaldorRecords, TolerantReaders) {
    EXPECT_EQ(jsonIntValue(json{{"k", "42"}}, "k", -1), 42);
    EXPECT_EQ(jsonIntValue(json{{"k", " 7x"}}, "k", -1), 7);
    EXPECT_EQ(jsonIntValue(json{{"k", "007"}}, "k", -1), 7);
    EXPECT_EQ(jsonIntValue(json{{"k", "-3"}}, "k", -1), -3);
    EXPECT_EQ(jsonIntValue(json{{"k", "x"}}, "k", -1), -1);
    EXPECT_EQ(jsonIntValue(json{{"k", "99999999999"}}, "k", -1), -1);
    EXPECT_EQ(jsonIntValue(json{{"k", 5.9}}, "k", -1), 5);
    EXPECT_EQ(jsonIntValue(json{{"k", 5000000000}}, "k", -1), -1);
    // Unlike the strict fields, where true reads as 1, a boolean gives the fallback here.
    EXPECT_EQ(jsonIntValue(json{{"k", true}}, "k", -1), -1);
    EXPECT_EQ(jsonIntValue(json{{"k", nullptr}}, "k", -1), -1);
    EXPECT_EQ(jsonIntValue(json::array({1}), "k", -1), -1);

    const DmxPortStatus s = read<DmxPortStatus>(json{{"gtPortStatus", "3"}});
    EXPECT_EQ(s.portStatus, 3);
    EXPECT_EQ(s.deviceCount, -1);
    EXPECT_EQ(read<DmxPortStatus>(json{{"gtPortStatus", nullptr}}).portStatus, -1);
    // Even a bare number in place of the object is accepted and leaves the status at -1.
    EXPECT_EQ(read<DmxPortStatus>(json(5)).deviceCount, -1);

    // The identify state follows the same lenient pattern with 0 as its fallback: "2" and 1.7 are
    // read as numbers, while "on", 300, true and an array all give 0.
    EXPECT_EQ(read<IdentifyState>(json{{"IdentifyStatus", "2"}}).status, 2);
    EXPECT_EQ(read<IdentifyState>(json{{"IdentifyStatus", "on"}}).status, 0);
    EXPECT_EQ(read<IdentifyState>(json{{"IdentifyStatus", 1.7}}).status, 1);
    EXPECT_EQ(read<IdentifyState>(json{{"IdentifyStatus", 300}}).status, 0);
    EXPECT_EQ(read<IdentifyState>(json::array({1})).status, 0);
    EXPECT_EQ(read<IdentifyState>(json{{"IdentifyStatus", true}}).status, 0);
}

// Each part between the dots is read as a number and written back, which turns "001" into "1" and
// "+5. 7x" into "5.7". One trailing dot is dropped. Text with a part that gives no number, such as
// "abc" or "1..2", or one too large, comes back unchanged.
TEST(KaldorRecords, StripsLeadingZeros) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"192.168.001.010", "192.168.1.10"}, {"010.000.000.001", "10.0.0.1"}, {"1.2.3.4.", "1.2.3.4"},
        {"", ""}, {"abc", "abc"}, {"1..2", "1..2"}, {"99999999999.1", "99999999999.1"}, {"+5. 7x", "5.7"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(stripLeadingZeros(in), out) << in;
    // The IP reader applies the same cleaning to its addresses, and address mode 3 means a fixed
    // address.
    const IpConfig ip = read<IpConfig>(json{{"addressmode", 3}, {"ipaddress", "010.001.002.003"}});
    EXPECT_EQ(ip.ipAddress, "10.1.2.3");
    EXPECT_FALSE(ip.isDhcp);
    EXPECT_EQ(read<IpConfig>(json{{"ipaddress", ""}}).ipAddress, "");
}

// Covers fields with more than one key or form, where the order of precedence matters and where a
// key that loses may still fail the record.
TEST(KaldorRecords, SpecialReadingRules) {
    // Web version: WebVer, else DisplayVer; a DisplayVer of the wrong kind fails even beside WebVer.
    EXPECT_EQ(read<DeviceIndex>(json{{"WebVer", "w"}}).webVersion, "w");
    EXPECT_EQ(read<DeviceIndex>(json{{"DisplayVer", "d"}}).webVersion, "d");
    EXPECT_EQ(read<DeviceIndex>(json{{"WebVer", "w"}, {"DisplayVer", "d"}}).webVersion, "w");
    EXPECT_FALSE(failureOf<DeviceIndex>(json{{"WebVer", "w"}, {"DisplayVer", 1}}).empty());

    // Cue names and levels.
    EXPECT_EQ(read<Cue>(json{{"name", "a"}, {"Name", "b"}}).name, "a");
    // A name of the wrong kind is passed over in favour of the second key and does not fail the
    // record.
    EXPECT_EQ(read<Cue>(json{{"name", 1}, {"Name", "b"}}).name, "b");
    EXPECT_EQ(read<Cue>(json::object()).name, "");
    // A single number is used as the level for the cue's slots, as slot 300 shows.
    EXPECT_EQ(read<Cue>(json{{"dmxdata", 200}}).dmxData[300], 200);
    EXPECT_EQ(read<Cue>(json{{"dmxdata", 300}}).dmxData[0], 0); // out of range: not 44

    // User preset owners: integers only.
    EXPECT_EQ(read<UserPreset>(json{{"Owner", 2.5}, {"owner", 4}}).owner, 4);
    EXPECT_EQ(read<UserPreset>(json{{"Owner", "2"}}).owner, 0);

    // Remote input universes and addresses.
    const RemoteInput common = read<RemoteInput>(json{{"rmSourceUniverse", 7}});
    EXPECT_EQ(common.sourceArtNetUniverse, 7);
    EXPECT_EQ(common.sourceSacnUniverse, 7);
    EXPECT_EQ(common.sourceUniverse, 7);
    const RemoteInput artnet = read<RemoteInput>(json{{"rmSourceArtNetUniverse", 5}});
    EXPECT_EQ(artnet.sourceArtNetUniverse, 5);
    EXPECT_EQ(artnet.sourceSacnUniverse, 0);
    EXPECT_EQ(artnet.sourceUniverse, 5);
    // The second spelling wins when both are present, but the first is still read, so a wrong kind
    // there fails the record even though its value would not be used.
    EXPECT_EQ(read<RemoteInput>(json{{"rmSourceAddress", 3}, {"rmSourceaddress", 9}}).sourceAddress, 9);
    EXPECT_FALSE(failureOf<RemoteInput>(json{{"rmSourceAddress", "3"}, {"rmSourceaddress", 9}}).empty());

    // Any number other than 0 should switch this on; 2 stands for the values beyond 1.
    EXPECT_TRUE(read<CueSettings>(json{{"CuesResendEth", 2}}).resendEthernet);
    EXPECT_EQ(read<CueStatus>(json::object()).runningCueName, "");

    // Switch port status forms.
    const NetworkPortStatus link = read<NetworkPortStatus>(json{{"link_status", "up"}, {"speed", 100}, {"duplex", "full"}});
    EXPECT_EQ(link.enabled, 1);
    EXPECT_EQ(link.rate, 100);
    EXPECT_EQ(link.duplex, 1);
    EXPECT_EQ(link.pseAllowWatts, "");
    EXPECT_EQ(read<NetworkPortStatus>(json{{"link_status", "UP"}}).enabled, 0);
    // The presence of "speed" alone selects the link form, so gtNetPortEn is ignored and the port
    // reads as not enabled.
    const NetworkPortStatus speedOnly = read<NetworkPortStatus>(json{{"speed", 10}, {"gtNetPortEn", 1}});
    EXPECT_EQ(speedOnly.enabled, 0);
    EXPECT_EQ(speedOnly.rate, 10);
    EXPECT_FALSE(failureOf<NetworkPortStatus>(json{{"link_status", 1}}).empty());

    // VLAN index and IGMP auto configuration.
    EXPECT_FALSE(read<NetworkVlan>(json{{"idx", nullptr}}).index.has_value());
    EXPECT_EQ(read<NetworkVlan>(json{{"idx", 3}}).index, 3u);
    EXPECT_FALSE(failureOf<NetworkVlan>(json{{"idx", "3"}}).empty());
    EXPECT_FALSE(read<NetworkVlan>(json{{"idx", -2}}).index.has_value());
    // Calls from_json on a prepared record, since read() always starts with a new one and could
    // not show that a missing key leaves the old value in place.
    NetworkIgmp igmp;
    igmp.autoConfig = 4;
    from_json(json::object(), igmp);
    EXPECT_EQ(igmp.autoConfig, 4); // missing: left as it was
    EXPECT_FALSE(failureOf<NetworkIgmp>(json{{"ptNetIgmpAutoConfig", nullptr}}).empty());

    // IGMP group ports.
    EXPECT_EQ(read<NetworkIgmpGroup>(json{{"gtGroupPort", 5}}).ports, (std::vector<std::int32_t>{1, 3}));
    EXPECT_TRUE(read<NetworkIgmpGroup>(json{{"gtGroupPort", 256}}).ports.empty());
    EXPECT_EQ(read<NetworkIgmpGroup>(json{{"gtGroupPort", -1}}).ports.size(), 8u);
}

// Pins down what the writers send: the exact keys, their order, the number kinds, and which fields
// are left out. A changed key count here means that the data sent to the gateway has changed.
TEST(KaldorRecords, WritersUseTheGatewaysKeysInByteOrder) {
    json settings;
    to_json(settings, DeviceSettings{});
    const auto keys = keysOf(settings);
    ASSERT_EQ(keys.size(), 19u);
    EXPECT_EQ(keys.front(), "ArtNetSyncMaster");
    // In byte order the capital "I" comes before the small "i", so PINMode precedes PinNum; an
    // order that ignores case would be no test of this.
    EXPECT_LT(std::find(keys.begin(), keys.end(), "PINMode"), std::find(keys.begin(), keys.end(), "PinNum"));
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // Position 1 is directly after the opening brace, so this key is the first in the text as
    // well.
    EXPECT_EQ(settings.dump().find("\"ArtNetSyncMaster\""), 1u);

    json port;
    to_json(port, DmxPort{});
    EXPECT_EQ(port.size(), 21u);
    EXPECT_FALSE(port.contains("status"));
    json input;
    DmxInput in;
    // Set to a value of its own so that the check below shows the source is left out even when it
    // has been chosen.
    in.source = 2;
    to_json(input, in);
    EXPECT_EQ(input.size(), 15u);
    EXPECT_FALSE(input.contains("ptSource"));
    json index;
    to_json(index, DeviceIndex{});
    EXPECT_EQ(keysOf(index), (std::vector<std::string>{"BootVer", "FirmwareVer", "MACAddress", "OnTime", "RDMUID", "WebVer"}));
    json ip;
    IpConfig dhcp;
    // The writer gives mode 0 for DHCP and 3 for a fixed address, matching what the reader takes 3
    // to mean.
    dhcp.isDhcp = true;
    to_json(ip, dhcp);
    EXPECT_EQ(ip["addressmode"], 0);
    to_json(ip, IpConfig{});
    EXPECT_EQ(ip["addressmode"], 3);

    // Unsigned fields as unsigned numbers, signed ones as signed.
    EXPECT_TRUE(port["ptUniverse"].is_number_unsigned());
    json emergency;
    EmergencyCue cue;
    cue.action = -1;
    to_json(emergency, cue);
    EXPECT_EQ(emergency["stEmergencyAction"], -1);
    EXPECT_TRUE(emergency["ptEmergencyCueNum"].is_number_integer() && !emergency["ptEmergencyCueNum"].is_number_unsigned());

    json preset;
    // An empty address mode is left out altogether and not written as an empty string; the key
    // appears once the field has text.
    to_json(preset, KaldorPreset{});
    EXPECT_EQ(keysOf(preset), (std::vector<std::string>{"name"}));
    KaldorPreset withMode;
    withMode.addressMode = "2.X.X.X";
    to_json(preset, withMode);
    EXPECT_EQ(keysOf(preset), (std::vector<std::string>{"addressMode", "name"}));
    json user;
    to_json(user, UserPreset{});
    EXPECT_EQ(keysOf(user), (std::vector<std::string>{"name"}));
    json cueJson;
    to_json(cueJson, Cue{});
    EXPECT_EQ(keysOf(cueJson), (std::vector<std::string>{"Name", "fadeTime", "holdTime", "idx", "linkCue"}));

    json vlan;
    // A VLAN without an index has no "idx" key, and one with an index has it as its first key.
    to_json(vlan, NetworkVlan{});
    EXPECT_FALSE(vlan.contains("idx"));
    NetworkVlan indexed;
    indexed.index = 3;
    to_json(vlan, indexed);
    EXPECT_EQ(vlan.begin().key(), "idx");
    json igmp;
    to_json(igmp, NetworkIgmp{});
    EXPECT_FALSE(igmp.contains("ptNetIgmpAutoConfig"));
    json group;
    // A filled port list is written as it stands. With the list empty, the ports are worked out
    // from the mask, so 5 gives 1 and 3.
    NetworkIgmpGroup g;
    g.ports = {2};
    to_json(group, g);
    EXPECT_EQ(group["gtGroupPorts"], json::array({2}));
    g.ports.clear();
    g.portMask = 5;
    to_json(group, g);
    EXPECT_EQ(group["gtGroupPorts"], json::array({1, 3}));
}

// Writes each kind of record and reads it back. Where both sides are compared as json, only fields
// that the writer carries take part; the other comparisons name their fields. Most values differ
// from one another within a record, so that two swapped keys would show up.
TEST(KaldorRecords, WriterReaderRoundTrips) {
    DeviceIndex index{"V1", "B1", "W1", "00:11:22:33:44:55", "7FF7:00000001", "1d"};
    expectRoundTrip(index, [](const DeviceIndex& a, const DeviceIndex& b) {
        return a.firmwareVersion == b.firmwareVersion && a.bootVersion == b.bootVersion && a.webVersion == b.webVersion &&
               a.macAddress == b.macAddress && a.rdmUid == b.rdmUid && a.onTime == b.onTime;
    });
    DeviceSettings settings;
    // Quotes, a slash and a non-ASCII letter check that escaping survives the trip.
    settings.deviceName = "Rack \"B\" / ü";
    settings.deviceType = "KALDOR TK8";
    settings.deviceId = 65535;
    settings.pinNumber = 1234;
    settings.signalLossHoldTime = 7;
    settings.startupMode = 2;
    expectRoundTrip(settings, [](const DeviceSettings& a, const DeviceSettings& b) { return json(a) == json(b); });
    IpConfig ip{"10.0.0.2", "255.0.0.0", "10.0.0.1", false};
    expectRoundTrip(ip, [](const IpConfig& a, const IpConfig& b) { return json(a) == json(b); });
    // With DHCP on, only the flag is compared, not the addresses.
    ip.isDhcp = true;
    expectRoundTrip(ip, [](const IpConfig& a, const IpConfig& b) { return a.isDhcp == b.isDhcp; });
    DmxPort port;
    port.label = "A";
    port.universe = 32767;
    port.emergencyLevel = 10;
    port.source = 3;
    expectRoundTrip(port, [](const DmxPort& a, const DmxPort& b) { return json(a) == json(b); });
    DmxInput input;
    input.label = "In";
    input.sendValue = 9;
    input.mergeProtocol = 1;
    expectRoundTrip(input, [](const DmxInput& a, const DmxInput& b) { return json(a) == json(b); });
    // These records are filled by position, so a change in the order of their members would move
    // the numbers to other fields without a compile error.
    DmxMerge merge{4, 10, 20, 3, 2, 5, 400};
    expectRoundTrip(merge, [](const DmxMerge& a, const DmxMerge& b) { return json(a) == json(b); });
    OutputSource source{1, 77};
    expectRoundTrip(source, [](const OutputSource& a, const OutputSource& b) { return json(a) == json(b); });
    OutputPort output{1, 2, 3, 4, 5, 6, 7, 8};
    expectRoundTrip(output, [](const OutputPort& a, const OutputPort& b) { return json(a) == json(b); });

    NetworkPort netPort{1, "Uplink", 3, 1, 6, 1, 1, -5};
    expectRoundTrip(netPort, [](const NetworkPort& a, const NetworkPort& b) { return json(a) == json(b); });
    NetworkPortStatus status{1, 1000, 1, 1, 2, "15.4", "3.2"};
    expectRoundTrip(status, [](const NetworkPortStatus& a, const NetworkPortStatus& b) { return json(a) == json(b); });
    NetworkQoS qos{2};
    expectRoundTrip(qos, [](const NetworkQoS& a, const NetworkQoS& b) { return a.qosMode == b.qosMode; });
    NetworkVlan vlan{7u, 20, "Dante", 5, 1, "10.0.0.10", "10.0.0.20", "255.255.255.0", "10.0.0.1", 1, 0};
    expectRoundTrip(vlan, [](const NetworkVlan& a, const NetworkVlan& b) { return json(a) == json(b) && b.index == 7u; });
    NetworkIgmp igmp{std::uint8_t{1}, 125, 10, 1, 2, 3, "10.0.0.254", 1};
    expectRoundTrip(igmp, [](const NetworkIgmp& a, const NetworkIgmp& b) { return json(a) == json(b); });
    // The list is empty on the way out and comes back filled: mask 0x81 has bits 0 and 7 set,
    // which gives ports 1 and 8. The original's list therefore cannot be compared with the one
    // read back.
    NetworkIgmpGroup group{"239.1.2.3", 20, 0x81, {}};
    expectRoundTrip(group, [](const NetworkIgmpGroup& a, const NetworkIgmpGroup& b) {
        return a.groupIp == b.groupIp && a.vlanId == b.vlanId && a.portMask == b.portMask && b.ports == std::vector<std::int32_t>{1, 8};
    });

    // The comparison names the fields because the cue writer does not send the levels.
    Cue cue;
    cue.name = "Finale";
    cue.fadeTime = 30;
    cue.holdTime = 5;
    cue.linkCue = 9;
    expectRoundTrip(cue, [](const Cue& a, const Cue& b) {
        return a.name == b.name && a.fadeTime == b.fadeTime && a.holdTime == b.holdTime && a.linkCue == b.linkCue;
    });
    KaldorPreset preset;
    preset.name = "Preset";
    preset.addressMode = "10.X.X.X";
    expectRoundTrip(preset, [](const KaldorPreset& a, const KaldorPreset& b) { return a.name == b.name; });
    UserPreset user;
    user.name = "Mine";
    expectRoundTrip(user, [](const UserPreset& a, const UserPreset& b) { return a.name == b.name; });
    RemoteInputSettings remote{200};
    expectRoundTrip(remote, [](const RemoteInputSettings& a, const RemoteInputSettings& b) { return a.inputPriority == b.inputPriority; });
    // The action of -1 has to come back negative, so it must stay a signed number in both
    // directions.
    EmergencyCue emergency{3, -1, 255, 20, 60};
    expectRoundTrip(emergency, [](const EmergencyCue& a, const EmergencyCue& b) { return json(a) == json(b); });
}
