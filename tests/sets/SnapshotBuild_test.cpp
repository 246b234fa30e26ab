/*
 * Feeds hand-made device lists, and one recorded list, to buildSnapshotOf and compares the JSON it
 * returns with exact expectations. The second argument carries the state of identification: a
 * flag, the session ids still identifying and the session ids whose model is not read yet. Devices
 * come in under session ids and port targets name those ids, while the snapshot is keyed by stable
 * ids, so the tests check the translation between the two as well as the values. The last test
 * alters one member of a small snapshot at a time to see which of them move snapshotFingerprint.
 */
#include "sets/SnapshotBuild.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "SetsTestSupport.h"
#include "mvr/SetExchangeService.h"
#include "rest/model/KaldorDmxPort.h"
#include "rest/model/KaldorInfo.h"

namespace {

using nlohmann::json;
using namespace setstest;
using ks::sets::buildSnapshotOf;

// Spelled "Art-Net" on purpose: a request goes through the same normalisation as a port's
// protocol, so it selects ARTNET universe 1. The outer array has to be explicit, and its single
// element is an object of two pairs.
const json kRequestArtNet1 = json::array({{{"protocol", "Art-Net"}, {"universeId", 1}}});

TEST(SetSnapshotBuild, NothingConnectedIsAnEmptyCompleteSnapshot) {
    // The whole snapshot is compared, so a member added to the format fails here until it is
    // listed. An empty list counts as complete, and devices has to be an empty object and topology
    // an empty array, not null.
    const auto build = buildSnapshotOf({}, {true, {}, {}}, json::array(), "2024-03-05T14:07:09Z");
    EXPECT_EQ(build.snapshot, json::parse(R"({"version":2,"capturedAt":"2024-03-05T14:07:09Z",
        "selectedUniverseKeys":[],"scopeExplicit":false,"devices":{},"topology":[],
        "capture":{"skippedDevices":[],"identifyingDevices":0}})"));
    EXPECT_EQ(build.completenessState, "complete");
}

TEST(SetSnapshotBuild, ConsolesSkipsAndIdentities) {
    // With no RDM uid the stable id comes from the MAC address, lower-cased and without its
    // colons: AA:BB:CC:00:11:22 becomes mac:aabbcc001122.
    UIDevice macOnly = device("m", NodeKind::NODE, "", "Switch 1");
    macOnly.setMacAddress("AA:BB:CC:00:11:22");
    // Both kinds of controller are left out without being listed as skipped, even the desk, which
    // has a uid. The unknown device reported nothing, so it is listed as skipped, but it does not
    // make the snapshot incomplete.
    const std::vector<UIDevice> devices = {
        device("c", NodeKind::CONTROLLER, "", "Console"),
        device("x", NodeKind::EXTERNAL_CONTROLLER, "1:2", "Desk"),
        device("u", NodeKind::UNKNOWN, "", ""),
        macOnly,
    };
    const auto complete = buildSnapshotOf(devices, {true, {}, {}}, json::array(), "t");
    EXPECT_EQ(complete.completenessState, "complete");
    EXPECT_EQ(complete.snapshot["capture"]["skippedDevices"],
              json::parse(R"([{"sessionDeviceId":"u","reason":"Reported no identity or configuration"}])"));
    // The lookup below runs on a const json, where operator[] cannot insert an absent key and the
    // key has to exist. The fatal size check stops the test before that when nothing was captured.
    ASSERT_EQ(complete.snapshot["devices"].size(), 1u);
    const json& entry = complete.snapshot["devices"]["mac:aabbcc001122"];
    EXPECT_EQ(entry["stableId"], "mac:aabbcc001122");
    EXPECT_EQ(entry["sessionDeviceId"], "m");
    EXPECT_EQ(entry["universeKeys"], json::array());

    std::vector<UIDevice> more = devices;
    // Unlike the unknown device, this one reported a name and so is a real loss: no identity can
    // be derived for it, and the snapshot becomes incomplete.
    more.push_back(device("f", NodeKind::FIXTURE, "", "Named but anonymous"));
    const auto incomplete = buildSnapshotOf(more, {true, {}, {}}, json::array(), "t");
    EXPECT_EQ(incomplete.completenessState, "incomplete");
    // Skipped devices keep the order of the input. "f" would sort before "u", yet it stands at
    // index 1 because it was appended last.
    EXPECT_EQ(incomplete.snapshot["capture"]["skippedDevices"][1],
              json::parse(R"({"sessionDeviceId":"f","reason":"No hardware-derived stable identity"})"));
}

TEST(SetSnapshotBuild, DeviceEntryDisplayConfigurationAndCoverage) {
    // The session id is "s", the uid 7a70:1 and the DMX address 17. The stable id set on the next
    // line wins over one derived from the uid, so the entry is found under rdm:7A70:00000001 while
    // display keeps the uid as it was given.
    UIDevice spot = fixture("s", "7a70:1", "Spot", 17);
    spot.stableId = "rdm:7A70:00000001";
    spot.setDmxFootprint(12);
    spot.setReadOnly(true);
    // Port 0 targets the session id "s". That link alone gives the fixture its via, its borrowed
    // network and its universe, since the fixture has no ports of its own.
    UIDevice node = device("n", NodeKind::NODE, "", "Node A", {{0, "Art-Net", 1, "s"}});
    node.setMacAddress("00:11:22:33:44:55");
    node.setIpConfig("static");
    node.setIpAddress("10.0.0.9");
    const auto build = buildSnapshotOf({node, spot}, {false, {"s"}, {}}, json::array(), "t");
    EXPECT_EQ(build.completenessState, "incomplete");
    EXPECT_EQ(build.snapshot["capture"]["identifyingDevices"], 1);

    const json& entry = build.snapshot["devices"]["rdm:7A70:00000001"];
    // The eight are stableId, sessionDeviceId, display, configuration, coverage, universeKeys,
    // modelFingerprint and readOnly. A new member of an entry has to be counted here.
    EXPECT_EQ(entry.size(), 8u);
    const json& display = entry["display"];
    // These values change while a device is merely connected, or describe the session and not the
    // device, so display must not carry them into a stored snapshot.
    for (const char* gone : {"activityLogs", "identifying", "lastSeen", "lastPolled", "updates", "connectionStatus",
                             "sensors", "slots"}) {
        EXPECT_FALSE(display.contains(gone)) << gone;
    }
    EXPECT_EQ(display["stableId"], "rdm:7A70:00000001");
    EXPECT_EQ(display["rdmUid"], "7a70:1");
    EXPECT_EQ(display["dmxFootprint"], 12);
    EXPECT_EQ(display["borrowsParentNetwork"], true);
    EXPECT_EQ(display["via"], "Node A");
    EXPECT_EQ(display["nodeType"], "Fixture");
    EXPECT_EQ(entry["configuration"],
              json::parse(R"({"deviceName":"Spot","rdmDeviceLabel":"Spot","dmxAddress":17,"dmxPersonalityIndex":1.0,
                              "ports":{}})"));
    // Still identifying: what its records name as the model may be a stand-in.
    EXPECT_EQ(entry["coverage"], json::parse(R"({"deviceName":"captured","rdmDeviceLabel":"captured",
                                                 "dmxAddress":"captured","dmxPersonalityIndex":"captured",
                                                 "modelFingerprint":"notRead"})"));
    EXPECT_EQ(entry["universeKeys"], json::parse(R"([{"protocol":"ARTNET","universeId":1}])"));
    // The model values are stored although coverage calls them notRead, so whoever uses the
    // fingerprint has to look at coverage first.
    EXPECT_EQ(entry["modelFingerprint"],
              json::parse(R"({"manufacturerLabel":"Open Lighting","modelId":"257","modelDescription":"Dummy Model"})"));
    EXPECT_EQ(entry["readOnly"], true);

    const json& nodeEntry = build.snapshot["devices"]["mac:001122334455"];
    // The node is the start of the chain: nothing leads to it, so it has neither a via nor a
    // borrowed network, and its own IP address stays in the configuration.
    EXPECT_FALSE(nodeEntry["display"].contains("via"));
    EXPECT_FALSE(nodeEntry["display"].contains("borrowsParentNetwork"));
    EXPECT_EQ(nodeEntry["configuration"]["ipAddress"], "10.0.0.9");
    // Ports are keyed by their index as text. The target "s" is dropped here, because the link is
    // kept in topology, where it is written with stable ids.
    EXPECT_EQ(nodeEntry["configuration"]["ports"]["0"],
              json::parse(R"({"index":0,"protocol":"Art-Net","universe":1,"isOutput":true})"));
    EXPECT_EQ(build.snapshot["topology"],
              json::parse(R"([{"sourceStableId":"mac:001122334455","portIndex":0,
                               "universeKey":{"protocol":"ARTNET","universeId":1},
                               "stableDeviceIds":["rdm:7A70:00000001"]}])"));

