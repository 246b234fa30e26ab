#include "commands/RdmSender.h"

#include <cstdio>
#include <exception>

#include <nlohmann/json.hpp>

#include "devicemodel/INetworkManagers.h"
#include "devicemodel/UnifiedDevice.h"
#include "foundation/NXLogging.h"
#include "foundation/StringFunctions.h"
#include "llrp/ResolvedDevice.h"
#include "signet/DeviceInfo.h"

const char* rdmTransportPlainName(RdmTransport transport) noexcept {
    switch (transport) {
        case RdmTransport::ArtNet: return "ART_RDM";
        case RdmTransport::Llrp: return "LLRP";
        case RdmTransport::SigNet: return "SIGNET";
    }
    return "UNKNOWN";
}

const char* rdmTransportLogName(RdmTransport transport) noexcept {
    switch (transport) {
        case RdmTransport::ArtNet: return "art-rdm";
        case RdmTransport::Llrp: return "llrp";
        case RdmTransport::SigNet: return "signet";
    }
    return "unknown";
}

std::optional<RdmUid> rdmPacketDestination(std::span<const char> packet) {
    if (packet.size() < 9) return std::nullopt;
    auto byte = [&](size_t i) { return uint32_t(uint8_t(packet[i])); };
    return RdmUid(uint16_t((byte(3) << 8) | byte(4)), (byte(5) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8));
}

namespace {

long long transactionNumber(std::span<const char> packet) {
    return packet.size() > 15 ? (long long)uint8_t(packet[15]) : -1;
}

const char* operationFor(DevicePropertyType type) {
    return type == DevicePropertyType::Identify ? "api.device.identify" : "api.device.property_change";
}

using PacketSendResult = RdmPacketSender::SendResult;

// The lines and refusals every packet sender writes alike.
PacketSendResult refuseInvalidPacket(const SendRdmCommandParams& p, const char* message) {
    NXLOG_ERROR().deviceId(p.deviceId).requestId(p.requestId).message(message);
    return std::unexpected(CommandError(DeviceError{DeviceError::InvalidParameter}));
}

PacketSendResult logScheduled(const SendRdmCommandParams& p, const RdmUid& uid, PacketSendResult result,
                              const char* message) {
    if (result) {
        NXLOG_INFO()
            .deviceId(p.deviceId)
            .requestId(p.requestId)
            .kv("rdmUid", uid)
            .kv("transactionNumber", transactionNumber(p.payload))
            .message(message);
    }
    return result;
}

PacketSendResult refuseFailedSchedule(const SendRdmCommandParams& p, const RdmUid& uid, const std::exception& e,
                                      const char* message) {
    NXLOG_ERROR().deviceId(p.deviceId).requestId(p.requestId).kv("rdmUid", uid).errorMessage(e.what()).message(message);
    return std::unexpected(CommandError(DeviceError{DeviceError::ScheduleFailed}));
}

}  // namespace

// --- Packet senders

RdmPacketSender::SendResult RdmPacketSender::sendArtRdmCommand(const SendRdmCommandParams& p) {
    // An empty or short packet has no destination.
    auto uid = rdmPacketDestination(p.payload);
    if (!uid) return refuseInvalidPacket(p, "Invalid requestPacket parameter for sendArtRdmCommand");
    try {
        auto entry = gateway_.findTodEntry(*uid);
        if (!entry) {
            NXLOG_ERROR().deviceId(p.deviceId).requestId(p.requestId).kv("rdmUid", *uid).message(
                "RDM device not found in TOD entries");
            return std::unexpected(CommandError(DeviceError{DeviceError::DeviceNotFound}));
        }
        if (entry->advertisers.empty()) {
            NXLOG_ERROR().deviceId(p.deviceId).requestId(p.requestId).kv("rdmUid", *uid).message(
                "RDM device has no active TOD advertiser");
            return std::unexpected(CommandError(DeviceError{DeviceError::DeviceNotFound}));
        }
        NXNetworkLinkInterface* link = entry->routeLink ? entry->routeLink : gateway_.findFirstBindIndexLink(entry->ip);
        std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(p.payload.data()) + 1, p.payload.size() - 1);
        return logScheduled(p, *uid, gateway_.scheduleArtRdm(entry->ip, link, entry->net, entry->address, body, p.requestId),
                            "Art-Net RDM command scheduled");
    } catch (const std::exception& e) {
        return refuseFailedSchedule(p, *uid, e, "Failed to schedule Art-Net RDM command");
    }
}

