#include "commands/ArtNetCommandRunner.h"

#include <array>

#include "artnet/ArtNetPackets.h"
#include "artnet/ArtNetRemoteDeviceInfo.h"
#include "artnet/ArtNetRemoteDeviceManager.h"
#include "catalogue/IDeviceRegistry.h"
#include "commands/ArtNetCompletion.h"
#include "commands/IdentifyReflection.h"
#include "commands/IpSettings.h"
#include "foundation/NXLogging.h"
#include "foundation/StringFunctions.h"
#include "llrp/ResolvedDevice.h"
#include "rest/UIDevice.h"

namespace {

constexpr const char* kIdentifyFailure = "Failed to toggle identify state. It might not be supported.";
constexpr const char* kIpTimeout = "Device did not answer ArtIpProg";

// What the runner reads of the node record, copied under the tick lock (the record may go with the
// next tick).
struct NodeSnapshot {
    IPv4 ip;
    IPv4 mask;
    IPv4 gateway;
    uint8_t bindIndex = 0;
    uint8_t status1 = 0;
    uint8_t status2 = 0;
    std::string shortName;
    std::string longName;
    size_t placeCount = 0;  // the record's port places (ArtNetRemoteDeviceInfo::portPlaces)
    std::optional<std::pair<uint8_t, uint8_t>> location;  // (slot, bind index) of the asked port
    // The page an ArtAddress goes to (the asked port's, else the node's own bind index) and the device's
    // index of its slot 0: what the completion checks the page's other ports against. No page when the
    // asked port's page has stopped answering.
    std::optional<ArtPollReplyMembers> page;
    uint16_t pageFirstPort = 0;
    // The device's index of this record's first port: a node on two addresses shows the ports of its
    // second address after those of its own, and a port there is written to the second address.
    uint16_t firstPort = 0;
};

std::string fieldText(const char* field, size_t size) { return StringFunctions::spanToStr(std::span<const char>(field, size)); }

// A port's index on the device is its place: pages gone silent keep theirs, so an index always names
// the same page and slot.
std::optional<NodeSnapshot> readNode(const ResolvedDevice& device, std::optional<uint16_t> portIndex = {}) {
    TickLock lock;
    if (device.networkManagers) lock = device.networkManagers->lockTickExecution();
    const ArtNetRemoteDeviceInfo* node = device.artNetDevice;
    if (!node) return std::nullopt;
    NodeSnapshot s;
    ArtNetRemoteDeviceManager* records = device.networkManagers ? device.networkManagers->artNetRemoteDeviceManager() : nullptr;
    if (portIndex && records) {
        uint16_t first = 0;
        for (const ArtNetRemoteDeviceInfo* shown : records->recordsShownWith(*device.artNetDevice)) {
            const auto count = uint16_t(shown->placeCount());
            if (*portIndex < first + count) {
                node = shown;
                s.firstPort = first;
                break;
            }
            first = uint16_t(first + count);
        }
    }
    const std::optional<uint16_t> localIndex =
        portIndex ? std::optional<uint16_t>(uint16_t(*portIndex - s.firstPort)) : std::nullopt;
    s.ip = node->info.networkIp;
    s.mask = node->info.networkMask;
    s.gateway = node->info.gatewayIpAddress;
    s.bindIndex = node->info.bindIndex;
    s.status1 = node->info.status1;
    s.status2 = node->info.status2;
    s.shortName = fieldText(node->info.shortName, sizeof node->info.shortName);
    s.longName = fieldText(node->info.longName, sizeof node->info.longName);
    s.placeCount = node->placeCount();
    if (localIndex && *localIndex < s.placeCount) s.location = node->portAtPlace(*localIndex);
    const uint8_t pageKey = s.location ? s.location->second : s.bindIndex;
    if (const ArtPollReplyMembers* page = node->info.findPage(pageKey)) s.page = *page;
    s.pageFirstPort = uint16_t(s.firstPort + node->placeOf(pageKey, 0).value_or(0));
    return s;
}

RequestId chooseRequestId(const std::optional<std::string>& requestId) {
    if (requestId && !requestId->empty()) return *requestId;
    const auto& thread = NXLogging::detail::threadContext;
    if (thread && thread->requestId && !thread->requestId->empty()) return *thread->requestId;
    return StringFunctions::generateRandomId();
}

Command makeArtNetCommandBase(const std::string& deviceId, DevicePropertyType type, nlohmann::json previous,
                              nlohmann::json expected, const NodeSnapshot& node,
                              const std::optional<std::string>& requestId) {
    Command c;
    c.requestId = chooseRequestId(requestId);
    c.deviceId = deviceId;
    c.operation = type == DevicePropertyType::Identify ? "api.device.identify" : "api.device.property_change";
    c.propertyType = type;
    c.previousValue = std::move(previous);
    c.expectedValue = std::move(expected);
    c.timeout = ArtNetCommandRunner::kTimeoutMs;
    c.matcher = commandExactMatcher();
    c.artNetTarget = node.ip;
    c.bindIndex = node.bindIndex;
    return c;
}

// Runs `send` with the thread's log context set to the command's.
template <class F>
Command::SendFunction withContext(const Command& c, F send) {
    return [requestId = c.requestId, origin = c.operation, deviceId = c.deviceId, send = std::move(send)]() {
        NXLogging::LogContext context;
        context.requestId = requestId;
        context.origin = origin;
        context.deviceId = deviceId;
        NXLogging::ScopedContext scope(context);
        return send();
    };
}

// An ArtAddress to the node's page that programs no port: every port of that page keeps its address.
std::unique_ptr<ArtPollCompletion> guardPage(std::unique_ptr<ArtPollCompletion> completion, const NodeSnapshot& node) {
    if (node.page) completion->setPageGuard(ArtNetPageGuard::keep(*node.page, node.pageFirstPort));
    return completion;
}

CommandResult refused(DeviceError::Kind kind) { return std::unexpected(CommandError(DeviceError{kind})); }

bool succeeded(const CommandCheckResult& r) {
    return r.status == CommandCheckStatus::Success || r.status == CommandCheckStatus::PartialSuccess;
}

}  // namespace

