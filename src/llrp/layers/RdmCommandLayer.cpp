/*
 * Converts between LLRP datagrams and RDM messages: reading checks the nested lengths from the
 * outside in and restores the start code, building writes the headers around a message that lacks
 * it. Wrapping a response takes destination and transaction number from the request and goes
 * through the same builder. No state is kept between calls.
 */
#include "llrp/layers/RdmCommandLayer.h"

#include <algorithm>

namespace NX::LLRP {

std::expected<void, PduError> readRdmCommand(const LlrpLayer& layer, RdmMessageBuffer& out) {
    // Cleared first, so a refusal leaves no earlier message's size in a reused buffer.
    out.size = 0;
    const size_t llrpLength = layer.llrpPduLength();
    if (llrpLength < kLlrpPduHeaderSize || kLlrpFlagsOffset + llrpLength > layer.size())
        return std::unexpected(PduError::LlrpLengthInvalid);
    const size_t llrpEnd = kLlrpFlagsOffset + llrpLength;
    // Flags and length of the RDM-command PDU must be inside the LLRP PDU before anything is read.
    if (kHeaderSize + 3 > llrpEnd) return std::unexpected(PduError::InnerLengthBeyondPdu);
    const uint8_t* pdu = layer.bytes().data() + kHeaderSize;
    if ((pdu[0] & 0x80) == 0) return std::unexpected(PduError::InnerFlagsInvalid);
    const size_t pduLength = readPduLength(pdu);
    if (kHeaderSize + pduLength > llrpEnd) return std::unexpected(PduError::InnerLengthBeyondPdu);
    // Must come before the vector check: with a length of 3, pdu[3] may already lie past the LLRP
    // PDU.
    if (pduLength < kRdmCommandPduHeaderSize) return {};  // no RDM bytes: the handler reports it
    if (pdu[3] != kRdmCommandDataVector) return std::unexpected(PduError::BadVector);
    const size_t n = pduLength - kRdmCommandPduHeaderSize;
    if (n > kMaxRdmDataLength) return std::unexpected(PduError::RdmDataTooLong);
    out.bytes[0] = kRdmCommandDataVector;
    std::copy_n(pdu + kRdmCommandPduHeaderSize, n, out.bytes.begin() + 1);
    out.size = n + 1;
    return {};
}

LlrpDatagram buildRdmCommand(const AcnCid& sender, const AcnCid& destination, uint32_t transaction,
                             std::span<const uint8_t> rdm) {
    LlrpDatagram datagram;
    if (rdm.size() > kMaxRdmDataLength) return datagram;
    datagram.size = kRdmCommandHeaderSize + rdm.size();
    uint8_t* out = datagram.bytes.data();
    writeCommonHeader(out, datagram.size, sender, VECTOR_LLRP_RDM_CMD, destination, transaction);
    writeFlagsAndLength(out + kHeaderSize, kRdmCommandPduHeaderSize + rdm.size());
    out[kHeaderSize + 3] = kRdmCommandDataVector;
    std::copy(rdm.begin(), rdm.end(), out + kRdmCommandHeaderSize);
    return datagram;
}

LlrpDatagram wrapRdmResponse(const LlrpLayer& request, const AcnCid& sender, std::span<const uint8_t> message) {
    if (message.size() < 3) return {};
    const size_t length = message[2];
    if (message.size() < length + 2) return {};
    // L counts the start code but not the two checksum bytes: L = 24 takes 25 of 26 bytes and
    // gives a 95-byte datagram. One byte holds L, so at most 256 bytes reach the builder, within
    // its limit.
    return buildRdmCommand(sender, request.senderCid(), request.transactionNumber(), message.subspan(1, length + 1));
}

}  // namespace NX::LLRP