RdmPacketSender::SendResult RdmPacketSender::sendLlrpRdmCommand(const SendRdmCommandParams& p) {
    auto uid = rdmPacketDestination(p.payload);
    if (!uid) return refuseInvalidPacket(p, "Invalid requestPacket parameter for sendLlrpRdmCommand");
    const uint32_t transaction = nextLlrpTransaction_ ? nextLlrpTransaction_() : llrpCounter_.fetch_add(1);
    // The gateway takes a mutable view; it gets its own copy so the command's packet stays as built.
    std::vector<char> packet(p.payload.begin(), p.payload.end());
    try {
        return logScheduled(p, *uid, gateway_.sendLlrpRdmByUid(*uid, transaction, packet, p.requestId),
                            "LLRP RDM command scheduled");
    } catch (const std::exception& e) {
        return refuseFailedSchedule(p, *uid, e, "Failed to schedule LLRP RDM command");
    }
}

RdmPacketSender::SendResult RdmPacketSender::sendSignetRdmCommand(const SendRdmCommandParams& p) {
    auto uid = rdmPacketDestination(p.payload);
    if (!uid) return std::unexpected(CommandError(DeviceError{DeviceError::InvalidParameter}));
    std::vector<char> packet(p.payload.begin(), p.payload.end());
    try {
        return gateway_.sendSignetRdmByUid(*uid, packet, std::chrono::milliseconds(p.timeoutMs), p.requestId);
    } catch (const std::exception& e) {
        return refuseFailedSchedule(p, *uid, e, "Failed to schedule Sig-Net RDM command");
    }
}

// --- Request builders

RdmSender::Packet RdmSender::buildSetIdentifyRequest(const RdmUid& u, bool on) { return builder_.buildSetIdentifyRequest(u, on); }
RdmSender::Packet RdmSender::buildSetDeviceLabelRequest(const RdmUid& u, const std::array<char, 32>& label) {
    return builder_.buildSetDeviceLabelRequest(u, label);
}
RdmSender::Packet RdmSender::buildSetDmxStartAddressRequest(const RdmUid& u, uint16_t address) {
    return builder_.buildSetDmxStartAddressRequest(u, address);
}
RdmSender::Packet RdmSender::buildSetDmxPersonalityRequest(const RdmUid& u, uint8_t personality) {
    return builder_.buildSetDmxPersonalityRequest(u, personality);
}
RdmSender::Packet RdmSender::buildGetIdentifyRequest(const RdmUid& u) { return builder_.buildGetIdentifyRequest(u); }
RdmSender::Packet RdmSender::buildGetDeviceLabelRequest(const RdmUid& u) { return builder_.buildGetDeviceLabelRequest(u); }
RdmSender::Packet RdmSender::buildGetDmxStartAddressRequest(const RdmUid& u) {
    return builder_.buildGetDmxStartAddressRequest(u);
}
RdmSender::Packet RdmSender::buildGetDmxPersonalityRequest(const RdmUid& u) {
    return builder_.buildGetDmxPersonalityRequest(u);
}
RdmSender::Packet RdmSender::buildGetQueuedMessageRequest(const RdmUid& u, rdm::StatusType statusType) {
    return builder_.buildGetQueuedMessageRequest(u, statusType);
}
RdmSender::Packet RdmSender::buildGetIpv4CurrentAddressRequest(const RdmUid& u, uint32_t interfaceId) {
    return builder_.buildGetIpv4CurrentAddressRequest(u, interfaceId);
}
RdmSender::Packet RdmSender::buildGetIpv4DhcpModeRequest(const RdmUid& u, uint32_t interfaceId) {
    return builder_.buildGetIpv4DhcpModeRequest(u, interfaceId);
}
RdmSender::Packet RdmSender::buildResetDeviceRequest(const RdmUid& u, uint8_t resetType) {
    return builder_.buildResetDeviceRequest(u, resetType);
}
RdmSender::Packet RdmSender::buildSetIpv4StaticAddressRequest(const RdmUid& u, uint32_t address, uint8_t prefixLength,
                                                              uint32_t interfaceId) {
    return builder_.buildSetIpv4StaticAddressRequest(u, address, prefixLength, interfaceId);
}
RdmSender::Packet RdmSender::buildSetIpv4DhcpModeRequest(const RdmUid& u, uint8_t mode, uint32_t interfaceId) {
    return builder_.buildSetIpv4DhcpModeRequest(u, mode, interfaceId);
}
RdmSender::Packet RdmSender::buildSetInterfaceApplyConfigurationRequest(const RdmUid& u, uint32_t interfaceId) {
    return builder_.buildSetInterfaceApplyConfigurationRequest(u, interfaceId);
}

RdmSender::Packet RdmSender::buildSetIpv4DefaultRouteRequest(const RdmUid& u, uint32_t interfaceId, uint32_t route) {
    return builder_.buildSetIpv4DefaultRouteRequest(u, interfaceId, route);
}

