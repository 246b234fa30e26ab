// The RDM section of a device snapshot: records filled by hand for the edge cases, and one record filled
// the way the server fills it (the device side answers, the answer is dispatched into the remote record).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "catalogue/RdmDataExtraction.h"
#include "catalogue/UIDeviceFactory.h"
#include "devicemodel/NameTables.h"
#include "devicemodel/UnifiedDevice.h"
#include "rdm/RdmDeviceDescriptionHandlers.h"
#include "rdm/RdmDmxSetupHandlers.h"
#include "rdm/RdmNetworkInterfaceHandlers.h"
#include "rdm/RdmSensorHandlers.h"
#include "rdm/RdmTestSupport.h"
#include "support/Peers.h"

using namespace rdm_test;
using org::openapitools::server::model::NodeType;
using org::openapitools::server::model::Sensor;

namespace {

// A sensor with definition and value both marked valid. Raw numbers are integers that the prefix
// scales: with prefix 1 (tenths) the recorded 7 reads 0.7 and the highest 25 reads 2.5. Tests for
// a missing value clear valueValid afterwards.
SensorDefinition sensorDefinition(uint8_t prefix, int16_t present, int16_t normalMin, int16_t normalMax,
                                  uint8_t recordedSupport = 0) {
    SensorDefinition s;
    s.type = 1;  // voltage
    s.unit = 2;  // volts DC
    s.prefix = prefix;
    s.rangeMin = -2000;
    s.rangeMax = 2000;
    s.normalMin = normalMin;
    s.normalMax = normalMax;
    s.recordedValueSupport = recordedSupport;
    s.presentValue = present;
    s.lowestValue = -5;
    s.highestValue = 25;
    s.recordedValue = 7;
    s.definitionValid = s.valueValid = true;
    return s;
}

// The address is a plain number with the first octet on top, so 0x0A000001 is 10.0.0.1. A dhcp
// value of 1 means on, 0 off and 2 unknown.
E137_2::Interface networkInterface(uint32_t id, uint32_t address, uint8_t dhcp = 0, uint8_t zeroconf = 0) {
    E137_2::Interface i;
    i.id = id;
    i.hardwareType = 1;
    // snprintf cuts the text to the array and always terminates it, so even a ten-digit id cannot
    // write past the label.
    std::snprintf(i.label.data(), i.label.size(), "if%u", id);
    // Only the low byte of the id goes into the MAC, enough to tell the interfaces of these tests
    // apart.
    i.macAddress = {0x02, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(id)};
    i.dhcp = dhcp;
    i.zeroconf = zeroconf;
    i.prefixLength = 24;
    i.address = address;
    // The router is host 1 of the same /24 network: 0xC0A80003 gives 0xC0A80001, which is
    // 192.168.0.1.
    i.defaultRoute = (address & 0xFFFFFF00u) | 1u;
    return i;
}

// The sensor list must be set before the call. The result refers into data, so data has to outlive
// it; callers therefore keep the snapshot in a named variable. A missing id throws, because there
// is nothing to return a reference to.
const Sensor& sensorById(const ProtocolData& data, int id) {
    for (const Sensor& s : *data.sensors)
        if (s.getId() == id)
            return s;
    throw std::runtime_error("no sensor " + std::to_string(id));
}

// Runs a shell command and returns what it printed. A pipe that cannot be opened gives the same
// empty text as a command that prints nothing, and the exit status is not reported.
std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char chunk[4096];
    size_t n;
    // The output may be longer than one chunk and carries no terminator, so exactly the n bytes
    // read are appended until fread returns 0.
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, n);
    pclose(pipe);
    return output;
}

}  // namespace

