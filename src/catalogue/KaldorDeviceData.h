#pragma once
#include <optional>
#include <string>

#include "rest/JsonHolder.h"

// The gateway section of a device snapshot: versions, upgrade state, connection status, identify state
// and every configuration area the gateway manager has read, each as the JSON of its REST record
// (KaldorDeviceSettings, arrays of KaldorDmxPort, ...). An area never read stays empty, which the client
// device shows as an absent key of its gateway record. Movable; moving leaves the source's values empty.
struct KaldorDeviceData {
    using Json = org::openapitools::server::helpers::JsonHolder;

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
    std::optional<Json> settings;
    std::optional<Json> dmxPorts;
    std::optional<Json> dmxInputs;
    std::optional<Json> dmxMerge;
    std::optional<Json> ipConfig;
    std::optional<Json> cues;
    std::optional<Json> cueSettings;
    std::optional<Json> cueStatus;
    std::optional<Json> presets;
    std::optional<Json> userPresets;
    std::optional<Json> remoteInputs;
    std::optional<Json> remoteInputSettings;
    std::optional<Json> emergencyCue;
    std::optional<Json> outputPorts;

    KaldorDeviceData() = default;
    KaldorDeviceData(KaldorDeviceData&& other) noexcept;
    KaldorDeviceData& operator=(KaldorDeviceData&& other) noexcept;
    KaldorDeviceData(const KaldorDeviceData&) = default;
    KaldorDeviceData& operator=(const KaldorDeviceData&) = default;
};
