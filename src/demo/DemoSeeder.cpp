/*
 * Fills the demo database from the venue scene in one transaction, and reads recorded sensor
 * history back. seed compares a SHA-256 fingerprint with the stored one and returns early when
 * they match; otherwise it wipes the old rows, fixes a seed time and an epoch one history span
 * before it, and lets SeedWriter write devices, histories and settings against those two times.
 * The metadata rows go in last within the same transaction, so a failed or stopped seed leaves the
 * earlier state and its fingerprint in place. The store lock is held throughout, and the methods
 * of SeedWriter rely on it.
 */
#include "demo/DemoSeeder.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "db/Rideduvez.h"
#include "db/StoreTransaction.h"
#include "demo/DemoSceneValues.h"
#include "demo/DemoSeedDocuments.h"
#include "demo/DmxWaveform.h"
#include "demo/VenueNodeSensor.h"
#include "demo/VenueScene.h"
#include "rest/UIDevice.h"
#include "simulator/SensorSimulation.h"

namespace ks::demo {

using json = nlohmann::json;

namespace {

// Besides being compared for the skip test, the mere presence of this row marks the database as
// one the demo has seeded, which refuseForeignRigs depends on.
constexpr const char* kFingerprintKey = "demo_seed_fingerprint";
// Read back by the next seed, so that seed times keep rising; it therefore has to survive the
// wipe, as all metadata rows do.
constexpr const char* kSeededAtKey = "demo_seeded_at_ms";
constexpr const char* kEpochKey = "demo_simulation_epoch_ms";
constexpr const char* kMetadataDescription = "KorvSet demo seed metadata";
constexpr const char* kSettingDescription = "KorvSet demo setting";
// The demo server's Sig-Net manager TUID (its own manufacturer id, the device id's high bit set).
constexpr const char* kManagerTuidHex = "7FF7800000DE";

// Every rig's rows of these tables: the demo database belongs to the demo (the seed refuses a database
// that holds rigs of its own, see refuseForeignRigs). Rigs, settings, metadata and network sets stay.
// Deliveries still waiting to be sent stay too: a receiver must still get what was queued for it, and
// the monitor queues the "resolved" of every incident the wipe takes beside them (the outbox carries
// each delivery's whole document, so a row needs no incident or transition to be sent).
constexpr const char* kWipeSql =
    "DELETE FROM sensor_history; DELETE FROM universe_history; DELETE FROM device_activity_log;"
    "DELETE FROM groups; DELETE FROM devices; DELETE FROM server_state;"
    "DELETE FROM dashboard_workspaces; DELETE FROM alert_outbox WHERE status<>'pending'; DELETE FROM alert_transitions;"
    "DELETE FROM alert_incidents; DELETE FROM alert_rules; DELETE FROM alert_configuration_events";

// Stored as written here, without a pass through storedJson, and the same for each device.
constexpr const char* kProtocolsJson =
    R"([{"protocol":"artnet","connectionState":"disconnected"},{"protocol":"rdm","connectionState":"disconnected"},)"
    R"({"protocol":"llrp","connectionState":"disconnected"}])";

// Activity entries of a device: 6 hours after E, 6 hours apart, each device 30 hours after the last.
constexpr std::int64_t kActivityOffsetMs = 21600000;
// Five entries 6 hours apart take 30 hours, so the devices follow each other without a gap or
// overlap: device 0 ends at hour 30 after the epoch, device 1 starts at hour 36. A sixth entry
// would need a step of 36 hours, or it would fall on the next device's first one.
constexpr std::int64_t kActivityDeviceStepMs = 108000000;
constexpr std::int64_t kActivityEntryStepMs = 21600000;

struct ActivityEntry {
    const char* type;
    const char* priority;
    const char* summary;
};
// The position in this list is part of each row's id and sets its time, so reordering the entries
// changes both.
constexpr ActivityEntry kActivityEntries[] = {
    {"DEVICE_DISCOVERY", "INFO", "Venue device discovered"},
    {"DEVICE_DISCOVERY", "INFO", "Venue device discovered"},
    {"LABEL_UPDATE", "INFO", "Device label updated during venue setup"},
    {"FIRMWARE_UPDATE", "INFO", "Firmware maintenance completed"},
    {"DEVICE_DISCOVERY", "WARNING", "Brief network interruption"},
};

// Groups take the colours in scene order and start over after the eighth: group 8, counted from 0,
// gets the first colour again.
constexpr const char* kGroupColorPalette[] = {"#E57373", "#FFB74D", "#FFF176", "#81C784",
                                              "#4FC3F7", "#7986CB", "#CE93D8", "#A1887F"};

// A missing row gives nullopt, which seed needs to tell a database never seeded from one that was.
std::optional<std::string> metadataValue(SQLite::Database& database, const char* key) {
    SQLite::Statement query(database, "SELECT value FROM metadata WHERE key=?");
    query.bind(1, key);
    if (!query.executeStep()) return std::nullopt;
    return query.getColumn(0).getString();
}

// The stored seed time + 1, or 1 when there is none. A stored text that is not a decimal integer, or the
// largest one (its successor would wrap), is refused.
std::int64_t nextSeedTime(const std::optional<std::string>& stored) {
    // seed uses the result as a lower bound, so each seed time is later than the one stored:
    // "5000" gives 5001.
    if (!stored) return 1;
    std::int64_t value = 0;
    const char* begin = stored->data();
    const char* end = begin + stored->size();
    const auto [stop, error] = std::from_chars(begin, end, value);
    // from_chars stops at the first character that does not fit, so `stop != end` is what refuses
    // a text like "12ab". It skips no leading blanks either, so " 12" is refused as well.
    if (stored->empty() || error != std::errc() || stop != end || value == INT64_MAX)
        throw std::runtime_error("Invalid demo metadata demo_seeded_at_ms: " + *stored);
    return value + 1;
}

std::string utcText(std::int64_t ms) { return formatUtcSeconds(UIDevice::WallTime(std::chrono::milliseconds(ms))); }

std::string where(const char* kind, std::size_t index) { return std::string(kind) + " " + std::to_string(index); }

// A database the demo never seeded that already holds a rig of its own is somebody's real installation
// (the demo's writable root is typed by hand): wiping it would erase that rig's devices, groups and alerts.
void refuseForeignRigs(SQLite::Database& database, bool seededBefore) {
    // The stored fingerprint shows that the demo wrote this database, so other rigs found in it do
    // not stop a later seed.
    if (seededBefore) return;
    if (database.execAndGet("SELECT EXISTS(SELECT 1 FROM rigs WHERE id<>'demo')").getInt() != 0)
        throw std::runtime_error("Demo seed refused: the database holds rigs other than the demo rig");
}

// Missing or null gives 0, a list or object its number of members, and any other single value
// counts as one sensor.
std::int64_t sensorCountOf(const json& rdm) {
    const auto it = rdm.find("sensors");
    if (it == rdm.end() || it->is_null()) return 0;
    if (it->is_array() || it->is_object()) return static_cast<std::int64_t>(it->size());
    return 1;
}

// Walks down one key per step and gives false as soon as a level is missing or is no object, so
// devices without this block need no special case.
bool kaldorEnabled(const json& device) {
    const json* level = &device;
    for (const char* key : {"responderConfig", "protocols", "kaldor", "enabled"}) {
        if (!level->is_object()) return false;
        const auto it = level->find(key);
        if (it == level->end()) return false;
        level = &*it;
    }
    // Only the JSON boolean counts: a 1 or the text "true" compares unequal and gives false.
    return *level == true;
}

// The reference returned leads into the scene, nothing is copied. Each level goes through
// sceneMember, so the error names both the device and the first key that is missing.
const json& rdmOf(const json& device, const std::string& at) {
    return sceneMember(sceneMember(sceneMember(device, "responderConfig", at), "device", at), "rdm", at);
}

const json& artnetPortsOf(const json& device, const std::string& at) {
    return sceneMember(sceneMember(sceneMember(sceneMember(device, "responderConfig", at), "device", at), "artnet", at),
                       "ports", at);
}

// Statements prepared once per seed and reset per row.
class Insert {
public:
    // Prepares the statement at once, so a wrong column or table name throws before the first row.
    // The database must outlive the object.
    Insert(SQLite::Database& database, const char* sql) : statement_(database, sql) {}
    template <typename... Values>
    void row(const Values&... values) {
        // Resetting first allows new bindings after the previous row's exec. Clearing them means
        // that a call with too few values stores NULL in the rest rather than the previous row's
        // values. The fold over the comma operator runs left to right, so the values must come in
        // the order of the SQL's question marks.
        statement_.reset();
        statement_.clearBindings();
        int index = 0;
        (bindOne(++index, values), ...);
        statement_.exec();
    }

private:
    // The overloads fix which types a row may hold. A std::size_t converts equally well to several
    // of them and does not compile, so callers cast it to std::int64_t; a std::int16_t or bool
    // would go to the int overload.
    void bindOne(int index, const std::string& value) { statement_.bind(index, value); }
    void bindOne(int index, const char* value) { statement_.bind(index, value); }
    void bindOne(int index, std::int64_t value) { statement_.bind(index, value); }
    void bindOne(int index, int value) { statement_.bind(index, value); }
    void bindOne(int index, double value) { statement_.bind(index, value); }

