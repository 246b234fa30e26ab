#include "commands/ArtNetSender.h"

#include <cstddef>
#include <type_traits>

#include "artnet/ArtNetPackets.h"
#include "foundation/NXLogging.h"

namespace {

constexpr uint8_t kAcNone = 0x00;
constexpr uint8_t kAcLedNormal = 0x02;
constexpr uint8_t kAcLedLocate = 0x04;
constexpr uint8_t kAcArtNetSel0 = 0x60;  // + slot: the port outputs Art-Net
constexpr uint8_t kAcAcnSel0 = 0x70;     // + slot: the port outputs sACN
constexpr uint8_t kIpProgSetIpAndMask = 0x86;  // enable programming, program IP, program mask
constexpr uint8_t kIpProgGateway = 0x10;       // program the default gateway as well
constexpr uint8_t kIpProgEnableDhcp = 0xC0;    // enable programming, enable DHCP

using SendResult = IArtNetSender::SendResult;

SendResult refuse(const std::string& deviceId, const std::string& requestId, const char* reason) {
    NXLOG_WARNING().deviceId(deviceId).requestId(requestId).errorMessage(reason).message(
        "Refused Art-Net programming packet");
    return std::unexpected(CommandError(DeviceError{DeviceError::InvalidParameter}));
}

// The no-change packet: header, the bind index, Command AcNone, every switch byte 0x7F and AcnPriority
// 255 ("no change": 0x00 would reset a switch to the node's physical setting, an AcnPriority of 0 the
// sACN priority of every port of the page), names empty.
ArtAddressMembers emptyArtAddress(uint8_t bindIndex) {
    ArtAddressMembers packet;
    packet.setBindIndex(bindIndex);
    packet.setCommand(kAcNone);
    return packet;
}

// Port-Address bits 14-8 to NetSwitch, 7-4 to SubSwitch, 3-0 to SwOut[slot] (SwIn[slot] for an input),
// each marked for programming (bit 7).
void setPortAddress(ArtAddressMembers& packet, uint16_t universe, size_t slot, bool input = false) {
    packet.setNetSwitchValue(uint8_t((universe >> 8) & 0x7F));
    packet.setNetSwitchChangeRequested(true);
    packet.setSubSwitchValue(uint8_t((universe >> 4) & 0x0F));
    packet.setSubSwitchChangeRequested(true);
    if (input) {
        packet.setSwInByte(slot, uint8_t(universe & 0x0F));
        packet.setSwInByteChangeRequested(slot, true);
    } else {
        packet.setSwOutByte(slot, uint8_t(universe & 0x0F));
        packet.setSwOutByteChangeRequested(slot, true);
    }
}

// Sends the packet as built. A refusal of the packet sender is passed on with one error line: `failure`,
// and `key` with the value the caller asked for when there is one.
template <class Packet, class Params, class Detail = std::nullptr_t>
SendResult sendLogged(IArtNetPacketSender& sender, Packet& packet, const Params& p, const char* failure,
                      const char* key = nullptr, const Detail& detail = nullptr) {
    SendResult result;
    if constexpr (std::is_same_v<Packet, ArtIpProgMembers>)
        result = sender.sendArtIpProgPacket(p.targetIp, packet, p.requestId);
    else
        result = sender.sendArtAddressPacket(p.targetIp, packet, p.requestId);
    if (!result && NXLogging::isEnabled(NXLogging::LogLevel::error)) {
        NXLogging::LogBuilder line(__FILE__, __func__, __LINE__);
        line.level(NXLogging::LogLevel::error).deviceId(p.deviceId).requestId(p.requestId);
        if constexpr (!std::is_null_pointer_v<Detail>) line.kv(key, detail);
        line.message(failure);
    }
    return result;
}

}  // namespace

