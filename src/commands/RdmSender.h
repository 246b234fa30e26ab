#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "commands/Command.h"
#include "controller/IRdmGateway.h"
#include "controller/IRdmPacketBuilder.h"
#include "rdm/RdmTypes.h"

struct ResolvedDevice;

// RDM writes as commands: the request builders, the command record with its transport list and dispatch
// key, and the packet senders for Art-Net RDM, LLRP and Sig-Net.

// "ART_RDM", "LLRP", "SIGNET" ("UNKNOWN" otherwise): plain log lines.
const char* rdmTransportPlainName(RdmTransport transport) noexcept;
// "art-rdm", "llrp", "signet" ("unknown" otherwise): structured log metadata.
const char* rdmTransportLogName(RdmTransport transport) noexcept;

// The input of one packet send. The views are not owned.
struct SendRdmCommandParams {
    UuidStr deviceId;
    std::span<const char> payload;  // the complete request, start code first
    uint32_t timeoutMs = 0;         // read by the Sig-Net send only
    bool flag = false;              // carried, read by no sender
    DevicePropertyType propertyType = DevicePropertyType::Identify;
    std::span<const RdmTransport> transports;  // empty for a verification GET
    uint8_t transportIndex = 0;
    std::string requestId;
};

// The destination UID of a complete RDM request (bytes 3-8), or nothing when the packet is too short.
std::optional<RdmUid> rdmPacketDestination(std::span<const char> packet);

struct RdmSendTiming {
    bool sent = false;
    // The monotonic time (µs of the process time source) at which the packet leaves, when the gateway
    // said so.
    std::optional<int64_t> sentAt;
};

class IRdmPacketSender {
public:
    using SendResult = IRdmGateway::SendResult;
    virtual ~IRdmPacketSender() = default;
    virtual SendResult sendArtRdmCommand(const SendRdmCommandParams&) = 0;
    virtual SendResult sendLlrpRdmCommand(const SendRdmCommandParams&) = 0;
    virtual SendResult sendSignetRdmCommand(const SendRdmCommandParams&) = 0;
};

// Errors: DeviceError 4 for an empty packet; DeviceError 1 for a UID outside every TOD or without an
// advertising port (Art-Net RDM); DeviceError 6 when the gateway throws; the gateway's own errors
// unchanged. LLRP transaction numbers come from the caller-supplied counter (the LLRP manager's
// process-wide one in the server; a local counter when none is given).
// Threads: any, under the tick lock (the gateway's pointers live in tick state).
class RdmPacketSender : public IRdmPacketSender {
public:
    explicit RdmPacketSender(IRdmGateway& gateway, std::function<uint32_t()> nextLlrpTransaction = {})
        : gateway_(gateway), nextLlrpTransaction_(std::move(nextLlrpTransaction)) {}

    SendResult sendArtRdmCommand(const SendRdmCommandParams& params) override;
    SendResult sendLlrpRdmCommand(const SendRdmCommandParams& params) override;
    SendResult sendSignetRdmCommand(const SendRdmCommandParams& params) override;

private:
    IRdmGateway& gateway_;
    std::function<uint32_t()> nextLlrpTransaction_;
    std::atomic<uint32_t> llrpCounter_{0};
};

class IRdmSender {
public:
    using Packet = IRdmPacketBuilder::Packet;
    using CompletionCallback = std::function<void(const CommandCheckResult&)>;

    virtual ~IRdmSender() = default;
    virtual Packet buildSetIdentifyRequest(const RdmUid& uid, bool on) = 0;
    virtual Packet buildSetDeviceLabelRequest(const RdmUid& uid, const std::array<char, 32>& label) = 0;
    virtual Packet buildSetDmxStartAddressRequest(const RdmUid& uid, uint16_t address) = 0;
    virtual Packet buildSetDmxPersonalityRequest(const RdmUid& uid, uint8_t personality) = 0;
    virtual Packet buildGetIdentifyRequest(const RdmUid& uid) = 0;
    virtual Packet buildGetDeviceLabelRequest(const RdmUid& uid) = 0;
    virtual Packet buildGetDmxStartAddressRequest(const RdmUid& uid) = 0;
    virtual Packet buildGetDmxPersonalityRequest(const RdmUid& uid) = 0;
    virtual Packet buildGetQueuedMessageRequest(const RdmUid& uid, rdm::StatusType statusType) = 0;
    virtual Packet buildGetIpv4CurrentAddressRequest(const RdmUid& uid, uint32_t interfaceId) = 0;
    virtual Packet buildGetIpv4DhcpModeRequest(const RdmUid& uid, uint32_t interfaceId) = 0;
    virtual Packet buildResetDeviceRequest(const RdmUid& uid, uint8_t resetType) = 0;
    virtual Packet buildSetIpv4StaticAddressRequest(const RdmUid& uid, uint32_t address, uint8_t prefixLength,
                                                    uint32_t interfaceId) = 0;
    virtual Packet buildSetIpv4DhcpModeRequest(const RdmUid& uid, uint8_t mode, uint32_t interfaceId) = 0;
    virtual Packet buildSetInterfaceApplyConfigurationRequest(const RdmUid& uid, uint32_t interfaceId) = 0;
    // E1.37-2 IPV4_DEFAULT_ROUTE: SET (interface id, route in host order) and GET (no data).
    virtual Packet buildSetIpv4DefaultRouteRequest(const RdmUid& uid, uint32_t interfaceId, uint32_t route) = 0;
    virtual Packet buildGetIpv4DefaultRouteRequest(const RdmUid& uid) = 0;

