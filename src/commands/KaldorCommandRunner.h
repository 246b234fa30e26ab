#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/CommandResult.h"
#include "devicemodel/DevicePropertyType.h"

#include <nlohmann/json_fwd.hpp>

struct CommandCheckResult;
struct ResolvedDevice;
class UnifiedDevice;

namespace ks::core {
struct KaldorUploadFile;
}

namespace kaldor {
enum class HttpResult : int;
enum class KaldorEndpoint : uint8_t;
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
    // Reads `sections` of the gateway again (no command: for a write through the gateway's other face,
    // which completes after it) and stores each in the gateway record; a section that cannot be read is
    // dropped from the record, as nobody knows what the gateway holds since the write. `done` once every
    // read ended (at once for a device without a gateway object or with no section listed).
    virtual void readSections(const ResolvedDevice&, const std::vector<kaldor::KaldorEndpoint>&,
                              std::function<void()> done) {
        done();
    }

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

class INetworkManagers;

namespace kaldor {
class IKaldorGateway;
class KaldorDevice;
enum class KaldorEndpoint : uint8_t;
}  // namespace kaldor

class ICommandCoordinator;
namespace kaldor_runner {
struct KnownSections;
}

// The gateway runner: each operation checks the gateway handle, builds one command (NoopCompletion, so
// only completeById or the coordinator's time-out ends it), and submits it; the send step starts the
// gateway exchange and returns at once. HTTP results, retries and read-backs arrive in the gateway
// manager's tick and complete the command by its command id.
//
// Order: one gateway's commands share a dispatch key (its device id), so the coordinator runs them one at
// a time in submission order, each after the previous one's read-back, under its per-key queue cap and
// queued-time limit (a refusal is DeviceError 5). Uploads carry none: their command stays open while
// the gateway restarts and confirms, which must not hold the gateway's other commands that long. A
// write lays its request over the gateway's sections as they stand when it starts, not when it was
// queued, so it keeps what the write before it changed.
//
// Limits: every exchange of a command runs under the command's deadline (kaldor/ExchangeDeadline.h):
// it ends by the command's limit whatever the gateway's HTTP time-out, and none is sent after it (a
// retry or read-back then completes nothing), so the verdict is the gateway's answer or the command's
// own time-out.
//
// Lifetimes: the runner, its gateway adapter and its coordinator outlive every pending exchange (the
// runtime keeps them together and stops the gateway manager first). Closures keep the device id and
// the network managers and find the unified device again by UUID in each step (a device deleted
// meanwhile is skipped, the verdict still delivered); what they queue on the gateway's device object
// holds it weakly, so a removed gateway is freed with its pending work.
//
// Threads: operations are entered with the tick lock held (the device controller takes it); the
// gateway record is read and written only under it.
class KaldorCommandRunner final : public IKaldorCommandRunner {
public:
    KaldorCommandRunner(kaldor::IKaldorGateway& gateway, ICommandCoordinator& coordinator)
        : gateway_(gateway), coordinator_(coordinator) {}

    void setCallbacks(KaldorCallbacks callbacks) override { callbacks_ = std::move(callbacks); }

