#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue/IArtNetPacketSender.h"
#include "foundation/IPv4.h"

// Turns one device-level change into exactly one Art-Net programming packet (ArtAddress or ArtIpProg),
// built from zero, and sends it through an IArtNetPacketSender. Nothing waits for a reply: the runner's
// completion policies decide from later ArtPollReply and ArtIpProgReply packets whether it took effect.
//
// Every record starts with the device id (for logging only) and the target (the packet's destination)
// and ends with the request id. Values "carried for the record only" are not sent.

struct ArtNetIdentifyParams {
    std::string deviceId;
    IPv4 targetIp;
    uint8_t currentIndicatorState = 0;  // for the record only
    uint8_t identify = 0;               // 0 off, anything else on
    uint8_t bindIndex = 0;
    std::string requestId;
};

struct ArtNetLongNameParams {
    std::string deviceId;
    IPv4 targetIp;
    std::string longName;          // any length: cut to 63 bytes on a character boundary
    std::string previousLongName;  // for the record only
    uint8_t bindIndex = 0;
    std::string requestId;
};

struct ArtNetShortNameParams {
    std::string deviceId;
    IPv4 targetIp;
    std::string shortName;          // any length: cut to 17 bytes on a character boundary
    std::string previousShortName;  // for the record only
    uint8_t bindIndex = 0;
    std::string requestId;
};

struct ArtNetDmxUniverseParams {
    std::string deviceId;
    IPv4 targetIp;
    uint16_t universe = 0;  // 15-bit Port-Address
    uint8_t bindIndex = 0;
    std::string requestId;
};

struct ArtNetPortProtocolParams {
    std::string deviceId;
    IPv4 targetIp;
    uint8_t portIndex = 0;  // slot 0-3 of the page
    bool useSacn = false;
    uint8_t bindIndex = 0;
    std::string requestId;
};

struct ArtNetPortUpdateParams {
    std::string deviceId;
    IPv4 targetIp;
    int32_t portIndex = 0;  // slot 0-3 of the page
    uint8_t bindIndex = 0;
    std::optional<std::string> portName;
    std::optional<uint16_t> universe;  // 15-bit Port-Address
    std::optional<bool> useSacn;
    std::string requestId;
    bool input = false;  // the universe goes to the slot's SwIn (an input port), else to its SwOut
};

struct ArtNetIpAndSubnetParams {
    std::string deviceId;
    IPv4 targetIp;
    IPv4 ip;
    IPv4 subnetMask;
    IPv4 previousIp;          // for the record only
    IPv4 previousSubnetMask;  // for the record only
    std::optional<IPv4> gateway;
    std::string requestId;
};

struct ArtNetEnableDhcpParams {
    std::string deviceId;
    IPv4 targetIp;
    std::string requestId;
};

// Errors: DeviceError 4 "Invalid parameter" for a Port-Address above 0x7FFF or a port slot outside 0-3
// (refused before anything is built or sent); otherwise what the packet sender answered.
// Threads: any; no state, no lock.
class IArtNetSender {
public:
    using SendResult = IArtNetPacketSender::SendResult;

    virtual ~IArtNetSender() = default;
    virtual SendResult sendIdentify(const ArtNetIdentifyParams&) = 0;
    virtual SendResult sendSetLongName(const ArtNetLongNameParams&) = 0;
    virtual SendResult sendSetShortName(const ArtNetShortNameParams&) = 0;
    virtual SendResult sendSetDmxUniverse(const ArtNetDmxUniverseParams&) = 0;
    virtual SendResult sendSetPortProtocol(const ArtNetPortProtocolParams&) = 0;
    virtual SendResult sendSetPort(const ArtNetPortUpdateParams&) = 0;
    virtual SendResult sendSetIpAndSubnet(const ArtNetIpAndSubnetParams&) = 0;
    virtual SendResult sendEnableDhcp(const ArtNetEnableDhcpParams&) = 0;
};

class ArtNetSender : public IArtNetSender {
public:
    // The packet sender must outlive this sender.
    explicit ArtNetSender(IArtNetPacketSender& packetSender) : packetSender_(packetSender) {}

    SendResult sendIdentify(const ArtNetIdentifyParams& params) override;
    SendResult sendSetLongName(const ArtNetLongNameParams& params) override;
    SendResult sendSetShortName(const ArtNetShortNameParams& params) override;
    SendResult sendSetDmxUniverse(const ArtNetDmxUniverseParams& params) override;
    SendResult sendSetPortProtocol(const ArtNetPortProtocolParams& params) override;
    SendResult sendSetPort(const ArtNetPortUpdateParams& params) override;
    SendResult sendSetIpAndSubnet(const ArtNetIpAndSubnetParams& params) override;
    SendResult sendEnableDhcp(const ArtNetEnableDhcpParams& params) override;

    // The longest prefix of `text` of at most `maxBytes` bytes that does not end inside a UTF-8
    // sequence (names go into fixed-width fields; a split character would show as garbage on the node).
    static std::string_view cutToCharacterBoundary(std::string_view text, size_t maxBytes);

    static constexpr uint16_t kMaxPortAddress = 0x7FFF;
    static constexpr size_t kLongNameBytes = 63;   // of the 64-byte field; the last stays zero
    static constexpr size_t kShortNameBytes = 17;  // of the 18-byte field
    static constexpr size_t kPortsPerPage = 4;

private:
    IArtNetPacketSender& packetSender_;
};
