#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "foundation/RdmUid.h"
#include "rdm/RdmTypes.h"

// The RDM message (ANSI E1.20) as the whole system reads and writes it, from the start code to the
// checksum. All multi-byte fields are big-endian; offsets are from the start code:
//
//   0 start code 0xCC | 1 sub-start code 0x01 | 2 message length L = 24 + PDL (excludes the checksum)
//   3 destination UID (6) | 9 source UID (6) | 15 transaction number
//   16 port id (request) or response type (response) | 17 message count | 18 sub-device (2)
//   20 command class | 21 PID (2) | 23 PDL (at most 231) | 24 parameter data | 24 + PDL checksum (2)
//
// The checksum is the 16-bit sum of the L bytes before it. A whole message is at most 257 bytes, and
// every buffer that holds one (received or built) has room for 257 bytes.

namespace rdm {

inline constexpr uint8_t kStartCode = 0xCC;
inline constexpr uint8_t kSubStartCode = 0x01;
inline constexpr size_t kHeaderSize = 24;
inline constexpr size_t kMaxParameterDataLength = 231;
inline constexpr size_t kChecksumSize = 2;
inline constexpr size_t kMinMessageSize = kHeaderSize + kChecksumSize;                            // 26
inline constexpr size_t kMaxMessageSize = kHeaderSize + kMaxParameterDataLength + kChecksumSize;  // 257

// The port id the controller side writes into every request it builds.
inline constexpr uint8_t kRequestPortId = 1;

// Big-endian field access.
inline uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t readU32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void writeU16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void writeU32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The 16-bit sum, modulo 65536, of `count` bytes.
uint16_t checksum(const uint8_t* bytes, size_t count);

// The outcome of checking a received message; the values are those of RdmResponse::error.
enum MessageError : int {
    kValid = 0,
    kChecksumMismatch = 1,
    kMalformed = 2,  // shorter than 26 bytes, L below 24, fewer than L + 2 bytes, or PDL != L - 24
    kUnknownPid = 3,  // dispatcher only
};

// Checks the framing of received bytes: kMalformed unless S >= 26, L >= 24, S >= L + 2 and
// PDL == L - 24; then kChecksumMismatch unless the checksum at offset L matches. Reads nothing
// outside `bytes`. Bytes beyond L + 2 are ignored.
MessageError checkMessage(std::span<const uint8_t> bytes);

}  // namespace rdm

// The first 24 bytes of a message as one packed record laid over its bytes (alignment 1).
struct RdmHeader {
    uint8_t startCode;
    uint8_t subStartCode;
    uint8_t messageLength;
    uint8_t destination[6];
    uint8_t source[6];
    uint8_t transactionNumber;
    uint8_t portIdOrResponseType;
    uint8_t messageCount;
    uint8_t subDevice[2];
    uint8_t commandClass;
    uint8_t parameterId[2];
    uint8_t parameterDataLength;

    RdmUid getSource() const { return RdmUid::fromWire(std::span<const uint8_t, 6>(source, 6)); }
    RdmUid getDestination() const { return RdmUid::fromWire(std::span<const uint8_t, 6>(destination, 6)); }
    void setSource(const RdmUid& uid);
    void setDestination(const RdmUid& uid);
    uint16_t getSubDevice() const { return rdm::readU16(subDevice); }
    void setSubDevice(uint16_t value) { rdm::writeU16(subDevice, value); }
    rdm::RDMParameterID getPid() const { return static_cast<rdm::RDMParameterID>(rdm::readU16(parameterId)); }
    void setPid(rdm::RDMParameterID pid) { rdm::writeU16(parameterId, static_cast<uint16_t>(pid)); }
    rdm::RDMCommandClass getCommandClass() const { return static_cast<rdm::RDMCommandClass>(commandClass); }
    // A response class has its lowest bit set.
    bool isResponse() const { return (commandClass & 1) != 0; }
};

// A whole message laid over its bytes: the header, then room for 231 bytes of parameter data. The
// checksum sits at offset 24 + PDL, not at a fixed place, so a message of 231 data bytes reaches two
// bytes past this record: only buffers of 257 bytes may be written through it.
//
// Code that receives a message reads it through a const pointer into the received bytes after
// rdm::checkMessage passed (then exactly messageLength + 2 bytes are readable); code that answers
// writes a reply of the same layout into the buffer of an RdmResponse.
struct RdmPacketMembers : RdmHeader {
    uint8_t parameterData[rdm::kMaxParameterDataLength];

    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(this); }
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this); }
    std::span<const uint8_t> data() const { return {parameterData, parameterDataLength}; }
    // Message length + 2: the bytes to send.
    size_t size() const { return size_t(messageLength) + rdm::kChecksumSize; }
    // The checksum written at offset messageLength.
    uint16_t getChecksum() const { return rdm::readU16(bytes() + messageLength); }
    uint16_t computeChecksum() const { return rdm::checksum(bytes(), messageLength); }
    // Writes the checksum of the first messageLength bytes behind them.
    void appendChecksum() { rdm::writeU16(bytes() + messageLength, computeChecksum()); }

    static const RdmPacketMembers* over(const uint8_t* bytes) { return reinterpret_cast<const RdmPacketMembers*>(bytes); }
    static RdmPacketMembers* over(uint8_t* bytes) { return reinterpret_cast<RdmPacketMembers*>(bytes); }
};

static_assert(sizeof(RdmHeader) == rdm::kHeaderSize && alignof(RdmHeader) == 1);
static_assert(sizeof(RdmPacketMembers) == rdm::kHeaderSize + rdm::kMaxParameterDataLength);

namespace rdm {

// Writes into `out` (room for 257 bytes) the header of an ACK to `request`: the request's 24 header
// bytes with destination and source exchanged, response type ACK and the command class + 1. For a SET
// the message length is 24 and PDL 0; for any other class the caller sets PDL and message length
// (setReplyData does both). Transaction number, message count, sub-device and PID stay those of the
// request. `out` may be the request's own bytes.
RdmPacketMembers& writeAckHeader(const RdmPacketMembers& request, uint8_t* out);

// Copies `data` (at most 231 bytes; more is cut) behind the header and sets PDL and message length.
void setReplyData(RdmPacketMembers& reply, std::span<const uint8_t> data);

// Writes into `out` the NACK_REASON reply to `request`: header as for an ACK, response type 2, PDL 2,
// message length 26, data the big-endian reason. No checksum: whoever sends it adds that.
RdmPacketMembers& writeNackReply(const RdmPacketMembers& request, uint8_t* out, ResponseNACKReasonCode reason);

// What a request built by the controller side carries.
struct RequestFields {
    RdmUid destination;
    RdmUid source;
    uint8_t transactionNumber = 0;
    uint16_t subDevice = 0;
    RDMCommandClass commandClass = RDMCommandClass::GET_COMMAND;
    RDMParameterID pid = RDMParameterID::DEVICE_INFO;
    std::span<const uint8_t> data;  // copied unchanged
};

// Writes one complete request (header with port id 1 and message count 0, parameter data, checksum)
// into `buffer` and returns the span over its PDL + 26 bytes; returns an empty span (null data) when
// the data exceed 231 bytes or the buffer is shorter than PDL + 26 bytes.
std::span<uint8_t> writeRequest(std::span<uint8_t> buffer, const RequestFields& fields);

}  // namespace rdm
