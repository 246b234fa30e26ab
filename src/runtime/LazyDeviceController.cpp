#include "runtime/LazyDeviceController.h"

#include "commands/PropertyUpdateState.h"
#include "runtime/KorvSetRuntimeHost.h"

namespace {

RuntimeHandle controllerHandle(const KorvSetRuntimeHost& host, bool required) {
    RuntimeHandle handle(host.runtime(), required);
    if (handle && !handle->deviceController) {
        if (required) throw KorvSetRuntimeUnavailableError();
        return RuntimeHandle();
    }
    return handle;
}

}  // namespace

LazyDeviceController::LazyDeviceController(KorvSetRuntimeHost& host) : host_(host) {}

void LazyDeviceController::tick() {
    RuntimeHandle handle = controllerHandle(host_, false);
    if (handle) handle->deviceController->tick();
}

bool LazyDeviceController::hasTickWork() {
    RuntimeHandle handle = controllerHandle(host_, false);
    return handle && handle->deviceController->hasTickWork();
}

void LazyDeviceController::setFirmwareUpdateSessionChangedCallback(SessionChangedCallback callback) {
    {
        const std::lock_guard lock(callbackMutex_);
        firmwareUpdateSessionChangedCallback_ = std::move(callback);
    }
    applyCallbackIfReady();
}

void LazyDeviceController::clearFirmwareUpdateSessionChangedCallback() {
    {
        const std::lock_guard lock(callbackMutex_);
        firmwareUpdateSessionChangedCallback_ = nullptr;
        appliedGeneration_ = 0;
    }
    RuntimeHandle handle = controllerHandle(host_, false);
    if (handle) handle->deviceController->clearFirmwareUpdateSessionChangedCallback();
}

void LazyDeviceController::applyCallbackIfReady() {
    RuntimeHandle handle = controllerHandle(host_, false);
    if (!handle) return;
    // Read under the handle: the bundle cannot be replaced meanwhile, so this is its generation.
    const std::uint64_t generation = host_.generation();
    SessionChangedCallback callback;
    {
        const std::lock_guard lock(callbackMutex_);
        if (generation == appliedGeneration_ || !firmwareUpdateSessionChangedCallback_) return;
        callback = firmwareUpdateSessionChangedCallback_;
        appliedGeneration_ = generation;
    }
    handle->deviceController->setFirmwareUpdateSessionChangedCallback(std::move(callback));
}

ResolvedDevice LazyDeviceController::resolveDevice(const std::string& deviceId) const {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->resolveDevice(deviceId);
}

ResolvedDevice LazyDeviceController::ensureKaldorTransport(const std::string& deviceId) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->ensureKaldorTransport(deviceId);
}

FirmwareUpdateSessionSnapshot LazyDeviceController::getFirmwareUpdateSessionSnapshot(const std::string& deviceId) const {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->getFirmwareUpdateSessionSnapshot(deviceId);
}

QuietFirmwareUpdateSessionSnapshot LazyDeviceController::getQuietFirmwareUpdateSessionSnapshot() const {
    RuntimeHandle handle = controllerHandle(host_, false);
    if (!handle) return QuietFirmwareUpdateSessionSnapshot{};
    return handle->deviceController->getQuietFirmwareUpdateSessionSnapshot();
}

std::vector<PropertyUpdateState> LazyDeviceController::getCompletedPropertyUpdates() const {
    RuntimeHandle handle = controllerHandle(host_, false);
    if (!handle) return {};
    return handle->deviceController->getCompletedPropertyUpdates();
}

std::vector<std::string> LazyDeviceController::getDevicesBeingWritten() const {
    RuntimeHandle handle = controllerHandle(host_, false);
    if (!handle) return {};
    return handle->deviceController->getDevicesBeingWritten();
}

bool LazyDeviceController::abortQuietFirmwareUpdateSession(const std::string& sessionId) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->abortQuietFirmwareUpdateSession(sessionId);
}

bool LazyDeviceController::isKaldorEnabled() const {
    RuntimeHandle handle = controllerHandle(host_, false);
    if (!handle) return false;
    return handle->deviceController->isKaldorEnabled();
}

bool LazyDeviceController::isUpdateQuietModeActive() const {
    RuntimeHandle handle = controllerHandle(host_, false);
    if (!handle) return false;
    return handle->deviceController->isUpdateQuietModeActive();
}

CommandResult LazyDeviceController::setArtNetLongName(const ResolvedDevice& device, const std::string& longName, const OptionalText& requestId) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->setArtNetLongName(device, longName, requestId);
}

CommandResult LazyDeviceController::setArtNetPortName(const ResolvedDevice& device, uint16_t port, const std::string& name) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->setArtNetPortName(device, port, name);
}

CommandResult LazyDeviceController::setDmxUniverse(const ResolvedDevice& device, uint16_t port, PortOwner owner, uint16_t universe) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->setDmxUniverse(device, port, owner, universe);
}

