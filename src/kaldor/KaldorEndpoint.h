#pragma once
#include <cstdint>

namespace kaldor {

// The data sections of a gateway's HTTP interface, in value order. Each is read from its own page and
// polled on its own schedule; identify is only ever written.
enum class KaldorEndpoint : uint8_t {
    index = 0,
    ipConfig,
    settings,
    dmxPorts,
    dmxInputs,
    dmxMerge,
    networkPorts,
    networkPortStatus,
    networkQoS,
    networkVlans,
    networkIgmp,
    networkIgmpGroups,
    networkDefaultIgmp,
    cues,
    cueSettings,
    cueStatus,
    identify,
    presets,
    userPresets,
    remoteInputs,
    remoteInputSettings,
    emergencyCue,
    outputPorts,
};

inline constexpr int kKaldorEndpointCount = 23;

}  // namespace kaldor
