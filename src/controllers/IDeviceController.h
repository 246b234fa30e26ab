#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/DevicePortKeys.h"
#include "commands/CommandResult.h"
#include "controllers/FirmwareUpdateSnapshots.h"
#include "foundation/IPv4.h"
#include "kaldor/KaldorEndpoint.h"
#include "llrp/ResolvedDevice.h"

class IDeviceActivityLogger;
struct PropertyUpdateState;

namespace ks::core {
struct KaldorUploadFile;
}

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

// The device command front end as the services (through the runtime's facade) see it: device
// resolution, every device write, identify and IP change, gateway uploads and their session state.
//
// Device operations never wait for the device: they submit and return the request id (or a partial
// success) at once, or the reason nothing was submitted; the outcome arrives through the command
// coordinator's observers. DeviceError Unsupported means the device has no path for the operation.
//
// Threads: any thread except one that holds the tick lock (resolveDevice and the operations take it).
class IDeviceController {
public:
    using Bytes = std::vector<uint8_t>;
    using SessionChangedCallback = std::function<void(const std::string& deviceId)>;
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
    using UploadFile = std::shared_ptr<const ks::core::KaldorUploadFile>;
    using OptionalText = std::optional<std::string>;

    virtual ~IDeviceController() = default;

    // Periodic work; the tick thread calls it once per pass, outside the controller tick.
    virtual void tick() = 0;
    // Whether tick() may have something to do (then the tick thread runs it at the tick interval); a
    // controller without an answer of its own is always ticked. Work queued from another thread wakes
    // the tick thread (ks::tickwake).
    virtual bool hasTickWork() { return true; }
    // Never fails: an unknown or malformed id yields a record with only deviceId and networkManagers.
    virtual ResolvedDevice resolveDevice(const std::string& deviceId) const = 0;
    // The resolution, with the gateway object re-created when the gateway manager lost it.
    virtual ResolvedDevice ensureKaldorTransport(const std::string& deviceId) = 0;
    virtual FirmwareUpdateSessionSnapshot getFirmwareUpdateSessionSnapshot(const std::string& deviceId) const = 0;
    virtual QuietFirmwareUpdateSessionSnapshot getQuietFirmwareUpdateSessionSnapshot() const = 0;
    virtual std::vector<PropertyUpdateState> getCompletedPropertyUpdates() const = 0;
    // The devices with a write that has not ended yet, each once: what was read of them may be older than
    // the write (its faces are read again before it completes).
    virtual std::vector<std::string> getDevicesBeingWritten() const = 0;
    virtual bool abortQuietFirmwareUpdateSession(const std::string& sessionId) = 0;
    // Replaces the callback; it is called with an empty id when only the quiet session changed.
    virtual void setFirmwareUpdateSessionChangedCallback(SessionChangedCallback callback) = 0;
    virtual void clearFirmwareUpdateSessionChangedCallback() = 0;
    virtual bool isKaldorEnabled() const = 0;
    virtual bool isUpdateQuietModeActive() const = 0;
    virtual IDeviceActivityLogger* getActivityLogger() { return nullptr; }

    // --- Art-Net
    virtual CommandResult setArtNetLongName(const ResolvedDevice& device, const std::string& longName,
                                            const OptionalText& requestId) = 0;
    virtual CommandResult setArtNetPortName(const ResolvedDevice& device, uint16_t port, const std::string& name) = 0;
    // `port` is the device's own port number and `owner` the protocol whose entry of it is written (a
    // device may hold Art-Net port 1 and Sig-Net endpoint 1 side by side; devicePortKeys).
    virtual CommandResult setDmxUniverse(const ResolvedDevice& device, uint16_t port, PortOwner owner,
                                         uint16_t universe) = 0;
    virtual CommandResult setPortProtocol(const ResolvedDevice& device, uint16_t port, bool useSacn) = 0;
    virtual CommandResult setArtNetPort(const ResolvedDevice& device, uint16_t port, PortOwner owner,
                                        std::optional<std::string> name, std::optional<uint16_t> universe,
                                        std::optional<bool> useSacn) = 0;

    // --- IP and DHCP (transport chains), identify
    virtual CommandResult setIpAndSubnet(const ResolvedDevice& device, const IPv4& ip, const IPv4& mask,
                                         const std::optional<IPv4>& gateway) = 0;
    virtual CommandResult enableDhcp(const ResolvedDevice& device) = 0;
    virtual CommandResult setIpAndSubnetArtNet(const ResolvedDevice& device, const IPv4& ip, const IPv4& mask,
                                               const std::optional<IPv4>& gateway) = 0;
    virtual CommandResult enableDhcpArtNet(const ResolvedDevice& device) = 0;
    // A gateway is written where the transport can, else the change ends as a partial success.
    virtual CommandResult setIpAndSubnetLlrp(const ResolvedDevice& device, const IPv4& ip, const IPv4& mask,
                                             const std::optional<IPv4>& gateway) = 0;
    virtual CommandResult enableDhcpLlrp(const ResolvedDevice& device) = 0;
    virtual CommandResult identify(const ResolvedDevice& device, uint8_t value, const OptionalText& requestId) = 0;

    // --- Sig-Net and RDM properties
    virtual CommandResult setSignetDeviceLabel(const ResolvedDevice& device, const std::string& label,
                                               const OptionalText& requestId) = 0;
    virtual CommandResult setRdmDeviceLabel(const ResolvedDevice& device, const std::string& label,
                                            const OptionalText& requestId) = 0;
    virtual CommandResult setDmxStartAddress(const ResolvedDevice& device, uint16_t address) = 0;
    virtual CommandResult setDmxPersonality(const ResolvedDevice& device, uint8_t personality) = 0;
    virtual CommandResult rdmResetDevice(const ResolvedDevice& device, uint8_t resetType,
                                         const OptionalText& requestId) = 0;

