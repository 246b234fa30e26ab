#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/CommandResult.h"
#include "devicemodel/DevicePropertyType.h"

struct CommandCheckResult;
struct ResolvedDevice;
class UnifiedDevice;

namespace ks::core {
struct KaldorUploadFile;
}

namespace kaldor {
enum class HttpResult : int;
struct DmxPort;
struct DmxInput;
struct DmxMerge;
}  // namespace kaldor

namespace org::openapitools::server::model {
class KaldorDeviceSettingsUpdate;
class KaldorDmxPortUpdate;
class KaldorDmxInputUpdate;
class KaldorDmxMergeUpdate;
class KaldorIpConfigUpdate;
class KaldorNetworkPort;
class KaldorNetworkQoS;
class KaldorNetworkVlan;
class KaldorNetworkIgmp;
class KaldorCueOption;
class KaldorCueSettings;
class KaldorRunCue;
class KaldorSaveCue;
class KaldorLoadUserPreset;
class KaldorLoadFactoryPreset;
class KaldorSaveUserPreset;
class KaldorRemoteInputUpdate;
class KaldorRemoteInputSettingsUpdate;
class KaldorOutputPortUpdate;
class KaldorEmergencyCueUpdate;
}  // namespace org::openapitools::server::model

// What the gateway command runner reports back to its owner (the device controller). Every field may be
// empty; an empty field is not called. The runner calls them on the thread that completes its HTTP work,
// which is the tick thread inside the controller tick (the tick lock is held).
struct KaldorCallbacks {
    // A gateway write moved the gateway: (device id, old IP, new IP, unified device).
    std::function<void(const std::string&, const std::string&, const std::string&, UnifiedDevice*)> onIpChanged;
    // The gateway's HTTP IP-config write failed: (device id, update, result); true when another transport
    // took the write over.
    std::function<bool(const std::string&, const org::openapitools::server::model::KaldorIpConfigUpdate&,
                       kaldor::HttpResult)>
        onIpConfigHttpFailure;
    // The gateway restarts after a reset or a firmware update: (device id).
    std::function<void(const std::string&)> onDeviceReset;
    // The gateway accepted (or timed out after) an upload: (device id, property type, request id,
    // command id, result, text).
    std::function<void(const std::string&, DevicePropertyType, const std::string&, const std::string&,
                       kaldor::HttpResult, const std::string&)>
        onUploadAccepted;
    // Upload progress: (request id, bytes sent, bytes total).
    std::function<void(const std::string&, uint64_t, uint64_t)> onUploadProgress;
    // A DMX write was applied: (device id, unified device, the written records).
    std::function<void(const std::string&, UnifiedDevice*, const std::vector<kaldor::DmxPort>&)> onDmxPortsApplied;
    std::function<void(const std::string&, UnifiedDevice*, const std::vector<kaldor::DmxInput>&)> onDmxInputsApplied;
    std::function<void(const std::string&, UnifiedDevice*, const kaldor::DmxMerge&)> onDmxMergeApplied;
    // A preset load lost the connection to the gateway: (device id, old IP, unified device).
    std::function<void(const std::string&, const std::string&, UnifiedDevice*)> onPresetConnectionLost;
};

// Gateway writes over the gateways' HTTP interface, each run as a coordinated command. Every operation
// returns the submission's result at once: the request id, DeviceError Unsupported when the device has
// no gateway transport, or the coordinator's error.
//
// Uploads: DeviceError InvalidParameter for an empty image ("Empty firmware data", "Empty web interface
// data") or a missing or unusable file. The gateway's acceptance arrives later through onUploadAccepted.
class IKaldorCommandRunner {
public:
    using Completion = std::function<void(const CommandCheckResult&)>;
    using Bytes = std::vector<uint8_t>;
    using KaldorDeviceSettingsUpdate = org::openapitools::server::model::KaldorDeviceSettingsUpdate;
    using KaldorDmxPortUpdate = org::openapitools::server::model::KaldorDmxPortUpdate;
    using KaldorDmxInputUpdate = org::openapitools::server::model::KaldorDmxInputUpdate;
    using KaldorDmxMergeUpdate = org::openapitools::server::model::KaldorDmxMergeUpdate;
    using KaldorIpConfigUpdate = org::openapitools::server::model::KaldorIpConfigUpdate;
    using KaldorNetworkPort = org::openapitools::server::model::KaldorNetworkPort;
    using KaldorNetworkQoS = org::openapitools::server::model::KaldorNetworkQoS;
    using KaldorNetworkVlan = org::openapitools::server::model::KaldorNetworkVlan;
    using KaldorNetworkIgmp = org::openapitools::server::model::KaldorNetworkIgmp;
    using KaldorCueOption = org::openapitools::server::model::KaldorCueOption;
    using KaldorCueSettings = org::openapitools::server::model::KaldorCueSettings;
    using KaldorRunCue = org::openapitools::server::model::KaldorRunCue;
    using KaldorSaveCue = org::openapitools::server::model::KaldorSaveCue;
    using KaldorLoadUserPreset = org::openapitools::server::model::KaldorLoadUserPreset;
    using KaldorLoadFactoryPreset = org::openapitools::server::model::KaldorLoadFactoryPreset;
    using KaldorSaveUserPreset = org::openapitools::server::model::KaldorSaveUserPreset;
    using KaldorRemoteInputUpdate = org::openapitools::server::model::KaldorRemoteInputUpdate;
    using KaldorRemoteInputSettingsUpdate = org::openapitools::server::model::KaldorRemoteInputSettingsUpdate;
    using KaldorOutputPortUpdate = org::openapitools::server::model::KaldorOutputPortUpdate;
    using KaldorEmergencyCueUpdate = org::openapitools::server::model::KaldorEmergencyCueUpdate;

