#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "artnet/ArtNetTypes.h"
#include "foundation/IPv4.h"
#include "foundation/MacAddress.h"
#include "foundation/RdmUid.h"

class ArtNetDeviceInfo;
class ArtNetDeviceInfoManager;
class ArtNetPort;

// The Art-Net wire records. Each record is the byte image of one packet in wire order (`bytes`), built
// by its constructor and read or changed through accessors that know the field's offset and byte order:
// OpCode, the Port and EstaMan of ArtPollReply and the Port-Address of ArtDmx are little-endian, every
// other multi-byte field big-endian, IP addresses first octet first. `wireLength()` is the number of
// bytes that go on the wire.
//
// Records that are read from the network are only ever laid over buffers of their full size: the
// dispatcher zero-pads short ArtPoll and ArtPollReply datagrams and every handler checks the datagram
// length before it reads a field (ArtTodData and ArtDmx through their views below).

namespace artnet {

// Writes "Art-Net\0" and the opcode; with `protocolVersion`, ProtVerHi 0 and ProtVerLo 14 as well.
void writeHeader(uint8_t* bytes, uint16_t opCode, bool protocolVersion = true);

// Copies at most `capacity - 1` characters of `text` (stopping at a zero byte) into a zeroed field of
// `capacity` bytes, so the field is always zero-terminated.
void writeTextField(uint8_t* field, size_t capacity, std::string_view text);
// The text of a zero-terminated field of at most `capacity` bytes.
std::string readTextField(const uint8_t* field, size_t capacity);

}  // namespace artnet

// ArtPoll, 22 bytes.
struct ArtPollMembers {
    static constexpr size_t kSize = 22;
    std::array<uint8_t, kSize> bytes{};

    ArtPollMembers() : ArtPollMembers(0, artnet::kDiagPriorityVolatile, 0) {}
    // Flags, DiagPriority, EstaMan (identity bits 0-15) and Oem (bits 16-31); target range 0.
    ArtPollMembers(ArtPollFlags flags, DiagnosticPriority priority, ArtPollIdentity identity);

    uint16_t wireLength() const { return kSize; }
    ArtPollFlags flags() const { return bytes[12]; }
    DiagnosticPriority diagPriority() const { return bytes[13]; }
    ArtNetPortAddress targetPortAddressTop() const { return artnet::readBe16(&bytes[14]); }
    ArtNetPortAddress targetPortAddressBottom() const { return artnet::readBe16(&bytes[16]); }
    void setTargetRange(ArtNetPortAddress bottom, ArtNetPortAddress top);
    uint16_t estaManufacturer() const { return artnet::readBe16(&bytes[18]); }
    uint16_t oemCode() const { return artnet::readBe16(&bytes[20]); }
};

// ArtPollReply, 239 bytes: one page of a node (one bind index).
struct ArtPollReplyMembers {
    static constexpr size_t kSize = 239;
    static constexpr size_t kShortNameSize = 18;
    static constexpr size_t kLongNameSize = 64;
    static constexpr size_t kMaxPorts = 4;
    std::array<uint8_t, kSize> bytes{};

    // ID, OpCode 0x2100, IP 0, Port 6454, everything else 0.
    ArtPollReplyMembers();
    // One page built from a node description and four port records (ports with state None are empty).
    ArtPollReplyMembers(const ArtNetDeviceInfo& info, uint8_t bindIndex, const std::array<ArtNetPort, 4>& ports);

    uint16_t wireLength() const { return kSize; }