    // --- gateways
    virtual CommandResult setKaldorSettings(const ResolvedDevice& device, const KaldorDeviceSettingsUpdate& update,
                                            const OptionalText& requestId) = 0;
    virtual CommandResult setKaldorDmxPorts(const ResolvedDevice& device,
                                            const std::vector<KaldorDmxPortUpdate>& ports) = 0;
    virtual CommandResult setKaldorDmxInputs(const ResolvedDevice& device,
                                             const std::vector<KaldorDmxInputUpdate>& inputs) = 0;
    virtual CommandResult setKaldorDmxMerge(const ResolvedDevice& device, const KaldorDmxMergeUpdate& merge) = 0;
    virtual CommandResult setKaldorIpConfig(const ResolvedDevice& device, const KaldorIpConfigUpdate& config) = 0;
    virtual CommandResult setKaldorNetworkPorts(const ResolvedDevice& device,
                                                const std::vector<KaldorNetworkPort>& ports) = 0;
    virtual CommandResult setKaldorNetworkQoS(const ResolvedDevice& device, const KaldorNetworkQoS& qos) = 0;
    virtual CommandResult setKaldorNetworkVlan(const ResolvedDevice& device, const KaldorNetworkVlan& vlan) = 0;
    virtual CommandResult setKaldorNetworkIgmp(const ResolvedDevice& device, const KaldorNetworkIgmp& igmp) = 0;
    virtual CommandResult setKaldorCueOption(const ResolvedDevice& device, const KaldorCueOption& option) = 0;
    virtual CommandResult kaldorRebootDevice(const ResolvedDevice& device, const OptionalText& requestId) = 0;
    virtual CommandResult kaldorFactoryResetDevice(const ResolvedDevice& device, const OptionalText& requestId) = 0;
    virtual CommandResult kaldorSaveCueSettings(const ResolvedDevice& device, const KaldorCueSettings& settings) = 0;
    virtual CommandResult kaldorRunCue(const ResolvedDevice& device, const KaldorRunCue& cue) = 0;
    virtual CommandResult kaldorSaveCue(const ResolvedDevice& device, const KaldorSaveCue& cue) = 0;
    virtual CommandResult kaldorLoadUserPreset(const ResolvedDevice& device, const KaldorLoadUserPreset& preset) = 0;
    virtual CommandResult kaldorLoadFactoryPreset(const ResolvedDevice& device,
                                                  const KaldorLoadFactoryPreset& preset) = 0;
    virtual CommandResult kaldorSaveUserPreset(const ResolvedDevice& device, const KaldorSaveUserPreset& preset) = 0;
    virtual CommandResult setKaldorRemoteInputs(const ResolvedDevice& device,
                                                const std::vector<KaldorRemoteInputUpdate>& inputs) = 0;
    virtual CommandResult setKaldorRemoteInputSettings(const ResolvedDevice& device,
                                                       const KaldorRemoteInputSettingsUpdate& settings) = 0;
    virtual CommandResult setKaldorOutputPorts(const ResolvedDevice& device,
                                               const std::vector<KaldorOutputPortUpdate>& ports) = 0;
    virtual CommandResult setKaldorEmergencyCue(const ResolvedDevice& device, const KaldorEmergencyCueUpdate& cue) = 0;
    virtual CommandResult testKaldorEmergencyCue(const ResolvedDevice& device) = 0;

    // --- gateway uploads
    virtual CommandResult kaldorUploadFirmware(const ResolvedDevice& device, const Bytes& data,
                                               const std::string& fileName) = 0;
    virtual CommandResult kaldorUploadWebInterface(const ResolvedDevice& device, const Bytes& data,
                                                   const std::string& fileName) = 0;
    virtual CommandResult kaldorUploadFirmwareQuiet(const ResolvedDevice& device, const Bytes& data,
                                                    const std::string& fileName) = 0;
    virtual CommandResult kaldorUploadWebInterfaceQuiet(const ResolvedDevice& device, const Bytes& data,
                                                        const std::string& fileName,
                                                        const OptionalText& sessionId) = 0;
    virtual CommandResult kaldorUploadFirmwareQuiet(const ResolvedDevice& device, UploadFile file) = 0;
    virtual CommandResult kaldorUploadWebInterfaceQuiet(const ResolvedDevice& device, UploadFile file,
                                                        const OptionalText& sessionId) = 0;
    virtual CommandResult kaldorUploadFirmwareAndWebQuiet(const ResolvedDevice& device, const Bytes& firmware,
                                                          const std::string& firmwareFileName, const Bytes& web,
                                                          const std::string& webFileName,
                                                          const OptionalText& sessionId) = 0;
    // The same from files on disk: images are sent from the file, never held in memory.
    virtual CommandResult kaldorUploadFirmwareAndWebQuiet(const ResolvedDevice& device, UploadFile firmware,
                                                          UploadFile web, const OptionalText& sessionId) = 0;

    // --- gateway data demands
    // False (nothing registered) in quiet mode, during an upload confirmation, or without a gateway path.
    virtual bool requestKaldorEndpoints(const std::string& deviceId, const std::vector<kaldor::KaldorEndpoint>& endpoints,
                                        kaldor::EndpointDemandPriority priority) = 0;
    virtual void releaseKaldorEndpoints(const std::string& deviceId, const std::vector<kaldor::KaldorEndpoint>& endpoints,
                                        kaldor::EndpointDemandPriority priority) = 0;
};