    // A GET that is not a command: sent once over `transport`, nothing registered.
    virtual RdmSendTiming sendVerificationGet(const std::string& deviceId, std::vector<char> packet,
                                              DevicePropertyType propertyType, RdmTransport transport,
                                              uint32_t timeoutMs) = 0;
    virtual std::expected<Command, CommandError> buildCommand(
        const ResolvedDevice& device, DevicePropertyType propertyType, std::vector<char> packet, uint32_t timeoutMs,
        const nlohmann::json& previousValue, const nlohmann::json& expectedValue, bool flag,
        std::function<void(Command&)> afterSend, CompletionCallback onComplete,
        std::unique_ptr<CommandCompletionPolicy> completion, std::optional<RdmTransport> transport,
        const OptionalRequestId& requestId, std::string timeoutMessage) = 0;
    virtual CommandResult submitCommand(const ResolvedDevice& device, DevicePropertyType propertyType,
                                        std::vector<char> packet, uint32_t timeoutMs,
                                        const nlohmann::json& previousValue, const nlohmann::json& expectedValue,
                                        bool flag, std::function<void(Command&)> afterSend,
                                        CompletionCallback onComplete,
                                        std::unique_ptr<CommandCompletionPolicy> completion,
                                        std::optional<RdmTransport> transport, const OptionalRequestId& requestId,
                                        std::string timeoutMessage) = 0;
};

// buildCommand errors: DeviceError 0 for a device without RDM record, a requested transport the device
// lacks, or no transport at all. The command's send tries its transports in order and answers RdmError 1
// when none took the packet.
// Threads: the caller's (with the tick lock held or not: the resolved device's accessors are
// owner-aware); the send function runs inside the coordinator. No state, no lock.
class RdmSender : public IRdmSender {
public:
    RdmSender(IRdmPacketBuilder& builder, IRdmGateway& gateway, IRdmPacketSender& packetSender,
              ICommandCoordinator& coordinator)
        : builder_(builder), gateway_(gateway), packetSender_(packetSender), coordinator_(coordinator) {}

    Packet buildSetIdentifyRequest(const RdmUid& uid, bool on) override;
    Packet buildSetDeviceLabelRequest(const RdmUid& uid, const std::array<char, 32>& label) override;
    Packet buildSetDmxStartAddressRequest(const RdmUid& uid, uint16_t address) override;
    Packet buildSetDmxPersonalityRequest(const RdmUid& uid, uint8_t personality) override;
    Packet buildGetIdentifyRequest(const RdmUid& uid) override;
    Packet buildGetDeviceLabelRequest(const RdmUid& uid) override;
    Packet buildGetDmxStartAddressRequest(const RdmUid& uid) override;
    Packet buildGetDmxPersonalityRequest(const RdmUid& uid) override;
    Packet buildGetQueuedMessageRequest(const RdmUid& uid, rdm::StatusType statusType) override;
    Packet buildGetIpv4CurrentAddressRequest(const RdmUid& uid, uint32_t interfaceId) override;
    Packet buildGetIpv4DhcpModeRequest(const RdmUid& uid, uint32_t interfaceId) override;
    Packet buildResetDeviceRequest(const RdmUid& uid, uint8_t resetType) override;
    Packet buildSetIpv4StaticAddressRequest(const RdmUid& uid, uint32_t address, uint8_t prefixLength,
                                            uint32_t interfaceId) override;
    Packet buildSetIpv4DhcpModeRequest(const RdmUid& uid, uint8_t mode, uint32_t interfaceId) override;
    Packet buildSetInterfaceApplyConfigurationRequest(const RdmUid& uid, uint32_t interfaceId) override;
    Packet buildSetIpv4DefaultRouteRequest(const RdmUid& uid, uint32_t interfaceId, uint32_t route) override;
    Packet buildGetIpv4DefaultRouteRequest(const RdmUid& uid) override;

    RdmSendTiming sendVerificationGet(const std::string& deviceId, std::vector<char> packet,
                                      DevicePropertyType propertyType, RdmTransport transport,
                                      uint32_t timeoutMs) override;
    std::expected<Command, CommandError> buildCommand(
        const ResolvedDevice& device, DevicePropertyType propertyType, std::vector<char> packet, uint32_t timeoutMs,
        const nlohmann::json& previousValue, const nlohmann::json& expectedValue, bool flag,
        std::function<void(Command&)> afterSend, CompletionCallback onComplete,
        std::unique_ptr<CommandCompletionPolicy> completion, std::optional<RdmTransport> transport,
        const OptionalRequestId& requestId, std::string timeoutMessage) override;
    CommandResult submitCommand(const ResolvedDevice& device, DevicePropertyType propertyType,
                                std::vector<char> packet, uint32_t timeoutMs, const nlohmann::json& previousValue,
                                const nlohmann::json& expectedValue, bool flag,
                                std::function<void(Command&)> afterSend, CompletionCallback onComplete,
                                std::unique_ptr<CommandCompletionPolicy> completion,
                                std::optional<RdmTransport> transport, const OptionalRequestId& requestId,
                                std::string timeoutMessage) override;

private:
    std::optional<std::string> dispatchKeyFor(const ResolvedDevice& device, const RdmUid& uid,
                                              const std::vector<RdmTransport>& transports);

    IRdmPacketBuilder& builder_;
    IRdmGateway& gateway_;
    IRdmPacketSender& packetSender_;
    ICommandCoordinator& coordinator_;
};