CommandResult ArtNetCommandRunner::identify(const ResolvedDevice& device, IdentifyStatus status,
                                            const std::optional<std::string>& requestId, Completion onComplete) {
    const std::string deviceId = device.deviceId;
    auto node = readNode(device);
    if (!node) return refused(DeviceError::Unsupported);
    const int current = (node->status1 >> 6) & 3;
    const int expected = status != 0 ? 1 : 3;
    NXLogging::logPlain(NXLogging::LogLevel::info,
                        "ArtNet identify details for device " + deviceId + " currentState=" + std::to_string(current) +
                            " expectedState=" + std::to_string(expected) +
                            " bindIndex=" + std::to_string(node->bindIndex) +
                            " targetIp=" + StringFunctions::ipToStr(node->ip));
    Command c = makeArtNetCommandBase(deviceId, DevicePropertyType::Identify, current, expected, *node, requestId);
    c.timeoutMessage = kIdentifyFailure;
    c.completion = guardPage(std::make_unique<ArtPollCompletion>(
                                 expected, commandExactMatcher(),
                                 [](const ArtPollReplyMembers& r) { return nlohmann::json((r.status1() >> 6) & 3); }, 10,
                                 kIdentifyFailure),
                             *node);
    // The device is looked up again when the command ends: the unified record may be gone by then.
    c.onComplete = [managers = device.networkManagers, deviceId, status, onComplete](const CommandCheckResult& r) {
        if (succeeded(r)) reflectIdentifyByDeviceId(managers, deviceId, status);
        if (onComplete) onComplete(r);
    };
    ArtNetIdentifyParams params{deviceId, node->ip, uint8_t(current), status, node->bindIndex, c.requestId};
    c.send = withContext(c, [this, params] { return sender_.sendIdentify(params); });
    NXLOG_INFO()
        .event("api.device.identify")
        .status(ks::logging::Status::requested)
        .deviceId(deviceId)
        .requestId(c.requestId)
        .kv("target", status != 0 ? "on" : "off")
        .message("Sending Art-Net identify");
    return coordinator_.submit(std::move(c));
}