    // Identifying without a label or an address: the fields it has not reported are marked, its name too
    // (the one shown stands in for the label not read yet) and its model; the name is not kept.
    UIDevice bare = device("b", NodeKind::FIXTURE, "7a70:2", "Bare");
    // Held by value, since the build result is a temporary that is gone at the end of this
    // statement and a reference into it would dangle.
    const json bareEntry = buildSnapshotOf({bare}, {false, {"b"}, {}}, json::array(), "t").snapshot["devices"]["rdm:7a70:2"];
    EXPECT_EQ(bareEntry["coverage"], json::parse(R"({"deviceName":"notRead","rdmDeviceLabel":"notRead",
                                                     "dmxAddress":"notRead","dmxPersonalityIndex":"notRead",
                                                     "modelFingerprint":"notRead"})"));
    EXPECT_FALSE(bareEntry["configuration"].contains("deviceName"));
    // A model not read yet, the device identified: only the model is marked.
    const json modelEntry = buildSnapshotOf({spot}, {true, {}, {"s"}}, json::array(), "t").snapshot["devices"]["rdm:7A70:00000001"];
    EXPECT_EQ(modelEntry["coverage"]["modelFingerprint"], "notRead");
    EXPECT_EQ(modelEntry["coverage"]["deviceName"], "captured");
}

