#include "controllers/DeviceController.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "artnet/ArtNetRemoteDeviceManager.h"
#include "artnet/ArtNetTodManager.h"
#include "catalogue/DeviceProfileRegistry.h"
#include "commands/ArtNetCommandRunner.h"
#include "commands/IPropertyUpdateTracker.h"
#include "commands/IdentifyReflection.h"
#include "commands/IpSettings.h"
#include "commands/KaldorCommandRunner.h"
#include "commands/KaldorUploadFile.h"
#include "commands/RdmCommandRunner.h"
#include "commands/RdmSender.h"
#include "commands/TransportFallbackChain.h"
#include "controllers/INetworkController.h"
#include "devicemodel/INetworkManagers.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/StringFunctions.h"
#include "kaldor/HttpResult.h"
#include "kaldor/IKaldorManager.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "llrp/LlrpDeviceManager.h"
#include "llrp/host/LlrpUnifiedDeviceBridge.h"
#include "net/NXNetworkLinkInterface.h"
#include "net/NXNetworkLinkManagerInterface.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rest/UIDevice.h"
#include "rest/model/KaldorIpConfigUpdate.h"
#include "signet/DeviceInfo.h"
#include "signet/Tid.h"

using NXLogging::LogLevel;
using ks::logging::Status;

namespace {

constexpr uint16_t kTidIpv4Mode = 0x0502;
constexpr uint16_t kTidIpv4Address = 0x0503;
constexpr uint16_t kTidIpv4Netmask = 0x0504;
constexpr uint16_t kTidIpv4Gateway = 0x0505;
constexpr uint16_t kTidRootLabel = 0x0605;
constexpr uint16_t kTidRootIdentify = 0x0607;

CommandResult unsupported() { return std::unexpected(CommandError(DeviceError{DeviceError::Unsupported})); }
CommandResult invalidParameter() {
    return std::unexpected(CommandError(DeviceError{DeviceError::InvalidParameter}));
}

bool supportsTid(const signet::DeviceInfo& record, uint16_t tid) {
    return std::find(record.supportedTids.begin(), record.supportedTids.end(), tid) != record.supportedTids.end();
}

bool ipv4ConfigKnown(const signet::DeviceInfo& record) {
    return record.network && (record.network->presence & signet::NetworkBlock::kIpv4Current) != 0;
}

std::vector<uint8_t> be16(uint16_t value) { return {uint8_t(value >> 8), uint8_t(value)}; }
std::vector<uint8_t> be32(const IPv4& ip) {
    return {uint8_t(ip.value >> 24), uint8_t(ip.value >> 16), uint8_t(ip.value >> 8), uint8_t(ip.value)};
}

std::string transportList(const std::vector<RdmTransport>& order) {
    std::string text;
    for (size_t i = 0; i < order.size(); ++i) {
        if (i) text += ", ";
        text += rdmTransportPlainName(order[i]);
    }
    return text;
}

bool succeeded(const CommandCheckResult& result) {
    return result.status == CommandCheckStatus::Success || result.status == CommandCheckStatus::PartialSuccess;
}

// The request id the calling thread's log context carries, if any.
std::optional<std::string> contextRequestId() {
    const auto& context = NXLogging::detail::threadContext;
    if (context && context->requestId && !context->requestId->empty()) return context->requestId;
    return std::nullopt;
}

}  // namespace

const char* ipConfigPathName(DeviceController::IpConfigPath path) noexcept {
    switch (path) {
        case DeviceController::IpConfigPath::ARTNET_IPPROG: return "ARTNET_IPPROG";
        case DeviceController::IpConfigPath::RDM_ART_RDM: return "RDM_ART_RDM";
        case DeviceController::IpConfigPath::RDM_LLRP: return "RDM_LLRP";
    }
    return "UNKNOWN";
}

const char* identifyCandidateName(DeviceController::IdentifyCandidate candidate) noexcept {
    switch (candidate) {
        case DeviceController::IdentifyCandidate::SIGNET: return "SIGNET";
        case DeviceController::IdentifyCandidate::KALDOR_HTTP: return "KALDOR_HTTP";
        case DeviceController::IdentifyCandidate::RDM_LLRP: return "RDM_LLRP";
        case DeviceController::IdentifyCandidate::ARTNET: return "ARTNET";
        case DeviceController::IdentifyCandidate::RDM_ART_RDM: return "RDM_ART_RDM";
    }
    return "UNKNOWN";
}

std::vector<uint8_t> signetTextValue(const std::string& text) {
    std::vector<uint8_t> value;
    value.reserve(text.size() + 1);
    value.push_back(signet::TEXT_ENCODING_UTF8_ASCII);
    value.insert(value.end(), text.begin(), text.end());
    return value;
}

// A copy of the Sig-Net record of a device that may receive SETs, taken under the tick lock.
struct DeviceController::SignetTarget {
    signet::DeviceInfo record;
    std::string deviceId;
    IPv4 deviceIp;
};

// --- construction

DeviceController::DeviceController(INetworkManagers& networkManagers, INetworkController& networkController,
                                   IDeviceProfileRegistry& profileRegistry, ICommandCoordinator& commandCoordinator,
                                   IPropertyUpdateTracker& propertyUpdateTracker,
                                   ICommandObserver& additionalObserver, IArtNetCommandRunner& artNetRunner,
                                   IRdmCommandRunner& rdmRunner, IKaldorCommandRunner* kaldorRunner,
                                   std::chrono::nanoseconds quietWatchdogTimeout, Clock clock)
    : networkManagers_(networkManagers),
      networkController_(networkController),
      profileRegistry_(profileRegistry),
      commandCoordinator_(commandCoordinator),
      propertyUpdateTracker_(propertyUpdateTracker),
      artNetRunner_(artNetRunner),
      rdmRunner_(rdmRunner),
      kaldorRunner_(kaldorRunner),
      additionalObserver_(&additionalObserver),
      quietWatchdogTimeout_(quietWatchdogTimeout),
      clock_(std::move(clock)) {
    if (!clock_) {
        // The process time source, so a paused demo clock pauses the follow-up windows too.
        clock_ = [] {
            return TimePoint(std::chrono::microseconds(NXSystemTimeInterface::current().getMonotonicTimeInMicroseconds()));
        };
    }
    {
        // The coordinator's operations expect the tick lock.
        const TickLock lock = networkManagers_.lockTickExecution();
        commandCoordinator_.addObserver(additionalObserver_);
        commandCoordinator_.addObserver(this);
    }
    artNetRunner_.setOnIpChangeCallback([this](const std::string& deviceId) { onArtNetIpChanged(deviceId); });
    // The gateway manager's own address-move callback arrives with the full gateway manager.
    if (NX::LLRP::LlrpUnifiedDeviceBridge* bridge = networkManagers_.llrpBridge()) {
        bridge->setOnDeviceIpChanged([this, alive = alive_](const UUIDv4& uuid, const std::string& oldIp,
                                                            const std::string& newIp) {
            if (alive->load())
                onDeviceIpMoved(uuidText(uuid), oldIp, newIp, "LLRP probe");
        });
    }
    if (kaldorRunner_) {
        KaldorCallbacks callbacks;
        callbacks.onIpChanged = [this](const std::string& id, const std::string& oldIp, const std::string& newIp,
                                       UnifiedDevice*) { onKaldorIpChanged(id, oldIp, newIp); };
        callbacks.onIpConfigHttpFailure = [this](const std::string& id, const KaldorIpConfigUpdate& update,
                                                 kaldor::HttpResult result) {
            return onKaldorIpConfigHttpFailure(id, update, result);
        };
        callbacks.onDeviceReset = [this](const std::string& id) { onKaldorDeviceReset(id); };
        // Upload acceptance and progress feed the firmware-update sessions, which come with the uploads.
        callbacks.onUploadAccepted = [](const std::string&, DevicePropertyType, const std::string&,
                                        const std::string&, kaldor::HttpResult, const std::string&) {};
        callbacks.onUploadProgress = [](const std::string&, uint64_t, uint64_t) {};
        callbacks.onPresetConnectionLost = [this](const std::string& id, const std::string& oldIp, UnifiedDevice*) {
            onPresetConnectionLost(id, oldIp);
        };
        kaldorRunner_->setCallbacks(std::move(callbacks));
    }
    // The managers keep these for good (they cannot be removed): they name the coordinator, which outlives
    // the managers' deliveries, never this controller.
    ICommandCoordinator& coordinator = commandCoordinator_;
    networkManagers_.addRdmResponseCallback(
        [&coordinator](const RdmResponseDetails& response) { coordinator.onRdmResponse(response); });
    if (ArtNetRemoteDeviceManager* artNet = networkManagers_.artNetRemoteDeviceManager()) {
        artNet->setArtPollReplyCallback([&coordinator](const ArtPollReplyMembers& reply) { coordinator.onArtPollReply(reply); });
        artNet->setArtIpProgReplyCallback(
            [&coordinator](const ArtIpProgReplyMembers& reply, IPv4 source) { coordinator.onArtIpProgReply(reply, source); });
    }
}

// Detaches what names this controller from the objects that may outlive it: the coordinator and the
// runners (the runtime keeps them until after the controller). The managers and the bridge are not
// touched: the runtime tears them down first, and the bridge's callback checks `alive_`.
DeviceController::~DeviceController() {
    alive_->store(false);
    try {
        commandCoordinator_.removeObserver(this);
        commandCoordinator_.removeObserver(additionalObserver_);
        artNetRunner_.setOnIpChangeCallback({});
        if (kaldorRunner_)
            kaldorRunner_->setCallbacks({});
    } catch (const std::exception& e) {
        NXLOG_ERROR().kv("error", e.what()).message("Device controller teardown failed");
    }
}

