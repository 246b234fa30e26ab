/*
 * Builds Art-Net packets at fixed byte offsets and reads fields back out of them. Each constructor
 * writes the common header first and then its own fields; setters later change single bytes or
 * bits in place. Byte order differs between fields, so each write names its little-endian or
 * big-endian helper. Texts and lists that are too long are cut to their field, while an RDM
 * message that does not fit is refused whole.
 */
#include "artnet/ArtNetPackets.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "artnet/ArtNetDeviceInfoManager.h"
#include "artnet/ArtNetLog.h"
#include "rdm/RdmTypes.h"

namespace artnet {

// Writes bytes 0 to 9, and 10 to 11 with the protocol version; the caller provides the room.
// ArtPollReply passes false because its layout has the IP address from byte 10 on. The opcode goes
// low byte first: 0x5000 is sent as 00 50.
void writeHeader(uint8_t* bytes, uint16_t opCode, bool protocolVersion) {
    static constexpr char kId[8] = {'A', 'r', 't', '-', 'N', 'e', 't', '\0'};
    std::memcpy(bytes, kId, sizeof(kId));
    writeLe16(bytes + 8, opCode);
    if (protocolVersion) {
        bytes[10] = 0;
        bytes[11] = kProtocolVersion;
    }
}

void writeTextField(uint8_t* field, size_t capacity, std::string_view text) {
    // The field is cleared before the copy, so `text` must not point into it. The clearing also
    // supplies the padding and the terminating zero.
    std::memset(field, 0, capacity);
    if (capacity == 0) return;
    // Without a zero in the text, find returns npos and the minimum falls back to the text's
    // length; an embedded zero ends the text early.
    const size_t end = std::min(text.find('\0'), text.size());
    // One byte is kept for the terminator: a capacity of 18 takes at most 17 characters.
    const size_t count = std::min(end, capacity - 1);
    std::memcpy(field, text.data(), count);
}

std::string readTextField(const uint8_t* field, size_t capacity) {
    const auto* text = reinterpret_cast<const char*>(field);
    // A field filled to its last byte has no terminating zero; strnlen then stops at the capacity.
    return std::string(text, strnlen(text, capacity));
}

}  // namespace artnet

// --- ArtPoll

ArtPollMembers::ArtPollMembers(ArtPollFlags flags, DiagnosticPriority priority, ArtPollIdentity identity) {
    artnet::writeHeader(bytes.data(), artnet::OpPoll);
    bytes[12] = flags;
    bytes[13] = priority;
    // The low half of the identity goes first, each half high byte first: 0x12345678 is sent as 56
    // 78 12 34.
    artnet::writeBe16(&bytes[18], uint16_t(identity & 0xFFFF));
    artnet::writeBe16(&bytes[20], uint16_t(identity >> 16));
}

void ArtPollMembers::setTargetRange(ArtNetPortAddress bottom, ArtNetPortAddress top) {
    // On the wire the top of the range precedes the bottom, the reverse of the parameter order.
    artnet::writeBe16(&bytes[14], top);
    artnet::writeBe16(&bytes[16], bottom);
}

// --- ArtPollReply

ArtPollReplyMembers::ArtPollReplyMembers() {
    artnet::writeHeader(bytes.data(), artnet::OpPollReply, false);
    // The port is low byte first here, unlike in ArtIpProgReply: 6454 is 0x1936 and is sent as 36
    // 19.
    artnet::writeLe16(&bytes[14], artnet::kPort);
}

// A field or a shorter text: read up to its terminating zero, never past the field's size; the rest is
// zero-padded.
void ArtPollReplyMembers::setShortName(const char* field) {
    // Cleared before the copy, so the argument must not point into this packet's own short name;
    // the last byte stays zero as terminator.
    std::memset(&bytes[26], 0, kShortNameSize);
    std::memcpy(&bytes[26], field, ::strnlen(field, kShortNameSize - 1));
}

