/*
 * Reads and writes parts of a JSON settings document by walking member paths. A failed step gives
 * a null pointer, which the readers turn into their fallback, false or an empty result. The
 * pointers refer into the caller's document, so no part is copied until a reader takes its value.
 * Interface name lists go through the same normaliser on reading and on writing, so both
 * directions agree on order and duplicates. A protocol's mode is found in two steps, first its
 * settings object and then the text or flag inside it.
 */
#include "api/ClientSettings.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "db/SettingsRepository.h"
#include "foundation/NXLogging.h"

namespace ks::settings {
namespace {

using json = nlohmann::json;

// The member `key` of `object` when `object` is an object holding it, else null.
const json* member(const json* object, const char* key) {
    // Null is accepted so that the result of one step can be passed straight to the next.
    if (object == nullptr || !object->is_object()) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

// For {"server": {"protocols": []}} and the path server, protocols, rdm, the third step meets an
// array and the result is null. An empty path gives the document itself.
const json* lookup(const json& settings, std::initializer_list<const char*> path) {
    const json* at = &settings;
    for (const char* key : path) {
        at = member(at, key);
        if (at == nullptr) return nullptr;
    }
    return at;
}

} // namespace

// The views refer to string literals and so stay valid for the whole run. `findProtocolSettings`
// takes the empty view as "no settings object".
std::string_view protocolSettingsKey(UnifiedDevice::Protocol protocol) {
    switch (protocol) {
    case UnifiedDevice::Protocol::RDM: return "rdm";
    case UnifiedDevice::Protocol::ARTNET: return "artnet";
    case UnifiedDevice::Protocol::LLRP: return "llrp";
    case UnifiedDevice::Protocol::KALDOR: return "kaldor";
    case UnifiedDevice::Protocol::SIGNET: return "signet";
    default: return {};
    }
}

int extractStartupDurationSeconds(const json& settings, int fallback) {
    const json* value = lookup(settings, {"server", "discovery", "startupDurationSeconds"});
    if (value == nullptr || !value->is_number_integer()) return fallback;
    // Unsigned numbers are limited before any conversion to a signed type. 18446744073709551615
    // read as int64_t would be -1 and end at 0, while here it ends at 300.
    if (value->is_number_unsigned()) {
        return static_cast<int>(std::min<std::uint64_t>(value->get<std::uint64_t>(), 300));
    }
    // The signed case brings the negative numbers: -5 becomes 0.
    const std::int64_t seconds = value->get<std::int64_t>();
    return static_cast<int>(std::clamp<std::int64_t>(seconds, 0, 300));
}

// `std::unique` drops only equal neighbours, so the sort has to come first. {"eth1", "", "eth0",
// "eth1"} becomes {"eth0", "eth1"}.
std::vector<std::string> normalizeInterfaceNames(std::vector<std::string> names) {
    std::erase_if(names, [](const std::string& name) { return name.empty(); });
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::vector<std::string> readConfiguredInterfaceNames(const json& settings, const std::string& key) {
    const json* list = lookup(settings, {"server", "networkInterfaces", key.c_str()});
    std::vector<std::string> names;
    if (list == nullptr || !list->is_array()) return names;
    for (const json& element : *list) {
        // Elements of another type are passed over and the rest is kept: ["eth0", 5] gives
        // {"eth0"}.
        if (element.is_string()) names.push_back(element.get<std::string>());
    }
    return normalizeInterfaceNames(std::move(names));
}

// Tells an empty list from an absent one: for [] this is true, while
// `readConfiguredInterfaceNames` returns no names in both cases.
bool hasConfiguredInterfaceNames(const json& settings, const std::string& key) {
    const json* list = lookup(settings, {"server", "networkInterfaces", key.c_str()});
    return list != nullptr && list->is_array();
}

void writeConfiguredInterfaceNames(json& settings, const std::string& key, const std::vector<std::string>& names) {
    json list = json::array();
    for (std::string& name : normalizeInterfaceNames(names)) list.push_back(std::move(name));
    // Check every step first, so that a type error leaves the document as it was.
    if (!settings.is_object() && !settings.is_null()) throw json::type_error::create(302, "settings document is not an object", &settings);
    if (settings.contains("server")) {
        // The key is known to exist, so this operator[] inserts nothing. A member that is present
        // but null counts as no object and throws.
        const json& server = settings["server"];
        if (!server.is_object()) throw json::type_error::create(302, "server is not an object", &server);
        if (server.contains("networkInterfaces") && !server["networkInterfaces"].is_object()) {
            throw json::type_error::create(302, "networkInterfaces is not an object", &server["networkInterfaces"]);
        }
    }
    // operator[] turns a null document into an object and creates the missing levels. Only the
    // list under `key` is replaced; its neighbours stay.
    settings["server"]["networkInterfaces"][key] = std::move(list);
}

const json* findProtocolSettings(const json& settings, UnifiedDevice::Protocol protocol) {
    const std::string_view key = protocolSettingsKey(protocol);
    if (key.empty()) return nullptr;
    // `lookup` takes NUL-terminated text, which a string_view does not promise, hence the copy.
    const std::string keyText(key);
    const json* object = lookup(settings, {"server", "protocols", keyText.c_str()});
    return object != nullptr && object->is_object() ? object : nullptr;
}

// The match is exact and case-sensitive, so "Active" gives the fallback.
ProtocolMode parseProtocolMode(std::string_view text, ProtocolMode fallback) {
    if (text == "active") return ProtocolMode::Active;
    if (text == "passive") return ProtocolMode::Passive;
    if (text == "disabled") return ProtocolMode::Disabled;
    return fallback;
}

const char* protocolModeText(ProtocolMode mode) {
    switch (mode) {
    case ProtocolMode::Passive: return "passive";
    case ProtocolMode::Disabled: return "disabled";
    default: return "active";
    }
}

ProtocolMode extractProtocolMode(const json& settings, UnifiedDevice::Protocol protocol, ProtocolMode fallback) {
    const json* object = findProtocolSettings(settings, protocol);
    if (object == nullptr) return fallback;
    // A text mode decides alone, even an unknown one: {"mode": "off", "enabled": false} gives the
    // fallback, and `enabled` is not looked at.
    if (const json* mode = member(object, kMode); mode != nullptr && mode->is_string()) {
        return parseProtocolMode(mode->get_ref<const std::string&>(), fallback);
    }
    if (protocol == UnifiedDevice::Protocol::KALDOR) {
        if (const json* enabled = member(object, kEnabled); enabled != nullptr && enabled->is_boolean()) {
            return enabled->get<bool>() ? ProtocolMode::Active : ProtocolMode::Disabled;
        }
    }
    return fallback;
}

json clientSettingsFrom(const std::optional<json>& settingsDocument, const ISettingsRepository& repository) {
    json result;
    if (settingsDocument) {
        if (settingsDocument->is_object()) {
            auto it = settingsDocument->find("client");
            if (it != settingsDocument->end()) {
                if (it->is_object()) {
                    result = *it;
                } else {
                    NXLOG_WARNING().message("Expected object for korvset_settings.client");
                }
            }
        } else {
            NXLOG_WARNING().message("Expected object for SettingsField::KorvsetSettings");
        }
    }
    // An empty "client" object counts as absent, so the stored row can still fill it. A row that
    // is no object is ignored.
    if (result.is_null() || (result.is_object() && result.empty())) {
        std::optional<json> row;
        if (repository.load(SettingsField::ClientSettings, row) && row && row->is_object()) {
            result = std::move(*row);
        }
    }
    // Still null when neither source had an object; the answer is then {"hideController": true}.
    if (!result.is_object()) result = json::object();
    if (!result.contains("hideController")) result["hideController"] = true;
    result.erase("panEnabled");
    return result;
}

} // namespace ks::settings
