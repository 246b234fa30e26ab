// The E1.37-2 network operations of the RDM command runner.
#include <memory>

#include <nlohmann/json.hpp>

#include "commands/IpSettings.h"
#include "commands/RdmCommandRunner.h"
#include "commands/RdmCompletion.h"
#include "foundation/NXLogging.h"
#include "foundation/StringFunctions.h"
#include "llrp/ResolvedDevice.h"
#include "rdm/RdmDevice.h"
#include "rest/UIDevice.h"

namespace {

using Pid = rdm::RDMParameterID;
constexpr uint32_t kNetworkTimeoutMs = 3000;
constexpr uint32_t kGetTimeoutMs = 1000;

std::vector<char> bytesOf(const std::vector<uint8_t>& packet) { return {packet.begin(), packet.end()}; }

const E137_2::Interface* findInterface(const RdmDevice& record, uint32_t id) {
    auto it = record.interfaces.find(id);
    return it == record.interfaces.end() ? nullptr : &it->second;
}

nlohmann::json addressValue(const E137_2::Interface* entry) {
    if (!entry) return {{"ip", "unknown"}, {"subnetMask", "unknown"}};
    return {{"ip", StringFunctions::ipToStr(IPv4{entry->address})},
            {"subnetMask", StringFunctions::ipToStr(StringFunctions::maskBitsToIp(entry->prefixLength))}};
}

CommandResult invalidParameter() { return std::unexpected(CommandError(DeviceError{DeviceError::InvalidParameter})); }
CommandResult unsupported() { return std::unexpected(CommandError(DeviceError{DeviceError::Unsupported})); }
CommandResult buildFailed() { return std::unexpected(CommandError(RdmError{RdmError::BuildFailed})); }

}  // namespace

CommandMatcher commandGatewayUnsupportedMatcher() {
    return [](const nlohmann::json& e, const nlohmann::json& a) {
        if (e == a) {
            return CommandMatchResult{false, true, a, "Default gateway not applied: RDM cannot program a default gateway"};
        }
        return CommandMatchResult{false, false, a, {}};
    };
}

uint32_t selectNetworkInterfaceId(const ResolvedDevice& device, const RdmDevice& record) {
    if (device.uiDevice && device.uiDevice->primaryInterfaceIdIsSet()) {
        const uint32_t configured = uint32_t(device.uiDevice->getPrimaryInterfaceId());
        if (findInterface(record, configured)) return configured;
        NXLOG_WARNING()
            .deviceId(device.deviceId)
            .kv("interfaceId", (long long)configured)
            .message("Configured primary network interface not present in RDM cache, using fallback");
    }
    if (!record.interfaces.empty()) return record.interfaces.begin()->first;
    return 1;
}

std::unique_ptr<CommandCompletionPolicy> RdmCommandRunner::buildNetworkCompletion(
    const std::string& deviceId, DevicePropertyType type, const RdmUid& uid, rdm::RDMParameterID setPid,
    rdm::RDMParameterID getPid, const nlohmann::json& expected, CommandMatcher matcher, uint32_t interfaceId) {
    IRdmSender* sender = &sender_;
    IRdmGateway* gateway = &gateway_;
    auto send = [sender, deviceId, type](const IRdmSender::Packet& packet, RdmTransport t) {
        if (!packet) return RdmSendTiming{};
        return sender->sendVerificationGet(deviceId, bytesOf(*packet), type, t, kGetTimeoutMs);
    };
    auto sendGet = [sender, send, uid, getPid, interfaceId](RdmTransport t) {
        if (getPid == Pid::IPV4_DHCP_MODE) return send(sender->buildGetIpv4DhcpModeRequest(uid, interfaceId), t);
        if (getPid == Pid::IPV4_CURRENT_ADDRESS) return send(sender->buildGetIpv4CurrentAddressRequest(uid, interfaceId), t);
        return RdmSendTiming{};
    };
    auto extract = [gateway, uid, getPid, interfaceId]() -> std::optional<nlohmann::json> {
        const RdmDevice* record = gateway->getRemoteDevice(uid);
        const E137_2::Interface* entry = record ? findInterface(*record, interfaceId) : nullptr;
        if (!entry) return std::nullopt;
        if (getPid == Pid::IPV4_DHCP_MODE) return nlohmann::json{{"dhcp", entry->dhcp == 1}};
        if (getPid == Pid::IPV4_CURRENT_ADDRESS) return addressValue(entry);
        return std::nullopt;
    };
    auto poller = [sender, send, uid](RdmTransport t) {
        return send(sender->buildGetQueuedMessageRequest(uid, rdm::StatusType::STATUS_ERROR), t).sent;
    };
    auto apply = [sender, send, uid, interfaceId](RdmTransport t) {
        return send(sender->buildSetInterfaceApplyConfigurationRequest(uid, interfaceId), t).sent;
    };
    return std::make_unique<RdmGetCompletion>(uid, setPid, getPid, expected, std::move(matcher), sendGet, extract, 3,
                                              300, "RDM verification GET failed", poller, apply);
}

