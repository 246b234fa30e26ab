#pragma once
#include <cstdint>
#include <mutex>

#include "controllers/IDeviceController.h"

class KorvSetRuntimeHost;

// IDeviceController over the runtime host: every call goes to the running bundle's device controller under
// a RuntimeHandle. Without a runtime: tick() and releaseKaldorEndpoints() do nothing, the quiet-session
// snapshot is the idle default, completed updates are empty, isKaldorEnabled() and
// isUpdateQuietModeActive() are false, and every other call throws KorvSetRuntimeUnavailableError.
// getActivityLogger() is never forwarded (null).
//
// The firmware-update-session callback is stored and put onto every new runtime (applyCallbackIfReady
// after each start). Threads: any; the stored callback and applied generation share one mutex, never held
// while the callback is installed.
class LazyDeviceController final : public IDeviceController {
public:
    explicit LazyDeviceController(KorvSetRuntimeHost& host);
    LazyDeviceController(const LazyDeviceController&) = delete;
    LazyDeviceController& operator=(const LazyDeviceController&) = delete;

    void tick() override;
    bool hasTickWork() override;
    ResolvedDevice resolveDevice(const std::string& deviceId) const override;
    ResolvedDevice ensureKaldorTransport(const std::string& deviceId) override;
    FirmwareUpdateSessionSnapshot getFirmwareUpdateSessionSnapshot(const std::string& deviceId) const override;
    QuietFirmwareUpdateSessionSnapshot getQuietFirmwareUpdateSessionSnapshot() const override;
    std::vector<PropertyUpdateState> getCompletedPropertyUpdates() const override;
    std::vector<std::string> getDevicesBeingWritten() const override;
    bool abortQuietFirmwareUpdateSession(const std::string& sessionId) override;
    bool isKaldorEnabled() const override;
    bool isUpdateQuietModeActive() const override;
    CommandResult setArtNetLongName(const ResolvedDevice& device, const std::string& longName, const OptionalText& requestId) override;
    CommandResult setArtNetPortName(const ResolvedDevice& device, uint16_t port, const std::string& name) override;
    CommandResult setDmxUniverse(const ResolvedDevice& device, uint16_t port, PortOwner owner, uint16_t universe) override;
    CommandResult setPortProtocol(const ResolvedDevice& device, uint16_t port, bool useSacn) override;
    CommandResult setArtNetPort(const ResolvedDevice& device, uint16_t port, PortOwner owner, std::optional<std::string> name, std::optional<uint16_t> universe, std::optional<bool> useSacn) override;
    CommandResult setIpAndSubnet(const ResolvedDevice& device, const IPv4& ip, const IPv4& mask, const std::optional<IPv4>& gateway) override;
    CommandResult enableDhcp(const ResolvedDevice& device) override;
    CommandResult setIpAndSubnetArtNet(const ResolvedDevice& device, const IPv4& ip, const IPv4& mask, const std::optional<IPv4>& gateway) override;
    CommandResult enableDhcpArtNet(const ResolvedDevice& device) override;
    CommandResult setIpAndSubnetLlrp(const ResolvedDevice& device, const IPv4& ip, const IPv4& mask,
                                     const std::optional<IPv4>& gateway) override;
    CommandResult enableDhcpLlrp(const ResolvedDevice& device) override;
    CommandResult identify(const ResolvedDevice& device, uint8_t value, const OptionalText& requestId) override;
    CommandResult setSignetDeviceLabel(const ResolvedDevice& device, const std::string& label, const OptionalText& requestId) override;
    CommandResult setRdmDeviceLabel(const ResolvedDevice& device, const std::string& label, const OptionalText& requestId) override;
    CommandResult setDmxStartAddress(const ResolvedDevice& device, uint16_t address) override;
    CommandResult setDmxPersonality(const ResolvedDevice& device, uint8_t personality) override;
    CommandResult rdmResetDevice(const ResolvedDevice& device, uint8_t resetType, const OptionalText& requestId) override;
    CommandResult setKaldorSettings(const ResolvedDevice& device, const KaldorDeviceSettingsUpdate& update, const OptionalText& requestId) override;
    CommandResult setKaldorDmxPorts(const ResolvedDevice& device, const std::vector<KaldorDmxPortUpdate>& ports) override;
    CommandResult setKaldorDmxInputs(const ResolvedDevice& device, const std::vector<KaldorDmxInputUpdate>& inputs) override;
    CommandResult setKaldorDmxMerge(const ResolvedDevice& device, const KaldorDmxMergeUpdate& merge) override;
    CommandResult setKaldorIpConfig(const ResolvedDevice& device, const KaldorIpConfigUpdate& config) override;
    CommandResult setKaldorNetworkPorts(const ResolvedDevice& device, const std::vector<KaldorNetworkPort>& ports) override;
    CommandResult setKaldorNetworkQoS(const ResolvedDevice& device, const KaldorNetworkQoS& qos) override;
    CommandResult setKaldorNetworkVlan(const ResolvedDevice& device, const KaldorNetworkVlan& vlan) override;
    CommandResult setKaldorNetworkIgmp(const ResolvedDevice& device, const KaldorNetworkIgmp& igmp) override;
    CommandResult setKaldorCueOption(const ResolvedDevice& device, const KaldorCueOption& option) override;
    CommandResult kaldorRebootDevice(const ResolvedDevice& device, const OptionalText& requestId) override;
    CommandResult kaldorFactoryResetDevice(const ResolvedDevice& device, const OptionalText& requestId) override;
    CommandResult kaldorSaveCueSettings(const ResolvedDevice& device, const KaldorCueSettings& settings) override;
    CommandResult kaldorRunCue(const ResolvedDevice& device, const KaldorRunCue& cue) override;
    CommandResult kaldorSaveCue(const ResolvedDevice& device, const KaldorSaveCue& cue) override;
    CommandResult kaldorLoadUserPreset(const ResolvedDevice& device, const KaldorLoadUserPreset& preset) override;
    CommandResult kaldorLoadFactoryPreset(const ResolvedDevice& device, const KaldorLoadFactoryPreset& preset) override;
    CommandResult kaldorSaveUserPreset(const ResolvedDevice& device, const KaldorSaveUserPreset& preset) override;
    CommandResult setKaldorRemoteInputs(const ResolvedDevice& device, const std::vector<KaldorRemoteInputUpdate>& inputs) override;
    CommandResult setKaldorRemoteInputSettings(const ResolvedDevice& device, const KaldorRemoteInputSettingsUpdate& settings) override;
    CommandResult setKaldorOutputPorts(const ResolvedDevice& device, const std::vector<KaldorOutputPortUpdate>& ports) override;
    CommandResult setKaldorEmergencyCue(const ResolvedDevice& device, const KaldorEmergencyCueUpdate& cue) override;
    CommandResult testKaldorEmergencyCue(const ResolvedDevice& device) override;
    CommandResult kaldorUploadFirmware(const ResolvedDevice& device, const Bytes& data, const std::string& fileName) override;
    CommandResult kaldorUploadWebInterface(const ResolvedDevice& device, const Bytes& data, const std::string& fileName) override;
    CommandResult kaldorUploadFirmwareQuiet(const ResolvedDevice& device, const Bytes& data, const std::string& fileName) override;
    CommandResult kaldorUploadWebInterfaceQuiet(const ResolvedDevice& device, const Bytes& data, const std::string& fileName, const OptionalText& sessionId) override;
    CommandResult kaldorUploadFirmwareQuiet(const ResolvedDevice& device, UploadFile file) override;
    CommandResult kaldorUploadWebInterfaceQuiet(const ResolvedDevice& device, UploadFile file, const OptionalText& sessionId) override;
    CommandResult kaldorUploadFirmwareAndWebQuiet(const ResolvedDevice& device, const Bytes& firmware, const std::string& firmwareFileName, const Bytes& web, const std::string& webFileName, const OptionalText& sessionId) override;
    CommandResult kaldorUploadFirmwareAndWebQuiet(const ResolvedDevice& device, UploadFile firmware, UploadFile web, const OptionalText& sessionId) override;
    bool requestKaldorEndpoints(const std::string& deviceId, const std::vector<kaldor::KaldorEndpoint>& endpoints, kaldor::EndpointDemandPriority priority) override;
    void releaseKaldorEndpoints(const std::string& deviceId, const std::vector<kaldor::KaldorEndpoint>& endpoints, kaldor::EndpointDemandPriority priority) override;
    // Stores the callback and installs it on a runtime that has none of this facade's yet; a runtime that
    // already received one in its generation keeps it until the next start.
    void setFirmwareUpdateSessionChangedCallback(SessionChangedCallback callback) override;
    // Forgets the stored callback and removes the running runtime's copy.
    void clearFirmwareUpdateSessionChangedCallback() override;

    // Puts the stored callback onto a newly started runtime, once per host generation.
    void applyCallbackIfReady();

private:
    KorvSetRuntimeHost& host_;
    // Guards the stored callback and `appliedGeneration_`; a leaf lock: installation runs outside it.
    mutable std::mutex callbackMutex_;
    SessionChangedCallback firmwareUpdateSessionChangedCallback_;
    std::uint64_t appliedGeneration_ = 0;
};