    SQLite::Statement statement_;
};

// Throws once the caller asks the seed to stop; the open transaction rolls back as it unwinds.
void stopPoint(const std::function<bool()>& stopRequested) {
    // An empty function means that the caller never stops the seed.
    if (stopRequested && stopRequested()) throw std::runtime_error("Demo seed stopped");
}

// Writes the scene's rows for one seed. It keeps references to the database, the scene and the
// stop callback, so all three must outlive it. Its methods open no transaction of their own: they
// run inside the one seed holds, after the wipe, since most of them use a plain INSERT that would
// add to, or clash with, rows left from before.
class SeedWriter {
public:
    SeedWriter(SQLite::Database& database, const json& scene, std::int64_t epoch, std::int64_t seedTime,
               const std::function<bool()>& stopRequested)
        : database_(database), scene_(scene), epoch_(epoch), seedTime_(seedTime), stopRequested_(stopRequested) {}

    void devicesAndSensorHistory() {
        Insert device(database_,
                      "INSERT INTO devices(id,rigId,json,stableId,rdmUid,deviceName,rdmDeviceLabel,ipAddress,subnetMask,"
                      "macAddress,position,modelDescription,manufacturerLabel,sensorCount,softwareLabel,nodeType,"
                      "connectionStatus,isKaldor,portsJson,networkInterfacesJson,sensorsJson,protocolsJson,"
                      "productDetailsJson,availableLanguagesJson) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
        Insert history(database_, "INSERT INTO sensor_history(rigId,deviceId,sensorId,ts,value,rawValue) VALUES(?,?,?,?,?,?)");
        const json& devices = sceneMember(scene_, "devices", "");
        for (std::size_t i = 0; i < devices.size(); ++i) {
            // Asked once per device, because each device brings a whole span of history rows. The
            // check inside the row loop is left out, so a stop takes effect at the next device.
            stopPoint(stopRequested_);
            const json& dev = devices[i];
            const std::string at = where("device", i);
            const std::string& uuid = sceneText(dev, "uiUuid", at);
            const json& rdm = rdmOf(dev, at);
            const std::string& label = sceneText(dev, "label", at);
            const std::int64_t sensorCount = sensorCountOf(rdm);
            // A device without a role counts as a gateway and is stored as "Node"; any other role
            // than "gateway" becomes "Fixture".
            const std::string role = dev.contains("role") ? sceneText(dev, "role", at) : "gateway";
            // The JSON column repeats values that also have columns of their own. Both are taken
            // from the same scene members, so a field changed in one place has to be changed in
            // the other. The members are copied here with any type; the sceneText calls in the row
            // below are what refuse a value that is no text.
            const json record{{"id", sceneMember(dev, "uiUuid", at)},
                              {"stableId", sceneMember(dev, "id", at)},
                              {"rdmUid", sceneMember(dev, "rdmUid", at)},
                              {"deviceName", sceneMember(dev, "label", at)},
                              {"rdmDeviceLabel", sceneMember(dev, "label", at)},
                              {"ipAddress", sceneMember(dev, "ip", at)},
                              {"subnetMask", "255.255.255.0"},
                              {"macAddress", sceneMember(dev, "mac", at)},
                              {"modelDescription", sceneMember(rdm, "model_description", at)},
                              {"manufacturerLabel", sceneMember(rdm, "manufacturer_label", at)},
                              {"softwareLabel", sceneMember(rdm, "software_version_label", at)},
                              {"sensorCount", sensorCount},
                              {"connectionStatus", "disconnected"}};
            // The 24 values follow the column list above one by one. The label fills two columns,
            // deviceName and rdmDeviceLabel, and the scene position is stored as `position`.
            device.row(uuid, kDemoRigId, storedJson(record), stableIdForDevice(dev), sceneText(dev, "rdmUid", at), label,
                       label, sceneText(dev, "ip", at), "255.255.255.0", sceneText(dev, "mac", at),
                       static_cast<std::int64_t>(i), sceneText(rdm, "model_description", at),
                       sceneText(rdm, "manufacturer_label", at), sensorCount, sceneText(rdm, "software_version_label", at),
                       role == "gateway" ? "Node" : "Fixture", "disconnected", kaldorEnabled(dev) ? 1 : 0, "[]", "[]",
                       "[]", kProtocolsJson, "[]", "[]");

            // The same waveform the simulated device's sensor follows, so that history and live values join.
            const auto sensor = venueNodeSensor(i);
            // Both ends are included: the first row lies at the epoch and, if the span is a
            // multiple of the step, the last one exactly at the seed time. The waveform gets the
            // offset from the epoch and not the clock time, so seeds at different times record the
            // same curve.
            for (std::int64_t offset = 0; epoch_ + offset <= seedTime_; offset += DemoSeeder::kHistoryStepMs) {
                const std::int16_t raw = evaluateSensorSimulationValue(sensor, offset);
                // Recorded as sensor 0 for each device, the id that the dashboard's timeline and
                // the hot rule refer to. The reading is stored both converted to Celsius and raw.
                history.row(kDemoRigId, uuid, 0, epoch_ + offset, venueNodeSensorCelsius(raw), static_cast<int>(raw));
            }
        }
    }

    void universeHistory() {
        Insert history(database_,
                       "INSERT INTO universe_history(rigId,protocol,universeId,channel,ts,value) VALUES(?,?,?,?,?,?)");
        const json& generators = sceneMember(scene_, "dmxGenerators", "");
        for (std::size_t g = 0; g < generators.size(); ++g) {
            stopPoint(stopRequested_);
            const json& generator = generators[g];
            const std::string at = where("DMX generator", g);
            // The default matches generatorUniverse, which picks the universe for the dashboard's
            // viewers.
            const std::string protocol = generator.contains("protocol") ? sceneText(generator, "protocol", at) : "artnet";
            // Also serves settings, which runs later and copies the universes without checking
            // that they are integers.
            const std::int64_t universe = sceneInteger(generator, "universe", at);
            const json& waveform = sceneMember(generator, "waveform", at);
            // Only channel 0 is recorded: the history shows the generator's level, not its whole frame.
            for (std::int64_t offset = 0; epoch_ + offset <= seedTime_; offset += DemoSeeder::kHistoryStepMs)
                history.row(kDemoRigId, protocol, universe, 0, epoch_ + offset, static_cast<int>(evaluateDmxWaveform(waveform, offset)));
        }
    }

    void groups() {
        Insert insert(database_, "INSERT INTO groups(id,rigId,name,deviceIds,color) VALUES(?,?,?,?,?)");
        const json& devices = sceneMember(scene_, "devices", "");
        const json& groups = sceneMember(scene_, "groups", "");
        for (std::size_t k = 0; k < groups.size(); ++k) {
            const json& group = groups[k];
            const std::string at = where("group", k);
            json members = json::array();
            for (const json& entry : sceneMember(group, "devices", at)) {
                // Turns each scene id of the group into the `uiUuid` of its device, in the order
                // the group lists them. An id that no device has adds nothing, and a group left
                // without members is stored as an empty list.
                for (std::size_t i = 0; i < devices.size(); ++i)
                    if (sceneMember(devices[i], "id", where("device", i)) == entry)
                        members.push_back(sceneText(devices[i], "uiUuid", where("device", i)));
            }
            insert.row(sceneText(group, "id", at), kDemoRigId, sceneText(group, "name", at), storedJson(members),
                       kGroupColorPalette[k % std::size(kGroupColorPalette)]);
        }
    }

    void activity() {
        Insert insert(database_,
                      "INSERT INTO device_activity_log(id,rigId,deviceId,ts,type,priority,summary,source,metadata) "
                      "VALUES(?,?,?,?,?,?,?,?,?)");
        const std::string metadata = storedJson(json{{"demo", true}});
        const json& devices = sceneMember(scene_, "devices", "");
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const std::string& uuid = sceneText(devices[i], "uiUuid", where("device", i));
            for (std::size_t j = 0; j < std::size(kActivityEntries); ++j) {
                const ActivityEntry& entry = kActivityEntries[j];
                // Device 2, entry 3 lies at 6 + 2 * 30 + 3 * 6 = 84 hours after the epoch.
                const std::int64_t ts = epoch_ + kActivityOffsetMs + std::int64_t(i) * kActivityDeviceStepMs +
                                        std::int64_t(j) * kActivityEntryStepMs;
                // The id is built from both positions, such as "demo-2-3", so it is unique within
                // a seed and the same on the next one, which works because the wipe has emptied
                // the table.
                insert.row("demo-" + std::to_string(i) + "-" + std::to_string(j), kDemoRigId, uuid, ts, entry.type,
                           entry.priority, entry.summary, "demo-seeder", metadata);
            }
        }
    }

