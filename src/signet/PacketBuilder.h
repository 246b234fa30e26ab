#pragma once
// Assembly of a complete, signed Sig-Net datagram from a URI, the sender's counters and a payload.
#include <cstdint>
#include <optional>
#include <string_view>

#include "signet/Datagram.h"
#include "signet/Types.h"

namespace signet {

struct PacketParameters {
    SecurityMode mode = SecurityMode::Secure;
    SenderId senderId{};
    std::uint32_t sessionId = 0;  // written as 0 unless Secure
    std::uint32_t sequence = 0;   // written as 0 unless Secure
    std::uint16_t messageId = 0;
};

// Builds header, Uri-Path options, the six security options and the payload. Secure packets are signed
// with `key`; Open and Offboarded packets carry an empty HMAC option and no key is used. Nothing is built
// when the URI does not parse, the payload is longer than MAX_APPLICATION_PAYLOAD or the datagram would
// exceed MAX_DATAGRAM_SIZE.
std::optional<BuiltPacket> build_packet(std::string_view uri, const PacketParameters& parameters, Bytes payload,
                                        Bytes key);

}  // namespace signet