void ArtPollReplyMembers::setLongName(const char* field) {
    std::memset(&bytes[44], 0, kLongNameSize);
    std::memcpy(&bytes[44], field, ::strnlen(field, kLongNameSize - 1));
}

MacAddress ArtPollReplyMembers::macAddress() const {
    return MacAddress(bytes[201], bytes[202], bytes[203], bytes[204], bytes[205], bytes[206]);
}

void ArtPollReplyMembers::setMacAddress(const MacAddress& mac) {
    std::memcpy(&bytes[201], mac.bytes.data(), 6);
}

RdmUid ArtPollReplyMembers::defaultResponderUid() const {
    return RdmUid::fromWire(std::span<const uint8_t, 6>(&bytes[218], 6));
}

void ArtPollReplyMembers::setDefaultResponderUid(const RdmUid& uid) {
    const auto wire = uid.toWire();
    std::memcpy(&bytes[218], wire.data(), wire.size());
}

// --- ArtAddress

ArtAddressMembers::ArtAddressMembers() {
    artnet::writeHeader(bytes.data(), artnet::OpAddress);
    // The switches start as "no change", so a packet in which a caller sets one field does not
    // reprogram the others.
    bytes[12] = kNoChangeSwitch;
    std::fill(&bytes[96], &bytes[104], kNoChangeSwitch);  // SwIn[4], SwOut[4]
    bytes[104] = kNoChangeSwitch;
    bytes[105] = kNoChangeAcnPriority;
}

// Bit 7 is the request to program and is tested first: 0x85 with mask 0x0F yields 5. An empty
// result means that the field leaves the current setting alone, which callers must keep apart from
// a programmed 0.
std::optional<uint8_t> ArtAddressMembers::programmedSwitch(uint8_t field, uint8_t valueMask) {
    if (field & 0x80)
        return uint8_t(field & valueMask);
    if (field == kResetSwitch)
        return uint8_t(0);  // the physical switch of a node that has none
    return std::nullopt;
}

// Value and change request share one byte and each setter keeps the other's bits, so their order
// does not matter: value 5 plus a request ends as 0x85 either way. A value set without a request
// leaves bit 7 as it was.
void ArtAddressMembers::setNetSwitchValue(uint8_t value) {
    // A value out of range is logged but still stored, cut to its low bits: 130 becomes 2.
    if (value > 127)
        ARTNET_LOG_ERROR("setNetSwitchValue called with value >127, only the lower 7 bits will be set");
    bytes[12] = uint8_t((bytes[12] & 0x80) | (value & 0x7F));
}

void ArtAddressMembers::setNetSwitchChangeRequested(bool requested) {
    bytes[12] = uint8_t(requested ? (bytes[12] | 0x80) : (bytes[12] & 0x7F));
}

void ArtAddressMembers::setSubSwitchValue(uint8_t value) {
    if (value > 15)
        ARTNET_LOG_ERROR("setSubSwitchValue called with value >15, only the lower 4 bits will be set");
    // Bits 4 to 6 are cleared as well, which removes what the "no change" default left there; 18
    // is stored as 2.
    bytes[104] = uint8_t((bytes[104] & 0x80) | (value & 0x0F));
}

void ArtAddressMembers::setSubSwitchChangeRequested(bool requested) {
    bytes[104] = uint8_t(requested ? (bytes[104] | 0x80) : (bytes[104] & 0x7F));
}

void ArtAddressMembers::setSwInByte(size_t index, uint8_t value) {
    // SwIn lies at bytes 96 to 99 with SwOut right behind it, so index 4 would overwrite SwOut[0].
    // A bad index changes nothing, whereas a bad value is cut and stored.
    if (index >= 4) {
        ARTNET_LOG_ERROR("setSwInByte called for index " + std::to_string(index));
        return;
    }
    if (value > 15)
        ARTNET_LOG_ERROR("setSwInByte " + std::to_string(index) +
                         " called with value >15, only the lower 4 bits will be set");
    bytes[96 + index] = uint8_t((bytes[96 + index] & 0x80) | (value & 0x0F));
}

