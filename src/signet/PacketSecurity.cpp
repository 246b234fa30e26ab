#include "signet/PacketSecurity.h"

#include <algorithm>

#include "signet/Crypto.h"

namespace signet {
namespace {

constexpr std::size_t SECURITY_FIELDS_LENGTH = 1 + 8 + 2 + 4 + 4;

std::array<std::uint8_t, SECURITY_FIELDS_LENGTH> security_fields(const SecurityOptions& security) {
    std::array<std::uint8_t, SECURITY_FIELDS_LENGTH> fields{};
    fields[0] = static_cast<std::uint8_t>(security.mode);
    std::copy(security.senderId.begin(), security.senderId.end(), fields.begin() + 1);
    fields[9] = static_cast<std::uint8_t>(security.manufacturerCode >> 8);
    fields[10] = static_cast<std::uint8_t>(security.manufacturerCode);
    for (int i = 0; i < 4; ++i) {
        fields[11 + i] = static_cast<std::uint8_t>(security.sessionId >> (24 - 8 * i));
        fields[15 + i] = static_cast<std::uint8_t>(security.sequence >> (24 - 8 * i));
    }
    return fields;
}

}  // namespace

bool compute_packet_hmac(std::string_view uri, const SecurityOptions& security, Bytes payload, Bytes key,
                         Digest32& out) {
    const auto fields = security_fields(security);
    const Bytes pieces[] = {as_bytes(uri), fields, payload};
    return hmac_sha256(key, pieces, out);
}

bool prepare_packet_security(SecurityOptions& security, SecurityMode mode, const SenderId& senderId,
                             std::uint32_t sessionId, std::uint32_t sequence, std::string_view uri, Bytes payload,
                             Bytes key) {
    if (mode != SecurityMode::Secure && mode != SecurityMode::Open) return false;
    SecurityOptions filled;
    filled.mode = mode;
    filled.senderId = senderId;
    filled.manufacturerCode = 0;
    if (mode == SecurityMode::Open) {
        filled.hmacLength = 0;
    } else {
        filled.sessionId = sessionId;
        filled.sequence = sequence;
        filled.hmacLength = 32;
        if (!compute_packet_hmac(uri, filled, payload, key, filled.hmac)) return false;
    }
    security = filled;
    return true;
}

bool verify_packet_hmac(const ParsedPacket& packet, const Key32& key) {
    Digest32 expected{};
    if (!compute_packet_hmac(packet.uri, packet.security, packet.payload, key, expected)) return false;
    return constant_time_equal(expected, packet.security.hmac);
}

}  // namespace signet
