#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/AcnCid.h"

// E1.31 (sACN) packets as received on UDP 5568, and builders for tests and tools. All multi-byte fields
// are big-endian; offsets are from the start of the UDP payload.
//
// Parsing never reads past the datagram: every flags-and-length field is checked against the bytes that
// arrived (and against the layer around it) before anything inside it is read. The parsed records point
// into the datagram and are valid only while its bytes are.
namespace NX::ACN {

inline constexpr uint16_t kSacnPort = 5568;

inline constexpr uint32_t kVectorRootE131Data = 0x00000004;
inline constexpr uint32_t kVectorRootE131Extended = 0x00000008;
inline constexpr uint32_t kVectorE131DataPacket = 0x00000002;
inline constexpr uint32_t kVectorE131ExtendedSynchronization = 0x00000001;
inline constexpr uint32_t kVectorE131ExtendedDiscovery = 0x00000002;
inline constexpr uint8_t kVectorDmpSetProperty = 0x02;
inline constexpr uint8_t kDmpAddressAndDataType = 0xA1;
inline constexpr uint32_t kVectorUniverseDiscoveryUniverseList = 0x00000001;

// Options bits of a data packet.
inline constexpr uint8_t kOptionPreviewData = 0x80;
inline constexpr uint8_t kOptionStreamTerminated = 0x40;
inline constexpr uint8_t kOptionForceSynchronization = 0x20;

// Fixed offsets of the layout.
inline constexpr size_t kRootLayerOffset = 16;     // root flags and length
inline constexpr size_t kRootVectorOffset = 18;
inline constexpr size_t kCidOffset = 22;
inline constexpr size_t kFramingLayerOffset = 38;  // framing flags and length
inline constexpr size_t kFramingVectorOffset = 40;
inline constexpr size_t kDispatchHeaderSize = 44;  // through the framing vector
inline constexpr size_t kDmpLayerOffset = 115;     // data packets
inline constexpr size_t kStartCodeOffset = 125;
inline constexpr size_t kSlotsOffset = 126;
inline constexpr size_t kSourceNameSize = 64;

inline constexpr size_t kRootHeaderSize = 22;          // flags/length, vector, CID
inline constexpr size_t kDataFramingHeaderSize = 77;   // flags/length … universe
inline constexpr size_t kSyncFramingSize = 11;         // flags/length, vector, sequence, sync address, reserved
inline constexpr size_t kDiscoveryFramingHeaderSize = 74;  // flags/length, vector, source name, reserved
inline constexpr size_t kDmpHeaderSize = 10;           // flags/length … property value count
inline constexpr size_t kDiscoveryLayerHeaderSize = 8; // flags/length, vector, page, last page

enum class SacnPacketError {
    tooShort,            // fewer bytes than the root and framing headers
    notAcn,              // preamble, post-amble or packet identifier differ
    badRootFlags,        // high nibble of the root flags is not 0x7
    rootLengthInvalid,   // root length beyond the datagram, or too small for its headers
    framingLengthInvalid,
    unknownVector,       // root and framing vectors of no packet this parser knows
    dmpLengthInvalid,
    badDmpFields,        // DMP flags, vector, address and data type, first address or increment
    propertyCountInvalid,  // Property Value Count 0 or beyond the DMP layer
    discoveryLengthInvalid,
    badDiscoveryFields,
};

// Whether the error means the packet's lengths do not fit the datagram (truncated or lying packets), as
// opposed to fields of another protocol or version.
bool isLengthError(SacnPacketError error);
const char* errorText(SacnPacketError error);

// A datagram whose root layer and framing header fit: what the dispatcher routes by.
struct FramingLayer {
    std::span<const uint8_t> bytes;  // the datagram up to the end of the root PDU
    uint32_t rootVector = 0;
    uint32_t framingVector = 0;
    size_t framingLength = 0;  // the framing PDU's length field (it fits in `bytes` from offset 38)
    AcnCid cid;

    // (root vector << 16) | low 16 bits of the framing vector.
    uint32_t dispatchKey() const { return (rootVector << 16) | (framingVector & 0xFFFF); }
};

// A valid E1.31 data packet.
struct DmpLayer {
    AcnCid cid;
    std::string_view sourceName;  // up to the first NUL, at most 64 bytes; not checked for UTF-8
    uint8_t priority = 0;
    uint16_t syncAddress = 0;
    uint8_t sequence = 0;
    uint8_t options = 0;
    uint16_t universe = 0;
    uint16_t propertyValueCount = 0;  // START code plus slots, at least 1
    uint8_t startCode = 0;
    std::span<const uint8_t> propertyValues;  // START code and slots (propertyValueCount bytes)
    std::span<const uint8_t> slots;           // propertyValueCount − 1 bytes; may exceed 512

    bool isPreview() const { return options & kOptionPreviewData; }
    bool isStreamTerminated() const { return options & kOptionStreamTerminated; }
    bool isForceSynchronization() const { return options & kOptionForceSynchronization; }
};

struct SyncPacket {
    AcnCid cid;
    uint8_t sequence = 0;
    uint16_t syncAddress = 0;
};

struct DiscoveryPacket {
    AcnCid cid;
    std::string_view sourceName;
    uint8_t page = 0;
    uint8_t lastPage = 0;
    std::vector<uint16_t> universes;
};

// The root layer and framing header. Errors: tooShort, notAcn, badRootFlags, rootLengthInvalid,
// framingLengthInvalid.
std::expected<FramingLayer, SacnPacketError> parseFramingLayer(std::span<const uint8_t> datagram);
// Root vector 4, framing vector 2. Errors: unknownVector, framingLengthInvalid, dmpLengthInvalid,
// badDmpFields, propertyCountInvalid.
std::expected<DmpLayer, SacnPacketError> parseDataPacket(const FramingLayer& framing);
// Root vector 8, framing vector 1. Errors: unknownVector, framingLengthInvalid.
std::expected<SyncPacket, SacnPacketError> parseSyncPacket(const FramingLayer& framing);
// Root vector 8, framing vector 2. Errors: unknownVector, framingLengthInvalid, discoveryLengthInvalid,
// badDiscoveryFields.
std::expected<DiscoveryPacket, SacnPacketError> parseDiscoveryPacket(const FramingLayer& framing);

// --- Builders (tests, tools, benchmarks) ---------------------------------------------------------------

struct DataPacketFields {
    AcnCid cid;
    std::string sourceName;  // cut at 63 bytes
    uint8_t priority = 100;
    uint16_t syncAddress = 0;
    uint8_t sequence = 0;
    uint8_t options = 0;
    uint16_t universe = 1;
    uint8_t startCode = 0;
    std::vector<uint8_t> slots;  // at most 512 are written
};

std::vector<uint8_t> buildDataPacket(const DataPacketFields& fields);
std::vector<uint8_t> buildSyncPacket(const AcnCid& cid, uint8_t sequence, uint16_t syncAddress);
// At most 512 universes per page.
std::vector<uint8_t> buildDiscoveryPacket(const AcnCid& cid, std::string_view sourceName, uint8_t page,
                                          uint8_t lastPage, std::span<const uint16_t> universes);

// The multicast group of a universe: 239.255.hi.lo, as a host-order number.
constexpr uint32_t multicastGroupOf(uint16_t universe) {
    return (239u << 24) | (255u << 16) | (uint32_t(universe >> 8) << 8) | uint32_t(universe & 0xFF);
}

}  // namespace NX::ACN