void ArtAddressMembers::setSwOutByte(size_t index, uint8_t value) {
    // Index 4 would reach byte 104, the sub-net switch.
    if (index >= 4) {
        ARTNET_LOG_ERROR("setSwOutByte called for index " + std::to_string(index));
        return;
    }
    if (value > 15)
        ARTNET_LOG_ERROR("setSwOutByte " + std::to_string(index) +
                         " called with value >15, only the lower 4 bits will be set");
    bytes[100 + index] = uint8_t((bytes[100 + index] & 0x80) | (value & 0x0F));
}

void ArtAddressMembers::setSwInByteChangeRequested(size_t index, bool requested) {
    if (index >= 4) {
        ARTNET_LOG_ERROR("setSwInByteChangeRequested called for index " + std::to_string(index));
        return;
    }
    uint8_t& field = bytes[96 + index];
    // Withdrawing the request clears bit 7 alone; the value bits stay and do not return to the "no
    // change" default.
    field = uint8_t(requested ? (field | 0x80) : (field & 0x7F));
}

void ArtAddressMembers::setSwOutByteChangeRequested(size_t index, bool requested) {
    if (index >= 4) {
        ARTNET_LOG_ERROR("setSwOutByteChangeRequested called for index " + std::to_string(index));
        return;
    }
    uint8_t& field = bytes[100 + index];
    field = uint8_t(requested ? (field | 0x80) : (field & 0x7F));
}

bool ArtAddressMembers::isSwInByteChangeRequested(size_t index) const {
    if (index >= 4) {
        ARTNET_LOG_ERROR("isSwInByteChangeRequested called for index " + std::to_string(index));
        return false;
    }
    return (bytes[96 + index] & 0x80) != 0;
}

bool ArtAddressMembers::isSwOutByteChangeRequested(size_t index) const {
    if (index >= 4) {
        ARTNET_LOG_ERROR("isSwOutByteChangeRequested called for index " + std::to_string(index));
        return false;
    }
    return (bytes[100 + index] & 0x80) != 0;
}

// Gives the low 4 bits whether or not a change is requested: 0x85 and 0x05 both read as 5. A bad
// index also returns 0, so only the log tells it from a switch at 0.
uint8_t ArtAddressMembers::getSwInByte(size_t index) const {
    if (index >= 4) {
        ARTNET_LOG_ERROR("getSwInByte called for index " + std::to_string(index));
        return 0;
    }
    return bytes[96 + index] & 0x0F;
}

uint8_t ArtAddressMembers::getSwOutByte(size_t index) const {
    if (index >= 4) {
        ARTNET_LOG_ERROR("getSwOutByte called for index " + std::to_string(index));
        return 0;
    }
    return bytes[100 + index] & 0x0F;
}

// --- ArtIpProg and ArtIpProgReply

ArtIpProgMembers::ArtIpProgMembers() { artnet::writeHeader(bytes.data(), artnet::OpIpProg); }

ArtIpProgReplyMembers::ArtIpProgReplyMembers() {
    artnet::writeHeader(bytes.data(), artnet::OpIpProgReply);
    artnet::writeBe16(&bytes[24], artnet::kPort);
}

// The delegated constructor has written the header and port already; the rest is a snapshot of the
// local device's settings at this moment.
ArtIpProgReplyMembers::ArtIpProgReplyMembers(ArtNetDeviceInfoManager& manager) : ArtIpProgReplyMembers() {
    const ArtNetDeviceInfo& info = manager.getLocalDevice();
    artnet::writeBe32(&bytes[16], info.networkIp.value);
    artnet::writeBe32(&bytes[20], info.networkMask.value);
    bytes[26] = info.dhcpEnabled ? kStatusDhcp : 0;
    artnet::writeBe32(&bytes[28], info.gatewayIpAddress.value);
}

