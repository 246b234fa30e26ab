/*
 * Converts E1.31 datagrams to typed records and builds such datagrams from field values. Parsing
 * has two steps: parseFramingLayer checks the part the three packet kinds share, then the body
 * parser matching the vectors takes the resulting FramingLayer. The body parsers rely on the
 * length checks made in the first step, so they need a FramingLayer that came from it. The
 * builders start from rootLayer, which sizes the packet and writes the shared front, then fill in
 * their own fields at the offsets the parsers read. No state is kept between calls.
 */
#include "dmx/SacnPacket.h"

#include <algorithm>
#include <cstring>

namespace NX::ACN {

namespace {

constexpr uint8_t kAcnPacketIdentifier[12] = {'A', 'S', 'C', '-', 'E', '1', '.', '1', '7', 0, 0, 0};
constexpr uint8_t kFlagsMask = 0xF0;
constexpr uint8_t kFlags = 0x70;  // vector, header and data present; 12-bit length

// No bounds check in these readers: the caller must already have shown that the bytes from
// `offset` on exist. Bytes 0x02 0x01 give 0x0201 = 513.
uint16_t readU16(std::span<const uint8_t> bytes, size_t offset) {
    return uint16_t((uint16_t(bytes[offset]) << 8) | bytes[offset + 1]);
}
uint32_t readU32(std::span<const uint8_t> bytes, size_t offset) {
    // The casts come before the shifts because a byte promotes to signed int, where 0x80 << 24
    // would not fit.
    return (uint32_t(bytes[offset]) << 24) | (uint32_t(bytes[offset + 1]) << 16) | (uint32_t(bytes[offset + 2]) << 8) |
           bytes[offset + 3];
}
// The 12-bit length of a flags-and-length field.
size_t pduLength(std::span<const uint8_t> bytes, size_t offset) {
    // The high nibble of the first byte holds flags and is masked off: 0x72 0x6E gives 0x26E =
    // 622, the root length of a packet with 512 slots.
    return (size_t(bytes[offset] & 0x0F) << 8) | bytes[offset + 1];
}
AcnCid readCid(std::span<const uint8_t> bytes, size_t offset) {
    AcnCid cid;
    std::memcpy(cid.bytes.data(), bytes.data() + offset, cid.bytes.size());
    return cid;
}
std::string_view readName(std::span<const uint8_t> bytes, size_t offset) {
    const char* name = reinterpret_cast<const char*>(bytes.data() + offset);
    // strnlen stops at 64 bytes, so a name that fills its field without a NUL stays inside it. The
    // view points into the datagram, whereas readCid copies.
    return std::string_view(name, strnlen(name, kSourceNameSize));
}

void putU16(std::vector<uint8_t>& out, size_t offset, uint16_t value) {
    out[offset] = uint8_t(value >> 8);
    out[offset + 1] = uint8_t(value);
}
void putU32(std::vector<uint8_t>& out, size_t offset, uint32_t value) {
    putU16(out, offset, uint16_t(value >> 16));
    putU16(out, offset + 2, uint16_t(value));
}
void putFlagsAndLength(std::vector<uint8_t>& out, size_t offset) {
    // The length runs from `offset` to the end of `out`, so the vector must have its final size
    // before this call. In a 638-byte packet, offset 38 gives 600 = 0x258, written as 0x7258.
    putU16(out, offset, uint16_t(0x7000 | ((out.size() - offset) & 0x0FFF)));
}
void putName(std::vector<uint8_t>& out, size_t offset, std::string_view name) {
    // At most 63 of the 64 bytes are written; the rest keep the zeros of rootLayer, so the field
    // ends in a NUL.
    std::memcpy(out.data() + offset, name.data(), std::min(name.size(), kSourceNameSize - 1));
}
// Preamble, post-amble, identifier, root layer and the framing flags and vector of a packet of `size`.
std::vector<uint8_t> rootLayer(size_t size, uint32_t rootVector, const AcnCid& cid, uint32_t framingVector) {
    // The zero fill matters: the post-amble, the name padding and the reserved fields are not
    // written later.
    std::vector<uint8_t> out(size, 0);
    putU16(out, 0, 0x0010);
    std::memcpy(out.data() + 4, kAcnPacketIdentifier, sizeof kAcnPacketIdentifier);
    putFlagsAndLength(out, kRootLayerOffset);
    putU32(out, kRootVectorOffset, rootVector);
    std::memcpy(out.data() + kCidOffset, cid.bytes.data(), cid.bytes.size());
    putFlagsAndLength(out, kFramingLayerOffset);
    putU32(out, kFramingVectorOffset, framingVector);
    return out;
}

}  // namespace

bool isLengthError(SacnPacketError error) {
    switch (error) {
        case SacnPacketError::tooShort:
        case SacnPacketError::rootLengthInvalid:
        case SacnPacketError::framingLengthInvalid:
        case SacnPacketError::dmpLengthInvalid:
        case SacnPacketError::propertyCountInvalid:
        case SacnPacketError::discoveryLengthInvalid:
            return true;
        // A new enumerator counts as a field error until it is listed above.
        default:
            return false;
    }
}

const char* errorText(SacnPacketError error) {
    switch (error) {
        case SacnPacketError::tooShort: return "shorter than the E1.31 headers";
        case SacnPacketError::notAcn: return "not an ACN packet";
        case SacnPacketError::badRootFlags: return "bad root layer flags";
        case SacnPacketError::rootLengthInvalid: return "root layer length does not fit the datagram";
        case SacnPacketError::framingLengthInvalid: return "framing layer length does not fit the root layer";
        case SacnPacketError::unknownVector: return "unknown root or framing vector";
        case SacnPacketError::dmpLengthInvalid: return "DMP layer length does not fit the framing layer";
        case SacnPacketError::badDmpFields: return "unexpected DMP layer fields";
        case SacnPacketError::propertyCountInvalid: return "property value count does not fit the DMP layer";
        case SacnPacketError::discoveryLengthInvalid: return "discovery layer length does not fit the framing layer";
        case SacnPacketError::badDiscoveryFields: return "unexpected universe discovery layer fields";
    }
    return "unknown error";
}

std::expected<FramingLayer, SacnPacketError> parseFramingLayer(std::span<const uint8_t> datagram) {
    // Must come first: 44 bytes cover every fixed offset read below, and the subtraction of 16
    // from the size further down cannot wrap.
    if (datagram.size() < kDispatchHeaderSize) return std::unexpected(SacnPacketError::tooShort);
    if (readU16(datagram, 0) != 0x0010 || readU16(datagram, 2) != 0x0000 ||
        std::memcmp(datagram.data() + 4, kAcnPacketIdentifier, sizeof kAcnPacketIdentifier) != 0)
        return std::unexpected(SacnPacketError::notAcn);
    if ((datagram[kRootLayerOffset] & kFlagsMask) != kFlags) return std::unexpected(SacnPacketError::badRootFlags);

    const size_t rootLength = pduLength(datagram, kRootLayerOffset);
    // The 6 is the framing layer's own flags, length and vector, so the smallest root length is
    // 28. A length shorter than the datagram is accepted.
    if (rootLength > datagram.size() - kRootLayerOffset || rootLength < kRootHeaderSize + 6)
        return std::unexpected(SacnPacketError::rootLengthInvalid);
    const size_t framingLength = pduLength(datagram, kFramingLayerOffset);
    // The root length is at least 28 here, so subtracting 22 cannot wrap. A root length of 622
    // allows a framing length up to 600.
    if (framingLength > rootLength - kRootHeaderSize || framingLength < 6)
        return std::unexpected(SacnPacketError::framingLengthInvalid);

    FramingLayer framing;
    // Bytes after the root PDU are cut off, so the body parsers never see trailing data.
    framing.bytes = datagram.first(kRootLayerOffset + rootLength);
    framing.rootVector = readU32(datagram, kRootVectorOffset);
    framing.framingVector = readU32(datagram, kFramingVectorOffset);
    framing.framingLength = framingLength;
    framing.cid = readCid(datagram, kCidOffset);
    return framing;
}

std::expected<DmpLayer, SacnPacketError> parseDataPacket(const FramingLayer& framing) {
    if (framing.rootVector != kVectorRootE131Data || framing.framingVector != kVectorE131DataPacket)
        return std::unexpected(SacnPacketError::unknownVector);
    // The minimum is 77 + 10 = 87 bytes, which reaches offset 124, the last byte of the property
    // value count. The fixed fields below can then be read.
    if (framing.framingLength < kDataFramingHeaderSize + kDmpHeaderSize)
        return std::unexpected(SacnPacketError::framingLengthInvalid);
    const std::span<const uint8_t> b = framing.bytes;
    // framingLength fits inside the root PDU, so every byte through offset 38 + framingLength is there.
    if ((b[kDmpLayerOffset] & kFlagsMask) != kFlags) return std::unexpected(SacnPacketError::badDmpFields);
    const size_t dmpLength = pduLength(b, kDmpLayerOffset);
    // A framing length of 600 leaves at most 600 - 77 = 523 bytes for this layer.
    if (dmpLength > framing.framingLength - kDataFramingHeaderSize || dmpLength < kDmpHeaderSize)
        return std::unexpected(SacnPacketError::dmpLengthInvalid);
    if (b[117] != kVectorDmpSetProperty || b[118] != kDmpAddressAndDataType || readU16(b, 119) != 0x0000 ||
        readU16(b, 121) != 0x0001)
        return std::unexpected(SacnPacketError::badDmpFields);
    const uint16_t count = readU16(b, 123);
    // A count of 0 has to fail because the START code is read and count - 1 is taken below. With a
    // DMP length of 523, 513 passes and 514 fails; a count smaller than the layer passes and the
    // surplus is ignored.
    if (count == 0 || count > dmpLength - kDmpHeaderSize)
        return std::unexpected(SacnPacketError::propertyCountInvalid);

    DmpLayer packet;
    packet.cid = framing.cid;
    packet.sourceName = readName(b, 44);
    packet.priority = b[108];
    packet.syncAddress = readU16(b, 109);
    packet.sequence = b[111];
    packet.options = b[112];
    packet.universe = readU16(b, 113);
    packet.propertyValueCount = count;
    packet.propertyValues = b.subspan(kStartCodeOffset, count);
    packet.startCode = b[kStartCodeOffset];
    // Overlaps propertyValues, minus the START code: a count of 513 gives 512 slots, a count of 1
    // an empty span.
    packet.slots = b.subspan(kSlotsOffset, count - 1u);
    return packet;
}

std::expected<SyncPacket, SacnPacketError> parseSyncPacket(const FramingLayer& framing) {
    if (framing.rootVector != kVectorRootE131Extended || framing.framingVector != kVectorE131ExtendedSynchronization)
        return std::unexpected(SacnPacketError::unknownVector);
    // 11 bytes from offset 38 reach offset 48, which covers the sequence at 44 and the address at
    // 45 and 46.
    if (framing.framingLength < kSyncFramingSize) return std::unexpected(SacnPacketError::framingLengthInvalid);
    SyncPacket packet;
    packet.cid = framing.cid;
    packet.sequence = framing.bytes[44];
    packet.syncAddress = readU16(framing.bytes, 45);
    return packet;
}

std::expected<DiscoveryPacket, SacnPacketError> parseDiscoveryPacket(const FramingLayer& framing) {
    if (framing.rootVector != kVectorRootE131Extended || framing.framingVector != kVectorE131ExtendedDiscovery)
        return std::unexpected(SacnPacketError::unknownVector);
    if (framing.framingLength < kDiscoveryFramingHeaderSize + kDiscoveryLayerHeaderSize)
        return std::unexpected(SacnPacketError::framingLengthInvalid);
    const std::span<const uint8_t> b = framing.bytes;
    constexpr size_t layer = kFramingLayerOffset + kDiscoveryFramingHeaderSize;  // 112
    const size_t length = pduLength(b, layer);
    // The order of the tests matters: the minimum of 8 is checked before 8 is subtracted. Each
    // universe takes two bytes, so length 14 means three universes and 13 is refused; 512
    // universes make the largest length, 1032.
    if (length > framing.framingLength - kDiscoveryFramingHeaderSize || length < kDiscoveryLayerHeaderSize ||
        (length - kDiscoveryLayerHeaderSize) % 2 != 0 || (length - kDiscoveryLayerHeaderSize) / 2 > 512)
        return std::unexpected(SacnPacketError::discoveryLengthInvalid);
    if ((b[layer] & kFlagsMask) != kFlags || readU32(b, layer + 2) != kVectorUniverseDiscoveryUniverseList)
        return std::unexpected(SacnPacketError::badDiscoveryFields);
    DiscoveryPacket packet;
    packet.cid = framing.cid;
    packet.sourceName = readName(b, 44);
    packet.page = b[layer + 6];
    packet.lastPage = b[layer + 7];
    // A length of exactly 8 gives 0, so a page without universes is valid and yields an empty
    // list.
    const size_t count = (length - kDiscoveryLayerHeaderSize) / 2;
    packet.universes.reserve(count);
    for (size_t i = 0; i < count; ++i) packet.universes.push_back(readU16(b, layer + 8 + 2 * i));
    return packet;
}

std::vector<uint8_t> buildDataPacket(const DataPacketFields& fields) {
    // Slots past 512 are dropped silently, which caps the packet at 126 + 512 = 638 bytes.
    const size_t slotCount = std::min<size_t>(fields.slots.size(), 512);
    std::vector<uint8_t> out =
        rootLayer(kSlotsOffset + slotCount, kVectorRootE131Data, fields.cid, kVectorE131DataPacket);
    putName(out, 44, fields.sourceName);
    out[108] = fields.priority;
    putU16(out, 109, fields.syncAddress);
    out[111] = fields.sequence;
    out[112] = fields.options;
    putU16(out, 113, fields.universe);
    putFlagsAndLength(out, kDmpLayerOffset);
    out[117] = kVectorDmpSetProperty;
    out[118] = kDmpAddressAndDataType;
    putU16(out, 119, 0x0000);
    putU16(out, 121, 0x0001);
    // The count includes the START code: 512 slots give 513, and no slots give 1, the least
    // parseDataPacket accepts.
    putU16(out, 123, uint16_t(slotCount + 1));
    out[kStartCodeOffset] = fields.startCode;
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (slotCount) std::memcpy(out.data() + kSlotsOffset, fields.slots.data(), slotCount);
    return out;
}

std::vector<uint8_t> buildSyncPacket(const AcnCid& cid, uint8_t sequence, uint16_t syncAddress) {
    // 38 + 11 = 49 bytes; the last two are reserved and stay zero.
    std::vector<uint8_t> out = rootLayer(kFramingLayerOffset + kSyncFramingSize, kVectorRootE131Extended, cid,
                                         kVectorE131ExtendedSynchronization);
    out[44] = sequence;
    putU16(out, 45, syncAddress);
    return out;
}

std::vector<uint8_t> buildDiscoveryPacket(const AcnCid& cid, std::string_view sourceName, uint8_t page,
                                          uint8_t lastPage, std::span<const uint16_t> universes) {
    const size_t count = std::min<size_t>(universes.size(), 512);
    constexpr size_t layer = kFramingLayerOffset + kDiscoveryFramingHeaderSize;
    std::vector<uint8_t> out = rootLayer(layer + kDiscoveryLayerHeaderSize + 2 * count, kVectorRootE131Extended, cid,
                                         kVectorE131ExtendedDiscovery);
    putName(out, 44, sourceName);
    // This layer is the last in the packet, so its length runs to the end: three universes make
    // 126 bytes and a length of 126 - 112 = 14.
    putFlagsAndLength(out, layer);
    putU32(out, layer + 2, kVectorUniverseDiscoveryUniverseList);
    out[layer + 6] = page;
    out[layer + 7] = lastPage;
    for (size_t i = 0; i < count; ++i) putU16(out, layer + 8 + 2 * i, universes[i]);
    return out;
}

}  // namespace NX::ACN
