#include "devicemodel/SettingsDocument.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace ks::settings {

namespace {

// The member `name` of `object` when `object` is an object that has it; null otherwise.
const nlohmann::json* member(const nlohmann::json* object, std::string_view name) {
    if (object == nullptr || !object->is_object())
        return nullptr;
    const auto it = object->find(name);
    return it == object->end() ? nullptr : &*it;
}

const nlohmann::json* lookup(const nlohmann::json& root, std::initializer_list<std::string_view> path) {
    const nlohmann::json* current = &root;
    for (const auto name : path) {
        current = member(current, name);
        if (current == nullptr)
            return nullptr;
    }
    return current;
}

} // namespace

std::string_view protocolSettingsKey(UnifiedDevice::Protocol protocol) {
    switch (protocol) {
    case UnifiedDevice::RDM: return "rdm";
    case UnifiedDevice::ARTNET: return "artnet";
    case UnifiedDevice::LLRP: return "llrp";
    case UnifiedDevice::KALDOR: return "kaldor";
    case UnifiedDevice::SIGNET: return "signet";
    default: return {};
    }
}

int extractStartupDurationSeconds(const nlohmann::json& settings, int fallback) {
    const auto* value = lookup(settings, {"server", "discovery", "startupDurationSeconds"});
    if (value == nullptr || !value->is_number_integer())
        return fallback;
    if (value->is_number_unsigned()) {
        const auto v = value->get<std::uint64_t>();
        return v >= static_cast<std::uint64_t>(kMaxStartupDurationSeconds) ? kMaxStartupDurationSeconds
                                                                           : static_cast<int>(v);
    }
    const auto v = value->get<std::int64_t>();
    if (v < 0)
        return 0;
    if (v >= kMaxStartupDurationSeconds)
        return kMaxStartupDurationSeconds;
    return static_cast<int>(v);
}

std::vector<std::string> normalizeInterfaceNames(std::vector<std::string> names) {
    std::erase_if(names, [](const std::string& name) { return name.empty(); });
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::vector<std::string> readConfiguredInterfaceNames(const nlohmann::json& settings, std::string_view key) {
    const auto* list = lookup(settings, {"server", "networkInterfaces", key});
    if (list == nullptr || !list->is_array())
        return {};
    std::vector<std::string> names;
    for (const auto& element : *list)
        if (element.is_string())
            names.push_back(element.get<std::string>());
    return normalizeInterfaceNames(std::move(names));
}

bool hasConfiguredInterfaceNames(const nlohmann::json& settings, std::string_view key) {
    const auto* list = lookup(settings, {"server", "networkInterfaces", key});
    return list != nullptr && list->is_array();
}

void writeConfiguredInterfaceNames(nlohmann::json& settings, std::string_view key,
                                   const std::vector<std::string>& names) {
    const auto normalized = normalizeInterfaceNames(names);
    // Check every level before changing anything, so a type error leaves the document as it was.
    const auto checkObject = [](const nlohmann::json* value) {
        if (value != nullptr && !value->is_object() && !value->is_null())
            throw nlohmann::json::type_error::create(
                302, std::string("type must be object, but is ") + value->type_name(), value);
    };
    checkObject(&settings);
    const auto* server = member(&settings, "server");
    checkObject(server);
    checkObject(member(server, "networkInterfaces"));
    auto& interfaces = settings["server"]["networkInterfaces"];
    interfaces[std::string(key)] = normalized;
}

const nlohmann::json* findProtocolSettings(const nlohmann::json& settings, UnifiedDevice::Protocol protocol) {
    const auto key = protocolSettingsKey(protocol);
    if (key.empty())
        return nullptr;
    const auto* object = lookup(settings, {"server", "protocols", key});
    return object != nullptr && object->is_object() ? object : nullptr;
}

ProtocolMode extractProtocolMode(const nlohmann::json& settings, UnifiedDevice::Protocol protocol,
                                 ProtocolMode fallback) {
    const auto* object = findProtocolSettings(settings, protocol);
    if (object == nullptr)
        return fallback;
    if (const auto* mode = member(object, kMode); mode != nullptr && mode->is_string())
        return parseProtocolMode(mode->get_ref<const std::string&>(), fallback);
    if (protocol == UnifiedDevice::KALDOR) {
        if (const auto* enabled = member(object, kEnabled); enabled != nullptr && enabled->is_boolean())
            return enabled->get<bool>() ? ProtocolMode::Active : ProtocolMode::Disabled;
    }
    return fallback;
}

ProtocolMode parseProtocolMode(std::string_view text, ProtocolMode fallback) {
    if (text == "active")
        return ProtocolMode::Active;
    if (text == "passive")
        return ProtocolMode::Passive;
    if (text == "disabled")
        return ProtocolMode::Disabled;
    return fallback;
}

const char* protocolModeText(ProtocolMode mode) {
    switch (mode) {
    case ProtocolMode::Active: return "active";
    case ProtocolMode::Passive: return "passive";
    case ProtocolMode::Disabled: return "disabled";
    }
    return "active";
}

} // namespace ks::settings