TEST(RdmDataExtraction, DeviceWithoutRdmRecordGivesAnEmptySection) {
    UnifiedDevice device;
    const ProtocolData data = extractRdmData(device);
    EXPECT_FALSE(data.rdmUid);
    EXPECT_FALSE(data.manufacturerLabel);
    EXPECT_FALSE(data.lampState);
    EXPECT_FALSE(data.productDetails);
    EXPECT_FALSE(data.nodeType);
    // The list of sampled sensors is a plain vector, so here "nothing" means empty and not unset.
    EXPECT_TRUE(data.sampledSensorIds.empty());
}

TEST(RdmDataExtraction, IdentityLabelsAndCounters) {
    RdmDevice r(RdmUid(0x7FF7, 0x10));
    r.deviceLabel = makeRdmLabel("Spot \x01tail");  // cut at the control character
    r.softwareVersionLabel = makeRdmLabel("");
    r.deviceModelDescription = makeRdmLabel("Caf\xC3\xA9 \xFF rest");  // cut at the invalid byte
    r.bootSoftwareVersionLabel = makeRdmLabel("boot 2   ");
    r.productDetailIds = {0x0401};
    // The second code has a byte that is not ASCII. It turns into an empty text but keeps its
    // place, so the list stays as long as the device's own.
    r.languageCapabilities = {{'e', 'n'}, {'\xFF', 'x'}};
    r.lampState = 2;
    r.lampHours = 9;
    // The flag tells whether the device also has an Art-Net section. With false, the RDM section
    // has to name the node type itself.
    const ProtocolData d = extractRdmData(r, false);
    // Manufacturer and device part are written in lower-case hex without leading zeros, so 0x10
    // reads "10".
    EXPECT_EQ(d.rdmUid, "7ff7:10");
    EXPECT_EQ(d.rdmDeviceLabel, "Spot");
    // The record was given no manufacturer label, yet the snapshot carries one.
    EXPECT_TRUE(d.manufacturerLabel.has_value());
    EXPECT_EQ(d.softwareLabel, "");  // always set, may be empty
    EXPECT_EQ(d.modelDescription, "Caf\xC3\xA9");
    EXPECT_EQ(d.bootSoftwareVersion, "boot 2");
    EXPECT_FALSE(d.identifying);  // never false
    EXPECT_EQ(d.productDetails->size(), 1u);
    // A language code that is not text never reaches the device JSON.
    EXPECT_EQ(d.availableLanguages, (std::vector<std::string>{"en", ""}));
    // Hours that were never set stay unset, while the untouched lamp-on mode below comes out as 0.
    EXPECT_FALSE(d.deviceHours);
    EXPECT_EQ(d.lampHours, 9u);
    EXPECT_EQ(d.lampState, 2);
    EXPECT_EQ(d.lampOnMode, 0);
    EXPECT_EQ(d.nodeType->getValue(), NodeType::eNodeType::FIXTURE);
    EXPECT_FALSE(extractRdmData(r, true).nodeType);  // the Art-Net section gives it

    r.identify = 1;
    EXPECT_EQ(extractRdmData(r, false).identifying, true);
}

TEST(RdmDataExtraction, StartAddressAndModelIdRanges) {
    struct Case {
        uint16_t address;
        std::optional<uint16_t> dmxAddress;
        uint16_t model;
        std::optional<std::string> modelId;
    };
    // A DMX start address is valid from 1 to 512, so the cases sit on both sides of each limit.
    // Model 0 means no model, and other models are written as decimal text: 0x1234 reads "4660".
    const Case cases[] = {{0, std::nullopt, 0, std::nullopt},
                          {1, 1, 4660, "4660"},
                          {512, 512, 1, "1"},
                          {513, std::nullopt, 65535, "65535"}};
    for (const Case& c : cases) {
        RdmDevice r;
        r.dmxStartAddress = c.address;
        r.deviceModelId = c.model;
        const ProtocolData d = extractRdmData(r, false);
        EXPECT_EQ(d.dmxAddress, c.dmxAddress) << c.address;
        EXPECT_EQ(d.modelId, c.modelId) << c.model;
    }
}

