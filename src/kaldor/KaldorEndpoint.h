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

// How urgently a client wants a gateway's data sections: `active` sections (a page the user is looking
// at) are polled at the manager's active interval, `normal` ones on their own schedule.
enum class EndpointDemandPriority : uint8_t {
    normal = 0,
    active = 1,
};

}  // namespace kaldor
