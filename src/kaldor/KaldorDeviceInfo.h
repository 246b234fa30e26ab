#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devicemodel/DeviceInfoBase.h"
#include "foundation/IPv4.h"
#include "foundation/RdmUid.h"
#include "kaldor/KaldorCueRecords.h"
#include "kaldor/KaldorNetworkRecords.h"
#include "kaldor/KaldorRecords.h"

namespace kaldor {

// The gateway record of a unified device: what the gateway manager knows of one gateway (its identity
// page, its connection and every data area it has read). Of util::DeviceInfoBase: `state` 1 while the
// gateway answers, 2 once it stopped; `lastSeen` the monotonic time (microseconds of the process time
// source) of its last sign of life; `link` stays null for gateways.
//
// A data area stays empty until the manager has read it. Plain value; no lock of its own: the manager's
// state lock guards it, and readers outside the manager (snapshot extraction, profile matching) hold that
// lock and the tick lock while they read it in place.
struct KaldorDeviceInfo : util::DeviceInfoBase {
    IPv4 ip;                  // the address the bridge last saw it answer at (0 until then)
    RdmUid rdmUid;            // "RDMUID" of the identity page (zero: none)
    std::string model;        // the model text the gateway was found as (may be empty)
    std::string macAddress;   // "MACAddress" of the identity page, as read
    std::uint16_t httpPort = 80;
    std::string apiBasePath;  // path prefix of its HTTP interface (empty: none)
    std::string firmwareVersion;  // "FirmwareVer" of the identity page
    std::string webVersion;       // "WebVer" (or "DisplayVer") of the identity page
    std::string onTime;           // "OnTime" of the identity page
    std::string deviceType;       // the device type the gateway reports for itself (may be empty)
    // Monotonic microseconds of the last successful HTTP exchange (0: none since the record was made or
    // since a firmware reset emptied it).
    std::int64_t lastHttpSuccess = 0;

    std::optional<DeviceSettings> settings;
    std::optional<std::vector<DmxPort>> dmxPorts;
    std::optional<std::vector<DmxInput>> dmxInputs;
    std::optional<DmxMerge> dmxMerge;
    std::optional<IpConfig> ipConfig;
    std::optional<std::vector<Cue>> cues;
    std::optional<std::vector<KaldorPreset>> presets;
    std::optional<std::vector<UserPreset>> userPresets;
    std::optional<std::vector<RemoteInput>> remoteInputs;
    std::optional<RemoteInputSettings> remoteInputSettings;
    std::optional<CueSettings> cueSettings;
    std::optional<CueStatus> cueStatus;
    std::optional<IdentifyState> identifyState;
    std::optional<OutputSource> outputSource;
    std::optional<std::vector<OutputPort>> outputPorts;
    std::optional<EmergencyCue> emergencyCue;
    // The switch areas of the TK8.
    std::optional<NetworkQoS> qosConfig;
    std::optional<std::vector<NetworkVlan>> vlanConfigs;
    std::optional<std::vector<NetworkPort>> networkPorts;
    std::optional<std::vector<NetworkPortStatus>> networkPortStatus;
    std::optional<NetworkIgmp> igmpConfig;
    std::optional<std::vector<NetworkIgmpGroup>> igmpGroups;
    std::optional<NetworkIgmp> igmpDefaultConfig;

    // The device type used to recognise the gateway: its own text, else the fetched settings' "DeviceType".
    std::string effectiveDeviceType() const {
        if (!deviceType.empty() || !settings)
            return deviceType;
        return settings->deviceType;
    }

    std::string displayName() const override { return settings ? settings->deviceName : std::string{}; }
};

}  // namespace kaldor