TEST(RdmDataExtraction, CurrentPersonality) {
    struct Case {
        uint8_t current;
        uint8_t count;
        std::optional<std::string> label;
    };
    // The current personality counts from 1 and the table from 0, so 1 reads entry 0, "Basic". 0
    // and 3 lie outside the count of 2 and give no label. 2 is in range but was never described,
    // so its label is set and empty. Index and count are passed on as the device gave them, even
    // when they do not fit together.
    const Case cases[] = {{0, 2, std::nullopt}, {3, 2, std::nullopt}, {1, 2, "Basic"}, {2, 2, ""}};
    for (const Case& c : cases) {
        RdmDevice r;
        r.personalityCount = c.count;
        r.currentPersonality = c.current;
        r.personalities.getOrInsert(0) = PersonalityDetails{makeRdmLabel("Basic"), 4};
        const ProtocolData d = extractRdmData(r, false);
        EXPECT_EQ(d.dmxPersonalityIndex, c.current);
        EXPECT_EQ(d.dmxPersonalityLabel, c.label) << int(c.current);
        EXPECT_EQ(d.dmxPersonalityCount, c.count);
    }
}

TEST(RdmDataExtraction, SlotsStopAtTheTable) {
    RdmDevice r;
    // Only 46 slots are stored while the device claims 60 below. The snapshot must stop at the
    // shorter of the two, or it would read past the table.
    r.slots.resize(46);
    // Only slot 0 gets a label. An empty label leaves the REST description unset, which slot 1
    // shows.
    for (uint16_t i = 0; i < 46; ++i)
        r.slots[i] = SlotDetails{i, 0, uint16_t(0x100 + i), makeRdmLabel(i == 0 ? "Dimmer" : ""), uint8_t(i)};
    r.slotCount = 60;
    ProtocolData d = extractRdmData(r, false);
    ASSERT_TRUE(d.slots);
    ASSERT_EQ(d.slots->size(), 46u);
    EXPECT_EQ(d.slots->front().getDescription(), "Dimmer");
    EXPECT_FALSE(d.slots->at(1).descriptionIsSet());
    EXPECT_EQ(d.slots->back().getSlotOffset(), 45);

    // The count decides as well: with 0 the section is left out, although the table still holds 46
    // entries.
    r.slotCount = 0;
    EXPECT_FALSE(extractRdmData(r, false).slots);
}

TEST(RdmDataExtraction, SensorScaleAndStatus) {
    struct Case {
        uint8_t prefix;
        int16_t present;
        int16_t normalMin;
        int16_t normalMax;
        double currentValue;
        double normalMaxValue;
        const char* status;
        const char* prefixLabel;
    };
    // The shown value is the raw one times the prefix factor: 15 with prefix 1 is 1.5, 2 with
    // prefix 19 is 2000. The status is normal from the lower to the upper limit inclusive, so 1000
    // against 1000 is normal while 1234 and -1 are warnings. Codes without a meaning, 11 and 200
    // here, count as factor 1.
    const Case cases[] = {
        {0, 42, 10, 60, 42.0, 60.0, "normal", "None"},
        {1, 15, 0, 100, 1.5, 10.0, "normal", "Deci"},
        // The rule holds over the example that claims otherwise: 1.234 lies above 1.000.
        {3, 1234, 0, 1000, 1.234, 1.0, "warning", "Milli"},
        {3, -1, 0, 1000, -0.001, 1.0, "warning", "Milli"},
        {3, 1000, 0, 1000, 1.0, 1.0, "normal", "Milli"},
        {4, 500, 0, 1000, 0.0005, 0.001, "normal", "Micro"},
        {19, 2, 0, 1, 2000.0, 1000.0, "warning", "Kilo"},
        {11, 7, 0, 10, 7.0, 10.0, "normal", "Unknown"},
        {200, 7, 0, 10, 7.0, 10.0, "normal", "Unknown"},
    };
    for (const Case& c : cases) {
        RdmDevice r;
        r.sensors.insert(0, sensorDefinition(c.prefix, c.present, c.normalMin, c.normalMax));
        const ProtocolData d = extractRdmData(r, false);
        const Sensor& s = sensorById(d, 0);
        EXPECT_DOUBLE_EQ(s.getCurrentValue(), c.currentValue) << int(c.prefix) << " " << c.present;
        EXPECT_DOUBLE_EQ(s.getNormalMax(), c.normalMaxValue) << int(c.prefix);
        // The raw value goes out unscaled next to the scaled one.
        EXPECT_EQ(s.getRawCurrentValue(), c.present);
        EXPECT_EQ(s.getStatus(), c.status) << int(c.prefix) << " " << c.present;
        EXPECT_EQ(s.getPrefixLabel(), c.prefixLabel);
    }
}

