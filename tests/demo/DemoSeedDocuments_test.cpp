// The demo's alert rules and dashboard: their stored texts for the committed scene, the rule documents
// pass the alert rule parser, and the scene mutations that leave a rule out, move a value or
// fail the seed.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DemoSeedTestSupport.h"
#include "alerts/AlertRule.h"
#include "demo/DemoSeedDocuments.h"
#include "demo/DemoSeeder.h"

using nlohmann::json;
using namespace ks::demo;
using namespace demoseed;

namespace {

// The alert rule parser's verdict on a rule document: its first problem, or empty.
std::string ruleProblems(const json& rule) {
    try {
        // The parsed rule is thrown away: acceptance means only that no std::exception came out.
        // Returning the parser's text rather than a bool lets a failed expectation print the
        // reason.
        ks::alerts::parseRule(rule);
        return "";
    } catch (const std::exception& error) {
        return error.what();
    }
}

// The ids keep the order in which demoAlertRules returns them, so a comparison with Case::ids
// checks order as well as presence.
std::vector<std::string> ruleIds(const json& scene) {
    std::vector<std::string> ids;
    for (const auto& [id, document] : demoAlertRules(scene)) ids.push_back(id);
    return ids;
}

// Hands out a reference into the caller's scene, so a change written through it lands in that
// scene. The reference holds only until the devices array grows or is replaced. Once a mutation
// has renamed the node, a second call throws.
json& pitNode(json& scene) {
    for (auto& device : scene["devices"])
        if (device["id"] == "orchestra-pit-node") return device;
    throw std::runtime_error("no pit node");
}

TEST(DemoSeedDocuments, CommittedSceneRules) {
    const auto rules = demoAlertRules(committedScene());
    // Fatal on a mismatch, because the lines below index rules[0] and rules[1].
    ASSERT_EQ(rules.size(), 2u);
    for (const auto& [id, document] : rules) EXPECT_EQ(ruleProblems(document), "") << id;

    EXPECT_EQ(rules[0].first, "demo-fixtures-hot");
    const json& hot = rules[0].second;
    ASSERT_EQ(hot["scope"]["devices"].size(), 20u);  // both chains of the pit node, in order
    // The two ends agree with the count: 0x00010001 to 0x00010014 spans 0x14 = 20 consecutive
    // numbers.
    EXPECT_EQ(hot["scope"]["devices"][0], "rdm:7FF1:00010001");
    EXPECT_EQ(hot["scope"]["devices"][19], "rdm:7FF1:00010014");
    // The long device list is emptied in a copy so that the rest of the rule compares as one text.
    // nlohmann::json sorts object keys here, so the dump does not depend on the order in which
    // fields were set. The text also pins the threshold as a floating-point number: an integer
    // would be dumped as 27, not 27.0.
    json withoutDevices = hot;
    withoutDevices["scope"]["devices"] = json::array();
    EXPECT_EQ(withoutDevices.dump(),
              R"({"aggregation":{"mode":"any"},"expression":{"comparison":"gt","op":"compare","sensorId":0,)"
              R"("signal":"sensor.value","value":27.0},"grouping":"combined","name":"Orchestra pit fixtures running hot",)"
              R"("recoveryDelayMs":10000,"scope":{"devices":[]},"severity":"warning","triggerDelayMs":10000,"version":1})");
    EXPECT_EQ(rules[1].first, "demo-node-offline");
    EXPECT_EQ(rules[1].second.dump(),
              R"({"expression":{"comparison":"eq","op":"compare","signal":"device.offline","value":true},)"
              R"("name":"Touring tie-line offline","scope":{"devices":["rdm:7FF0:00010A00"]},"severity":"critical",)"
              R"("triggerDelayMs":15000,"version":1})");
}

TEST(DemoSeedDocuments, RulesFollowTheScene) {
    struct Case {
        const char* name;
        std::function<void(json&)> mutate;
        std::vector<std::string> ids;
    };
    // Drops the lists but leaves the ports in place, unlike the case that removes the whole artnet
    // block. Erasing a key that a port does not have does nothing.
    auto noChains = [](json& s) {
        for (auto& port : pitNode(s)["responderConfig"]["device"]["artnet"]["ports"]) port.erase("rdm_devices");
    };
    const std::vector<Case> cases = {
        {"no offline device id", [](json& s) { s["network"].erase("offlineDeviceId"); }, {"demo-fixtures-hot"}},
        {"offline id names no device", [](json& s) { s["network"]["offlineDeviceId"] = "gone"; }, {"demo-fixtures-hot"}},
        {"no pit node", [](json& s) { pitNode(s)["id"] = "pit"; }, {"demo-node-offline"}},
        {"pit node without chains", noChains, {"demo-node-offline"}},
        {"pit node without Art-Net", [](json& s) { pitNode(s)["responderConfig"]["device"].erase("artnet"); }, {"demo-node-offline"}},
        {"neither",
         [noChains](json& s) {
             noChains(s);
             s["network"].erase("offlineDeviceId");
         },
         {}},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so that no mutation reaches the next one or the shared
        // static scene.
        json scene = committedScene();
        c.mutate(scene);
        EXPECT_EQ(ruleIds(scene), c.ids) << c.name;
    }

    // With neither rule the seeded table stays empty.
    SeedStore seeded;
    json scene = committedScene();
    // Relies on "neither" being the last case; one appended after it would run here in its place.
    cases.back().mutate(scene);
    ASSERT_TRUE(DemoSeeder::seed(seeded.store(), scene, false));
    EXPECT_EQ(seeded.cli("SELECT count(*) FROM alert_rules"), "0");
}

TEST(DemoSeedDocuments, HotListAndOfflineTarget) {
    json scene = committedScene();
    // This reference points into the devices array, so it has to be finished with before the
    // push_back below, which may move the array's elements.
    json& ports = pitNode(scene)["responderConfig"]["device"]["artnet"]["ports"];
    // Shows how a uid becomes an id. Parts are padded to 4 and 8 uppercase hex digits: 1 and 0xAB
    // give 0001:000000AB. Number-like values are converted, 2.9 to 2 and true to 1. Parts wider
    // than the padding are kept whole, so 0x12345 stays 12345. The port without a list adds
    // nothing.
    ports = json::array({{{"universe", 3}, {"rdm_devices", json::array({{{"uid", {{"manufacturer", 1}, {"device_id", 0xAB}}}},
                                                                        {{"uid", {{"manufacturer", 2.9}, {"device_id", true}}}}})}},
                         {{"universe", 4}},
                         {{"universe", 5}, {"rdm_devices", json::array({{{"uid", {{"manufacturer", 0x12345}, {"device_id", 0x1234567890LL}}}}})}}});
    // Two devices with the offline id: the last one is the target.
    json twin = scene["devices"][12];
    twin["id"] = "foh-truss-node";
    // Lower case on purpose: the expected target has the same digits in upper case behind the
    // "rdm:" prefix.
    twin["rdmUid"] = "7ff5:0000abcd";
    scene["devices"].push_back(twin);
    const auto rules = demoAlertRules(scene);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].second["scope"]["devices"], json::array({"rdm:0001:000000AB", "rdm:0002:00000001", "rdm:12345:1234567890"}));
    EXPECT_EQ(rules[1].second["scope"]["devices"], json::array({"rdm:7FF5:0000ABCD"}));

    struct Fault {
        const char* name;
        // Null means that the uid key itself is removed instead of overwritten.
        json uid;
    };
    for (const Fault& fault : {Fault{"no device_id", {{"manufacturer", 1}}}, Fault{"text part", {{"manufacturer", "1"}, {"device_id", 1}}},
                               Fault{"negative part", {{"manufacturer", -1}, {"device_id", 1}}}, Fault{"no uid", nullptr}}) {
        json broken = scene;
        // Port 0, entry 0 is the hand-made uid from above, since `broken` copies the already
        // changed scene.
        json& entry = pitNode(broken)["responderConfig"]["device"]["artnet"]["ports"][0]["rdm_devices"][0];
        if (fault.uid.is_null()) entry.erase("uid"); else entry["uid"] = fault.uid;
        // A bad uid has to fail the whole call, not drop out of the list. Negative numbers and
        // text are refused even though 2.9 and true were accepted above.
        EXPECT_THROW(demoAlertRules(broken), std::runtime_error) << fault.name;
    }
}