// --- tick

void DeviceController::tick() {
    {
        const TickLock lock = networkManagers_.lockTickExecution();
        commandCoordinator_.tick();
    }
    processQueuedIpChangeDeletions();
    // Upload confirmations, upgrade web halves, quiet-mode watchdog and session refresh: no gateway
    // uploads run yet, so those steps have nothing to do.
    propertyUpdateTracker_.timeoutPendingUpdates(10);
    propertyUpdateTracker_.cleanupExpired(5);
    processPendingNetworkChanges();
}

// --- resolution

UnifiedDevice* DeviceController::findDevice(const std::string& deviceId) const {
    const auto uuid = StringFunctions::stringToUUID(deviceId);
    if (!uuid) return nullptr;
    UnifiedDeviceManager* manager = networkManagers_.unifiedDeviceManager();
    return manager ? manager->findDeviceByUuid(*uuid) : nullptr;
}

ArtNetRemoteDeviceInfo* DeviceController::findArtNetNode(const UnifiedDevice& device) const {
    ArtNetRemoteDeviceManager* artNet = networkManagers_.artNetRemoteDeviceManager();
    if (!artNet || !device.supportsProtocol(UnifiedDevice::ARTNET)) return nullptr;
    const IPv4 ip = device.getId().getIp();
    ArtNetRemoteDeviceInfo* node = ip != IPv4{} ? artNet->getFirstBindIndexRemoteDeviceData(ip) : nullptr;
    if (!node) {
        const auto* record = dynamic_cast<const ArtNetRemoteDeviceInfo*>(device.getDeviceInfo(UnifiedDevice::ARTNET));
        if (record && record->info.networkIp != IPv4{} && record->info.networkIp != ip)
            node = artNet->getFirstBindIndexRemoteDeviceData(record->info.networkIp);
    }
    return node;
}

ResolvedDevice DeviceController::refreshed(const ResolvedDevice& device) const {
    ResolvedDevice fresh = device;
    fresh.unifiedDevice = findDevice(device.deviceId);
    fresh.artNetDevice = fresh.unifiedDevice && device.artNetDevice ? findArtNetNode(*fresh.unifiedDevice) : nullptr;
    fresh.speaksSignet = fresh.unifiedDevice && fresh.unifiedDevice->supportsProtocol(UnifiedDevice::SIGNET);
    return fresh;
}

ResolvedDevice DeviceController::resolveDevice(const std::string& deviceId) const { return resolve(deviceId, true); }

ResolvedDevice DeviceController::resolve(const std::string& deviceId, bool withUiDevice) const {
    ResolvedDevice resolved;
    resolved.deviceId = deviceId;
    resolved.networkManagers = &networkManagers_;
    const auto uuid = StringFunctions::stringToUUID(deviceId);
    if (!uuid) {
        NXLOG_WARNING().deviceId(deviceId).message("Could not parse device ID as UUID");
        return resolved;
    }
    // The network controller's lock comes before the tick lock.
    std::shared_ptr<const UIDevice> uiDevice;
    if (withUiDevice) uiDevice = networkController_.getDevicePtr(deviceId);
    ArtNetRemoteDeviceManager* artNet = networkManagers_.artNetRemoteDeviceManager();
    RdmDeviceInfoManager* rdmTable = networkManagers_.rdmDeviceInfoManager();
    NX::LLRP::LlrpDeviceManager* llrpTable = networkManagers_.llrpDeviceManager();

    const TickLock lock = networkManagers_.lockTickExecution();
    UnifiedDeviceManager* manager = networkManagers_.unifiedDeviceManager();
    UnifiedDevice* device = manager ? manager->findDeviceByUuid(*uuid) : nullptr;
    if (!device) {
        NXLOG_WARNING().deviceId(deviceId).message("Could not find device in UnifiedDeviceManager");
        return resolved;
    }
    resolved.unifiedDevice = device;
    resolved.speaksSignet = device->supportsProtocol(UnifiedDevice::SIGNET);
    resolved.uiDevice = std::move(uiDevice);

    // Art-Net: the node at the device's address, else at the address its own Art-Net record reports.
    resolved.artNetDevice = findArtNetNode(*device);

    // RDM and LLRP records by the device's RDM UID.
    const RdmUid uid = device->getId().getRdmUid();
    bool llrpRecord = false;
    bool rdmRecord = false;
    if (!uid.isEmpty()) {
        RdmDevice* rdm = rdmTable ? rdmTable->getRemoteDevice(uid) : nullptr;
        if (llrpTable && llrpTable->getRemoteDevice(uid)) {
            resolved.setLlrpHandle(*llrpTable, uid);
            llrpRecord = true;
            if (!rdm && rdmTable) {
                rdm = rdmTable->getOrCreateRemoteDevice(uid, false);
                if (!rdm) {
                    NXLOG_WARNING()
                        .deviceId(deviceId)
                        .kv("uid", uid.toString())
                        .message("RDM device table is full: LLRP device resolved without an RDM record");
                }
            }
        }
        if (rdm) {
            resolved.setRdmHandle(*rdmTable, uid);
            rdmRecord = true;
        }
    }

    // The gateway object comes from the full gateway manager, which this build does not have yet:
    // kaldorDevice stays empty and the gateway paths are unavailable.

    if (rdmRecord && artNet) {
        ArtNetTodEntry entry;
        resolved.artNetTodReachable = artNet->findTodEntry(uid, entry) && !entry.advertisers.empty();
    }

    // RDM transport order: the profile's order less what is unavailable, then what is missing.
    const bool signet = rdmRecord && device->supportsProtocol(UnifiedDevice::SIGNET);
    const auto available = [&](RdmTransport transport) {
        switch (transport) {
            case RdmTransport::ArtNet: return resolved.artNetTodReachable;
            case RdmTransport::Llrp: return llrpRecord;
            case RdmTransport::SigNet: return signet;
        }
        return false;
    };
    if (auto routing = profileRegistry_.match(*device, rdmTable)) {
        for (RdmTransport transport : routing->rdmTransportOrder)
            if (available(transport)) resolved.transports.push_back(transport);
    }
    for (RdmTransport transport : {RdmTransport::ArtNet, RdmTransport::Llrp, RdmTransport::SigNet}) {
        if (available(transport) &&
            std::find(resolved.transports.begin(), resolved.transports.end(), transport) == resolved.transports.end())
            resolved.transports.push_back(transport);
    }
    return resolved;
}

ResolvedDevice DeviceController::ensureKaldorTransport(const std::string& deviceId) {
    // Re-creating a lost gateway entry needs the full gateway manager; until then the resolution is the
    // answer.
    return resolveDevice(deviceId);
}

std::optional<DeviceController::SignetTarget> DeviceController::signetTarget(const ResolvedDevice& device) const {
    if (!device.unifiedDevice) return std::nullopt;
    const TickLock lock = networkManagers_.lockTickExecution();
    const UnifiedDevice* unified = findDevice(device.deviceId);
    if (!unified) return std::nullopt;
    const auto* record = dynamic_cast<const signet::DeviceInfo*>(unified->getDeviceInfo(UnifiedDevice::SIGNET));
    if (!record || record->observedOnly || record->offboarded) return std::nullopt;
    return SignetTarget{*record, unified->getIdAsString(), unified->getId().getIp()};
}

bool DeviceController::hasLlrpRecord(const ResolvedDevice& device) const { return bool(device.getLlrpDevice()); }
bool DeviceController::hasRdmRecord(const ResolvedDevice& device) const { return bool(device.getRdmDevice()); }

// --- simple state

FirmwareUpdateSessionSnapshot DeviceController::getFirmwareUpdateSessionSnapshot(const std::string& deviceId) const {
    FirmwareUpdateSessionSnapshot snapshot;
    snapshot.deviceId = deviceId;
    return snapshot;
}

QuietFirmwareUpdateSessionSnapshot DeviceController::getQuietFirmwareUpdateSessionSnapshot() const { return {}; }

std::vector<PropertyUpdateState> DeviceController::getCompletedPropertyUpdates() const {
    return propertyUpdateTracker_.getCompletedUpdates();
}

bool DeviceController::abortQuietFirmwareUpdateSession(const std::string&) { return false; }

void DeviceController::setFirmwareUpdateSessionChangedCallback(SessionChangedCallback callback) {
    const std::lock_guard lock(sessionChangedCallbackMutex_);
    sessionChangedCallback_ = std::move(callback);
}

void DeviceController::clearFirmwareUpdateSessionChangedCallback() {
    const std::lock_guard lock(sessionChangedCallbackMutex_);
    sessionChangedCallback_ = nullptr;
}

bool DeviceController::isKaldorEnabled() const { return networkManagers_.isKaldorEnabled(); }

bool DeviceController::isUpdateQuietModeActive() const {
    const std::lock_guard lock(quietUpdateMutex_);
    return quietSessionId_.has_value();
}

IDeviceActivityLogger* DeviceController::getActivityLogger() { return networkController_.getActivityLogger(); }

// --- Art-Net properties