    void serverState() {
        // Keyed by universe + 1, as the saved server state numbers universes from 1.
        json universeMap = json::object();
        const json& devices = sceneMember(scene_, "devices", "");
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const std::string at = where("device", i);
            const std::string& uuid = sceneText(devices[i], "uiUuid", at);
            for (const json& port : artnetPortsOf(devices[i], at)) {
                const std::int64_t universe = sceneInteger(port, "universe", at + " port");
                // Tested before the addition below, since adding 1 to the largest value would
                // overflow, which is undefined for signed integers.
                if (universe == INT64_MAX) throw std::runtime_error("Demo venue scene " + at + " port universe is out of range");
                // An unknown key starts as null, and push_back turns null into a list, so no key
                // needs setting up. A port on universe 0 goes under "1". A device with two ports
                // on one universe is listed twice there.
                universeMap[std::to_string(universe + 1)].push_back(uuid);
            }
        }
        // One text for both columns, taken from the seed time rather than from a new reading of
        // the clock.
        const std::string savedAt = utcText(seedTime_);
        Insert insert(database_,
                      "INSERT INTO server_state(rigId,savedAt,reason,universeMap,lastUpdateTimestamp) VALUES(?,?,?,?,?)");
        insert.row(kDemoRigId, savedAt, "demo_seed", storedJson(universeMap), savedAt);
    }

