// The device's side of its web UI: the JSON API router, the configuration save, failure injection,
// identity, version and the command log; the fixture and sensor lists and their change routes; the
// web UI server's start and stop.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "devicemodel/NameTables.h"
#include "foundation/BoundedJson.h"
#include "foundation/LogInit.h"
#include "foundation/NXLogging.h"
#include "rdm/RdmDmxSetupHandlers.h"
#include "simulator/BuildRevision.h"
#include "simulator/ConfigReaders.h"
#include "simulator/KaldorCompatibility.h"
#include "simulator/RdmCommandLog.h"
#include "simulator/ResponderApp.h"
#include "simulator/ResponderArtNetDeviceInfoManager.h"
#include "simulator/ResponderPaths.h"
#include "simulator/WebServer.h"
#include "simulator/WebUiReplies.h"

namespace fs = std::filesystem;
using nlohmann::json;
using responder::webui::errorReply;
using responder::webui::jsonReply;
using responder::webui::textReply;

namespace {

// Members of the configuration that hold Sig-Net key material: never shown by GET /api/config/raw,
// never taken from a PUT (the file's own values stay).
constexpr const char* kSignetKeyMembers[] = {"k0_hex",         "root_key_hex",    "manager_global_key_hex",
                                             "manager_local_key_hex", "sender_key_hex", "citizen_key_hex"};

// Nothing covers both a file that can't be opened and one that is not JSON. Parsing with
// exceptions off marks bad input as discarded instead of throwing.
std::optional<json> readJsonFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    json document = json::parse(in, nullptr, false);
    if (document.is_discarded()) return std::nullopt;
    return document;
}

// The `signet` object of a document's `device` member, when there is one.
json* signetObject(json& document) {
    // Returns a pointer into the caller's document, so edits through it change that document. Each
    // level is checked because a request may put any type anywhere.
    if (!document.is_object()) return nullptr;
    const auto device = document.find("device");
    if (device == document.end() || !device->is_object()) return nullptr;
    const auto signet = device->find("signet");
    if (signet == device->end() || !signet->is_object()) return nullptr;
    return &*signet;
}

// A `uid` member read as the walks read it; an entry whose members are not numbers matches nothing.
std::optional<RdmUid> configuredEntryUid(const json& entry) {
    const auto uid = entry.find("uid");
    if (uid == entry.end() || !uid->is_object()) return std::nullopt;
    auto read = [&](const char* name, uint64_t limit) -> std::optional<uint64_t> {
        const auto it = uid->find(name);
        // A missing member counts as 0, while one that is present but not a whole number makes the
        // entry match nothing.
        if (it == uid->end()) return uint64_t(0);
        if (!it->is_number_integer()) return std::nullopt;
        // Cut to the field's width as the configuration reader cuts it, so the walk finds what was loaded.
        return (it->is_number_unsigned() ? it->get<uint64_t>() : uint64_t(it->get<int64_t>())) & limit;
    };
    const auto manufacturer = read("manufacturer", 0xFFFF);
    const auto device = read("device_id", 0xFFFFFFFF);
    if (!manufacturer || !device) return std::nullopt;
    return RdmUid{uint16_t(*manufacturer), uint32_t(*device)};
}

// Calls `visit` for every fixture entry of a configuration document (device.artnet.ports[].rdm_devices[]
// objects with a `uid` object whose members are numbers).
template <class Visit>
void forEachFixtureEntry(json& document, Visit&& visit) {
    // Walks down level by level and visits nothing when one is missing or has another type.
    // `visit` gets the entry by reference and may change its members, but must not add or remove
    // entries in the array being walked.
    if (!document.is_object()) return;
    const auto device = document.find("device");
    if (device == document.end() || !device->is_object()) return;
    const auto artnet = device->find("artnet");
    if (artnet == device->end() || !artnet->is_object()) return;
    const auto ports = artnet->find("ports");
    if (ports == artnet->end() || !ports->is_array()) return;
    for (json& port : *ports) {
        if (!port.is_object()) continue;
        const auto entries = port.find("rdm_devices");
        if (entries == port.end() || !entries->is_array()) continue;
        for (json& entry : *entries) {
            if (!entry.is_object()) continue;
            if (const auto uid = configuredEntryUid(entry)) visit(entry, *uid);
        }
    }
}

// Manufacturer in the high 32 bits and device in the low ones, so two UIDs share a number only
// when they are equal: manufacturer 1, device 2 gives 4294967298.
uint64_t uidOrder(const RdmUid& uid) { return (uint64_t(uid.manufacturerId) << 32) | uid.deviceId; }

json uidJson(const RdmUid& uid, bool withKey) {
    json value = {{"manufacturer", uid.manufacturerId}, {"device_id", uid.deviceId}};
    if (withKey) value["key"] = responder::uidKey(uid);
    return value;
}

