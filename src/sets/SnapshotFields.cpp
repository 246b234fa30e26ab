#include "sets/SnapshotFields.h"

#include <functional>
#include <iterator>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "sets/JsonValues.h"
#include "sets/UniverseKeys.h"

namespace ks::sets {

namespace {

constexpr const char* kAddressFields[] = {"ipConfig", "ipAddress", "subnetMask", "defaultGateway"};

enum class PortKind { NotCompared, Unconfigured, Configured };

// Whether a port is compared (an object with an index, not an RDM port) and configured (a universe of a
// known protocol).
PortKind portKind(const nlohmann::json& port) {
    if (!port.is_object()) {
        return PortKind::NotCompared;
    }
    const std::string protocol = normalizeProtocol(json_values::textOr(port, "protocol", ""));
    if (protocol == "RDM" || !port.contains("index")) {
        return PortKind::NotCompared;
    }
    const auto universe = port.find("universe");
    const bool configured = universe != port.end() && universe->is_number() && universe->get<double>() >= 0 &&
                            !protocol.empty() && protocol != "UNKNOWN";
    return configured ? PortKind::Configured : PortKind::Unconfigured;
}

// The members a configured port keeps.
bool keptWhenConfigured(const std::string& key) {
    return key == "index" || key == "isOutput" || key == "portName" || key == "protocol" || key == "universe";
}

// One element of a device's port list as compared, or null when it is not compared (no object, an RDM
// port, no index).
nlohmann::json sanitizedPort(const nlohmann::json& port) {
    const PortKind kind = portKind(port);
    if (kind == PortKind::NotCompared) {
        return nullptr;
    }
    nlohmann::json result(nlohmann::json::value_t::object);
    auto& members = result.get_ref<nlohmann::json::object_t&>();
    if (kind == PortKind::Configured) {
        // One pass over the port's members, in key order: each kept one goes at the end of the result.
        for (const auto& [key, value] : port.get_ref<const nlohmann::json::object_t&>()) {
            if (keptWhenConfigured(key)) {
                members.emplace_hint(members.end(), key, value);
            }
        }
    } else {
        members.emplace("index", port.at("index"));
        members.emplace("configured", false);
        if (const auto found = port.find("isOutput"); found != port.end()) {
            members.emplace("isOutput", *found);
        }
    }
    return result;
}

// sanitizedPort of a port that is used up: a configured port keeps its own node, its other members
// erased, instead of being copied member by member.
nlohmann::json sanitizedPortTaken(nlohmann::json&& port) {
    if (portKind(port) != PortKind::Configured) {
        return sanitizedPort(port);
    }
    for (auto it = port.begin(); it != port.end();) {
        it = keptWhenConfigured(it.key()) ? std::next(it) : port.erase(it);
    }
    return std::move(port);
}

// comparablePorts of a port list that is used up.
nlohmann::json comparablePortsTaken(nlohmann::json& ports) {
    nlohmann::json result = nlohmann::json::object();
    if (!ports.is_array() && !ports.is_object()) {
        return result;
    }
    for (nlohmann::json& port : ports) {
        nlohmann::json sanitized = sanitizedPortTaken(std::move(port));
        if (!sanitized.is_null()) {
            const std::int64_t index = json_values::wholeNumber(sanitized["index"]);
            result[std::to_string(index)] = std::move(sanitized);
        }
    }
    return result;
}

} // namespace

nlohmann::json comparablePorts(const nlohmann::json& ports) {
    nlohmann::json result = nlohmann::json::object();
    if (!ports.is_array() && !ports.is_object()) {
        return result;
    }
    for (const nlohmann::json& port : ports) {
        nlohmann::json sanitized = sanitizedPort(port);
        if (!sanitized.is_null()) {
            const std::int64_t index = json_values::wholeNumber(sanitized["index"]);
            result[std::to_string(index)] = std::move(sanitized);
        }
    }
    return result;
}

namespace {

bool reachedOnlyThroughRdm(const nlohmann::json& display) {
    const auto protocols = display.find("protocols");
    if (protocols == display.end() || !protocols->is_array() || protocols->size() != 1) {
        return false;
    }
    const nlohmann::json& only = (*protocols)[0];
    return only.is_object() && normalizeProtocol(json_values::textOr(only, "protocol", "")) == "RDM";
}

bool isTrue(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

// What the personality, network and gateway rules leave out of a configuration.
struct LeftOut {
    bool personality = false;
    bool allAddressFields = false;
    bool staticAddress = false;  // the address, mask and gateway of a DHCP configuration
};

LeftOut leftOut(const nlohmann::json& configuration, const nlohmann::json& display) {
    LeftOut out;
    if (const auto personality = configuration.find("dmxPersonalityIndex"); personality != configuration.end()) {
        out.personality = !personality->is_number() || personality->get<double>() < 1;
    }
    static const nlohmann::json noDisplay = nlohmann::json::object();
    const nlohmann::json& shown = display.is_object() ? display : noDisplay;
    const auto kaldor = configuration.find("kaldor");
    const bool gatewayAddress = kaldor != configuration.end() && kaldor->is_object() && kaldor->contains("ipConfig");
    if (reachedOnlyThroughRdm(shown) || isTrue(shown, "borrowsParentNetwork") || gatewayAddress) {
        out.allAddressFields = true;
    } else if (const auto ipConfig = configuration.find("ipConfig");
               ipConfig != configuration.end() && ipConfig->is_string() &&
               ipConfig->get_ref<const std::string&>() == "dhcp") {
        out.staticAddress = true;
    }
    return out;
}

bool isLeftOut(const LeftOut& out, const std::string& key) {
    if (key == "dmxPersonalityIndex") {
        return out.personality;
    }
    if (out.allAddressFields) {
        for (const char* field : kAddressFields) {
            if (key == field) {
                return true;
            }
        }
    }
    return out.staticAddress && (key == "ipAddress" || key == "subnetMask" || key == "defaultGateway");
}

// The personality, network and gateway rules over a configuration whose ports are sanitised already.
nlohmann::json comparableRest(nlohmann::json result, const nlohmann::json& display) {
    const LeftOut out = leftOut(result, display);
    for (auto it = result.begin(); it != result.end();) {
        it = isLeftOut(out, it.key()) ? result.erase(it) : std::next(it);
    }
    return result;
}

bool isOnePort(const std::string& prefix) {
    return prefix.size() > 6 && prefix.compare(0, 6, "ports.") == 0 && prefix.find('.', 6) == std::string::npos;
}

// flattenFields of a value that is used up: the field values are moved into the map.
void flattenMoving(nlohmann::json&& value, const std::string& prefix, FieldMap& fields) {
    if (value.is_string() && value.get_ref<const std::string&>().empty()) {
        return;
    }
    if (value.is_object() && !isOnePort(prefix)) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            flattenMoving(std::move(it.value()), prefix.empty() ? it.key() : prefix + "." + it.key(), fields);
        }
        return;
    }
    fields[prefix] = std::move(value);
}

} // namespace

