/*
 * Sends gateway commands to the Kaldor runner and keeps the gateway's Kaldor and Art-Net data in
 * step after writes. Most setters go through withKaldorRunner, which looks the device up again and
 * calls the runner under the tick lock. setKaldorIpConfig does these steps itself, because it may
 * choose LLRP instead and has to track DHCP changes afterwards. Endpoint demands go straight to
 * the gateway manager by address. The two write callbacks mirror each other: a Kaldor write asks
 * the Art-Net node again, and an Art-Net write has Kaldor sections read again.
 */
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
CommandResult DeviceController::withKaldorRunner(const ResolvedDevice& device, F&& call) {
    // Runs call with the runner and a freshly looked-up device while the tick lock is held, and
    // returns its result. Without a runner it answers unsupported before taking the lock. As a
    // template defined in a source file, it can be instantiated only here.
    if (!kaldorRunner_) return unsupported();
    const TickLock lock = networkManagers_.lockTickExecution();
    // The runner reads the gateway record through the unified device: the one found now, never the
    // pointer of the resolution, which the tick may have freed since.
    const ResolvedDevice fresh = refreshed(device);
    if (!fresh.unifiedDevice) return unsupported();  // removed since it was resolved
    return call(*kaldorRunner_, fresh);
}

CommandResult DeviceController::setKaldorSettings(const ResolvedDevice& device, const KaldorDeviceSettingsUpdate& update,
                                                  const OptionalText& requestId) {
    // The lambda may capture by reference because withKaldorRunner calls it before returning. It
    // must use fresh, not the outer device, whose pointer may be out of date.
    return withKaldorRunner(device, [&](IKaldorCommandRunner& runner, const ResolvedDevice& fresh) { return runner.setSettings(fresh, update, requestId); });
}
CommandResult DeviceController::setKaldorDmxPorts(const ResolvedDevice& device,
                                                  const std::vector<KaldorDmxPortUpdate>& ports) {
    return withKaldorRunner(device, [&](IKaldorCommandRunner& runner, const ResolvedDevice& fresh) { return runner.setDmxPorts(fresh, ports); });
}
CommandResult DeviceController::setKaldorDmxInputs(const ResolvedDevice& device,
                                                   const std::vector<KaldorDmxInputUpdate>& inputs) {
    return withKaldorRunner(device, [&](IKaldorCommandRunner& runner, const ResolvedDevice& fresh) { return runner.setDmxInputs(fresh, inputs); });
}
CommandResult DeviceController::setKaldorDmxMerge(const ResolvedDevice& device, const KaldorDmxMergeUpdate& merge) {
    return withKaldorRunner(device, [&](IKaldorCommandRunner& runner, const ResolvedDevice& fresh) { return runner.setDmxMerge(fresh, merge); });
}

// Returns the result of whichever route took the change. The LLRP route is chosen before the tick
// lock is taken here.
CommandResult DeviceController::setKaldorIpConfig(const ResolvedDevice& device, const KaldorIpConfigUpdate& config) {
    if (!kaldorRunner_) return unsupported();
    // A gateway outside every host subnet cannot be reached over HTTP at its new address either: when it
    // also answers LLRP, the change goes there. The gateway object's own address decides: while a move
    // of the gateway is followed, the unified device may still carry the address it left.
    if (device.kaldorDevice && hasLlrpRecord(device)) {
        const IPv4 gatewayIp = IPv4::tryParse(device.kaldorDevice->ipAddress()).value_or(IPv4{});
        NXNetworkLinkManagerInterface* links = NXNetworkLinkManagerInterface::instance();
        // Without a link manager the host's subnets are unknown, so nothing can be said about
        // reachability and HTTP is kept.
        if (gatewayIp != IPv4{} && links) {
            bool onHostSubnet = false;
            for (NXNetworkLinkInterface* link : links->snapshotNetworkLinks()) {
                const IPv4 address = link->getIpAddress();
                const IPv4 mask = link->getSubnetMask();
                if (address != IPv4{} && mask != IPv4{} && ((address.value ^ gatewayIp.value) & mask.value) == 0)
                    onHostSubnet = true;
            }
            // One matching link is enough for HTTP. A host with no usable link counts as outside
            // and takes the LLRP route too.
            if (!onHostSubnet) return routeKaldorIpConfigViaLlrpTransport(device, config);
        }
    }
    // Declared outside the block so that the result outlives the tick lock, which covers just the
    // lookup and the runner call.
    CommandResult result;
    {
        const TickLock lock = networkManagers_.lockTickExecution();
        const ResolvedDevice fresh = refreshed(device);
        if (!fresh.unifiedDevice) return unsupported();  // removed since it was resolved
        result = kaldorRunner_->setIpConfig(fresh, config);
    }
    // Under DHCP the new address is not known in advance, so the device is followed until it shows
    // an address other than its old one. A refused command is not tracked.
    if (result && config.isDhcpIsSet() && config.isIsDhcp() && device.unifiedDevice) trackPendingDhcpChange(device);
    return result;
}