TEST(SetSnapshotBuild, AGatewaysSectionsNotReadYetAreMarked) {
    UIDevice gateway = device("g", NodeKind::NODE, "", "Gateway");
    gateway.setMacAddress("AA:BB:CC:00:11:33");
    gateway.setIsKaldor(true);
    // The gateway is captured by reference, so the second call sees the record set in between. The
    // return type deduces to a plain json, which copies the coverage out of the temporary build
    // result.
    const auto coverageOf = [&] {
        return buildSnapshotOf({gateway}, {true, {}, {}}, json::array(), "t").snapshot["devices"]["mac:aabbcc001133"]["coverage"];
    };
    // The gateway's own name is in its settings: until they are read, the name shown is not its own.
    const json unread = json::parse(R"({"deviceName":"notRead","kaldor.settings":"notRead","kaldor.dmxPorts":"notRead",
        "kaldor.dmxInputs":"notRead","kaldor.dmxMerge":"notRead","kaldor.ipConfig":"notRead","kaldor.cueSettings":"notRead",
        "kaldor.remoteInputs":"notRead","kaldor.remoteInputSettings":"notRead","kaldor.outputPorts":"notRead",
        "kaldor.emergencyCue":"notRead"})");
    EXPECT_EQ(coverageOf(), unread) << "no gateway record extracted yet";
    // Only the DMX ports are filled in. A record that exists but lacks a section must leave that
    // section notRead, so having a record at all is not enough to mark the rest as captured.
    org::openapitools::server::model::KaldorInfo info;
    org::openapitools::server::model::KaldorDmxPort port;
    port.setUniverse(3);
    info.setDmxPorts({port});
    gateway.setKaldorInfo(info);
    json expected = unread;
    expected.erase("kaldor.dmxPorts");
    expected["kaldor.dmxPorts"] = "captured";
    EXPECT_EQ(coverageOf(), expected);
}

