#pragma once
#include <cstdint>

// What a device write changes. The text key (devicePropertyTypeToString) appears in activity entries,
// log lines, audit lines and update events, so the values and keys are part of stored data.
enum class DevicePropertyType : uint32_t {
    Identify = 0,
    ArtnetLongName = 1,
    ArtnetPortName = 2,
    RdmDeviceLabel = 3,
    DmxAddress = 4,
    DmxPersonality = 5,
    DmxUniverse = 6,
    PortProtocol = 7,
    ArtNetPort = 8,
    IpConfig = 9,
    IpMode = 10,
    KaldorSettings = 11,
    KaldorDmxPorts = 12,
    KaldorDmxInputs = 13,
    KaldorDmxMerge = 14,
    KaldorIpConfig = 15,
    RdmResetDevice = 16,
    KaldorReboot = 17,
    KaldorFactoryReset = 18,
    KaldorNetworkPorts = 19,
    KaldorNetworkQoS = 20,
    KaldorNetworkVlan = 21,
    KaldorNetworkIgmp = 22,
    KaldorRunCue = 23,
    KaldorCueSettings = 24,
    KaldorSaveCue = 25,
    KaldorCueOption = 26,
    KaldorLoadUserPreset = 27,
    KaldorLoadFactoryPreset = 28,
    KaldorSaveUserPreset = 29,
    KaldorRemoteInputs = 30,
    KaldorOutputPorts = 31,
    KaldorEmergencyCue = 32,
    KaldorTestEmergencyCue = 33,
    KaldorFirmwareUpdate = 34,
    KaldorWebInterfaceUpdate = 35,
};

// "identify", "dmxAddress", …; "unknown" for a value outside the table.
const char* devicePropertyTypeToString(DevicePropertyType type) noexcept;