    void settings() {
        // Each universe number once: the selection names numbers, and two protocols may send on one.
        json universes = json::array();
        for (const json& generator : sceneMember(scene_, "dmxGenerators", "")) {
            const json& universe = sceneMember(generator, "universe", "DMX generator");
            // The JSON library compares numbers across types, so 5 and 5.0 count as the same
            // universe and the first form met is kept.
            if (std::find(universes.begin(), universes.end(), universe) == universes.end()) universes.push_back(universe);
        }
        // Sig-Net discovery runs in open mode, as the venue's Sig-Net nodes do: no key to hold, and the
        // manager's identity is the same on every seed.
        const json server{{"server",
                           {{"discovery", {{"startupDurationSeconds", 60}}},
                            {"sensorPolling", {{"mode", "on_demand"}, {"allowPassiveTransport", false}}},
                            {"protocols",
                             {{"signet",
                               {{"mode", "active"}, {"securityMode", "open"}, {"managerTuidHex", kManagerTuidHex}}}}}}}};
        // The wipe leaves settings alone, so these rows may exist already: OR REPLACE sets these
        // keys back to the demo's values, and settings under other keys stay.
        Insert insert(database_, "INSERT OR REPLACE INTO settings(key,description,value) VALUES(?,?,?)");
        insert.row("korvset_settings", kSettingDescription, storedJson(server));
        insert.row("universe_selection", kSettingDescription, storedJson(universes));
        // The same list as in the row before, here wrapped in an object; the two have to agree.
        insert.row("client_settings", kSettingDescription, storedJson(json{{"selectedUniverses", universes}}));
    }

private:
    SQLite::Database& database_;
    const json& scene_;
    const std::int64_t epoch_;
    const std::int64_t seedTime_;
    const std::function<bool()>& stopRequested_;
};

}  // namespace

