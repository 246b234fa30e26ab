#pragma once
#include <cstddef>
#include <cstdint>

#include "foundation/ConnectionInfo.h"

// Art-Net 4 (protocol version 14) on UDP 6454: the opcodes, address types and small enumerations every
// part of the Art-Net code shares, and the byte-order helpers of the wire records.

namespace artnet {

inline constexpr uint16_t kPort = 6454;  // 0x1936
inline constexpr uint8_t kProtocolVersion = 14;
inline constexpr size_t kHeaderSize = 12;        // ID (8), OpCode (2), ProtVerHi, ProtVerLo
inline constexpr size_t kMinDatagramSize = 10;   // ID and OpCode: anything shorter is not Art-Net
inline constexpr uint8_t kRdmVersion = 1;        // RdmVer of ArtRdm, ArtTodRequest and ArtTodData

enum OpCode : uint16_t {
    OpPoll = 0x2000,
    OpPollReply = 0x2100,
    OpDiagData = 0x2300,
    OpDmx = 0x5000,
    OpSync = 0x5200,
    OpAddress = 0x6000,
    OpInput = 0x7000,
    OpTodRequest = 0x8000,
    OpTodData = 0x8100,
    OpTodControl = 0x8200,
    OpRdm = 0x8300,
    OpIpProg = 0xF800,
    OpIpProgReply = 0xF900,
};

// Little-endian (OpCode, Port of ArtPollReply, EstaMan of ArtPollReply, Port-Address of ArtDmx).
inline uint16_t readLe16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline void writeLe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
// Big-endian (every other multi-byte field, IP addresses first octet first).
inline uint16_t readBe16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline void writeBe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline uint32_t readBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void writeBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The opcode of a datagram of at least 10 bytes.
inline uint16_t opCodeOf(const uint8_t* datagram) { return readLe16(datagram + 8); }

}  // namespace artnet

// A 15-bit Art-Net Port-Address: net in bits 8-14, sub-net in bits 4-7, universe in bits 0-3.
using ArtNetPortAddress = uint16_t;

// The universe of an ArtRdm exchange, laid out like the universe graph's UniverseAddress: the net in
// bits 24-31 (bits 24-30 used), the packet's address byte (sub-net high nibble, universe low nibble) in
// bits 16-23 and the kind 10 (Art-Net universe) in bits 0-15.
using ArtNetUniverseAddress = uint32_t;

namespace artnet {

inline constexpr uint32_t kUniverseKindArtNet = 10;

inline constexpr ArtNetUniverseAddress makeUniverseAddress(uint8_t net, uint8_t address) {
    return (uint32_t(net) << 24) | (uint32_t(address) << 16) | kUniverseKindArtNet;
}
inline constexpr ArtNetUniverseAddress universeAddressOfPort(ArtNetPortAddress portAddress) {
    return makeUniverseAddress(uint8_t((portAddress >> 8) & 0x7F), uint8_t(portAddress & 0xFF));
}
inline constexpr uint8_t netOf(ArtNetUniverseAddress address) { return uint8_t((address >> 24) & 0x7F); }
inline constexpr uint8_t addressByteOf(ArtNetUniverseAddress address) { return uint8_t(address >> 16); }
inline constexpr ArtNetPortAddress portAddressOf(ArtNetUniverseAddress address) {
    return ArtNetPortAddress((uint16_t(netOf(address)) << 8) | addressByteOf(address));
}

}  // namespace artnet

// Indicator state, bits 6-7 of Status1.
enum class IndicatorState : uint8_t {
    Unknown = 0,
    Locate = 1,
    Mute = 2,
    Normal = 3,
};

// Failsafe state, bits 6-7 of Status3.
enum class FailsafeState : uint8_t {
    Hold = 0,
    Zero = 1,
    Full = 2,
    Scene = 3,
};

// ArtPoll Flags (TalkToMe).
using ArtPollFlags = uint8_t;
namespace artnet {
inline constexpr ArtPollFlags kPollFlagDiagnostics = 0x04;         // send diagnostics
inline constexpr ArtPollFlags kPollFlagDiagnosticsUnicast = 0x08;  // to the poll's source, else broadcast
inline constexpr ArtPollFlags kPollFlagTargeted = 0x20;            // only nodes with a port in the range
}  // namespace artnet

// DiagPriority of ArtPoll and ArtDiagData.
using DiagnosticPriority = uint8_t;
namespace artnet {
inline constexpr DiagnosticPriority kDiagPriorityVolatile = 0xF0;  // DpVolatile
}

// The ESTA manufacturer code (bits 0-15) and the OEM code (bits 16-31) an ArtPoll carries.
using ArtPollIdentity = uint32_t;

// ArtTodControl Command.
enum class ArtTodControlCommand : uint8_t {
    AtcNone = 0x00,
    AtcFlush = 0x01,
    AtcEnd = 0x02,
    AtcIncOn = 0x03,
    AtcIncOff = 0x04,
};

// The state of one node port: none, input or output. Ports with a state other than None count in NumPorts.
enum class PortState : uint32_t {
    None = 0,
    Input = 1,
    Output = 2,
};

// The protocol of a port, bits 0-5 of its PortTypes byte.
enum class PortProtocol : uint8_t {
    Dmx512 = 0,
    Midi = 1,
    Avab = 2,
    ColortranCmx = 3,
    Adb625 = 4,
    ArtNet = 5,
    Dali = 6,
};

// Where a received Art-Net datagram came from and arrived (the socket's record, nothing added).
struct ArtNetConnectionInfo : ConnectionInfo {
    ArtNetConnectionInfo() = default;
    explicit ArtNetConnectionInfo(const ConnectionInfo& info) : ConnectionInfo(info) {}
};
