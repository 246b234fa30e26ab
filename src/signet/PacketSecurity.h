#pragma once
// Authentication of Sig-Net packets: the HMAC-SHA256 over the URI, the security options (without the
// HMAC option) and the payload, keyed with a role key (see KeyDerivation.h).
#include <cstdint>
#include <string_view>

#include "signet/Datagram.h"
#include "signet/Types.h"

namespace signet {

// HMAC over: URI text | mode (1) | sender id (8) | manufacturer code (2) | session id (4) |
// sequence (4) | payload. Big-endian numbers.
bool compute_packet_hmac(std::string_view uri, const SecurityOptions& security, Bytes payload, Bytes key,
                         Digest32& out);

// Fills `security` for a packet about to be written: Secure stores session and sequence and signs;
// Open zeroes them and carries no HMAC. False, leaving the record as it was, for any other mode.
bool prepare_packet_security(SecurityOptions& security, SecurityMode mode, const SenderId& senderId,
                             std::uint32_t sessionId, std::uint32_t sequence, std::string_view uri, Bytes payload,
                             Bytes key);

// True when the packet's 32 HMAC bytes equal the HMAC computed with `key` (compared in constant time).
// Looks neither at the mode nor at hmacLength: the receiver decides from the mode whether to call it.
bool verify_packet_hmac(const ParsedPacket& packet, const Key32& key);

}  // namespace signet
