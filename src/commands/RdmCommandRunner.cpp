#include "commands/RdmCommandRunner.h"

#include <map>

#include <nlohmann/json.hpp>

#include "commands/ArtNetCompletion.h"
#include "commands/ArtNetSender.h"
#include "commands/IdentifyReflection.h"
#include "commands/RdmCompletion.h"
#include "foundation/NXLogging.h"
#include "foundation/StringFunctions.h"
#include "llrp/ResolvedDevice.h"
#include "rdm/RdmDevice.h"

namespace {

constexpr const char* kRdmIdentifyFailure = "Failed to toggle identify state. It might not be supported.";
constexpr uint32_t kVerificationTimeoutMs = 1000;

CommandResult refused(CommandError error) { return std::unexpected(std::move(error)); }
CommandError invalidParameter() { return DeviceError{DeviceError::InvalidParameter}; }
CommandError unsupported() { return DeviceError{DeviceError::Unsupported}; }
CommandError buildFailed() { return RdmError{RdmError::BuildFailed}; }

std::vector<char> bytesOf(const std::vector<uint8_t>& packet) { return {packet.begin(), packet.end()}; }

std::string labelText(const RdmLabel& label) { return StringFunctions::spanToStr(std::span<const char>(label)); }

uint16_t setPidOf(const std::vector<char>& packet) {
    return packet.size() > 22 ? uint16_t((uint8_t(packet[21]) << 8) | uint8_t(packet[22])) : 0;
}

}  // namespace

std::optional<std::string> dmxStartAddressRefusal(const RdmDevice& record, int64_t address) {
    if (address < 1 || address > 512) return std::string("DMX address out of range");
    const int64_t footprint = record.dmxFootprint;
    if (footprint > 0 && address > 512 - footprint + 1)
        return "DMX address " + std::to_string(address) + " leaves no room for the device's " +
               std::to_string(footprint) + " slots (highest start address " + std::to_string(512 - footprint + 1) +
               ")";
    return std::nullopt;
}

std::optional<std::string> dmxPersonalityRefusal(const RdmDevice& record, int64_t personality) {
    if (personality < 1 || personality > 255) return std::string("DMX personality out of range");
    if (record.personalityCount > 0 && personality > record.personalityCount)
        return "DMX personality " + std::to_string(personality) + " does not exist: the device has " +
               std::to_string(record.personalityCount);
    return std::nullopt;
}

std::string cutRdmLabel(const std::string& label) {
    return std::string(ArtNetSender::cutToCharacterBoundary(label, 32));
}

const RdmPropertyDescriptor* findRdmPropertyDescriptor(DevicePropertyType type) {
    static const std::map<DevicePropertyType, RdmPropertyDescriptor> table = [] {
        std::map<DevicePropertyType, RdmPropertyDescriptor> t;
        t[DevicePropertyType::Identify] = {
            uint16_t(rdm::RDMParameterID::IDENTIFY_DEVICE), commandExactMatcher(),
            [](IRdmSender& s, const RdmUid& u) { return s.buildGetIdentifyRequest(u); },
            [](const RdmDevice& d) { return std::optional<nlohmann::json>(int(d.identify != 0 ? 1 : 0)); }};
        t[DevicePropertyType::RdmDeviceLabel] = {
            uint16_t(rdm::RDMParameterID::DEVICE_LABEL), commandTruncationMatcher(),
            [](IRdmSender& s, const RdmUid& u) { return s.buildGetDeviceLabelRequest(u); },
            [](const RdmDevice& d) { return std::optional<nlohmann::json>(labelText(d.deviceLabel)); }};
        t[DevicePropertyType::DmxAddress] = {
            uint16_t(rdm::RDMParameterID::DMX_START_ADDRESS), commandExactMatcher(),
            [](IRdmSender& s, const RdmUid& u) { return s.buildGetDmxStartAddressRequest(u); },
            [](const RdmDevice& d) { return std::optional<nlohmann::json>(unsigned(d.dmxStartAddress)); }};
        t[DevicePropertyType::DmxPersonality] = {
            uint16_t(rdm::RDMParameterID::DMX_PERSONALITY), commandExactMatcher(),
            [](IRdmSender& s, const RdmUid& u) { return s.buildGetDmxPersonalityRequest(u); },
            [](const RdmDevice& d) { return std::optional<nlohmann::json>(unsigned(d.currentPersonality)); }};
        return t;
    }();
    auto it = table.find(type);
    return it == table.end() ? nullptr : &it->second;
}