CommandResult DeviceController::setArtNetLongName(const ResolvedDevice& device, const std::string& longName,
                                                  const OptionalText& requestId) {
    if (!device.unifiedDevice) return unsupported();
    const TickLock lock = networkManagers_.lockTickExecution();
    const ResolvedDevice fresh = refreshed(device);
    if (!fresh.unifiedDevice) return unsupported();  // removed since it was resolved
    return artNetRunner_.setLongName(fresh, longName, requestId);
}

CommandResult DeviceController::setArtNetPortName(const ResolvedDevice& device, uint16_t port, const std::string& name) {
    if (!device.unifiedDevice) return unsupported();
    const TickLock lock = networkManagers_.lockTickExecution();
    const ResolvedDevice fresh = refreshed(device);
    if (!fresh.unifiedDevice) return unsupported();  // removed since it was resolved
    return artNetRunner_.setPortName(fresh, port, name);
}

CommandResult DeviceController::setPortProtocol(const ResolvedDevice& device, uint16_t port, bool useSacn) {
    if (!device.unifiedDevice) return unsupported();
    const TickLock lock = networkManagers_.lockTickExecution();
    const ResolvedDevice fresh = refreshed(device);
    if (!fresh.unifiedDevice) return unsupported();  // removed since it was resolved
    return artNetRunner_.setPortProtocol(fresh, port, useSacn);
}

CommandResult DeviceController::setDmxUniverse(const ResolvedDevice& device, uint16_t port, uint16_t universe) {
    if (!device.unifiedDevice) return unsupported();
    const TickLock lock = networkManagers_.lockTickExecution();
    const ResolvedDevice fresh = refreshed(device);
    if (!fresh.unifiedDevice) return unsupported();  // removed since it was resolved
    if (port != 0) {
        if (auto target = signetTarget(device)) {
            const UnifiedDevice* unified = findDevice(device.deviceId);
            const UnifiedDevice::PortInformation* info = unified ? unified->getPortInformation(port) : nullptr;
            if (info && info->getProtocol() == UnifiedDevice::SIGNET && supportsTid(target->record, signet::TID_EP_UNIVERSE)) {
                TlvList tlvs{NXSignetSetTlv{signet::TID_EP_UNIVERSE, be16(universe)}};
                return submitSignetSet(device, port, std::move(tlvs), DevicePropertyType::DmxUniverse,
                                       nlohmann::json(info->getUniverse()), nlohmann::json(universe), std::nullopt, {});
            }
        }
    }
    return artNetRunner_.setDmxUniverse(fresh, port, universe);
}

CommandResult DeviceController::setArtNetPort(const ResolvedDevice& device, uint16_t port, std::optional<std::string> name,
                                              std::optional<uint16_t> universe, std::optional<bool> useSacn) {
    if (!device.unifiedDevice) return unsupported();
    const TickLock lock = networkManagers_.lockTickExecution();
    const ResolvedDevice fresh = refreshed(device);
    if (!fresh.unifiedDevice) return unsupported();  // removed since it was resolved
    if (port != 0) {
        if (auto target = signetTarget(device)) {
            const UnifiedDevice* unified = findDevice(device.deviceId);
            const UnifiedDevice::PortInformation* info = unified ? unified->getPortInformation(port) : nullptr;
            if (info && info->getProtocol() == UnifiedDevice::SIGNET) {
                // A Sig-Net endpoint: its protocol is fixed, and nothing falls back to Art-Net.
                if (useSacn) return unsupported();
                if (name && (name->size() > kMaxSignetLabelBytes || !supportsTid(target->record, signet::TID_EP_LABEL)))
                    return unsupported();
                if (universe && !supportsTid(target->record, signet::TID_EP_UNIVERSE)) return unsupported();
                TlvList tlvs;
                if (name) tlvs.push_back({signet::TID_EP_LABEL, signetTextValue(*name)});
                if (universe) tlvs.push_back({signet::TID_EP_UNIVERSE, be16(*universe)});
                nlohmann::json previous{{"portName", info->getName()}, {"universe", info->getUniverse()}};
                nlohmann::json expected{{"portName", name ? *name : info->getName()},
                                        {"universe", universe ? *universe : info->getUniverse()}};
                return submitSignetSet(device, port, std::move(tlvs), DevicePropertyType::ArtNetPort,
                                       std::move(previous), std::move(expected), std::nullopt, {});
            }
        }
    }
    return artNetRunner_.setPort(fresh, port, name, universe, useSacn);
}

// --- Sig-Net and RDM properties

CommandResult DeviceController::setSignetDeviceLabel(const ResolvedDevice& device, const std::string& label,
                                                     const OptionalText& requestId) {
    if (!device.unifiedDevice) return unsupported();
    const TickLock lock = networkManagers_.lockTickExecution();
    const ResolvedDevice fresh = refreshed(device);
    if (!fresh.unifiedDevice) return unsupported();  // removed since it was resolved
    auto target = signetTarget(device);
    if (!target || label.size() > kMaxSignetLabelBytes || !supportsTid(target->record, kTidRootLabel))
        return unsupported();
    TlvList tlvs{NXSignetSetTlv{kTidRootLabel, signetTextValue(label)}};
    return submitSignetSet(device, 0, std::move(tlvs), DevicePropertyType::RdmDeviceLabel,
                           nlohmann::json(target->record.deviceLabel), nlohmann::json(label), requestId, {});
}

CommandResult DeviceController::setRdmDeviceLabel(const ResolvedDevice& device, const std::string& label,
                                                  const OptionalText& requestId) {
    if (!device.unifiedDevice) return unsupported();
    const TickLock lock = networkManagers_.lockTickExecution();
    const ResolvedDevice fresh = refreshed(device);
    if (!fresh.unifiedDevice) return unsupported();  // removed since it was resolved
    if (hasRdmRecord(device)) return rdmRunner_.setDeviceLabel(fresh, label, requestId);
    if (device.artNetDevice) return artNetRunner_.setLongName(fresh, label, requestId);
    return unsupported();
}

CommandResult DeviceController::setDmxStartAddress(const ResolvedDevice& device, uint16_t address) {
    if (!device.unifiedDevice) return unsupported();
    const TickLock lock = networkManagers_.lockTickExecution();
    const ResolvedDevice fresh = refreshed(device);
    if (!fresh.unifiedDevice) return unsupported();  // removed since it was resolved
    return rdmRunner_.setDmxStartAddress(fresh, address);
}

CommandResult DeviceController::setDmxPersonality(const ResolvedDevice& device, uint8_t personality) {
    if (!device.unifiedDevice) return unsupported();
    const TickLock lock = networkManagers_.lockTickExecution();
    const ResolvedDevice fresh = refreshed(device);
    if (!fresh.unifiedDevice) return unsupported();  // removed since it was resolved
    return rdmRunner_.setDmxPersonality(fresh, personality);
}

CommandResult DeviceController::rdmResetDevice(const ResolvedDevice& device, uint8_t resetType,
                                               const OptionalText& requestId) {
    if (!device.unifiedDevice) return unsupported();
    const TickLock lock = networkManagers_.lockTickExecution();
    const ResolvedDevice fresh = refreshed(device);
    if (!fresh.unifiedDevice) return unsupported();  // removed since it was resolved
    return rdmRunner_.resetDevice(fresh, resetType, requestId);
}

CommandResult DeviceController::submitSignetSet(const ResolvedDevice& device, uint16_t endpoint, TlvList tlvs,
                                                DevicePropertyType property, nlohmann::json previous,
                                                nlohmann::json expected, const OptionalText& requestId,
                                                Completion onComplete) {
    const TickLock lock = networkManagers_.lockTickExecution();
    const auto target = signetTarget(device);
    if (!target || tlvs.empty()) return unsupported();

    std::string request;
    if (requestId && !requestId->empty())
        request = *requestId;
    else if (auto fromContext = contextRequestId())
        request = *fromContext;
    else
        request = StringFunctions::generateRandomId();
    const std::string commandId = StringFunctions::generateRandomId();

    NXSignetSetRequest set;
    set.tuid = target->record.tuid;
    set.endpoint = endpoint;
    set.tlvs = std::move(tlvs);
    set.confirmation = signet::UnauthenticatedLevelProtocolConfirmation::NotConfirmed;

    Command command;
    command.requestId = request;
    command.commandId = commandId;
    command.deviceId = target->deviceId;
    command.operation = "api.device.property_change";
    command.propertyType = property;
    command.previousValue = std::move(previous);
    command.expectedValue = std::move(expected);
    command.timeout = kSignetSetTimeout.count();
    command.timeoutMessage = "Sig-Net SET was not confirmed";
    command.send = [this, set = std::move(set), commandId]() -> std::expected<void, CommandError> {
        const bool queued = networkManagers_.sendSignetSet(set, [this, commandId](bool confirmed, std::string_view text) {
            // The manager confirms from its own processing; the coordinator expects the tick lock.
            const TickLock confirmationLock = networkManagers_.lockTickExecution();
            CommandCheckResult result;
            result.status = confirmed ? CommandCheckStatus::Success : CommandCheckStatus::Failure;
            result.message = std::string(text);
            commandCoordinator_.completeById(commandId, result);
        });
        if (!queued) return std::unexpected(CommandError(DeviceError{DeviceError::ScheduleFailed}));
        return {};
    };
    command.matcher = commandExactMatcher();
    command.completion = std::make_unique<NoopCompletion>();
    command.onComplete = std::move(onComplete);

    NXLOG_INFO()
        .event("api.device.property_change")
        .status(Status::requested)
        .requestId(request)
        .deviceId(target->deviceId)
        .kv("transport", "Sig-Net")
        .message("Sending confirmed Sig-Net SET");
    return commandCoordinator_.submit(std::move(command));
}