TEST(SetSnapshotBuild, ChainsFollowFirstTargetsAndEndAtLoops) {
    // A and B point at each other. N leads to F1, which leads on to F2 over RDM, and its second
    // port targets an id that is not in the list.
    const std::vector<UIDevice> devices = {
        device("A", NodeKind::NODE, "1:a", "A", {{0, "sACN", 2, "B"}}),
        device("B", NodeKind::NODE, "1:b", "B", {{0, "sACN", 3, "A"}}),
        device("N", NodeKind::NODE, "1:c", "Node N", {{4, "Art-Net", 1, "F1"}, {5, "Art-Net", 9, "gone"}}),
        device("F1", NodeKind::FIXTURE, "1:1", "F1", {{0, "RDM", 1, "F2"}}),
        device("F2", NodeKind::FIXTURE, "1:2", "F2"),
    };
    const json snapshot = buildSnapshotOf(devices, {true, {}, {}}, json::array(), "t").snapshot;
    const json& topology = snapshot["topology"];
    // One entry for A, one for B and two for N. F1's RDM port adds none.
    ASSERT_EQ(topology.size(), 4u);
    // From A the walk goes to B, then to B's first target A, and ends because A's target B was
    // already visited. The source itself can therefore appear in its own chain.
    EXPECT_EQ(topology[0]["stableDeviceIds"], json::array({"rdm:1:b", "rdm:1:a"}));
    EXPECT_EQ(topology[1]["stableDeviceIds"], json::array({"rdm:1:a", "rdm:1:b"}));
    EXPECT_EQ(topology[2]["stableDeviceIds"], json::array({"rdm:1:1", "rdm:1:2"}));
    EXPECT_EQ(topology[2]["portIndex"], 4);
    // The target "gone" resolves to no device, so the chain is empty, but the port keeps its
    // entry.
    EXPECT_EQ(topology[3]["stableDeviceIds"], json::array());
    const json& entries = snapshot["devices"];
    // In a loop each device is the other's target and neither is a starting point, so no via is
    // given.
    EXPECT_FALSE(entries["rdm:1:a"]["display"].contains("via"));
    EXPECT_FALSE(entries["rdm:1:b"]["display"].contains("via"));
    EXPECT_EQ(entries["rdm:1:1"]["display"]["via"], "Node N");
    // The via names the node at the start of the chain, not the neighbour: F2 hangs off F1 but
    // reports Node N.
    EXPECT_EQ(entries["rdm:1:2"]["display"]["via"], "Node N");
    // Every device of a chain takes part in its port's universe; the responders' RDM port, which links
    // F1 to F2, names no universe and leads no chain of its own.
    EXPECT_EQ(entries["rdm:1:2"]["universeKeys"], json::parse(R"([{"protocol":"ARTNET","universeId":1}])"));
    EXPECT_EQ(entries["rdm:1:1"]["universeKeys"], json::parse(R"([{"protocol":"ARTNET","universeId":1}])"));
    // A has universe 2 from its own port and 3 from being in B's chain; an entry holds both.
    EXPECT_EQ(entries["rdm:1:a"]["universeKeys"],
              json::parse(R"([{"protocol":"SACN","universeId":2},{"protocol":"SACN","universeId":3}])"));
}