CommandResult RdmCommandRunner::setIpAndSubnet(const ResolvedDevice& device, const IPv4& ip, const IPv4& mask,
                                               std::optional<RdmTransport> transport, bool gatewayRequested,
                                               const std::optional<std::string>& requestId, Completion onComplete) {
    auto record = device.copyRdmDevice();
    if (!record) return unsupported();
    const uint32_t interfaceId = selectNetworkInterfaceId(device, *record);
    auto valid = validateIpSettings(ip, mask, std::nullopt);
    if (!valid) {
        NXLOG_WARNING()
            .deviceId(device.deviceId)
            .kv("ip", ip)
            .kv("subnetMask", mask)
            .errorMessage(valid.error().reason)
            .message("Refused IP settings");
        return invalidParameter();
    }
    const uint8_t prefix = *valid;
    auto set = sender_.buildSetIpv4StaticAddressRequest(record->uid, ip.value, prefix, interfaceId);
    if (!set) return buildFailed();
    const E137_2::Interface* entry = findInterface(*record, interfaceId);
    const nlohmann::json previous = addressValue(entry);
    const nlohmann::json expected = {{"ip", StringFunctions::ipToStr(ip)}, {"subnetMask", StringFunctions::ipToStr(mask)}};
    CommandMatcher matcher = gatewayRequested ? commandGatewayUnsupportedMatcher() : commandExactMatcher();
    const bool dhcpOn = entry && entry->dhcp == 1;

    if (!dhcpOn) {
        auto command = buildRdmCommand(device, DevicePropertyType::IpConfig, bytesOf(*set), record->uid, kNetworkTimeoutMs,
                                       previous, expected,
                                       buildNetworkCompletion(device.deviceId, DevicePropertyType::IpConfig, record->uid,
                                                              Pid::IPV4_STATIC_ADDRESS, Pid::IPV4_CURRENT_ADDRESS,
                                                              expected, matcher, interfaceId),
                                       transport, requestId, "");
        if (!command) return std::unexpected(command.error());
        command->onComplete = std::move(onComplete);
        return coordinator_.submit(std::move(*command));
    }

    // Two steps under one request id: DHCP off, then the static address from the first one's callback.
    auto dhcpOff = sender_.buildSetIpv4DhcpModeRequest(record->uid, 0, interfaceId);
    if (!dhcpOff) return buildFailed();
    const bool ownsGroup = !requestId || requestId->empty();
    const RequestId id = ownsGroup ? StringFunctions::generateRandomId() : *requestId;
    auto staticCommand = buildRdmCommand(
        device, DevicePropertyType::IpConfig, bytesOf(*set), record->uid, kNetworkTimeoutMs, previous, expected,
        buildNetworkCompletion(device.deviceId, DevicePropertyType::IpConfig, record->uid, Pid::IPV4_STATIC_ADDRESS,
                               Pid::IPV4_CURRENT_ADDRESS, expected, matcher, interfaceId),
        transport, id, "");
    if (!staticCommand) return std::unexpected(staticCommand.error());
    // A static write whose send fails inside submit() has had its verdict from the coordinator already:
    // the follow-up below reports a refused submission only when nobody was told.
    const auto told = std::make_shared<bool>(false);
    staticCommand->onComplete = [onComplete, told](const CommandCheckResult& r) {
        *told = true;
        if (onComplete) onComplete(r);
    };
    const nlohmann::json dhcpFalse = {{"dhcp", false}};
    auto offCommand = buildRdmCommand(
        device, DevicePropertyType::IpMode, bytesOf(*dhcpOff), record->uid, kNetworkTimeoutMs, {{"dhcp", true}}, dhcpFalse,
        std::make_unique<RdmAckCompletion>(record->uid, Pid::IPV4_DHCP_MODE, "Failed to disable DHCP", dhcpFalse,
                                           RdmAckCompletion::TransportHook{}),
        transport, id, "");
    if (!offCommand) return std::unexpected(offCommand.error());
    NXLOG_INFO()
        .deviceId(device.deviceId)
        .requestId(id)
        .message("RDM static IP change requires disabling DHCP first; submitting sequential request");

    auto pending = std::make_shared<Command>(std::move(*staticCommand));
    ICommandCoordinator* coordinator = &coordinator_;
    offCommand->onComplete = [coordinator, pending, id, ownsGroup, onComplete, told, deviceId = device.deviceId](
                                 const CommandCheckResult& r) {
        NXLogging::LogContext context;
        context.requestId = id;
        context.event = "api.device.property_change";
        context.origin = "api.device.property_change";
        context.deviceId = deviceId;
        NXLogging::ScopedContext scope(context);
        if (r.status == CommandCheckStatus::Success || r.status == CommandCheckStatus::PartialSuccess) {
            NXLogging::logPlain(NXLogging::LogLevel::info, "RDM static IP change: DHCP disabled, submitting static IP write");
            auto submitted = coordinator->submit(std::move(*pending));
            if (!submitted) {
                NXLogging::logPlain(NXLogging::LogLevel::warning, "RDM static IP change: static IP write submission failed");
                if (onComplete && !*told) onComplete(CommandCheckResult::failure(getErrorMessage(submitted.error())));
            }
            if (ownsGroup) coordinator->closeRequestGroup(id);
            return;
        }
        NXLogging::logPlain(NXLogging::LogLevel::warning, "RDM static IP change: DHCP disable failed, stopping follow-up");
        if (ownsGroup) coordinator->closeRequestGroup(id);
        if (onComplete) onComplete(r);
    };
    if (ownsGroup) coordinator_.openRequestGroup(id);
    auto submitted = coordinator_.submit(std::move(*offCommand));
    if (!submitted) {
        if (ownsGroup) coordinator_.closeRequestGroup(id);
        return submitted;
    }
    return CommandSuccess(id);
}