CommandResult ArtNetCommandRunner::setLongName(const ResolvedDevice& device, const std::string& name,
                                               const std::optional<std::string>& requestId) {
    const std::string deviceId = device.deviceId;
    auto node = readNode(device);
    if (!node) {
        NXLOG_WARNING().deviceId(deviceId).message("Device does not support Art-Net long name");
        return refused(DeviceError::Unsupported);
    }
    Command c = makeArtNetCommandBase(deviceId, DevicePropertyType::ArtnetLongName, node->longName, name, *node, requestId);
    c.matcher = commandTruncationMatcher();
    c.completion = refreshingOtherFace(
        deviceId, guardPage(std::make_unique<ArtPollCompletion>(
                                name, commandTruncationMatcher(),
                                [](const ArtPollReplyMembers& r) {
                                    return nlohmann::json(fieldText(reinterpret_cast<const char*>(r.longNameField()),
                                                                    ArtPollReplyMembers::kLongNameSize));
                                },
                                3, "Name did not change; Max length might have been exceeded"),
                            *node));
    ArtNetLongNameParams params{deviceId, node->ip, name, node->longName, node->bindIndex, c.requestId};
    c.send = withContext(c, [this, params] { return sender_.sendSetLongName(params); });
    NXLOG_INFO()
        .event("api.device.property_change")
        .status(ks::logging::Status::requested)
        .deviceId(deviceId)
        .requestId(c.requestId)
        .kv("longName", name)
        .message("Setting Art-Net long name");
    return coordinator_.submit(std::move(c));
}