// --- gateways

template <class F>
CommandResult DeviceController::withKaldorRunner(F&& call) {
    if (!kaldorRunner_) return unsupported();
    const TickLock lock = networkManagers_.lockTickExecution();
    return call(*kaldorRunner_);
}

CommandResult DeviceController::setKaldorSettings(const ResolvedDevice& device, const KaldorDeviceSettingsUpdate& update,
                                                  const OptionalText& requestId) {
    return withKaldorRunner([&](IKaldorCommandRunner& runner) { return runner.setSettings(device, update, requestId); });
}
CommandResult DeviceController::setKaldorDmxPorts(const ResolvedDevice& device,
                                                  const std::vector<KaldorDmxPortUpdate>& ports) {
    return withKaldorRunner([&](IKaldorCommandRunner& runner) { return runner.setDmxPorts(device, ports); });
}
CommandResult DeviceController::setKaldorDmxInputs(const ResolvedDevice& device,
                                                   const std::vector<KaldorDmxInputUpdate>& inputs) {
    return withKaldorRunner([&](IKaldorCommandRunner& runner) { return runner.setDmxInputs(device, inputs); });
}
CommandResult DeviceController::setKaldorDmxMerge(const ResolvedDevice& device, const KaldorDmxMergeUpdate& merge) {
    return withKaldorRunner([&](IKaldorCommandRunner& runner) { return runner.setDmxMerge(device, merge); });
}

CommandResult DeviceController::setKaldorIpConfig(const ResolvedDevice& device, const KaldorIpConfigUpdate& config) {
    if (!kaldorRunner_) return unsupported();
    // A gateway outside every host subnet cannot be reached over HTTP at its new address either: when it
    // also answers LLRP, the change goes there.
    if (device.kaldorDevice && device.unifiedDevice && hasLlrpRecord(device)) {
        IPv4 gatewayIp;
        {
            const TickLock lock = networkManagers_.lockTickExecution();
            if (const UnifiedDevice* unified = findDevice(device.deviceId)) gatewayIp = unified->getId().getIp();
        }
        NXNetworkLinkManagerInterface* links = NXNetworkLinkManagerInterface::instance();
        if (gatewayIp != IPv4{} && links) {
            bool onHostSubnet = false;
            for (NXNetworkLinkInterface* link : links->snapshotNetworkLinks()) {
                const IPv4 address = link->getIpAddress();
                const IPv4 mask = link->getSubnetMask();
                if (address != IPv4{} && mask != IPv4{} && ((address.value ^ gatewayIp.value) & mask.value) == 0)
                    onHostSubnet = true;
            }
            if (!onHostSubnet) return routeKaldorIpConfigViaLlrpTransport(device, config);
        }
    }
    CommandResult result;
    {
        const TickLock lock = networkManagers_.lockTickExecution();
        result = kaldorRunner_->setIpConfig(device, config);
    }
    if (result && config.isDhcpIsSet() && config.isIsDhcp() && device.unifiedDevice) trackPendingDhcpChange(device);
    return result;
}

CommandResult DeviceController::setKaldorNetworkPorts(const ResolvedDevice& device,
                                                      const std::vector<KaldorNetworkPort>& ports) {
    return withKaldorRunner([&](IKaldorCommandRunner& runner) { return runner.setNetworkPorts(device, ports); });
}
CommandResult DeviceController::setKaldorNetworkQoS(const ResolvedDevice& device, const KaldorNetworkQoS& qos) {
    return withKaldorRunner([&](IKaldorCommandRunner& runner) { return runner.setNetworkQoS(device, qos); });
}
CommandResult DeviceController::setKaldorNetworkVlan(const ResolvedDevice& device, const KaldorNetworkVlan& vlan) {
    return withKaldorRunner([&](IKaldorCommandRunner& runner) { return runner.setNetworkVlan(device, vlan); });
}
CommandResult DeviceController::setKaldorNetworkIgmp(const ResolvedDevice& device, const KaldorNetworkIgmp& igmp) {
    return withKaldorRunner([&](IKaldorCommandRunner& runner) { return runner.setNetworkIgmp(device, igmp); });
}
CommandResult DeviceController::setKaldorCueOption(const ResolvedDevice& device, const KaldorCueOption& option) {
    return withKaldorRunner([&](IKaldorCommandRunner& runner) { return runner.setCueOption(device, option); });
}
CommandResult DeviceController::kaldorRebootDevice(const ResolvedDevice& device, const OptionalText& requestId) {
    if (!device.kaldorDevice) return unsupported();
    return withKaldorRunner([&](IKaldorCommandRunner& runner) { return runner.rebootDevice(device, requestId); });
}
CommandResult DeviceController::kaldorFactoryResetDevice(const ResolvedDevice& device, const OptionalText& requestId) {
    if (!device.kaldorDevice) return unsupported();
    return withKaldorRunner([&](IKaldorCommandRunner& runner) { return runner.factoryResetDevice(device, requestId); });
}
CommandResult DeviceController::kaldorSaveCueSettings(const ResolvedDevice& device, const KaldorCueSettings& settings) {
    return withKaldorRunner([&](IKaldorCommandRunner& runner) { return runner.saveCueSettings(device, settings); });
}
CommandResult DeviceController::kaldorRunCue(const ResolvedDevice& device, const KaldorRunCue& cue) {
    return withKaldorRunner([&](IKaldorCommandRunner& runner) { return runner.runCue(device, cue); });
}
CommandResult DeviceController::kaldorSaveCue(const ResolvedDevice& device, const KaldorSaveCue& cue) {
    return withKaldorRunner([&](IKaldorCommandRunner& runner) { return runner.saveCue(device, cue); });
}
CommandResult DeviceController::kaldorLoadUserPreset(const ResolvedDevice& device, const KaldorLoadUserPreset& preset) {
    return withKaldorRunner([&](IKaldorCommandRunner& runner) { return runner.loadUserPreset(device, preset); });
}
CommandResult DeviceController::kaldorLoadFactoryPreset(const ResolvedDevice& device,
                                                        const KaldorLoadFactoryPreset& preset) {
    return withKaldorRunner([&](IKaldorCommandRunner& runner) { return runner.loadFactoryPreset(device, preset); });
}
CommandResult DeviceController::kaldorSaveUserPreset(const ResolvedDevice& device, const KaldorSaveUserPreset& preset) {
    return withKaldorRunner([&](IKaldorCommandRunner& runner) { return runner.saveUserPreset(device, preset); });
}
CommandResult DeviceController::setKaldorRemoteInputs(const ResolvedDevice& device,
                                                      const std::vector<KaldorRemoteInputUpdate>& inputs) {
    return withKaldorRunner([&](IKaldorCommandRunner& runner) { return runner.setRemoteInputs(device, inputs); });
}
CommandResult DeviceController::setKaldorRemoteInputSettings(const ResolvedDevice& device,
                                                             const KaldorRemoteInputSettingsUpdate& settings) {
    return withKaldorRunner([&](IKaldorCommandRunner& runner) { return runner.setRemoteInputSettings(device, settings); });
}
CommandResult DeviceController::setKaldorOutputPorts(const ResolvedDevice& device,
                                                     const std::vector<KaldorOutputPortUpdate>& ports) {
    return withKaldorRunner([&](IKaldorCommandRunner& runner) { return runner.setOutputPorts(device, ports); });
}
CommandResult DeviceController::setKaldorEmergencyCue(const ResolvedDevice& device, const KaldorEmergencyCueUpdate& cue) {
    return withKaldorRunner([&](IKaldorCommandRunner& runner) { return runner.setEmergencyCue(device, cue); });
}
CommandResult DeviceController::testKaldorEmergencyCue(const ResolvedDevice& device) {
    return withKaldorRunner([&](IKaldorCommandRunner& runner) { return runner.testEmergencyCue(device); });
}

// Gateway uploads run as firmware-update sessions with upload confirmation and the quiet update mode,
// which need the gateway manager and runner: until they exist every upload is unsupported.
CommandResult DeviceController::kaldorUploadFirmware(const ResolvedDevice&, const Bytes&, const std::string&) {
    return unsupported();
}
CommandResult DeviceController::kaldorUploadWebInterface(const ResolvedDevice&, const Bytes&, const std::string&) {
    return unsupported();
}
CommandResult DeviceController::kaldorUploadFirmwareQuiet(const ResolvedDevice&, const Bytes&, const std::string&) {
    return unsupported();
}
CommandResult DeviceController::kaldorUploadWebInterfaceQuiet(const ResolvedDevice&, const Bytes&, const std::string&,
                                                              const OptionalText&) {
    return unsupported();
}
CommandResult DeviceController::kaldorUploadFirmwareQuiet(const ResolvedDevice&, UploadFile) { return unsupported(); }
CommandResult DeviceController::kaldorUploadWebInterfaceQuiet(const ResolvedDevice&, UploadFile) {
    return unsupported();
}
CommandResult DeviceController::kaldorUploadFirmwareAndWebQuiet(const ResolvedDevice&, const Bytes&, const std::string&,
                                                                const Bytes&, const std::string&, const OptionalText&) {
    return unsupported();
}