nlohmann::json comparableConfiguration(nlohmann::json configuration, const nlohmann::json& display) {
    if (!configuration.is_object()) {
        return nlohmann::json::object();
    }
    if (const auto ports = configuration.find("ports"); ports != configuration.end()) {
        *ports = comparablePorts(*ports);
    }
    return comparableRest(std::move(configuration), display);
}

void forEachField(const nlohmann::json& value, const std::string& prefix,
                  const std::function<void(const std::string&, const nlohmann::json&)>& visit) {
    if (value.is_string() && value.get_ref<const std::string&>().empty()) {
        return;
    }
    if (value.is_object()) {
        if (isOnePort(prefix)) {
            visit(prefix, value);
            return;
        }
        for (const auto& [key, member] : value.items()) {
            forEachField(member, prefix.empty() ? key : prefix + "." + key, visit);
        }
        return;
    }
    visit(prefix, value);
}

void flattenFields(const nlohmann::json& value, const std::string& prefix, FieldMap& fields) {
    forEachField(value, prefix, [&](const std::string& path, const nlohmann::json& field) { fields[path] = field; });
}

namespace {

// comparableFields of an entry read in place (`Entry` const: the field values are copied) or used up
// (the field values are moved out of its configuration).
template <class Entry>
FieldMap fieldsOfEntry(Entry& deviceEntry) {
    static const nlohmann::json empty = nlohmann::json::object();
    const auto configurationIt = deviceEntry.find("configuration");
    const auto displayIt = deviceEntry.find("display");
    FieldMap fields;
    if (configurationIt == deviceEntry.end() || !configurationIt->is_object()) {
        return fields;
    }
    Entry& configuration = *configurationIt;
    // The fields of the comparable configuration, read straight from the entry: only the field values
    // are copied (or moved), never the configuration as a whole.
    const LeftOut out = leftOut(configuration, displayIt != deviceEntry.end() ? *displayIt : empty);
    for (auto it = configuration.begin(); it != configuration.end(); ++it) {
        if constexpr (std::is_const_v<Entry>) {
            if (it.key() == "ports") {
                flattenMoving(comparablePorts(it.value()), "ports", fields);
            } else if (!isLeftOut(out, it.key())) {
                flattenFields(it.value(), it.key(), fields);
            }
        } else {
            if (it.key() == "ports") {
                flattenMoving(comparablePortsTaken(it.value()), "ports", fields);
            } else if (!isLeftOut(out, it.key())) {
                flattenMoving(std::move(it.value()), it.key(), fields);
            }
        }
    }
    return fields;
}

} // namespace

FieldMap comparableFields(const nlohmann::json& deviceEntry) { return fieldsOfEntry(deviceEntry); }

FieldMap takeComparableFields(nlohmann::json& deviceEntry) { return fieldsOfEntry(deviceEntry); }

FieldMap takeFieldsOfComparable(nlohmann::json& deviceEntry) {
    FieldMap fields;
    const auto configuration = deviceEntry.find("configuration");
    if (configuration != deviceEntry.end() && configuration->is_object()) {
        flattenMoving(std::move(*configuration), "", fields);
    }
    return fields;
}

} // namespace ks::sets
