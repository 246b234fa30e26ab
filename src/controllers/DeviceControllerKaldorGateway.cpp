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
#include "controllers/DeviceControllerInternal.h"
#include "controllers/INetworkController.h"
#include "devicemodel/INetworkManagers.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/StringFunctions.h"
#include "kaldor/HttpResult.h"
#include "kaldor/IKaldorManager.h"
#include "kaldor/KaldorDevice.h"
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

// Kaldor gateway operations through the gateway runner, and endpoint demands.

using device_controller_detail::unsupported;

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
    // also answers LLRP, the change goes there. The gateway object's own address decides: while a move
    // of the gateway is followed, the unified device may still carry the address it left.
    if (device.kaldorDevice && hasLlrpRecord(device)) {
        const IPv4 gatewayIp = IPv4::tryParse(device.kaldorDevice->ipAddress()).value_or(IPv4{});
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

bool DeviceController::requestKaldorEndpoints(const std::string& deviceId,
                                              const std::vector<kaldor::KaldorEndpoint>& endpoints,
                                              kaldor::EndpointDemandPriority priority) {
    // No extra reads while a quiet firmware update runs.
    if (isUpdateQuietModeActive() || hasActiveUploadConfirmation(deviceId)) return false;
    const ResolvedDevice device = resolveDevice(deviceId);
    kaldor::IKaldorManager* gateways = networkManagers_.kaldorManager();
    if (!device.unifiedDevice || !device.kaldorDevice || !gateways) return false;
    gateways->requestEndpoints(device.kaldorDevice->ipAddress(), endpoints, priority);
    return true;
}

void DeviceController::releaseKaldorEndpoints(const std::string& deviceId,
                                              const std::vector<kaldor::KaldorEndpoint>& endpoints,
                                              kaldor::EndpointDemandPriority priority) {
    const ResolvedDevice device = resolveDevice(deviceId);
    kaldor::IKaldorManager* gateways = networkManagers_.kaldorManager();
    if (!device.unifiedDevice || !device.kaldorDevice || !gateways) return;
    gateways->releaseEndpoints(device.kaldorDevice->ipAddress(), endpoints, priority);
}
