#pragma once
#include <optional>
#include <string>

#include "rest/model/KaldorInfo.h"

// The gateway section of a device snapshot: versions, upgrade state, connection status, identify state
// and every configuration area the gateway manager has read, each already converted to the REST record
// clients see (`info`: KaldorDeviceSettings, the lists of KaldorDmxPort, ...). An area never read stays
// unset in `info`, which the client device shows as an absent key of its gateway record.
// Movable; moving leaves the source's values empty.
struct KaldorDeviceData {
    using KaldorInfo = org::openapitools::server::model::KaldorInfo;

    std::optional<std::string> macAddress;  // upper-case hexadecimal with colons
    std::optional<std::string> firmwareVersion;
    std::optional<std::string> webVersion;
    std::optional<std::string> latestFirmwareVersion;
    std::optional<std::string> latestWebVersion;
    std::optional<bool> hasUpgradeAvailable;
    std::optional<std::string> onTime;
    std::optional<int> httpPort;
    std::optional<std::string> apiBasePath;
    std::optional<std::string> status;  // "connected", "disconnected" or "unknown"
    std::optional<bool> identifying;
    // The configuration areas: settings (with the TK8 switch areas), dmxPorts, dmxInputs, dmxMerge,
    // ipConfig, cues, cueSettings, cueStatus, presets, userPresets, remoteInputs, remoteInputSettings,
    // emergencyCue, outputPorts.
    KaldorInfo info;

    KaldorDeviceData() = default;
    KaldorDeviceData(KaldorDeviceData&& other) noexcept;
    KaldorDeviceData& operator=(KaldorDeviceData&& other) noexcept;
    KaldorDeviceData(const KaldorDeviceData&) = default;
    KaldorDeviceData& operator=(const KaldorDeviceData&) = default;

    bool operator==(const KaldorDeviceData&) const = default;
};