// The members both lists show of a device's local record.
void describeLocalDevice(json& out, RdmDeviceInfoManager& manager) {
    // Reads the live record, so the caller must hold devicesMutex_, as devicesJson and sensorsJson
    // do.
    const RdmDevice& device = manager.getLocalDevice();
    out["disabled_pids"] = responder::parameterIdsToJson(manager.copyDisabledPids());
    out["device_label"] = rdmLabelText(device.deviceLabel);
    out["manufacturer_label"] = rdmLabelText(device.manufacturerLabel);
    out["model_description"] = rdmLabelText(device.deviceModelDescription);
    out["identify"] = device.identify != 0;
    out["dmx_start_address"] = device.dmxStartAddress;
    out["dmx_footprint"] = device.dmxFootprint;
    out["personality_count"] = device.personalityCount;
    out["current_personality"] = device.currentPersonality;
}

const char* simulationTypeName(ResponderConfig::RdmDeviceConfig::SensorSimulationType type) {
    // Indexed by the enum's number: the names must stay in the order of SensorSimulationType. A
    // value beyond the list reads as "none".
    static constexpr const char* kNames[] = {"none", "constant", "series", "sine", "tangent", "saw"};
    const auto index = size_t(type);
    return index < std::size(kNames) ? kNames[index] : "none";
}

json sensorsOf(const ResponderConfig::RdmDeviceConfig& config, RdmDeviceInfoManager& manager) {
    json sensors = json::array();
    auto& table = manager.getLocalDevice().sensors;
    for (const auto& sensor : config.sensors) {
        // The configured values are only the starting point; the device's own table, where it has
        // the sensor, holds the current readings and wins.
        int16_t present = sensor.present_value, lowest = sensor.lowest_detected_value;
        int16_t highest = sensor.highest_detected_value, recorded = sensor.recorded_value;
        if (const auto* entry = table.findEntry(sensor.number)) {
            present = entry->second.presentValue;
            lowest = entry->second.lowestValue;
            highest = entry->second.highestValue;
            recorded = entry->second.recordedValue;
        }
        sensors.push_back({{"number", sensor.number},
                           {"type", sensor.type},
                           {"unit", sensor.unit},
                           {"prefix", sensor.prefix},
                           {"description", sensor.description},
                           {"range_min", sensor.range_min},
                           {"range_max", sensor.range_max},
                           {"normal_min", sensor.normal_min},
                           {"normal_max", sensor.normal_max},
                           {"recorded_supported", sensor.recorded_supported},
                           {"simulation_type", simulationTypeName(sensor.simulation_type)},
                           {"override", sensor.simulation_type ==
                                            ResponderConfig::RdmDeviceConfig::SensorSimulationType::constant},
                           {"present_value", present},
                           {"lowest_detected_value", lowest},
                           {"highest_detected_value", highest},
                           {"recorded_value", recorded}});
    }
    return sensors;
}

void storeRdmLabel(RdmLabel& field, const std::string& text) {
    // Clearing first removes the rest of a longer old label. At most size() - 1 bytes are copied,
    // so the last byte stays zero and the label is always terminated.
    field.fill(0);
    std::memcpy(field.data(), text.data(), std::min<size_t>(text.size(), field.size() - 1));
}

