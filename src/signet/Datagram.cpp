/*
 * Writes and parses CoAP-framed datagrams. The writers append to a shared buffer in wire order:
 * header, Uri-Path options, security options, payload. Options store only the difference from the
 * previous option number, so that order is binding. The parser walks the same layout in one pass,
 * then checks that the security fields agree with the mode, and finally splits the payload into
 * TLVs. It checks form only: the HMAC is extracted, not verified.
 */
#include "signet/Datagram.h"

#include <algorithm>

namespace signet {
namespace {

// Option delta and length share one encoding: nibble 0..12 direct, 13 + one byte, 14 + two bytes.
constexpr std::uint32_t ONE_BYTE_EXTENSION_BASE = 13;
// 13 + 256, the first value that one extension byte cannot hold; that form ends at 268.
constexpr std::uint32_t TWO_BYTE_EXTENSION_BASE = 269;
constexpr std::size_t MAX_OPTION_VALUE_LENGTH = 0xFFFF;

// Picks the nibble whose extension write_extension then writes, so both must use the same limits.
// Going from option 11 to 2076 the delta is 2065: nibble 14, then 2065 - 269 = 1796 as 0x07 0x04.
std::uint8_t nibble_for(std::uint32_t value) {
    if (value < ONE_BYTE_EXTENSION_BASE) return static_cast<std::uint8_t>(value);
    if (value < TWO_BYTE_EXTENSION_BASE) return 13;
    return 14;
}

// Values below 13 write nothing, as the nibble already holds them.
void write_extension(PacketBuffer& buffer, std::uint32_t value) {
    if (value >= TWO_BYTE_EXTENSION_BASE) {
        buffer.writeUInt16(static_cast<std::uint16_t>(value - TWO_BYTE_EXTENSION_BASE));
    } else if (value >= ONE_BYTE_EXTENSION_BASE) {
        buffer.writeUInt8(static_cast<std::uint8_t>(value - ONE_BYTE_EXTENSION_BASE));
    }
}

// Reads the extended form of a delta or length nibble at `pos`; false when it is 15 or runs past the end.
bool read_extended(std::uint8_t nibble, Bytes data, std::size_t& pos, std::uint32_t& out) {
    // `pos` moves only past extension bytes that were really read.
    if (nibble < 13) {
        out = nibble;
        return true;
    }
    if (nibble == 13) {
        if (pos + 1 > data.size()) return false;
        out = data[pos] + ONE_BYTE_EXTENSION_BASE;
        pos += 1;
        return true;
    }
    if (nibble == 14) {
        if (pos + 2 > data.size()) return false;
        out = read_u16(data.data() + pos) + TWO_BYTE_EXTENSION_BASE;
        pos += 2;
        return true;
    }
    return false;
}

}  // namespace

bool build_coap_header(PacketBuffer& buffer, std::uint16_t messageId) {
    buffer.writeUInt8(0x50);  // version 1, type 1 (non-confirmable), token length 0
    buffer.writeUInt8(COAP_CODE_POST);
    return buffer.writeUInt16(messageId);
}

// An equal number is allowed and gives delta 0, which is how an option repeats.
bool encode_coap_option(PacketBuffer& buffer, std::uint16_t number, std::uint16_t previousNumber, Bytes value) {
    if (number < previousNumber || value.size() > MAX_OPTION_VALUE_LENGTH) return false;
    const std::uint32_t delta = std::uint32_t(number) - previousNumber;
    const auto length = static_cast<std::uint32_t>(value.size());
    // The wire order is fixed: head byte, delta extension, length extension, value. The parser
    // reads the extensions in the same order.
    buffer.writeUInt8(static_cast<std::uint8_t>((nibble_for(delta) << 4) | nibble_for(length)));
    write_extension(buffer, delta);
    write_extension(buffer, length);
    return buffer.writeBytes(value);
}

bool append_uri_path(PacketBuffer& buffer, std::span<const std::string_view> segments,
                     std::uint16_t& previousNumber) {
    for (std::string_view segment : segments) {
        if (!encode_coap_option(buffer, OPTION_URI_PATH, previousNumber, as_bytes(segment))) return false;
        // With a previous number of 0, a three-character first segment gets head 0xB3 (delta 11);
        // later ones of that length get 0x03 (delta 0).
        previousNumber = OPTION_URI_PATH;
    }
    return true;
}

bool append_payload(PacketBuffer& buffer, Bytes payload) {
    if (payload.empty()) return true;
    buffer.writeUInt8(COAP_PAYLOAD_MARKER);
    return buffer.writeBytes(payload);
}

// The first delta is counted from Uri-Path, so the last option in the buffer must be a Uri-Path;
// after anything else the receiver would compute wrong option numbers.
bool append_security_options_complete(PacketBuffer& buffer, const SecurityOptions& security) {
    if (security.hmacLength > security.hmac.size()) return false;
    // Both lambdas return views of this one buffer, so each value must be written before the next
    // conversion overwrites it. The left-to-right && chain below ensures that.
    std::uint8_t scratch[4];
    const auto be16 = [&](std::uint16_t v) {
        scratch[0] = static_cast<std::uint8_t>(v >> 8);
        scratch[1] = static_cast<std::uint8_t>(v);
        return Bytes{scratch, 2};
    };
    const auto be32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) scratch[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
        return Bytes{scratch, 4};
    };
    const std::uint8_t mode = static_cast<std::uint8_t>(security.mode);
    return encode_coap_option(buffer, OPTION_SECURITY_MODE, OPTION_URI_PATH, Bytes{&mode, 1}) &&
           encode_coap_option(buffer, OPTION_SENDER_ID, OPTION_SECURITY_MODE, security.senderId) &&
           encode_coap_option(buffer, OPTION_MANUFACTURER_CODE, OPTION_SENDER_ID, be16(security.manufacturerCode)) &&
           encode_coap_option(buffer, OPTION_SESSION_ID, OPTION_MANUFACTURER_CODE, be32(security.sessionId)) &&
           encode_coap_option(buffer, OPTION_SEQUENCE, OPTION_SESSION_ID, be32(security.sequence)) &&
           encode_coap_option(buffer, OPTION_HMAC, OPTION_SEQUENCE,
                              Bytes{security.hmac.data(), security.hmacLength});
}

