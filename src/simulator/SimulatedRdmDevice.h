#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/RdmUid.h"
#include "rdm/RdmControllerManager.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rdm/RdmTypes.h"
#include "simulator/ResponderConfig.h"

class NXSystemTimeInterface;

// One simulated RDM fixture behind an Art-Net port of a simulated device: its own device data and the
// RDM stack that answers for it. Owned by the device; guarded by the device's fixture mutex.
class SimulatedRdmDevice {
public:
    SimulatedRdmDevice(const NXSystemTimeInterface& clock, uint8_t port) : port(port), controller(deviceInfo, clock) {}
    SimulatedRdmDevice(const SimulatedRdmDevice&) = delete;
    SimulatedRdmDevice& operator=(const SimulatedRdmDevice&) = delete;

    uint8_t port;  // Art-Net port number, from 1 in configuration order
    RdmDeviceInfoManager deviceInfo;
    RdmControllerManager controller;
    bool disabledPidsOverridden = false;
};

struct RdmUidHash {
    size_t operator()(const RdmUid& uid) const noexcept {
        return std::hash<uint64_t>{}((uint64_t(uid.manufacturerId) << 32) | uid.deviceId);
    }
};
using SimulatedFixtureIndex = std::unordered_map<RdmUid, SimulatedRdmDevice*, RdmUidHash>;

namespace responder {

// The PIDs of normalised names (unknown names are skipped).
std::vector<rdm::RDMParameterID> toParameterIds(const std::vector<std::string>& names);
// Fills the local device of `manager` from one RDM device configuration (identity, labels cut to 31
// characters, personalities, DMX settings, sensors at time 0, the file-transfer record reset).
void applyRdmDeviceConfig(RdmDeviceInfoManager& manager, const ResponderConfig::RdmDeviceConfig& rdm);
// Where a configured file-transfer file is stored: the directory joined with the entry's path.
std::string rdmFtcPath(const ResponderConfig& config, const ResponderConfig::RdmFtcFileConfig& file);
// The E1.37-4 file list of the root device from `protocols.rdm.ftc.files` (sizes from the stored files).
std::vector<E137_4::FileDescriptor> buildFtcFileDescriptors(const ResponderConfig& config);
// The leading one bits of a contiguous mask; none for a mask with a hole (0.0.0.0 gives 0).
std::optional<uint8_t> subnetPrefixBitsFromMask(IPv4 mask);
IPv4 maskFromPrefix(uint8_t prefix);
// "MMMM:DDDDDDDD", upper-case hexadecimal.
std::string uidKey(const RdmUid& uid);
// The PID of a name that `disabled_pids` may hold (exact, case-sensitive), else nothing.
std::optional<uint16_t> toggleableRdmPidByName(std::string_view name);
// A JSON array of the PIDs' names, in order.
nlohmann::json parameterIdsToJson(const std::vector<rdm::RDMParameterID>& pids);

}  // namespace responder