CommandResult LazyDeviceController::setPortProtocol(const ResolvedDevice& device, uint16_t port, bool useSacn) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->setPortProtocol(device, port, useSacn);
}

CommandResult LazyDeviceController::setArtNetPort(const ResolvedDevice& device, uint16_t port, PortOwner owner, std::optional<std::string> name, std::optional<uint16_t> universe, std::optional<bool> useSacn) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->setArtNetPort(device, port, owner, std::move(name), universe, useSacn);
}

CommandResult LazyDeviceController::setIpAndSubnet(const ResolvedDevice& device, const IPv4& ip, const IPv4& mask, const std::optional<IPv4>& gateway) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->setIpAndSubnet(device, ip, mask, gateway);
}

CommandResult LazyDeviceController::enableDhcp(const ResolvedDevice& device) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->enableDhcp(device);
}

CommandResult LazyDeviceController::setIpAndSubnetArtNet(const ResolvedDevice& device, const IPv4& ip, const IPv4& mask, const std::optional<IPv4>& gateway) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->setIpAndSubnetArtNet(device, ip, mask, gateway);
}

CommandResult LazyDeviceController::enableDhcpArtNet(const ResolvedDevice& device) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->enableDhcpArtNet(device);
}

CommandResult LazyDeviceController::setIpAndSubnetLlrp(const ResolvedDevice& device, const IPv4& ip, const IPv4& mask,
                                                       const std::optional<IPv4>& gateway) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->setIpAndSubnetLlrp(device, ip, mask, gateway);
}

CommandResult LazyDeviceController::enableDhcpLlrp(const ResolvedDevice& device) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->enableDhcpLlrp(device);
}

CommandResult LazyDeviceController::identify(const ResolvedDevice& device, uint8_t value, const OptionalText& requestId) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->identify(device, value, requestId);
}

CommandResult LazyDeviceController::setSignetDeviceLabel(const ResolvedDevice& device, const std::string& label, const OptionalText& requestId) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->setSignetDeviceLabel(device, label, requestId);
}

CommandResult LazyDeviceController::setRdmDeviceLabel(const ResolvedDevice& device, const std::string& label, const OptionalText& requestId) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->setRdmDeviceLabel(device, label, requestId);
}

CommandResult LazyDeviceController::setDmxStartAddress(const ResolvedDevice& device, uint16_t address) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->setDmxStartAddress(device, address);
}

CommandResult LazyDeviceController::setDmxPersonality(const ResolvedDevice& device, uint8_t personality) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->setDmxPersonality(device, personality);
}

CommandResult LazyDeviceController::rdmResetDevice(const ResolvedDevice& device, uint8_t resetType, const OptionalText& requestId) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->rdmResetDevice(device, resetType, requestId);
}

CommandResult LazyDeviceController::setKaldorSettings(const ResolvedDevice& device, const KaldorDeviceSettingsUpdate& update, const OptionalText& requestId) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->setKaldorSettings(device, update, requestId);
}

CommandResult LazyDeviceController::setKaldorDmxPorts(const ResolvedDevice& device, const std::vector<KaldorDmxPortUpdate>& ports) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->setKaldorDmxPorts(device, ports);
}

CommandResult LazyDeviceController::setKaldorDmxInputs(const ResolvedDevice& device, const std::vector<KaldorDmxInputUpdate>& inputs) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->setKaldorDmxInputs(device, inputs);
}

CommandResult LazyDeviceController::setKaldorDmxMerge(const ResolvedDevice& device, const KaldorDmxMergeUpdate& merge) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->setKaldorDmxMerge(device, merge);
}

CommandResult LazyDeviceController::setKaldorIpConfig(const ResolvedDevice& device, const KaldorIpConfigUpdate& config) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->setKaldorIpConfig(device, config);
}

CommandResult LazyDeviceController::setKaldorNetworkPorts(const ResolvedDevice& device, const std::vector<KaldorNetworkPort>& ports) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->setKaldorNetworkPorts(device, ports);
}

CommandResult LazyDeviceController::setKaldorNetworkQoS(const ResolvedDevice& device, const KaldorNetworkQoS& qos) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->setKaldorNetworkQoS(device, qos);
}

CommandResult LazyDeviceController::setKaldorNetworkVlan(const ResolvedDevice& device, const KaldorNetworkVlan& vlan) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->setKaldorNetworkVlan(device, vlan);
}

CommandResult LazyDeviceController::setKaldorNetworkIgmp(const ResolvedDevice& device, const KaldorNetworkIgmp& igmp) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->setKaldorNetworkIgmp(device, igmp);
}

CommandResult LazyDeviceController::setKaldorCueOption(const ResolvedDevice& device, const KaldorCueOption& option) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->setKaldorCueOption(device, option);
}

CommandResult LazyDeviceController::kaldorRebootDevice(const ResolvedDevice& device, const OptionalText& requestId) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->kaldorRebootDevice(device, requestId);
}

CommandResult LazyDeviceController::kaldorFactoryResetDevice(const ResolvedDevice& device, const OptionalText& requestId) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->kaldorFactoryResetDevice(device, requestId);
}

