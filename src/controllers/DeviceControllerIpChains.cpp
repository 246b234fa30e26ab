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

// IP and DHCP writes as transport fall-back chains, and their direct Art-Net and LLRP forms.

using device_controller_detail::unsupported;
using device_controller_detail::invalidParameter;
using device_controller_detail::supportsTid;

namespace {

constexpr uint16_t kTidIpv4Mode = 0x0502;
constexpr uint16_t kTidIpv4Address = 0x0503;
constexpr uint16_t kTidIpv4Netmask = 0x0504;
constexpr uint16_t kTidIpv4Gateway = 0x0505;

bool ipv4ConfigKnown(const signet::DeviceInfo& record) {
    return record.network && (record.network->presence & signet::NetworkBlock::kIpv4Current) != 0;
}

std::vector<uint8_t> be32(const IPv4& ip) {
    return {uint8_t(ip.value >> 24), uint8_t(ip.value >> 16), uint8_t(ip.value >> 8), uint8_t(ip.value)};
}

bool succeeded(const CommandCheckResult& result) {
    return result.status == CommandCheckStatus::Success || result.status == CommandCheckStatus::PartialSuccess;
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

CommandResult DeviceController::submitIpPathChain(const ResolvedDevice& device, IpTransportScope scope,
                                                  bool gatewayRequested, const char* unsupportedMessage,
                                                  const char* label, IpPathSubmit submitPath,
                                                  IpAttemptCompleted onAttemptCompleted) {
    const std::vector<IpConfigPath> paths = buildIpConfigCandidates(device, scope, gatewayRequested);
    if (paths.empty()) {
        NXLOG_WARNING().deviceId(device.deviceId).message(unsupportedMessage);
        return unsupported();
    }
    const RequestId requestId = StringFunctions::generateRandomId();
    const TickLock lock = networkManagers_.lockTickExecution();
    const UnifiedDevice* unified = findDevice(device.deviceId);
    if (!unified) return unsupported();
    IpChainTarget target{unified->getIdAsString(), unified->getId().getIp().toString(),
                         unified->supportsProtocol(UnifiedDevice::KALDOR)};

    auto sharedSubmit = std::make_shared<const IpPathSubmit>(std::move(submitPath));
    std::vector<TransportAttempt> attempts;
    for (IpConfigPath path : paths) {
        TransportAttempt attempt;
        attempt.name = ipConfigPathName(path);
        attempt.submit = [this, device, path, sharedSubmit](const RequestId& request, Completion completion) {
            const TickLock attemptLock = networkManagers_.lockTickExecution();
            const ResolvedDevice fresh = refreshed(device);
            if (!fresh.unifiedDevice) return unsupported();  // gone: the chain moves on and ends
            return (*sharedSubmit)(path, fresh, request, std::move(completion));
        };
        attempts.push_back(std::move(attempt));
    }
    TransportChainOptions options;
    options.label = label;
    options.onAttemptCompleted = [target, requestId, completed = std::move(onAttemptCompleted)](
                                     const std::string& transport, const CommandCheckResult& result) {
        completed(target, requestId, transport, result);
    };
    return runTransportFallbackChain(commandCoordinator_, target.deviceId, requestId, std::move(attempts),
                                     std::move(options));
}

CommandResult DeviceController::submitIpConfigChain(const ResolvedDevice& device, IpTransportScope scope, const IPv4& ip,
                                                    const IPv4& mask, const std::optional<IPv4>& gateway) {
    const bool gatewayRequested = gateway.has_value();
    return submitIpPathChain(
        device, scope, gatewayRequested, "Device does not support setting network settings", "IP config",
        [this, ip, mask, gateway](IpConfigPath path, const ResolvedDevice& fresh,
                                                    const RequestId& request, Completion completion) {
            switch (path) {
                case IpConfigPath::ARTNET_IPPROG:
                    return artNetRunner_.setIpAndSubnet(fresh, ip, mask, gateway, request, std::move(completion));
                case IpConfigPath::RDM_ART_RDM:
                    return rdmRunner_.setIpAndSubnet(fresh, ip, mask, RdmTransport::ArtNet, gateway, request,
                                                     std::move(completion));
                case IpConfigPath::RDM_LLRP:
                    return rdmRunner_.setIpAndSubnet(fresh, ip, mask, RdmTransport::Llrp, gateway, request,
                                                     std::move(completion));
            }
            return unsupported();
        },
        [this, newIp = ip.toString(), newMask = mask.toString()](const IpChainTarget& target, const RequestId& requestId,
                                                                  const std::string& transport,
                                                                  const CommandCheckResult& result) {
            // An Art-Net IP programming change is followed through the Art-Net runner's IP-change callback.
            if (succeeded(result) && transport != ipConfigPathName(IpConfigPath::ARTNET_IPPROG))
                trackPendingIpChange(target.deviceId, target.oldIp, newIp, newMask, target.kaldorGateway, false,
                                     CommandSuccess{requestId});
        });
}

CommandResult DeviceController::submitDhcpChain(const ResolvedDevice& device, IpTransportScope scope) {
    return submitIpPathChain(
        device, scope, false, "Device does not support enabling DHCP", "DHCP config",
        [this](IpConfigPath path, const ResolvedDevice& fresh, const RequestId& request, Completion completion) {
            switch (path) {
                case IpConfigPath::ARTNET_IPPROG:
                    return artNetRunner_.enableDhcp(fresh, request, std::move(completion));
                case IpConfigPath::RDM_ART_RDM:
                    return rdmRunner_.enableDhcp(fresh, RdmTransport::ArtNet, request, std::move(completion));
                case IpConfigPath::RDM_LLRP:
                    return rdmRunner_.enableDhcp(fresh, RdmTransport::Llrp, request, std::move(completion));
            }
            return unsupported();
        },
        [this](const IpChainTarget& target, const RequestId&, const std::string&, const CommandCheckResult& result) {
            if (succeeded(result)) trackPendingDhcpChange(target.deviceId, target.oldIp, target.kaldorGateway);
        });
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

CommandResult DeviceController::setIpAndSubnetLlrp(const ResolvedDevice& device, const IPv4& ip, const IPv4& mask,
                                                   const std::optional<IPv4>& gateway) {
    if (!device.unifiedDevice || !hasLlrpRecord(device)) {
        NXLOG_WARNING().deviceId(device.deviceId).message("Device does not support LLRP IP configuration");
        return unsupported();
    }
    // RDM over LLRP cannot program a gateway: one that was asked for is checked and carried to the
    // completion, which then ends as a partial success saying so, never as a plain success.
    if (auto refused = refuseBadIpSettings(device, ip, mask, gateway); !refused) return refused;
    return submitIpConfigChain(device, IpTransportScope::Llrp, ip, mask, gateway);
}

CommandResult DeviceController::enableDhcpLlrp(const ResolvedDevice& device) {
    if (!device.unifiedDevice || !hasLlrpRecord(device)) {
        NXLOG_WARNING().deviceId(device.deviceId).message("Device does not support LLRP DHCP configuration");
        return unsupported();
    }
    return submitDhcpChain(device, IpTransportScope::Llrp);
}