CommandResult ArtNetCommandRunner::setPort(const ResolvedDevice& device, uint16_t portIndex,
                                           const std::optional<std::string>& name,
                                           const std::optional<uint16_t>& universe, const std::optional<bool>& useSacn) {
    const std::string deviceId = device.deviceId;
    if (!name && !universe && !useSacn) {
        NXLOG_WARNING().deviceId(deviceId).kv("portIndex", portIndex).message("No Art-Net port fields provided for update");
        return refused(DeviceError::InvalidParameter);
    }
    if (universe && *universe > ArtNetSender::kMaxPortAddress) {
        NXLOG_WARNING().deviceId(deviceId).kv("universe", *universe).message("Port-Address out of range");
        return refused(DeviceError::InvalidParameter);
    }
    auto node = readNode(device, portIndex);
    if (!node) {
        NXLOG_WARNING().deviceId(deviceId).message("Device does not support setting Art-Net port configuration");
        return refused(DeviceError::Unsupported);
    }
    const uint16_t localIndex = uint16_t(portIndex - node->firstPort);  // the port's place in its record
    if (localIndex >= node->placeCount) {
        NXLOG_WARNING()
            .deviceId(deviceId)
            .kv("portIndex", portIndex)
            .kv("portCount", (long long)node->placeCount)
            .message("Port index out of range");
        return refused(DeviceError::InvalidPort);
    }
    if (!node->location) {
        NXLOG_WARNING().deviceId(deviceId).kv("portIndex", portIndex).message("Could not resolve port location for index");
        return refused(DeviceError::InvalidPort);
    }
    const auto [slot, pageBindIndex] = *node->location;
    if (!node->page || slot >= node->page->portCount()) {
        NXLOG_WARNING()
            .deviceId(deviceId)
            .kv("portIndex", portIndex)
            .kv("bindIndex", pageBindIndex)
            .message("The port's page does not answer");
        return refused(DeviceError::PortNotFound);
    }
    // A port that can only input is written through SwIn and read back as an input; one that can output
    // (an input too or not) through SwOut.
    const uint8_t portType = node->page->portType(slot);
    const bool input = (portType & 0x80) == 0 && (portType & 0x40) != 0;
    if (input && useSacn) {
        NXLOG_WARNING().deviceId(deviceId).kv("portIndex", portIndex).message("An input port has no output protocol");
        return refused(DeviceError::InvalidParameter);
    }
    if (name && name->size() > ArtNetSender::kShortNameBytes) {
        NXLOG_WARNING()
            .deviceId(deviceId)
            .kv("portName", *name)
            .kv("maxLength", (long long)ArtNetSender::kShortNameBytes)
            .message("Art-Net short name exceeds max length, device may truncate it");
    }
    nlohmann::json previous = {{"index", portIndex}};
    nlohmann::json expected = {{"index", portIndex}};
    if (name) {
        previous["portName"] = node->shortName;
        expected["portName"] = *name;
    }
    if (universe) {
        auto client = registry_.getDevice(device.deviceId);
        if (!client) {
            NXLOG_WARNING().deviceId(deviceId).message("Missing UI device state");
            return refused(DeviceError::DeviceNotFound);
        }
        auto port = client->getPortAtIndex(portIndex);
        if (!port) {
            NXLOG_WARNING().deviceId(deviceId).kv("portIndex", portIndex).message("No port found at index");
            return refused(DeviceError::PortNotFound);
        }
        previous["universe"] = port->getUniverse();
        expected["universe"] = *universe;
    }
    if (useSacn) {
        previous["protocol"] = (node->page->goodOutputA(slot) & 0x01) ? "sACN" : "ArtNet";
        expected["protocol"] = *useSacn ? "sACN" : "ArtNet";
    }
    Command c = makeArtNetCommandBase(deviceId, DevicePropertyType::ArtNetPort, {{"artNetPort", previous}},
                                      {{"artNetPort", expected}}, *node, std::nullopt);
    c.bindIndex = pageBindIndex;
    c.matcher = artNetPortMatcher();
    auto completion = std::make_unique<ArtPollCompletion>(
        c.expectedValue, artNetPortMatcher(),
        artNetPortExtractor(portIndex, slot, name.has_value(), universe.has_value(), useSacn.has_value(), input), 3,
        "Art-Net port configuration did not change after multiple polls", pageBindIndex);
    // The page's other ports keep their nibbles; a new universe moves the page's net and sub-net, and
    // with it every other port of the page (named in the completion).
    if (node->page) {
        completion->setPageGuard(ArtNetPageGuard::keep(*node->page, node->pageFirstPort, slot,
                                                       universe ? std::optional<uint16_t>(*universe) : std::nullopt));
    }
    c.completion = refreshingOtherFace(deviceId, std::move(completion));
    ArtNetPortUpdateParams params{deviceId, node->ip, slot, pageBindIndex, name, universe, useSacn, c.requestId, input};
    c.send = withContext(c, [this, params] { return sender_.sendSetPort(params); });
    return coordinator_.submit(std::move(c));
}

std::unique_ptr<CommandCompletionPolicy> ArtNetCommandRunner::refreshingOtherFace(
    const std::string& deviceId, std::unique_ptr<CommandCompletionPolicy> inner) {
    // The refresh is looked up when the verdict is in: whoever installed it may have taken it back since.
    OtherFaceRefreshCompletion::Refresh refresh = [this, deviceId](std::function<void()> done) {
        if (otherFaceRefresh_)
            otherFaceRefresh_(deviceId, std::move(done));
        else
            done();
    };
    return std::make_unique<OtherFaceRefreshCompletion>(std::move(inner), std::move(refresh),
                                                        std::chrono::milliseconds(kOtherFaceRefreshLimitMs));
}

