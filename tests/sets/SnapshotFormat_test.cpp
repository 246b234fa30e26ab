/*
 * Checks the helpers that bring snapshot data into one comparable form: universe keys, device
 * configurations, the flat field map made from them, and the order of topology entries. A
 * configuration is first reduced by comparableConfiguration, using the entry's display to decide
 * which network fields count, and then flattened into dotted paths. Two variants that use up their
 * argument have to give the same fields as the copying one. Most tests are tables of raw input and
 * exact output, so a changed rule shows up as a changed row.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sets/SnapshotFields.h"
#include "sets/SortedTopology.h"
#include "sets/UniverseKeys.h"

namespace {

using nlohmann::json;
using namespace ks::sets;

// The base is taken by value, so the caller's json stays as it is; members that exist in both take
// the new value.
json withMembers(json base, const json& members) {
    base.update(members);
    return base;
}

TEST(SetUniverseKeys, NormaliseCollapseDropAndOrder) {
    // The first two entries are the same key once normalised and collapse into one. An empty or
    // absent protocol, a negative id and a bare number are dropped without an error, while id 0 is
    // a valid universe and stays.
    const json keys = normalizedUniverseKeys(json::parse(R"([
        {"protocol": "art-net", "universeId": 1}, {"protocol": "ARTNET", "universeId": 1},
        {"protocol": "sACN", "universeId": 0}, {"protocol": "", "universeId": 2}, {"universeId": 3},
        {"protocol": "sacn_e131", "universeId": -1}, 7])"));
    EXPECT_EQ(keys, json::parse(R"([{"protocol":"ARTNET","universeId":1},{"protocol":"SACN","universeId":0}])"));
    EXPECT_EQ(normalizedUniverseKeys(json::object()), json::array());
    // An absent id reads as -1, so the text form still works for an incomplete key.
    EXPECT_EQ(universeKeyString(json{{"protocol", "Art-Net"}}), "ARTNET:-1");
    EXPECT_EQ(universeKeyString(makeUniverseKey("sacn_e131", 4)), "SACN:4");

    const UniverseScope scope = {"ARTNET:1"};
    // An empty scope means no restriction and accepts even a device without universes. With a
    // scope set, an empty list no longer passes, and one matching key is enough.
    EXPECT_TRUE(intersectsScope(json::array(), {}));
    EXPECT_FALSE(intersectsScope(json::array(), scope));
    EXPECT_FALSE(intersectsScope(json("ARTNET:1"), scope));
    EXPECT_TRUE(intersectsScope(json::array({makeUniverseKey("sacn", 0), makeUniverseKey("art-net", 1)}), scope));
}

TEST(SetUniverseKeys, WronglyTypedOrOutOfRangeIdsAreRefused) {
    // A negative id is dropped, but an id of the wrong type throws: text gives the library's
    // type_error, and a fraction gives invalid_argument.
    EXPECT_THROW(normalizedUniverseKeys(json::parse(R"([{"protocol": "ARTNET", "universeId": "1"}])")),
                 json::type_error);
    EXPECT_THROW(normalizedUniverseKeys(json::parse(R"([{"protocol": "ARTNET", "universeId": 1.5}])")),
                 std::invalid_argument);
    // This is the largest unsigned 64-bit value; a plain conversion to a signed one would turn it
    // into -1, so it has to be refused. A whole number written as 2.0 is accepted below.
    EXPECT_THROW(normalizedUniverseKeys(json::parse(R"([{"protocol": "ARTNET", "universeId": 18446744073709551615}])")),
                 std::invalid_argument);
    EXPECT_EQ(normalizedUniverseKeys(json::parse(R"([{"protocol": "ARTNET", "universeId": 2.0}])"))[0]["universeId"], 2);
}

TEST(SetComparableConfiguration, PersonalityPortsAndNetworkFields) {
    struct Case {
        const char* name;
        json configuration;
        json display;
        json expected;
    };
    const json staticAddress = {{"ipConfig", "static"}, {"ipAddress", "10.0.0.2"}, {"subnetMask", "255.0.0.0"},
                                {"defaultGateway", "10.0.0.1"}};
    // Personality indexes count from 1, so 0 and text are left out. Address fields count only for
    // a static address that is the device's own: dhcp keeps just the mode, and RDM alone, a
    // borrowed network or a gateway's own section remove them all.
    const Case cases[] = {
        {"personality 0", {{"dmxPersonalityIndex", 0}}, json::object(), json::object()},
        {"personality text", {{"dmxPersonalityIndex", "2"}}, json::object(), json::object()},
        {"personality 1", {{"dmxPersonalityIndex", 1}}, json::object(), {{"dmxPersonalityIndex", 1}}},
        {"static keeps all four", staticAddress, json::object(), staticAddress},
        {"dhcp keeps ipConfig", withMembers(staticAddress, {{"ipConfig", "dhcp"}}), json::object(), {{"ipConfig", "dhcp"}}},
        {"rdm only keeps none", staticAddress, {{"protocols", {{{"protocol", "rdm"}}}}}, json::object()},
        {"rdm and art-net keeps all", staticAddress,
         {{"protocols", {{{"protocol", "RDM"}}, {{"protocol", "ARTNET"}}}}}, staticAddress},
        {"borrowed network keeps none", staticAddress, {{"borrowsParentNetwork", true}}, json::object()},
        {"gateway keeps its own", withMembers(staticAddress, {{"kaldor", {{"ipConfig", {{"mode", "dhcp"}}}}}}),
         json::object(), {{"kaldor", {{"ipConfig", {{"mode", "dhcp"}}}}}}},
        {"not an object", json::array({1}), json::object(), json::object()},
        {"ports not a list", {{"ports", 5}}, json::object(), {{"ports", json::object()}}},
    };
    for (const Case& c : cases) {
        const json once = comparableConfiguration(c.configuration, c.display);
        EXPECT_EQ(once, c.expected) << c.name;
        // Reducing twice must change nothing, since a built snapshot already holds reduced
        // configurations and they may pass through here again.
        EXPECT_EQ(comparableConfiguration(once, c.display), once) << c.name << " (again)";
    }
}

TEST(SetComparableConfiguration, SanitisedPorts) {
    // Port 2 loses just target and total. Port 3 has universe -1 and port 4 an unknown protocol,
    // so both become unconfigured; port 3 also loses its name but keeps its direction. The RDM
    // port, the one without an index and the text are dropped.
    const json ports = json::parse(R"([
        {"index": 2, "protocol": "Art-Net", "universe": 5, "portName": "A", "isOutput": true, "target": "x", "total": 4},
        {"index": 3, "protocol": "Art-Net", "universe": -1, "portName": "B", "isOutput": true},
        {"index": 4, "protocol": "unknown", "universe": 1},
        {"index": 5, "protocol": "rdm", "universe": 1},
        {"protocol": "sACN", "universe": 1},
        "text"])");
    const json result = comparableConfiguration({{"ports", ports}}, json::object());
    EXPECT_EQ(result["ports"], json::parse(R"({
        "2": {"index": 2, "protocol": "Art-Net", "universe": 5, "portName": "A", "isOutput": true},
        "3": {"index": 3, "configured": false, "isOutput": true},
        "4": {"index": 4, "configured": false}})"));
    // An object of ports is taken value by value.
    EXPECT_EQ(comparableConfiguration(result, json::object()), result);
}

TEST(SetFieldPaths, OnePortIsOneFieldAndGatewayValuesAreLeaves) {
    // Objects are followed down to their values, lists are kept whole, and an empty text or empty
    // object gives no field. A port is the exception: it stays one field, so its members are
    // compared together.
    const json configuration = json::parse(R"({
        "deviceName": "", "ports": {"1": {"index": 1, "configured": false}},
        "kaldor": {"settings": {"name": "Gate", "tags": ["a", "b"]}, "empty": {}}})");
    FieldMap fields;
    flattenFields(configuration, "", fields);
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields.at("ports.1"), configuration["ports"]["1"]);
    EXPECT_EQ(fields.at("kaldor.settings.name"), "Gate");
    EXPECT_EQ(fields.at("kaldor.settings.tags"), json::array({"a", "b"}));

    // Personality 0 is invalid and the borrowed network removes both network fields, which leaves
    // the address alone.
    const json entry = {{"configuration", {{"dmxPersonalityIndex", 0}, {"dmxAddress", 7}, {"ipConfig", "dhcp"},
                                           {"ipAddress", "1.2.3.4"}}},
                        {"display", {{"borrowsParentNetwork", true}}}};
    const FieldMap device = comparableFields(entry);
    ASSERT_EQ(device.size(), 1u);
    EXPECT_EQ(device.at("dmxAddress"), 7);
    EXPECT_TRUE(comparableFields(json::object()).empty());
}

TEST(SetFieldPaths, UsedUpEntryGivesTheSameFields) {
    // Raw and already comparable ports, left-out network fields, gateway values, a configuration that is
    // no object.
    const json entries = json::parse(R"([
        {"configuration": {"dmxAddress": 7, "dmxPersonalityIndex": 0, "deviceName": "", "ports": [
            {"index": 2, "protocol": "artnet", "universe": 5, "portName": "A", "isOutput": true, "target": "x"},
            {"index": 3, "protocol": "", "isOutput": true, "portName": "B"},
            {"index": 4, "protocol": "rdm", "universe": 1}, {"protocol": "sACN", "universe": 1}, "text"]}},
        {"configuration": {"ipConfig": "dhcp", "ipAddress": "1.2.3.4", "ports": {
            "1": {"index": 1, "protocol": "Art-Net", "universe": 0, "isOutput": false}}},
         "display": {"protocols": [{"protocol": "Art-Net"}]}},
        {"configuration": {"ipAddress": "1.2.3.4", "kaldor": {"ipConfig": "static", "settings": {"name": "G"}}}},
        {"configuration": {"ipAddress": "1.2.3.4"}, "display": {"borrowsParentNetwork": true}},
        {"configuration": "text"}, {}])");
    for (const json& entry : entries) {
        // The function takes its values out of the entry, so it works on a copy and the original
        // remains for the comparison.
        json usedUp = entry;
        EXPECT_EQ(takeComparableFields(usedUp), comparableFields(entry)) << entry.dump();
        // The same entry with its configuration made comparable, as a built snapshot holds it.
        json comparable = entry;
        // The last entry has no configuration, and a const json must not be indexed with an absent
        // key. An absent display is passed on as null.
        if (entry.contains("configuration")) {
            comparable["configuration"] = comparableConfiguration(entry["configuration"], entry.value("display", json()));
        }
        EXPECT_EQ(takeFieldsOfComparable(comparable), comparableFields(entry)) << entry.dump();
    }
}

TEST(SetSortedTopology, OrderedByCompactText) {
    EXPECT_EQ(sortedTopology(nullptr), json::array());
    EXPECT_EQ(sortedTopology(json::object()), json::array());
    const json b = {{"sourceStableId", "b"}, {"portIndex", 0}};
    const json a = {{"sourceStableId", "a"}, {"portIndex", 1}};
    const json a0 = {{"portIndex", 0}, {"sourceStableId", "a"}};
    // Keys are written alphabetically, so portIndex is compared before sourceStableId: the texts
    // start with port 0 of "a", port 0 of "b", then port 1 of "a". The order in which members were
    // given plays no part.
    EXPECT_EQ(sortedTopology(json::array({b, a, a0})), json::array({a0, b, a}));
}

} // namespace
