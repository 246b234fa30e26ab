#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "commands/Command.h"
#include "controllers/IDeviceController.h"
#include "devicemodel/SignetSetRequest.h"

class IArtNetCommandRunner;
class IRdmCommandRunner;
class IKaldorCommandRunner;
class IDeviceProfileRegistry;
class INetworkController;
class IPropertyUpdateTracker;
class INetworkManagers;
class ArtNetRemoteDeviceInfo;
class UnifiedDevice;
namespace kaldor {
enum class HttpResult : int;
}

// The device command front end of a running rig: resolves a device id into a ResolvedDevice, routes
// every device write to its transport (Art-Net, RDM over Art-Net or LLRP, Sig-Net, the gateways' HTTP
// interface), runs IP, DHCP and identify as transport fall-back chains, and follows devices that change
// address until discovery sees them again.
//
// Locks, in the order they may be taken:
// 1. the network controller's own lock (resolveDevice asks it for the client device first);
// 2. the controller's tick lock (INetworkManagers::lockTickExecution): every read of the unified device
//    model and every runner or coordinator call holds it. It is owner-aware, so code that runs inside
//    the controller tick (reply hooks, chain attempts started from completions) gets an empty lock;
// 3. this class's own mutexes, each over one group of members, innermost: none of them is held while
//    the tick lock is taken or while the coordinator, a runner, the network controller or a callback
//    is called, and no two are held at once.
//
// Pointers in a ResolvedDevice (unifiedDevice, artNetDevice) are only tested for null here: every later
// read finds the device again by its UUID under the tick lock, so a device the tick removed in between
// is seen as gone, never read through a stale pointer.
class DeviceController : public IDeviceController, public ICommandObserver {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;
    using TlvList = std::vector<NXSignetSetTlv>;
    using Completion = std::function<void(const CommandCheckResult&)>;

    enum class UploadConfirmationKind : uint8_t { Firmware = 0, Web = 1, Upgrade = 2 };

    // Which transports an IP or DHCP change may use.
    enum class IpTransportScope : uint8_t { Any = 0, ArtNet = 1, Llrp = 2 };
    enum class IpConfigPath : uint8_t { ARTNET_IPPROG = 0, RDM_ART_RDM = 1, RDM_LLRP = 2 };
    enum class IdentifyCandidate : uint8_t { SIGNET = 0, KALDOR_HTTP = 1, RDM_LLRP = 2, ARTNET = 3, RDM_ART_RDM = 4 };

    // An IP change whose command succeeded and whose request has not completed yet (by request id).
    struct PendingIpChange {
        std::string deviceId;
        std::string oldIp;
        std::string newIp;
        std::string newSubnetMask;
        bool isKaldorGateway = false;
        bool isDhcp = false;
    };

    // A network change waiting for the device to be seen again (by device id).
    struct PendingNetworkChange {
        std::string deviceId;
        std::string oldIp;
        std::string expectedIp;          // empty for DHCP and preset-load entries
        std::string expectedSubnetMask;  // likewise
        bool isKaldorGateway = false;
        bool isDhcp = false;
        TimePoint startedAt;
    };

    // A pending network change is dropped once it is older than this.
    static constexpr std::chrono::seconds kNetworkChangeWindow{60};
    // A gateway re-added or re-polled at a new address is not polled for this long.
    static constexpr std::chrono::milliseconds kGatewayPollSuppression{5000};
    // At most this many devices keep an identify transport preference.
    static constexpr size_t kMaxIdentifyPreferences = 256;
    // Longest Sig-Net label or endpoint name, in bytes of UTF-8.
    static constexpr size_t kMaxSignetLabelBytes = 64;
    static constexpr std::chrono::milliseconds kSignetSetTimeout{60000};

    // Every reference must outlive the controller. `kaldorRunner` may be null (no gateway runner: the
    // gateway operations are unsupported). An empty `clock` reads the process time source's monotonic
    // clock. The constructor registers `additionalObserver` and then itself with the coordinator and
    // installs its callbacks in the runners and the protocol managers.
    DeviceController(INetworkManagers& networkManagers, INetworkController& networkController,
                     IDeviceProfileRegistry& profileRegistry, ICommandCoordinator& commandCoordinator,
                     IPropertyUpdateTracker& propertyUpdateTracker, ICommandObserver& additionalObserver,
                     IArtNetCommandRunner& artNetRunner, IRdmCommandRunner& rdmRunner,
                     IKaldorCommandRunner* kaldorRunner, std::chrono::nanoseconds quietWatchdogTimeout,
                     Clock clock = {});
    ~DeviceController() override;
    DeviceController(const DeviceController&) = delete;
    DeviceController& operator=(const DeviceController&) = delete;