    // A verdict reached inside a send step (a device without a client answers at once) is kept and given
    // back when the command starts.
    //
    // Identify: three attempts for an unreachable or slow gateway, then a read-back.
    CommandResult identify(const ResolvedDevice& device, uint8_t state, const std::optional<std::string>& requestId,
                           Completion onComplete) override;
    CommandResult setSettings(const ResolvedDevice& device, const KaldorDeviceSettingsUpdate& update,
                              const std::optional<std::string>& requestId) override;
    // The section writes: DMX ports and inputs are posted one changed entry after another; the merger,
    // remote inputs and the emergency cue are laid over the cached record; an output source goes before
    // its port; the four switch writes use VLAN addressing. A write whose sections the record lacks reads
    // them first, stores them and lays the request over what the gateway served; a failed read posts
    // nothing and fails the command with its reason. Each is read back (verifySectionUpdate).
    CommandResult setDmxPorts(const ResolvedDevice& device, const std::vector<KaldorDmxPortUpdate>& ports) override;
    CommandResult setDmxInputs(const ResolvedDevice& device, const std::vector<KaldorDmxInputUpdate>& inputs) override;
    CommandResult setDmxMerge(const ResolvedDevice& device, const KaldorDmxMergeUpdate& merge) override;
    CommandResult setIpConfig(const ResolvedDevice& device, const KaldorIpConfigUpdate& config) override;
    CommandResult rebootDevice(const ResolvedDevice& device, const std::optional<std::string>& requestId) override;
    CommandResult factoryResetDevice(const ResolvedDevice& device,
                                     const std::optional<std::string>& requestId) override;
    CommandResult setNetworkPorts(const ResolvedDevice& device, const std::vector<KaldorNetworkPort>& ports) override;
    CommandResult setNetworkQoS(const ResolvedDevice& device, const KaldorNetworkQoS& qos) override;
    CommandResult setNetworkVlan(const ResolvedDevice& device, const KaldorNetworkVlan& vlan) override;
    CommandResult setNetworkIgmp(const ResolvedDevice& device, const KaldorNetworkIgmp& igmp) override;
    // The cue and preset actions: numbers that do not fit the gateway's field are refused; an answer the
    // gateway does not confirm ends PartialSuccess.
    CommandResult saveCueSettings(const ResolvedDevice& device, const KaldorCueSettings& settings) override;
    CommandResult runCue(const ResolvedDevice& device, const KaldorRunCue& cue) override;
    CommandResult saveCue(const ResolvedDevice& device, const KaldorSaveCue& cue) override;
    CommandResult setCueOption(const ResolvedDevice& device, const KaldorCueOption& option) override;
    CommandResult loadUserPreset(const ResolvedDevice& device, const KaldorLoadUserPreset& preset) override;
    CommandResult loadFactoryPreset(const ResolvedDevice& device, const KaldorLoadFactoryPreset& preset) override;
    CommandResult saveUserPreset(const ResolvedDevice& device, const KaldorSaveUserPreset& preset) override;
    CommandResult setRemoteInputs(const ResolvedDevice& device,
                                  const std::vector<KaldorRemoteInputUpdate>& inputs) override;
    CommandResult setRemoteInputSettings(const ResolvedDevice& device,
                                         const KaldorRemoteInputSettingsUpdate& settings) override;
    CommandResult setOutputPorts(const ResolvedDevice& device, const std::vector<KaldorOutputPortUpdate>& ports) override;
    CommandResult setEmergencyCue(const ResolvedDevice& device, const KaldorEmergencyCueUpdate& cue) override;
    void readSections(const ResolvedDevice& device, const std::vector<kaldor::KaldorEndpoint>& sections,
                      std::function<void()> done) override;
    CommandResult testEmergencyCue(const ResolvedDevice& device) override;
    // The uploads: a file image is streamed from its file; the device's time limit goes back to the
    // manager's after the answer; the image is released after the answer or when the gateway's work is
    // cancelled.
    CommandResult uploadFirmware(const ResolvedDevice& device, const Bytes& data, const std::string& fileName,
                                 const std::optional<std::string>& requestId) override;
    CommandResult uploadWebInterface(const ResolvedDevice& device, const Bytes& data, const std::string& fileName,
                                     const std::optional<std::string>& requestId) override;
    CommandResult uploadFirmware(const ResolvedDevice& device, std::shared_ptr<const ks::core::KaldorUploadFile> file,
                                 const std::optional<std::string>& requestId) override;
    CommandResult uploadWebInterface(const ResolvedDevice& device,
                                     std::shared_ptr<const ks::core::KaldorUploadFile> file,
                                     const std::optional<std::string>& requestId) override;
    // The bytes forms with the command's final verdict (whoever gives it: the device controller after the
    // gateway confirmed, the coordinator's time-out) passed to `onComplete` when it is not empty.
    CommandResult uploadFirmware(const ResolvedDevice& device, const Bytes& data, const std::string& fileName,
                                 const std::optional<std::string>& requestId, Completion onComplete);
    CommandResult uploadWebInterface(const ResolvedDevice& device, const Bytes& data, const std::string& fileName,
                                     const std::optional<std::string>& requestId, Completion onComplete);

    // Images larger than these are refused before anything is sent: a bytes image is held in memory
    // twice (the caller's and the command's copy); a file is streamed.
    static constexpr uint64_t kMaxBytesImage = uint64_t(64) << 20;
    static constexpr uint64_t kMaxFileImage = uint64_t(1) << 30;

    // Who a step works for: the command's device, request id and command id, and where to find the device
    // again. A verdict goes to the command by its own id: several commands may share a request id (two
    // clients that both number their requests from 1). Without a command id, by the request id.
    struct Target {
        std::string deviceId;
        std::string requestId;
        INetworkManagers* managers = nullptr;
        std::string commandId;
        // The settings the command read before writing, when the record had none at its submission: the
        // verdict reports them as the previous value (set once, on the tick thread, before the write).
        std::shared_ptr<std::optional<nlohmann::json>> previousRead = nullptr;
    };

