#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "foundation/AcnCid.h"
#include "llrp/LlrpConstants.h"

// The common header of every LLRP datagram and the checks every reader of one shares. Layout (offsets
// from the first byte of the datagram):
//
//   0 preamble size 0x0010 | 2 post-amble size 0 | 4 "ASC-E1.17\0\0\0"
//   16 root flags and length (length = datagram size - 16) | 19 root vector 0x0000000A | 23 sender CID
//   39 LLRP flags and length (length = datagram size - 39) | 42 LLRP vector | 46 destination CID
//   62 transaction number | 66 the PDU of the LLRP vector
//
// A flags-and-length field is three bytes: the flags in the high nibble of the first byte (0xF0 when this
// system builds one), then the 20-bit length of ANSI E1.17 (low nibble of the first byte, then the second
// and third bytes). A PDU's length counts from its own flags-and-length field to its end.
namespace NX::LLRP {

// Outcome of the root-layer check the dispatcher runs on every received datagram.
enum class RootLayerCheck {
    Valid,
    TooShort,     // 65 bytes or fewer
    InvalidRoot,  // preamble, post-amble, packet identifier, root flags or root vector wrong, or a root
                  // PDU too short to hold the LLRP PDU header
    Truncated,    // shorter than the root length says
};

struct RootLayerResult {
    RootLayerCheck check = RootLayerCheck::TooShort;
    // Root length + 16: the bytes that belong to the datagram (0 when the root layer is not readable).
    size_t expected = 0;
};

// Checks the preamble and the root layer of `datagram` without reading past its end.
RootLayerResult checkRootLayer(std::span<const uint8_t> datagram);

// Why a handler refused the PDUs inside the LLRP PDU. Each is logged and the datagram dropped.
enum class PduError {
    LlrpLengthInvalid,     // LLRP PDU length below its 27-byte header or beyond the root PDU
    InnerFlagsInvalid,     // inner PDU without the length flag (its length would not be 20 bits)
    InnerLengthInvalid,    // inner PDU length below its header size
    InnerLengthBeyondPdu,  // inner PDU length reaching beyond the LLRP PDU or the datagram
    BadVector,             // inner PDU vector is not the one of its LLRP vector
    KnownUidListRagged,    // probe request known-UID bytes not a whole number of UIDs
    TooManyKnownUids,      // more than E1.33's 200 known UIDs
    RdmDataTooLong,        // more than 256 bytes of RDM message
};

// A short text for logs ("inner length beyond PDU").
const char* pduErrorText(PduError error);

// Reads a 20-bit PDU length from a flags-and-length field (3 bytes).
inline uint32_t readPduLength(const uint8_t* field) {
    return (uint32_t(field[0] & 0x0F) << 16) | (uint32_t(field[1]) << 8) | uint32_t(field[2]);
}
// Writes flags 0xF and `length` (below 65536) into a flags-and-length field.
inline void writeFlagsAndLength(uint8_t* field, size_t length) {
    field[0] = kPduFlags;
    field[1] = uint8_t(length >> 8);
    field[2] = uint8_t(length);
}

inline uint32_t readU32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void writeU32(uint8_t* p, uint32_t value) {
    p[0] = uint8_t(value >> 24);
    p[1] = uint8_t(value >> 16);
    p[2] = uint8_t(value >> 8);
    p[3] = uint8_t(value);
}

// A read-only view of one received LLRP datagram whose root layer passed checkRootLayer: the bytes from
// the preamble to the end of the root PDU (bytes behind it are not part of the view). The bytes belong to
// the socket and are valid only while the datagram is being handled.
class LlrpLayer {
public:
    // A view over `bytes` when they hold at least the 66-byte common header, else none.
    static std::optional<LlrpLayer> over(std::span<const uint8_t> bytes);

    std::span<const uint8_t> bytes() const { return bytes_; }
    size_t size() const { return bytes_.size(); }

    AcnCid senderCid() const;
    uint32_t vector() const { return readU32(bytes_.data() + kLlrpVectorOffset); }
    AcnCid destinationCid() const;
    uint32_t transactionNumber() const { return readU32(bytes_.data() + kTransactionOffset); }
    // The LLRP PDU's declared length.
    uint32_t llrpPduLength() const { return readPduLength(bytes_.data() + kLlrpFlagsOffset); }

    // The PDU inside the LLRP PDU, checked: the LLRP PDU must hold its header and end within the view, the
    // inner PDU must carry the length flag, be at least `minLength` bytes, end within the LLRP PDU and
    // carry `dataVector` as its one-byte vector. The span covers the inner PDU from its flags-and-length
    // field to its declared end.
    std::expected<std::span<const uint8_t>, PduError> innerPdu(size_t minLength, uint8_t dataVector) const;

private:
    explicit LlrpLayer(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    std::span<const uint8_t> bytes_;
};

// Writes the 66-byte common header for a datagram of `totalSize` bytes (66 to 65535) into `out`.
void writeCommonHeader(uint8_t* out, size_t totalSize, const AcnCid& sender, uint32_t vector,
                       const AcnCid& destination, uint32_t transaction);

// A datagram built for sending: up to the largest RDM command (326 bytes).
struct LlrpDatagram {
    std::array<uint8_t, kMaxRdmCommandSize> bytes{};
    size_t size = 0;

    std::span<const uint8_t> span() const { return {bytes.data(), size}; }
};

}  // namespace NX::LLRP