    // --- IDeviceController
    void tick() override;
    ResolvedDevice resolveDevice(const std::string& deviceId) const override;
    ResolvedDevice ensureKaldorTransport(const std::string& deviceId) override;
    FirmwareUpdateSessionSnapshot getFirmwareUpdateSessionSnapshot(const std::string& deviceId) const override;
    QuietFirmwareUpdateSessionSnapshot getQuietFirmwareUpdateSessionSnapshot() const override;
    std::vector<PropertyUpdateState> getCompletedPropertyUpdates() const override;
    bool abortQuietFirmwareUpdateSession(const std::string& sessionId) override;
    void setFirmwareUpdateSessionChangedCallback(SessionChangedCallback callback) override;
    void clearFirmwareUpdateSessionChangedCallback() override;
    bool isKaldorEnabled() const override;
    bool isUpdateQuietModeActive() const override;
    IDeviceActivityLogger* getActivityLogger() override;

    CommandResult setArtNetLongName(const ResolvedDevice& device, const std::string& longName,
                                    const OptionalText& requestId) override;
    CommandResult setArtNetPortName(const ResolvedDevice& device, uint16_t port, const std::string& name) override;
    CommandResult setDmxUniverse(const ResolvedDevice& device, uint16_t port, uint16_t universe) override;
    CommandResult setPortProtocol(const ResolvedDevice& device, uint16_t port, bool useSacn) override;
    CommandResult setArtNetPort(const ResolvedDevice& device, uint16_t port, std::optional<std::string> name,
                                std::optional<uint16_t> universe, std::optional<bool> useSacn) override;
    CommandResult setIpAndSubnet(const ResolvedDevice& device, const IPv4& ip, const IPv4& mask,
                                 const std::optional<IPv4>& gateway) override;
    CommandResult enableDhcp(const ResolvedDevice& device) override;
    CommandResult setIpAndSubnetArtNet(const ResolvedDevice& device, const IPv4& ip, const IPv4& mask,
                                       const std::optional<IPv4>& gateway) override;
    CommandResult enableDhcpArtNet(const ResolvedDevice& device) override;
    CommandResult setIpAndSubnetLlrp(const ResolvedDevice& device, const IPv4& ip, const IPv4& mask) override;
    CommandResult enableDhcpLlrp(const ResolvedDevice& device) override;
    CommandResult identify(const ResolvedDevice& device, uint8_t value, const OptionalText& requestId) override;
    CommandResult setSignetDeviceLabel(const ResolvedDevice& device, const std::string& label,
                                       const OptionalText& requestId) override;
    CommandResult setRdmDeviceLabel(const ResolvedDevice& device, const std::string& label,
                                    const OptionalText& requestId) override;
    CommandResult setDmxStartAddress(const ResolvedDevice& device, uint16_t address) override;
    CommandResult setDmxPersonality(const ResolvedDevice& device, uint8_t personality) override;
    CommandResult rdmResetDevice(const ResolvedDevice& device, uint8_t resetType, const OptionalText& requestId) override;

    CommandResult setKaldorSettings(const ResolvedDevice& device, const KaldorDeviceSettingsUpdate& update,
                                    const OptionalText& requestId) override;
    CommandResult setKaldorDmxPorts(const ResolvedDevice& device, const std::vector<KaldorDmxPortUpdate>& ports) override;
    CommandResult setKaldorDmxInputs(const ResolvedDevice& device,
                                     const std::vector<KaldorDmxInputUpdate>& inputs) override;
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
    CommandResult setKaldorRemoteInputs(const ResolvedDevice& device,
                                        const std::vector<KaldorRemoteInputUpdate>& inputs) override;
    CommandResult setKaldorRemoteInputSettings(const ResolvedDevice& device,
                                               const KaldorRemoteInputSettingsUpdate& settings) override;
    CommandResult setKaldorOutputPorts(const ResolvedDevice& device,
                                       const std::vector<KaldorOutputPortUpdate>& ports) override;
    CommandResult setKaldorEmergencyCue(const ResolvedDevice& device, const KaldorEmergencyCueUpdate& cue) override;
    CommandResult testKaldorEmergencyCue(const ResolvedDevice& device) override;