    IPv4 ipAddress() const { return IPv4{artnet::readBe32(&bytes[10])}; }
    void setIpAddress(IPv4 ip) { artnet::writeBe32(&bytes[10], ip.value); }
    uint16_t port() const { return artnet::readLe16(&bytes[14]); }
    uint16_t versInfo() const { return artnet::readBe16(&bytes[16]); }
    void setVersInfo(uint16_t value) { artnet::writeBe16(&bytes[16], value); }
    uint8_t netSwitch() const { return bytes[18]; }
    void setNetSwitch(uint8_t value) { bytes[18] = value & 0x7F; }
    uint8_t subSwitch() const { return bytes[19]; }
    void setSubSwitch(uint8_t value) { bytes[19] = value & 0x0F; }
    uint16_t oemCode() const { return artnet::readBe16(&bytes[20]); }
    void setOemCode(uint16_t value) { artnet::writeBe16(&bytes[20], value); }
    uint8_t status1() const { return bytes[23]; }
    void setStatus1(uint8_t value) { bytes[23] = value; }
    uint16_t estaManufacturer() const { return artnet::readLe16(&bytes[24]); }
    void setEstaManufacturer(uint16_t value) { artnet::writeLe16(&bytes[24], value); }
    const uint8_t* shortNameField() const { return &bytes[26]; }
    const uint8_t* longNameField() const { return &bytes[44]; }
    std::string shortName() const { return artnet::readTextField(&bytes[26], kShortNameSize); }
    std::string longName() const { return artnet::readTextField(&bytes[44], kLongNameSize); }
    // The first 17 (short) or 63 (long) bytes of the field and a zero.
    void setShortName(const char* field);
    void setLongName(const char* field);
    uint16_t numPorts() const { return artnet::readBe16(&bytes[172]); }
    void setNumPorts(uint16_t value) { artnet::writeBe16(&bytes[172], value); }
    // The number of port slots of this page that may be read: min(NumPorts, 4).
    size_t portCount() const { return numPorts() < kMaxPorts ? numPorts() : kMaxPorts; }
    uint8_t portType(size_t i) const { return bytes[174 + i]; }
    void setPortType(size_t i, uint8_t value) { bytes[174 + i] = value; }
    uint8_t goodInput(size_t i) const { return bytes[178 + i]; }
    void setGoodInput(size_t i, uint8_t value) { bytes[178 + i] = value; }
    uint8_t goodOutputA(size_t i) const { return bytes[182 + i]; }
    void setGoodOutputA(size_t i, uint8_t value) { bytes[182 + i] = value; }
    uint8_t swIn(size_t i) const { return bytes[186 + i]; }
    void setSwIn(size_t i, uint8_t value) { bytes[186 + i] = value & 0x0F; }
    uint8_t swOut(size_t i) const { return bytes[190 + i]; }
    void setSwOut(size_t i, uint8_t value) { bytes[190 + i] = value & 0x0F; }
    uint8_t acnPriority() const { return bytes[194]; }
    void setAcnPriority(uint8_t value) { bytes[194] = value; }
    uint8_t style() const { return bytes[200]; }
    void setStyle(uint8_t value) { bytes[200] = value; }
    MacAddress macAddress() const;
    void setMacAddress(const MacAddress& mac);
    IPv4 bindIp() const { return IPv4{artnet::readBe32(&bytes[207])}; }
    void setBindIp(IPv4 ip) { artnet::writeBe32(&bytes[207], ip.value); }
    uint8_t bindIndex() const { return bytes[211]; }
    void setBindIndex(uint8_t value) { bytes[211] = value; }
    uint8_t status2() const { return bytes[212]; }
    void setStatus2(uint8_t value) { bytes[212] = value; }
    uint8_t goodOutputB(size_t i) const { return bytes[213 + i]; }
    void setGoodOutputB(size_t i, uint8_t value) { bytes[213 + i] = value; }
    uint8_t status3() const { return bytes[217]; }
    void setStatus3(uint8_t value) { bytes[217] = value; }
    RdmUid defaultResponderUid() const;
    void setDefaultResponderUid(const RdmUid& uid);
    uint16_t refreshRate() const { return artnet::readBe16(&bytes[226]); }
    void setRefreshRate(uint16_t value) { artnet::writeBe16(&bytes[226], value); }

    // A port slot is in use when its PortTypes byte can output (bit 7) or input (bit 6).
    bool isPortInUse(size_t i) const { return (portType(i) & 0xC0) != 0; }
    ArtNetPortAddress baseAddress() const {
        return ArtNetPortAddress(((netSwitch() & 0x7F) << 8) | ((subSwitch() & 0x0F) << 4));
    }
    ArtNetPortAddress inputAddress(size_t i) const { return ArtNetPortAddress(baseAddress() | (swIn(i) & 0x0F)); }
    ArtNetPortAddress outputAddress(size_t i) const { return ArtNetPortAddress(baseAddress() | (swOut(i) & 0x0F)); }