TEST(RdmDataExtraction, SensorRecordedValuesFollowTheSupportBits) {
    struct Case {
        uint8_t support;
        bool recorded;
        bool range;
    };
    // Bit 0 of the support byte stands for the recorded value, bit 1 for the lowest and highest
    // pair. The record holds numbers for all three in each case, so only the bits decide what is
    // shown.
    for (const Case& c : {Case{0, false, false}, Case{1, true, false}, Case{2, false, true}, Case{3, true, true}}) {
        RdmDevice r;
        // Stored under 4 so that the id in the snapshot is seen to come from the table's key and
        // not from the position in the list.
        r.sensors.insert(4, sensorDefinition(1, 10, 0, 100, c.support));
        const ProtocolData d = extractRdmData(r, false);
        const Sensor& s = sensorById(d, 4);
        EXPECT_EQ(s.recordedValueIsSet(), c.recorded);
        EXPECT_EQ(s.lowestDetectedValueIsSet(), c.range);
        EXPECT_EQ(s.highestDetectedValueIsSet(), c.range);
        EXPECT_EQ(s.isSupportsRecordedValue(), c.recorded);
        EXPECT_EQ(s.isSupportsDetectedRange(), c.range);
        if (c.recorded) {
            // Recorded values are scaled like the present one: raw 7 in tenths.
            EXPECT_DOUBLE_EQ(s.getRecordedValue(), 0.7);
        }
        if (c.range) {
            EXPECT_DOUBLE_EQ(s.getHighestDetectedValue(), 2.5);
        }
    }
}

// A sensor whose value has not arrived is no reading: marked "unread", the required value fields 0, the
// detected and recorded values left out; its first value makes it a reading judged against the range.
TEST(RdmDataExtraction, ASensorWithoutItsValueIsUnreadNotAMeasuredZero) {
    struct Case {
        bool valueValid;
        int16_t present;
        const char* status;
        double currentValue;
        bool detailsSet;
    };
    // Prefix 1 scales by a tenth, so the normal range of -100 to 400 is -10.0 to 40.0. 224 reads
    // 22.4 and is normal; 900 reads 90.0 and is a warning.
    const Case cases[] = {
        {false, 0, "unread", 0.0, false},     // 0 lies in the normal range, yet it was never measured
        {false, 224, "unread", 0.0, false},   // a value left in the record is not shown before it is valid
        {true, 0, "normal", 0.0, true},
        {true, 224, "normal", 22.4, true},
        {true, 900, "warning", 90.0, true},
    };
    for (const Case& c : cases) {
        RdmDevice r;
        // Support 3 asks for recorded value and range together, so when they are missing the cause
        // can only be the unread value.
        SensorDefinition definition = sensorDefinition(1, c.present, -100, 400, 3);
        definition.valueValid = c.valueValid;
        r.sensors.insert(0, definition);
        const ProtocolData d = extractRdmData(r, false);
        const Sensor& s = sensorById(d, 0);
        EXPECT_EQ(s.getStatus(), c.status) << c.valueValid << " " << c.present;
        EXPECT_DOUBLE_EQ(s.getCurrentValue(), c.currentValue);
        // The raw field must be 0 too, or the stale 224 would reach the client beside the status
        // "unread".
        EXPECT_EQ(s.getRawCurrentValue(), c.valueValid ? c.present : 0);
        EXPECT_EQ(s.recordedValueIsSet(), c.detailsSet);
        EXPECT_EQ(s.lowestDetectedValueIsSet(), c.detailsSet);
        EXPECT_TRUE(s.isSupportsRecordedValue()) << "the definition's support bits stay";
        // The range comes from the definition, which is valid in each case, so it is shown even
        // while the value is missing.
        EXPECT_DOUBLE_EQ(s.getNormalMax(), 40.0);
        // The required members are written either way.
        nlohmann::json j;
        // The getters alone do not show what is sent, so the serialised object is checked for its
        // keys as well.
        to_json(j, s);
        for (const char* key : {"currentValue", "rawCurrentValue", "status", "supportsRecordedValue"})
            EXPECT_TRUE(j.contains(key)) << key;
        // Unread sensors are not sampled into the history.
        EXPECT_EQ(d.sampledSensorIds.size(), c.valueValid ? 1u : 0u);
    }
}

