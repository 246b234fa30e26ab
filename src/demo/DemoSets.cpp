/*
 * Builds the demo rig's stored Sets from the scene's recipes and a baseline captured from the
 * running venue. The worker thread of DemoSetSeeder waits until a seed is pending, a source is
 * attached and two successive captures agree, then hands the baseline to buildDemoSets and the
 * result to writeDemoSets. The pending state lives twice: in the metadata row demo_sets_pending,
 * which changes in the same transaction as the Set rows, and in pending_, which the constructor
 * loads from that row and requestSeed raises. After a forced seed the caller therefore has to call
 * requestSeed as well, since the database flag alone does not wake a running worker.
 */
#include "demo/DemoSets.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/Rideduvez.h"
#include "db/SetState.h"
#include "db/StoreTransaction.h"
#include "db/TimeUtils.h"
#include "demo/DemoSeeder.h"
#include "demo/VenueScene.h"
#include "foundation/HeapRelease.h"
#include "foundation/NXLogging.h"
#include "mvr/SetExchangeService.h"
#include "sets/NetworkSetService.h"

namespace ks::demo {

using json = nlohmann::json;

namespace {

constexpr const char* kDemoRigId = "demo";
constexpr const char* kPendingKey = "demo_sets_pending";

std::string upperAscii(std::string text) {
    // The lambda takes unsigned char because toupper is undefined for a negative char value.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Case-sensitive: "RDM:..." does not count as a stable id and is looked up as a scene device name
// instead.
bool hasRdmPrefix(const std::string& name) { return name.size() >= 4 && name.compare(0, 4, "rdm:") == 0; }

// "rdm:MMMM:DDDDDDDD" of an RDM device behind a port; wider numbers keep their low 16 or 32 bits.
std::string portDeviceId(const json& rdmDevice) {
    const json& uid = rdmDevice.at("uid");
    // The casts do the narrowing: 0x14A50 becomes 4A50. The upper-case, zero-padded form must
    // match what resolve() yields, because the ids are compared as text.
    const auto manufacturer = static_cast<std::uint16_t>(uid.at("manufacturer").get<std::uint64_t>());
    const auto deviceId = static_cast<std::uint32_t>(uid.at("device_id").get<std::uint64_t>());
    // The text takes 17 characters and its terminator, so 24 bytes cannot truncate it.
    char text[24];
    std::snprintf(text, sizeof text, "rdm:%04X:%08X", static_cast<unsigned>(manufacturer),
                  static_cast<unsigned>(deviceId));
    return text;
}

// An entry for a scene device that is absent from the captured baseline. Its ports object starts
// empty, so port settings appear only where a recipe adds them through applyConfiguration.
json nodeEntry(const json& device, const std::string& stableId) {
    const std::string label = device.value("label", "");
    json display = {
        {"stableId", stableId},
        {"deviceName", label},
        {"rdmDeviceLabel", label},
        {"rdmUid", uidOf(stableId)},
        {"ipAddress", device.value("ip", "")},
        {"macAddress", device.value("mac", "")},
        {"nodeType", "Node"},
        {"protocols", json::array({{{"protocol", "ARTNET"}}, {{"protocol", "RDM"}}, {{"protocol", "LLRP"}}})},
    };
    return {
        {"stableId", stableId},
        {"display", std::move(display)},
        {"configuration", {{"deviceName", label}, {"rdmDeviceLabel", label}, {"ports", json::object()}}},
        {"coverage", json::object()},
        {"universeKeys", json::array()},
        {"modelFingerprint", {{"manufacturerLabel", ""}, {"modelId", ""}, {"modelDescription", ""}}},
        {"readOnly", false},
    };
}

// Combines three levels of the scene: identity and model come from the RDM device, the universe
// from the port it hangs on, and "via" from the label of the device owning that port.
json fixtureEntry(const json& rdmDevice, const json& port, const json& owner, const std::string& stableId) {
    const std::string label = rdmDevice.value("device_label", "");
    const std::int64_t address = rdmDevice.value("dmx_start_address", std::int64_t{1});
    json display = {
        {"stableId", stableId},
        {"deviceName", label},
        {"rdmDeviceLabel", label},
        {"rdmUid", uidOf(stableId)},
        {"manufacturerLabel", rdmDevice.value("manufacturer_label", "")},
        {"modelDescription", rdmDevice.value("model_description", "")},
        {"modelId", std::to_string(rdmDevice.value("model_id", std::int64_t{0}))},
        {"nodeType", "Fixture"},
        {"protocols", json::array({{{"protocol", "RDM"}}})},
        {"dmxAddress", address},
        {"dmxFootprint", rdmDevice.value("dmx_footprint", std::int64_t{1})},
        {"via", owner.value("label", "")},
        {"borrowsParentNetwork", true},
    };
    // Copied out of display before display is moved into the result; after the move these members
    // could no longer be read.
    json fingerprint = {{"manufacturerLabel", display["manufacturerLabel"]},
                        {"modelId", display["modelId"]},
                        {"modelDescription", display["modelDescription"]}};
    return {
        {"stableId", stableId},
        {"display", std::move(display)},
        {"configuration",
         {{"deviceName", label},
          {"rdmDeviceLabel", label},
          {"dmxAddress", address},
          {"dmxPersonalityIndex", rdmDevice.value("current_personality", std::int64_t{1})},
          {"ports", json::object()}}},
        {"coverage", json::object()},
        {"universeKeys", json::array({{{"protocol", "ARTNET"}, {"universeId", port.value("universe", std::int64_t{0})}}})},
        {"modelFingerprint", std::move(fingerprint)},
        {"readOnly", false},
    };
}

// A copied or moved entry takes `stableId`'s identity; it stands for no running device.
void reidentify(json& entry, const std::string& stableId) {
    // Only the identity changes. Label, model and configuration stay those of the source entry
    // until a recipe's configuration overrides them.
    entry["stableId"] = stableId;
    json& display = entry["display"];
    display["stableId"] = stableId;
    display["rdmUid"] = uidOf(stableId);
    entry.erase("sessionDeviceId");
}

[[noreturn]] void refuseRecipe(const json& recipe, const std::string& problem) {
    // The recipe may be the malformed part, so its id is read without throwing: text is shown as
    // it is, another value as JSON (id 7 gives "Demo Set recipe 7: ..."), and a missing id as "?".
    const json* id = recipe.is_object() && recipe.contains("id") ? &recipe["id"] : nullptr;
    const std::string name = id != nullptr && id->is_string() ? id->get<std::string>() : id != nullptr ? id->dump() : "?";
    throw std::runtime_error("Demo Set recipe " + name + ": " + problem);
}

// The members whose meaning is open are refused before anything is built.
void checkRecipeShape(const json& recipe) {
    // buildOne takes any string here as "all", so a different word has to be refused now or it
    // would silently select the whole venue.
    if (const auto include = recipe.find("include");
        include != recipe.end() && !(include->is_array() || (include->is_string() && *include == "all")))
        refuseRecipe(recipe, "include must be \"all\" or an array of device names");
    // items() walks arrays too, with "0", "1" and so on as keys, so an array would have its
    // positions looked up as device names.
    if (const auto configuration = recipe.find("configuration");
        configuration != recipe.end() && !configuration->is_object())
        refuseRecipe(recipe, "configuration must be an object");
    // Only the form is checked. A missing swap, or a position beyond the end of the chain, makes
    // the at() calls in buildOne throw.
    if (const auto order = recipe.find("order"); order != recipe.end() && order->is_array())
        for (const json& entry : *order)
            if (const auto swap = entry.find("swap"); swap != entry.end() &&
                !(swap->is_array() && swap->size() == 2 && (*swap)[0].is_number() && (*swap)[1].is_number()))
                refuseRecipe(recipe, "order swap must be two positions");
    if (const auto savedOnly = recipe.find("savedOnly"); savedOnly != recipe.end() && savedOnly->is_array())
        for (const json& entry : *savedOnly)
            if (const auto configuration = entry.find("configuration");
                configuration != entry.end() && !configuration->is_object())
                refuseRecipe(recipe, "savedOnly configuration must be an object");
}

// The side rows of a Set: a rebuilt Set keeps its id and must not inherit its predecessor's.
void deleteSideRows(SQLite::Database& database, const std::string& setId) {
    // Opens no transaction of its own: its callers run it inside theirs, so the side rows and the
    // Set row go together.
    for (const char* sql : {"DELETE FROM network_set_abbreviations WHERE set_id=?",
                            "DELETE FROM network_set_name_adjustments WHERE set_id=?"}) {
        SQLite::Statement remove(database, sql);
        remove.bind(1, setId);
        remove.exec();
    }
    SQLite::Statement assets(database, "DELETE FROM network_set_assets WHERE rigId=? AND set_id=?");
    assets.bind(1, kDemoRigId);
    assets.bind(2, setId);
    assets.exec();
}

// The key is spelled out in the SQL and must stay equal to kPendingKey, by which the constructor
// reads the row back. Only the value "1" counts as pending there.
void writePendingFlag(SQLite::Database& database, const char* value) {
    SQLite::Statement flag(database, "INSERT OR REPLACE INTO metadata(key,description,value) "
                                     "VALUES('demo_sets_pending','KorvSet demo seed metadata',?)");
    flag.bind(1, value);
    flag.exec();
}

class NetworkSetDemoSource final : public IDemoSetSource {
public:
    explicit NetworkSetDemoSource(NetworkSetService& service) : service_(service) {}
    json discoveryState() const override { return service_.discoveryState(); }
    json captureBaseline() const override { return service_.captureBaseline(); }

private:
    NetworkSetService& service_;
};

}  // namespace

// Cuts four characters without looking at them, so the argument must be a stable id:
// "rdm:12AB:0000002F" gives "12ab:0000002f". Text shorter than four characters throws
// std::out_of_range.
std::string uidOf(const std::string& stableId) {
    std::string text = stableId.substr(4);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::optional<json> sceneNode(const json& scene, const std::string& stableId) {
    for (const json& device : scene.at("devices"))
        if (stableIdForDevice(device) == stableId) return nodeEntry(device, stableId);
    return std::nullopt;
}

// Tries the scene's own devices first, then the RDM devices behind their ports, and returns the
// first match in scene order. A device without "artnet", "ports" or "rdm_devices" is passed over,
// while one without responderConfig.device throws.
json sceneFixture(const json& scene, const std::string& stableId) {
    if (auto node = sceneNode(scene, stableId)) return std::move(*node);
    for (const json& device : scene.at("devices")) {
        const json& config = device.at("responderConfig").at("device");
        const json artnet = config.value("artnet", json::object());
        for (const json& port : artnet.value("ports", json::array()))
            for (const json& rdmDevice : port.value("rdm_devices", json::array()))
                if (portDeviceId(rdmDevice) == stableId) return fixtureEntry(rdmDevice, port, device, stableId);
    }
    throw std::runtime_error("Demo Set recipe names a fixture the scene does not define: " + stableId);
}

// An "rdm:" name is only brought to upper case, not checked against the scene: "rdm:12ab:0000002f"
// gives "rdm:12AB:0000002F" even if nothing there has that id. Recipes can thus move or copy a
// device to an identity the scene does not define. Other names must equal a scene device's "id".
std::string resolve(const json& scene, const std::string& deviceName) {
    if (hasRdmPrefix(deviceName)) return "rdm:" + upperAscii(deviceName.substr(4));
    for (const json& device : scene.at("devices"))
        if (device.value("id", "") == deviceName) return stableIdForDevice(device);
    throw std::runtime_error("Demo Set recipe names an unknown device: " + deviceName);
}

// A scene name stands for the device and what hangs on its ports: with chains of three and two
// fixtures it yields six ids. An "rdm:" id stands for that one device alone, even if it has ports.
// The same expansion serves include and exclude.
std::set<std::string> selection(const json& scene, const json& topology, const json& deviceNames) {
    std::set<std::string> selected;
    for (const json& element : deviceNames) {
        const auto name = element.get<std::string>();
        std::string id = resolve(scene, name);
        if (!hasRdmPrefix(name)) {
            for (const json& port : topology) {
                if (port.value("sourceStableId", "") != id) continue;
                for (const json& behind : port.value("stableDeviceIds", json::array()))
                    selected.insert(behind.get<std::string>());
            }
        }
        selected.insert(std::move(id));
    }
    return selected;
}

// Keys are dotted paths below "configuration". For "ports.1.universe" the loop steps into "ports",
// then "1", and the assignment after it sets "universe".
void applyConfiguration(json& entry, const json& configuration) {
    for (const auto& [path, value] : configuration.items()) {
        json* node = &entry["configuration"];
        std::size_t start = 0;
        for (std::size_t dot = path.find('.'); dot != std::string::npos; dot = path.find('.', start)) {
            json& child = (*node)[path.substr(start, dot - start)];
            // A missing or null step becomes an object. A step that already holds a number or an
            // array is left alone, and indexing it by name then throws.
            if (child.is_null()) child = json::object();
            node = &child;
            start = dot + 1;
        }
        (*node)[path.substr(start)] = value;
        // start is still 0 only when the path has no dot. Such a setting is mirrored into display
        // if display already has that key: for an entry from fixtureEntry, "dmxAddress" changes in
        // both places and "dmxPersonalityIndex" in configuration alone.
        if (start == 0) {
            const auto display = entry.find("display");
            if (display != entry.end() && display->is_object() && display->contains(path)) (*display)[path] = value;
        }
    }
}

// Reduces a baseline to what run() waits on: wiring, configuration and model. Differences
// elsewhere, such as in display, do not delay the Sets. An empty and a missing device list compare
// alike.
json comparable(const json& snapshot) {
    json view = {{"topology", snapshot.value("topology", json::array())}};
    const auto devices = snapshot.find("devices");
    if (devices != snapshot.end() && devices->is_object() && !devices->empty()) {
        json reduced = json::object();
        for (const auto& [id, entry] : devices->items())
            reduced[id] = {{"configuration", entry.value("configuration", json::object())},
                           {"model", entry.value("modelFingerprint", json::object())}};
        view["devices"] = std::move(reduced);
    }
    return view;
}

// The order of the steps matters. Configuration and chain swaps address devices by their baseline
// ids, so they come before the moves; saved-only entries come after, so they can fill an id that a
// move has vacated; ports are filtered last, against the final devices.
DemoSet buildOne(const json& baseline, const json& scene, const json& recipe) {
    checkRecipeShape(recipe);
    const json& liveDevices = baseline.at("devices");
    json topology = baseline.value("topology", json::array());
    // Another name for the same object, not a copy, so both selections must be done before the
    // steps below edit topology.
    const json& baselineTopology = topology;

    std::set<std::string> selected;
    const json include = recipe.value("include", json("all"));
    if (include.is_string()) {
        for (const auto& [id, entry] : liveDevices.items()) selected.insert(id);
    } else {
        selected = selection(scene, baselineTopology, include);
    }
    // Applied after include, so exclude wins when both name a device. Excluding an id that was not
    // selected does nothing.
    for (const std::string& id : selection(scene, baselineTopology, recipe.value("exclude", json::array())))
        selected.erase(id);

    // Entries are copied, leaving the baseline untouched for the next recipe. A selected id the
    // venue did not report fails the recipe instead of giving a smaller Set.
    json devices = json::object();
    for (const std::string& id : selected) {
        const auto live = liveDevices.find(id);
        if (live == liveDevices.end())
            throw std::runtime_error("Demo Set recipe includes a device the venue did not report: " + id);
        devices[id] = *live;
    }

    // Held in a named object because items() only refers to the json it is called on, and the loop
    // would not keep a temporary alive behind it.
    const json changes = recipe.value("configuration", json::object());
    for (const auto& [name, settings] : changes.items()) {
        const auto entry = devices.find(resolve(scene, name));
        if (entry == devices.end())
            throw std::runtime_error("Demo Set recipe changes a device outside the Set: " + name);
        applyConfiguration(*entry, settings);
    }

    // Changes the order of a port's chain in the topology only: swap [0, 2] turns [A, B, C] into
    // [C, B, A]. portIndex is compared as JSON, so the number 1 does not match the text "1".
    for (const json& order : recipe.value("order", json::array())) {
        const std::string owner = resolve(scene, order.at("source").get<std::string>());
        const json& portIndex = order.at("portIndex");
        const json& swap = order.at("swap");
        for (json& port : topology) {
            if (port.value("sourceStableId", "") != owner || port.value("portIndex", json()) != portIndex) continue;
            json& chain = port.at("stableDeviceIds");
            std::swap(chain.at(swap.at(0).get<std::size_t>()), chain.at(swap.at(1).get<std::size_t>()));
        }
    }

    // Gives an entry a new stable id and renames it wherever the topology mentions it, as port
    // source or in a chain. Moving a device that is not in the Set throws, and an entry already at
    // the target id is replaced.
    const json moves = recipe.value("moveDevices", json::object());
    for (const auto& [key, target] : moves.items()) {
        const std::string from = resolve(scene, key);
        const std::string to = resolve(scene, target.get<std::string>());
        json entry = devices.at(from);
        devices.erase(from);
        reidentify(entry, to);
        devices[to] = std::move(entry);
        for (json& port : topology) {
            if (port.value("sourceStableId", "") == from) port["sourceStableId"] = to;
            if (const auto chain = port.find("stableDeviceIds"); chain != port.end())
                for (json& id : *chain)
                    if (id == from) id = to;
        }
    }

    // Adds an entry without touching the topology. The reported device is preferred, then a copy
    // of another reported one, then the scene's definition. A reported device is taken afresh from
    // the baseline, so this replaces changes made to the same id by the recipe's "configuration".
    for (const json& savedOnly : recipe.value("savedOnly", json::array())) {
        const std::string id = resolve(scene, savedOnly.at("stableId").get<std::string>());
        json entry;
        if (const auto live = liveDevices.find(id); live != liveDevices.end()) {
            entry = *live;
        } else if (const auto copyOf = savedOnly.find("copyOf"); copyOf != savedOnly.end()) {
            entry = liveDevices.at(resolve(scene, copyOf->get<std::string>()));
            reidentify(entry, id);
        } else {
            entry = sceneFixture(scene, id);
        }
        applyConfiguration(entry, savedOnly.value("configuration", json::object()));
        devices[id] = std::move(entry);
    }

    // Ports whose source device is not in the Set are dropped. The chains of kept ports are not
    // filtered, so an excluded fixture stays listed behind an included node.
    json kept = json::array();
    for (json& port : topology)
        if (devices.contains(port.value("sourceStableId", ""))) kept.push_back(std::move(port));

    // Starting from the baseline carries its other top-level fields into the Set; devices and
    // topology are replaced and "members" is dropped before the upgrade.
    json snapshot = baseline;
    snapshot["devices"] = std::move(devices);
    snapshot["topology"] = std::move(kept);
    snapshot.erase("members");

    DemoSet set;
    set.id = recipe.at("id").get<std::string>();
    set.name = recipe.at("name").get<std::string>();
    set.snapshot = SetExchangeService::upgrade(std::move(snapshot), set.id);
    return set;
}

// One refused recipe throws out of the whole build, and since run() writes only afterwards, no Set
// of that pass is stored. A scene without "sets" gives an empty list.
std::vector<DemoSet> buildDemoSets(const json& baseline, const json& scene) {
    std::vector<DemoSet> sets;
    for (const json& recipe : scene.value("sets", json::array())) sets.push_back(buildOne(baseline, scene, recipe));
    return sets;
}

namespace {

void removeDemoSetsAndRaiseFlag(SQLite::Database& database) {
    std::vector<std::string> ids;
    {
        // The ids are gathered first because the side rows are found by them. Selection is by id
        // prefix, so a recipe's id must begin with "demo-set-" for a re-seed to remove its Set;
        // Sets with other ids stay.
        SQLite::Statement query(database, "SELECT id FROM network_sets WHERE rigId=? AND id LIKE 'demo-set-%'");
        query.bind(1, kDemoRigId);
        while (query.executeStep()) ids.push_back(query.getColumn(0).getString());
    }
    for (const std::string& id : ids) deleteSideRows(database, id);
    SQLite::Statement remove(database, "DELETE FROM network_sets WHERE rigId=? AND id LIKE 'demo-set-%'");
    remove.bind(1, kDemoRigId);
    remove.exec();
    writePendingFlag(database, "1");
}

} // namespace

void markDemoSetsPending(Rideduvez& store) {
    // The Set state mutex is taken before the store, as in seedDemoVenue and writeDemoSets.
    // Reversing the order in one of them could deadlock against the others.
    std::unique_lock setLock(ks::sets::setStateMutex());
    StoreTransaction transaction(store);
    removeDemoSetsAndRaiseFlag(transaction.database());
    transaction.commit();
}

// The removal runs inside the seed's transaction, so new demo data, the removal of old Sets and
// the raised flag commit together or not at all. A skipped seed leaves the Sets and the flag as
// they were.
bool seedDemoVenue(Rideduvez& store, const json& scene, bool force, const std::function<bool()>& stopRequested) {
    std::unique_lock setLock(ks::sets::setStateMutex());
    return DemoSeeder::seed(store, scene, force, stopRequested, removeDemoSetsAndRaiseFlag);
}

void writeDemoSets(Rideduvez& store, const std::vector<DemoSet>& sets) {
    std::unique_lock setLock(ks::sets::setStateMutex());
    StoreTransaction transaction(store);
    SQLite::Database& database = transaction.database();
    // Old versions are deleted in a loop of their own before anything is inserted. Otherwise a
    // Set's name could clash with its own predecessor and gain the " (demo)" suffix on each
    // rebuild.
    for (const DemoSet& set : sets) {
        deleteSideRows(database, set.id);
        SQLite::Statement remove(database, "DELETE FROM network_sets WHERE id=? AND rigId=?");
        remove.bind(1, set.id);
        remove.bind(2, kDemoRigId);
        remove.exec();
    }
    const std::string now = TimeUtils::currentTimeStr();
    for (const DemoSet& set : sets) {
        std::string name = set.name;
        {
            // Compares name keys rather than raw names. If a Set kept from elsewhere is called
            // "Main", a recipe's "Main" is stored as "Main (demo)".
            SQLite::Statement clash(database, "SELECT 1 FROM network_sets WHERE rigId=? AND "
                                              "korv_set_name_key(name)=korv_set_name_key(?)");
            clash.bind(1, kDemoRigId);
            clash.bind(2, name);
            if (clash.executeStep()) name += " (demo)";
        }
        SQLite::Statement insert(database,
                                 "INSERT INTO network_sets (id, name, created_at, updated_at, snapshot_version, "
                                 "completeness_state, snapshot_json, rigId) VALUES (?, ?, ?, ?, ?, 'complete', ?, ?)");
        insert.bind(1, set.id);
        insert.bind(2, name);
        insert.bind(3, now);
        insert.bind(4, now);
        insert.bind(5, 2);
        insert.bind(6, set.snapshot.dump());  // invalid UTF-8 throws: nothing is stored then
        insert.bind(7, kDemoRigId);
        insert.exec();
    }
    // Lowered in the same transaction as the inserts: if one fails, the flag stays "1" and the
    // next start of the program tries again.
    writePendingFlag(database, "0");
    transaction.commit();
}

// The source holds a plain reference, so the service must outlive the worker's use of it.
std::shared_ptr<IDemoSetSource> demoSetSourceFor(NetworkSetService& service) {
    return std::make_shared<NetworkSetDemoSource>(service);
}

DemoSetSeeder::DemoSetSeeder(json scene, Rideduvez& store, std::chrono::milliseconds passInterval)
    : scene_(std::move(scene)), store_(store), passInterval_(passInterval) {
    {
        // Reading the stored flag resumes work that an earlier process left undone. A missing row,
        // NULL or a value other than "1" means nothing is pending.
        StoreLock lock = store_.lock();
        SQLite::Statement query(store_.database(), "SELECT value FROM metadata WHERE key=?");
        query.bind(1, kPendingKey);
        pending_ = query.executeStep() && !query.getColumn(0).isNull() && query.getColumn(0).getString() == "1";
    }
    // Started last, once pending_ is set: the constructor writes it without mutex_, which is sound
    // only while no worker exists.
    worker_ = std::thread([this] { run(); });
}

// Destroying a std::thread that is still joinable would terminate the program.
DemoSetSeeder::~DemoSetSeeder() { stop(); }

void DemoSetSeeder::attach(std::shared_ptr<IDemoSetSource> source, std::function<bool()> venueRunning) {
    {
        // Both are set under one lock so that run() never pairs a new source with an old venue
        // check. Until this call a pending seed just waits.
        std::lock_guard lock(mutex_);
        source_ = std::move(source);
        venueRunning_ = std::move(venueRunning);
    }
    wake_.notify_all();
}

void DemoSetSeeder::requestSeed() {
    {
        std::lock_guard lock(mutex_);
        // Clearing the error matters as much as the request, because run() idles while one is set.
        // The new generation tells a pass already under way that its result is outdated.
        pending_ = true;
        error_.clear();
        ++generation_;
    }
    wake_.notify_all();
}

std::string DemoSetSeeder::state() const {
    std::lock_guard lock(mutex_);
    // Checked first because a failure leaves pending_ true, which would otherwise read as
    // "pending".
    if (!error_.empty()) return "failed";
    return pending_ ? "pending" : "ready";
}

void DemoSetSeeder::stop() {
    {
        // mutex_ is released before the join, since the worker needs it to finish. A pass already
        // building or writing runs to its end first, so stop() can wait that long.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Several threads may stop at once: one joins, the others wait for it.
    std::lock_guard join(joinMutex_);
    if (worker_.joinable()) worker_.join();
}

// Builds only after two successive passes see the same comparable baseline. With captures A, B, B
// the first two are remembered and the third triggers the build. mutex_ is held while waiting and
// deciding, and released for captures, building and writing, so state() and requestSeed() are not
// held up by them.
void DemoSetSeeder::run() {
    std::unique_lock lock(mutex_);
    std::optional<json> previous;
    while (!stopping_) {
        // No predicate is needed: an early or spurious wake only brings the next pass forward, and
        // the conditions are tested again below.
        wake_.wait_for(lock, passInterval_);
        if (stopping_) return;
        // A failure is not retried until requestSeed clears it. Dropping the remembered baseline
        // keeps a later request from matching against an old capture.
        if (!pending_ || !source_ || !error_.empty()) {
            previous.reset();
            continue;
        }
        // Copied under the lock for use without it; the shared pointer keeps this source alive
        // even if attach() replaces it meanwhile.
        const std::shared_ptr<IDemoSetSource> source = source_;
        const std::function<bool()> venueRunning = venueRunning_;
        const std::uint64_t generation = generation_;
        lock.unlock();
        bool seeded = false;
        try {
            std::optional<json> current;
            if (!venueRunning) throw std::runtime_error("Demo Set seeder has no venue state to wait for");
            // A state without "settled" counts as not settled. No capture is made then, which also
            // resets the comparison below.
            if (venueRunning() && source->discoveryState().value("settled", false)) {
                try {
                    current = source->captureBaseline();
                } catch (const ks::sets::NetworkSetRuntimeUnavailableError&) {
                    // The server is not RUNNING yet (start-up, reset): no baseline this pass.
                }
            }
            lock.lock();
            if (!current || !pending_) {
                previous.reset();
                continue;
            }
            if (!previous || comparable(*previous) != comparable(*current)) {
                previous = std::move(current);
                continue;
            }
            lock.unlock();
            const std::vector<DemoSet> sets = buildDemoSets(*current, scene_);
            writeDemoSets(store_, sets);
            NXLOG_INFO().event("demo.sets_created").kv("sets", static_cast<std::uint64_t>(sets.size()))
                .message("Demo Rig Sets created from the settled venue");
            lock.lock();
            // If requestSeed ran during the build, say raising the generation from 3 to 4, the
            // Sets just written may describe the earlier seed. pending_ then stays true and they
            // are built again.
            if (generation_ == generation) pending_ = false;
            previous.reset();
            seeded = true;
        } catch (const std::exception& e) {
            NXLOG_ERROR().event("demo.sets_failed").errorMessage(e.what()).message("Demo Rig Sets could not be created");
            // The exception may arrive with the lock released, as from the capture or the write,
            // or held, as from the comparison. Locking it a second time would itself throw.
            if (!lock.owns_lock()) lock.lock();
            error_ = e.what();
            previous.reset();
        }
        // The baselines and Sets of the seed (whole-venue snapshots) are freed by now: hand them back,
        // with the seeder's mutex let go.
        if (seeded) {
            lock.unlock();
            ks::heap::releaseSoon();
            lock.lock();
        }
    }
}

}  // namespace ks::demo