    virtual ~IKaldorCommandRunner() = default;

    // Stores a copy of the record.
    virtual void setCallbacks(KaldorCallbacks callbacks) = 0;

    virtual CommandResult identify(const ResolvedDevice& device, uint8_t state,
                                   const std::optional<std::string>& requestId, Completion onComplete) = 0;
    virtual CommandResult setSettings(const ResolvedDevice& device, const KaldorDeviceSettingsUpdate& update,
                                      const std::optional<std::string>& requestId) = 0;
    virtual CommandResult setDmxPorts(const ResolvedDevice& device, const std::vector<KaldorDmxPortUpdate>& ports) = 0;
    virtual CommandResult setDmxInputs(const ResolvedDevice& device,
                                       const std::vector<KaldorDmxInputUpdate>& inputs) = 0;
    virtual CommandResult setDmxMerge(const ResolvedDevice& device, const KaldorDmxMergeUpdate& merge) = 0;
    virtual CommandResult setIpConfig(const ResolvedDevice& device, const KaldorIpConfigUpdate& config) = 0;
    virtual CommandResult rebootDevice(const ResolvedDevice& device, const std::optional<std::string>& requestId) = 0;
    virtual CommandResult factoryResetDevice(const ResolvedDevice& device,
                                             const std::optional<std::string>& requestId) = 0;
    virtual CommandResult setNetworkPorts(const ResolvedDevice& device, const std::vector<KaldorNetworkPort>& ports) = 0;
    virtual CommandResult setNetworkQoS(const ResolvedDevice& device, const KaldorNetworkQoS& qos) = 0;
    virtual CommandResult setNetworkVlan(const ResolvedDevice& device, const KaldorNetworkVlan& vlan) = 0;
    virtual CommandResult setNetworkIgmp(const ResolvedDevice& device, const KaldorNetworkIgmp& igmp) = 0;
    virtual CommandResult saveCueSettings(const ResolvedDevice& device, const KaldorCueSettings& settings) = 0;
    virtual CommandResult runCue(const ResolvedDevice& device, const KaldorRunCue& cue) = 0;
    virtual CommandResult saveCue(const ResolvedDevice& device, const KaldorSaveCue& cue) = 0;
    virtual CommandResult setCueOption(const ResolvedDevice& device, const KaldorCueOption& option) = 0;
    virtual CommandResult loadUserPreset(const ResolvedDevice& device, const KaldorLoadUserPreset& preset) = 0;
    virtual CommandResult loadFactoryPreset(const ResolvedDevice& device, const KaldorLoadFactoryPreset& preset) = 0;
    virtual CommandResult saveUserPreset(const ResolvedDevice& device, const KaldorSaveUserPreset& preset) = 0;
    virtual CommandResult setRemoteInputs(const ResolvedDevice& device,
                                          const std::vector<KaldorRemoteInputUpdate>& inputs) = 0;
    virtual CommandResult setRemoteInputSettings(const ResolvedDevice& device,
                                                 const KaldorRemoteInputSettingsUpdate& settings) = 0;
    virtual CommandResult setOutputPorts(const ResolvedDevice& device,
                                         const std::vector<KaldorOutputPortUpdate>& ports) = 0;
    virtual CommandResult setEmergencyCue(const ResolvedDevice& device, const KaldorEmergencyCueUpdate& cue) = 0;
    virtual CommandResult testEmergencyCue(const ResolvedDevice& device) = 0;

    // Property type 34 (firmware) and 35 (web interface).
    virtual CommandResult uploadFirmware(const ResolvedDevice& device, const Bytes& data, const std::string& fileName,
                                         const std::optional<std::string>& requestId) = 0;
    virtual CommandResult uploadWebInterface(const ResolvedDevice& device, const Bytes& data,
                                             const std::string& fileName,
                                             const std::optional<std::string>& requestId) = 0;
    virtual CommandResult uploadFirmware(const ResolvedDevice& device,
                                         std::shared_ptr<const ks::core::KaldorUploadFile> file,
                                         const std::optional<std::string>& requestId) = 0;
    virtual CommandResult uploadWebInterface(const ResolvedDevice& device,
                                             std::shared_ptr<const ks::core::KaldorUploadFile> file,
                                             const std::optional<std::string>& requestId) = 0;
};