TEST(DemoSeedDocuments, Dashboard) {
    const json& scene = committedScene();
    const json document = demoDashboardDocument(scene);
    // The sensor widget refers to the device by its uiUuid, not its scene id, so the value is read
    // from the scene and spliced into the expected text.
    const std::string fly = sceneDevice(scene, "sr-fly-gallery-node").at("uiUuid");
    EXPECT_EQ(document.dump(),
              R"([{"description":"Live look at the Demo Venue rig: DMX output, node temperature, and gateway status.",)"
              R"("id":"venue-overview","name":"Venue Overview","widgets":[)"
              R"({"config":{"protocol":"artnet","rangeEnd":64,"rangeStart":1,"sizeFactor":0.72,"universeId":5},"id":"dmx-artnet-5",)"
              R"("layout":{"column":0,"height":4,"row":0,"width":4},"order":0,"title":"Art-Net Universe 5","type":"dmx-viewer"},)"
              R"({"config":{"protocol":"sacn","rangeEnd":64,"rangeStart":1,"sizeFactor":0.72,"universeId":17},"id":"dmx-sacn-17",)"
              R"("layout":{"column":4,"height":4,"row":0,"width":4},"order":1,"title":"sACN Universe 17","type":"dmx-viewer"},)"
              R"({"config":{"sources":[{"deviceId":")" + fly + R"(","sensorId":0}],"window":"all"},"id":"sensor-node-temperature",)"
              R"("layout":{"column":8,"height":4,"row":0,"width":4},"order":2,"title":"SR Fly Gallery Temperature","type":"sensor-timeline"},)"
              R"({"config":{"groupIds":["network-gateways","stage-infrastructure"]},"id":"groups-status",)"
              R"("layout":{"column":0,"height":2,"row":4,"width":4},"order":3,"title":"Infrastructure Status","type":"device-group-status"}]}])");

    // The universe follows the scene, the title does not; the first group of a name wins.
    json moved = scene;
    moved["dmxGenerators"][0]["universe"] = 7;
    moved["dmxGenerators"][1].erase("protocol");  // now Art-Net too: the first Art-Net generator still counts
    // With generator 1 now counted as Art-Net, generator 3 is the first sACN one, and its universe
    // 9 must reach the second widget.
    moved["dmxGenerators"][3]["universe"] = 9;
    moved["groups"][2]["name"] = "Network Gateways";
    const json widgets = demoDashboardDocument(moved)[0]["widgets"];
    EXPECT_EQ(widgets[0]["title"], "Art-Net Universe 5");
    EXPECT_EQ(widgets[0]["config"]["universeId"], 7);
    EXPECT_EQ(widgets[1]["config"]["universeId"], 9);
    EXPECT_EQ(widgets[3]["config"]["groupIds"], json::array({"network-gateways", "stage-infrastructure"}));

    struct Missing {
        std::function<void(json&)> mutate;
        const char* message;
    };
    const std::vector<Missing> missing = {
        {[](json& s) { s["dmxGenerators"] = json::array({s["dmxGenerators"][1]}); }, "Demo venue scene is missing a artnet DMX generator"},
        {[](json& s) { s["groups"][1]["name"] = "Stage"; }, "Demo venue scene is missing group Stage Infrastructure"},
        {[](json& s) { s["groups"][0]["id"] = 3; }, "Demo venue scene group Network Gateways needs a text id"},
        {[](json& s) { s["dmxGenerators"][0]["universe"] = "5"; }, "Demo venue scene DMX generator needs an integer universe"},
    };
    for (const Missing& m : missing) {
        json broken = scene;
        m.mutate(broken);
        // The try block, unlike EXPECT_THROW, gives access to the message. A nlohmann::json
        // exception is not a std::runtime_error, so a raw type error from the library would escape
        // this handler and fail the test.
        try {
            demoDashboardDocument(broken);
            // Reached only when the call returned normally; the failure is recorded and the
            // remaining cases still run.
            ADD_FAILURE() << m.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), m.message);
        }
    }
}

}  // namespace
