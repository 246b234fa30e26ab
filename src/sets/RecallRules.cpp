/*
 * Decides whether a saved setting can be put back on a live device and, if not, gives the sentence
 * that says why. recallFacts condenses a resolved device into a few flags, and recallBlocker tests
 * a field path against them, handing ports and address fields to their own checks. restoreGroup
 * maps a path to the unit in which it is restored, and nameFollows finds the writable field behind
 * a displayed name.
 */
#include "sets/RecallRules.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "devicemodel/UnifiedDevice.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/StringFunctions.h"
#include "llrp/ResolvedDevice.h"

namespace ks::sets {

namespace {

// Matched exactly against the result of restoreGroup. A section missing from this list is refused
// even when the gateway handle is present.
constexpr std::array<const char*, 9> kRestoredGatewayGroups = {
    "kaldor.settings",     "kaldor.dmxPorts",           "kaldor.dmxInputs",
    "kaldor.dmxMerge",     "kaldor.outputPorts",        "kaldor.remoteInputs",
    "kaldor.emergencyCue", "kaldor.remoteInputSettings", "kaldor.ipConfig",
};

// rfind with position 0 tries just the start of the text, so it does not search the rest.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The text at `path`, empty when absent; a value of another type raises the library's type error.
std::string savedText(const FieldMap& fields, const char* path) {
    // A null counts as absent too, so get() does not see it.
    const auto found = fields.find(path);
    return found != fields.end() && !found->second.is_null() ? found->second.get<std::string>() : std::string();
}

bool unifiedDeviceSpeaksSignet(const ResolvedDevice& device) {
    if (!device.networkManagers) {
        return false;
    }
    // Parsed before the lock is taken, so an unusable id never waits for the tick.
    const auto uuid = StringFunctions::stringToUUID(device.deviceId);
    if (!uuid) {
        return false;
    }
    // Held until the function returns: `unified` points into the manager's data and is read for
    // the last time in the return statement.
    const TickLock lock = device.networkManagers->lockTickExecution();
    UnifiedDeviceManager* manager = device.networkManagers->unifiedDeviceManager();
    const UnifiedDevice* unified = manager ? manager->findDeviceByUuid(*uuid) : nullptr;
    return unified && unified->supportsProtocol(UnifiedDevice::SIGNET);
}

std::optional<std::string> portBlocker(const RecallFacts& device, const std::string& path, const FieldMap& saved,
                                       const FieldMap& current) {
    if (!device.artNetNode && !device.signet) {
        return "The ports of this device cannot be configured from KorvSet.";
    }
    // `path` must be a key of `saved`; at() throws otherwise.
    const nlohmann::json& savedPort = saved.at(path);
    if (savedPort.is_object()) {
        // A port without "configured" counts as configured. A path such as "ports.2.universe"
        // whose value is not an object passes both checks below.
        if (const auto configured = savedPort.find("configured");
            configured != savedPort.end() && !configured->get<bool>()) {
            return "KorvSet cannot clear the universe of a port.";
        }
    }
    // The direction is compared only when both sides state it, so a port missing live does not
    // block here.
    const auto live = current.find(path);
    if (live != current.end() && savedPort.is_object() && live->second.is_object() &&
        savedPort.contains("isOutput") && live->second.contains("isOutput") &&
        savedPort.at("isOutput") != live->second.at("isOutput")) {
        return "KorvSet cannot switch a port between input and output.";
    }
    return std::nullopt;
}

std::optional<std::string> networkBlocker(const RecallFacts& device, const FieldMap& saved) {
    if (!device.artNetNode && !device.artNetRdmRoute && !device.llrpRecord && !device.signet) {
        return "This device does not accept network address changes from KorvSet.";
    }
    const std::string ipConfig = savedText(saved, "ipConfig");
    if (ipConfig.empty()) {
        return "This device does not accept network address changes from KorvSet.";
    }
    // Modes other than "dhcp" need an address and a mask. The gateway is not judged, so a bad one
    // does not block the restore.
    if (ipConfig != "dhcp" && (!StringFunctions::isValidIpString(savedText(saved, "ipAddress")) ||
                               !StringFunctions::isValidIpString(savedText(saved, "subnetMask")))) {
        return "The saved network address is incomplete, so it cannot be restored.";
    }
    return std::nullopt;
}

} // namespace

std::string restoreGroup(const std::string& path) {
    if (std::find_if(kNetworkFields.begin(), kNetworkFields.end(), [&](const char* field) { return path == field; }) !=
        kNetworkFields.end()) {
        return "network";
    }
    // The group runs up to the dot after the port number or the gateway section.
    if (path.size() >= 6 && startsWith(path, "ports.")) {
        return path.substr(0, path.find('.', 6));
    }
    // The same with 7 characters: "kaldor.dmxMerge.mode" has its next dot at 15 and gives
    // "kaldor.dmxMerge".
    if (path.size() > 6 && startsWith(path, "kaldor.")) {
        return path.substr(0, path.find('.', 7));
    }
    return path;
}

RecallFacts recallFacts(const ResolvedDevice& device) {
    RecallFacts facts;
    facts.rdmRecord = device.hasRdmDevice();
    facts.llrpRecord = device.canLlrpRdm();
    facts.artNetNode = device.artNetDevice != nullptr;
    facts.artNetRdmRoute = device.artNetTodReachable;
    facts.gatewayHandle = static_cast<bool>(device.kaldorDevice);
    facts.signet = unifiedDeviceSpeaksSignet(device);
    return facts;
}

// Reads the facts anew, and so takes the tick lock, on each call. To check many paths of one
// device, call recallFacts once and use the other overload.
std::optional<std::string> recallBlocker(const ResolvedDevice& device, const std::string& path,
                                         const FieldMap& saved, const FieldMap& current) {
    return recallBlocker(recallFacts(device), path, saved, current);
}

std::optional<std::string> recallBlocker(const RecallFacts& device, const std::string& path, const FieldMap& saved,
                                         const FieldMap& current) {
    const std::string group = restoreGroup(path);
    if (path == "deviceName") {
        // The name is restorable exactly when the field it follows is. nameFollows does not return
        // "deviceName", so this recursion goes one level deep.
        if (const auto followed = nameFollows(saved, current)) {
            return recallBlocker(device, *followed, saved, current);
        }
        return "KorvSet shows this name, but it cannot be written to the device. Restore the device label or "
               "Art-Net name instead.";
    }
    if (path == "rdmDeviceLabel" && !device.rdmRecord) {
        return "This device does not accept a label change.";
    }
    if (path == "artnetLongName" && !device.artNetNode) {
        return "This device does not accept an Art-Net name change.";
    }
    if (path == "dmxPersonalityIndex" && !device.rdmRecord) {
        return "This device does not accept a DMX mode change.";
    }
    // RecallWriter::writeDevice tests the same condition before it sends the address; change both
    // together.
    if (path == "dmxAddress" && (!device.rdmRecord || (device.llrpRecord && !device.artNetNode))) {
        return "This device does not accept a DMX address change.";
    }
    if (group.size() >= 6 && startsWith(group, "ports.")) {
        return portBlocker(device, path, saved, current);
    }
    if (group == "network") {
        return networkBlocker(device, saved);
    }
    if (group.size() > 6 && startsWith(group, "kaldor.")) {
        const bool restored = std::find_if(kRestoredGatewayGroups.begin(), kRestoredGatewayGroups.end(),
                                           [&](const char* known) { return group == known; }) !=
                              kRestoredGatewayGroups.end();
        // Both are needed: the handle to send the command and the list entry because a writer
        // exists for it.
        if (device.gatewayHandle && restored) {
            return std::nullopt;
        }
        return "KorvSet cannot restore this KALDOR setting yet.";
    }
    // A path that no rule above covers is not blocked.
    return std::nullopt;
}

std::optional<std::string> nameFollows(const FieldMap& saved, const FieldMap& current) {
    const auto name = saved.find("deviceName");
    if (name == saved.end()) {
        return std::nullopt;
    }
    // A gateway shows the name of its general settings: a renamed gateway gets it back with them.
    for (const char* candidate : {"rdmDeviceLabel", "artnetLongName", "kaldor.settings.deviceName"}) {
        const auto savedValue = saved.find(candidate);
        if (savedValue == saved.end() || savedValue->second != name->second) {
            continue;
        }
        const auto live = current.find(candidate);
        if (live == current.end() || live->second != savedValue->second) {
            return std::string(candidate);
        }
    }
    return std::nullopt;
}

} // namespace ks::sets