// Hashes the scene, the seeder version and the schema migrations, so a change in any of them leads
// to a new seed. Members of the scene are sorted by storedJson, so reordering them changes
// nothing, while reordering a list does.
std::string DemoSeeder::fingerprint(Rideduvez& store, const json& scene) {
    std::string text = storedJson(scene);
    // The wiped rows are rebuilt only when the fingerprint differs, so a change to what the seeder
    // writes needs a new kSeederVersion to reach a database already seeded.
    text += ":seeder=" + std::to_string(kSeederVersion);
    {
        // seed calls this with the lock already held, so the store's lock has to allow the same
        // thread to take it again. The block ends before the hashing, which needs no database.
        const StoreLock lock = store.lock();
        // Without ORDER BY the rows could come in another order, and the same schema would give
        // another fingerprint.
        SQLite::Statement query(store.database(), "SELECT version,checksum FROM schema_migrations ORDER BY version");
        while (query.executeStep()) {
            text += ":" + std::to_string(query.getColumn(0).getInt64()) + ":";
            if (!query.getColumn(1).isNull()) text += query.getColumn(1).getString();
        }
    }
    // The unique_ptr frees the context on the throws below as well as on the normal return.
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context) throw std::runtime_error("Unable to allocate demo fingerprint context");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        throw std::runtime_error("Unable to compute demo fingerprint");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    // Two digits per byte, so the 32 bytes of SHA-256 give 64 characters.
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xA7 becomes "a7".
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xF];
    }
    return hex;
}

