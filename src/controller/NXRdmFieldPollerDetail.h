#pragma once
// File-local helpers of NXRdmFieldPoller, shared by its three sources (registry, rounds, answers).
#include <cstddef>
#include <optional>
#include <string>

#include "controller/ControllerClock.h"
#include "controller/RdmPollTypes.h"
#include "llrp/LlrpCapabilities.h"

namespace rdmpoller {

using rdm::RDMParameterID;

// DEVICE_INFO carries the current personality, footprint and start address, which change at the
// device: read like a static field (Art-Net first, each transport in turn) but again at its interval.
inline bool refreshesWhileStatic(const IndexedPidKey& key) {
    return key.pid == RDMParameterID::DEVICE_INFO && !key.index;
}

inline constexpr size_t kArtNet = 0;
inline constexpr size_t kLlrp = 1;
inline constexpr size_t kSignet = 2;

// Transport values above 2 have no flags of their own: they read as unsupported and not enabled.
constexpr bool isKnownTransport(RdmTransport transport) { return uint8_t(transport) <= 2; }

inline bool isSensorParameter(RDMParameterID pid) {
    return pid == RDMParameterID::SENSOR_DEFINITION || pid == RDMParameterID::SENSOR_VALUE;
}

inline bool llrpAllowsGet(RDMParameterID pid) {
    for (const auto& entry : LlrpCapabilities::supportedPids)
        if (entry.pid == uint16_t(pid))
            return entry.get;
    return false;
}

// The part of shouldPollField that does not depend on the transport.
inline bool isDueState(const RdmFieldPollState& state, ControllerClock::time_point now) {
    return !state.stopped && now >= state.nextPollAt;
}

inline std::string indexText(const std::optional<uint32_t>& index) { return index ? std::to_string(*index) : "-"; }

}  // namespace rdmpoller