std::expected<Command, CommandError> RdmCommandRunner::buildRdmCommand(
    const ResolvedDevice& device, DevicePropertyType type, std::vector<char> set, const RdmUid& uid, uint32_t timeoutMs,
    const nlohmann::json& previous, const nlohmann::json& expected, std::unique_ptr<CommandCompletionPolicy> completion,
    std::optional<RdmTransport> transport, const std::optional<std::string>& requestId, std::string timeoutMessage) {
    if (!completion) {
        const auto setPid = rdm::RDMParameterID(setPidOf(set));
        const std::string deviceId = device.deviceId;
        IRdmSender* sender = &sender_;
        auto poller = [sender, deviceId, uid, type](RdmTransport t) {
            auto get = sender->buildGetQueuedMessageRequest(uid, rdm::StatusType::STATUS_ERROR);
            if (!get) return false;
            return sender->sendVerificationGet(deviceId, bytesOf(*get), type, t, kVerificationTimeoutMs).sent;
        };
        if (const RdmPropertyDescriptor* descriptor = findRdmPropertyDescriptor(type)) {
            const bool identify = type == DevicePropertyType::Identify;
            IRdmGateway* gateway = &gateway_;
            auto sendGet = [sender, descriptor, deviceId, uid, type](RdmTransport t) {
                auto get = descriptor->buildGet(*sender, uid);
                if (!get) return RdmSendTiming{};
                return sender->sendVerificationGet(deviceId, bytesOf(*get), type, t, kVerificationTimeoutMs);
            };
            auto extract = [gateway, descriptor, uid]() -> std::optional<nlohmann::json> {
                const RdmDevice* record = gateway->getRemoteDevice(uid);
                if (!record) return std::nullopt;
                return descriptor->extract(*record);
            };
            completion = std::make_unique<RdmGetCompletion>(
                uid, setPid, rdm::RDMParameterID(descriptor->getPid), expected, descriptor->matcher, sendGet, extract,
                identify ? 8 : 3, identify ? 1000 : 300, identify ? kRdmIdentifyFailure : "RDM verification GET failed",
                poller, RdmGetCompletion::TransportHook{});
        } else {
            completion = std::make_unique<RdmAckCompletion>(uid, setPid, "RDM command failed", true, poller);
        }
    }
    return sender_.buildCommand(device, type, std::move(set), timeoutMs, previous, expected, false, {}, {},
                                std::move(completion), transport, requestId, std::move(timeoutMessage));
}

CommandResult RdmCommandRunner::sendRdmCommand(const ResolvedDevice& device, DevicePropertyType type,
                                               std::vector<char> set, const RdmUid& uid, uint32_t timeoutMs,
                                               const nlohmann::json& previous, const nlohmann::json& expected,
                                               const std::optional<std::string>& requestId,
                                               std::optional<RdmTransport> transport, Completion onComplete) {
    auto command = buildRdmCommand(device, type, std::move(set), uid, timeoutMs, previous, expected, nullptr, transport,
                                   requestId, type == DevicePropertyType::Identify ? kRdmIdentifyFailure : "");
    if (!command) return std::unexpected(command.error());
    command->onComplete = std::move(onComplete);
    return coordinator_.submit(std::move(*command));
}

