#pragma once
#include "signet/Types.h"

namespace signet {

// True when the bytes are exactly one complete RDM message (ANSI E1.20) from its start code to its
// checksum: 26..257 bytes, start code 0xCC and sub-start code 0x01, message length (byte 2) of at least
// 24 equal to the frame length minus 2, parameter data length (byte 23) + 24 equal to byte 2, and a
// matching 16-bit additive checksum. Applied to RDM frames carried in Sig-Net TLVs before they are used.
bool is_valid_rdm_packet(Bytes frame);

}  // namespace signet