TEST(SetSnapshotBuild, ScopeOfRequestedUniverses) {
    // F gets universe 1 only through N's port 0, G has a universe on a port of its own, and H has
    // none at all.
    const std::vector<UIDevice> devices = {
        device("N", NodeKind::NODE, "1:c", "Node", {{0, "Art-Net", 1, "F"}, {1, "Art-Net", 2, ""}}),
        device("F", NodeKind::FIXTURE, "1:1", "Behind the node"),
        device("G", NodeKind::FIXTURE, "1:2", "Elsewhere", {{0, "sACN", 7, ""}}),
        device("H", NodeKind::FIXTURE, "1:3", "No universe"),
    };
    struct Case {
        const char* name;
        json requested;
        std::vector<std::string> devices;
        json selected;
        bool scopeExplicit;
    };
    // Invalid keys are dropped, which leaves no filter, so the selection falls back to the
    // universes found. The request still counts as explicit, and that is why H, which has no
    // universe, is captured for an empty request but not for this one.
    const Case cases[] = {
        {"Art-Net 1", kRequestArtNet1, {"rdm:1:1", "rdm:1:c"}, json::parse(R"([{"protocol":"ARTNET","universeId":1}])"), true},
        {"everything", json::array(), {"rdm:1:1", "rdm:1:2", "rdm:1:3", "rdm:1:c"},
         json::parse(R"([{"protocol":"ARTNET","universeId":1},{"protocol":"ARTNET","universeId":2},
                         {"protocol":"SACN","universeId":7}])"),
         false},
        {"only invalid keys", json::parse(R"([{"protocol":"","universeId":1}])"), {"rdm:1:1", "rdm:1:2", "rdm:1:c"},
         json::parse(R"([{"protocol":"ARTNET","universeId":1},{"protocol":"ARTNET","universeId":2},
                         {"protocol":"SACN","universeId":7}])"),
         true},
    };
    for (const Case& c : cases) {
        const json snapshot = buildSnapshotOf(devices, {true, {}, {}}, c.requested, "t").snapshot;
        std::vector<std::string> captured;
        // A json object iterates in key order, so the expected ids are listed sorted and not in
        // the order of the devices above.
        for (const auto& [id, entry] : snapshot["devices"].items()) {
            captured.push_back(id);
        }
        EXPECT_EQ(captured, c.devices) << c.name;
        EXPECT_EQ(snapshot["selectedUniverseKeys"], c.selected) << c.name;
        EXPECT_EQ(snapshot["scopeExplicit"], c.scopeExplicit) << c.name;
    }
    // Scoping cuts ports as well as devices: N is captured, but of its ports just the one on
    // universe 1 remains, and G's is gone.
    EXPECT_EQ(buildSnapshotOf(devices, {true, {}, {}}, kRequestArtNet1, "t").snapshot["topology"].size(), 1u);
}

// The device list the network controller published for OLA's three dummy responders (two daisy-chained
// behind the third over their RDM ports) on Art-Net universe 1 of the OLA node.
std::vector<UIDevice> recordedOlaNetwork() {
    // The path starts at a source directory defined by the build, so the working directory does
    // not matter. If the file cannot be read, parsing the empty stream throws and the test fails
    // instead of running on no devices.
    std::ifstream in(std::string(KORV_SOURCE_DIR) + "/tests/sets/data/ola-dummy-responders.json");
    const json lists = json::parse(in);
    std::vector<UIDevice> devices;
    for (const json& entry : lists["connected"]) {
        UIDevice device;
        from_json(entry, device);
        devices.push_back(std::move(device));
    }
    return devices;
}

TEST(SetSnapshotBuild, RecordedOlaResponders) {
    const auto build = buildSnapshotOf(recordedOlaNetwork(), {true, {}, {}}, json::array(), "t");
    const json& devices = build.snapshot["devices"];
    EXPECT_EQ(build.completenessState, "complete");
    ASSERT_EQ(devices.size(), 4u) << devices.dump(1);  // the console is left out
    // The order matters: the topology comparison below expects the responders in chain order from
    // the node's port.
    const std::vector<std::string> responders = {"rdm:7A70:FFFFFF00", "rdm:7A70:FFFFFF01", "rdm:7A70:FFFFFF02"};
    EXPECT_EQ(build.snapshot["topology"],
              json::array({{{"sourceStableId", "mac:ce1af8585088"},
                            {"portIndex", 0},
                            {"universeKey", {{"protocol", "ARTNET"}, {"universeId", 1}}},
                            {"stableDeviceIds", responders}}}));
    // The snapshot goes on into the exchange format, which shows that what was built can be
    // planned from. The second argument is the prefix of the member ids looked up below, as in
    // "set:" plus the stable id.
    const json plan = SetExchangeService::upgrade(build.snapshot, "set");
    for (const std::string& id : responders) {
        const json& entry = devices.at(id);
        EXPECT_EQ(entry["universeKeys"], json::parse(R"([{"protocol":"ARTNET","universeId":1}])")) << id;
        EXPECT_EQ(entry["display"]["via"], "OLA peer") << id;
        EXPECT_EQ(entry["configuration"]["dmxAddress"], 1) << id;
        const json& member = plan["members"].at(SetExchangeService::uuidFor("set:" + id));
        // The plan's universe is one above the Art-Net id: universeId 1 becomes universe 2. The
        // DMX address is taken over unchanged.
        EXPECT_EQ(member["plan"]["addresses"], json::parse(R"([{"break":1,"universe":2,"address":1}])")) << id;
    }
    EXPECT_EQ(devices.at("mac:ce1af8585088").at("configuration").value("ipAddress", ""), "10.201.73.2");
}

