// The E1.37-2 network operations of the RDM command runner.
#include <algorithm>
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

// The default route a record holds (on any of its interfaces), as text; "0.0.0.0" for none.
std::string routeValue(const RdmDevice& record) {
    for (const auto& [id, entry] : record.interfaces)
        if (entry.defaultRoute != 0) return StringFunctions::ipToStr(IPv4{entry.defaultRoute});
    return "0.0.0.0";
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
        nlohmann::json applied = e;
        if (applied.is_object()) applied.erase("gateway");
        if (applied == a) {
            return CommandMatchResult{false, true, a,
                                      "Default gateway not applied: the device does not list IPV4_DEFAULT_ROUTE"};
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

std::unique_ptr<RdmGetCompletion> RdmCommandRunner::buildNetworkCompletion(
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
        if (getPid == Pid::IPV4_DEFAULT_ROUTE) return send(sender->buildGetIpv4DefaultRouteRequest(uid), t);
        return RdmSendTiming{};
    };
    auto extract = [gateway, uid, getPid, interfaceId]() -> std::optional<nlohmann::json> {
        const RdmDevice* record = gateway->getRemoteDevice(uid);
        if (record && getPid == Pid::IPV4_DEFAULT_ROUTE) return nlohmann::json{{"gateway", routeValue(*record)}};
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

namespace {

bool succeeded(const CommandCheckResult& r) {
    return r.status == CommandCheckStatus::Success || r.status == CommandCheckStatus::PartialSuccess;
}

// Writes that go one after the other under one request id: each follows when the one before succeeded;
// the first that fails, or the last, gives the caller's verdict.
struct StepChain {
    ICommandCoordinator* coordinator = nullptr;
    std::vector<std::shared_ptr<Command>> steps;
    RequestId id;
    bool ownsGroup = false;
    std::string deviceId;
    RdmCommandRunner::Completion onComplete;
    bool told = false;  // the caller has its verdict
};

void armStep(const std::shared_ptr<StepChain>& chain, size_t index);

CommandResult submitStep(const std::shared_ptr<StepChain>& chain, size_t index) {
    armStep(chain, index);
    return chain->coordinator->submit(std::move(*chain->steps[index]));
}

void armStep(const std::shared_ptr<StepChain>& chain, size_t index) {
    chain->steps[index]->onComplete = [chain, index](const CommandCheckResult& r) {
        NXLogging::LogContext context;
        context.requestId = chain->id;
        context.event = "api.device.property_change";
        context.origin = "api.device.property_change";
        context.deviceId = chain->deviceId;
        NXLogging::ScopedContext scope(context);
        if (succeeded(r) && index + 1 < chain->steps.size()) {
            NXLogging::logPlain(NXLogging::LogLevel::info, "RDM network change: step " + std::to_string(index + 1) +
                                                               " done, submitting the next write");
            auto submitted = submitStep(chain, index + 1);
            if (!submitted) {
                NXLogging::logPlain(NXLogging::LogLevel::warning, "RDM network change: follow-up write submission failed");
                if (!chain->told) {
                    chain->told = true;
                    if (chain->onComplete) chain->onComplete(CommandCheckResult::failure(getErrorMessage(submitted.error())));
                }
            }
            if (chain->ownsGroup && index + 2 == chain->steps.size()) chain->coordinator->closeRequestGroup(chain->id);
            return;
        }
        if (!succeeded(r))
            NXLogging::logPlain(NXLogging::LogLevel::warning, "RDM network change: a write failed, stopping follow-up");
        if (chain->ownsGroup && index + 1 < chain->steps.size()) chain->coordinator->closeRequestGroup(chain->id);
        if (!chain->told) {
            chain->told = true;
            if (chain->onComplete) chain->onComplete(r);
        }
    };
}

}  // namespace

CommandResult RdmCommandRunner::setIpAndSubnet(const ResolvedDevice& device, const IPv4& ip, const IPv4& mask,
                                               std::optional<RdmTransport> transport, const std::optional<IPv4>& gateway,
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
    nlohmann::json expected = {{"ip", StringFunctions::ipToStr(ip)}, {"subnetMask", StringFunctions::ipToStr(mask)}};
    // The default gateway is E1.37-2's IPV4_DEFAULT_ROUTE: written (and read back) where the device lists
    // it, and tried where it has not reported its list yet (the device's refusal then says whether it
    // supports the PID); where its list leaves the PID out the completion names `gateway` as not applied.
    const auto& supported = record->supportedParameters;
    const bool routeWritable =
        gateway && (supported.empty() ||
                    std::find(supported.begin(), supported.end(), Pid::IPV4_DEFAULT_ROUTE) != supported.end());
    CommandMatcher matcher = commandExactMatcher();
    if (gateway && !routeWritable) {
        expected["gateway"] = StringFunctions::ipToStr(*gateway);
        matcher = commandGatewayUnsupportedMatcher();
    }
    const bool dhcpOn = entry && entry->dhcp == 1;
    const bool single = !dhcpOn && !routeWritable;
    const bool ownsGroup = !single && (!requestId || requestId->empty());
    const std::optional<std::string> id = ownsGroup ? std::optional<std::string>(StringFunctions::generateRandomId()) : requestId;

    auto staticCommand = buildRdmCommand(device, DevicePropertyType::IpConfig, bytesOf(*set), record->uid,
                                         kNetworkTimeoutMs, previous, expected,
                                         buildNetworkCompletion(device.deviceId, DevicePropertyType::IpConfig,
                                                                record->uid, Pid::IPV4_STATIC_ADDRESS,
                                                                Pid::IPV4_CURRENT_ADDRESS, expected, matcher, interfaceId),
                                         transport, id, "");
    if (!staticCommand) return std::unexpected(staticCommand.error());
    if (single) {
        staticCommand->onComplete = std::move(onComplete);
        return coordinator_.submit(std::move(*staticCommand));
    }

    auto chain = std::make_shared<StepChain>();
    chain->coordinator = &coordinator_;
    chain->id = *id;
    chain->ownsGroup = ownsGroup;
    chain->deviceId = device.deviceId;
    chain->onComplete = std::move(onComplete);
    if (dhcpOn) {
        auto dhcpOff = sender_.buildSetIpv4DhcpModeRequest(record->uid, 0, interfaceId);
        if (!dhcpOff) return buildFailed();
        const nlohmann::json dhcpFalse = {{"dhcp", false}};
        auto offCommand = buildRdmCommand(
            device, DevicePropertyType::IpMode, bytesOf(*dhcpOff), record->uid, kNetworkTimeoutMs, {{"dhcp", true}},
            dhcpFalse,
            std::make_unique<RdmAckCompletion>(record->uid, Pid::IPV4_DHCP_MODE, "Failed to disable DHCP", dhcpFalse,
                                               RdmAckCompletion::TransportHook{}),
            transport, id, "");
        if (!offCommand) return std::unexpected(offCommand.error());
        NXLOG_INFO()
            .deviceId(device.deviceId)
            .requestId(*id)
            .message("RDM static IP change requires disabling DHCP first; submitting sequential request");
        chain->steps.push_back(std::make_shared<Command>(std::move(*offCommand)));
    }
    chain->steps.push_back(std::make_shared<Command>(std::move(*staticCommand)));
    if (routeWritable) {
        auto setRoute = sender_.buildSetIpv4DefaultRouteRequest(record->uid, interfaceId, gateway->value);
        if (!setRoute) return buildFailed();
        const nlohmann::json previousRoute = {{"gateway", routeValue(*record)}};
        const nlohmann::json expectedRoute = {{"gateway", StringFunctions::ipToStr(*gateway)}};
        auto routeCompletion =
            buildNetworkCompletion(device.deviceId, DevicePropertyType::IpConfig, record->uid, Pid::IPV4_DEFAULT_ROUTE,
                                   Pid::IPV4_DEFAULT_ROUTE, expectedRoute, commandExactMatcher(), interfaceId);
        // The address is in place by now: a device that does not know the PID leaves only the gateway out.
        routeCompletion->setRefusalVerdict(
            [expectedRoute, previousRoute](uint16_t reason) -> std::optional<CommandCheckResult> {
                if (reason != uint16_t(rdm::ResponseNACKReasonCode::UNKNOWN_PID)) return std::nullopt;
                return CommandCheckResult::partial(
                    expectedRoute, previousRoute,
                    "Default gateway not applied: the device does not support IPV4_DEFAULT_ROUTE");
            });
        auto routeCommand = buildRdmCommand(device, DevicePropertyType::IpConfig, bytesOf(*setRoute), record->uid,
                                            kNetworkTimeoutMs, previousRoute, expectedRoute,
                                            std::move(routeCompletion), transport, id, "");
        if (!routeCommand) return std::unexpected(routeCommand.error());
        chain->steps.push_back(std::make_shared<Command>(std::move(*routeCommand)));
    }
    if (ownsGroup) coordinator_.openRequestGroup(*id);
    auto submitted = submitStep(chain, 0);
    if (!submitted) {
        if (ownsGroup) coordinator_.closeRequestGroup(*id);
        return submitted;
    }
    return CommandSuccess(*id);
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
