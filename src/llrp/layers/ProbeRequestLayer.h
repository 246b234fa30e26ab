#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "foundation/AcnCid.h"
#include "foundation/RdmUid.h"
#include "llrp/LlrpLayer.h"

// The probe request (LLRP vector 1), from offset 66 of the datagram:
//
//   66 flags and length (18 + 6 x known UIDs) | 69 vector 0x01 | 70 lower UID bound | 76 upper UID bound
//   82 filter | 84 known UIDs, 6 bytes each (targets listed here do not answer)
//
// This system sends it with no known UIDs: 84 bytes, root length 68, LLRP PDU length 45, probe-request PDU
// length 18.
namespace NX::LLRP {

struct ProbeRequest {
    RdmUid lowerBound;
    RdmUid upperBound;
    uint16_t filter = 0;
    // The known-UID bytes (a whole number of 6-byte UIDs, at most 200), inside the received datagram.
    std::span<const uint8_t> knownUidBytes;

    size_t knownUidCount() const { return knownUidBytes.size() / RdmUid::kWireSize; }
    RdmUid knownUid(size_t index) const;
    bool listsKnownUid(const RdmUid& uid) const;
    bool covers(const RdmUid& uid) const { return lowerBound <= uid && uid <= upperBound; }
};

// Reads the probe request of a datagram. Refused: an LLRP PDU or probe-request PDU length that does not
// fit the datagram, a PDU shorter than 18 bytes, a vector other than 0x01, known-UID bytes that are not a
// whole number of UIDs, or more than 200 known UIDs.
std::expected<ProbeRequest, PduError> parseProbeRequest(const LlrpLayer& layer);

// Builds a probe request to LLRP_BROADCAST_CID: 84 bytes plus 6 per known UID. Known UIDs beyond 200 are
// not written.
LlrpDatagram buildProbeRequest(const AcnCid& sender, uint32_t transaction, const RdmUid& lowerBound,
                               const RdmUid& upperBound, uint16_t filter, std::span<const RdmUid> knownUids = {});

// A probe request with more known UIDs than a datagram built here may hold (tests of the reader).
std::vector<uint8_t> buildProbeRequestBytes(const AcnCid& sender, uint32_t transaction, const RdmUid& lowerBound,
                                            const RdmUid& upperBound, uint16_t filter,
                                            std::span<const RdmUid> knownUids);

}  // namespace NX::LLRP