RdmSender::Packet RdmSender::buildGetIpv4DefaultRouteRequest(const RdmUid& u) {
    return builder_.buildGetIpv4DefaultRouteRequest(u);
}

// --- Verification GET

RdmSendTiming RdmSender::sendVerificationGet(const std::string& deviceId, std::vector<char> packet,
                                             DevicePropertyType propertyType, RdmTransport transport,
                                             uint32_t timeoutMs) {
    SendRdmCommandParams params;
    params.deviceId = deviceId;
    params.payload = packet;
    params.timeoutMs = timeoutMs;
    params.propertyType = propertyType;
    IRdmPacketSender::SendResult result;
    switch (transport) {
        case RdmTransport::ArtNet: result = packetSender_.sendArtRdmCommand(params); break;
        case RdmTransport::Llrp: result = packetSender_.sendLlrpRdmCommand(params); break;
        case RdmTransport::SigNet: result = packetSender_.sendSignetRdmCommand(params); break;
        default: return {};
    }
    if (!result) return {};
    RdmSendTiming timing{true, std::nullopt};
    if (*result) {
        timing.sentAt = std::chrono::duration_cast<std::chrono::microseconds>((*result)->time_since_epoch()).count();
    }
    return timing;
}

// --- Commands

std::optional<std::string> RdmSender::dispatchKeyFor(const ResolvedDevice& device, const RdmUid& uid,
                                                     const std::vector<RdmTransport>& transports) {
    for (RdmTransport transport : transports) {
        switch (transport) {
            case RdmTransport::ArtNet: {
                auto entry = gateway_.findTodEntry(uid);
                if (entry && entry->ip.value != 0) {
                    char link[32];
                    std::snprintf(link, sizeof link, "%llx",
                                  (unsigned long long)reinterpret_cast<uintptr_t>(entry->routeLink));
                    return "rdm:art-rdm:port:" + StringFunctions::ipToStr(entry->ip) + ":" +
                           std::to_string(entry->net) + ":" + std::to_string(entry->address) + ":" + link;
                }
                break;
            }
            case RdmTransport::Llrp: {
                auto llrp = device.copyLlrpDevice();
                if (llrp && llrp->info.ipv4.value != 0) return "rdm:llrp:ip:" + StringFunctions::ipToStr(llrp->info.ipv4);
                break;
            }
            case RdmTransport::SigNet: {
                if (!device.networkManagers || !device.unifiedDevice) break;
                auto lock = device.networkManagers->lockTickExecution();
                auto* info = dynamic_cast<const signet::DeviceInfo*>(
                    device.unifiedDevice->getDeviceInfo(UnifiedDevice::SIGNET));
                if (info) {
                    std::string key = "rdm:signet:endpoint:";
                    char hex[3];
                    for (uint8_t b : info->tuid) {
                        std::snprintf(hex, sizeof hex, "%02x", b);
                        key += hex;
                    }
                    return key + ":" + std::to_string(info->endpoint);
                }
                break;
            }
        }
    }
    return std::nullopt;
}