TEST(RdmDataExtraction, SensorLabels) {
    struct Case {
        uint8_t code;
        const char* typeLabel;
        const char* unitLabel;
        const char* displayUnit;
    };
    // One code is looked up in two separate tables, so 0x01 is Voltage as a type and Celsius as a
    // unit. The type table has a few codes more: 0x1D to 0x20 and 0x7F have a type but no unit
    // here. 0x85 lies in the manufacturer range in both. The degree sign and the C are two
    // literals, because a hex escape would otherwise take the C as a further digit.
    const Case cases[] = {
        {0x00, "Temperature", "None", ""},
        {0x01, "Voltage", "Celsius", "\xC2\xB0" "C"},
        {0x09, "Volume", "Ohm", "ohm"},
        {0x1C, "Contacts", "Byte", "B"},
        {0x1D, "Memory", "Unknown", ""},
        {0x20, "Counter", "Unknown", ""},
        {0x21, "Unknown", "Unknown", ""},
        {0x7F, "Other", "Unknown", ""},
        {0x85, "Manufacturer-specific", "Manufacturer-specific", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rdm::sensorTypeLabel(c.code), c.typeLabel) << int(c.code);
        EXPECT_EQ(rdm::sensorUnitLabel(c.code), c.unitLabel) << int(c.code);
        EXPECT_EQ(rdm::sensorDisplayUnit(c.code), c.displayUnit) << int(c.code);
    }
}

// The scale of every prefix code agrees with Wireshark's RDM dissector ("milli (x10^-3)").
TEST(RdmDataExtraction, PrefixScaleMatchesTshark) {
    // The command prints the path of tshark, or nothing when it is not installed, in which case
    // there is no outside table to compare with.
    if (run("command -v tshark").empty()) KORV_NEEDS_PEER("tshark is not installed: cannot check the sensor prefix table against Wireshark");
    std::map<int, int> exponents;
    // Error output is thrown away, so warnings of the tool cannot mix with the table lines.
    std::istringstream lines(run("tshark -G values 2>/dev/null"));
    for (std::string line; std::getline(lines, line);) {
        // V <tab> rdm.pd.sensor_prefix <tab> code <tab> name (x10^e) | NONE (x1)
        if (line.rfind("V\trdm.pd.sensor_prefix\t", 0) != 0)
            continue;
        // 23 is the length of the matched line start, tabs included, so the stream begins at the
        // code.
        std::istringstream fields(line.substr(23));
        int code = 0;
        fields >> code;
        const auto caret = line.find("x10^");
        // Four characters skip "x10^", and stoi stops at the closing bracket, so "x10^-3)" gives
        // -3. A line without a power, such as NONE, gets exponent 0 and thus factor 1.
        exponents[code] = caret == std::string::npos ? 0 : std::stoi(line.substr(caret + 4));
    }
    // If the output could not be read as expected, the test ends here with a plain reason and not
    // with a mismatch for each missing prefix.
    ASSERT_GE(exponents.size(), 21u) << "tshark lists no sensor prefixes";
    // Walks the whole byte range, so codes absent from the outside table are checked too; they
    // must leave the value unscaled.
    for (int code = 0; code < 256; ++code) {
        const auto it = exponents.find(code);
        const double expected = it == exponents.end() ? 1.0 : std::pow(10.0, it->second);
        EXPECT_DOUBLE_EQ(rdm::sensorPrefixFactor(static_cast<uint8_t>(code)), expected) << code;
    }
}