IArtNetCommandRunner::Completion ArtNetCommandRunner::ipChangeCompletion(const std::string& deviceId,
                                                                         Completion onComplete) {
    return [this, deviceId, onComplete = std::move(onComplete)](const CommandCheckResult& r) {
        if (succeeded(r) && onIpChange_) onIpChange_(deviceId);
        if (onComplete) onComplete(r);
    };
}

CommandResult ArtNetCommandRunner::setIpAndSubnet(const ResolvedDevice& device, const IPv4& ip, const IPv4& subnetMask,
                                                  const std::optional<IPv4>& gateway,
                                                  const std::optional<std::string>& requestId, Completion onComplete) {
    const std::string deviceId = device.deviceId;
    auto node = readNode(device);
    if (!node) {
        NXLOG_WARNING().deviceId(deviceId).message("Device does not support setting network settings");
        return refused(DeviceError::Unsupported);
    }
    if (auto valid = validateIpSettings(ip, subnetMask, gateway); !valid) {
        NXLOG_WARNING()
            .deviceId(deviceId)
            .kv("ip", ip)
            .kv("subnetMask", subnetMask)
            .errorMessage(valid.error().reason)
            .message("Refused IP settings");
        return refused(DeviceError::InvalidParameter);
    }
    nlohmann::json previous = {{"ip", StringFunctions::ipToStr(node->ip)}, {"subnetMask", StringFunctions::ipToStr(node->mask)}};
    nlohmann::json expected = {{"ip", StringFunctions::ipToStr(ip)}, {"subnetMask", StringFunctions::ipToStr(subnetMask)}};
    if (gateway) {
        previous["gateway"] = StringFunctions::ipToStr(node->gateway);
        expected["gateway"] = StringFunctions::ipToStr(*gateway);
    }
    Command c = makeArtNetCommandBase(deviceId, DevicePropertyType::IpConfig, previous, expected, *node, requestId);
    c.timeout = kIpTimeoutMs;
    c.timeoutMessage = kIpTimeout;
    c.artNetProgrammedIp = ip;
    c.completion = std::make_unique<ArtIpProgCompletion>(DevicePropertyType::IpConfig, expected);
    c.onComplete = ipChangeCompletion(deviceId, std::move(onComplete));
    ArtNetIpAndSubnetParams params{deviceId, node->ip, ip, subnetMask, node->ip, node->mask, gateway, c.requestId};
    // The node may answer from its new address: its record is told to follow that answer there.
    ArtNetRemoteDeviceManager* records = device.networkManagers ? device.networkManagers->artNetRemoteDeviceManager() : nullptr;
    c.send = withContext(c, [this, params, records] {
        auto sent = sender_.sendSetIpAndSubnet(params);
        if (sent && records) records->expectIpMove(params.targetIp, params.ip);
        return sent;
    });
    return coordinator_.submit(std::move(c));
}

CommandResult ArtNetCommandRunner::enableDhcp(const ResolvedDevice& device, const std::optional<std::string>& requestId,
                                              Completion onComplete) {
    const std::string deviceId = device.deviceId;
    auto node = readNode(device);
    if (!node) {
        NXLOG_WARNING().deviceId(deviceId).message("Device does not support enabling DHCP");
        return refused(DeviceError::Unsupported);
    }
    const nlohmann::json previous = {{"dhcp", (node->status2 & 0x02) != 0}};
    const nlohmann::json expected = {{"dhcp", true}};
    Command c = makeArtNetCommandBase(deviceId, DevicePropertyType::IpMode, previous, expected, *node, requestId);
    c.timeout = kIpTimeoutMs;
    c.timeoutMessage = kIpTimeout;
    c.completion = std::make_unique<ArtIpProgCompletion>(DevicePropertyType::IpMode, expected);
    c.onComplete = ipChangeCompletion(deviceId, std::move(onComplete));
    ArtNetEnableDhcpParams params{deviceId, node->ip, c.requestId};
    c.send = withContext(c, [this, params] { return sender_.sendEnableDhcp(params); });
    return coordinator_.submit(std::move(c));
}