std::string_view ArtNetSender::cutToCharacterBoundary(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    size_t end = maxBytes;
    // Back off the continuation bytes (10xxxxxx) of a sequence that the limit splits, and its lead byte.
    while (end > 0 && (uint8_t(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

ArtNetSender::SendResult ArtNetSender::sendIdentify(const ArtNetIdentifyParams& p) {
    ArtAddressMembers packet = emptyArtAddress(p.bindIndex);
    packet.setCommand(p.identify != 0 ? kAcLedLocate : kAcLedNormal);
    return sendLogged(packetSender_, packet, p, "Failed to send Art-Net identify packet");
}

ArtNetSender::SendResult ArtNetSender::sendSetLongName(const ArtNetLongNameParams& p) {
    ArtAddressMembers packet = emptyArtAddress(p.bindIndex);
    packet.setLongName(cutToCharacterBoundary(p.longName, kLongNameBytes));
    return sendLogged(packetSender_, packet, p, "Failed to send Art-Net set long name packet", "longName", p.longName);
}

ArtNetSender::SendResult ArtNetSender::sendSetShortName(const ArtNetShortNameParams& p) {
    ArtAddressMembers packet = emptyArtAddress(p.bindIndex);
    packet.setPortName(cutToCharacterBoundary(p.shortName, kShortNameBytes));
    return sendLogged(packetSender_, packet, p, "Failed to send Art-Net set short name packet", "shortName", p.shortName);
}

ArtNetSender::SendResult ArtNetSender::sendSetDmxUniverse(const ArtNetDmxUniverseParams& p) {
    if (p.universe > kMaxPortAddress) return refuse(p.deviceId, p.requestId, "Port-Address above 0x7FFF");
    ArtAddressMembers packet = emptyArtAddress(p.bindIndex);
    setPortAddress(packet, p.universe, 0);
    return sendLogged(packetSender_, packet, p, "Failed to send Art-Net set DMX universe packet", "universe", p.universe);
}

ArtNetSender::SendResult ArtNetSender::sendSetPortProtocol(const ArtNetPortProtocolParams& p) {
    if (p.portIndex >= kPortsPerPage) return refuse(p.deviceId, p.requestId, "port slot outside 0-3");
    ArtAddressMembers packet = emptyArtAddress(p.bindIndex);
    packet.setCommand(uint8_t((p.useSacn ? kAcAcnSel0 : kAcArtNetSel0) + p.portIndex));
    return sendLogged(packetSender_, packet, p, "Failed to send Art-Net set port protocol packet", "useSACN", p.useSacn);
}

ArtNetSender::SendResult ArtNetSender::sendSetPort(const ArtNetPortUpdateParams& p) {
    if (p.portIndex < 0 || p.portIndex >= int32_t(kPortsPerPage))
        return refuse(p.deviceId, p.requestId, "port slot outside 0-3");
    if (p.universe && *p.universe > kMaxPortAddress)
        return refuse(p.deviceId, p.requestId, "Port-Address above 0x7FFF");
    const auto slot = size_t(p.portIndex);
    ArtAddressMembers packet = emptyArtAddress(p.bindIndex);
    if (p.portName) packet.setPortName(cutToCharacterBoundary(*p.portName, kShortNameBytes));
    if (p.universe) setPortAddress(packet, *p.universe, slot, p.input);
    if (p.useSacn) packet.setCommand(uint8_t((*p.useSacn ? kAcAcnSel0 : kAcArtNetSel0) + slot));
    return sendLogged(packetSender_, packet, p, "Failed to send Art-Net set port packet", "port", p.portIndex);
}

ArtNetSender::SendResult ArtNetSender::sendSetIpAndSubnet(const ArtNetIpAndSubnetParams& p) {
    ArtIpProgMembers packet;
    packet.setCommand(kIpProgSetIpAndMask);
    packet.setProgIp(p.ip);
    packet.setProgSm(p.subnetMask);
    if (p.gateway) {
        packet.setProgDg(*p.gateway);
        packet.setCommand(kIpProgSetIpAndMask | kIpProgGateway);
    }
    return sendLogged(packetSender_, packet, p, "Failed to send Art-Net set IP and subnet packet");
}

ArtNetSender::SendResult ArtNetSender::sendEnableDhcp(const ArtNetEnableDhcpParams& p) {
    ArtIpProgMembers packet;
    packet.setCommand(kIpProgEnableDhcp);
    return sendLogged(packetSender_, packet, p, "Failed to send Art-Net enable DHCP packet");
}