CommandResult LazyDeviceController::kaldorSaveCueSettings(const ResolvedDevice& device, const KaldorCueSettings& settings) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->kaldorSaveCueSettings(device, settings);
}

CommandResult LazyDeviceController::kaldorRunCue(const ResolvedDevice& device, const KaldorRunCue& cue) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->kaldorRunCue(device, cue);
}

CommandResult LazyDeviceController::kaldorSaveCue(const ResolvedDevice& device, const KaldorSaveCue& cue) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->kaldorSaveCue(device, cue);
}

CommandResult LazyDeviceController::kaldorLoadUserPreset(const ResolvedDevice& device, const KaldorLoadUserPreset& preset) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->kaldorLoadUserPreset(device, preset);
}

CommandResult LazyDeviceController::kaldorLoadFactoryPreset(const ResolvedDevice& device, const KaldorLoadFactoryPreset& preset) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->kaldorLoadFactoryPreset(device, preset);
}

CommandResult LazyDeviceController::kaldorSaveUserPreset(const ResolvedDevice& device, const KaldorSaveUserPreset& preset) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->kaldorSaveUserPreset(device, preset);
}

CommandResult LazyDeviceController::setKaldorRemoteInputs(const ResolvedDevice& device, const std::vector<KaldorRemoteInputUpdate>& inputs) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->setKaldorRemoteInputs(device, inputs);
}

CommandResult LazyDeviceController::setKaldorRemoteInputSettings(const ResolvedDevice& device, const KaldorRemoteInputSettingsUpdate& settings) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->setKaldorRemoteInputSettings(device, settings);
}

CommandResult LazyDeviceController::setKaldorOutputPorts(const ResolvedDevice& device, const std::vector<KaldorOutputPortUpdate>& ports) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->setKaldorOutputPorts(device, ports);
}

CommandResult LazyDeviceController::setKaldorEmergencyCue(const ResolvedDevice& device, const KaldorEmergencyCueUpdate& cue) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->setKaldorEmergencyCue(device, cue);
}

CommandResult LazyDeviceController::testKaldorEmergencyCue(const ResolvedDevice& device) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->testKaldorEmergencyCue(device);
}

CommandResult LazyDeviceController::kaldorUploadFirmware(const ResolvedDevice& device, const Bytes& data, const std::string& fileName) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->kaldorUploadFirmware(device, data, fileName);
}

CommandResult LazyDeviceController::kaldorUploadWebInterface(const ResolvedDevice& device, const Bytes& data, const std::string& fileName) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->kaldorUploadWebInterface(device, data, fileName);
}

CommandResult LazyDeviceController::kaldorUploadFirmwareQuiet(const ResolvedDevice& device, const Bytes& data, const std::string& fileName) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->kaldorUploadFirmwareQuiet(device, data, fileName);
}

CommandResult LazyDeviceController::kaldorUploadWebInterfaceQuiet(const ResolvedDevice& device, const Bytes& data, const std::string& fileName, const OptionalText& sessionId) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->kaldorUploadWebInterfaceQuiet(device, data, fileName, sessionId);
}

CommandResult LazyDeviceController::kaldorUploadFirmwareQuiet(const ResolvedDevice& device, UploadFile file) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->kaldorUploadFirmwareQuiet(device, std::move(file));
}

CommandResult LazyDeviceController::kaldorUploadWebInterfaceQuiet(const ResolvedDevice& device, UploadFile file, const OptionalText& sessionId) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->kaldorUploadWebInterfaceQuiet(device, std::move(file), sessionId);
}

CommandResult LazyDeviceController::kaldorUploadFirmwareAndWebQuiet(const ResolvedDevice& device, const Bytes& firmware, const std::string& firmwareFileName, const Bytes& web, const std::string& webFileName, const OptionalText& sessionId) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->kaldorUploadFirmwareAndWebQuiet(device, firmware, firmwareFileName, web, webFileName, sessionId);
}

CommandResult LazyDeviceController::kaldorUploadFirmwareAndWebQuiet(const ResolvedDevice& device, UploadFile firmware, UploadFile web, const OptionalText& sessionId) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->kaldorUploadFirmwareAndWebQuiet(device, std::move(firmware), std::move(web), sessionId);
}

bool LazyDeviceController::requestKaldorEndpoints(const std::string& deviceId, const std::vector<kaldor::KaldorEndpoint>& endpoints, kaldor::EndpointDemandPriority priority) {
    RuntimeHandle handle = controllerHandle(host_, true);
    return handle->deviceController->requestKaldorEndpoints(deviceId, endpoints, priority);
}

void LazyDeviceController::releaseKaldorEndpoints(const std::string& deviceId, const std::vector<kaldor::KaldorEndpoint>& endpoints, kaldor::EndpointDemandPriority priority) {
    RuntimeHandle handle = controllerHandle(host_, false);
    if (handle) handle->deviceController->releaseKaldorEndpoints(deviceId, endpoints, priority);
}