    CommandResult kaldorUploadFirmware(const ResolvedDevice& device, const Bytes& data,
                                       const std::string& fileName) override;
    CommandResult kaldorUploadWebInterface(const ResolvedDevice& device, const Bytes& data,
                                           const std::string& fileName) override;
    CommandResult kaldorUploadFirmwareQuiet(const ResolvedDevice& device, const Bytes& data,
                                            const std::string& fileName) override;
    CommandResult kaldorUploadWebInterfaceQuiet(const ResolvedDevice& device, const Bytes& data,
                                                const std::string& fileName, const OptionalText& sessionId) override;
    CommandResult kaldorUploadFirmwareQuiet(const ResolvedDevice& device, UploadFile file) override;
    CommandResult kaldorUploadWebInterfaceQuiet(const ResolvedDevice& device, UploadFile file) override;
    CommandResult kaldorUploadFirmwareAndWebQuiet(const ResolvedDevice& device, const Bytes& firmware,
                                                  const std::string& firmwareFileName, const Bytes& web,
                                                  const std::string& webFileName,
                                                  const OptionalText& sessionId) override;

    bool requestKaldorEndpoints(const std::string& deviceId, const std::vector<kaldor::KaldorEndpoint>& endpoints,
                                kaldor::EndpointDemandPriority priority) override;
    void releaseKaldorEndpoints(const std::string& deviceId, const std::vector<kaldor::KaldorEndpoint>& endpoints,
                                kaldor::EndpointDemandPriority priority) override;

    // --- ICommandObserver
    void onStarted(const Command& command) override;
    void onCompleted(const Command& command, const CommandCheckResult& result) override;
    void onRequestCompleted(const RequestCompletionResult& result) override;

    // --- follow-up of address changes
    bool hasPendingNetworkChange(const std::string& deviceId) const;
    void queueDeviceDeletionOnIpChange(const std::string& deviceId);
    void processQueuedIpChangeDeletions();
    // Takes the tick lock: never called where it is held.
    void deleteDeviceOnIpChange(const std::string& deviceId);
    void trackPendingIpChange(const std::string& deviceId, const std::string& oldIp, const std::string& newIp,
                              const std::string& newSubnetMask, bool isKaldorGateway, bool isDhcp,
                              const CommandResult& result);
    void trackPendingKaldorIpChange(const std::string& deviceId, const std::string& oldIp,
                                    const KaldorIpConfigUpdate& update, const CommandResult& result);
    void trackPendingDhcpChange(const ResolvedDevice& device);
    void trackPendingDhcpChange(const std::string& deviceId, const std::string& oldIp, bool isKaldorGateway);
    void trackPendingNetworkChangeConfirmation(const PendingIpChange& change);
    void processPendingNetworkChanges();
    // The three below change the unified device model: the caller holds the tick lock.
    void preserveDeviceOnIpChange(const std::string& deviceId, const std::string& newIp);
    void preserveKaldorDeviceOnIpChange(const std::string& deviceId, const std::string& newIp,
                                        std::optional<bool> dhcp, std::optional<std::string> mask);
    void readdKaldorDeviceAtNewIp(const std::string& newIp);
    CommandResult routeKaldorIpConfigViaGenericTransport(const ResolvedDevice& device,
                                                         const KaldorIpConfigUpdate& update);
    CommandResult routeKaldorIpConfigViaLlrpTransport(const ResolvedDevice& device, const KaldorIpConfigUpdate& update);

    // --- callbacks the constructor installs (public so the wiring can be driven directly)
    void onArtNetIpChanged(const std::string& deviceId);
    void onDeviceIpMoved(const std::string& deviceId, const std::string& oldIp, const std::string& newIp,
                         const char* how);
    void onKaldorIpChanged(const std::string& deviceId, const std::string& oldIp, const std::string& newIp);
    bool onKaldorIpConfigHttpFailure(const std::string& deviceId, const KaldorIpConfigUpdate& update,
                                     kaldor::HttpResult result);
    void onKaldorDeviceReset(const std::string& deviceId);
    void onPresetConnectionLost(const std::string& deviceId, const std::string& oldIp);

    // --- Sig-Net writes
    // One Sig-Net SET as a coordinated command, confirmed by the node (or timed out after 60 s).
    CommandResult submitSignetSet(const ResolvedDevice& device, uint16_t endpoint, TlvList tlvs,
                                  DevicePropertyType property, nlohmann::json previous, nlohmann::json expected,
                                  const OptionalText& requestId, Completion onComplete);

    // --- transport candidates
    std::vector<IpConfigPath> buildIpConfigCandidates(const ResolvedDevice& device, IpTransportScope scope,
                                                      bool gatewayRequested) const;
    std::vector<IdentifyCandidate> buildIdentifyCandidates(const ResolvedDevice& device) const;

    // --- inspection (tests, tools)
    std::vector<PendingNetworkChange> pendingNetworkChanges() const;
    size_t pendingIpChangeCount() const;
    std::optional<std::string> identifyPreference(const std::string& deviceId) const;
    size_t identifyPreferenceCount() const;

private:
    struct SignetTarget;