bool DeviceController::requestKaldorEndpoints(const std::string&, const std::vector<kaldor::KaldorEndpoint>&,
                                              kaldor::EndpointDemandPriority) {
    // Demands are registered with the full gateway manager; without it no device has a gateway path, so
    // nothing is registered.
    return false;
}

void DeviceController::releaseKaldorEndpoints(const std::string&, const std::vector<kaldor::KaldorEndpoint>&,
                                              kaldor::EndpointDemandPriority) {}

// --- observer

void DeviceController::onStarted(const Command&) {}
void DeviceController::onCompleted(const Command&, const CommandCheckResult&) {}

void DeviceController::onRequestCompleted(const RequestCompletionResult& result) {
    // Firmware-update sessions, upload requests and quiet requests come with the gateway uploads.
    std::optional<PendingIpChange> change;
    {
        const std::lock_guard lock(pendingIpChangesMutex_);
        if (auto it = pendingIpChanges_.find(result.requestId); it != pendingIpChanges_.end()) {
            change = std::move(it->second);
            pendingIpChanges_.erase(it);
        }
    }
    if (!change || change->newIp.empty()) return;
    if (result.status == RequestCompletionResult::Failed) {
        NXLOG_WARNING().requestId(result.requestId).message("Clearing pending IP change follow-up: request failed");
        return;
    }
    NXLOG_INFO()
        .requestId(result.requestId)
        .kv("status", uint32_t(result.status))
        .kv("awaitingIp", change->newIp)
        .message("IP change request completed, deferring follow-up until rediscovery confirms new IP");
    trackPendingNetworkChangeConfirmation(*change);
}

// --- installed callbacks

void DeviceController::onArtNetIpChanged(const std::string& deviceId) {
    if (hasPendingNetworkChange(deviceId)) {
        NXLOG_INFO().deviceId(deviceId).message("Skipping device deletion: network change confirmation in progress");
        return;
    }
    queueDeviceDeletionOnIpChange(deviceId);
}

void DeviceController::onDeviceIpMoved(const std::string& deviceId, const std::string& oldIp, const std::string& newIp,
                                       const char* how) {
    NXLogging::logPlain(LogLevel::info, "Device " + deviceId + " IP changed from " + oldIp + " to " + newIp +
                                            " (detected via " + how + ")");
    // Runs inside the controller tick (LLRP bridge): the tick lock is already held.
    const TickLock lock = networkManagers_.lockTickExecution();
    preserveKaldorDeviceOnIpChange(deviceId, newIp, std::nullopt, std::nullopt);
    readdKaldorDeviceAtNewIp(newIp);
}

void DeviceController::onKaldorIpChanged(const std::string& deviceId, const std::string&, const std::string& newIp) {
    if (hasPendingNetworkChange(deviceId)) {
        NXLOG_INFO()
            .deviceId(deviceId)
            .message("Skipping immediate IP migration: network change confirmation in progress, will resolve via polling");
        return;
    }
    const TickLock lock = networkManagers_.lockTickExecution();
    preserveKaldorDeviceOnIpChange(deviceId, newIp, std::nullopt, std::nullopt);
    readdKaldorDeviceAtNewIp(newIp);
}

bool DeviceController::onKaldorIpConfigHttpFailure(const std::string& deviceId, const KaldorIpConfigUpdate& update,
                                                   kaldor::HttpResult httpResult) {
    // Delivered inside the controller tick: resolve with the lock held and without the network controller,
    // whose lock comes before the tick lock.
    const ResolvedDevice device = resolve(deviceId, false);
    if (!device.unifiedDevice || (!hasLlrpRecord(device) && !device.artNetTodReachable)) return false;
    NXLOG_WARNING()
        .deviceId(deviceId)
        .kv("httpResult", int(httpResult))
        .message("Retrying Kaldor IP config via generic transport after KALDOR HTTP failure");
    const CommandResult outcome = routeKaldorIpConfigViaGenericTransport(device, update);
    if (update.isDhcpIsSet() && update.isIsDhcp() && outcome) {
        trackPendingDhcpChange(device);
    } else {
        std::string oldIp;
        {
            const TickLock lock = networkManagers_.lockTickExecution();
            if (const UnifiedDevice* unified = findDevice(deviceId)) oldIp = unified->getId().getIp().toString();
        }
        trackPendingKaldorIpChange(deviceId, oldIp, update, outcome);
    }
    return outcome.has_value();
}

void DeviceController::onKaldorDeviceReset(const std::string& deviceId) {
    NXLOG_INFO().deviceId(deviceId).message("Device reset/firmware updated, keeping registry entry until it responds again");
}

void DeviceController::onPresetConnectionLost(const std::string& deviceId, const std::string& oldIp) {
    NXLOG_INFO()
        .deviceId(deviceId)
        .deviceIp(oldIp)
        .message("Preset load caused connection loss, tracking pending IP change via rediscovery");
    const std::lock_guard lock(pendingNetworkChangesMutex_);
    pendingNetworkChanges_[deviceId] = PendingNetworkChange{deviceId, oldIp, {}, {}, true, true, clock_()};
}

// --- follow-up of address changes

bool DeviceController::hasPendingNetworkChange(const std::string& deviceId) const {
    const std::lock_guard lock(pendingNetworkChangesMutex_);
    return pendingNetworkChanges_.contains(deviceId);
}

void DeviceController::queueDeviceDeletionOnIpChange(const std::string& deviceId) {
    const std::lock_guard lock(ipChangeDeletionQueueMutex_);
    ipChangeDeletionQueue_.push_back(deviceId);
}

void DeviceController::processQueuedIpChangeDeletions() {
    std::list<std::string> queue;
    {
        const std::lock_guard lock(ipChangeDeletionQueueMutex_);
        queue.swap(ipChangeDeletionQueue_);
    }
    for (const std::string& deviceId : queue) deleteDeviceOnIpChange(deviceId);
}

void DeviceController::deleteDeviceOnIpChange(const std::string& deviceId) {
    networkController_.invalidateCachedDeviceData(deviceId, DeviceCacheInvalidation::IncludePorts);
    if (!StringFunctions::stringToUUID(deviceId)) return;
    {
        const TickLock lock = networkManagers_.lockTickExecution();
        UnifiedDeviceManager* manager = networkManagers_.unifiedDeviceManager();
        if (UnifiedDevice* device = findDevice(deviceId); device && manager) {
            for (UnifiedDevice* child : UnifiedDeviceUtils::getChildrenVec(*device)) {
                if (!child) continue;
                NXLOG_INFO()
                    .deviceId(deviceId)
                    .kv("childId", child->getIdAsString())
                    .message("Removing RDM child device during IP change");
                manager->deleteDevice(device, child);
            }
            // The gateway manager's entry at the old address goes with the full gateway manager.
            if (device->supportsProtocol(UnifiedDevice::KALDOR)) device->removeDeviceInfo(UnifiedDevice::KALDOR);
            manager->deleteDevice(nullptr, device);
        }
    }
    networkController_.removeDevice(deviceId);
    NXLOG_INFO().deviceId(deviceId).message("Deleted device after IP change (will be rediscovered)");
}

void DeviceController::trackPendingIpChange(const std::string& deviceId, const std::string& oldIp,
                                            const std::string& newIp, const std::string& newSubnetMask,
                                            bool isKaldorGateway, bool isDhcp, const CommandResult& result) {
    if (!result) return;
    const std::string requestId = commandResultRequestId(*result);
    const std::lock_guard lock(pendingIpChangesMutex_);
    pendingIpChanges_[requestId] = PendingIpChange{deviceId, oldIp, newIp, newSubnetMask, isKaldorGateway, isDhcp};
}

void DeviceController::trackPendingKaldorIpChange(const std::string& deviceId, const std::string& oldIp,
                                                  const KaldorIpConfigUpdate& update, const CommandResult& result) {
    if (!update.ipAddressIsSet()) return;
    trackPendingIpChange(deviceId, oldIp, update.getIpAddress(), update.subnetMaskIsSet() ? update.getSubnetMask() : "",
                         true, update.isDhcpIsSet() && update.isIsDhcp(), result);
}

void DeviceController::trackPendingDhcpChange(const ResolvedDevice& device) {
    std::string id;
    std::string oldIp;
    bool gateway = false;
    {
        const TickLock lock = networkManagers_.lockTickExecution();
        const UnifiedDevice* unified = findDevice(device.deviceId);
        if (!unified) return;
        id = unified->getIdAsString();
        oldIp = unified->getId().getIp().toString();
        gateway = unified->supportsProtocol(UnifiedDevice::KALDOR);
    }
    trackPendingDhcpChange(id, oldIp, gateway);
}

void DeviceController::trackPendingDhcpChange(const std::string& deviceId, const std::string& oldIp,
                                              bool isKaldorGateway) {
    if (isKaldorGateway) {
        const TickLock lock = networkManagers_.lockTickExecution();
        if (UnifiedDevice* device = findDevice(deviceId)) {
            if (auto* record = dynamic_cast<kaldor::KaldorDeviceInfo*>(device->getDeviceInfo(UnifiedDevice::KALDOR))) {
                if (record->ipConfig)
                    record->ipConfig->isDhcp = true;
                else
                    record->ipConfig = kaldor::IpConfig{oldIp, "", "", true};
            }
        }
    }
    const std::lock_guard lock(pendingNetworkChangesMutex_);
    pendingNetworkChanges_[deviceId] = PendingNetworkChange{deviceId, oldIp, {}, {}, isKaldorGateway, true, clock_()};
    NXLOG_INFO().deviceId(deviceId).kv("oldIp", oldIp).message("Tracking pending DHCP change");
}