CommandResult DeviceController::setKaldorNetworkPorts(const ResolvedDevice& device,
                                                      const std::vector<KaldorNetworkPort>& ports) {
    return withKaldorRunner(device, [&](IKaldorCommandRunner& runner, const ResolvedDevice& fresh) { return runner.setNetworkPorts(fresh, ports); });
}
CommandResult DeviceController::setKaldorNetworkQoS(const ResolvedDevice& device, const KaldorNetworkQoS& qos) {
    return withKaldorRunner(device, [&](IKaldorCommandRunner& runner, const ResolvedDevice& fresh) { return runner.setNetworkQoS(fresh, qos); });
}
CommandResult DeviceController::setKaldorNetworkVlan(const ResolvedDevice& device, const KaldorNetworkVlan& vlan) {
    return withKaldorRunner(device, [&](IKaldorCommandRunner& runner, const ResolvedDevice& fresh) { return runner.setNetworkVlan(fresh, vlan); });
}
CommandResult DeviceController::setKaldorNetworkIgmp(const ResolvedDevice& device, const KaldorNetworkIgmp& igmp) {
    return withKaldorRunner(device, [&](IKaldorCommandRunner& runner, const ResolvedDevice& fresh) { return runner.setNetworkIgmp(fresh, igmp); });
}
CommandResult DeviceController::setKaldorCueOption(const ResolvedDevice& device, const KaldorCueOption& option) {
    return withKaldorRunner(device, [&](IKaldorCommandRunner& runner, const ResolvedDevice& fresh) { return runner.setCueOption(fresh, option); });
}
CommandResult DeviceController::kaldorRebootDevice(const ResolvedDevice& device, const OptionalText& requestId) {
    // Needs the gateway object from the resolution, on top of the runner and the device that
    // withKaldorRunner checks. The pointer is only tested here; the runner gets the fresh lookup.
    if (!device.kaldorDevice) return unsupported();
    return withKaldorRunner(device, [&](IKaldorCommandRunner& runner, const ResolvedDevice& fresh) { return runner.rebootDevice(fresh, requestId); });
}
CommandResult DeviceController::kaldorFactoryResetDevice(const ResolvedDevice& device, const OptionalText& requestId) {
    // The same condition as for a reboot: a device resolved without a gateway object is refused
    // before the tick lock is taken.
    if (!device.kaldorDevice) return unsupported();
    return withKaldorRunner(device, [&](IKaldorCommandRunner& runner, const ResolvedDevice& fresh) { return runner.factoryResetDevice(fresh, requestId); });
}
CommandResult DeviceController::kaldorSaveCueSettings(const ResolvedDevice& device, const KaldorCueSettings& settings) {
    return withKaldorRunner(device, [&](IKaldorCommandRunner& runner, const ResolvedDevice& fresh) { return runner.saveCueSettings(fresh, settings); });
}
CommandResult DeviceController::kaldorRunCue(const ResolvedDevice& device, const KaldorRunCue& cue) {
    return withKaldorRunner(device, [&](IKaldorCommandRunner& runner, const ResolvedDevice& fresh) { return runner.runCue(fresh, cue); });
}
CommandResult DeviceController::kaldorSaveCue(const ResolvedDevice& device, const KaldorSaveCue& cue) {
    return withKaldorRunner(device, [&](IKaldorCommandRunner& runner, const ResolvedDevice& fresh) { return runner.saveCue(fresh, cue); });
}
CommandResult DeviceController::kaldorLoadUserPreset(const ResolvedDevice& device, const KaldorLoadUserPreset& preset) {
    return withKaldorRunner(device, [&](IKaldorCommandRunner& runner, const ResolvedDevice& fresh) { return runner.loadUserPreset(fresh, preset); });
}
CommandResult DeviceController::kaldorLoadFactoryPreset(const ResolvedDevice& device,
                                                        const KaldorLoadFactoryPreset& preset) {
    return withKaldorRunner(device, [&](IKaldorCommandRunner& runner, const ResolvedDevice& fresh) { return runner.loadFactoryPreset(fresh, preset); });
}
CommandResult DeviceController::kaldorSaveUserPreset(const ResolvedDevice& device, const KaldorSaveUserPreset& preset) {
    return withKaldorRunner(device, [&](IKaldorCommandRunner& runner, const ResolvedDevice& fresh) { return runner.saveUserPreset(fresh, preset); });
}
CommandResult DeviceController::setKaldorRemoteInputs(const ResolvedDevice& device,
                                                      const std::vector<KaldorRemoteInputUpdate>& inputs) {
    return withKaldorRunner(device, [&](IKaldorCommandRunner& runner, const ResolvedDevice& fresh) { return runner.setRemoteInputs(fresh, inputs); });
}
CommandResult DeviceController::setKaldorRemoteInputSettings(const ResolvedDevice& device,
                                                             const KaldorRemoteInputSettingsUpdate& settings) {
    return withKaldorRunner(device, [&](IKaldorCommandRunner& runner, const ResolvedDevice& fresh) { return runner.setRemoteInputSettings(fresh, settings); });
}
CommandResult DeviceController::setKaldorOutputPorts(const ResolvedDevice& device,
                                                     const std::vector<KaldorOutputPortUpdate>& ports) {
    return withKaldorRunner(device, [&](IKaldorCommandRunner& runner, const ResolvedDevice& fresh) { return runner.setOutputPorts(fresh, ports); });
}
CommandResult DeviceController::setKaldorEmergencyCue(const ResolvedDevice& device, const KaldorEmergencyCueUpdate& cue) {
    return withKaldorRunner(device, [&](IKaldorCommandRunner& runner, const ResolvedDevice& fresh) { return runner.setEmergencyCue(fresh, cue); });
}
CommandResult DeviceController::testKaldorEmergencyCue(const ResolvedDevice& device) {
    return withKaldorRunner(device, [&](IKaldorCommandRunner& runner, const ResolvedDevice& fresh) { return runner.testEmergencyCue(fresh); });
}

