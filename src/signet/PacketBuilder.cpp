#include "signet/PacketBuilder.h"

#include "signet/PacketSecurity.h"
#include "signet/Uri.h"

namespace signet {

std::optional<BuiltPacket> build_packet(std::string_view uri, const PacketParameters& p, Bytes payload, Bytes key) {
    if (payload.size() > MAX_APPLICATION_PAYLOAD || !parse_uri(uri)) return std::nullopt;

    SecurityOptions security;
    if (p.mode == SecurityMode::Offboarded) {
        security.mode = SecurityMode::Offboarded;
        security.senderId = p.senderId;
        security.hmacLength = 0;
    } else if (!prepare_packet_security(security, p.mode, p.senderId, p.sessionId, p.sequence, uri, payload, key)) {
        return std::nullopt;
    }

    PacketBuffer buffer(MAX_DATAGRAM_SIZE);
    const auto segments = split_uri_path(uri);
    std::uint16_t previous = 0;
    if (!build_coap_header(buffer, p.messageId) || !append_uri_path(buffer, segments, previous) ||
        !append_security_options_complete(buffer, security) || !append_payload(buffer, payload)) {
        return std::nullopt;
    }
    if (buffer.size() > MAX_DATAGRAM_SIZE) return std::nullopt;
    return BuiltPacket{std::string(uri), security, std::vector<std::uint8_t>(payload.begin(), payload.end()),
                       buffer.vector()};
}

}  // namespace signet
