#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "commands/Command.h"
#include "commands/RdmSender.h"
#include "foundation/IPv4.h"

class IRdmGateway;
class RdmDevice;
class RdmGetCompletion;
struct ResolvedDevice;

// How a written RDM property is read back: the GET's PID, the matcher, the GET builder and the value
// of the device record.
struct RdmPropertyDescriptor {
    uint16_t getPid = 0;
    CommandMatcher matcher;
    std::function<IRdmSender::Packet(IRdmSender&, const RdmUid&)> buildGet;
    std::function<std::optional<nlohmann::json>(const RdmDevice&)> extract;
};

// Identify, label, DMX start address, DMX personality and reset; built once, read-only afterwards.
const RdmPropertyDescriptor* findRdmPropertyDescriptor(DevicePropertyType type);

// A label for the 32-byte DEVICE_LABEL field: at most 32 bytes, cut after the last whole UTF-8 sequence
// so the device never stores half a character.
std::string cutRdmLabel(const std::string& label);

// Why a DMX start address cannot be set on the device its record describes, or nothing when it may be
// tried: outside 1-512, or past the last address that leaves room for the device's footprint
// (512 - footprint + 1, once DEVICE_INFO has told the footprint).
std::optional<std::string> dmxStartAddressRefusal(const RdmDevice& record, int64_t address);
// Why a DMX personality does not exist on the device: outside 1-255, or past the personality count of
// DEVICE_INFO (once it has told one).
std::optional<std::string> dmxPersonalityRefusal(const RdmDevice& record, int64_t personality);

// RDM writes as verified commands. Refusals before anything is built (nothing sent, nothing pending):
// DeviceError Unsupported without an RDM record; DeviceError InvalidParameter for a DMX start address or
// personality the device cannot take (dmxStartAddressRefusal, dmxPersonalityRefusal) or a reset mode
// other than 0x01 (warm) and 0xFF (cold); RdmError BuildFailed when the SET cannot be built. Other errors
// come from the sender's buildCommand or submit.
//
// Threads: the caller's, with or without the tick lock; the completion functions run inside the
// coordinator (reply paths, tick) and read the RDM record through the gateway there.
class IRdmCommandRunner {
public:
    using Completion = std::function<void(const CommandCheckResult&)>;
    virtual ~IRdmCommandRunner() = default;
    virtual CommandResult identify(const ResolvedDevice& device, uint8_t on, const std::optional<std::string>& requestId,
                                   Completion onComplete, std::optional<RdmTransport> transport) = 0;
    virtual CommandResult setDeviceLabel(const ResolvedDevice& device, const std::string& label,
                                         const std::optional<std::string>& requestId) = 0;
    virtual CommandResult setDmxStartAddress(const ResolvedDevice& device, uint16_t address) = 0;
    virtual CommandResult setDmxPersonality(const ResolvedDevice& device, uint8_t personality) = 0;
    virtual CommandResult resetDevice(const ResolvedDevice& device, uint8_t mode,
                                      const std::optional<std::string>& requestId) = 0;
    // E1.37-2: the static address on the chosen interface (DHCP switched off first, under one request
    // id, when the device reports it on), applied and read back. A `gateway` goes as IPV4_DEFAULT_ROUTE
    // after the address (applied and read back) where the device lists that PID, or has not reported its
    // list yet (a refusal with UNKNOWN_PID then is a partial success: "Default gateway not applied: the
    // device does not support IPV4_DEFAULT_ROUTE"); where the list leaves it out a matching read-back of
    // the address is a partial success whose field `gateway` says why it was not applied.
    virtual CommandResult setIpAndSubnet(const ResolvedDevice& device, const IPv4& ip, const IPv4& mask,
                                         std::optional<RdmTransport> transport, const std::optional<IPv4>& gateway,
                                         const std::optional<std::string>& requestId, Completion onComplete) = 0;
    virtual CommandResult enableDhcp(const ResolvedDevice& device, std::optional<RdmTransport> transport,
                                     const std::optional<std::string>& requestId, Completion onComplete) = 0;
};

// For an address written without its gateway: a read-back equal to the expected value without "gateway"
// is a partial success ("Default gateway not applied: the device does not list IPV4_DEFAULT_ROUTE"),
// anything else a mismatch.
CommandMatcher commandGatewayUnsupportedMatcher();

// The client record's primary interface when the RDM record lists it (else a warning), else the
// smallest listed id, else 1.
uint32_t selectNetworkInterfaceId(const ResolvedDevice& device, const RdmDevice& record);

class RdmCommandRunner : public IRdmCommandRunner {
public:
    RdmCommandRunner(IRdmGateway& gateway, IRdmSender& sender, ICommandCoordinator& coordinator)
        : gateway_(gateway), sender_(sender), coordinator_(coordinator) {}

    CommandResult identify(const ResolvedDevice& device, uint8_t on, const std::optional<std::string>& requestId,
                           Completion onComplete, std::optional<RdmTransport> transport) override;
    CommandResult setDeviceLabel(const ResolvedDevice& device, const std::string& label,
                                 const std::optional<std::string>& requestId) override;
    CommandResult setDmxStartAddress(const ResolvedDevice& device, uint16_t address) override;
    CommandResult setDmxPersonality(const ResolvedDevice& device, uint8_t personality) override;
    CommandResult resetDevice(const ResolvedDevice& device, uint8_t mode,
                              const std::optional<std::string>& requestId) override;
    CommandResult setIpAndSubnet(const ResolvedDevice& device, const IPv4& ip, const IPv4& mask,
                                 std::optional<RdmTransport> transport, const std::optional<IPv4>& gateway,
                                 const std::optional<std::string>& requestId, Completion onComplete) override;
    CommandResult enableDhcp(const ResolvedDevice& device, std::optional<RdmTransport> transport,
                             const std::optional<std::string>& requestId, Completion onComplete) override;

    // Builds the command; without a policy of the caller's, a verification-GET policy for a property
    // with a descriptor, else one that ends on the SET's acknowledgement.
    std::expected<Command, CommandError> buildRdmCommand(const ResolvedDevice& device, DevicePropertyType type,
                                                         std::vector<char> set, const RdmUid& uid, uint32_t timeoutMs,
                                                         const nlohmann::json& previous,
                                                         const nlohmann::json& expected,
                                                         std::unique_ptr<CommandCompletionPolicy> completion,
                                                         std::optional<RdmTransport> transport,
                                                         const std::optional<std::string>& requestId,
                                                         std::string timeoutMessage);
    CommandResult sendRdmCommand(const ResolvedDevice& device, DevicePropertyType type, std::vector<char> set,
                                 const RdmUid& uid, uint32_t timeoutMs, const nlohmann::json& previous,
                                 const nlohmann::json& expected, const std::optional<std::string>& requestId,
                                 std::optional<RdmTransport> transport, Completion onComplete);

private:
    std::unique_ptr<RdmGetCompletion> buildNetworkCompletion(const std::string& deviceId, DevicePropertyType type,
                                                             const RdmUid& uid, rdm::RDMParameterID setPid,
                                                             rdm::RDMParameterID getPid,
                                                             const nlohmann::json& expected, CommandMatcher matcher,
                                                             uint32_t interfaceId);

    IRdmGateway& gateway_;
    IRdmSender& sender_;
    ICommandCoordinator& coordinator_;
};