bool isPrefixRoute(const std::string& path, std::string_view prefix) {
    // Compares characters, not path segments, so a prefix that should end at a segment must bring
    // its own slash.
    return path.size() >= prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::optional<ks::webui::AuthResponse> ResponderApp::handleWebUiApi(const std::string& method, const std::string& path,
                                                                     const std::string& contentType,
                                                                     const std::string& body, const std::string& peer) {
    // What a request changed (sensors, settings, protocols) may be for the device's next pass.
    const TickAfterRequest tickAfter{*this};
    // These routes exist only with failure injection enabled. Otherwise, or when the method
    // doesn't fit, the request goes on through the routes below like any other.
    if (config_.failure_injection_enabled) {
        if (method == "PUT" && path == "/api/runtime/inject/failure") {
            auto parsed = ResponderFailureInjector::parseFromJson(body);
            // The parser returns either a rule or the text of its complaint, which goes back to
            // the client as it is.
            if (const auto* error = std::get_if<std::string>(&parsed)) return errorReply(400, *error);
            auto& rule = std::get<ResponderFailureInjector::Rule>(parsed);
            // Logged before the rule is moved into the injector, since its target must not be read
            // afterwards.
            NXLOG_INFO().message("Failure injection added: " + rule.target + " remaining=" + std::to_string(rule.count));
            failureInjector_.inject(std::move(rule));
            return jsonReply(200, json{{"ok", true}});
        }
        if (method == "DELETE" && path == "/api/runtime/inject") {
            failureInjector_.clearAll();
            return jsonReply(200, json{{"cleared", true}});
        }
        if (method == "POST" && path == "/api/runtime/inject/reset") {
            resetFailureInjectionState();
            return jsonReply(200, json{{"reset", true}});
        }
    }
    // Only the PUT is routed here; the text for reading the configuration reaches the web server
    // through the rawConfigText callback given in startWebUiServer.
    if (method == "PUT" && path == "/api/config/raw") return saveConfigFromWeb(body);
    if (method == "GET" && path == "/api/artnet/identity") return artNetIdentityReply();
    if (method == "GET" && path == "/api/version") {
        const auto& revision = responder::buildRevision();
        return jsonReply(200, json{{"version", revision.version},
                                   {"commit", revision.commit},
                                   {"isRelease", revision.isRelease},
                                   {"buildDate", revision.buildDate}});
    }
    if (method == "GET" && path == "/api/runtime/last-commands") return textReply(200, lastRdmCommandsJson());
    // The two handlers return nothing for paths that are not theirs, which lets the next one try.
    // For their own paths they always answer, if only with an error, so such a request never gets
    // to runtimeApi_, the last resort.
    if (auto reply = handleSensorWebUiApi(method, path, body)) return reply;
    if (auto reply = handleDeviceWebUiApi(method, path, body)) return reply;
    return runtimeApi_.handle(method, path, contentType, body, peer);
}

// Drops the rules and puts the root device's identify flag back to off, so that one test run does
// not leak into the next.
void ResponderApp::resetFailureInjectionState() {
    NXLOG_INFO().message("Failure injection state reset: rules cleared, identify off");
    failureInjector_.clearAll();
    {
        // deviceLock_ first, then devicesMutex_: every place in this file that takes both uses
        // this order, and reversing it in one could deadlock. Both are released before the call to
        // kaldorPages_ below.
        std::lock_guard device(deviceLock_);
        std::lock_guard devices(devicesMutex_);
        rootDevice_.getLocalDevice().identify = 0;
    }
    if (kaldorPages_) kaldorPages_->resetIdentify();
}

ks::webui::AuthResponse ResponderApp::artNetIdentityReply() const {
    // The lookup may have no name for a code; the number is reported all the same and the name
    // becomes "Unknown".
    const auto oemName = ArtNetOemCode::to_product_name(config_.artnet.oem_id);
    return jsonReply(200, json{{"manufacturerId", config_.artnet.esta_man_id},
                               {"manufacturerName", EstaManId::to_string(config_.artnet.esta_man_id)},
                               {"oemId", config_.artnet.oem_id},
                               {"oemName", oemName ? *oemName : std::string("Unknown")}});
}

std::string ResponderApp::rawConfigText() const {
    std::ifstream in(config_.configPath, std::ios::binary);
    // A configuration that can't be opened is shown as an empty object, so the editor still gets
    // valid JSON.
    if (!in) return "{}\n";
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    json document = json::parse(text, nullptr, false);
    json* signet = document.is_discarded() ? nullptr : signetObject(document);
    if (!signet) return text;
    bool removed = false;
    // The erase must stand to the left of ||. With `removed` first, the test would stop there
    // after the first hit and leave the remaining key members in the reply.
    for (const char* member : kSignetKeyMembers) removed = signet->erase(member) != 0 || removed;
    // The file's own text is returned unless a member was removed, which keeps its layout and
    // member order. Writing the parsed document out again sorts the members by name.
    return removed ? responder::webui::jsonText(document) : text;
}

// Validates the request with the same loader as the configuration file, fills in what a web page
// may not decide from the file on disk, replaces the file and then applies the settings to the
// running device. Each failure before the replacement returns with file and device unchanged.
std::optional<ks::webui::AuthResponse> ResponderApp::saveConfigFromWeb(const std::string& body) {
    json document;
    if (!ks::json::parseBounded(body, document)) return errorReply(400, "Invalid JSON body");
    if (!document.is_object()) return errorReply(400, "Config must be a JSON object");
    std::ostringstream errors;
    const auto validated = ResponderConfig::loadFromJson(document, config_.configPath, errors);
    if (!validated) return errorReply(400, errors.str());
    {
        // Held from reading the old file until the new one is in place. Otherwise
        // persistDeviceDisabledPids could write between the two and its change would be lost.
        std::lock_guard fileLock(configFileMutex_);
        const std::optional<json> onDisk = readJsonFile(config_.configPath);
        // Integration settings name programs the device runs: a web page must not be able to change them.
        const json noValue;
        // Returns a reference, either into the document or to noValue, so noValue has to outlive
        // each use. A missing member and an explicit null compare as equal.
        auto integrationOf = [&](const json& doc) -> const json& {
            if (!doc.is_object()) return noValue;
            const auto it = doc.find("integration");
            return it == doc.end() ? noValue : *it;
        };
        // With no readable file on disk the stored side is null, so a request carrying any
        // integration settings is refused then too.
        if (integrationOf(document) != integrationOf(onDisk ? *onDisk : noValue))
            return errorReply(400, "integration settings can only be changed in the configuration file");
        reconcileDeviceDisabledPidsFromDisk(document);
        // Key members come from the file, never from the request (GET never shows them).
        json fileCopy = onDisk ? *onDisk : json::object();
        const json* fileSignet = signetObject(fileCopy);
        json* signet = signetObject(document);
        for (const char* member : kSignetKeyMembers) {
            const bool onFile = fileSignet && fileSignet->contains(member);
            // Erased whether or not the file has the member: a key sent in the request is dropped,
            // and one on file is then put back with the file's value.
            if (signet) signet->erase(member);
            if (!onFile) continue;
            // The request may leave out signet altogether while the file holds keys. The object is
            // made only then, so a request without signet and a file without keys stay without it.
            if (!signet) {
                document["device"]["signet"] = json::object();
                signet = signetObject(document);
            }
            (*signet)[member] = (*fileSignet)[member];
        }
        // The function returns the reason as text, and an empty text means success.
        if (const std::string failure =
                ResponderSavedSettings::replaceFileFailure(config_.configPath, responder::webui::jsonText(document));
            !failure.empty())
            return errorReply(500, "Could not save config file: " + failure);
    }
    // `validated` was loaded before the merge above, but applySavedConfig reads none of the merged
    // members (keys and per-fixture PID lists), so it matches the file in everything used here.
    // The file lock is already released.
    applySavedConfig(*validated);
    saveWebSettings();
    return jsonReply(200, json{{"restartRequired", false}, {"saved", true}});
}

// Puts into effect the settings that can change while the device runs. Members not handled here
// keep their running values in config_, although the file already holds the new ones.
void ResponderApp::applySavedConfig(const ResponderConfig& saved) {
    std::lock_guard device(deviceLock_);
    applyNodeNames(saved.artnet.short_name, saved.artnet.long_name);
    config_.protocols.artnet.rdm_filter_enabled = saved.protocols.artnet.rdm_filter_enabled;
    if (artnetManager_) artnetManager_->setRdmFilterEnabled(saved.protocols.artnet.rdm_filter_enabled);
    // Compared first so that a save that leaves the level alone doesn't touch the logger; the PID
    // lists below are handled the same way.
    if (saved.level != config_.level) {
        config_.level = saved.level;
        NXLogging::setLevel(saved.level);
    }
    // Taken while deviceLock_ is still held, in the order used throughout. It covers the root
    // record and the fixtures to the end of the function.
    std::lock_guard devices(devicesMutex_);
    config_.rdm.identify_state = saved.rdm.identify_state;
    config_.rdm.device_label = saved.rdm.device_label;
    // The live record is updated along with config_; RDM replies and the device lists read the
    // record, not the configuration.
    RdmDevice& root = rootDevice_.getLocalDevice();
    root.identify = saved.rdm.identify_state;
    storeRdmLabel(root.deviceLabel, saved.rdm.device_label);
    if (saved.rdm.disabled_pids != config_.rdm.disabled_pids) {
        config_.rdm.disabled_pids = saved.rdm.disabled_pids;
        rootDevice_.setDisabledPids(responder::toParameterIds(config_.rdm.disabled_pids));
    }
    if (saved.rdmDefaultsDisabledPids != config_.rdmDefaultsDisabledPids) {
        config_.rdmDefaultsDisabledPids = saved.rdmDefaultsDisabledPids;
        const auto pids = responder::toParameterIds(config_.rdmDefaultsDisabledPids);
        // Fixtures with a list of their own keep it; the defaults only reach those without one.
        for (const auto& fixture : fixtures_)
            if (!fixture->disabledPidsOverridden) fixture->deviceInfo.setDisabledPids(pids);
    }
}

// Keeps a copy of the configuration for the next launch in standalone mode. Callers have already
// saved the configuration itself, so a failed copy is logged and not reported to the client.
void ResponderApp::saveWebSettings() {
    if (!standalone_) return;
    const fs::path saved = ResponderPaths::savedWebConfig();
    std::error_code error;
    // Whatever already stands at that path is left alone, so the copy is made only once.
    // symlink_status looks at the link itself: a link to a missing file counts as present too and
    // isn't written through.
    if (fs::exists(fs::symlink_status(saved, error))) return;
    if (!ResponderSavedSettings::copyFile(config_.configPath, saved.string())) {
        NXLOG_WARNING().message("Could not keep the KorvResponder settings for the next launch");
    }
}

// ---- Devices ----

std::string ResponderApp::devicesJson() {
    json devices = json::array();
    {
        // The ports' universes change under deviceLock (ArtAddress); the fixtures under devicesMutex.
        std::lock_guard device(deviceLock_);
        std::lock_guard lock(devicesMutex_);
        for (const auto& fixture : fixtures_) {
            RdmDeviceInfoManager& manager = fixture->deviceInfo;
            const RdmDevice& device = manager.getLocalDevice();
            json item;
            item["uid"] = uidJson(device.uid, false);
            item["port"] = fixture->port;
            const auto& ports = config_.artnet.ports;
            // Ports count from 1: port 2 reads ports[1]. Port 0 or one past the list has no
            // universe and is shown as null.
            item["universe"] = fixture->port == 0 || fixture->port > ports.size()
                                   ? json(nullptr)
                                   : json(ports[fixture->port - 1].universe);
            describeLocalDevice(item, manager);
            item["disabled_pids_overridden"] = fixture->disabledPidsOverridden;
            item["software_version_label"] = rdmLabelText(device.softwareVersionLabel);
            json personalities = json::array();
            for (unsigned i = 0; i < device.personalityCount; ++i) {
                const PersonalityDetails& details = device.personalities[uint8_t(i)];
                // Stored from 0 but shown from 1, so the index in the list is the number the
                // personality route takes and current_personality reports.
                personalities.push_back({{"index", i + 1},
                                         {"label", rdmLabelText(details.description)},
                                         {"dmx_footprint", details.footprint}});
            }
            item["personalities"] = std::move(personalities);
            devices.push_back(std::move(item));
        }
    }
    // Turned into text after the locks are released; `devices` holds copies only, so the device is
    // not kept waiting for the formatting.
    return responder::webui::jsonText(json{{"devices", std::move(devices)}});
}

// Handles the four change routes for fixtures. A table gives the route and the name of its value
// member, the common checks follow, and each case then checks the value's type, changes the
// fixture under devicesMutex_ and ends in the full device list as the reply.
std::optional<ks::webui::AuthResponse> ResponderApp::handleDeviceWebUiApi(const std::string& method,
                                                                           const std::string& path,
                                                                           const std::string& body) {
    static constexpr std::string_view kPrefix = "/api/devices/";
    // The prefix ends in a slash, so "/api/devices" itself is not claimed here and goes on to the
    // next handler.
    if (!isPrefixRoute(path, kPrefix)) return std::nullopt;
    enum class Route { identify, label, personality, pids };
    static const std::pair<const char*, std::pair<Route, const char*>> kRoutes[] = {
        {"/api/devices/identify", {Route::identify, "identify"}},
        {"/api/devices/label", {Route::label, "device_label"}},
        {"/api/devices/personality", {Route::personality, "personality"}},
        {"/api/devices/rdm-pids", {Route::pids, "disabled_pids"}}};
    const auto* match = std::find_if(std::begin(kRoutes), std::end(kRoutes),
                                     [&](const auto& row) { return path == row.first; });
    // An unknown path under the prefix gets the same 405 as a wrong method.
    if (method != "PUT" || match == std::end(kRoutes)) return errorReply(405, "Method Not Allowed");
    const auto [route, member] = match->second;
    json document;
    if (!ks::json::parseBounded(body, document)) return errorReply(400, "Invalid JSON body");
    const std::string shapeError = std::string("Expected device_id and ") + member;
    // Only the presence of the value is tested, because each route wants another type and rdm-pids
    // also takes null.
    if (!document.is_object() || !document.contains("device_id") || !document["device_id"].is_string() ||
        !document.contains(member))
        return errorReply(400, shapeError);
    // Both references point into `document`, which lives until the function returns.
    const std::string& deviceId = document["device_id"].get_ref<const std::string&>();
    const json& value = document[member];
    // Call it with devicesMutex_ held, and drop the pointer when the lock goes. The key is
    // compared as text with the UID in use now, so a malformed id finds nothing and gives 404. The
    // root device is not among the fixtures.
    auto findFixture = [&]() -> SimulatedRdmDevice* {
        for (const auto& fixture : fixtures_)
            if (responder::uidKey(fixture->deviceInfo.getLocalDevice().uid) == deviceId) return fixture.get();
        return nullptr;
    };
    switch (route) {
        case Route::identify: {
            if (!value.is_boolean()) return errorReply(400, shapeError);
            std::lock_guard lock(devicesMutex_);
            SimulatedRdmDevice* fixture = findFixture();
            if (!fixture) return errorReply(404, "Unknown device");
            fixture->deviceInfo.getLocalDevice().identify = value.get<bool>() ? 1 : 0;
            break;
        }
        case Route::label: {
            if (!value.is_string()) return errorReply(400, shapeError);
            const std::string& label = value.get_ref<const std::string&>();
            // Refused here because storeRdmLabel would cut a longer text without a word.
            if (label.size() > 32) return errorReply(400, "device_label must be 32 characters or fewer");
            std::lock_guard lock(devicesMutex_);
            SimulatedRdmDevice* fixture = findFixture();
            if (!fixture) return errorReply(404, "Unknown device");
            storeRdmLabel(fixture->deviceInfo.getLocalDevice().deviceLabel, label);
            break;
        }
        case Route::personality: {
            if (!value.is_number_unsigned()) return errorReply(400, shapeError);
            const uint64_t personality = value.get<uint64_t>();
            // Personalities count from 1 and the record keeps the number in eight bits. Testing
            // the range first means the narrowing below can't turn 257 into 1.
            if (personality == 0 || personality > 255) return errorReply(400, "Invalid personality");
            std::lock_guard lock(devicesMutex_);
            SimulatedRdmDevice* fixture = findFixture();
            if (!fixture) return errorReply(404, "Unknown device");
            RdmDevice& device = fixture->deviceInfo.getLocalDevice();
            // This limit depends on the fixture, so it is tested under the lock, once the fixture
            // is found.
            if (personality > device.personalityCount)
                return errorReply(400, "Personality out of range for this device");
            // As an RDM SET does: the footprint follows the personality chosen.
            device.currentPersonality = uint8_t(personality);
            device.dmxFootprint = RdmPersonalityHandler::footprintFor(device, device.currentPersonality);
            break;
        }
        case Route::pids: {
            // Three meanings: no value (null in the request) removes the fixture's own list and
            // returns it to the defaults, an empty array is a list of its own that disables
            // nothing, and names disable those PIDs.
            std::optional<std::vector<std::string>> names;
            if (!value.is_null()) {
                if (!value.is_array())
                    return errorReply(400, "disabled_pids must be an array of PID names, or null");
                names.emplace();
                for (const json& entry : value) {
                    if (!entry.is_string()) return errorReply(400, "disabled_pids entries must be strings");
                    const std::string& name = entry.get_ref<const std::string&>();
                    // All names are checked before anything is changed, so one bad name leaves
                    // both file and fixture as they were.
                    if (!responder::toggleableRdmPidByName(name))
                        return errorReply(400, "Unknown or non-toggleable PID in disabled_pids: " + name);
                    names->push_back(name);
                }
            }
            RdmUid uid;
            {
                // Held just long enough to get the UID. persistDeviceDisabledPids does file work
                // and takes configFileMutex_, which should not happen with the devices locked.
                std::lock_guard lock(devicesMutex_);
                SimulatedRdmDevice* fixture = findFixture();
                if (!fixture) return errorReply(404, "Unknown device");
                uid = fixture->deviceInfo.getLocalDevice().uid;
            }
            // The file comes first: if it can't be written, the running fixture keeps its old list
            // and the two still agree.
            if (const std::string failure = persistDeviceDisabledPids(uid, names ? &*names : nullptr); !failure.empty())
                return errorReply(500, "Could not save config file: " + failure);
            saveWebSettings();
            std::lock_guard lock(devicesMutex_);
            // Looked up again, because the lock was released in between and the earlier pointer no
            // longer counts.
            if (SimulatedRdmDevice* fixture = findFixture()) {
                fixture->disabledPidsOverridden = names.has_value();
                fixture->deviceInfo.setDisabledPids(
                    responder::toParameterIds(names ? *names : config_.rdmDefaultsDisabledPids));
            }
            break;
        }
    }
    // The lock guards ended with the braces of their cases. devicesJson takes deviceLock_ and
    // devicesMutex_ itself, so it must not be called with devicesMutex_ held.
    return textReply(200, devicesJson());
}

// Writes or removes one fixture's disabled_pids in the configuration file. Returns an empty text
// on success, otherwise the reason. Null `names` removes the member, so the defaults apply again.
std::string ResponderApp::persistDeviceDisabledPids(const RdmUid& uid, const std::vector<std::string>* names) {
    // Dynamic and persistent UID modes give fixtures other UIDs than the file holds: the entry is found
    // by the UID as written.
    RdmUid written = uid;
    // Counts entries across all ports, in step with writtenFixtureUids_: with two entries on the
    // first port, the first entry of the second port has index 2. A UID without a written
    // counterpart is looked up as it stands.
    size_t index = 0;
    for (const auto& port : config_.artnet.ports)
        for (const auto& entry : port.rdm_devices) {
            if (entry.uid == uid && index < writtenFixtureUids_.size()) written = writtenFixtureUids_[index];
            ++index;
        }
    std::lock_guard fileLock(configFileMutex_);
    // Read again under the lock instead of rebuilt from config_, so members the program doesn't
    // know and other edits to the file survive.
    std::optional<json> document = readJsonFile(config_.configPath);
    if (!document || !document->is_object())
        return "could not read " + responder::quotePath(config_.configPath) + " as a JSON object";
    bool matched = false;
    forEachFixtureEntry(*document, [&](json& entry, const RdmUid& entryUid) {
        // There is no early exit, so if the file lists a UID twice, both entries get the same
        // list.
        if (entryUid != written) return;
        matched = true;
        if (names) entry["disabled_pids"] = *names;
        else entry.erase("disabled_pids");
    });
    if (!matched) return "the file has no entry for device " + uid.toString();
    return ResponderSavedSettings::replaceFileFailure(config_.configPath, responder::webui::jsonText(*document));
}

// A fixture's PID list is changed through its own route, so the list on disk wins over the one in
// a saved document, which the page may have loaded earlier. The caller holds configFileMutex_.
void ResponderApp::reconcileDeviceDisabledPidsFromDisk(json& document) const {
    std::optional<json> onDisk = readJsonFile(config_.configPath);
    if (!onDisk || !onDisk->is_object()) return;
    std::map<uint64_t, json> lists;
    forEachFixtureEntry(*onDisk, [&](json& entry, const RdmUid& uid) {
        const auto it = entry.find("disabled_pids");
        // Null records that the fixture is on file without a list, which differs from not being on
        // file at all; the second walk treats the two differently.
        lists[uidOrder(uid)] = it == entry.end() ? json(nullptr) : *it;
    });
    forEachFixtureEntry(document, [&](json& entry, const RdmUid& uid) {
        const auto it = lists.find(uidOrder(uid));
        // A fixture new in this request keeps the list it was sent with.
        if (it == lists.end()) return;
        // On file without a list: the stale one in the request is removed, so the fixture goes on
        // following the defaults.
        if (it->second.is_null()) entry.erase("disabled_pids");
        else entry["disabled_pids"] = it->second;
    });
}

// ---- Sensors ----

std::string ResponderApp::sensorsJson() {
    json devices = json::array();
    // With RDM disabled the reply still has its usual form, with enabled false and an empty device
    // list.
    if (config_.protocols.rdm.enabled) {
        std::lock_guard device(deviceLock_);
        std::lock_guard lock(devicesMutex_);
        json root;
        // A fixed id that stays valid when the root's UID changes. handleSensorWebUiApi accepts it
        // as well as the UID key.
        root["id"] = "root";
        root["role"] = "responder";
        root["uid"] = uidJson(rootDevice_.getLocalDevice().uid, true);
        root["port"] = nullptr;
        root["universe"] = nullptr;
        describeLocalDevice(root, rootDevice_);
        root["disabled_pids_overridden"] = false;
        root["sensors"] = sensorsOf(config_.rdm, rootDevice_);
        devices.push_back(std::move(root));
        size_t index = 0;
        for (const auto& port : config_.artnet.ports)
            for (const auto& entry : port.rdm_devices) {
                // fixtures_ is walked in step with the configured entries, which relies on both
                // having the same order. The test ends the walk when there are fewer fixtures than
                // entries.
                if (index >= fixtures_.size()) break;
                SimulatedRdmDevice& fixture = *fixtures_[index++];
                json item;
                const RdmUid uid = fixture.deviceInfo.getLocalDevice().uid;
                item["id"] = responder::uidKey(uid);
                item["role"] = "simulated";
                item["uid"] = uidJson(uid, true);
                item["port"] = fixture.port;
                item["universe"] = port.universe;
                describeLocalDevice(item, fixture.deviceInfo);
                item["disabled_pids_overridden"] = fixture.disabledPidsOverridden;
                // The entry supplies the sensor definitions and the fixture the current readings.
                item["sensors"] = sensorsOf(entry, fixture.deviceInfo);
                devices.push_back(std::move(item));
            }
    }
    return responder::webui::jsonText(
        json{{"enabled", config_.web.enabled && config_.protocols.rdm.enabled}, {"devices", std::move(devices)}});
}

// Lists the sensors, or pins one to a fixed value. An override changes the configuration in memory
// and the live table together, and the reply is the new list.
std::optional<ks::webui::AuthResponse> ResponderApp::handleSensorWebUiApi(const std::string& method,
                                                                           const std::string& path,
                                                                           const std::string& body) {
    if (!isPrefixRoute(path, "/api/sensors")) return std::nullopt;
    if (method == "GET" && path == "/api/sensors") return textReply(200, sensorsJson());
    if (method != "PUT" || path != "/api/sensors/override") return errorReply(405, "Method Not Allowed");
    // Tested before the body is read: with RDM disabled, even a well-formed request can't be met.
    if (!config_.protocols.rdm.enabled) return errorReply(409, "RDM sensors are disabled by configuration");
    json document;
    if (!ks::json::parseBounded(body, document)) return errorReply(400, "Invalid JSON body");
    auto member = [&](const char* name) -> const json* {
        const auto it = document.find(name);
        return it == document.end() ? nullptr : &*it;
    };
    // All three are null when the body is not an object, so the one test below also covers arrays,
    // strings and numbers.
    const json* deviceId = document.is_object() ? member("device_id") : nullptr;
    const json* sensor = document.is_object() ? member("sensor") : nullptr;
    const json* value = document.is_object() ? member("value") : nullptr;
    if (!deviceId || !deviceId->is_string() || !sensor || !sensor->is_number_unsigned() || !value ||
        !value->is_number_integer())
        return errorReply(400, "Expected device_id, sensor and value");
    int64_t requested = 0;
    bool fits = true;
    // Compared while still unsigned. Converted first, 18446744073709551615 would become -1 and
    // pass as a small value.
    if (value->is_number_unsigned()) {
        fits = value->get<uint64_t>() <= uint64_t(std::numeric_limits<int32_t>::max());
        if (fits) requested = int64_t(value->get<uint64_t>());
    } else {
        requested = value->get<int64_t>();
        fits = requested >= std::numeric_limits<int32_t>::min() && requested <= std::numeric_limits<int32_t>::max();
    }
    // The limit of 255 makes the conversion to eight bits below exact. The value only has to fit
    // 32 bits here, as the sensor's own range is applied later.
    if (!fits || sensor->get<uint64_t>() > 255) return errorReply(400, "Invalid sensor number or value");
    const uint8_t number = uint8_t(sensor->get<uint64_t>());
    const std::string& id = deviceId->get_ref<const std::string&>();
    {
        // Held through lookup and change, since `manager` and `configured` point into the fixtures
        // and config_. The block ends before sensorsJson, which takes the same lock.
        std::lock_guard lock(devicesMutex_);
        RdmDeviceInfoManager* manager = nullptr;
        ResponderConfig::RdmDeviceConfig* configured = nullptr;
        if (id == "root" || id == responder::uidKey(rootDevice_.getLocalDevice().uid)) {
            manager = &rootDevice_;
            configured = &config_.rdm;
        } else {
            size_t index = 0;
            for (auto& port : config_.artnet.ports) {
                // The same walk in step as in sensorsJson: the entry and the fixture found must
                // belong together, or the override would land in another device's configuration.
                for (auto& entry : port.rdm_devices) {
                    if (index >= fixtures_.size()) break;
                    SimulatedRdmDevice& fixture = *fixtures_[index++];
                    if (responder::uidKey(fixture.deviceInfo.getLocalDevice().uid) == id) {
                        manager = &fixture.deviceInfo;
                        configured = &entry;
                        break;
                    }
                }
                // The break above leaves only the inner loop; this one ends the search over the
                // ports.
                if (manager) break;
            }
        }
        if (!manager) return errorReply(404, "Unknown device");
        auto found = std::find_if(configured->sensors.begin(), configured->sensors.end(),
                                  [&](const auto& candidate) { return candidate.number == number; });
        if (found == configured->sensors.end()) return errorReply(404, "Unknown sensor");
        // Out-of-range values are pulled to the nearest limit, not refused. With a range of 0 to
        // 100, 250 becomes 100 and -5 becomes 0. The minimum is taken in 64 bits, so 40000 can't
        // wrap before it is cut to fit.
        const int16_t pinned = requested < found->range_min
                                   ? found->range_min
                                   : int16_t(std::min<int64_t>(requested, found->range_max));
        // The sensor stays at this value from now on, because its simulation is replaced by a
        // constant. Nothing here writes the configuration file.
        found->simulation_type = ResponderConfig::RdmDeviceConfig::SensorSimulationType::constant;
        found->simulation_value = pinned;
        found->present_value = pinned;
        // The extremes only widen: with a lowest of 10 and a highest of 50, pinning 70 moves the
        // highest to 70 and leaves the lowest.
        found->lowest_detected_value = std::min(found->lowest_detected_value, pinned);
        found->highest_detected_value = std::max(found->highest_detected_value, pinned);
        // The live table gets the same change at once, with its own extremes, because sensorsOf
        // prefers it to the configuration. The recorded value is left as it was.
        if (auto* entry = manager->getLocalDevice().sensors.findEntry(number)) {
            entry->second.presentValue = pinned;
            entry->second.lowestValue = std::min(entry->second.lowestValue, pinned);
            entry->second.highestValue = std::max(entry->second.highestValue, pinned);
        }
    }
    return textReply(200, sensorsJson());
}

// ---- The web UI server ----

void ResponderApp::startWebUiServer() {
    std::lock_guard lock(webUiServerMutex_);
    // A second start while a server exists does nothing, so the call can be repeated.
    if (webUiServer_) return;
    WebServer::RouteConfig routes;
    routes.serveWebAssets = true;
    routes.serveRawConfig = true;
    routes.serveDevicesJson = true;
    routes.enforceLimits = true;
    routes.checkHostAndOrigin = true;
    // The callbacks capture `this` and read members for as long as the server runs, so
    // stopWebUiServer must have finished before the app goes away.
    webUiServer_ = std::make_unique<WebServer>(
        config_.web.bind_address, config_.web.port, [this] { return rawConfigText(); },
        [this] { return devicesJson(); }, WebServer::UploadCgiHandler{}, WebServer::TextProvider{},
        WebServer::TextProvider{},
        [this](const ks::webui::AuthRequest& request) {
            return handleWebUiApi(request.method, request.target, request.contentType, request.body,
                                  request.remoteAddress);
        },
        routes, "KorvResponder Web UI");
    webUiServer_->start();
}

// Takes the server out under the lock and stops it outside, so webUiPort and webUiUrl don't have
// to wait for the shutdown and already report no server. Calling it with none running does
// nothing.
void ResponderApp::stopWebUiServer() {
    std::unique_ptr<WebServer> server;
    {
        std::lock_guard lock(webUiServerMutex_);
        server = std::move(webUiServer_);
    }
    if (server) server->stop();
}

uint16_t ResponderApp::webUiPort() const {
    std::lock_guard lock(webUiServerMutex_);
    // The port the server reports as bound, or 0 without a server.
    return webUiServer_ ? webUiServer_->boundPort() : 0;
}

std::optional<std::string> ResponderApp::webUiUrl() const {
    {
        std::lock_guard lock(webUiServerMutex_);
        if (!webUiServer_) return std::nullopt;
    }
    const std::string host = config_.web.bind_address == "0.0.0.0" ? "localhost" : config_.web.bind_address;
    return "http://" + host + ":" + std::to_string(config_.web.port) + "/";
}