// --- ArtRdm

ArtRdmMembers::ArtRdmMembers(uint8_t net, uint8_t address, std::span<const uint8_t> rdm) {
    // Header and address are written even when the RDM data is refused below; valid_ becomes true
    // only after the message has been copied.
    artnet::writeHeader(bytes.data(), artnet::OpRdm);
    bytes[12] = artnet::kRdmVersion;
    bytes[21] = net;
    bytes[23] = address;
    bytes[24] = 1;  // sub-start code of an empty RDM area
    if (rdm.size() > kMaxRdmSize) {
        ARTNET_LOG_ERROR("ArtRdmMembers constructor received too large RDM data. Ignored.");
        return;
    }
    // Byte 0 is the sub-start code and byte 1 the message length, which counts the absent start
    // code but not the two checksum bytes: a length of 24 needs 25 bytes here. The test for 2
    // bytes comes first because rdm[1] is read after it.
    if (rdm.size() < 2 || rdm.size() < size_t(rdm[1]) + 1) {
        ARTNET_LOG_ERROR("ArtRdmMembers constructor received an incomplete RDM message. Ignored.");
        return;
    }
    std::memcpy(&bytes[24], rdm.data(), rdm.size());
    valid_ = true;
}

void ArtRdmMembers::logOutgoingPacket(IPv4 destination) const { logOutgoingPacket(bytes, destination); }

void ArtRdmMembers::logOutgoingPacket(std::span<const uint8_t> packet, IPv4 destination) {
    // The parameter ID ends at byte 45, so a shorter packet cannot be described. The level test
    // also spares the formatting work when verbose lines are off.
    if (!NXLogging::isEnabled(NXLogging::LogLevel::verbose) || packet.size() < 46) return;
    // The RDM message starts at byte 24 without its start code, which puts the destination UID at
    // 26 and the parameter ID at 44.
    const RdmUid uid = RdmUid::fromWire(std::span<const uint8_t, 6>(&packet[26], 6));
    const auto pid = static_cast<rdm::RDMParameterID>(artnet::readBe16(&packet[44]));
    NXLogging::logPlain(NXLogging::LogLevel::verbose,
                        fmt::format("SEND: Art-Rdm to {}, uid={:x}:{:x}, PID={}", destination.toString(),
                                    uid.manufacturerId, uid.deviceId, rdm::getRdmParameterIdName(pid)));
}

// --- TOD

ArtTodRequestMembers::ArtTodRequestMembers(uint8_t net, std::span<const uint8_t> addresses) {
    artnet::writeHeader(bytes.data(), artnet::OpTodRequest);
    bytes[21] = net;
    // Addresses beyond kMaxAddresses are dropped without a log line, and the count field gives the
    // number really copied.
    const size_t count = std::min(addresses.size(), kMaxAddresses);
    bytes[23] = uint8_t(count);
    if (count) std::memcpy(&bytes[24], addresses.data(), count);
}

ArtTodControlMembers::ArtTodControlMembers(uint8_t net, ArtTodControlCommand command, uint8_t address) {
    artnet::writeHeader(bytes.data(), artnet::OpTodControl);
    bytes[21] = net;
    bytes[22] = static_cast<uint8_t>(command);
    bytes[23] = address;
}

ArtTodDataMembers::ArtTodDataMembers(uint8_t bindIndex, uint8_t net, uint8_t address, uint16_t uidTotal,
                                     uint8_t commandResponse) {
    artnet::writeHeader(bytes.data(), artnet::OpTodData);
    bytes[12] = artnet::kRdmVersion;
    bytes[13] = 1;  // Port: the physical port, 1-4 (deprecated by Art-Net 4, which uses BindIndex)
    bytes[20] = bindIndex;
    bytes[21] = net;
    bytes[22] = commandResponse;
    bytes[23] = address;
    artnet::writeBe16(&bytes[24], uidTotal);
}

