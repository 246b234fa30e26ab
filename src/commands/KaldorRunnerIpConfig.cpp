// The gateway runner's IP configuration: the static record checked before anything is sent, the write
// marked in flight at the old address, and the answer handed to the device controller.
#include "commands/KaldorRunnerSupport.h"

namespace kaldor_runner {
namespace {

// A static address the gateway could not be reached at is refused before anything is sent.
std::optional<std::string> ipRefusal(const kaldor::IpConfig& wire) {
    // With DHCP on, the address, mask and gateway texts are not looked at, so a record holding
    // empty or stale static values still passes.
    if (wire.isDhcp) return std::nullopt;
    const auto ip = IPv4::tryParse(wire.ipAddress);
    const auto mask = IPv4::tryParse(wire.subnetMask);
    if (!ip) return "IP address is not a dotted IPv4 address";
    if (!mask) return "subnet mask is not a dotted IPv4 address";
    // Gateways report "no default gateway" as an empty text or as 0.0.0.0.
    std::optional<IPv4> gateway;
    if (!wire.gateway.empty()) {
        gateway = IPv4::tryParse(wire.gateway);
        if (!gateway) return "gateway is not a dotted IPv4 address";
        if (*gateway == IPv4{}) gateway.reset();
    }
    if (auto checked = validateIpSettings(*ip, *mask, gateway); !checked) return checked.error().reason;
    return std::nullopt;
}

}  // namespace
}  // namespace kaldor_runner

using namespace kaldor_runner;

// Lays the update over the cached record, checks the merged result and submits a command. The
// returned value covers only the refusal or the submission; the outcome of the write itself
// reaches the command later, through complete in the setIpConfig callback.
CommandResult KaldorCommandRunner::setIpConfig(const ResolvedDevice& device, const KaldorIpConfigUpdate& config) {
    if (!device.kaldorDevice) {
        NXLOG_ERROR().deviceId(device.deviceId).message("Kaldor IP address change failed: device has no Kaldor transport");
        return refused(DeviceError::Unsupported);
    }
    json previous = json::object();
    // Without a cached IP configuration this keeps its defaults and `previous` stays an empty
    // object, so the check below then sees only what the update carries.
    kaldor::IpConfig wire;
    readGatewayRecord(device, [&](const kaldor::KaldorDeviceInfo* info) {
        if (!info || !info->ipConfig) return;
        wire = *info->ipConfig;
        previous = json(kaldor::toRest(*info->ipConfig));
    });
    // Only the fields the update sets replace cached ones. An update with just a gateway keeps the
    // cached address and mask, and the three are then checked together.
    if (config.ipAddressIsSet()) wire.ipAddress = config.getIpAddress();
    if (config.subnetMaskIsSet()) wire.subnetMask = config.getSubnetMask();
    if (config.gatewayIsSet()) wire.gateway = config.getGateway();
    if (config.isDhcpIsSet()) wire.isDhcp = config.isIsDhcp();
    if (const auto refusal = ipRefusal(wire)) {
        NXLOG_ERROR()
            .event(kPropertyChange)
            .status(ks::logging::Status::rejected)
            .deviceId(device.deviceId)
            .errorMessage(*refusal)
            .message("Kaldor IP address change failed");
        return refused(DeviceError::InvalidParameter);
    }
    Command c = makeKaldorCommand(device, DevicePropertyType::KaldorIpConfig, std::move(previous), json(config),
                                  kShortTimeoutSeconds, std::nullopt);
    // Copied out because c is moved into submit below, while the failure log after it still needs
    // the id.
    const RequestId requestId = c.requestId;
    c.send = [this, target = targetOf(device, c), gateway = device.kaldorDevice, wire, config] {
        // Read before the write goes out: the callback needs the address the gateway had, and by
        // then the device object may report the new one.
        const std::string oldIp = gateway->ipAddress();
        // Released by its id: the gateway answers from, and is tracked at, its new address by then.
        const std::uint64_t mark = gateway_.markCommandInFlight(oldIp, std::chrono::seconds(kShortTimeoutSeconds));
        gateway->setRequestId(target.requestId);
        gateway->setIpConfig(wire, [this, target, oldIp, mark, newIp = wire.ipAddress, config](HttpResult r) {
            const NXLogging::ScopedContext scope(asyncCallbackContext(target.deviceId, target.requestId,
                                                                      kPropertyChange));
            // Released ahead of every branch, so a failed, an unconfirmed and an accepted write
            // all end the mark.
            gateway_.releaseCommandMark(mark);
            const int code = static_cast<int>(r);
            // Codes 0 to 2 count as a write that went out: 0 is accepted, 1 and 2 are sent but
            // unconfirmed. Any other value, such as 3 or -1, is a failure.
            if (code > 2 || code < 0) {
                // When the hook returns true the command is left open here: no complete and no
                // error line. When it is unset or returns false, the failure is logged and
                // completed below.
                if (callbacks_.onIpConfigHttpFailure && callbacks_.onIpConfigHttpFailure(target.deviceId, config, r))
                    return;  // the device controller carries the change on; the coordinator's time-out ends it
                NXLogging::LogBuilder line(__FILE__, __func__, __LINE__);
                line.level(NXLogging::LogLevel::error).deviceId(target.deviceId).requestId(target.requestId).kv("httpResult", code);
                if (!oldIp.empty()) line.kv("oldIp", oldIp);
                if (!newIp.empty()) line.kv("newIp", newIp);
                line.message("Kaldor IP address change failed");
                complete(target, CommandCheckResult::failure(httpResultToErrorMessage(r, "IP configuration update")));
                return;
            }
            {
                NXLogging::LogBuilder line(__FILE__, __func__, __LINE__);
                line.level(NXLogging::LogLevel::info).deviceId(target.deviceId).requestId(target.requestId);
                if (code != 0) line.kv("httpResult", code);
                if (!oldIp.empty()) line.kv("oldIp", oldIp);
                if (!newIp.empty()) line.kv("newIp", newIp);
                line.message(code == 0 ? "Kaldor IP address change accepted by device"
                                       : "Kaldor IP address change request sent; waiting for rediscovery");
            }
            // Called for unconfirmed writes too, and before the command is completed. The device
            // pointer is null when the unified device is no longer found, so the receiver has to
            // allow for that.
            if (callbacks_.onIpChanged) {
                UnifiedDevice* unified = nullptr;
                withUnifiedDevice(target, [&](UnifiedDevice& found, kaldor::KaldorDeviceInfo*) { unified = &found; });
                callbacks_.onIpChanged(target.deviceId, oldIp, newIp, unified);
            }
            if (code == 0) {
                complete(target, {CommandCheckStatus::Success, json(newIp), nullptr, "Update successful"});
            } else {
                // The gateway may have moved, but nothing confirmed it.
                CommandCheckResult verdict = verificationFetchFailureResult(r, json(newIp));
                // Cleared so that the verdict does not carry the new address as an expected value;
                // the address was passed in only to build the result.
                verdict.expected = nullptr;
                complete(target, verdict);
            }
        });
        // Says only that the request was handed to the device object; the HTTP result arrives in
        // the callback above.
        return std::expected<void, CommandError>();
    };
    auto result = coordinator_.submit(withSendTimeVerdict(std::move(c)));
    if (!result) {
        NXLOG_ERROR()
            .deviceId(device.deviceId)
            .requestId(requestId)
            .errorMessage(getErrorMessage(result.error()))
            .message("Kaldor IP address change failed");
    }
    return result;
}
