#include "llrp/LlrpLayer.h"

#include <algorithm>
#include <cstring>

namespace NX::LLRP {

namespace {

uint16_t readU16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

AcnCid readCid(const uint8_t* p) {
    std::array<uint8_t, 16> octets{};
    std::copy_n(p, octets.size(), octets.begin());
    return AcnCid(octets);
}

}  // namespace

RootLayerResult checkRootLayer(std::span<const uint8_t> datagram) {
    if (datagram.size() < kHeaderSize) return {RootLayerCheck::TooShort, 0};
    const uint8_t* p = datagram.data();
    const bool valid = readU16(p) == kPreambleSize && readU16(p + 2) == kPostambleSize &&
                       std::equal(kAcnPacketIdentifier.begin(), kAcnPacketIdentifier.end(), p + 4) &&
                       p[kRootFlagsOffset] >= 0xF0 && readU32(p + kRootVectorOffset) == kRootVectorLlrp;
    if (!valid) return {RootLayerCheck::InvalidRoot, 0};
    const size_t rootLength = readPduLength(p + kRootFlagsOffset);
    // A root PDU that ends before the LLRP PDU header would leave the header outside the datagram's own
    // declared bounds.
    if (rootLength < kMinRootLength) return {RootLayerCheck::InvalidRoot, rootLength + kPreambleBytes};
    const size_t expected = rootLength + kPreambleBytes;
    if (datagram.size() < expected) return {RootLayerCheck::Truncated, expected};
    return {RootLayerCheck::Valid, expected};
}

const char* pduErrorText(PduError error) {
    switch (error) {
    case PduError::LlrpLengthInvalid: return "LLRP PDU length invalid";
    case PduError::InnerFlagsInvalid: return "inner PDU flags invalid";
    case PduError::InnerLengthInvalid: return "inner PDU length too small";
    case PduError::InnerLengthBeyondPdu: return "inner PDU length beyond datagram";
    case PduError::BadVector: return "bad vector";
    case PduError::KnownUidListRagged: return "known UID list not a whole number of UIDs";
    case PduError::TooManyKnownUids: return "more than 200 known UIDs";
    case PduError::RdmDataTooLong: return "RDM data longer than 256 bytes";
    }
    return "unknown";
}

std::optional<LlrpLayer> LlrpLayer::over(std::span<const uint8_t> bytes) {
    if (bytes.size() < kHeaderSize) return std::nullopt;
    return LlrpLayer(bytes);
}

AcnCid LlrpLayer::senderCid() const { return readCid(bytes_.data() + kSenderCidOffset); }

AcnCid LlrpLayer::destinationCid() const { return readCid(bytes_.data() + kDestinationCidOffset); }

std::expected<std::span<const uint8_t>, PduError> LlrpLayer::innerPdu(size_t minLength, uint8_t dataVector) const {
    const size_t llrpLength = llrpPduLength();
    if (llrpLength < kLlrpPduHeaderSize || kLlrpFlagsOffset + llrpLength > bytes_.size())
        return std::unexpected(PduError::LlrpLengthInvalid);
    const size_t llrpEnd = kLlrpFlagsOffset + llrpLength;
    // The inner PDU's flags, length and vector: 4 bytes that must lie inside the LLRP PDU.
    if (kHeaderSize + 4 > llrpEnd) return std::unexpected(PduError::InnerLengthBeyondPdu);
    const uint8_t* inner = bytes_.data() + kHeaderSize;
    if ((inner[0] & 0x80) == 0) return std::unexpected(PduError::InnerFlagsInvalid);
    const size_t innerLength = readPduLength(inner);
    if (innerLength < minLength) return std::unexpected(PduError::InnerLengthInvalid);
    if (kHeaderSize + innerLength > llrpEnd) return std::unexpected(PduError::InnerLengthBeyondPdu);
    if (inner[3] != dataVector) return std::unexpected(PduError::BadVector);
    return bytes_.subspan(kHeaderSize, innerLength);
}

void writeCommonHeader(uint8_t* out, size_t totalSize, const AcnCid& sender, uint32_t vector,
                       const AcnCid& destination, uint32_t transaction) {
    out[0] = uint8_t(kPreambleSize >> 8);
    out[1] = uint8_t(kPreambleSize);
    out[2] = uint8_t(kPostambleSize >> 8);
    out[3] = uint8_t(kPostambleSize);
    std::copy(kAcnPacketIdentifier.begin(), kAcnPacketIdentifier.end(), out + 4);
    writeFlagsAndLength(out + kRootFlagsOffset, totalSize - kPreambleBytes);
    writeU32(out + kRootVectorOffset, kRootVectorLlrp);
    std::copy(sender.bytes.begin(), sender.bytes.end(), out + kSenderCidOffset);
    writeFlagsAndLength(out + kLlrpFlagsOffset, totalSize - kLlrpFlagsOffset);
    writeU32(out + kLlrpVectorOffset, vector);
    std::copy(destination.bytes.begin(), destination.bytes.end(), out + kDestinationCidOffset);
    writeU32(out + kTransactionOffset, transaction);
}

}  // namespace NX::LLRP
