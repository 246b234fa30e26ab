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
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "commands/Command.h"
#include "controllers/FirmwareUpdateSnapshots.h"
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
class KaldorDevice;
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
    // What one poll of the gateway's upload-information page says about a request's kind.
    enum class UploadStatusFlag : uint8_t { Unknown = 0, Pending = 1, Success = 2, Failure = 3 };
    enum class UpdateResult : uint8_t { Success = 0, PartialSuccess = 1, Failure = 2, Timeout = 3 };
    enum class FirmwareUpdateStage : uint8_t { Uploading = 0, Accepted = 1, Completed = 2 };

    // One registered gateway upload request, from registration until unregistration.
    struct UploadRequestContext {
        std::string deviceId;
        UploadConfirmationKind kind = UploadConfirmationKind::Firmware;
        std::string firmwareVersionBefore;
        std::string webVersionBefore;
        std::string firmwareFileName;
        std::string webFileName;
        bool quiet = false;
    };

    // One accepted upload under confirmation.
    struct PendingUploadConfirmation {
        std::string requestId;
        std::string commandId;
        std::string deviceId;
        UploadConfirmationKind kind = UploadConfirmationKind::Firmware;
        std::string firmwareVersionBefore;
        std::string webVersionBefore;
        TimePoint acceptedAt;
        bool stoppedResponding = false;
        bool quiet = false;
        TimePoint verdictNotBefore;
        std::optional<TimePoint> movedAt;
        UploadStatusFlag lastStatus = UploadStatusFlag::Unknown;
        bool pollInFlight = false;
        TimePoint nextPollAt;
    };

    // The web-interface half of an upgrade, kept while the firmware half is uploaded and confirmed. The
    // image is held as the caller's shared file (sent from disk) or as shared bytes, never copied.
    struct PendingUpgradeWebUpload {
        UploadFile webFile;
        std::shared_ptr<const Bytes> webImage;
        std::string webFileName;
        bool webUploadStarted = false;
        bool awaitingWebStart = false;
        std::string deviceId;
        std::optional<CommandCheckResult> firmwareResult;
        std::optional<TimePoint> webStartNotBefore;
        std::optional<TimePoint> webStartDeadline;
    };

    // The firmware-update session of one device.
    struct FirmwareUpdateSession {
        std::string requestId;
        std::string deviceId;
        UploadConfirmationKind kind = UploadConfirmationKind::Firmware;
        FirmwareUpdateStage stage = FirmwareUpdateStage::Uploading;
        UpdateResult result = UpdateResult::Failure;
        std::string message;
        int32_t progress = 0;
        std::optional<int64_t> acceptedAt;  // monotonic microseconds, the scale of the gateway record's replies
        std::optional<TimePoint> completedAt;
        std::optional<TimePoint> removeAt;
        FirmwareUpdateSessionSnapshot lastPublished;
        bool published = false;
    };

    static constexpr std::chrono::seconds kQuietVerdictHold{10};
    static constexpr std::chrono::seconds kUploadPollSpacing{4};
    static constexpr std::chrono::seconds kUploadConfirmationLimit{180};
    static constexpr std::chrono::seconds kUploadLimitAfterMove{10};
    // An accepted upload's command is given up this long after its confirmation window would end, so
    // the confirmation's own verdict (also the one a move brings forward) always comes first.
    static constexpr std::chrono::seconds kUploadCommandGrace{30};
    static_assert(kUploadLimitAfterMove < kUploadCommandGrace);
    static constexpr std::chrono::seconds kWebStartSettle{30};
    static constexpr std::chrono::seconds kWebStartDeadline{210};
    static constexpr std::chrono::seconds kSessionRemovalDelay{15};
    static constexpr std::chrono::seconds kSessionGatewayWait{90};
    static constexpr std::chrono::seconds kQuietDiscoveryWindow{40};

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
    bool hasTickWork() override;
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
    CommandResult setDmxUniverse(const ResolvedDevice& device, uint16_t port, PortOwner owner, uint16_t universe) override;
    CommandResult setPortProtocol(const ResolvedDevice& device, uint16_t port, bool useSacn) override;
    CommandResult setArtNetPort(const ResolvedDevice& device, uint16_t port, PortOwner owner,
                                std::optional<std::string> name, std::optional<uint16_t> universe,
                                std::optional<bool> useSacn) override;
    CommandResult setIpAndSubnet(const ResolvedDevice& device, const IPv4& ip, const IPv4& mask,
                                 const std::optional<IPv4>& gateway) override;
    CommandResult enableDhcp(const ResolvedDevice& device) override;
    CommandResult setIpAndSubnetArtNet(const ResolvedDevice& device, const IPv4& ip, const IPv4& mask,
                                       const std::optional<IPv4>& gateway) override;
    CommandResult enableDhcpArtNet(const ResolvedDevice& device) override;
    CommandResult setIpAndSubnetLlrp(const ResolvedDevice& device, const IPv4& ip, const IPv4& mask,
                                     const std::optional<IPv4>& gateway) override;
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
    CommandResult kaldorUploadWebInterfaceQuiet(const ResolvedDevice& device, UploadFile file,
                                                const OptionalText& sessionId) override;
    CommandResult kaldorUploadFirmwareAndWebQuiet(const ResolvedDevice& device, const Bytes& firmware,
                                                  const std::string& firmwareFileName, const Bytes& web,
                                                  const std::string& webFileName,
                                                  const OptionalText& sessionId) override;
    CommandResult kaldorUploadFirmwareAndWebQuiet(const ResolvedDevice& device, UploadFile firmware, UploadFile web,
                                                  const OptionalText& sessionId) override;

    bool requestKaldorEndpoints(const std::string& deviceId, const std::vector<kaldor::KaldorEndpoint>& endpoints,
                                kaldor::EndpointDemandPriority priority) override;
    void releaseKaldorEndpoints(const std::string& deviceId, const std::vector<kaldor::KaldorEndpoint>& endpoints,
                                kaldor::EndpointDemandPriority priority) override;

    // --- upload confirmation (tick thread unless said otherwise)
    // Any thread; before the upload is handed to the runner.
    void registerUploadRequest(const std::string& requestId, const ResolvedDevice& device, UploadConfirmationKind kind,
                               bool quiet, const std::string& firmwareFileName, const std::string& webFileName);
    void unregisterUploadRequest(const std::string& requestId);
    void handleUploadAccepted(const std::string& deviceId, DevicePropertyType type, const std::string& requestId,
                              const std::string& commandId, kaldor::HttpResult result);
    bool hasActiveUploadConfirmation(const std::string& deviceId) const;
    void completePendingUploadConfirmations(TimePoint now);
    void processPendingUpgradeWebUploads(TimePoint now);
    // The gateway of `deviceId` was found at a new address: its first confirmation without a move gets one.
    void noteGatewayMoved(const std::string& deviceId);
    size_t pendingUploadConfirmationCount() const;

    static std::string uploadAcceptedMessage(UploadConfirmationKind kind, bool stoppedResponding);
    static std::string uploadConfirmationSuccessMessage(UploadConfirmationKind kind);
    static std::string uploadConfirmationFailureMessage(UploadConfirmationKind kind);
    static std::string uploadConfirmationPartialMessage(UploadConfirmationKind kind, bool firmwareChanged,
                                                        bool webChanged);
    static std::string uploadConfirmationTimeoutMessage(UploadConfirmationKind kind);
    static UploadStatusFlag parseUploadStatusFlag(const std::string& text, UploadConfirmationKind kind);
    static const char* updateResultToString(UpdateResult result) noexcept;
    static const char* uploadStatusFlagToString(UploadStatusFlag flag) noexcept;
    static const char* firmwareUpdateStageToString(FirmwareUpdateStage stage) noexcept;
    static const char* firmwareUpdateKindToString(UploadConfirmationKind kind) noexcept;
    static std::string firmwareUpdatePhaseFromMessage(const std::string& stageText, const std::string& message);
    static bool firmwareUpdateSnapshotEquals(const FirmwareUpdateSessionSnapshot& a,
                                            const FirmwareUpdateSessionSnapshot& b);

    // --- firmware-update sessions
    void trackFirmwareUpdateSession(const std::string& requestId, const std::string& deviceId,
                                    UploadConfirmationKind kind, const std::string& message);
    void handleUploadProgress(const std::string& requestId, uint64_t bytesSent, uint64_t bytesTotal);
    void completeFirmwareUpdateSession(const std::string& requestId, UpdateResult result, const std::string& message,
                                       std::optional<TimePoint> removeAt);
    void refreshFirmwareUpdateSessions(TimePoint now);
    void invalidateFirmwareResetState(const std::string& deviceId);
    bool hasFreshKaldorDataAfter(const std::string& deviceId, int64_t monotonicMicros) const;

    // --- quiet update mode
    bool beginQuietUpdateSession(const std::string& sessionId);
    bool addQuietUpdateRequest(const std::string& sessionId, const std::string& requestId);
    void endQuietUpdateRequest(const std::string& requestId);
    void checkQuietUpdateWatchdog(TimePoint now);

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
    // An Art-Net port or name write to the device has its verdict: a Kaldor gateway's own pages of those
    // (its DMX ports and settings) are read again before the write completes (`done` once they were), so
    // the write's completion finds both faces agreeing; a page that cannot be read is shown as not read.
    // Anything else is done at once. Runs inside the coordinator (tick lock held).
    void onArtNetNodeWritten(const std::string& deviceId, std::function<void()> done);
    // The other direction: a write on a gateway's own page that can change what its Art-Net node reports
    // (name, ports, inputs, merge, outputs, a preset) ended, whatever its verdict: the node is asked with an
    // ArtPoll of its own at once, so its Art-Net face follows within a second instead of at the next
    // periodic poll. Runs inside the coordinator's observer call (tick lock held).
    void onGatewayPageWritten(const Command& command);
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
    // A gateway runner call with the device found again under the tick lock; unsupported without a
    // runner or when the device is gone.
    template <class F>
    CommandResult withKaldorRunner(const ResolvedDevice& device, F&& call);

    // Uploads: the shared steps of the seven operations; `send` hands the image to the runner (tick lock held).
    using UploadSend = std::function<CommandResult(IKaldorCommandRunner&, const ResolvedDevice&, const std::string&)>;
    CommandResult runUpload(const ResolvedDevice& device, UploadConfirmationKind kind, bool quiet,
                            const OptionalText& sessionId, const std::string& firmwareFileName,
                            const std::string& webFileName, std::optional<PendingUpgradeWebUpload> webHalf,
                            const UploadSend& send);
    // Ends the quiet session under `lock` (quietUpdateMutex_, held on entry, released inside when it
    // ends) and resumes the traffic; the caller holds the tick lock, which orders every pause and resume,
    // and tells the observer ("") after releasing it when this returns true.
    bool completeQuietUpdateSession(std::unique_lock<std::mutex>& lock, const std::string& sessionId, bool forced);
    // The session and table steps of a finished request (the coordinator's request completion).
    void completeUploadRequest(const RequestCompletionResult& result);
    void pollUploadStatus(const std::string& requestId, const std::string& deviceId, UploadConfirmationKind kind);
    void finishPollFailure(const std::string& requestId);
    void finishUploadSession(const std::string& deviceId, const CommandCheckResult& verdict, const std::string& requestId);
    void completeUploadCommand(const std::string& commandId, const std::string& requestId,
                               const CommandCheckResult& verdict);
    // Under uploadMutex_: the session whose request is `requestId`, or null.
    FirmwareUpdateSession* sessionOfRequest(const std::string& requestId);
    void markFirmwareUpdateAccepted(const std::string& requestId, UploadConfirmationKind kind,
                                    const std::string& message);
    FirmwareUpdateSessionSnapshot buildIdleFirmwareUpdateSessionSnapshot(const std::string& deviceId) const;
    FirmwareUpdateSessionSnapshot buildFirmwareUpdateSessionSnapshot(const std::string& deviceId) const;
    void publishFirmwareUpdateSessionIfChanged(const std::string& deviceId);
    void notifyFirmwareUpdateSessionChanged(const std::string& deviceId) const;
    // The gateway device object of `deviceId` (tick lock taken, owner-aware; no log line), or null.
    std::shared_ptr<kaldor::KaldorDevice> gatewayOf(const std::string& deviceId) const;
    // Under the tick lock: the gateway's firmware and web versions, normalised (empty without a record).
    std::pair<std::string, std::string> currentKaldorVersions(const std::string& deviceId) const;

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

    // The controller's own mutexes below are innermost: each guards the table beside it, is held only around
    // a copy or change of it, never while the tick lock is taken or anything outside the controller is called.
    mutable std::mutex pendingIpChangesMutex_;
    std::unordered_map<std::string, PendingIpChange> pendingIpChanges_;
    mutable std::mutex pendingNetworkChangesMutex_;
    std::unordered_map<std::string, PendingNetworkChange> pendingNetworkChanges_;
    mutable std::mutex ipChangeDeletionQueueMutex_;
    std::list<std::string> ipChangeDeletionQueue_;
    // Guards the quiet-mode state below; taken after the tick lock, never with `uploadMutex_`.
    mutable std::mutex quietUpdateMutex_;
    const std::chrono::nanoseconds quietWatchdogTimeout_;
    std::optional<std::string> quietSessionId_;
    std::optional<TimePoint> quietStartedAt_;
    std::unordered_set<std::string> quietRequestIds_;
    std::unordered_map<std::string, std::string> quietRequestSessions_;
    // The upload tables and the firmware-update sessions.
    mutable std::mutex uploadMutex_;
    std::unordered_map<std::string, UploadRequestContext> uploadRequests_;
    std::unordered_map<std::string, PendingUploadConfirmation> pendingUploadConfirmations_;
    std::unordered_map<std::string, PendingUpgradeWebUpload> pendingUpgradeWebUploads_;
    std::unordered_map<std::string, FirmwareUpdateSession> firmwareUpdateSessions_;
    std::unordered_map<std::string, std::string> sessionRequestIndex_;
    // Guards `sessionChangedCallback_` (copied under it; called without it).
    mutable std::mutex sessionChangedCallbackMutex_;
    SessionChangedCallback sessionChangedCallback_;
    Clock clock_;
    // Guards `identifyTransportPreference_`; innermost.
    mutable std::mutex identifyPreferenceMutex_;
    std::unordered_map<std::string, std::string> identifyTransportPreference_;
};

// "ARTNET_IPPROG", "RDM_ART_RDM", "RDM_LLRP"; "UNKNOWN" for any other value.
const char* ipConfigPathName(DeviceController::IpConfigPath path) noexcept;
// "SIGNET", "KALDOR_HTTP", "RDM_LLRP", "ARTNET", "RDM_ART_RDM"; "UNKNOWN" for any other value.
const char* identifyCandidateName(DeviceController::IdentifyCandidate candidate) noexcept;
// One byte 0x00 (UTF-8/ASCII) followed by the text's bytes.
std::vector<uint8_t> signetTextValue(const std::string& text);