    friend bool operator==(const ArtPollReplyMembers&, const ArtPollReplyMembers&) = default;
};

// ArtAddress, 107 bytes: programming of names, net, sub-net, port addresses and commands.
// NetSwitch, SubSwitch, SwIn[i] and SwOut[i] each say one of three things: bit 7 set programs the value
// in the low bits, 0x00 resets the field to the node's physical switch, 0x7F (and any other value
// without bit 7) leaves it alone. Empty names leave the names alone.
struct ArtAddressMembers {
    static constexpr size_t kSize = 107;
    static constexpr uint8_t kNoChangeAcnPriority = 255;
    static constexpr uint8_t kNoChangeSwitch = 0x7F;
    static constexpr uint8_t kResetSwitch = 0x00;
    std::array<uint8_t, kSize> bytes{};

    // A packet that changes nothing: header, every switch byte 0x7F, empty names, AcnPriority 255,
    // Command 0.
    ArtAddressMembers();

    // What a switch byte asks of its field: the value to program (`valueMask` of the low bits), 0 for a
    // reset to the physical switch (the nodes of this system have none), or nothing for no change.
    static std::optional<uint8_t> programmedSwitch(uint8_t field, uint8_t valueMask);

    uint16_t wireLength() const { return kSize; }
    uint8_t netSwitch() const { return bytes[12]; }
    uint8_t bindIndex() const { return bytes[13]; }
    void setBindIndex(uint8_t value) { bytes[13] = value; }
    const uint8_t* portNameField() const { return &bytes[14]; }  // 18 bytes
    const uint8_t* longNameField() const { return &bytes[32]; }  // 64 bytes
    void setPortName(std::string_view text) { artnet::writeTextField(&bytes[14], 18, text); }
    void setLongName(std::string_view text) { artnet::writeTextField(&bytes[32], 64, text); }
    uint8_t swInRaw(size_t i) const { return bytes[96 + (i & 3)]; }
    uint8_t swOutRaw(size_t i) const { return bytes[100 + (i & 3)]; }
    uint8_t subSwitch() const { return bytes[104]; }
    uint8_t acnPriority() const { return bytes[105]; }
    void setAcnPriority(uint8_t value) { bytes[105] = value; }
    uint8_t command() const { return bytes[106]; }
    void setCommand(uint8_t value) { bytes[106] = value; }

    // NetSwitch bits 0-6 (bit 7 kept); above 127 logs an error and keeps the lower 7 bits.
    void setNetSwitchValue(uint8_t value);
    void setNetSwitchChangeRequested(bool requested);
    // SubSwitch bits 0-3 (bit 7 kept, bits 4-6 cleared); above 15 logs an error and keeps the lower 4 bits.
    void setSubSwitchValue(uint8_t value);
    void setSubSwitchChangeRequested(bool requested);
    // SwIn[i] / SwOut[i] bits 0-3 (bit 7 kept, bits 4-6 cleared). Index 4 or more: error, nothing set; value above 15:
    // error, the lower 4 bits set.
    void setSwInByte(size_t index, uint8_t value);
    void setSwOutByte(size_t index, uint8_t value);
    // SwIn[i] / SwOut[i] bit 7. Index 4 or more: error, nothing set.
    void setSwInByteChangeRequested(size_t index, bool requested);
    void setSwOutByteChangeRequested(size_t index, bool requested);
    // Bit 7 of SwIn[i] / SwOut[i]; index 4 or more: error and false.
    bool isSwInByteChangeRequested(size_t index) const;
    bool isSwOutByteChangeRequested(size_t index) const;
    // Bits 0-3 of SwIn[i] / SwOut[i]; index 4 or more: error and 0.
    uint8_t getSwInByte(size_t index) const;
    uint8_t getSwOutByte(size_t index) const;
};