// Writes the UID alone and leaves the block's count field untouched. UIDs are packed 6 bytes
// apart, so index 2 starts 12 bytes after the header; an index beyond the block is ignored.
void ArtTodDataMembers::setUid(size_t index, const RdmUid& uid) {
    if (index >= kMaxUidsPerBlock) return;
    const auto wire = uid.toWire();
    std::memcpy(&bytes[kHeaderSize + index * RdmUid::kWireSize], wire.data(), wire.size());
}

std::optional<ArtTodDataView::Error> ArtTodDataView::check(std::span<const uint8_t> datagram) {
    // The header has to be complete before the UID count is read from byte 27.
    if (datagram.size() < kHeaderSize) return Error::TooShort;
    const size_t count = datagram[27];
    if (count > kMaxUids) return Error::TooManyUids;
    // Three UIDs need 18 bytes after the header; extra bytes behind the last one are accepted.
    if (datagram.size() < kHeaderSize + count * RdmUid::kWireSize) return Error::Truncated;
    return std::nullopt;
}

RdmUid ArtTodDataView::uid(size_t index) const {
    // An index past the count yields a default UID. The count is the sender's claim, so this read
    // relies on check having passed for the datagram.
    if (index >= uidCount()) return {};
    return RdmUid::fromWire(std::span<const uint8_t, 6>(&bytes_[kHeaderSize + index * RdmUid::kWireSize], 6));
}

// --- ArtDiagData

ArtDiagDataMembers::ArtDiagDataMembers(DiagnosticPriority priority, int logicalPort, std::string_view text) {
    artnet::writeHeader(bytes.data(), artnet::OpDiagData);
    bytes[13] = priority;
    bytes[14] = uint8_t(logicalPort & 0xFF);
    const size_t count = std::min(text.size(), kMaxText);
    std::memcpy(&bytes[18], text.data(), count);
    // The length field includes the terminating zero: a text of 5 characters gives 6.
    artnet::writeBe16(&bytes[16], uint16_t(count + 1));
}

// --- ArtDmx, ArtSync, ArtInput

ArtDmxMembers::ArtDmxMembers(uint8_t sequence, uint8_t physical, ArtNetPortAddress portAddress,
                             std::span<const uint8_t> data) {
    artnet::writeHeader(bytes.data(), artnet::OpDmx);
    bytes[12] = sequence;
    bytes[13] = physical;
    // The Port-Address has 15 bits and goes low byte first, while the length behind it goes high
    // byte first: address 0x0123 is sent as 23 01, a length of 512 as 02 00.
    artnet::writeLe16(&bytes[14], portAddress & 0x7FFF);
    const size_t count = std::min(data.size(), kMaxData);
    artnet::writeBe16(&bytes[16], uint16_t(count));
    if (count) std::memcpy(&bytes[kHeaderSize], data.data(), count);
}

uint16_t ArtDmxView::dataLength() const {
    // The datagram must hold at least kHeaderSize bytes, or this unsigned subtraction wraps
    // around.
    const size_t present = bytes_.size() - kHeaderSize;
    // The sender's length field is not enough by itself: a field of 512 with 100 bytes behind the
    // header gives 100.
    return uint16_t(std::min({size_t(lengthField()), present, ArtDmxMembers::kMaxData}));
}

ArtSyncMembers::ArtSyncMembers() { artnet::writeHeader(bytes.data(), artnet::OpSync); }

ArtInputMembers::ArtInputMembers(uint8_t bindIndex, std::span<const uint8_t> inputs) {
    artnet::writeHeader(bytes.data(), artnet::OpInput);
    bytes[13] = bindIndex;
    // The packet has room for four inputs; a fifth is dropped and the count field then says 4.
    const size_t count = std::min<size_t>(inputs.size(), 4);
    artnet::writeBe16(&bytes[14], uint16_t(count));
    if (count) std::memcpy(&bytes[16], inputs.data(), count);
}