// Registers interest in endpoints with the gateway manager. True means that the demand was handed
// over, not that any data has been read; false means that it was not registered, and the caller
// has to ask again later.
bool DeviceController::requestKaldorEndpoints(const std::string& deviceId,
                                              const std::vector<kaldor::KaldorEndpoint>& endpoints,
                                              kaldor::EndpointDemandPriority priority) {
    // No extra reads while a quiet firmware update runs.
    if (isUpdateQuietModeActive() || hasActiveUploadConfirmation(deviceId)) return false;
    const ResolvedDevice device = resolveDevice(deviceId);
    kaldor::IKaldorManager* gateways = networkManagers_.kaldorManager();
    if (!device.unifiedDevice || !device.kaldorDevice || !gateways) return false;
    // Demands are addressed by the gateway object's own address, which can differ from the unified
    // device's while a move is being followed.
    gateways->requestEndpoints(device.kaldorDevice->ipAddress(), endpoints, priority);
    return true;
}

// Not held back by quiet mode as the request is, so interest can be given up while an update runs.
// If the device or its gateway object is gone, nothing is released and the caller is not told.
void DeviceController::releaseKaldorEndpoints(const std::string& deviceId,
                                              const std::vector<kaldor::KaldorEndpoint>& endpoints,
                                              kaldor::EndpointDemandPriority priority) {
    const ResolvedDevice device = resolveDevice(deviceId);
    kaldor::IKaldorManager* gateways = networkManagers_.kaldorManager();
    if (!device.unifiedDevice || !device.kaldorDevice || !gateways) return;
    gateways->releaseEndpoints(device.kaldorDevice->ipAddress(), endpoints, priority);
}

