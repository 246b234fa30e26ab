// The demo Sets: entries synthesized from the scene, the recipes on a baseline, their storage and the
// seeder that waits for a settled venue.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "db/SetState.h"
#include "demo/DemoSeeder.h"
#include "demo/DemoSets.h"
#include "demo/VenueScene.h"
#include "foundation/CapturedLog.h"
#include "foundation/HeapRelease.h"
#include "support/Eventually.h"
#include "DemoSeedTestSupport.h"

namespace {

using json = nlohmann::json;
using namespace ks::demo;

// A gateway "gw" with two ports (three and two RDM devices), a second gateway "gw2" with one, and a
// native fixture "fx".
json smallScene() {
    // Every device shares manufacturer 0x12AB, so the id alone tells them apart. `update` writes
    // `extra` over the bare entry, which leaves `rdm(2)` with nothing but its uid, and that
    // bareness is what drives the tests of default values.
    const auto rdm = [](int id, json extra = json::object()) {
        json device = {{"uid", {{"manufacturer", 0x12AB}, {"device_id", id}}}};
        device.update(extra);
        return device;
    };
    // The one device with all its labels and DMX values filled in. Its numbers differ from the
    // defaults (address 17 against 1, footprint 16 against 1, personality 2 against 1), so a value
    // that was dropped on the way shows up in a comparison.
    json full = rdm(1, {{"device_label", "Wash 1"},
                        {"manufacturer_label", "Lumen"},
                        {"model_description", "Wash Seven"},
                        {"model_id", 261},
                        {"dmx_start_address", 17},
                        {"dmx_footprint", 16},
                        {"current_personality", 2}});
    const auto node = [](const std::string& id, const std::string& uid, const std::string& label, json ports) {
        return json{{"id", id},
                    {"rdmUid", uid},
                    {"label", label},
                    {"ip", "10.0.0." + std::to_string(uid.back() - '0')},
                    {"mac", "0a:00:00:00:00:0" + std::string(1, uid.back())},
                    {"responderConfig", {{"device", {{"artnet", {{"ports", std::move(ports)}}}}}}}};
    };
    // The second port of "gw" has no universe on purpose, so that the fallback to universe 0 is
    // covered. "fx" has an empty port list, which makes it a node without chains and without a
    // topology entry.
    return {{"devices",
             {node("gw", "12ab:00000101", "Gateway",
                   {{{"universe", 3}, {"rdm_devices", {full, rdm(2), rdm(3)}}}, {{"rdm_devices", {rdm(4), rdm(5)}}}}),
              node("gw2", "12ab:00000102", "Gateway Two", {{{"universe", 9}, {"rdm_devices", {rdm(6)}}}}),
              node("fx", "12ab:00000103", "Fixture", json::array())}}};
}

// A live baseline of `scene`: every device entry the scene yields, with session ids, and a port entry per
// gateway port; devices of `missing` (and the devices behind their ports) are not reported.
json baselineOf(const json& scene, const std::set<std::string>& missing = {}) {
    json devices = json::object();
    json topology = json::array();
    // One counter runs over nodes and fixtures in scene order. For the full small scene "gw" gets
    // session-1, its five devices session-2 to session-6, "gw2" session-7, device 6 session-8 and
    // "fx" session-9.
    int session = 0;
    for (const json& device : scene.at("devices")) {
        const std::string id = stableIdForDevice(device);
        // `missing` holds the scene's own ids such as "gw2", not stable ids. Skipping here, before
        // the ports are read, is what also drops the chained devices and the topology entries of
        // that node.
        if (missing.contains(device.at("id"))) continue;
        // The scene entry is copied, because the session id added next belongs to a live capture
        // and not to what the scene yields.
        json entry = *sceneNode(scene, id);
        entry["sessionDeviceId"] = "session-" + std::to_string(++session);
        devices[id] = std::move(entry);
        const json& ports = device.at("responderConfig").at("device").at("artnet").at("ports");
        for (std::size_t index = 0; index < ports.size(); ++index) {
            json chain = json::array();
            for (const json& rdm : ports[index].value("rdm_devices", json::array())) {
                char text[24];
                // The id is formatted with upper-case hex because `sceneFixture` matches it
                // exactly. Manufacturer 0x12AB with device 1 becomes "rdm:12AB:00000001", 17
                // characters plus the terminator, which fits the 24-byte buffer.
                std::snprintf(text, sizeof text, "rdm:%04X:%08X", rdm["uid"]["manufacturer"].get<unsigned>(),
                              rdm["uid"]["device_id"].get<unsigned>());
                json fixture = sceneFixture(scene, text);
                fixture["sessionDeviceId"] = "session-" + std::to_string(++session);
                devices[text] = std::move(fixture);
                chain.push_back(text);
            }
            // A port with no devices gets no topology entry. The position of an entry in
            // `topology` can therefore differ from its `portIndex`, which stays the port's index
            // in the scene.
            if (chain.empty()) continue;
            topology.push_back({{"sourceStableId", id},
                                {"portIndex", index},
                                {"universeKey", {{"protocol", "ARTNET"}, {"universeId", ports[index].value("universe", 0)}}},
                                {"stableDeviceIds", std::move(chain)}});
        }
    }
    return {{"version", 2},
            {"capturedAt", "2025-12-06T06:00:00Z"},
            {"selectedUniverseKeys", json::array()},
            {"scopeExplicit", false},
            {"devices", std::move(devices)},
            {"topology", std::move(topology)},
            {"capture", {{"skippedDevices", json::array()}, {"identifyingDevices", 0}}}};
}

// nlohmann's default object keeps its keys sorted, so the result is in string order and not in
// insertion order. Lists compared with it must be written sorted too.
std::vector<std::string> keysOf(const json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// Returns the exception text, or "built" when nothing was thrown. A recipe that should fail but
// succeeds then appears as a plain mismatch against the expected message.
std::string buildError(const json& baseline, const json& scene, const json& recipe) {
    try {
        buildOne(baseline, scene, recipe);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "built";
}

constexpr const char* kGw = "rdm:12AB:00000101";

// Checks the entries made from the scene alone, before any recipe is involved: the gateway as a
// node, a fully described fixture, a bare one, and the names and uids that are refused.
TEST(DemoSceneSnapshots, NodesFixturesAndDefaults) {
    const json scene = smallScene();
    const json gateway = *sceneNode(scene, kGw);
    EXPECT_EQ(gateway["display"]["nodeType"], "Node");
    EXPECT_EQ(gateway["display"]["protocols"], json::parse(R"([{"protocol":"ARTNET"},{"protocol":"RDM"},{"protocol":"LLRP"}])"));
    EXPECT_EQ(gateway["display"]["ipAddress"], "10.0.0.1");
    EXPECT_EQ(gateway["display"]["macAddress"], "0a:00:00:00:00:01");
    EXPECT_EQ(gateway["display"]["rdmUid"], "12ab:00000101");
    EXPECT_EQ(gateway["configuration"], json::parse(R"({"deviceName":"Gateway","rdmDeviceLabel":"Gateway","ports":{}})"));
    EXPECT_EQ(gateway["coverage"], json::object());
    EXPECT_EQ(gateway["universeKeys"], json::array());
    EXPECT_EQ(gateway["modelFingerprint"], json::parse(R"({"manufacturerLabel":"","modelId":"","modelDescription":""})"));
    // Entries from the scene carry no session id; `baselineOf` adds one. Later tests rely on this
    // to tell a reported device from one that was synthesized.
    EXPECT_FALSE(gateway.contains("sessionDeviceId"));
    // A native fixture named by its own id is a node too, also through sceneFixture.
    EXPECT_EQ(sceneFixture(scene, "rdm:12AB:00000103")["display"]["nodeType"], "Node");

    // Device 1 sits on the first port of "gw". It takes universe 3 from that port and "Gateway" as
    // its `via` from the node's label, and its numeric model id 261 turns into the string "261".
    const json wash = sceneFixture(scene, "rdm:12AB:00000001");
    EXPECT_EQ(wash["display"], json::parse(R"({"stableId":"rdm:12AB:00000001","deviceName":"Wash 1","rdmDeviceLabel":"Wash 1",
        "rdmUid":"12ab:00000001","manufacturerLabel":"Lumen","modelDescription":"Wash Seven","modelId":"261",
        "nodeType":"Fixture","protocols":[{"protocol":"RDM"}],"dmxAddress":17,"dmxFootprint":16,"via":"Gateway",
        "borrowsParentNetwork":true})"));
    EXPECT_EQ(wash["configuration"], json::parse(R"({"deviceName":"Wash 1","rdmDeviceLabel":"Wash 1","dmxAddress":17,
        "dmxPersonalityIndex":2,"ports":{}})"));
    EXPECT_EQ(wash["universeKeys"], json::parse(R"([{"protocol":"ARTNET","universeId":3}])"));
    EXPECT_EQ(wash["modelFingerprint"], json::parse(R"({"manufacturerLabel":"Lumen","modelId":"261","modelDescription":"Wash Seven"})"));

    // Bare RDM device on a port without a universe: every default.
    const json bare = sceneFixture(scene, "rdm:12AB:00000004");
    // The missing model id becomes the string "0" here, whereas the gateway's fingerprint above
    // has an empty model id. Nodes and fixtures differ in this default.
    EXPECT_EQ(bare["display"]["modelId"], "0");
    EXPECT_EQ(bare["display"]["deviceName"], "");
    EXPECT_EQ(bare["configuration"]["dmxAddress"], 1);
    EXPECT_EQ(bare["display"]["dmxFootprint"], 1);
    EXPECT_EQ(bare["configuration"]["dmxPersonalityIndex"], 1);
    EXPECT_EQ(bare["universeKeys"][0]["universeId"], 0);
    EXPECT_EQ(bare["modelFingerprint"], json::parse(R"({"manufacturerLabel":"","modelId":"0","modelDescription":""})"));

    // The lookup is case-sensitive: the first id differs from an existing fixture just in its
    // lower-case hex and is still refused. Lower-case names in recipes work because they are
    // normalized before they reach this lookup.
    for (const char* unknown : {"rdm:12ab:00000001", "rdm:0000:00000000"}) {
        try {
            sceneFixture(scene, unknown);
            ADD_FAILURE() << unknown;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Demo Set recipe names a fixture the scene does not define: ") + unknown);
        }
    }
    // The "rdm:" prefix goes and the hex turns lower-case, which is the form the `rdmUid` display
    // field uses. An input shorter than the four-character prefix throws instead of giving an
    // empty uid.
    EXPECT_EQ(uidOf("rdm:ABCD:0000001F"), "abcd:0000001f");
    EXPECT_THROW(uidOf("rdm"), std::out_of_range);
    json broken = scene;
    // Without the colon the manufacturer and device parts cannot be told apart, so a malformed uid
    // in the scene is an error and not a node that quietly goes missing.
    broken["devices"][0]["rdmUid"] = "12ab00000101";
    EXPECT_THROW(sceneNode(broken, kGw), std::runtime_error);
}

TEST(DemoSetRecipes, SelectionAndErrors) {
    const json scene = smallScene();
    const json baseline = baselineOf(scene);
    // The list is in sorted order to match `keysOf`, which is why the gateway, ending in 101,
    // comes after the devices behind it.
    const std::vector<std::string> gatewayAndChains = {"rdm:12AB:00000001", "rdm:12AB:00000002", "rdm:12AB:00000003",
                                                       "rdm:12AB:00000004", "rdm:12AB:00000005", kGw};
    struct Case {
        const char* name;
        json recipe;
        std::vector<std::string> devices;  // empty: the error below
        std::string error;
    };
    // The small venue has nine devices: three nodes and six chained fixtures. Excluding "gw" takes
    // its five fixtures along and leaves three. Excluding something that was not selected is
    // allowed, but configuring a device outside the selection is an error. The swap of 0 and 5
    // passes the shape check with its two positions and then fails on the chain of three, with the
    // JSON library's own message.
    const std::vector<Case> cases = {
        {"all", {}, keysOf(baseline["devices"]), ""},
        {"gateway brings its chains", {{"include", {"gw"}}}, gatewayAndChains, ""},
        {"lower-case rdm name", {{"include", {"rdm:12ab:00000002"}}}, {"rdm:12AB:00000002"}, ""},
        {"upper-case prefix", {{"include", {"RDM:12AB:00000002"}}}, {}, "Demo Set recipe names an unknown device: RDM:12AB:00000002"},
        {"unknown name", {{"include", {"nowhere"}}}, {}, "Demo Set recipe names an unknown device: nowhere"},
        {"exclude gateway", {{"exclude", {"gw"}}},
         {"rdm:12AB:00000006", "rdm:12AB:00000102", "rdm:12AB:00000103"}, ""},
        {"exclude unselected", {{"include", {"fx"}}, {"exclude", {"gw2"}}}, {"rdm:12AB:00000103"}, ""},
        {"not reported", {{"include", {"rdm:12ab:000000ff"}}}, {},
         "Demo Set recipe includes a device the venue did not report: rdm:12AB:000000FF"},
        {"change outside", {{"exclude", {"fx"}}, {"configuration", {{"fx", {{"dmxAddress", 5}}}}}}, {},
         "Demo Set recipe changes a device outside the Set: fx"},
        {"include not a list", {{"include", 5}}, {}, "Demo Set recipe demo-set-x: include must be \"all\" or an array of device names"},
        {"configuration not an object", {{"configuration", "x"}}, {}, "Demo Set recipe demo-set-x: configuration must be an object"},
        {"swap of one", {{"order", {{{"source", "gw"}, {"portIndex", 0}, {"swap", {1}}}}}}, {},
         "Demo Set recipe demo-set-x: order swap must be two positions"},
        {"saved-only configuration", {{"savedOnly", {{{"stableId", "fx"}, {"configuration", json::array()}}}}}, {},
         "Demo Set recipe demo-set-x: savedOnly configuration must be an object"},
        {"swap beyond the chain", {{"order", {{{"source", "gw"}, {"portIndex", 0}, {"swap", {0, 5}}}}}}, {},
         "[json.exception.out_of_range.401] array index 5 is out of range"},
        {"missing fixture", {{"savedOnly", {{{"stableId", "rdm:0000:00000000"}}}}}, {},
         "Demo Set recipe names a fixture the scene does not define: rdm:0000:00000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The "all" case is written as `{}`, which makes a null JSON value, so it is turned into
        // an empty object first. The id is then set for all cases because the shape errors quote
        // it.
        json recipe = c.recipe.is_null() ? json::object() : c.recipe;
        recipe["id"] = "demo-set-x";
        recipe["name"] = "X";
        if (!c.error.empty()) {
            EXPECT_EQ(buildError(baseline, scene, recipe), c.error);
            continue;
        }
        const DemoSet set = buildOne(baseline, scene, recipe);
        EXPECT_EQ(keysOf(set.snapshot["devices"]), c.devices);
        // Ports of a gateway that is not in the Set must go. With just fixture 2 selected, for
        // example, the port entries of "gw" may not stay behind and point to a device the Set
        // lacks.
        for (const json& port : set.snapshot["topology"])
            EXPECT_TRUE(set.snapshot["devices"].contains(port["sourceStableId"].get<std::string>()));
        EXPECT_EQ(set.snapshot["members"].size(), c.devices.size());
        EXPECT_EQ(set.id, "demo-set-x");
    }
    // One failing recipe fails the whole build.
    json failing = scene;
    // The first recipe is valid and the second names an unknown device. The throw shows that
    // callers get no partial list. A scene with no "sets" entry, checked after it, is no error and
    // yields an empty list.
    failing["sets"] = {{{"id", "demo-set-a"}, {"name", "A"}},
                       {{"id", "demo-set-b"}, {"name", "B"}, {"include", {"nowhere"}}}};
    EXPECT_THROW(buildDemoSets(baseline, failing), std::runtime_error);
    EXPECT_TRUE(buildDemoSets(baseline, scene).empty());
}

TEST(DemoSetRecipes, ChangesOrderMovesAndSavedOnlyDevices) {
    const json scene = smallScene();
    // Leaving out "gw2" also leaves out device 6 behind it, so the recipe below can ask for a
    // device that exists in the scene but not in the baseline.
    const json baseline = baselineOf(scene, {"gw2"});
    // One recipe exercises all four kinds of change at once. The names are in lower case to cover
    // normalization, and the port index is written as 0.0 to show that it matches the integer 0 of
    // the baseline.
    const json recipe = json::parse(R"({"id":"demo-set-y","name":"Y",
        "configuration":{"rdm:12ab:00000001":{"dmxAddress":100,"kaldor.dmx.merge":"HTP"}},
        "order":[{"source":"gw","portIndex":0.0,"swap":[0,2]}],
        "moveDevices":{"rdm:12ab:00000005":"rdm:12ab:00000055"},
        "savedOnly":[{"stableId":"fx","configuration":{"rdmDeviceLabel":"Spare"}},
                     {"stableId":"rdm:12ab:00000077","copyOf":"rdm:12ab:00000002"},
                     {"stableId":"rdm:12ab:00000006"}]})");
    const json snapshot = buildOne(baseline, scene, recipe).snapshot;
    const json& devices = snapshot["devices"];

    const json& changed = devices["rdm:12AB:00000001"];
    // A changed address has to reach both places: `configuration`, and `display`, which repeats
    // it. The dotted key unfolds into nested objects in `configuration` and has no counterpart in
    // `display`.
    EXPECT_EQ(changed["configuration"]["dmxAddress"], 100);
    EXPECT_EQ(changed["display"]["dmxAddress"], 100);
    EXPECT_EQ(changed["configuration"]["kaldor"], json::parse(R"({"dmx":{"merge":"HTP"}})"));
    EXPECT_FALSE(changed["display"].contains("kaldor"));

    // Swapping positions 0 and 2 of the chain 1, 2, 3 gives 3, 2, 1. The middle device stays where
    // it was.
    EXPECT_EQ(snapshot["topology"][0]["stableDeviceIds"],
              json::parse(R"(["rdm:12AB:00000003","rdm:12AB:00000002","rdm:12AB:00000001"])"));

    // A move changes the identity of device 5 to 55. The old key disappears, and the new id has to
    // show in the key, both `stableId` fields, the uid and the chain of the gateway's second port,
    // or the Set would contradict itself.
    EXPECT_FALSE(devices.contains("rdm:12AB:00000005"));
    const json& moved = devices["rdm:12AB:00000055"];
    EXPECT_EQ(moved["stableId"], "rdm:12AB:00000055");
    EXPECT_EQ(moved["display"]["stableId"], "rdm:12AB:00000055");
    EXPECT_EQ(moved["display"]["rdmUid"], "12ab:00000055");
    // The venue did not report a device with the new id, so the old session id must not travel
    // along with the entry.
    EXPECT_FALSE(moved.contains("sessionDeviceId"));
    EXPECT_EQ(snapshot["topology"][1]["stableDeviceIds"], json::parse(R"(["rdm:12AB:00000004","rdm:12AB:00000055"])"));

    // In the baseline: its own entry, then the entry's configuration; a copy: re-identified; neither: the scene.
    EXPECT_EQ(devices["rdm:12AB:00000103"]["sessionDeviceId"], baseline["devices"]["rdm:12AB:00000103"]["sessionDeviceId"]);
    // "fx" keeps its baseline entry, session id included, and the recipe's label is applied on top
    // and carried through to `display`.
    EXPECT_EQ(devices["rdm:12AB:00000103"]["display"]["rdmDeviceLabel"], "Spare");
    EXPECT_EQ(devices["rdm:12AB:00000077"]["display"]["rdmUid"], "12ab:00000077");
    // The copy takes the configuration of device 2 unchanged; its identity follows the new id, and
    // the session id of the source is dropped.
    EXPECT_EQ(devices["rdm:12AB:00000077"]["configuration"], baseline["devices"]["rdm:12AB:00000002"]["configuration"]);
    EXPECT_FALSE(devices["rdm:12AB:00000077"].contains("sessionDeviceId"));
    // Device 6 is in neither the baseline nor a copy, so it is built from the scene. Its `via`
    // still names "gw2", although that gateway is not part of this Set.
    EXPECT_EQ(devices["rdm:12AB:00000006"]["display"]["via"], "Gateway Two");
    EXPECT_FALSE(devices["rdm:12AB:00000006"].contains("sessionDeviceId"));
}

// `comparable` reduces a snapshot to what has to hold still between two captures. Capture time,
// display fields and session ids may change without effect; a DMX address or the order of a chain
// may not.
TEST(DemoSetRecipes, ComparableViewIgnoresWhatTheVenueDoesNotSettle) {
    const json baseline = baselineOf(smallScene());
    json later = baseline;
    later["capturedAt"] = "2026-01-01T00:00:00Z";
    later["devices"][kGw]["display"]["deviceName"] = "Renamed on screen";
    later["devices"][kGw]["sessionDeviceId"] = "other";
    EXPECT_EQ(comparable(baseline), comparable(later));
    json readdressed = baseline;
    readdressed["devices"]["rdm:12AB:00000001"]["configuration"]["dmxAddress"] = 99;
    EXPECT_NE(comparable(baseline), comparable(readdressed));
    json swapped = baseline;
    // The same devices in another order count as a different venue, so chains are compared as
    // sequences and not as sets.
    std::swap(swapped["topology"][0]["stableDeviceIds"][0], swapped["topology"][0]["stableDeviceIds"][1]);
    EXPECT_NE(comparable(baseline), comparable(swapped));
    // An empty device list is left out of the result altogether, so an empty `devices` object is
    // not mistaken for something captured.
    EXPECT_FALSE(comparable(json{{"devices", json::object()}}).contains("devices"));
}

// The committed recipes on the committed baseline of the committed scene give the committed Sets.
// KORV_UPDATE_DEMO_SETS=1 rewrites both files from the scene.
TEST(DemoSetRecipes, CommittedRecipesBuildTheGoldenSets) {
    const std::string folder = std::string(KORV_SOURCE_DIR) + "/tests/demo/data/";
    const json& scene = demoseed::committedScene();
    const char* update = std::getenv("KORV_UPDATE_DEMO_SETS");
    // This scene id goes to `baselineOf` as the missing device, so the committed baseline lacks
    // that node and whatever sits behind its ports.
    const std::string offline = scene["network"]["offlineDeviceId"];
    if (update != nullptr && std::string(update) == "1") {
        // The temporary stream closes at the end of the statement, so the file is complete on disk
        // before it is opened for reading below.
        std::ofstream(folder + "venue-baseline.json") << baselineOf(scene, {offline}).dump(1) << "\n";
    }
    std::ifstream baselineFile(folder + "venue-baseline.json");
    ASSERT_TRUE(baselineFile) << "missing venue-baseline.json";
    const json baseline = json::parse(baselineFile);
    // Fails when the scene was edited and the stored baseline was not rewritten. Without it the
    // Sets could go on matching a baseline that no longer describes the scene.
    EXPECT_EQ(baseline, baselineOf(scene, {offline})) << "the baseline no longer follows the scene";

    json built = json::object();
    for (const DemoSet& set : buildDemoSets(baseline, scene)) built[set.id] = {{"name", set.name}, {"snapshot", set.snapshot}};
    // In a rewriting run the golden comparison below reads back what was just written and so
    // cannot find a wrong recipe result. The explicit checks at the end of the test still can.
    if (update != nullptr && std::string(update) == "1") std::ofstream(folder + "demo-sets.json") << built.dump(1) << "\n";
    std::ifstream goldenFile(folder + "demo-sets.json");
    ASSERT_TRUE(goldenFile) << "missing demo-sets.json";
    const json golden = json::parse(goldenFile);
    // The ids are compared first, so an extra Set is noticed as well; the loop below walks the
    // golden ids and would miss one that exists in `built` alone.
    EXPECT_EQ(keysOf(built), keysOf(golden));
    for (const auto& [id, set] : golden.items()) {
        SCOPED_TRACE(id);
        EXPECT_EQ(built[id], set);
    }

    // Each Set differs from the baseline as its recipe plans.
    const auto devicesOf = [&](const char* id) { return built[id]["snapshot"]["devices"]; };
    EXPECT_EQ(devicesOf("demo-set-full-venue").size(), baseline["devices"].size());
    EXPECT_EQ(devicesOf("demo-set-pit-rehearsal").size(), 1u + 20u + 1u);
    EXPECT_EQ(devicesOf("demo-set-pit-rehearsal")["rdm:7FF1:00010003"]["configuration"]["dmxAddress"], 101);
    EXPECT_TRUE(devicesOf("demo-set-matinee").contains("rdm:7FF3:00040099"));
    EXPECT_FALSE(devicesOf("demo-set-matinee").contains("rdm:7FF3:00040002"));
    EXPECT_EQ(devicesOf("demo-set-matinee")["rdm:7FF3:00040098"]["configuration"]["dmxAddress"], 481);
    EXPECT_EQ(devicesOf("demo-set-touring-spares")["rdm:7FF5:000A0001"]["display"]["via"], "Front of House Truss Node");
    // Together with the check before it this shows a saved-only device: it is in the Set with data
    // from the scene, although the baseline does not have it.
    EXPECT_FALSE(baseline["devices"].contains("rdm:7FF5:000A0001"));
}

// ---- Storage and the seeder ----

int countRows(demoseed::SeedStore& seed, const std::string& sql) { return std::stoi(seed.cli(sql)); }

DemoSet smallSet(const std::string& id, const std::string& name) {
    return {id, name, json{{"devices", json::object()}, {"version", 2}}};
}

TEST(DemoSetStorage, WriteReplacesMarksAndSuffixesClashingNames) {
    demoseed::SeedStore seed;
    seed.database().exec("INSERT INTO rigs(id, name) VALUES('demo', 'Demo Venue')");
    // The user's name differs from "Matinee" in case and has a trailing space, yet it counts as
    // the same name. The demo Set takes the suffix and the user's Set keeps its name.
    seed.database().exec("INSERT INTO network_sets(id, rigId, name) VALUES('user-set', 'demo', 'matinee ')");
    // "Full" and "FULL" clash within one write: the first keeps its name and the later one is
    // stored as "FULL (demo)".
    writeDemoSets(seed.store(), {smallSet("demo-set-a", "Matinee"), smallSet("demo-set-b", "Full"),
                                 smallSet("demo-set-c", "FULL")});
    EXPECT_EQ(seed.cli("SELECT id || '=' || name FROM network_sets WHERE id LIKE 'demo-set-%' ORDER BY id"),
              "demo-set-a=Matinee (demo)\ndemo-set-b=Full\ndemo-set-c=FULL (demo)");
    EXPECT_EQ(seed.metadata("demo_sets_pending"), "0");
    EXPECT_EQ(seed.cli("SELECT snapshot_version || completeness_state || snapshot_json FROM network_sets WHERE id='demo-set-b'"),
              "2complete{\"devices\":{},\"version\":2}");

    // A rebuilt Set keeps its id, not its predecessor's side rows.
    seed.database().exec("INSERT INTO network_set_abbreviations VALUES('demo-set-b', 'F')");
    seed.database().exec("INSERT INTO network_set_assets(rigId, set_id, name) VALUES('demo', 'demo-set-b', 'source.mvr')");
    writeDemoSets(seed.store(), {smallSet("demo-set-b", "Full again")});
    EXPECT_EQ(seed.cli("SELECT name FROM network_sets WHERE id='demo-set-b'"), "Full again");
    // The two counts are added, so a single leftover row in either side table makes the sum differ
    // from 0.
    EXPECT_EQ(countRows(seed, "SELECT (SELECT COUNT(*) FROM network_set_abbreviations) + (SELECT COUNT(*) FROM network_set_assets)"), 0);

    // A failed write stores nothing and keeps the flag.
    markDemoSetsPending(seed.store());
    EXPECT_EQ(seed.metadata("demo_sets_pending"), "1");
    // Raising the flag also removes the stored demo Sets, which gives the failed write below an
    // empty start: any row found after it would come from that write.
    EXPECT_EQ(countRows(seed, "SELECT COUNT(*) FROM network_sets WHERE id LIKE 'demo-set-%'"), 0);
    DemoSet invalid = smallSet("demo-set-z", "Z");
    // The bytes 0xFF 0xFE are not valid UTF-8, so turning the snapshot into text throws. The
    // broken Set stands second, so the check that no row exists also covers the valid Set before
    // it.
    invalid.snapshot["devices"]["x"] = std::string("\xff\xfe");
    EXPECT_THROW(writeDemoSets(seed.store(), {smallSet("demo-set-a", "A"), invalid}), json::type_error);
    EXPECT_EQ(countRows(seed, "SELECT COUNT(*) FROM network_sets WHERE id LIKE 'demo-set-%'"), 0);
    EXPECT_EQ(seed.metadata("demo_sets_pending"), "1");
    EXPECT_EQ(countRows(seed, "SELECT COUNT(*) FROM network_sets WHERE id='user-set'"), 1);
}

// The venue's seed and its pending flag are one transaction: a flag that cannot be written leaves no seed
// behind, so the next start seeds again (and raises the flag) rather than skip to "ready" with no demo Set.
TEST(DemoSetStorage, TheSeedAndItsPendingFlagStandOrFallTogether) {
    demoseed::SeedStore seed;
    const json& scene = demoseed::committedScene();
    // The trigger refuses just the pending flag, so other metadata can still be written. The empty
    // fingerprint and device table below therefore show a rollback and not a seed that failed at
    // its first step.
    seed.database().exec("CREATE TRIGGER refuse_flag BEFORE INSERT ON metadata WHEN NEW.key='demo_sets_pending' "
                         "BEGIN SELECT RAISE(ABORT, 'flag refused'); END");
    EXPECT_THROW(seedDemoVenue(seed.store(), scene, false), std::exception);
    EXPECT_EQ(seed.metadata("demo_seed_fingerprint"), "");
    EXPECT_EQ(countRows(seed, "SELECT COUNT(*) FROM devices"), 0);

    seed.database().exec("DROP TRIGGER refuse_flag");
    ASSERT_TRUE(seedDemoVenue(seed.store(), scene, false));
    EXPECT_EQ(seed.metadata("demo_sets_pending"), "1");
    // The same scene is already seeded, so an unforced call does nothing and returns false.
    // Passing true, as below, seeds regardless.
    EXPECT_FALSE(seedDemoVenue(seed.store(), scene, false));

    // A reset's forced seed takes the built demo Sets with it and raises the flag again.
    writeDemoSets(seed.store(), {smallSet("demo-set-a", "A")});
    ASSERT_EQ(seed.metadata("demo_sets_pending"), "0");
    ASSERT_TRUE(seedDemoVenue(seed.store(), scene, true));
    EXPECT_EQ(seed.metadata("demo_sets_pending"), "1");
    EXPECT_EQ(countRows(seed, "SELECT COUNT(*) FROM network_sets WHERE id LIKE 'demo-set-%'"), 0);
}

// The set service as the seeder sees it: settled or not, running or not; captureBaseline can be held.
class FakeSetSource : public IDemoSetSource {
public:
    explicit FakeSetSource(json baseline) : baseline_(std::move(baseline)) {}
    json discoveryState() const override {
        std::lock_guard lock(mutex_);
        return {{"settled", settled_}};
    }
    // Blocks while no permit is left, then uses one up; -1 lets calls through without counting
    // down. The wait releases the mutex, so a test can look at the fake while a capture is held.
    json captureBaseline() const override {
        std::unique_lock lock(mutex_);
        blocked_ = permits_ == 0;
        changed_.notify_all();
        changed_.wait(lock, [&] { return permits_ != 0; });
        blocked_ = false;
        if (permits_ > 0) --permits_;
        // Counted before the running check, so captures that end in the exception are included.
        // The seeder test uses this to see retries while the network is down.
        ++captures_;
        if (!running_) throw ks::sets::NetworkSetRuntimeUnavailableError("The network is not running");
        return baseline_;
    }
    void set(bool settled, bool running) {
        std::lock_guard lock(mutex_);
        settled_ = settled;
        running_ = running;
    }
    // How many captures may return from now on (-1: any number).
    void allow(int permits) {
        // Replaces the number of permits and does not add to it: `allow(1)` lets one capture
        // through whatever was left before.
        std::lock_guard lock(mutex_);
        permits_ = permits;
        changed_.notify_all();
    }
    bool blocked() const {
        std::lock_guard lock(mutex_);
        return blocked_;
    }
    int captures() const {
        std::lock_guard lock(mutex_);
        return captures_;
    }

private:
    // The interface methods are const, yet they lock, wait and count, so the mutex, the condition
    // variable and the counters have to be mutable.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    json baseline_;
    bool settled_ = true;
    bool running_ = true;
    mutable int permits_ = -1;
    mutable bool blocked_ = false;
    mutable int captures_ = 0;
};

constexpr std::chrono::milliseconds kQuickPass{10};

struct SeederBed {
    // The recipes go into the bed's scene after its members are built; the fake's baseline comes
    // from a separate `smallScene()` and is not touched by them. Set "a" has no `include` and
    // takes the whole venue, "b" takes the gateway with its chains, so a finished build leaves two
    // rows.
    SeederBed() {
        seed.database().exec("INSERT INTO rigs(id, name) VALUES('demo', 'Demo Venue')");
        scene["sets"] = {{{"id", "demo-set-a"}, {"name", "A"}}, {{"id", "demo-set-b"}, {"name", "B"}, {"include", {"gw"}}}};
    }
    int demoSets() { return countRows(seed, "SELECT COUNT(*) FROM network_sets WHERE id LIKE 'demo-set-%'"); }

    demoseed::SeedStore seed;
    json scene = smallScene();
    std::shared_ptr<FakeSetSource> source = std::make_shared<FakeSetSource>(baselineOf(smallScene()));
};

TEST(DemoSetSeeder, StartsFromTheStoredFlagAndBuildsOnceSettled) {
    // No row, "0" and "true" all leave the seeder ready. The value "true" is there to show that
    // the flag is not read as a loose boolean.
    for (const char* stored : {"none", "0", "true"}) {
        SCOPED_TRACE(stored);
        SeederBed bed;
        if (std::string(stored) != "none")
            bed.seed.database().exec(std::string("INSERT INTO metadata(key, description, value) VALUES('demo_sets_pending', 'd', '") +
                                     stored + "')");
        DemoSetSeeder seeder(bed.scene, bed.seed.store(), kQuickPass);
        seeder.attach(bed.source, [] { return true; });
        EXPECT_EQ(seeder.state(), "ready");
        seeder.stop();
        EXPECT_EQ(bed.source->captures(), 0);
    }

    SeederBed bed;
    // The flag has to be stored before the seeder is created, since the constructor takes its
    // first state from it: the state is "pending" below even before a source is attached.
    markDemoSetsPending(bed.seed.store());
    CapturedLog log;
    DemoSetSeeder seeder(bed.scene, bed.seed.store(), kQuickPass);
    EXPECT_EQ(seeder.state(), "pending");
    // Settled, but the server is not RUNNING yet: no baseline, no failure, nothing logged.
    bed.source->set(true, false);
    seeder.attach(bed.source, [] { return true; });
    // Three captures show that the seeder keeps trying after the not-running exception. One would
    // not tell a retry from giving up.
    ASSERT_TRUE(korvtest::eventually([&] { return bed.source->captures() >= 3; }));
    EXPECT_EQ(seeder.state(), "pending");
    EXPECT_EQ(bed.demoSets(), 0);
    EXPECT_FALSE(korvtest::logged(log, "Demo Rig Sets"));

    bed.source->set(true, true);
    ASSERT_TRUE(korvtest::eventually([&] { return seeder.state() == "ready"; }));
    EXPECT_EQ(bed.demoSets(), 2);
    EXPECT_EQ(bed.seed.metadata("demo_sets_pending"), "0");
    EXPECT_TRUE(korvtest::logged(log, "Demo Rig Sets created from the settled venue"));
}

// The seed's baselines and Sets are snapshots of the whole venue: once they are stored, the heap they
// took is handed back.
TEST(DemoSetSeeder, ASeedHandsItsFreedHeapBack) {
    SeederBed bed;
    markDemoSetsPending(bed.seed.store());
    DemoSetSeeder seeder(bed.scene, bed.seed.store(), kQuickPass);
    bed.source->set(true, true);
    // Read before `attach`, because the seeder may build and release as soon as it has a source. A
    // later reading could already include the release being waited for.
    const std::uint64_t before = ks::heap::releaseCount();
    seeder.attach(bed.source, [] { return true; });
    ASSERT_TRUE(korvtest::eventually([&] { return seeder.state() == "ready"; }));
    // A separate wait, as the release may come after the state has turned to "ready". Any increase
    // is accepted, not an exact count.
    EXPECT_TRUE(korvtest::eventually([&] { return ks::heap::releaseCount() > before; }, std::chrono::seconds(30)));
}

TEST(DemoSetSeeder, RecipeErrorFailsUntilTheNextRequest) {
    SeederBed bed;
    // Set "a" stays valid and "b" now names an unknown device, so finding no rows below shows that
    // a failed build stores neither.
    bed.scene["sets"][1]["include"] = {"nowhere"};
    markDemoSetsPending(bed.seed.store());
    CapturedLog log;
    DemoSetSeeder seeder(bed.scene, bed.seed.store(), kQuickPass);
    seeder.attach(bed.source, [] { return true; });
    ASSERT_TRUE(korvtest::eventually([&] { return seeder.state() == "failed"; }));
    EXPECT_EQ(bed.demoSets(), 0);
    // The flag stays up after a failure, so the stored state still says that the Sets are missing.
    EXPECT_EQ(bed.seed.metadata("demo_sets_pending"), "1");
    EXPECT_TRUE(korvtest::logged(log, "\"error_message\":\"Demo Set recipe names an unknown device: nowhere\""));
    EXPECT_TRUE(korvtest::logged(log, "Demo Rig Sets could not be created"));
    // A new request tries again (and fails again on the same recipe).
    seeder.requestSeed();
    // The state was "failed" already and cannot show that a second attempt took place, so the test
    // waits for a second log line instead.
    ASSERT_TRUE(korvtest::eventually([&] { return korvtest::linesWith(log, "Demo Rig Sets could not be created") == 2; }));
    EXPECT_EQ(seeder.state(), "failed");
}

TEST(DemoSetSeeder, RequestDuringABuildNeedsASecondBuild) {
    SeederBed bed;
    markDemoSetsPending(bed.seed.store());
    DemoSetSeeder seeder(bed.scene, bed.seed.store(), kQuickPass);
    // The first settled baseline passes; the second capture, which leads to the build, waits.
    bed.source->allow(1);
    seeder.attach(bed.source, [] { return true; });
    // One finished capture and one held means that the seeder is now inside the pass that leads to
    // the build. The request must come before the next permit, or the build could finish first and
    // the test would miss the overlap.
    ASSERT_TRUE(korvtest::eventually([&] { return bed.source->captures() == 1 && bed.source->blocked(); }));
    seeder.requestSeed();
    bed.source->allow(1);
    // That build is written, but it began before the request: the seeder stays pending and captures again.
    ASSERT_TRUE(korvtest::eventually([&] { return bed.demoSets() == 2 && bed.source->blocked(); }));
    EXPECT_EQ(bed.source->captures(), 2);
    EXPECT_EQ(seeder.state(), "pending");
    bed.source->allow(-1);
    ASSERT_TRUE(korvtest::eventually([&] { return seeder.state() == "ready"; }));
    // Two captures led to the first build and at least two more must lead to the second, since the
    // one made before the request does not count for it. More passes are allowed, so this is a
    // lower bound.
    EXPECT_GE(bed.source->captures(), 4);
}

TEST(DemoSetSeeder, StopWakesTheWaitAndCallsFromManyThreadsAreSafe) {
    SeederBed bed;
    markDemoSetsPending(bed.seed.store());
    {
        // Passes far apart: "at once" must not be a wait that ran out.
        DemoSetSeeder slow(bed.scene, bed.seed.store(), 2 * korvtest::kLongDeadline);
        const korvtest::Stopwatch started;
        slow.stop();
        slow.stop();
        EXPECT_LT(started.elapsed(), korvtest::kAtOnce);
    }
    DemoSetSeeder seeder(bed.scene, bed.seed.store(), std::chrono::milliseconds(1));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value because the loop changes it while the threads run. Thread 0
        // attaches, thread 1 requests, thread 2 just reads the state, and thread 3 stops the
        // seeder while the others may still be calling it.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                if (t == 0) seeder.attach(bed.source, [] { return true; });
                if (t == 1) seeder.requestSeed();
                (void)seeder.state();
            }
            if (t == 3) seeder.stop();
        });
    }
    for (auto& thread : threads) thread.join();
    seeder.stop();
    // How far the seeder got before the stop depends on thread timing, so no exact state can be
    // expected; the one that must not occur is "failed".
    EXPECT_NE(seeder.state(), "failed");
}

}  // namespace
