#include "llrp/layers/ProbeRequestLayer.h"

#include <algorithm>

namespace NX::LLRP {

namespace {

constexpr size_t kLowerBoundOffset = 4;   // within the probe-request PDU
constexpr size_t kUpperBoundOffset = 10;
constexpr size_t kFilterOffset = 16;

RdmUid uidAt(const uint8_t* p) { return RdmUid::fromWire(std::span<const uint8_t, RdmUid::kWireSize>(p, RdmUid::kWireSize)); }

void putUid(uint8_t* p, const RdmUid& uid) {
    const auto wire = uid.toWire();
    std::copy(wire.begin(), wire.end(), p);
}

void writeProbeRequest(uint8_t* out, size_t total, const AcnCid& sender, uint32_t transaction, const RdmUid& lower,
                       const RdmUid& upper, uint16_t filter, std::span<const RdmUid> knownUids) {
    writeCommonHeader(out, total, sender, VECTOR_LLRP_PROBE_REQUEST, llrpBroadcastCid(), transaction);
    uint8_t* pdu = out + kHeaderSize;
    writeFlagsAndLength(pdu, total - kHeaderSize);
    pdu[3] = kProbeRequestDataVector;
    putUid(pdu + kLowerBoundOffset, lower);
    putUid(pdu + kUpperBoundOffset, upper);
    pdu[kFilterOffset] = uint8_t(filter >> 8);
    pdu[kFilterOffset + 1] = uint8_t(filter);
    for (size_t i = 0; i < knownUids.size(); ++i) putUid(pdu + kProbeRequestPduHeaderSize + i * RdmUid::kWireSize, knownUids[i]);
}

}  // namespace

RdmUid ProbeRequest::knownUid(size_t index) const { return uidAt(knownUidBytes.data() + index * RdmUid::kWireSize); }

bool ProbeRequest::listsKnownUid(const RdmUid& uid) const {
    for (size_t i = 0; i < knownUidCount(); ++i)
        if (knownUid(i) == uid) return true;
    return false;
}

std::expected<ProbeRequest, PduError> parseProbeRequest(const LlrpLayer& layer) {
    auto pdu = layer.innerPdu(kProbeRequestPduHeaderSize, kProbeRequestDataVector);
    if (!pdu) return std::unexpected(pdu.error());
    const std::span<const uint8_t> known = pdu->subspan(kProbeRequestPduHeaderSize);
    if (known.size() % RdmUid::kWireSize != 0) return std::unexpected(PduError::KnownUidListRagged);
    if (known.size() / RdmUid::kWireSize > kMaxKnownUids) return std::unexpected(PduError::TooManyKnownUids);
    ProbeRequest request;
    request.lowerBound = uidAt(pdu->data() + kLowerBoundOffset);
    request.upperBound = uidAt(pdu->data() + kUpperBoundOffset);
    request.filter = uint16_t((pdu->data()[kFilterOffset] << 8) | pdu->data()[kFilterOffset + 1]);
    request.knownUidBytes = known;
    return request;
}

LlrpDatagram buildProbeRequest(const AcnCid& sender, uint32_t transaction, const RdmUid& lowerBound,
                               const RdmUid& upperBound, uint16_t filter, std::span<const RdmUid> knownUids) {
    constexpr size_t kRoom = (kMaxRdmCommandSize - kProbeRequestSize) / RdmUid::kWireSize;
    knownUids = knownUids.first(std::min({knownUids.size(), kMaxKnownUids, kRoom}));
    LlrpDatagram datagram;
    datagram.size = kProbeRequestSize + knownUids.size() * RdmUid::kWireSize;
    writeProbeRequest(datagram.bytes.data(), datagram.size, sender, transaction, lowerBound, upperBound, filter, knownUids);
    return datagram;
}

std::vector<uint8_t> buildProbeRequestBytes(const AcnCid& sender, uint32_t transaction, const RdmUid& lowerBound,
                                            const RdmUid& upperBound, uint16_t filter,
                                            std::span<const RdmUid> knownUids) {
    std::vector<uint8_t> bytes(kProbeRequestSize + knownUids.size() * RdmUid::kWireSize);
    writeProbeRequest(bytes.data(), bytes.size(), sender, transaction, lowerBound, upperBound, filter, knownUids);
    return bytes;
}

}  // namespace NX::LLRP
