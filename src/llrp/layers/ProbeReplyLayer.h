#pragma once
#include <cstdint>
#include <expected>

#include "foundation/AcnCid.h"
#include "foundation/MacAddress.h"
#include "foundation/RdmUid.h"
#include "llrp/LlrpLayer.h"

// The probe reply (LLRP vector 2), from offset 66 of the datagram, 83 bytes in all (root length 67, LLRP
// PDU length 44, probe-reply PDU length 17):
//
//   66 flags and length 17 | 69 vector 0x01 | 70 target's RDM UID | 76 hardware (MAC) address
//   82 component type
namespace NX::LLRP {

struct ProbeReply {
    RdmUid uid;
    MacAddress hardwareAddress;
    uint8_t componentType = 0;
};

// Reads the probe reply of a datagram. Refused: an LLRP PDU or probe-reply PDU length that does not fit
// the datagram, a PDU shorter than 17 bytes, or a vector other than 0x01.
std::expected<ProbeReply, PduError> parseProbeReply(const LlrpLayer& layer);

// Builds the 83-byte reply: `destination` is the requester's CID, `transaction` the request's number.
LlrpDatagram buildProbeReply(const AcnCid& sender, const AcnCid& destination, uint32_t transaction,
                             const ProbeReply& reply);

}  // namespace NX::LLRP