std::expected<Command, CommandError> RdmSender::buildCommand(
    const ResolvedDevice& device, DevicePropertyType propertyType, std::vector<char> packet, uint32_t timeoutMs,
    const nlohmann::json& previousValue, const nlohmann::json& expectedValue, bool flag,
    std::function<void(Command&)> afterSend, CompletionCallback onComplete,
    std::unique_ptr<CommandCompletionPolicy> completion, std::optional<RdmTransport> transport,
    const OptionalRequestId& requestId, std::string timeoutMessage) {
    const auto unsupported = std::unexpected(CommandError(DeviceError{DeviceError::Unsupported}));
    auto rdm = device.copyRdmDevice();
    if (!rdm) return unsupported;
    const UuidStr deviceId = device.deviceId;

    std::vector<RdmTransport> transports;
    if (transport) {
        bool available = false;
        switch (*transport) {
            case RdmTransport::ArtNet: available = device.artNetTodReachable; break;
            case RdmTransport::Llrp: available = device.copyLlrpDevice().has_value(); break;
            case RdmTransport::SigNet:
                if (device.networkManagers && device.unifiedDevice) {
                    auto lock = device.networkManagers->lockTickExecution();
                    available = device.unifiedDevice->supportsProtocol(UnifiedDevice::SIGNET);
                }
                break;
        }
        if (!available) return unsupported;
        transports.push_back(*transport);
    } else {
        transports = device.transports;
        if (transports.empty()) return unsupported;
    }
    if (transports.size() >= 2) {
        NXLOG_DEBUG()
            .deviceId(deviceId)
            .requestId(requestId.value_or(""))
            .kv("transportCount", (long long)transports.size())
            .kv("primary", rdmTransportLogName(transports.front()))
            .message("RDM command: multiple transports available, using preferred");
    }

    Command command;
    if (requestId && !requestId->empty()) {
        command.requestId = *requestId;
    } else if (NXLogging::detail::threadContext && NXLogging::detail::threadContext->requestId &&
               !NXLogging::detail::threadContext->requestId->empty()) {
        command.requestId = *NXLogging::detail::threadContext->requestId;
    } else {
        command.requestId = StringFunctions::generateRandomId();
    }
    command.deviceId = deviceId;
    command.operation = operationFor(propertyType);
    command.propertyType = propertyType;
    command.previousValue = previousValue;
    command.expectedValue = expectedValue;
    command.timeout = timeoutMs;
    command.timeoutMessage = std::move(timeoutMessage);
    command.matcher = commandExactMatcher();
    command.completion = completion ? std::move(completion) : std::make_unique<NoopCompletion>();
    command.rdmUid = rdm->uid;
    command.afterSend = std::move(afterSend);
    command.onComplete = std::move(onComplete);
    command.dispatchKey = dispatchKeyFor(device, rdm->uid, transports);

    // The send owns its packet and transport list; the views in the parameters are made per send, so a
    // moved function never points into a moved-from buffer.
    struct SendState {
        std::vector<char> packet;
        std::vector<RdmTransport> transports;
        SendRdmCommandParams params;
    };
    auto state = std::make_shared<SendState>();
    state->packet = std::move(packet);
    state->transports = transports;
    state->params.deviceId = deviceId;
    state->params.timeoutMs = timeoutMs;
    state->params.flag = flag;
    state->params.propertyType = propertyType;
    state->params.requestId = command.requestId;
    IRdmPacketSender* sender = &packetSender_;
    command.send = [state, sender]() -> std::expected<void, CommandError> {
        SendRdmCommandParams& p = state->params;
        p.payload = state->packet;
        p.transports = state->transports;
        NXLogging::LogContext context;
        context.requestId = p.requestId;
        context.origin = operationFor(p.propertyType);
        context.deviceId = p.deviceId;
        NXLogging::ScopedContext scope(context);
        const std::string key = devicePropertyTypeToString(p.propertyType);
        NXLogging::logPlain(NXLogging::LogLevel::info,
                            "RDM command send starting for device " + p.deviceId + " property=" + key +
                                " transports=" + std::to_string(state->transports.size()));
        for (size_t i = 0; i < state->transports.size(); ++i) {
            const RdmTransport transport = state->transports[i];
            p.transportIndex = uint8_t(i);
            IRdmPacketSender::SendResult result = std::unexpected(CommandError(DeviceError{DeviceError::Unsupported}));
            switch (transport) {
                case RdmTransport::ArtNet: result = sender->sendArtRdmCommand(p); break;
                case RdmTransport::Llrp: result = sender->sendLlrpRdmCommand(p); break;
                case RdmTransport::SigNet: result = sender->sendSignetRdmCommand(p); break;
            }
            NXLogging::logPlain(NXLogging::LogLevel::info,
                                "RDM command send attempt for device " + p.deviceId + " property=" + key +
                                    " transportIndex=" + std::to_string(i) +
                                    " transport=" + rdmTransportPlainName(transport) + " sent=" +
                                    (result ? "1" : "0"));
            if (result) {
                if (i > 0) {
                    NXLOG_WARNING()
                        .deviceId(p.deviceId)
                        .requestId(p.requestId)
                        .kv("fallbackIndex", (long long)i)
                        .kv("transport", rdmTransportLogName(transport))
                        .message("RDM send: preferred transport failed, fell back to alternate");
                }
                return {};
            }
        }
        NXLogging::logPlain(NXLogging::LogLevel::warning, "RDM command send failed for device " + p.deviceId +
                                                              " property=" + key + " after trying all transports");
        return std::unexpected(CommandError(RdmError{RdmError::SendFailed}));
    };
    return command;
}

CommandResult RdmSender::submitCommand(const ResolvedDevice& device, DevicePropertyType propertyType,
                                       std::vector<char> packet, uint32_t timeoutMs,
                                       const nlohmann::json& previousValue, const nlohmann::json& expectedValue,
                                       bool flag, std::function<void(Command&)> afterSend,
                                       CompletionCallback onComplete,
                                       std::unique_ptr<CommandCompletionPolicy> completion,
                                       std::optional<RdmTransport> transport, const OptionalRequestId& requestId,
                                       std::string timeoutMessage) {
    auto command = buildCommand(device, propertyType, std::move(packet), timeoutMs, previousValue, expectedValue,
                                flag, std::move(afterSend), std::move(onComplete), std::move(completion),
                                transport, requestId, std::move(timeoutMessage));
    if (!command) return std::unexpected(command.error());
    return coordinator_.submit(std::move(*command));
}