// ArtIpProg, 34 bytes.
struct ArtIpProgMembers {
    static constexpr size_t kSize = 34;
    static constexpr uint8_t kCommandProgram = 0x80;
    static constexpr uint8_t kCommandDhcp = 0x40;
    static constexpr uint8_t kCommandGateway = 0x10;
    static constexpr uint8_t kCommandReset = 0x08;
    static constexpr uint8_t kCommandIp = 0x04;
    static constexpr uint8_t kCommandMask = 0x02;
    static constexpr uint8_t kCommandPort = 0x01;
    std::array<uint8_t, kSize> bytes{};

    // A query (Command 0).
    ArtIpProgMembers();

    uint16_t wireLength() const { return kSize; }
    uint8_t command() const { return bytes[14]; }
    void setCommand(uint8_t value) { bytes[14] = value; }
    IPv4 progIp() const { return IPv4{artnet::readBe32(&bytes[16])}; }
    void setProgIp(IPv4 ip) { artnet::writeBe32(&bytes[16], ip.value); }
    IPv4 progSm() const { return IPv4{artnet::readBe32(&bytes[20])}; }
    void setProgSm(IPv4 ip) { artnet::writeBe32(&bytes[20], ip.value); }
    IPv4 progDg() const { return IPv4{artnet::readBe32(&bytes[26])}; }
    void setProgDg(IPv4 ip) { artnet::writeBe32(&bytes[26], ip.value); }
};

// ArtIpProgReply, 34 bytes: the node's network settings.
struct ArtIpProgReplyMembers {
    static constexpr size_t kSize = 34;
    static constexpr uint8_t kStatusDhcp = 0x40;
    std::array<uint8_t, kSize> bytes{};

    ArtIpProgReplyMembers();
    // From the local node description: IP, mask, gateway, DHCP flag; ProgPort 6454.
    explicit ArtIpProgReplyMembers(ArtNetDeviceInfoManager& manager);

    uint16_t wireLength() const { return kSize; }
    IPv4 progIp() const { return IPv4{artnet::readBe32(&bytes[16])}; }
    IPv4 progSm() const { return IPv4{artnet::readBe32(&bytes[20])}; }
    uint8_t status() const { return bytes[26]; }
    IPv4 progDg() const { return IPv4{artnet::readBe32(&bytes[28])}; }
};

// ArtRdm: 24 bytes of header and the RDM message without its start code (sub-start code, message
// length L, …, checksum: L + 1 bytes); the packet is 25 + L bytes long, at most 280.
struct ArtRdmMembers {
    static constexpr size_t kHeaderSize = 24;
    static constexpr size_t kMaxRdmSize = 256;  // the longest RDM message (257 bytes) less its start code
    static constexpr size_t kSize = kHeaderSize + kMaxRdmSize;
    static constexpr size_t kMinSize = 26;      // up to the message length byte
    std::array<uint8_t, kSize> bytes{};

    // Header, RdmVer 1, Net and Address, then the RDM bytes. The RDM bytes must be a whole message
    // without start code: at least two bytes, at most 256, and at least message length + 1 (byte 1) of
    // them. Anything else logs "ArtRdmMembers constructor received too large RDM data. Ignored." (more
    // than 256 bytes) or "ArtRdmMembers constructor received an incomplete RDM message. Ignored." and
    // leaves the record invalid (isValid() false): the send queue refuses it.
    ArtRdmMembers(uint8_t net, uint8_t address, std::span<const uint8_t> rdm);
    ArtRdmMembers(ArtNetUniverseAddress universe, std::span<const uint8_t> rdm)
        : ArtRdmMembers(artnet::netOf(universe), artnet::addressByteOf(universe), rdm) {}

    bool isValid() const { return valid_; }
    uint16_t wireLength() const { return uint16_t(25 + bytes[25]); }
    uint8_t net() const { return bytes[21]; }
    uint8_t command() const { return bytes[22]; }
    uint8_t address() const { return bytes[23]; }
    uint8_t messageLength() const { return bytes[25]; }
    ArtNetUniverseAddress universeAddress() const { return artnet::makeUniverseAddress(bytes[21], bytes[23]); }
    // The RDM message without start code (message length + 1 bytes).
    std::span<const uint8_t> rdm() const { return {&bytes[24], size_t(bytes[25]) + 1}; }

