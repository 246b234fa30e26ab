#pragma once
// Small rules the discovery parser and the intake share.
#include <optional>
#include <string>

#include "signet/Datagram.h"
#include "signet/Tid.h"
#include "signet/Types.h"

namespace signet {

// Whether a catalogued TID of this scope may describe `endpoint` (0 root, 1..0xFF00 an endpoint, 0xFFFF
// every one; 0xFF01..0xFFFE nothing).
bool tid_fits_endpoint(TidScope scope, std::uint16_t endpoint);
// A text TLV (device label, model name, endpoint label): the codec's text, else 1..64 bytes of valid
// UTF-8 taken as they are (peers that leave out the encoding byte).
std::optional<std::string> discovery_text(Bytes value);
// The first rt_device_label of the packet that yields text; empty without one.
std::string claimed_label(const ParsedPacket& packet);

}  // namespace signet