void DeviceController::trackPendingNetworkChangeConfirmation(const PendingIpChange& change) {
    if (change.newIp.empty()) return;
    {
        const std::lock_guard lock(pendingNetworkChangesMutex_);
        pendingNetworkChanges_[change.deviceId] =
            PendingNetworkChange{change.deviceId, change.oldIp,          change.newIp, change.newSubnetMask,
                                 change.isKaldorGateway, change.isDhcp, clock_()};
    }
    NXLOG_INFO()
        .deviceId(change.deviceId)
        .kv("newIp", change.newIp)
        .message("Tracking pending static IP change, awaiting rediscovery");
}

void DeviceController::processPendingNetworkChanges() {
    {
        const std::lock_guard lock(pendingNetworkChangesMutex_);
        if (pendingNetworkChanges_.empty()) return;
    }
    struct Resolved {
        PendingNetworkChange change;
        std::string currentIp;
    };
    std::vector<Resolved> resolved;
    // The model is read and changed under the tick lock, taken before the controller's own mutex.
    const TickLock tickLock = networkManagers_.lockTickExecution();
    {
        const std::lock_guard lock(pendingNetworkChangesMutex_);
        const TimePoint now = clock_();
        for (auto it = pendingNetworkChanges_.begin(); it != pendingNetworkChanges_.end();) {
            const PendingNetworkChange& change = it->second;
            bool remove = false;
            if (now - change.startedAt > kNetworkChangeWindow) {
                NXLOG_WARNING()
                    .deviceId(it->first)
                    .kv("type", change.isDhcp ? "DHCP" : "static IP")
                    .message("Pending network change timed out");
                remove = true;
            } else if (!StringFunctions::stringToUUID(it->first)) {
                remove = true;
            } else if (const UnifiedDevice* device = findDevice(it->first)) {
                const std::string current = device->getId().getIp().toString();
                if (!current.empty() && current != "0.0.0.0") {
                    const bool done = change.isDhcp ? current != change.oldIp : current == change.expectedIp;
                    if (done) {
                        resolved.push_back({change, current});
                        remove = true;
                    }
                }
            }
            it = remove ? pendingNetworkChanges_.erase(it) : std::next(it);
        }
    }
    for (const Resolved& entry : resolved) {
        const PendingNetworkChange& change = entry.change;
        NXLOG_INFO()
            .deviceId(change.deviceId)
            .kv("type", change.isDhcp ? "DHCP" : "static")
            .kv("oldIp", change.oldIp)
            .kv("newIp", entry.currentIp)
            .message("IP change resolved");
        if (change.isKaldorGateway && !change.oldIp.empty()) {
            // Registering the move with the gateway manager comes with the full gateway manager.
            std::optional<std::string> mask;
            if (!change.isDhcp) mask = change.expectedSubnetMask;
            preserveKaldorDeviceOnIpChange(change.deviceId, entry.currentIp, change.isDhcp, mask);
            readdKaldorDeviceAtNewIp(entry.currentIp);
        } else {
            preserveDeviceOnIpChange(change.deviceId, entry.currentIp);
        }
    }
}

void DeviceController::preserveDeviceOnIpChange(const std::string& deviceId, const std::string& newIp) {
    UnifiedDevice* device = findDevice(deviceId);
    UnifiedDeviceManager* manager = networkManagers_.unifiedDeviceManager();
    if (!device || !manager) return;
    // Unparsable text counts as 0.0.0.0 (strToIp would throw on it).
    const IPv4 target = IPv4::tryParse(newIp).value_or(IPv4{});
    if (target == IPv4{}) {
        NXLOG_WARNING().deviceId(deviceId).kv("newIp", newIp).message("IP change ignored: invalid target IP");
        return;
    }
    const IPv4 old = device->getId().getIp();
    if (old == target) return;
    device->setIpId(target);
    manager->updateDeviceIpIndex(device, old, target);
    NXLOG_INFO()
        .deviceId(deviceId)
        .kv("oldIp", old.toString())
        .kv("newIp", newIp)
        .message("Preserved device during IP change");
}

void DeviceController::preserveKaldorDeviceOnIpChange(const std::string& deviceId, const std::string& newIp,
                                                      std::optional<bool> dhcp, std::optional<std::string> mask) {
    UnifiedDevice* device = findDevice(deviceId);
    if (!device) return;
    if (auto* record = dynamic_cast<kaldor::KaldorDeviceInfo*>(device->getDeviceInfo(UnifiedDevice::KALDOR))) {
        record->state = 0;
        if (record->ipConfig) {
            record->ipConfig->ipAddress = newIp;
            if (dhcp) record->ipConfig->isDhcp = *dhcp;
            if (mask && !mask->empty()) record->ipConfig->subnetMask = *mask;
        } else if (dhcp || mask) {
            record->ipConfig = kaldor::IpConfig{newIp, mask.value_or(""), "", dhcp.value_or(false)};
        }
    }
    // Moving the gateway manager's entry to the new address comes with the full gateway manager.
    preserveDeviceOnIpChange(deviceId, newIp);
}

void DeviceController::readdKaldorDeviceAtNewIp(const std::string& newIp) {
    if (newIp.empty() || !networkManagers_.isKaldorEnabled()) return;
    kaldor::IKaldorManager* manager = networkManagers_.kaldorManager();
    if (!manager) return;
    if (manager->hasDevice(newIp)) {
        manager->clearAllPollTimes(newIp);
        manager->suppressPolling(newIp, kGatewayPollSuppression);
        NXLOG_INFO().deviceIp(newIp).message("Forcing fresh Kaldor poll after IP change");
        return;
    }
    if (!manager->addDevice(newIp, 80, "")) return;
    manager->clearAllPollTimes(newIp);
    manager->suppressPolling(newIp, kGatewayPollSuppression);
    NXLOG_INFO().deviceIp(newIp).message("Pre-registered Kaldor device at new IP");
}

CommandResult DeviceController::routeKaldorIpConfigViaGenericTransport(const ResolvedDevice& device,
                                                                       const KaldorIpConfigUpdate& update) {
    if (!hasLlrpRecord(device) && !device.artNetTodReachable) return unsupported();
    const TickLock lock = networkManagers_.lockTickExecution();
    const ResolvedDevice fresh = refreshed(device);
    if (!fresh.unifiedDevice) return unsupported();
    if (update.isDhcpIsSet() && update.isIsDhcp()) return rdmRunner_.enableDhcp(fresh, std::nullopt, std::nullopt, {});
    if (update.ipAddressIsSet() && update.subnetMaskIsSet()) {
        // Texts from the request: unparsable ones are refused like any other bad setting.
        const IPv4 ip = IPv4::tryParse(update.getIpAddress()).value_or(IPv4{});
        const IPv4 mask = IPv4::tryParse(update.getSubnetMask()).value_or(IPv4{});
        if (auto refused = refuseBadIpSettings(device, ip, mask, std::nullopt); !refused) return refused;
        return rdmRunner_.setIpAndSubnet(fresh, ip, mask, std::nullopt, false, std::nullopt, {});
    }
    NXLOG_WARNING().deviceId(device.deviceId).message("Cannot fall back Kaldor IP config: static IP or subnet mask is missing");
    return invalidParameter();
}

CommandResult DeviceController::routeKaldorIpConfigViaLlrpTransport(const ResolvedDevice& device,
                                                                    const KaldorIpConfigUpdate& update) {
    if (update.isDhcpIsSet() && update.isIsDhcp()) return enableDhcpLlrp(device);
    if (update.ipAddressIsSet() && update.subnetMaskIsSet())
        return setIpAndSubnetLlrp(device, IPv4::tryParse(update.getIpAddress()).value_or(IPv4{}),
                                  IPv4::tryParse(update.getSubnetMask()).value_or(IPv4{}));
    NXLOG_WARNING().deviceId(device.deviceId).message("Cannot route Kaldor IP config via LLRP: static IP or subnet mask is missing");
    return invalidParameter();
}

// --- transport chains

CommandResult DeviceController::refuseBadIpSettings(const ResolvedDevice& device, const IPv4& ip, const IPv4& mask,
                                                    const std::optional<IPv4>& gateway) const {
    auto checked = validateIpSettings(ip, mask, gateway);
    if (checked) return CommandSuccess{RequestId{}};
    NXLOG_WARNING()
        .deviceId(device.deviceId)
        .kv("ip", ip.toString())
        .kv("mask", mask.toString())
        .kv("gateway", gateway ? gateway->toString() : std::string())
        .kv("reason", checked.error().reason)
        .message("Refused IP settings");
    return invalidParameter();
}