TEST(SetSnapshotBuild, TextsThatAreNotUtf8AreRepaired) {
    // 0xC3 opens a two-byte UTF-8 sequence, but a space follows. Only the bad byte is replaced, by
    // U+FFFD (EF BF BD), and the space survives.
    UIDevice odd = fixture("o", "7a70:9", "Bad \xC3 label", 1);
    const json snapshot = buildSnapshotOf({odd}, {true, {}, {}}, json::array(), "t").snapshot;
    EXPECT_EQ(snapshot["devices"]["rdm:7a70:9"]["configuration"]["rdmDeviceLabel"], "Bad \xEF\xBF\xBD label");
    // dump() throws on invalid UTF-8 by default, so this covers each copy of the label in the
    // snapshot, display included, and not just the configuration checked above.
    EXPECT_NO_THROW(static_cast<void>(snapshot.dump()));
}

TEST(SetSnapshotFingerprint, ChangesOnlyWithWhatRecallDependsOn) {
    const json base = json::parse(R"({"capturedAt":"a","devices":{"d":{"configuration":{"dmxAddress":1},
        "display":{"deviceName":"x"},"sessionDeviceId":"s","coverage":{},"universeKeys":[],"readOnly":false}},
        "topology":[{"sourceStableId":"a"},{"sourceStableId":"b"}]})");
    const std::string fingerprint = ks::sets::snapshotFingerprint(base);
    // Works on a copy, so the changes do not add up. Indexing with a JSON pointer creates an
    // absent last member, which is how stableDeviceIds and deviceName get added below.
    const auto changed = [&](const char* pointer, const json& value) {
        json copy = base;
        copy[json::json_pointer(pointer)] = value;
        return ks::sets::snapshotFingerprint(copy);
    };
    EXPECT_EQ(changed("/capturedAt", "b"), fingerprint);
    EXPECT_EQ(changed("/devices/d/display/deviceName", "y"), fingerprint);
    EXPECT_EQ(changed("/devices/d/sessionDeviceId", "t"), fingerprint);
    // The same links in another order are the same network, so the order of the topology entries
    // must not count.
    EXPECT_EQ(changed("/topology", json::parse(R"([{"sourceStableId":"b"},{"sourceStableId":"a"}])")), fingerprint);
    EXPECT_NE(changed("/devices/d/configuration/dmxAddress", 2), fingerprint);
    EXPECT_NE(changed("/devices/d/readOnly", true), fingerprint);
    EXPECT_NE(changed("/devices/d/universeKeys", kRequestArtNet1), fingerprint);
    EXPECT_NE(changed("/topology/0/stableDeviceIds", json::array({"x"})), fingerprint);
    EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Absent members read as their defaults; a bad text is hashed as it is, never refused.
    json defaults = base;
    // The base has readOnly false and no modelFingerprint. Leaving out the first and adding an
    // empty second must both read as no change.
    defaults["devices"]["d"].erase("readOnly");
    defaults["devices"]["d"]["modelFingerprint"] = json::object();
    EXPECT_EQ(ks::sets::snapshotFingerprint(defaults), fingerprint);
    EXPECT_NE(changed("/devices/d/configuration/deviceName", "\xFF"), fingerprint);
}

} // namespace