// Returns false when the stored fingerprint matches and nothing was written, true after a commit.
// `force` skips only that comparison; the check for foreign rigs still applies.
bool DemoSeeder::seed(Rideduvez& store, const json& scene, bool force, const std::function<bool()>& stopRequested,
                      const std::function<void(SQLite::Database&)>& alsoWrite) {
    // One lock for the whole seed: the skip test, the stored seed time and the writes see one database.
    const StoreLock lock = store.lock();
    stopPoint(stopRequested);
    SQLite::Database& database = store.database();

    const std::string fingerprintText = fingerprint(store, scene);
    const std::optional<std::string> storedFingerprint = metadataValue(database, kFingerprintKey);
    // The skip comes before the stored seed time is parsed, so an unreadable time matters only
    // when there is something to write.
    if (!force && storedFingerprint.value_or("") == fingerprintText) return false;
    const std::int64_t earliestSeedTime = nextSeedTime(metadataValue(database, kSeededAtKey));

    // Everything from here to the commit stands or falls together, including the inserts of
    // seedAlertRules and seedDashboardWorkspace, whose own transactions join this one as
    // savepoints.
    StoreTransaction transaction(store);
    // Has to come before the wipe, which deletes the rows of all rigs. It relies on the
    // fingerprint read above, before this seed writes its own.
    refuseForeignRigs(database, storedFingerprint.has_value());
    database.exec(kWipeSql);

    // The wipe keeps the rigs table, hence OR REPLACE for a repeated seed. `:now` fills both time
    // columns, so created_at is renewed by each seed too.
    SQLite::Statement rig(database,
                          "INSERT OR REPLACE INTO rigs(id,name,scope_mode,selected_universes_json,created_at,updated_at) "
                          "VALUES(:id,'Demo Venue','all','[]',:now,:now)");
    const std::string now = utcText(wallClockMs());
    rig.bind(":id", kDemoRigId);
    rig.bind(":now", now);
    rig.exec();

    seedAlertRules(store, scene);

    // Takes the later of the clock and the stored time plus 1, so seed times rise even if the
    // clock was set back: with 5000 stored, a clock at 4200 gives 5001 and one at 9000 gives 9000.
    const std::int64_t seedTime = std::max(wallClockMs(), earliestSeedTime);
    // Keeps the subtraction below from overflowing: a stored negative time near the lower limit
    // would otherwise wrap.
    if (seedTime < INT64_MIN + kHistorySpanMs) throw std::runtime_error("Demo seed time is out of range");
    const std::int64_t epoch = seedTime - kHistorySpanMs;

    SeedWriter writer(database, scene, epoch, seedTime, stopRequested);
    writer.devicesAndSensorHistory();
    writer.universeHistory();
    // The two history methods ask between their items; the shorter steps after this point run
    // through without asking until just before the commit.
    stopPoint(stopRequested);
    writer.groups();
    writer.activity();
    writer.serverState();
    writer.settings();

    seedDashboardWorkspace(store, scene);

    // Written in the transaction of the rows they describe, so a stored fingerprint stands for a
    // complete seed. With OR REPLACE the values of the previous seed give way.
    Insert metadata(database, "INSERT OR REPLACE INTO metadata(key,description,value) VALUES(?,?,?)");
    metadata.row(kFingerprintKey, kMetadataDescription, fingerprintText);
    metadata.row(kSeededAtKey, kMetadataDescription, std::to_string(seedTime));
    metadata.row(kEpochKey, kMetadataDescription, std::to_string(epoch));
    // Runs before the commit, so the caller's additional writes are kept or rolled back with the
    // seed, and an exception from it undoes the whole seed.
    if (alsoWrite) alsoWrite(database);
    // The last point at which a stop still undoes everything; after the commit the seed counts as
    // done.
    stopPoint(stopRequested);
    transaction.commit();
    return true;
}

