#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "foundation/AcnCid.h"
#include "foundation/IPv4.h"

// The fixed values of LLRP (the Low Level Recovery Protocol of ANSI E1.33) as this system sends and reads
// them. Every multi-byte field is big-endian on the wire.
namespace NX::LLRP {

// Source and destination port of every LLRP datagram.
inline constexpr uint16_t kLlrpPort = 5569;
// Probe requests and RDM commands to targets.
inline constexpr IPv4 kRequestGroup = IPv4::fromOctets(239, 255, 250, 133);
// Probe replies and RDM responses.
inline constexpr IPv4 kResponseGroup = IPv4::fromOctets(239, 255, 250, 134);

// The destination CID of a probe request, as E1.33 defines it.
inline constexpr std::array<uint8_t, 16> LLRP_BROADCAST_CID = {0xFB, 0xAD, 0x82, 0x2C, 0xBD, 0x0C, 0x4D, 0x4C,
                                                               0xBD, 0xC8, 0x7E, 0xAB, 0xEB, 0xC8, 0x5A, 0xFF};
inline AcnCid llrpBroadcastCid() { return AcnCid(LLRP_BROADCAST_CID); }

// "ASC-E1.17" and three zero bytes.
inline constexpr std::array<uint8_t, 12> kAcnPacketIdentifier = {'A', 'S', 'C', '-', 'E', '1', '.', '1', '7', 0, 0, 0};
inline constexpr uint16_t kPreambleSize = 0x0010;
inline constexpr uint16_t kPostambleSize = 0x0000;
// Flags nibble of every PDU this system builds (vector, header, data and length flags).
inline constexpr uint8_t kPduFlags = 0xF0;

inline constexpr uint32_t kRootVectorLlrp = 0x0000000A;

// LLRP PDU vectors.
inline constexpr uint32_t VECTOR_LLRP_PROBE_REQUEST = 1;
inline constexpr uint32_t VECTOR_LLRP_PROBE_REPLY = 2;
inline constexpr uint32_t VECTOR_LLRP_RDM_CMD = 3;

// Vectors of the PDUs inside the LLRP PDU.
inline constexpr uint8_t kProbeRequestDataVector = 0x01;
inline constexpr uint8_t kProbeReplyDataVector = 0x01;
inline constexpr uint8_t kRdmCommandDataVector = 0xCC;  // the RDM start code

// Filter bits of a probe request.
inline constexpr uint16_t kFilterClientTcpInactive = 0x0001;
inline constexpr uint16_t kFilterBrokersOnly = 0x0002;

// Component type of a probe reply: E1.33's value for a component that does not speak RDMnet.
inline constexpr uint8_t kComponentTypeNonRdmnet = 0xFF;

// Offsets and sizes of the common header (preamble, root layer, LLRP PDU header).
inline constexpr size_t kRootFlagsOffset = 16;
inline constexpr size_t kRootVectorOffset = 19;
inline constexpr size_t kSenderCidOffset = 23;
inline constexpr size_t kLlrpFlagsOffset = 39;
inline constexpr size_t kLlrpVectorOffset = 42;
inline constexpr size_t kDestinationCidOffset = 46;
inline constexpr size_t kTransactionOffset = 62;
inline constexpr size_t kHeaderSize = 66;
// The part of a datagram before the root PDU (preamble, post-amble, packet identifier).
inline constexpr size_t kPreambleBytes = 16;
// Root PDU length of a datagram that holds at least the LLRP PDU header.
inline constexpr size_t kMinRootLength = kHeaderSize - kPreambleBytes;  // 50
// The LLRP PDU's own header: flags and length, vector, destination CID, transaction number.
inline constexpr size_t kLlrpPduHeaderSize = kHeaderSize - kLlrpFlagsOffset;  // 27

// Probe request: flags and length, vector, lower UID, upper UID, filter, then known UIDs of 6 bytes.
inline constexpr size_t kProbeRequestPduHeaderSize = 18;
inline constexpr size_t kProbeRequestSize = kHeaderSize + kProbeRequestPduHeaderSize;  // 84
// E1.33 lists at most 200 known UIDs in one probe request.
inline constexpr size_t kMaxKnownUids = 200;

// Probe reply: flags and length, vector, UID, hardware address, component type.
inline constexpr size_t kProbeReplyPduSize = 17;
inline constexpr size_t kProbeReplySize = kHeaderSize + kProbeReplyPduSize;  // 83

// RDM command: flags and length, vector 0xCC, the RDM message without its start code.
inline constexpr size_t kRdmCommandPduHeaderSize = 4;
inline constexpr size_t kRdmCommandHeaderSize = kHeaderSize + kRdmCommandPduHeaderSize;  // 70
// An RDM message without its start code is at most 256 bytes.
inline constexpr size_t kMaxRdmDataLength = 256;
inline constexpr size_t kMaxRdmCommandSize = kRdmCommandHeaderSize + kMaxRdmDataLength;  // 326

}  // namespace NX::LLRP