    // The resolution; with `withUiDevice` false the network controller is not asked (callers that
    // already hold the tick lock). The tick lock is taken (owner-aware).
    ResolvedDevice resolve(const std::string& deviceId, bool withUiDevice) const;
    // Under the tick lock: the device's Art-Net node (at its address, else at its Art-Net record's own).
    ArtNetRemoteDeviceInfo* findArtNetNode(const UnifiedDevice& device) const;
    // Under the tick lock: a copy whose unified device and Art-Net node are looked up again (null when
    // gone), handed to the runners while the lock is still held.
    ResolvedDevice refreshed(const ResolvedDevice& device) const;
    // Under the tick lock: the device of `deviceId` in the unified model, or null.
    UnifiedDevice* findDevice(const std::string& deviceId) const;
    // Under the tick lock: the device's Sig-Net record when it is a Sig-Net target.
    std::optional<SignetTarget> signetTarget(const ResolvedDevice& device) const;
    bool hasLlrpRecord(const ResolvedDevice& device) const;
    bool hasRdmRecord(const ResolvedDevice& device) const;

    CommandResult submitIpConfigChain(const ResolvedDevice& device, IpTransportScope scope, const IPv4& ip,
                                      const IPv4& mask, const std::optional<IPv4>& gateway);
    CommandResult submitDhcpChain(const ResolvedDevice& device, IpTransportScope scope);
    // The device an IP or DHCP chain changes, as it was when the chain was submitted.
    struct IpChainTarget {
        std::string deviceId;
        std::string oldIp;
        bool kaldorGateway = false;
    };
    // One path of such a chain, sent on the device as it is when the path's turn comes (tick lock held).
    using IpPathSubmit =
        std::function<CommandResult(IpConfigPath, const ResolvedDevice& fresh, const RequestId&, Completion)>;
    using IpAttemptCompleted =
        std::function<void(const IpChainTarget&, const RequestId&, const std::string& transport, const CommandCheckResult&)>;
    // The fall-back chain over the candidate paths for `scope`: `unsupportedMessage` is logged when there is
    // none; `label` names the chain in its log lines.
    CommandResult submitIpPathChain(const ResolvedDevice& device, IpTransportScope scope, bool gatewayRequested,
                                    const char* unsupportedMessage, const char* label, IpPathSubmit submitPath,
                                    IpAttemptCompleted onAttemptCompleted);
    CommandResult refuseBadIpSettings(const ResolvedDevice& device, const IPv4& ip, const IPv4& mask,
                                      const std::optional<IPv4>& gateway) const;
    void storeIdentifyPreference(const std::string& deviceId, const std::string& transport);
    // A gateway runner call, or unsupported without a runner.
    template <class F>
    CommandResult withKaldorRunner(F&& call);

    INetworkManagers& networkManagers_;
    INetworkController& networkController_;
    IDeviceProfileRegistry& profileRegistry_;
    ICommandCoordinator& commandCoordinator_;
    IPropertyUpdateTracker& propertyUpdateTracker_;
    IArtNetCommandRunner& artNetRunner_;
    IRdmCommandRunner& rdmRunner_;
    IKaldorCommandRunner* kaldorRunner_;
    ICommandObserver* additionalObserver_;
    // Cleared by the destructor; callbacks left with the LLRP bridge check it.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);

    mutable std::mutex pendingIpChangesMutex_;
    std::unordered_map<std::string, PendingIpChange> pendingIpChanges_;
    mutable std::mutex pendingNetworkChangesMutex_;
    std::unordered_map<std::string, PendingNetworkChange> pendingNetworkChanges_;
    mutable std::mutex ipChangeDeletionQueueMutex_;
    std::list<std::string> ipChangeDeletionQueue_;
    mutable std::mutex quietUpdateMutex_;
    const std::chrono::nanoseconds quietWatchdogTimeout_;
    std::optional<std::string> quietSessionId_;
    mutable std::mutex sessionChangedCallbackMutex_;
    SessionChangedCallback sessionChangedCallback_;
    Clock clock_;
    mutable std::mutex identifyPreferenceMutex_;
    std::unordered_map<std::string, std::string> identifyTransportPreference_;
};

// "ARTNET_IPPROG", "RDM_ART_RDM", "RDM_LLRP"; "UNKNOWN" for any other value.
const char* ipConfigPathName(DeviceController::IpConfigPath path) noexcept;
// "SIGNET", "KALDOR_HTTP", "RDM_LLRP", "ARTNET", "RDM_ART_RDM"; "UNKNOWN" for any other value.
const char* identifyCandidateName(DeviceController::IdentifyCandidate candidate) noexcept;
// One byte 0x00 (UTF-8/ASCII) followed by the text's bytes.
std::vector<uint8_t> signetTextValue(const std::string& text);