CommandResult RdmCommandRunner::identify(const ResolvedDevice& device, uint8_t on,
                                         const std::optional<std::string>& requestId, Completion onComplete,
                                         std::optional<RdmTransport> transport) {
    auto record = device.copyRdmDevice();
    if (!record) return refused(unsupported());
    auto set = sender_.buildSetIdentifyRequest(record->uid, on == 1);
    if (!set) return refused(buildFailed());
    NXLOG_INFO()
        .event("api.device.identify")
        .status(ks::logging::Status::requested)
        .deviceId(device.deviceId)
        .requestId(requestId.value_or(""))
        .kv("target", on != 0 ? "on" : "off")
        .message("Sending RDM identify");
    // The device is looked up again when the command ends: the unified record may be gone by then.
    Completion wrapped = [managers = device.networkManagers, deviceId = device.deviceId, on,
                          onComplete = std::move(onComplete)](const CommandCheckResult& r) {
        if (r.status == CommandCheckStatus::Success || r.status == CommandCheckStatus::PartialSuccess) {
            reflectIdentifyByDeviceId(managers, deviceId, on);
        }
        if (onComplete) onComplete(r);
    };
    return sendRdmCommand(device, DevicePropertyType::Identify, bytesOf(*set), record->uid, 10000,
                          int(record->identify != 0 ? 1 : 0), unsigned(on), requestId, transport, std::move(wrapped));
}

CommandResult RdmCommandRunner::setDeviceLabel(const ResolvedDevice& device, const std::string& label,
                                               const std::optional<std::string>& requestId) {
    auto record = device.copyRdmDevice();
    if (!record) return refused(unsupported());
    const RdmLabel field = makeRdmLabel(cutRdmLabel(label));
    auto set = sender_.buildSetDeviceLabelRequest(record->uid, field);
    if (!set) return refused(buildFailed());
    return sendRdmCommand(device, DevicePropertyType::RdmDeviceLabel, bytesOf(*set), record->uid, 3000,
                          labelText(record->deviceLabel), label, requestId, std::nullopt, {});
}

CommandResult RdmCommandRunner::setDmxStartAddress(const ResolvedDevice& device, uint16_t address) {
    auto record = device.copyRdmDevice();
    if (!record) return refused(unsupported());
    if (auto why = dmxStartAddressRefusal(*record, address)) {
        NXLOG_WARNING().deviceId(device.deviceId).kv("dmxAddress", address).message(*why);
        return refused(invalidParameter());
    }
    auto set = sender_.buildSetDmxStartAddressRequest(record->uid, address);
    if (!set) return refused(buildFailed());
    return sendRdmCommand(device, DevicePropertyType::DmxAddress, bytesOf(*set), record->uid, 3000,
                          unsigned(record->dmxStartAddress), unsigned(address), std::nullopt, std::nullopt, {});
}

CommandResult RdmCommandRunner::setDmxPersonality(const ResolvedDevice& device, uint8_t personality) {
    auto record = device.copyRdmDevice();
    if (!record) return refused(unsupported());
    if (auto why = dmxPersonalityRefusal(*record, personality)) {
        NXLOG_WARNING().deviceId(device.deviceId).kv("personality", personality).message(*why);
        return refused(invalidParameter());
    }
    auto set = sender_.buildSetDmxPersonalityRequest(record->uid, personality);
    if (!set) return refused(buildFailed());
    return sendRdmCommand(device, DevicePropertyType::DmxPersonality, bytesOf(*set), record->uid, 3000,
                          unsigned(record->currentPersonality), unsigned(personality), std::nullopt, std::nullopt, {});
}

CommandResult RdmCommandRunner::resetDevice(const ResolvedDevice& device, uint8_t mode,
                                            const std::optional<std::string>& requestId) {
    auto record = device.copyRdmDevice();
    if (!record) return refused(unsupported());
    if (mode != 0x01 && mode != 0xFF) {
        NXLOG_WARNING().deviceId(device.deviceId).kv("resetMode", mode).message("Reset mode must be warm (1) or cold (255)");
        return refused(invalidParameter());
    }
    auto set = sender_.buildResetDeviceRequest(record->uid, mode);
    if (!set) return refused(buildFailed());
    NXLOG_INFO()
        .event("api.device.property_change")
        .status(ks::logging::Status::requested)
        .deviceId(device.deviceId)
        .requestId(requestId.value_or(""))
        .kv("resetMode", mode)
        .message("Sending RDM reset device");
    return sendRdmCommand(device, DevicePropertyType::RdmResetDevice, bytesOf(*set), record->uid, 5000, nullptr,
                          nullptr, requestId, std::nullopt, {});
}