    // The read-back of one written section (settings, dmxPorts, dmxInputs, dmxMerge, networkPorts,
    // networkQoS, networkVlans, networkIgmp, cues, userPresets, remoteInputs, remoteInputSettings,
    // outputPorts, emergencyCue): fetched, stored in the gateway record (when the unified device is still
    // there), converted to the client records and compared with `expected`; completes the command by its
    // request id. `type` is the write's property type (the cue read-back reports under it). Tick thread,
    // from a write's HTTP callback after the section's poll time was cleared. Any other section is
    // completed as not supported. The sections are the rows of one table (KaldorRunnerReadBack.cpp).
    void verifySectionUpdate(kaldor::KaldorEndpoint section, const Target& target,
                             const std::shared_ptr<kaldor::KaldorDevice>& gateway, const nlohmann::json& expected,
                             DevicePropertyType type = DevicePropertyType::KaldorCueOption);

private:
    using GatewayRef = std::weak_ptr<kaldor::KaldorDevice>;

    void sendIdentifyWithRetry(const Target& target, const GatewayRef& gateway, uint8_t state, int retriesLeft);
    void verifyIdentify(const Target& target, const GatewayRef& gateway, uint8_t state);
    void verifySettingsUpdate(const Target& target, const GatewayRef& gateway, const nlohmann::json& expected);
    void complete(const Target& target, const CommandCheckResult& verdict);
    // A section write's answer: Failure with the action text, else the section's poll time cleared and
    // its read-back run.
    void finishSectionWrite(const Target& target, const GatewayRef& gateway, const std::string& gatewayIp,
                            kaldor::HttpResult result, const char* action, kaldor::KaldorEndpoint section,
                            const nlohmann::json& expected, DevicePropertyType type);
    // Submits the write of one section record: logged, handed to the gateway by `write`, then finished as
    // above.
    template <class Record, class Write>
    CommandResult submitSectionWrite(const ResolvedDevice& device, DevicePropertyType type, nlohmann::json previous,
                                     nlohmann::json expected, Record wire, const char* logMessage, const char* action,
                                     kaldor::KaldorEndpoint section, Write write);
    // As submitSectionWrite, with the record laid over the gateway's sections in the send step: those of
    // `needs` that `known` lacks are read first (and stored); a failed read ends the command with its
    // reason and nothing is posted.
    template <class Record, class Write>
    CommandResult submitLaidWrite(const ResolvedDevice& device, DevicePropertyType type, nlohmann::json previous,
                                  nlohmann::json expected, std::shared_ptr<kaldor_runner::KnownSections> known,
                                  std::vector<kaldor::KaldorEndpoint> needs,
                                  std::function<Record(const kaldor_runner::KnownSections&)> lay,
                                  const char* logMessage, const char* action, kaldor::KaldorEndpoint section,
                                  Write write);
    // As submitListWrite, with the changed pairs laid in the send step as above.
    template <class Record>
    CommandResult submitLaidListWrite(
        const ResolvedDevice& device, DevicePropertyType type, nlohmann::json previous, nlohmann::json expected,
        std::shared_ptr<kaldor_runner::KnownSections> known, std::vector<kaldor::KaldorEndpoint> needs,
        std::function<std::vector<std::pair<uint64_t, Record>>(const kaldor_runner::KnownSections&)> lay,
        const char* logMessage, const char* action, kaldor::KaldorEndpoint section,
        void (kaldor::KaldorDevice::*post)(std::uint64_t, const Record&,
                                           const std::function<void(kaldor::HttpResult)>&) const);
    // Submits the posts of the changed (index, record) pairs, one after another; no pair: Success at once.
    template <class Record>
    CommandResult submitListWrite(
        const ResolvedDevice& device, DevicePropertyType type, nlohmann::json previous, nlohmann::json expected,
        std::shared_ptr<const std::vector<std::pair<uint64_t, Record>>> changed, const char* logMessage,
        const char* action, kaldor::KaldorEndpoint section,
        void (kaldor::KaldorDevice::*post)(std::uint64_t, const Record&,
                                           const std::function<void(kaldor::HttpResult)>&) const);
    // A cue, preset or emergency-test action: logged, the gateway marked busy when `inFlight`, `call`
    // started with the answer's handler, which gets the result and the gateway's address.
    struct ActionStep;
    CommandResult submitAction(const ResolvedDevice& device, DevicePropertyType type, nlohmann::json expected,
                               ActionStep step);
    void presetLoaded(const Target& target, const std::string& gatewayIp, kaldor::HttpResult result, bool user,
                      uint16_t number);
    struct UploadJob;
    CommandResult submitUpload(const ResolvedDevice& device, UploadJob job, const std::optional<std::string>& requestId,
                               Completion onComplete);
    void uploadDone(const std::shared_ptr<const UploadJob>& job, kaldor::HttpResult raw, bool transferred);

    kaldor::IKaldorGateway& gateway_;
    ICommandCoordinator& coordinator_;
    KaldorCallbacks callbacks_;
};