std::vector<DeviceController::IpConfigPath> DeviceController::buildIpConfigCandidates(const ResolvedDevice& device,
                                                                                      IpTransportScope scope,
                                                                                      bool gatewayRequested) const {
    const bool llrp = hasLlrpRecord(device);
    const bool tod = device.artNetTodReachable;
    std::vector<IpConfigPath> paths;
    const auto add = [&paths](IpConfigPath path) {
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
    };
    const auto rdmPaths = [&](bool llrpAllowed, bool artRdmAllowed) {
        for (RdmTransport transport : device.transports) {
            if (transport == RdmTransport::Llrp && llrpAllowed && llrp) add(IpConfigPath::RDM_LLRP);
            if (transport == RdmTransport::ArtNet && artRdmAllowed && tod) add(IpConfigPath::RDM_ART_RDM);
        }
        if (llrpAllowed && llrp) add(IpConfigPath::RDM_LLRP);
        if (artRdmAllowed && tod) add(IpConfigPath::RDM_ART_RDM);
    };
    const auto ipProg = [&] {
        if (device.artNetDevice) add(IpConfigPath::ARTNET_IPPROG);
    };
    switch (scope) {
        case IpTransportScope::Any:
            if (gatewayRequested || device.transports.empty()) {
                ipProg();
                rdmPaths(true, true);
            } else if (tod || llrp) {
                rdmPaths(true, true);
                ipProg();
            } else {
                ipProg();
                rdmPaths(true, true);
            }
            break;
        case IpTransportScope::ArtNet:
            ipProg();
            if (tod) add(IpConfigPath::RDM_ART_RDM);
            break;
        case IpTransportScope::Llrp:
            if (llrp) add(IpConfigPath::RDM_LLRP);
            break;
    }
    return paths;
}

CommandResult DeviceController::submitIpConfigChain(const ResolvedDevice& device, IpTransportScope scope, const IPv4& ip,
                                                    const IPv4& mask, const std::optional<IPv4>& gateway) {
    const bool gatewayRequested = gateway.has_value();
    const std::vector<IpConfigPath> paths = buildIpConfigCandidates(device, scope, gatewayRequested);
    if (paths.empty()) {
        NXLOG_WARNING().deviceId(device.deviceId).message("Device does not support setting network settings");
        return unsupported();
    }
    const RequestId requestId = StringFunctions::generateRandomId();
    const TickLock lock = networkManagers_.lockTickExecution();
    const UnifiedDevice* unified = findDevice(device.deviceId);
    if (!unified) return unsupported();
    const std::string deviceId = unified->getIdAsString();
    const std::string oldIp = unified->getId().getIp().toString();
    const std::string newIp = ip.toString();
    const std::string newMask = mask.toString();
    const bool gatewayFlag = unified->supportsProtocol(UnifiedDevice::KALDOR);

    std::vector<TransportAttempt> attempts;
    for (IpConfigPath path : paths) {
        TransportAttempt attempt;
        attempt.name = ipConfigPathName(path);
        attempt.submit = [this, device, path, ip, mask, gateway, gatewayRequested](const RequestId& request,
                                                                                   Completion completion) {
            const TickLock attemptLock = networkManagers_.lockTickExecution();
            const ResolvedDevice fresh = refreshed(device);
            if (!fresh.unifiedDevice) return unsupported();  // gone: the chain moves on and ends
            switch (path) {
                case IpConfigPath::ARTNET_IPPROG:
                    return artNetRunner_.setIpAndSubnet(fresh, ip, mask, gateway, request, std::move(completion));
                case IpConfigPath::RDM_ART_RDM:
                    return rdmRunner_.setIpAndSubnet(fresh, ip, mask, RdmTransport::ArtNet, gatewayRequested, request,
                                                     std::move(completion));
                case IpConfigPath::RDM_LLRP:
                    return rdmRunner_.setIpAndSubnet(fresh, ip, mask, RdmTransport::Llrp, gatewayRequested, request,
                                                     std::move(completion));
            }
            return unsupported();
        };
        attempts.push_back(std::move(attempt));
    }
    TransportChainOptions options;
    options.label = "IP config";
    options.onAttemptCompleted = [this, deviceId, oldIp, newIp, newMask, gatewayFlag, requestId](
                                     const std::string& transport, const CommandCheckResult& result) {
        // An Art-Net IP programming change is followed through the Art-Net runner's IP-change callback.
        if (succeeded(result) && transport != ipConfigPathName(IpConfigPath::ARTNET_IPPROG))
            trackPendingIpChange(deviceId, oldIp, newIp, newMask, gatewayFlag, false, CommandSuccess{requestId});
    };
    return runTransportFallbackChain(commandCoordinator_, deviceId, requestId, std::move(attempts), std::move(options));
}

CommandResult DeviceController::submitDhcpChain(const ResolvedDevice& device, IpTransportScope scope) {
    const std::vector<IpConfigPath> paths = buildIpConfigCandidates(device, scope, false);
    if (paths.empty()) {
        NXLOG_WARNING().deviceId(device.deviceId).message("Device does not support enabling DHCP");
        return unsupported();
    }
    const RequestId requestId = StringFunctions::generateRandomId();
    const TickLock lock = networkManagers_.lockTickExecution();
    const UnifiedDevice* unified = findDevice(device.deviceId);
    if (!unified) return unsupported();
    const std::string deviceId = unified->getIdAsString();
    const std::string oldIp = unified->getId().getIp().toString();
    const bool gatewayFlag = unified->supportsProtocol(UnifiedDevice::KALDOR);

    std::vector<TransportAttempt> attempts;
    for (IpConfigPath path : paths) {
        TransportAttempt attempt;
        attempt.name = ipConfigPathName(path);
        attempt.submit = [this, device, path](const RequestId& request, Completion completion) {
            const TickLock attemptLock = networkManagers_.lockTickExecution();
            const ResolvedDevice fresh = refreshed(device);
            if (!fresh.unifiedDevice) return unsupported();  // gone: the chain moves on and ends
            switch (path) {
                case IpConfigPath::ARTNET_IPPROG:
                    return artNetRunner_.enableDhcp(fresh, request, std::move(completion));
                case IpConfigPath::RDM_ART_RDM:
                    return rdmRunner_.enableDhcp(fresh, RdmTransport::ArtNet, request, std::move(completion));
                case IpConfigPath::RDM_LLRP:
                    return rdmRunner_.enableDhcp(fresh, RdmTransport::Llrp, request, std::move(completion));
            }
            return unsupported();
        };
        attempts.push_back(std::move(attempt));
    }
    TransportChainOptions options;
    options.label = "DHCP config";
    options.onAttemptCompleted = [this, deviceId, oldIp, gatewayFlag](const std::string&, const CommandCheckResult& result) {
        if (succeeded(result)) trackPendingDhcpChange(deviceId, oldIp, gatewayFlag);
    };
    return runTransportFallbackChain(commandCoordinator_, deviceId, requestId, std::move(attempts), std::move(options));
}

CommandResult DeviceController::setIpAndSubnet(const ResolvedDevice& device, const IPv4& ip, const IPv4& mask,
                                               const std::optional<IPv4>& gateway) {
    if (!device.unifiedDevice) return unsupported();
    // Refused before any path is chosen: a fall-back must never carry settings another path refused.
    if (auto refused = refuseBadIpSettings(device, ip, mask, gateway); !refused) return refused;
    {
        const TickLock lock = networkManagers_.lockTickExecution();
        auto target = signetTarget(device);
        if (target && ipv4ConfigKnown(target->record) && supportsTid(target->record, kTidIpv4Mode) &&
            supportsTid(target->record, kTidIpv4Address) && supportsTid(target->record, kTidIpv4Netmask) &&
            supportsTid(target->record, kTidIpv4Gateway)) {
            const IPv4 gatewayValue = gateway ? *gateway : target->record.network->ipv4Gateway;
            TlvList tlvs{{kTidIpv4Mode, {0}},
                         {kTidIpv4Address, be32(ip)},
                         {kTidIpv4Netmask, be32(mask)},
                         {kTidIpv4Gateway, be32(gatewayValue)}};
            return submitSignetSet(device, 0, std::move(tlvs), DevicePropertyType::IpConfig,
                                   nlohmann::json{{"ip", target->deviceIp.toString()}},
                                   nlohmann::json{{"ip", ip.toString()}, {"subnetMask", mask.toString()}}, std::nullopt, {});
        }
    }
    return submitIpConfigChain(device, IpTransportScope::Any, ip, mask, gateway);
}

CommandResult DeviceController::enableDhcp(const ResolvedDevice& device) {
    if (!device.unifiedDevice) return unsupported();
    {
        const TickLock lock = networkManagers_.lockTickExecution();
        auto target = signetTarget(device);
        if (target && ipv4ConfigKnown(target->record) && supportsTid(target->record, kTidIpv4Mode)) {
            const bool dhcpNow = target->record.network->ipv4Mode != 0;
            return submitSignetSet(device, 0, TlvList{{kTidIpv4Mode, {1}}}, DevicePropertyType::IpConfig,
                                   nlohmann::json{{"ipMode", dhcpNow ? "dhcp" : "static"}},
                                   nlohmann::json{{"ipMode", "dhcp"}}, std::nullopt, {});
        }
    }
    return submitDhcpChain(device, IpTransportScope::Any);
}

CommandResult DeviceController::setIpAndSubnetArtNet(const ResolvedDevice& device, const IPv4& ip, const IPv4& mask,
                                                     const std::optional<IPv4>& gateway) {
    if (!device.unifiedDevice || !device.artNetDevice) {
        NXLOG_WARNING().deviceId(device.deviceId).message("Device does not support Art-Net IP configuration");
        return unsupported();
    }
    if (auto refused = refuseBadIpSettings(device, ip, mask, gateway); !refused) return refused;
    return submitIpConfigChain(device, IpTransportScope::ArtNet, ip, mask, gateway);
}

CommandResult DeviceController::enableDhcpArtNet(const ResolvedDevice& device) {
    if (!device.unifiedDevice || !device.artNetDevice) {
        NXLOG_WARNING().deviceId(device.deviceId).message("Device does not support Art-Net DHCP configuration");
        return unsupported();
    }
    return submitDhcpChain(device, IpTransportScope::ArtNet);
}