TEST(RdmDataExtraction, NetworkInterfaces) {
    RdmDevice r;
    // Inserted with the higher id first. The snapshot lists interfaces by rising id, and the
    // lowest becomes the primary one that supplies the device's own address fields.
    r.interfaces.insert(3, networkInterface(3, 0xC0A80003, 1));
    r.interfaces.insert(1, networkInterface(1, 0x0A000001, 2, 1));
    ProtocolData d = extractRdmData(r, false);
    ASSERT_TRUE(d.networkInterfaces);
    ASSERT_EQ(d.networkInterfaces->size(), 2u);
    EXPECT_EQ(d.networkInterfaces->at(0).getInterfaceId(), 1);
    EXPECT_EQ(d.networkInterfaces->at(1).getInterfaceId(), 3);
    // The DHCP status is 2, unknown, so the active zeroconf decides. Interface 3 reports DHCP as
    // on.
    EXPECT_EQ(d.networkInterfaces->at(0).getIpConfig(), "zeroconf");
    EXPECT_EQ(d.networkInterfaces->at(1).getIpConfig(), "dhcp");
    EXPECT_EQ(d.primaryInterfaceId, 1u);
    EXPECT_EQ(d.ipAddress, "10.0.0.1");
    // The mask is worked out from the prefix length: 24 leading one bits are 255.255.255.0.
    EXPECT_EQ(d.subnetMask, "255.255.255.0");
    EXPECT_EQ(d.defaultGateway, "10.0.0.1");
    EXPECT_EQ(d.macAddress, "02:00:00:00:00:01");
    EXPECT_EQ(d.ipConfig, "zeroconf");

    // DHCP status unknown and zeroconf off: no mode; an all-zero address shows on the interface only.
    RdmDevice z;
    E137_2::Interface bare = networkInterface(5, 0, 2, 0);
    bare.macAddress = {};
    bare.prefixLength = 0;
    bare.defaultRoute = 0;
    z.interfaces.insert(5, bare);
    d = extractRdmData(z, false);
    EXPECT_EQ(d.networkInterfaces->at(0).getIpConfig(), "");
    EXPECT_EQ(d.networkInterfaces->at(0).getMacAddress(), "00:00:00:00:00:00");
    EXPECT_FALSE(d.networkInterfaces->at(0).ipAddressIsSet());
    EXPECT_FALSE(d.macAddress);
    EXPECT_FALSE(d.ipConfig);
    EXPECT_FALSE(d.ipAddress);
    EXPECT_FALSE(d.subnetMask);
    // Having no address does not cost the interface its role as primary.
    EXPECT_EQ(d.primaryInterfaceId, 5u);

    // An id beyond the client's 32-bit integer is not cut down to another interface's id.
    RdmDevice big;
    // 0x80000001 is 2147483649, two above the largest signed 32-bit integer. Such an interface is
    // left out of the list and is not named as primary, yet its address still serves as the
    // device's address.
    big.interfaces.insert(0x80000001u, networkInterface(0x80000001u, 0x0A000009));
    d = extractRdmData(big, false);
    EXPECT_FALSE(d.primaryInterfaceId);
    EXPECT_TRUE(d.networkInterfaces->empty());
    EXPECT_EQ(d.ipAddress, "10.0.0.9");
    RdmDevice edge;
    edge.interfaces.insert(2147483647u, networkInterface(2147483647u, 0x0A000009));
    // 2147483647 is the largest id that fits and must still pass.
    EXPECT_EQ(extractRdmData(edge, false).primaryInterfaceId, 2147483647u);
}

