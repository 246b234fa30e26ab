/*
 * Turns a property type into its stored text key by using the enum value as a direct index into a
 * constant array.
 */
#include "devicemodel/DevicePropertyType.h"

#include <array>

namespace {
// Position is the value: entry 4 is "dmxAddress" because DmxAddress is 4, so reordering entries
// would silently change keys.
constexpr std::array<const char*, 36> kKeys = {
    "identify",          "artnetLongName",        "artnetPortName",          "rdmDeviceLabel",
    "dmxAddress",        "dmxPersonality",        "dmxUniverse",             "portProtocol",
    "artNetPort",        "ipConfig",              "ipMode",                  "kaldorSettings",
    "kaldorDmxPorts",    "kaldorDmxInputs",       "kaldorDmxMerge",          "kaldorIpConfig",
    "rdmResetDevice",    "kaldorReboot",          "kaldorFactoryReset",      "kaldorNetworkPorts",
    "kaldorNetworkQoS",  "kaldorNetworkVlan",     "kaldorNetworkIgmp",       "kaldorRunCue",
    "kaldorCueSettings", "kaldorSaveCue",         "kaldorCueOption",         "kaldorLoadUserPreset",
    "kaldorLoadFactoryPreset", "kaldorSaveUserPreset", "kaldorRemoteInputs", "kaldorOutputPorts",
    "kaldorEmergencyCue", "kaldorTestEmergencyCue", "kaldorFirmwareUpdate",  "kaldorWebInterfaceUpdate",
};
}  // namespace

const char* devicePropertyTypeToString(DevicePropertyType type) noexcept {
    const auto index = static_cast<uint32_t>(type);
    // The unsigned comparison covers both ends: 35 is the last valid index, 36 and above give
    // "unknown".
    return index < kKeys.size() ? kKeys[index] : "unknown";
}
