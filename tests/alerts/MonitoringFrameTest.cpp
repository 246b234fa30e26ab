/*
 * Builds MonitoringFrames from live-data JSON and checks what ends up in them, then checks that
 * refilling a used frame gives back its source. The refill tests cover both a frame overwritten
 * from an unrelated one and the cheaper path, where a frame still tied to its build takes back
 * only what was written since. The build tests go from unusable documents, through ids, names,
 * groups and server signals, to broken text and wrong types. The last one assembles its document
 * from the server's own model classes, so the field names come from their serialization. Samples
 * carry the frame's time, which the tests pass in as a constant.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "AlertTestSupport.h"
#include "alerts/DeviceReadings.h"
#include "alerts/MonitoringFrame.h"
#include "rest/model/DeviceGroup.h"
#include "rest/model/DeviceSummary.h"
#include "rest/model/DiscoverySettings.h"
#include "rest/model/ExternalControllersStatus.h"
#include "rest/model/LiveData.h"
#include "rest/model/LiveDataResponse.h"
#include "rest/model/LiveMetadata.h"
#include "rest/model/NodeType.h"
#include "rest/model/ProtocolError.h"

namespace {

using nlohmann::json;
using ks::alerts::MonitoringFrame;
using ks::alerts::networkMonitoringFrame;
using ks::alerts::TargetSet;

// boolSample expects this time on every sample it reads, so frames checked through it must be
// built with it.
constexpr std::int64_t kFrameAt = 4200;

json liveWith(json data) {
    return json{{"data", std::move(data)}};
}

// Absence cannot pass for false: a missing target or signal throws from at(), a voided sample from
// value(), and a value of another type from std::get.
bool boolSample(const MonitoringFrame& frame, const std::string& target, const std::string& signal) {
    const auto& sample = frame.samples.at(target).at(signal);
    EXPECT_EQ(sample.at, kFrameAt);
    return std::get<bool>(sample.value.value());
}

// A frame refilled from another ends equal to it, whatever it held before: entries of devices gone, a
// device's changed values, the readings and the discovery grace of an earlier pass all give way.
TEST(MonitoringFrameRefill, EndsEqualToItsSource) {
    // Neither device has a stableId, so the targets are plainly "a" and "b".
    const auto network = [](const char* nameOfA, bool bOffline, bool discovering, std::int64_t at) {
        json devices = json::array({{{"id", "a"}, {"rdmUid", "7ff7:1"}, {"sensorCount", 2}, {"deviceName", nameOfA}},
                                    {{"id", "b"}, {"connectionStatus", bOffline ? "disconnected" : "connected"}}});
        return networkMonitoringFrame(liveWith({{"devices", devices},
                                                {"groups", json::array({{{"id", "g"}, {"deviceIds", {"a", "b"}}}})},
                                                {"metadata", {{"discovery", {{"isDiscovering", discovering}}}}}}),
                                      at);
    };
    const MonitoringFrame stored = network("Spot", true, false, kFrameAt);
    // The stored frame as a pass left it: readings added, the samples of a disconnected device voided.
    MonitoringFrame passed = stored;
    // The time differs from the frame's own, so a refill that only corrected values would still
    // leave the frames unequal.
    passed.samples["a"]["device.warning"] = ks::alerts::Sample{true, kFrameAt - 10};
    // The sample stays in the map with its time but without a value, which is different from
    // having no sample.
    passed.samples.at("b").at("device.offline").value.reset();
    passed.signalTargets["device.warning"] = {"a"};
    passed.unsupportedSignals["sensor.value:1"] = {"a"};
    passed.configurationChangedAt["a"] = 5;
    passed.configurationSequence["a"] = 2;
    // Same network as `stored` plus one device and one group, used in both directions: as the kept
    // frame its extras must go, as the source they must arrive.
    MonitoringFrame grown = network("Spot", true, false, kFrameAt);
    grown.targets.insert("c");
    grown.samples["c"]["device.offline"] = ks::alerts::Sample{false, kFrameAt};
    grown.groups["h"] = {"c"};
    // `kept` is what the frame holds before the refill, `source` what it must equal afterwards.
    const struct {
        const char* what;
        MonitoringFrame kept;
        MonitoringFrame source;
    } cases[] = {
        {"empty", MonitoringFrame(), stored},
        {"a previous pass", passed, stored},
        {"restamped", network("Spot", true, false, kFrameAt - 1000), stored},
        {"a device renamed and back online, discovering", network("Wash", false, true, kFrameAt), stored},
        {"a device and group gone", grown, stored},
        {"unavailable", networkMonitoringFrame(json::object(), kFrameAt), stored},
        {"readings of this pass", stored, passed},
        {"a device and group added", stored, grown},
        {"no data any more", stored, networkMonitoringFrame(json::object(), kFrameAt)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MonitoringFrame frame = c.kept;
        // If the two were equal already, the comparison after the refill would prove nothing.
        ASSERT_NE(frame, c.source);
        ks::alerts::refillFrame(frame, c.source);
        EXPECT_EQ(frame, c.source);
    }
}

// A working frame refilled again from the build it was refilled from gets back only what its writers marked
// (and the samples' time): it ends as a whole refill would leave it. Another build is refilled whole.
TEST(MonitoringFrameRefill, FromItsOwnBuildBringsBackWhatTheWritersMarked) {
    // The readings below state their sample and change times on this scale, while the frame's
    // samples use kFrameAt; addDeviceReadings is given both.
    constexpr std::int64_t kWall = 1700000000000;
    const auto build = [](json devices, std::uint64_t source, std::int64_t at) {
        MonitoringFrame frame = networkMonitoringFrame(liveWith({{"devices", std::move(devices)}}), at);
        // Identifies the build. A refill compares it to decide between restoring the marked
        // entries and copying everything, so two builds with different content must not share a
        // number.
        frame.writes.source = source;
        return frame;
    };
    const json devices = json::array({{{"id", "a"}, {"rdmUid", "7ff7:1"}, {"deviceName", "Spot"}},
                                      {{"id", "b"}, {"rdmUid", "7ff7:2"}, {"connectionStatus", "disconnected"}}});
    const MonitoringFrame first = build(devices, 1, kFrameAt);
    // Copying keeps build number 1, so a refill from this frame still counts as the same build
    // although its sample times are 1000 later.
    MonitoringFrame restamped = first;
    ks::alerts::restampNetworkFrame(restamped, kFrameAt + 1000);
    const auto reading = [&](const std::string& target, json entry) {
        // The target and entry are captured by value because the returned function runs later, in
        // the case loop, after this call's arguments are gone.
        return [target, entry](MonitoringFrame& frame) {
            ks::alerts::addDeviceReadings(frame, target, json::array({entry}), kFrameAt, kWall);
        };
    };
    json configuration = {{"signal", "configuration.changed:60"}, {"value", false}, {"sampledAt", kWall},
                          {"changedAt", {{"at", kWall - 5}, {"sequence", 3}}}};
    // The network build does not fill device.warning, so a rule on it needs a device reading and
    // gives requestedReadings something to plan.
    json warningRule = alerttest::offlineRule();
    warningRule["expression"] = alerttest::compareNode("device.warning");
    const json plannedRows = json::array({{{"id", "r"}, {"revision", 1}, {"rule", warningRule}}});
    // A json assignment copies deeply, so the edits below leave `devices` as it was for the other
    // cases.
    json renamed = devices;
    renamed[0]["deviceName"] = "Wash";
    json added = devices;
    added.push_back({{"id", "c"}});
    const struct {
        const char* what;
        std::function<void(MonitoringFrame&)> write;
        MonitoringFrame source;
        // The expected return value of the second refill: true for a whole copy, false when at
        // most the marked entries were restored.
        bool whole;
    } cases[] = {
        {"nothing written, the same frame", [](MonitoringFrame&) {}, first, false},
        {"nothing written, restamped", [](MonitoringFrame&) {}, restamped, false},
        {"a reading's sample", reading("a", {{"signal", "device.warning"}, {"value", true}, {"sampledAt", kWall}}),
         restamped, false},
        {"a reading over a network sample",
         reading("a", {{"signal", "device.offline"}, {"value", true}, {"sampledAt", kWall}}), first, false},
        {"a reading of a device the network lacks",
         reading("zz", {{"signal", "device.warning"}, {"value", true}, {"sampledAt", kWall}}), restamped, false},
        {"an unsupported reading", reading("a", {{"signal", "sensor.value:1"}, {"unsupported", true}}), first, false},
        {"a configuration change read", reading("a", configuration), restamped, false},
        {"the readings planned by a rule",
         [&](MonitoringFrame& frame) { ks::alerts::requestedReadings(plannedRows, frame); }, first, false},
        {"another build of the same devices", reading("a", configuration), build(devices, 2, kFrameAt), true},
        {"a device renamed", [](MonitoringFrame&) {}, build(renamed, 2, kFrameAt), true},
        {"a device added", [](MonitoringFrame&) {}, build(added, 2, kFrameAt), true},
        {"a device removed", [](MonitoringFrame&) {}, build(json::array({devices[0]}), 2, kFrameAt), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MonitoringFrame frame;
        // An empty frame belongs to no build, so the first refill must be whole. It also ties the
        // frame to build 1, which the next refill relies on.
        ASSERT_TRUE(ks::alerts::refillFrame(frame, first));
        c.write(frame);
        // The return value shows which path was taken. Equality alone could not, since both paths
        // must end with the same content: build 2 of the same devices is copied whole although its
        // data match.
        EXPECT_EQ(ks::alerts::refillFrame(frame, c.source), c.whole);
        // An entry that a writer changed without marking would survive the partial refill and show
        // up here.
        EXPECT_EQ(frame, c.source);
        // Refilled again with nothing written: still nothing to bring back.
        EXPECT_FALSE(ks::alerts::refillFrame(frame, c.source));
        // The refill must also clear the marks and adopt the source's build number. Otherwise the
        // second call would report a whole copy again after the cases with build 2.
        EXPECT_EQ(frame, c.source);
    }
}

TEST(MonitoringFrameBuild, UnavailableDocuments) {
    // A missing or non-object "data", or a document that is no object itself, yields an
    // unavailable frame instead of an exception.
    for (const json& document : {json::object(), json::array(), json{{"data", 3}}, json{{"data", nullptr}}, json("x")}) {
        SCOPED_TRACE(document.dump());
        const MonitoringFrame frame = networkMonitoringFrame(document, kFrameAt);
        EXPECT_FALSE(frame.available);
        EXPECT_TRUE(frame.targets.empty());
        EXPECT_TRUE(frame.samples.empty());
        // The signals are listed even without data: server signals keep their fixed target, device
        // signals get an empty set.
        EXPECT_EQ(frame.signalTargets, (std::map<std::string, TargetSet>{{"controller.present", {"server"}},
                                                                          {"device.offline", {}},
                                                                          {"device.wrongSubnet", {}},
                                                                          {"network.error", {"server"}}}));
    }
}

TEST(MonitoringFrameBuild, RecordsGroupsAndNames) {
    // Each record tests one choice. `a` has empty strings that must count as missing, `b` has a
    // stable id different from its record id, `c` to `e` have unusable sensor counts, and `f` sits
    // in the disconnected list while its status says connected.
    const json document = liveWith(json::parse(R"({
        "devices": [
            {"id": "a", "stableId": "", "deviceName": "", "rdmDeviceLabel": "Label A", "rdmUid": "7ff7:00000001",
             "sensorCount": 3, "connectionStatus": "connected"},
            {"id": "b", "stableId": "rdm:B", "deviceName": "Name B", "rdmDeviceLabel": "Label B", "sensorCount": 3.0,
             "connectionStatus": "disconnected", "wrongSubnet": true},
            {"id": "ctl", "nodeType": "Controller"},
            {"id": "ext", "nodeType": "ExternalController", "stableId": "x"},
            {"id": "c", "sensorCount": 2147483648},
            {"id": "d", "sensorCount": -1, "deviceName": "D", "rdmUid": ""},
            {"id": "e", "sensorCount": "4"}
        ],
        "disconnected": [
            {"id": "f", "connectionStatus": "connected", "sensorCount": 2147483647}
        ],
        "groups": [
            {"id": "g1", "deviceIds": ["b", "ctl", "zz"], "stableDeviceIds": ["a"]},
            {"id": "empty"}
        ]
    })"));
    const MonitoringFrame frame = networkMonitoringFrame(document, kFrameAt);
    EXPECT_TRUE(frame.available);
    // A target is the stable id if it is not empty, otherwise the record id: `b` becomes "rdm:B",
    // `a` stays "a". Both controller kinds are left out.
    EXPECT_EQ(frame.targets, (TargetSet{"a", "c", "d", "e", "f", "rdm:B"}));
    EXPECT_EQ(frame.deviceIds.at("rdm:B"), "b");
    // The device name comes first, then the RDM label, then an empty string; an empty device name
    // falls through, which gives "Label A".
    EXPECT_EQ(frame.targetNames, (std::map<std::string, std::string>{
                                     {"a", "Label A"}, {"c", ""}, {"d", "D"}, {"e", ""}, {"f", ""}, {"rdm:B", "Name B"}}));
    // Membership depends on a non-empty rdmUid, not on the look of the id: "rdm:B" has none and
    // `d` has an empty one.
    EXPECT_EQ(frame.rdmTargets, (TargetSet{"a"}));
    // 3.0, 2^31, -1 and "4" are ignored, never wrapped.
    EXPECT_EQ(frame.sensorCounts, (std::map<std::string, int>{{"a", 3}, {"f", 2147483647}}));
    // Filled from the "disconnected" list alone. `b` is offline by its status but not in this set.
    EXPECT_EQ(frame.disconnectedTargets, (TargetSet{"f"}));
    EXPECT_FALSE(boolSample(frame, "a", "device.offline"));
    EXPECT_TRUE(boolSample(frame, "rdm:B", "device.offline"));
    // Being in the disconnected list outweighs the record's own status "connected".
    EXPECT_TRUE(boolSample(frame, "f", "device.offline"));
    EXPECT_TRUE(boolSample(frame, "rdm:B", "device.wrongSubnet"));
    EXPECT_FALSE(boolSample(frame, "a", "device.wrongSubnet"));
    // Record ids map to stable ids; the controller's id is no record id, so it stays as written.
    EXPECT_EQ(frame.groups, (std::map<std::string, TargetSet>{{"empty", {}}, {"g1", {"a", "ctl", "rdm:B", "zz"}}}));
    // Devices whose record has no status or wrongSubnet field are still targets of both signals.
    EXPECT_EQ(frame.signalTargets.at("device.offline"), frame.targets);
    EXPECT_EQ(frame.signalTargets.at("device.wrongSubnet"), frame.targets);
    // The member is an optional, so this checks that it is empty, not that it holds false.
    EXPECT_FALSE(frame.discovering);
    EXPECT_FALSE(frame.samples.contains("server"));  // no metadata, no server samples
}

TEST(MonitoringFrameBuild, ServerSignalsFromMetadata) {
    struct MetadataCase {
        const char* label;
        const char* metadata;
        // Every row must set this, as it is dereferenced without a check; the other two may be
        // empty.
        std::optional<bool> networkError;
        std::optional<bool> controllerPresent;
        std::optional<bool> discovering;
    };
    // network.error is true when either key holds something non-empty. An empty array, an empty
    // object and null count as nothing, while a text such as "x" counts as an error. A controller
    // or discovery entry that is not an object is ignored.
    const std::vector<MetadataCase> cases = {
        {"empty errors, one conflict", R"({"protocolErrors": [], "portConflicts": [{"port": 6454}]})", true, std::nullopt, std::nullopt},
        {"two empty arrays", R"({"protocolErrors": [], "portConflicts": []})", false, std::nullopt, std::nullopt},
        {"neither key", R"({})", false, std::nullopt, std::nullopt},
        {"null and an empty object", R"({"protocolErrors": null, "portConflicts": {}})", false, std::nullopt, std::nullopt},
        {"a text counts", R"({"protocolErrors": "x"})", true, std::nullopt, std::nullopt},
        {"controllers without hasAny", R"({"externalControllers": {}})", false, std::nullopt, std::nullopt},
        {"controllers and discovery", R"({"externalControllers": {"hasAny": true}, "discovery": {"isDiscovering": false}})", false, true, false},
        {"discovery not an object", R"({"discovery": true, "externalControllers": 1})", false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const MonitoringFrame frame = networkMonitoringFrame(liveWith({{"metadata", json::parse(c.metadata)}}), kFrameAt);
        EXPECT_EQ(boolSample(frame, "server", "network.error"), *c.networkError);
        const auto& server = frame.samples.at("server");
        // Without hasAny there must be no sample at all, since a false one would claim that no
        // controller is present.
        EXPECT_EQ(server.contains("controller.present"), c.controllerPresent.has_value());
        if (c.controllerPresent) {
            EXPECT_EQ(boolSample(frame, "server", "controller.present"), *c.controllerPresent);
        }
        // Compares optionals, so an unknown discovery state is not accepted in place of false.
        EXPECT_EQ(frame.discovering, c.discovering);
    }
    const MonitoringFrame notObject = networkMonitoringFrame(liveWith({{"metadata", json::array()}}), kFrameAt);
    // Unlike an empty metadata object, which gives network.error a false sample, an array gives
    // the server no samples.
    EXPECT_FALSE(notObject.samples.contains("server"));
}

TEST(MonitoringFrameBuild, DeviceTextsComeOutAsValidUtf8) {
    // Built in code because json::parse rejects invalid UTF-8. The bytes cover three kinds of
    // damage: 0xff and 0xfe never occur in UTF-8, 0xc3 lacks its second byte, and 0x80 is a
    // continuation byte without a start.
    const json document = liveWith({{"devices", {{{"id", "a"}, {"stableId", "s\xff"}, {"rdmDeviceLabel", "Spot \xc3(1"}}}},
                                    {"groups", {{{"id", "g\xfe"}, {"deviceIds", {"a", "m\x80"}}}}}});
    const MonitoringFrame frame = networkMonitoringFrame(document, kFrameAt);
    // EF BF BD is U+FFFD, the replacement character, encoded in UTF-8.
    EXPECT_EQ(frame.targets, (TargetSet{"s\xef\xbf\xbd"}));
    // Only the broken byte is replaced; the "(" after it is kept, not swallowed as part of the
    // sequence.
    EXPECT_EQ(frame.targetNames.at("s\xef\xbf\xbd"), "Spot \xef\xbf\xbd(1");
    // Ids must be cleaned the same way everywhere, or the member "a" would lead to a target that
    // does not exist. Unknown members such as "m" plus 0x80 are cleaned too.
    EXPECT_EQ(frame.groups.at("g\xef\xbf\xbd"), (TargetSet{"m\xef\xbf\xbd", "s\xef\xbf\xbd"}));
    EXPECT_EQ(frame.deviceIds.at("s\xef\xbf\xbd"), "a");
    // dump() throws on invalid UTF-8 by default, so one uncleaned name would make the whole
    // document impossible to write.
    EXPECT_NO_THROW((void)json(frame.targetNames).dump());
}

TEST(MonitoringFrameBuild, WrongTypesThrowTheLibraryError) {
    struct BadCase {
        const char* label;
        const char* data;
    };
    // A key that is present with the wrong type throws, and null counts as a wrong type, not as a
    // missing key: a null nodeType fails where an absent one is accepted. Sensor counts are the
    // exception, as the records test shows.
    const std::vector<BadCase> cases = {
        {"record without id", R"({"devices": [{"stableId": "a"}]})"},
        {"numeric id", R"({"devices": [{"id": 1}]})"},
        {"numeric name", R"({"devices": [{"id": "a", "deviceName": 2}]})"},
        {"text wrongSubnet", R"({"devices": [{"id": "a", "wrongSubnet": "yes"}]})"},
        {"null nodeType", R"({"devices": [{"id": "a", "nodeType": null}]})"},
        {"record not an object", R"({"disconnected": ["a"]})"},
        {"devices an object", R"({"devices": {"a": {"id": "a"}}})"},
        {"group without id", R"({"groups": [{"deviceIds": []}]})"},
        {"group members not an array", R"({"groups": [{"id": "g", "deviceIds": "a"}]})"},
        {"text isDiscovering", R"({"metadata": {"discovery": {"isDiscovering": "no"}}})"},
        {"null hasAny", R"({"metadata": {"externalControllers": {"hasAny": null}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // json::exception covers both a missing key and a wrong type. Parse errors derive from it
        // too, so the text of a new case must itself be valid JSON.
        EXPECT_THROW(networkMonitoringFrame(liveWith(json::parse(c.data)), kFrameAt), json::exception);
    }
    try {
        networkMonitoringFrame(liveWith(json::parse(R"({"groups": [{"id": "g", "stableDeviceIds": [7]}]})")), kFrameAt);
        ADD_FAILURE();
    } catch (const json::type_error& e) {
        // 302 is the library's id for a value whose type does not match the requested one.
        EXPECT_EQ(e.id, 302);
        // Searches for a part of the message, because the library puts its own prefix before it.
        EXPECT_NE(std::string(e.what()).find("type must be string, but is number"), std::string::npos);
    }
}

TEST(MonitoringFrameBuild, LiveDataResponseAsTheServerWritesIt) {
    using namespace org::openapitools::server::model;
    DeviceSummary node;
    node.setId("dev-1");
    node.setStableId("rdm:7FF7:00000001");
    node.setDeviceName("Truss left");
    node.setRdmUid("7ff7:00000001");
    node.setConnectionStatus("connected");
    node.setWrongSubnet(true);
    NodeType nodeKind;
    nodeKind.setValue(NodeType::eNodeType::NODE);
    node.setNodeType(nodeKind);
    // Only the id and the node type are set; the type alone must keep it out of the targets.
    DeviceSummary controller;
    controller.setId("ctl-1");
    NodeType controllerKind;
    controllerKind.setValue(NodeType::eNodeType::CONTROLLER);
    controller.setNodeType(controllerKind);
    // Has neither a stable id nor a device name, so the record id and the RDM label must step in.
    DeviceSummary gone;
    gone.setId("dev-2");
    gone.setRdmDeviceLabel("Spare");
    gone.setConnectionStatus("disconnected");
    DeviceGroup group;
    group.setId("stage");
    group.setName("Stage");
    // Members are given as record ids; the frame must hold them as targets, with "dev-1" turned
    // into its stable id.
    group.setDeviceIds({"dev-1", "dev-2"});
    ExternalControllersStatus controllers;
    controllers.setHasAny(true);
    DiscoverySettings discovery;
    discovery.setIsDiscovering(true);
    // A single entry is enough to make network.error true.
    ProtocolError error;
    error.setId("e1");
    error.setProtocol("artnet");
    error.setMessage("bad packet");
    LiveMetadata metadata;
    metadata.setExternalControllers(controllers);
    metadata.setDiscovery(discovery);
    metadata.setProtocolErrors({error});
    LiveData data;
    data.setDevices({node, controller});
    data.setDisconnected({gone});
    data.setGroups({group});
    data.setMetadata(metadata);
    LiveDataResponse response;
    response.setData(data);
    json document;
    // Serializing the models takes the JSON keys and value spellings from the server's classes,
    // where the other tests write them by hand.
    to_json(document, response);

    const MonitoringFrame frame = networkMonitoringFrame(document, kFrameAt);
    EXPECT_TRUE(frame.available);
    EXPECT_EQ(frame.targets, (TargetSet{"dev-2", "rdm:7FF7:00000001"}));
    // Maps each target back to its record id; the two are the same for a device without a stable
    // id.
    EXPECT_EQ(frame.deviceIds, (std::map<std::string, std::string>{{"dev-2", "dev-2"}, {"rdm:7FF7:00000001", "dev-1"}}));
    EXPECT_EQ(frame.targetNames, (std::map<std::string, std::string>{{"dev-2", "Spare"}, {"rdm:7FF7:00000001", "Truss left"}}));
    EXPECT_EQ(frame.rdmTargets, (TargetSet{"rdm:7FF7:00000001"}));
    EXPECT_EQ(frame.disconnectedTargets, (TargetSet{"dev-2"}));
    // No device had a sensor count set, so none may appear, not even 0.
    EXPECT_TRUE(frame.sensorCounts.empty());
    // Groups are keyed by id, "stage", not by the display name "Stage".
    EXPECT_EQ(frame.groups, (std::map<std::string, TargetSet>{{"stage", {"dev-2", "rdm:7FF7:00000001"}}}));
    EXPECT_FALSE(boolSample(frame, "rdm:7FF7:00000001", "device.offline"));
    EXPECT_TRUE(boolSample(frame, "rdm:7FF7:00000001", "device.wrongSubnet"));
    EXPECT_TRUE(boolSample(frame, "dev-2", "device.offline"));
    EXPECT_TRUE(boolSample(frame, "server", "controller.present"));
    EXPECT_TRUE(boolSample(frame, "server", "network.error"));
    EXPECT_EQ(frame.discovering, true);
}

} // namespace