// A record filled over RDM: sensors with five prefixes, three personalities of which only number 2 is
// described, two interfaces with ids 3 and 1.
TEST(RdmDataExtraction, RecordFilledThroughTheResponderLoop) {
    // Two full stacks face each other: one plays the device and answers from its local record, the
    // other plays the server and builds up a remote record from those answers. The snapshot is
    // taken from the remote record alone, so a field appears only if its request, reply and
    // dispatch all worked.
    Stack device{kDeviceUid};
    Stack server{kControllerUid};
    RdmDevice& local = device.store.getLocalDevice();
    local.deviceModelId = 4660;
    local.deviceLabel = makeRdmLabel("Wash 7");
    local.dmxStartAddress = 17;
    local.personalityCount = 3;
    local.currentPersonality = 2;
    // Index 1 holds personality 2. Personalities 1 and 3 are counted but have no details.
    local.personalities.getOrInsert(1) = PersonalityDetails{makeRdmLabel("Extended"), 12};
    local.dmxFootprint = 12;
    const uint8_t prefixes[] = {0, 1, 3, 4, 19};
    // The sensors share raw value 1234 and range 0 to 1000, so any difference between them in the
    // snapshot comes from the prefix.
    for (uint8_t n = 0; n < 5; ++n)
        local.sensors.insert(n, sensorDefinition(prefixes[n], 1234, 0, 1000, 3));
    // The count is set by hand and has to agree with the five sensors inserted above.
    local.sensorCount = 5;
    local.interfaces.insert(3, networkInterface(3, 0xC0A80003, 1));
    local.interfaces.insert(1, networkInterface(1, 0x0A000017, 0));

    std::array<uint8_t, rdm::kMaxMessageSize> b{};
    // Refers to the server's live store, so a request built later sees what earlier answers
    // changed.
    const RdmDeviceInfoManager& s = server.store;
    // One round trip: the device answers, the reply must be an ACK, and its bytes go to the server
    // as if received over Art-Net. The lambda returns nothing because the ASSERT macros leave the
    // function by a bare return; a failure ends this exchange but not the test around it. The
    // requests share the buffer b, so each is used up before the next is built.
    auto exchange = [&](std::span<const uint8_t> request) {
        ASSERT_FALSE(request.empty());
        ReplyBuffer reply;
        ASSERT_TRUE(device.answer(request, reply));
        ASSERT_TRUE(reply.isAck()) << reply.nackReason();
        // The server's dispatcher also wants room for a response, which this test does not look
        // at.
        ReplyBuffer none;
        server.manager.receivedMessage(reply.replyBytes(), none.response, RdmTransport::ArtNet);
    };
    exchange(RdmDeviceInfoHandler::buildRequest(kDeviceUid, s, b, 1));
    exchange(server.manager.buildGetDeviceLabelRequest(kDeviceUid, b));
    // All three are asked for and acknowledged, yet only number 2 has details to show, so the list
    // below has one entry.
    for (uint8_t p = 1; p <= 3; ++p)
        exchange(RdmDmxPersonalityDescriptionHandler::buildGetRequest(kDeviceUid, s, b, p, 2));
    for (uint8_t n = 0; n < 5; ++n) {
        // The definition brings name, range and prefix, the next request the value. Without the
        // second the sensor would stay "unread".
        exchange(RdmSensorDefinitionHandler::buildGetRequest(kDeviceUid, s, b, n, 3));
        exchange(RdmSensorValueHandler::buildGetRequest(kDeviceUid, s, b, n, 4));
    }
    exchange(RdmListInterfacesHandler::buildGetRequest(kDeviceUid, s, b, 0, 5));
    // Listing the interfaces gives only their ids and hardware types; label, MAC and address take
    // one request each per interface.
    for (uint32_t id : {1u, 3u}) {
        exchange(RdmInterfaceLabelHandler::buildGetRequest(kDeviceUid, s, b, id, 6));
        exchange(RdmInterfaceHardwareAddressHandler::buildGetRequest(kDeviceUid, s, b, id, 7));
        exchange(RdmIpv4CurrentAddressHandler::buildGetRequest(kDeviceUid, s, b, id, 8));
    }
    const RdmDevice* remote = server.store.getRemoteDevice(kDeviceUid);
    ASSERT_NE(remote, nullptr);

    const ProtocolData d = extractRdmData(*remote, false);
    EXPECT_EQ(d.rdmUid, "1234:ab");
    EXPECT_EQ(d.rdmDeviceLabel, "Wash 7");
    EXPECT_EQ(d.modelId, "4660");
    EXPECT_EQ(d.dmxAddress, 17);
    EXPECT_EQ(d.dmxPersonalityIndex, 2);
    EXPECT_EQ(d.dmxPersonalityLabel, "Extended");
    ASSERT_TRUE(d.dmxPersonalities);
    // The entry keeps its own number 2, although it stands first in the list.
    ASSERT_EQ(d.dmxPersonalities->size(), 1u);
    EXPECT_EQ(d.dmxPersonalities->front().getIndex(), 2);
    EXPECT_EQ(d.dmxPersonalities->front().getDmxFootprint(), 12);

    ASSERT_TRUE(d.sensors);
    ASSERT_EQ(d.sensors->size(), 5u);
    // 1234 times 1, 0.1, 0.001, 0.000001 and 1000, for the prefixes 0, 1, 3, 4 and 19.
    const double expected[] = {1234.0, 123.4, 1.234, 0.001234, 1234000.0};
    for (int n = 0; n < 5; ++n) {
        EXPECT_EQ(d.sensors->at(n).getId(), n);
        EXPECT_DOUBLE_EQ(d.sensors->at(n).getCurrentValue(), expected[n]) << n;
        EXPECT_EQ(d.sensors->at(n).getStatus(), "warning");  // 1234 > 1000 whatever the prefix
    }
    EXPECT_EQ(d.sampledSensorIds, (std::vector<int>{0, 1, 2, 3, 4}));

    ASSERT_TRUE(d.networkInterfaces);
    ASSERT_EQ(d.networkInterfaces->size(), 2u);
    EXPECT_EQ(d.networkInterfaces->at(0).getInterfaceId(), 1);
    EXPECT_EQ(d.networkInterfaces->at(0).getLabel(), "if1");
    EXPECT_EQ(d.primaryInterfaceId, 1u);
    // 0x0A000017 ends in 0x17, which is 23.
    EXPECT_EQ(d.ipAddress, "10.0.0.23");
    EXPECT_EQ(d.subnetMask, "255.255.255.0");
    EXPECT_EQ(d.macAddress, "02:00:00:00:00:01");
    // Interface 1 has both DHCP and zeroconf off, which reads as a static address.
    EXPECT_EQ(d.ipConfig, "static");
}

TEST(RdmDataExtraction, LanguageAndProductDetailLabels) {
    EXPECT_EQ(UIDeviceFactory::buildLanguageCapabilitiesLabels({{'d', 'e'}, {'e', 'n'}}),
              (std::vector<std::string>{"de", "en"}));
    // 0xFFFF has no entry in the name table and gets a fixed text, so the list stays as long as
    // the input. The known id is compared with the table itself, not with a copy of its text.
    const auto details = UIDeviceFactory::buildProductDetailsLabels({0x0401, 0xFFFF});
    ASSERT_EQ(details.size(), 2u);
    EXPECT_EQ(details[0], rdm::getRdmProductDetailName(0x0401));
    EXPECT_EQ(details[1], "Unknown Product Detail");
}