namespace {

// The gateway runner's writes that can change what the gateway's Art-Net node reports (no other runner
// writes these properties).
bool changesArtNetFace(DevicePropertyType type) {
    // Decides whether onGatewayPageWritten sends an ArtPoll. Loading a preset counts because it
    // can change ports and settings together.
    switch (type) {
        case DevicePropertyType::KaldorSettings:
        case DevicePropertyType::KaldorDmxPorts:
        case DevicePropertyType::KaldorDmxInputs:
        case DevicePropertyType::KaldorDmxMerge:
        case DevicePropertyType::KaldorOutputPorts:
        case DevicePropertyType::KaldorLoadUserPreset:
        case DevicePropertyType::KaldorLoadFactoryPreset:
            return true;
        // A property type not listed above causes no poll, so a new one that affects the Art-Net
        // side has to be added to the list.
        default:
            return false;
    }
}

}  // namespace

// Asks the gateway's Art-Net node for its state again after a Kaldor write, so that the Art-Net
// view does not keep the old values. The type is tested first, which spares other commands the
// tick lock.
void DeviceController::onGatewayPageWritten(const Command& command) {
    if (!changesArtNetFace(command.propertyType)) return;
    const TickLock lock = networkManagers_.lockTickExecution();
    const UnifiedDevice* device = findDevice(command.deviceId);
    // The poll is sent to one address, so the device must speak Art-Net and have an address other
    // than 0.0.0.0.
    if (!device || !device->supportsProtocol(UnifiedDevice::ARTNET) || device->getId().getIp() == IPv4{}) return;
    // A poll that could not be queued is only logged; the write itself has already been done and
    // is not affected.
    if (!networkManagers_.sendArtPoll(device->getId().getIp(), command.requestId)) {
        NXLOG_DEBUG()
            .deviceId(command.deviceId)
            .requestId(command.requestId)
            .message("Gateway's Art-Net node not asked after the write: the ArtPoll was not queued");
    }
}

// Has the gateway's ports and settings read again after an Art-Net write, then reports through
// done. Each path either calls done at once or hands it to the runner, so a caller waiting for it
// is not left hanging. done must hold a callable, since calling an empty std::function throws.
void DeviceController::onArtNetNodeWritten(const std::string& deviceId, std::function<void()> done) {
    // This exit calls done without the tick lock, while the two below call it with the lock held,
    // so done must cope with both.
    if (!kaldorRunner_ || !networkManagers_.kaldorManager() || !isKaldorEnabled()) return done();
    const TickLock lock = networkManagers_.lockTickExecution();
    const UnifiedDevice* device = findDevice(deviceId);
    // A plain Art-Net device has no Kaldor sections to read, and without an address there is
    // nowhere to read them from, so the follow-up ends at once.
    if (!device || !device->supportsProtocol(UnifiedDevice::KALDOR) || device->getId().getIp() == IPv4{}) return done();
    // Without the client record: the network controller's lock comes before the tick lock held here.
    const ResolvedDevice gateway = resolve(deviceId, false);
    if (!gateway.unifiedDevice) return done();
    NXLOG_DEBUG().deviceId(deviceId).message("Art-Net write: the gateway's ports and settings are read again");
    // done is moved into the runner and must not be used here afterwards. Only the two sections
    // named are requested, not the whole gateway.
    kaldorRunner_->readSections(gateway, {kaldor::KaldorEndpoint::dmxPorts, kaldor::KaldorEndpoint::settings},
                                std::move(done));
}