// Thins the demo rig's rows to at most one sample per history step, oldest first; rows at
// `beforeMs` itself are left out. Buckets are counted from time 0 and not from the seed's epoch:
// with step S, rows at 2S + 1 and 3S - 1 share a bucket and only the later one is returned.
std::vector<SensorSample> DemoSeeder::recordedSensorHistory(Rideduvez& store, const std::string& deviceId,
                                                            std::int32_t sensorId, std::int64_t beforeMs) {
    const StoreLock lock = store.lock();
    // SQLite takes the bare columns beside MAX() from the row that holds the maximum: each bucket's value
    // and raw value are those of its latest row.
    SQLite::Statement query(store.database(),
                            "SELECT MAX(ts),value,rawValue FROM sensor_history WHERE rigId=? AND deviceId=? AND sensorId=? "
                            "AND ts<? GROUP BY ts/? ORDER BY 1");
    query.bind(1, kDemoRigId);
    query.bind(2, deviceId);
    query.bind(3, sensorId);
    query.bind(4, beforeMs);
    query.bind(5, kHistoryStepMs);
    std::vector<SensorSample> samples;
    while (query.executeStep()) {
        SensorSample sample;
        sample.deviceId = deviceId;
        sample.sensorId = sensorId;
        sample.ts = query.getColumn(0).getInt64();
        // A NULL column leaves the member as the sample was constructed, so a missing reading is
        // not turned into 0.
        if (!query.getColumn(1).isNull()) sample.value = query.getColumn(1).getDouble();
        if (!query.getColumn(2).isNull()) sample.rawValue = query.getColumn(2).getInt();
        samples.push_back(std::move(sample));
    }
    return samples;
}

}  // namespace ks::demo