    // At verbose level: "SEND: Art-Rdm to <ip>, uid=<destination UID>, PID=<name of the PID>".
    void logOutgoingPacket(IPv4 destination) const;
    // The same for a packet image in a send buffer (at least 26 bytes long).
    static void logOutgoingPacket(std::span<const uint8_t> packet, IPv4 destination);

private:
    bool valid_ = false;
};

// ArtTodRequest, always 56 bytes.
struct ArtTodRequestMembers {
    static constexpr size_t kSize = 56;
    static constexpr size_t kMaxAddresses = 32;
    static constexpr size_t kMinSize = 24;  // up to AdCount
    std::array<uint8_t, kSize> bytes{};

    // Net, Command 0 (full TOD), AdCount = min(count, 32) and the first AdCount addresses.
    ArtTodRequestMembers(uint8_t net, std::span<const uint8_t> addresses);

    uint16_t wireLength() const { return kSize; }
    uint8_t net() const { return bytes[21]; }
    uint8_t adCount() const { return bytes[23]; }
};

// ArtTodControl, 24 bytes.
struct ArtTodControlMembers {
    static constexpr size_t kSize = 24;
    std::array<uint8_t, kSize> bytes{};

    ArtTodControlMembers(uint8_t net, ArtTodControlCommand command, uint8_t address);

    uint16_t wireLength() const { return kSize; }
    uint8_t net() const { return bytes[21]; }
    uint8_t command() const { return bytes[22]; }
    uint8_t address() const { return bytes[23]; }
};

// ArtTodData as the node side builds it: at most 85 UIDs per packet, so a block fits a send-queue entry.
struct ArtTodDataMembers {
    static constexpr size_t kHeaderSize = 28;
    static constexpr size_t kMaxUidsPerBlock = 85;
    static constexpr size_t kSize = kHeaderSize + kMaxUidsPerBlock * RdmUid::kWireSize;  // 538
    static constexpr uint8_t kTodFull = 0x00;
    static constexpr uint8_t kTodNak = 0xFF;
    std::array<uint8_t, kSize> bytes{};

    // Header, RdmVer 1, Port 1, the given fields, UidTotal, BlockCount and UidCount 0.
    ArtTodDataMembers(uint8_t bindIndex, uint8_t net, uint8_t address, uint16_t uidTotal,
                      uint8_t commandResponse = kTodFull);

    uint16_t wireLength() const { return uint16_t(kHeaderSize + RdmUid::kWireSize * uidCount()); }
    uint8_t bindIndex() const { return bytes[20]; }
    uint8_t net() const { return bytes[21]; }
    uint8_t address() const { return bytes[23]; }
    uint16_t uidTotal() const { return artnet::readBe16(&bytes[24]); }
    uint8_t blockCount() const { return bytes[26]; }
    void setBlockCount(uint8_t value) { bytes[26] = value; }
    uint8_t uidCount() const { return bytes[27]; }
    // Writes `uid` at slot `index` (below 85); the caller sets UidCount.
    void setUid(size_t index, const RdmUid& uid);
    void setUidCount(uint8_t count) { bytes[27] = count; }
};

// A received ArtTodData, read in place. Art-Net allows up to 200 UIDs per packet; some senders (OLA)
// send their last block in a datagram longer than its UIDs need, so only UidCount UIDs are read and
// trailing bytes are ignored. Build it only through parse().
class ArtTodDataView {
public:
    static constexpr size_t kHeaderSize = ArtTodDataMembers::kHeaderSize;
    static constexpr size_t kMaxUids = 200;

    enum class Error { TooShort, TooManyUids, Truncated };

    // Why a datagram is refused (shorter than 28 bytes, UidCount above 200, or fewer than
    // 28 + 6 × UidCount bytes), or nothing when it may be read.
    static std::optional<Error> check(std::span<const uint8_t> datagram);
    static bool isValid(std::span<const uint8_t> datagram) { return !check(datagram).has_value(); }
    // Only for a datagram isValid() accepted.
    explicit ArtTodDataView(std::span<const uint8_t> datagram) : bytes_(datagram) {}

