#include "llrp/layers/ProbeReplyLayer.h"

#include <algorithm>

namespace NX::LLRP {

namespace {
constexpr size_t kUidOffset = 4;  // within the probe-reply PDU
constexpr size_t kHardwareAddressOffset = 10;
constexpr size_t kComponentTypeOffset = 16;
}  // namespace

std::expected<ProbeReply, PduError> parseProbeReply(const LlrpLayer& layer) {
    auto pdu = layer.innerPdu(kProbeReplyPduSize, kProbeReplyDataVector);
    if (!pdu) return std::unexpected(pdu.error());
    const uint8_t* p = pdu->data();
    ProbeReply reply;
    reply.uid = RdmUid::fromWire(std::span<const uint8_t, RdmUid::kWireSize>(p + kUidOffset, RdmUid::kWireSize));
    std::array<uint8_t, 6> mac{};
    std::copy_n(p + kHardwareAddressOffset, mac.size(), mac.begin());
    reply.hardwareAddress = MacAddress(mac);
    reply.componentType = p[kComponentTypeOffset];
    return reply;
}

LlrpDatagram buildProbeReply(const AcnCid& sender, const AcnCid& destination, uint32_t transaction,
                             const ProbeReply& reply) {
    LlrpDatagram datagram;
    datagram.size = kProbeReplySize;
    uint8_t* out = datagram.bytes.data();
    writeCommonHeader(out, datagram.size, sender, VECTOR_LLRP_PROBE_REPLY, destination, transaction);
    uint8_t* pdu = out + kHeaderSize;
    writeFlagsAndLength(pdu, kProbeReplyPduSize);
    pdu[3] = kProbeReplyDataVector;
    const auto uid = reply.uid.toWire();
    std::copy(uid.begin(), uid.end(), pdu + kUidOffset);
    std::copy(reply.hardwareAddress.bytes.begin(), reply.hardwareAddress.bytes.end(), pdu + kHardwareAddressOffset);
    pdu[kComponentTypeOffset] = reply.componentType;
    return datagram;
}

}  // namespace NX::LLRP