std::optional<ParsedPacket> parse_packet(Bytes data) {
    if (data.size() < 4) return std::nullopt;
    ParsedPacket packet;
    packet.version = data[0] >> 6;
    packet.type = (data[0] >> 4) & 0x03;
    packet.tokenLength = data[0] & 0x0F;
    packet.code = data[1];
    packet.messageId = read_u16(data.data() + 2);
    if (packet.version != 1 || packet.code != COAP_CODE_POST) return std::nullopt;
    // The token is skipped, not kept; options start right after it.
    if (4u + packet.tokenLength > data.size()) return std::nullopt;

    std::size_t pos = 4u + packet.tokenLength;
    // Kept wider than 16 bits so that a sum of deltas past 65535 is refused rather than wrapped onto a
    // small option number (a forged Uri-Path or security option).
    std::uint32_t number = 0;
    // One bit per security option, since a zero field alone cannot tell "absent" from "sent as 0".
    // A repeated option overwrites the earlier value.
    enum : unsigned { SEEN_MODE = 1, SEEN_SENDER = 2, SEEN_MFR = 4, SEEN_SESSION = 8, SEEN_SEQUENCE = 16, SEEN_HMAC = 32 };
    unsigned seen = 0;
    std::uint8_t mode = 0;
    SecurityOptions& security = packet.security;
    packet.uri.reserve(64);
    bool sawMarker = false;

    while (pos < data.size()) {
        const std::uint8_t head = data[pos];
        // Must come before the nibbles are decoded: 0xFF would read as two nibbles of 15 and be
        // refused.
        if (head == COAP_PAYLOAD_MARKER) {
            sawMarker = true;
            ++pos;
            break;
        }
        ++pos;
        std::uint32_t delta = 0;
        std::uint32_t length = 0;
        if (!read_extended(head >> 4, data, pos, delta)) return std::nullopt;
        if (!read_extended(head & 0x0F, data, pos, length)) return std::nullopt;
        number += delta;
        // Checked after each addition; one delta is at most 65804, so the 32-bit sum cannot wrap
        // first.
        if (number > 0xFFFF) return std::nullopt;
        // Compares with the bytes left; `pos` never exceeds the size, so the subtraction cannot
        // underflow.
        if (length > data.size() - pos) return std::nullopt;
        const std::uint8_t* value = data.data() + pos;
        pos += length;

        switch (number) {
            case OPTION_URI_PATH:
                packet.uri.push_back('/');
                packet.uri.append(reinterpret_cast<const char*>(value), length);
                break;
            case OPTION_SECURITY_MODE:
                if (length != 1) return std::nullopt;
                mode = value[0];
                seen |= SEEN_MODE;
                break;
            case OPTION_SENDER_ID:
                if (length != 8) return std::nullopt;
                std::copy_n(value, 8, security.senderId.begin());
                seen |= SEEN_SENDER;
                break;
            case OPTION_MANUFACTURER_CODE:
                if (length != 2) return std::nullopt;
                security.manufacturerCode = read_u16(value);
                seen |= SEEN_MFR;
                break;
            case OPTION_SESSION_ID:
                if (length != 4) return std::nullopt;
                security.sessionId = read_u32(value);
                seen |= SEEN_SESSION;
                break;
            case OPTION_SEQUENCE:
                if (length != 4) return std::nullopt;
                security.sequence = read_u32(value);
                seen |= SEEN_SEQUENCE;
                break;
            case OPTION_HMAC:
                if (length > security.hmac.size()) return std::nullopt;
                // Clearing first keeps the bytes beyond hmacLength at 0, even when a shorter HMAC
                // follows a longer one.
                security.hmac.fill(0);
                std::copy_n(value, length, security.hmac.begin());
                security.hmacLength = length;
                seen |= SEEN_HMAC;
                break;
            default:
                break;  // other options are framed but carry nothing we read
        }
    }
    if (packet.uri.empty()) packet.uri.push_back('/');
    // A marker with nothing after it is accepted and gives an empty payload.
    packet.payload = sawMarker ? data.subspan(pos) : Bytes{};

    // The HMAC is left out because whether it is needed depends on the mode.
    constexpr unsigned REQUIRED = SEEN_MODE | SEEN_SENDER | SEEN_MFR | SEEN_SESSION | SEEN_SEQUENCE;
    if ((seen & REQUIRED) != REQUIRED) return std::nullopt;
    // Switches on the raw byte, so only the three known values are ever cast to SecurityMode.
    switch (mode) {
        case static_cast<std::uint8_t>(SecurityMode::Secure):
            if (!(seen & SEEN_HMAC) || security.hmacLength != 32) return std::nullopt;
            break;
        case static_cast<std::uint8_t>(SecurityMode::Open):
        case static_cast<std::uint8_t>(SecurityMode::Offboarded):
            // Peers may leave out the empty HMAC option of an unsigned packet: it reads as length 0.
            if (!(seen & SEEN_HMAC)) {
                // hmacLength starts at 32, so without this reset the check below would refuse a
                // packet that omits the option.
                security.hmac.fill(0);
                security.hmacLength = 0;
            }
            if (security.hmacLength != 0 || security.sessionId != 0 || security.sequence != 0) return std::nullopt;
            break;
        default:
            return std::nullopt;
    }
    security.mode = static_cast<SecurityMode>(mode);

    const Bytes payload = packet.payload;
    std::size_t offset = 0;
    // `offset` never passes the end, because each length is checked before it is added. The
    // payload 00 01 00 02 AA BB gives type 1 with two value bytes and ends at offset 6.
    while (payload.size() - offset >= 4) {
        const std::uint16_t type = read_u16(payload.data() + offset);
        const std::uint16_t length = read_u16(payload.data() + offset + 2);
        if (payload.size() - offset - 4 < length) return std::nullopt;
        packet.tlvs.push_back(ParsedTlv{type, payload.subspan(offset + 4, length)});
        offset += 4u + length;
    }
    // One to three leftover bytes cannot form a TLV header, so the whole datagram is refused.
    if (offset != payload.size()) return std::nullopt;
    return packet;
}

}  // namespace signet