    uint8_t rdmVersion() const { return bytes_[12]; }
    uint8_t port() const { return bytes_[13]; }
    uint8_t bindIndex() const { return bytes_[20]; }
    uint8_t net() const { return bytes_[21]; }
    uint8_t commandResponse() const { return bytes_[22]; }
    uint8_t address() const { return bytes_[23]; }
    uint16_t uidTotal() const { return artnet::readBe16(&bytes_[24]); }
    uint8_t blockCount() const { return bytes_[26]; }
    uint8_t uidCount() const { return bytes_[27]; }
    RdmUid uid(size_t index) const;
    ArtNetUniverseAddress universeAddress() const { return artnet::makeUniverseAddress(net(), address()); }
    std::span<const uint8_t> bytes() const { return bytes_; }

private:
    std::span<const uint8_t> bytes_;
};

// ArtDiagData, always sent as 530 bytes.
struct ArtDiagDataMembers {
    static constexpr size_t kSize = 530;
    static constexpr size_t kMaxText = 511;
    std::array<uint8_t, kSize> bytes{};

    // DiagPriority, LogicalPort (low byte), Length (text bytes with the terminating zero) and the text,
    // cut at 511 characters.
    ArtDiagDataMembers(DiagnosticPriority priority, int logicalPort, std::string_view text);

    uint16_t wireLength() const { return kSize; }
    uint8_t priority() const { return bytes[13]; }
    uint8_t logicalPort() const { return bytes[14]; }
    uint16_t length() const { return artnet::readBe16(&bytes[16]); }
    std::string text() const { return artnet::readTextField(&bytes[18], 512); }
};

// ArtDmx: Sequence, Physical, the Port-Address (little-endian: SubUni, Net), the big-endian Length and
// at most 512 data bytes.
struct ArtDmxMembers {
    static constexpr size_t kHeaderSize = 18;
    static constexpr size_t kMaxData = 512;
    static constexpr size_t kSize = kHeaderSize + kMaxData;
    std::array<uint8_t, kSize> bytes{};

    // At most 512 data bytes are taken.
    ArtDmxMembers(uint8_t sequence, uint8_t physical, ArtNetPortAddress portAddress, std::span<const uint8_t> data);

    uint16_t wireLength() const { return uint16_t(kHeaderSize + length()); }
    uint16_t length() const { return artnet::readBe16(&bytes[16]); }
};

// A received ArtDmx, read in place: the data length is min(Length, the bytes present, 512).
class ArtDmxView {
public:
    static constexpr size_t kHeaderSize = ArtDmxMembers::kHeaderSize;

    // Only datagrams of at least 18 bytes.
    static bool isValid(std::span<const uint8_t> datagram) { return datagram.size() >= kHeaderSize; }
    explicit ArtDmxView(std::span<const uint8_t> datagram) : bytes_(datagram) {}

    uint8_t sequence() const { return bytes_[12]; }
    uint8_t physical() const { return bytes_[13]; }
    uint8_t subUni() const { return bytes_[14]; }
    uint8_t net() const { return bytes_[15]; }
    ArtNetPortAddress portAddress() const { return artnet::readLe16(&bytes_[14]); }
    uint16_t lengthField() const { return artnet::readBe16(&bytes_[16]); }
    uint16_t dataLength() const;
    const uint8_t* data() const { return &bytes_[kHeaderSize]; }

private:
    std::span<const uint8_t> bytes_;
};

// ArtSync, 14 bytes (Aux1, Aux2 zero). Only its source address means anything.
struct ArtSyncMembers {
    static constexpr size_t kSize = 14;
    std::array<uint8_t, kSize> bytes{};

    ArtSyncMembers();
    uint16_t wireLength() const { return kSize; }
};

// ArtInput, 20 bytes: BindIndex (13), NumPorts (14-15, big-endian), Input[4] (16-19, bit 0 disables).
struct ArtInputMembers {
    static constexpr size_t kSize = 20;
    static constexpr size_t kMinSize = 14;  // up to BindIndex
    std::array<uint8_t, kSize> bytes{};

    ArtInputMembers(uint8_t bindIndex, std::span<const uint8_t> inputs);
    uint16_t wireLength() const { return kSize; }
};