CommandResult RdmCommandRunner::enableDhcp(const ResolvedDevice& device, std::optional<RdmTransport> transport,
                                           const std::optional<std::string>& requestId, Completion onComplete) {
    auto record = device.copyRdmDevice();
    if (!record) return unsupported();
    const uint32_t interfaceId = selectNetworkInterfaceId(device, *record);
    auto set = sender_.buildSetIpv4DhcpModeRequest(record->uid, 1, interfaceId);
    if (!set) return buildFailed();
    const E137_2::Interface* entry = findInterface(*record, interfaceId);
    nlohmann::json previous = {{"dhcp", "unknown"}};
    if (entry && (entry->dhcp == 0 || entry->dhcp == 1)) previous = {{"dhcp", entry->dhcp == 1}};
    const nlohmann::json expected = {{"dhcp", true}};
    auto command = buildRdmCommand(device, DevicePropertyType::IpMode, bytesOf(*set), record->uid, kNetworkTimeoutMs,
                                   previous, expected,
                                   buildNetworkCompletion(device.deviceId, DevicePropertyType::IpMode, record->uid,
                                                          Pid::IPV4_DHCP_MODE, Pid::IPV4_DHCP_MODE, expected,
                                                          commandExactMatcher(), interfaceId),
                                   transport, requestId, "");
    if (!command) return std::unexpected(command.error());
    command->onComplete = std::move(onComplete);
    return coordinator_.submit(std::move(*command));
}
