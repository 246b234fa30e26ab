/*
 * Builds the demo's alert rules and dashboard from the venue scene and stores them as compact JSON
 * text. The builders only read the scene: a lookup by id, name or protocol finds its item, leaves
 * a rule out, or throws. The two seed functions finish building before they open a
 * StoreTransaction, so a bad scene fails before the first insert, and a database error unwinds
 * without reaching the commit. Both use a plain INSERT, so the rows of an earlier seed have to be
 * gone when they run.
 */
#include "demo/DemoSeedDocuments.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "db/StoreTransaction.h"
#include "demo/DemoSceneValues.h"
#include "demo/VenueScene.h"

namespace ks::demo {

using json = nlohmann::json;

namespace {

// The node whose RDM fixtures the "running hot" rule watches, and the dashboard's sensor device.
constexpr const char* kHotNodeId = "orchestra-pit-node";
// Matched against the scene's device `id`; the widget stores that device's `uiUuid` instead, which
// deviceUuid looks up.
constexpr const char* kSensorDeviceId = "sr-fly-gallery-node";

// `object[key]` when present and not null, else null: the hot list reads absent chains as empty.
const json* optionalMember(const json& object, const char* key) {
    // A parent that is no object counts as absent too, so appendHotList can walk down several
    // levels without a type check at each. The pointer returned leads into the scene and holds
    // only while the scene lives unchanged.
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// A UID part of a chain entry: integers as they are, floats truncated toward zero, booleans 0 or 1.
// Negative or non-finite values would print as some other UID: refused.
std::uint64_t uidPart(const json& uid, const char* key) {
    const json* value = optionalMember(uid, key);
    std::optional<std::uint64_t> part;
    // A missing value leaves `part` unset, as do negative integers and unlisted types such as
    // texts, so all of them end in the one throw below.
    if (value == nullptr) {
    } else if (value->is_boolean()) {
        part = value->get<bool>() ? 1 : 0;
    } else if (value->is_number_unsigned()) {
        // Tested before the signed case because the library's is_number_integer is true for
        // unsigned numbers as well: a value above INT64_MAX read as signed would turn negative and
        // be refused.
        part = value->get<std::uint64_t>();
    } else if (value->is_number_integer()) {
        if (value->get<std::int64_t>() >= 0) part = std::uint64_t(value->get<std::int64_t>());
    } else if (value->is_number_float()) {
        const double number = std::trunc(value->get<double>());
        // The range is tested before the cast, since converting a double outside the target's
        // range is undefined. NaN fails both comparisons. 6.9 gives 6, and -0.5 truncates to
        // negative zero, which passes as 0.
        if (number >= 0 && number < 18446744073709551616.0) part = std::uint64_t(number);
    }
    if (!part) throw std::runtime_error(std::string("Demo venue scene RDM device needs a UID ") + key);
    return *part;
}

// Upper-case hex, padded to at least 4 and 8 digits: manufacturer 19283 and device 26 become
// "rdm:4B53:0000001A". The padding is a minimum, so a larger part prints all its digits; the
// longest text has 37 characters and fits the buffer.
std::string hotListId(const json& entry) {
    const json* uid = optionalMember(entry, "uid");
    if (uid == nullptr || !uid->is_object()) throw std::runtime_error("Demo venue scene RDM device needs a uid");
    char text[64];
    std::snprintf(text, sizeof text, "rdm:%04" PRIX64 ":%08" PRIX64, uidPart(*uid, "manufacturer"),
                  uidPart(*uid, "device_id"));
    return text;
}

// Appends the chain UIDs of one node to the hot list, ports and chains in order.
void appendHotList(const json& device, json& hotList) {
    const json* config = optionalMember(device, "responderConfig");
    const json* node = config ? optionalMember(*config, "device") : nullptr;
    const json* artnet = node ? optionalMember(*node, "artnet") : nullptr;
    const json* ports = artnet ? optionalMember(*artnet, "ports") : nullptr;
    if (ports == nullptr) return;
    for (const json& port : *ports) {
        const json* chain = optionalMember(port, "rdm_devices");
        // A port without a chain is skipped alone; the ports after it still count. UIDs that occur
        // twice are kept twice.
        if (chain == nullptr) continue;
        for (const json& entry : *chain) hotList.push_back(hotListId(entry));
    }
}

// The first generator of the protocol in scene order wins. One without a `protocol` counts as
// Art-Net, the same default SeedWriter::universeHistory uses; the two must stay alike, or the
// viewer would name a universe recorded under another protocol.
int64_t generatorUniverse(const json& scene, const std::string& protocol) {
    for (const json& generator : sceneMember(scene, "dmxGenerators", "")) {
        const std::string generatorProtocol =
            generator.contains("protocol") ? sceneText(generator, "protocol", "DMX generator") : "artnet";
        if (generatorProtocol == protocol) return sceneInteger(generator, "universe", "DMX generator");
    }
    throw std::runtime_error("Demo venue scene is missing a " + protocol + " DMX generator");
}

// An `id` that is missing or no text just fails to match; only the device that matches needs a
// text `uiUuid`. With duplicate ids the first device wins here.
std::string deviceUuid(const json& scene, const std::string& id) {
    for (const json& device : sceneMember(scene, "devices", ""))
        if (device.is_object() && device.value("id", json()) == id) return sceneText(device, "uiUuid", "device " + id);
    throw std::runtime_error("Demo venue scene is missing device " + id);
}

// Groups are matched by their exact name, so renaming one in the scene makes demoDashboardDocument
// throw until the name there follows.
std::string groupId(const json& scene, const std::string& name) {
    for (const json& group : sceneMember(scene, "groups", ""))
        if (group.is_object() && group.value("name", json()) == name) return sceneText(group, "id", "group " + name);
    throw std::runtime_error("Demo venue scene is missing group " + name);
}

json widget(const char* id, const char* type, const char* title, json config, int column, int row, int height,
            int order) {
    return json{{"id", id},
                {"type", type},
                {"title", title},
                {"config", std::move(config)},
                {"layout", {{"column", column}, {"row", row}, {"width", 4}, {"height", height}}},
                {"order", order}};
}

json dmxViewer(const char* protocol, int64_t universe) {
    return json{{"protocol", protocol}, {"universeId", universe}, {"rangeStart", 1}, {"rangeEnd", 64}, {"sizeFactor", 0.72}};
}

}  // namespace

std::vector<std::pair<std::string, json>> demoAlertRules(const json& scene) {
    // Stays empty when the scene names no offline device, which leaves that rule out. A null
    // counts as not named, while a number or other non-text throws.
    std::string offlineId;
    if (const json* network = optionalMember(scene, "network"); network && optionalMember(*network, "offlineDeviceId"))
        offlineId = sceneText(*network, "offlineDeviceId", "network");

    std::optional<std::string> offlineTarget;
    json hotList = json::array();
    for (const json& device : sceneMember(scene, "devices", "")) {
        const json& id = sceneMember(device, "id", "device");
        // The last device of that id wins, as a later entry of a list overrides an earlier one.
        if (!offlineId.empty() && id == offlineId) offlineTarget = stableIdForDevice(device);
        // If several devices carry this id, the fixtures of each are added.
        if (id == kHotNodeId) appendHotList(device, hotList);
    }

    std::vector<std::pair<std::string, json>> rules;
    // Tested before the list is moved into the rule, and it keeps a rule with an empty device list
    // from being stored.
    if (!hotList.empty()) {
        // The comparison is strict: a value of 27.0 does not meet "gt", 27.1 does. Both delays are
        // 10 seconds.
        rules.emplace_back("demo-fixtures-hot",
                           json{{"version", 1},
                                {"name", "Orchestra pit fixtures running hot"},
                                {"severity", "warning"},
                                {"scope", {{"devices", std::move(hotList)}}},
                                {"grouping", "combined"},
                                {"aggregation", {{"mode", "any"}}},
                                {"triggerDelayMs", 10000},
                                {"recoveryDelayMs", 10000},
                                {"expression",
                                 {{"op", "compare"}, {"signal", "sensor.value"}, {"sensorId", 0}, {"comparison", "gt"}, {"value", 27.0}}}});
    }
    if (offlineTarget) {
        // json::array makes the single target a list, whatever a compiler's brace rules make of
        // one element. This rule is appended second because callers are promised ascending ids.
        rules.emplace_back("demo-node-offline",
                           json{{"version", 1},
                                {"name", "Touring tie-line offline"},
                                {"severity", "critical"},
                                {"scope", {{"devices", json::array({*offlineTarget})}}},
                                {"triggerDelayMs", 15000},
                                {"expression",
                                 {{"op", "compare"}, {"signal", "device.offline"}, {"comparison", "eq"}, {"value", true}}}});
    }
    return rules;
}

json demoDashboardDocument(const json& scene) {
    // Looked up in widget order, so that the first missing item is the one reported.
    const int64_t artnetUniverse = generatorUniverse(scene, "artnet");
    const int64_t sacnUniverse = generatorUniverse(scene, "sacn");
    const std::string sensorDevice = deviceUuid(scene, kSensorDeviceId);
    const std::string gatewaysGroup = groupId(scene, "Network Gateways");
    const std::string infrastructureGroup = groupId(scene, "Stage Infrastructure");

    // The titles are fixed texts of the demo; the universes are the scene's.
    json widgets = json::array();
    // Each widget is 4 columns wide, so the first three fill columns 0, 4 and 8 of row 0. They are
    // 4 rows high, which puts the status widget directly below them at row 4.
    widgets.push_back(widget("dmx-artnet-5", "dmx-viewer", "Art-Net Universe 5", dmxViewer("artnet", artnetUniverse), 0, 0, 4, 0));
    widgets.push_back(widget("dmx-sacn-17", "dmx-viewer", "sACN Universe 17", dmxViewer("sacn", sacnUniverse), 4, 0, 4, 1));
    widgets.push_back(widget("sensor-node-temperature", "sensor-timeline", "SR Fly Gallery Temperature",
                             json{{"sources", json::array({json{{"deviceId", sensorDevice}, {"sensorId", 0}}})}, {"window", "all"}},
                             8, 0, 4, 2));
    widgets.push_back(widget("groups-status", "device-group-status", "Infrastructure Status",
                             json{{"groupIds", json::array({gatewaysGroup, infrastructureGroup})}}, 0, 4, 2, 3));
    return json::array({json{{"id", "venue-overview"},
                             {"name", "Venue Overview"},
                             {"description", "Live look at the Demo Venue rig: DMX output, node temperature, and gateway status."},
                             {"widgets", std::move(widgets)}}});
}

void seedAlertRules(Rideduvez& store, const json& scene) {
    const auto rules = demoAlertRules(scene);
    StoreTransaction transaction(store);
    // Declared after the transaction, so it is destroyed first: the statement is finalized before
    // the transaction ends, also when an exception unwinds.
    SQLite::Statement insert(transaction.database(),
                             "INSERT INTO alert_rules(rigId,id,revision,document,updated_at) VALUES(?,?,1,?,?)");
    for (const auto& [id, document] : rules) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset comes before the binds.
        insert.reset();
        insert.clearBindings();
        insert.bind(1, kDemoRigId);
        insert.bind(2, id);
        insert.bind(3, storedJson(document));
        // SQLiteCpp's bind copies the text, so the temporary may end with this line.
        insert.bind(4, wallClockMs());
        // The clock is read for each row, so the rules of one seed can differ in updated_at by
        // some milliseconds.
        insert.exec();
    }
    transaction.commit();
}

void seedDashboardWorkspace(Rideduvez& store, const json& scene) {
    const std::string document = storedJson(demoDashboardDocument(scene));
    StoreTransaction transaction(store);
    SQLite::Statement insert(transaction.database(),
                             "INSERT INTO dashboard_workspaces(scope,schema_version,revision,document) VALUES('site',1,1,?)");
    insert.bind(1, document);
    insert.exec();
    transaction.commit();
}

}  // namespace ks::demo