CommandResult DeviceController::setIpAndSubnetLlrp(const ResolvedDevice& device, const IPv4& ip, const IPv4& mask) {
    if (!device.unifiedDevice || !hasLlrpRecord(device)) {
        NXLOG_WARNING().deviceId(device.deviceId).message("Device does not support LLRP IP configuration");
        return unsupported();
    }
    if (auto refused = refuseBadIpSettings(device, ip, mask, std::nullopt); !refused) return refused;
    return submitIpConfigChain(device, IpTransportScope::Llrp, ip, mask, std::nullopt);
}

CommandResult DeviceController::enableDhcpLlrp(const ResolvedDevice& device) {
    if (!device.unifiedDevice || !hasLlrpRecord(device)) {
        NXLOG_WARNING().deviceId(device.deviceId).message("Device does not support LLRP DHCP configuration");
        return unsupported();
    }
    return submitDhcpChain(device, IpTransportScope::Llrp);
}

// --- identify

std::vector<DeviceController::IdentifyCandidate> DeviceController::buildIdentifyCandidates(
    const ResolvedDevice& device) const {
    const bool rdm = hasRdmRecord(device);
    const bool llrp = hasLlrpRecord(device);
    bool gatewayRecord = false;
    bool signet = false;
    {
        const TickLock lock = networkManagers_.lockTickExecution();
        if (const UnifiedDevice* unified = findDevice(device.deviceId))
            gatewayRecord = unified->supportsProtocol(UnifiedDevice::KALDOR);
        if (auto target = signetTarget(device))
            signet = supportsTid(target->record, target->record.endpoint != 0 ? signet::TID_EP_IDENTIFY : kTidRootIdentify);
    }
    bool fixture = false;
    if (device.uiDevice)
        fixture = device.uiDevice->getNodeType().getValue() ==
                  org::openapitools::server::model::NodeType::eNodeType::FIXTURE;
    const bool rdmFirst = rdm && (fixture || !gatewayRecord);

    std::vector<IdentifyCandidate> candidates;
    const auto add = [&candidates](IdentifyCandidate candidate) {
        if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end())
            candidates.push_back(candidate);
    };
    const auto rdmCandidates = [&] {
        for (RdmTransport transport : device.transports) {
            if (transport == RdmTransport::ArtNet) add(IdentifyCandidate::RDM_ART_RDM);
            if (transport == RdmTransport::Llrp) add(IdentifyCandidate::RDM_LLRP);
        }
        if (llrp) add(IdentifyCandidate::RDM_LLRP);
        if (device.artNetTodReachable) add(IdentifyCandidate::RDM_ART_RDM);
    };
    if (signet) add(IdentifyCandidate::SIGNET);
    if (rdmFirst) {
        rdmCandidates();
        if (device.kaldorDevice) add(IdentifyCandidate::KALDOR_HTTP);
        if (device.artNetDevice) add(IdentifyCandidate::ARTNET);
    } else {
        if (device.kaldorDevice) add(IdentifyCandidate::KALDOR_HTTP);
        if (device.artNetDevice) add(IdentifyCandidate::ARTNET);
        rdmCandidates();
    }
    return candidates;
}

void DeviceController::storeIdentifyPreference(const std::string& deviceId, const std::string& transport) {
    const std::lock_guard lock(identifyPreferenceMutex_);
    auto it = identifyTransportPreference_.find(deviceId);
    if (it != identifyTransportPreference_.end())
        it->second = transport;
    else if (identifyTransportPreference_.size() < kMaxIdentifyPreferences)
        identifyTransportPreference_.emplace(deviceId, transport);
}

CommandResult DeviceController::identify(const ResolvedDevice& device, uint8_t value, const OptionalText& requestId) {
    if (!device.unifiedDevice) return unsupported();
    std::vector<IdentifyCandidate> candidates = buildIdentifyCandidates(device);
    // An empty id would make the coordinator give each attempt its own, splitting the request group.
    const RequestId request = requestId && !requestId->empty() ? *requestId : StringFunctions::generateRandomId();
    {
        const std::lock_guard lock(identifyPreferenceMutex_);
        auto it = identifyTransportPreference_.find(device.deviceId);
        if (it != identifyTransportPreference_.end() && !candidates.empty()) {
            auto found = std::find_if(candidates.begin(), candidates.end(), [&](IdentifyCandidate candidate) {
                return it->second == identifyCandidateName(candidate);
            });
            if (found != candidates.end() && found != candidates.begin())
                std::rotate(candidates.begin(), found, found + 1);
        }
    }
    if (NXLogging::isEnabled(LogLevel::info)) {
        std::string names;
        for (size_t i = 0; i < candidates.size(); ++i) {
            if (i) names += ", ";
            names += identifyCandidateName(candidates[i]);
        }
        NXLogging::logPlain(LogLevel::info,
                            "Identify routing for device " + device.deviceId + ": requestedState=" +
                                std::to_string(value) + " kaldor=" + (device.kaldorDevice ? "1" : "0") +
                                " artNet=" + (device.artNetDevice ? "1" : "0") + " rdm=" +
                                (hasRdmRecord(device) ? "1" : "0") + " llrp=" + (hasLlrpRecord(device) ? "1" : "0") +
                                " rdmTransportOrder=[" + transportList(device.transports) + "] candidates=[" + names +
                                "]");
    }

    std::vector<TransportAttempt> attempts;
    for (IdentifyCandidate candidate : candidates) {
        TransportAttempt attempt;
        attempt.name = identifyCandidateName(candidate);
        attempt.submit = [this, device, candidate, value](const RequestId& requestId, Completion completion) -> CommandResult {
            const TickLock attemptLock = networkManagers_.lockTickExecution();
            const ResolvedDevice fresh = refreshed(device);
            if (!fresh.unifiedDevice) return unsupported();  // gone: the chain moves on and ends
            switch (candidate) {
                case IdentifyCandidate::SIGNET: {
                    if (value > 2) return unsupported();
                    const auto target = signetTarget(device);
                    if (!target) return unsupported();
                    const bool endpoint = target->record.endpoint != 0;
                    const std::optional<uint8_t> last =
                        endpoint ? target->record.endpointIdentifyMode : target->record.rootIdentify;
                    TlvList tlvs{{endpoint ? signet::TID_EP_IDENTIFY : kTidRootIdentify, {value}}};
                    const std::string deviceId = device.deviceId;
                    return submitSignetSet(
                        device, target->record.endpoint, std::move(tlvs), DevicePropertyType::Identify,
                        last ? nlohmann::json(*last) : nlohmann::json(nullptr), nlohmann::json(value), requestId,
                        [this, deviceId, value, completion = std::move(completion)](const CommandCheckResult& result) {
                            if (result.status == CommandCheckStatus::Success)
                                reflectIdentifyByDeviceId(&networkManagers_, deviceId, value);
                            if (completion) completion(result);
                        });
                }
                case IdentifyCandidate::KALDOR_HTTP:
                    if (!kaldorRunner_) return unsupported();
                    return kaldorRunner_->identify(device, value, requestId, std::move(completion));
                case IdentifyCandidate::RDM_LLRP:
                    return rdmRunner_.identify(fresh, value, requestId, std::move(completion), RdmTransport::Llrp);
                case IdentifyCandidate::ARTNET:
                    return artNetRunner_.identify(fresh, value, requestId, std::move(completion));
                case IdentifyCandidate::RDM_ART_RDM:
                    return rdmRunner_.identify(fresh, value, requestId, std::move(completion), RdmTransport::ArtNet);
            }
            return unsupported();
        };
        attempts.push_back(std::move(attempt));
    }
    TransportChainOptions options;
    options.label = "Identify";
    options.shouldRetry = [](const CommandCheckResult& result) {
        return result.status == CommandCheckStatus::PartialSuccess || result.status == CommandCheckStatus::Failure ||
               result.status == CommandCheckStatus::Timeout;
    };
    const std::string deviceId = device.deviceId;
    options.onAttemptCompleted = [this, deviceId](const std::string& transport, const CommandCheckResult& result) {
        if (result.status == CommandCheckStatus::Success) storeIdentifyPreference(deviceId, transport);
    };
    const TickLock lock = networkManagers_.lockTickExecution();
    return runTransportFallbackChain(commandCoordinator_, deviceId, request, std::move(attempts), std::move(options));
}

// --- inspection

std::vector<DeviceController::PendingNetworkChange> DeviceController::pendingNetworkChanges() const {
    const std::lock_guard lock(pendingNetworkChangesMutex_);
    std::vector<PendingNetworkChange> changes;
    for (const auto& [id, change] : pendingNetworkChanges_) changes.push_back(change);
    return changes;
}

size_t DeviceController::pendingIpChangeCount() const {
    const std::lock_guard lock(pendingIpChangesMutex_);
    return pendingIpChanges_.size();
}

std::optional<std::string> DeviceController::identifyPreference(const std::string& deviceId) const {
    const std::lock_guard lock(identifyPreferenceMutex_);
    auto it = identifyTransportPreference_.find(deviceId);
    if (it == identifyTransportPreference_.end()) return std::nullopt;
    return it->second;
}

size_t DeviceController::identifyPreferenceCount() const {
    const std::lock_guard lock(identifyPreferenceMutex_);
    return identifyTransportPreference_.size();
}
