#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "foundation/AcnCid.h"
#include "llrp/LlrpLayer.h"

// The RDM command (LLRP vector 3), from offset 66 of the datagram, in both directions:
//
//   66 flags and length (4 + n) | 69 vector 0xCC | 70 the RDM message without its start code (n <= 256)
//
// A datagram is 70 + n bytes (root length n + 54, LLRP PDU length n + 31). The receiver puts the start code
// 0xCC back in front of the n bytes to get the RDM message of ANSI E1.20.
namespace NX::LLRP {

// The RDM message of a received RDM command, rebuilt with its start code; owned by the caller.
struct RdmMessageBuffer {
    std::array<uint8_t, kMaxRdmDataLength + 1> bytes{};
    // n + 1: the start code and the n data bytes.
    size_t size = 0;

    std::span<const uint8_t> span() const { return {bytes.data(), size}; }
    // n, the bytes the datagram carried.
    size_t dataLength() const { return size == 0 ? 0 : size - 1; }
};

// Reads the RDM command of a datagram into `out`. Refused: an LLRP PDU or RDM-command PDU length that
// does not fit the datagram, a vector other than 0xCC, or more than 256 RDM bytes. An RDM-command PDU
// shorter than its 4-byte header is read as holding no RDM bytes (size 0 in `out`) for the caller to
// report.
std::expected<void, PduError> readRdmCommand(const LlrpLayer& layer, RdmMessageBuffer& out);

// Builds an RDM command datagram of 70 + n bytes; `rdm` is the RDM message without its start code.
// Refused (size 0) when `rdm` is longer than 256 bytes.
LlrpDatagram buildRdmCommand(const AcnCid& sender, const AcnCid& destination, uint32_t transaction,
                             std::span<const uint8_t> rdm);

// Wraps the RDM response `message` (start code first, message length L in its third byte, checksum behind
// it) for the requester of `request`: sender CID `sender`, destination CID = the request's sender CID,
// the request's transaction number, RDM data = the L + 1 bytes after the start code. L + 71 bytes.
// Size 0 when `message` holds fewer than L + 2 bytes.
LlrpDatagram wrapRdmResponse(const LlrpLayer& request, const AcnCid& sender, std::span<const uint8_t> message);

}  // namespace NX::LLRP
